#!/usr/bin/python3
"""A scripted raw SMTP peer for odd dialogues (standard library only).

Usage: smtp_script_peer.py STEP...

Listens on 127.0.0.1 (a free port), takes one connection and plays the
steps in order:
  S<text>   send the text as it is (give line ends in the text)
  P         pause briefly, so that what was sent before leaves as a segment
            of its own
  C         read one client line
  D         read client lines up to and including a line "."
  X         close the connection
After the last step it reads client lines until the client closes.

Standard output: "ready <port>" once listening; "c <line>" for every client
line read (without its CR LF); "eof" when the client closed; "end" last.
The peer ends after "end", or at the end of its standard input.
"""
import os
import socket
import sys
import threading
import time


def out(line):
    sys.stdout.buffer.write(line + b"\n")
    sys.stdout.buffer.flush()


class Client:
    def __init__(self, conn):
        self.conn = conn
        self.pending = b""
        self.closed = False

    def line(self):
        while b"\n" not in self.pending:
            data = self.conn.recv(4096) if not self.closed else b""
            if not data:
                if not self.closed:
                    self.closed = True
                    out(b"eof")
                return None
            self.pending += data
        line, _, self.pending = self.pending.partition(b"\n")
        line = line[:-1] if line.endswith(b"\r") else line
        out(b"c " + line)
        return line


def watch_stdin():
    while os.read(0, 4096):
        pass
    os._exit(0)


def main():
    steps = [os.fsencode(a) for a in sys.argv[1:]]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    out(b"ready %d" % listener.getsockname()[1])
    threading.Thread(target=watch_stdin, daemon=True).start()

    conn, _ = listener.accept()
    listener.close()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    client = Client(conn)
    for step in steps:
        kind, text = step[:1], step[1:]
        if kind == b"S":
            conn.sendall(text)
        elif kind == b"P":
            time.sleep(0.05)
        elif kind == b"C":
            client.line()
        elif kind == b"D":
            while client.line() not in (b".", None):
                pass
        elif kind == b"X":
            conn.close()
            client.closed = True
            break
        else:
            raise SystemExit(f"unknown step {step!r}")
    while client.line() is not None:
        pass
    conn.close()
    out(b"end")
    os._exit(0)  # the thread on standard input does not hold up the exit


if __name__ == "__main__":
    main()
