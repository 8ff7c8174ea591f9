#!/usr/bin/python3
"""A listener of another account for end-to-end tests: a process run as that
account (setpriv; its code handed over on the command line, since the
account may not reach the source tree) that listens on a loopback port,
greets every link with the greeting given, answers the first whole frame of
a link with the answer given (none: it only reads) and says how many bytes
each link brought once it ended. So a test sees whether a client gave
another account anything at all.

    with ForeignListener(uid, gid, greeting, port=agent.port) as other:
        ...                      # the client connects to other.port
        other.next_link()        # the bytes the next link brought
"""
import os
import select
import subprocess

DEFAULT_TIMEOUT = 60.0

# Prints "listening <port>", then "link <bytes>" as each link ends; ends
# at the end of its input.
_SCRIPT = """
import socket, sys, threading
port, greeting, answer = int(sys.argv[1]), bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", port))
server.listen(8)
print("listening", server.getsockname()[1], flush=True)
def serve():
    while True:
        link, _ = server.accept()
        data = b""
        with link:
            link.sendall(greeting)
            while True:
                try:
                    chunk = link.recv(65536)
                except ConnectionResetError:
                    break
                if not chunk:
                    break
                data += chunk
                if answer and data[:8].isdigit() and len(data) >= int(data[:8]):
                    link.sendall(answer)
                    break
        print("link", len(data), flush=True)
threading.Thread(target=serve, daemon=True).start()
sys.stdin.read()
"""


def read_line(stream, timeout=DEFAULT_TIMEOUT):
    """The next line of a child's unbuffered output, each byte waited for at
    most `timeout`."""
    line = b""
    while not line.endswith(b"\n"):
        assert select.select([stream], [], [], timeout)[0], "no line came: %r" % line
        byte = os.read(stream.fileno(), 1)
        assert byte, "the output ended: %r" % line
        line += byte
    return line.decode()


class ForeignListener:
    """The listener as `uid`:`gid` on `port` (0: one the kernel picks)."""

    def __init__(self, uid, gid, greeting, answer=b"", port=0):
        self.process = subprocess.Popen(
            ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups",
             "/usr/bin/python3", "-c", _SCRIPT, str(port), greeting.hex(), answer.hex()],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0, cwd="/")
        try:
            word, number = read_line(self.process.stdout).split()
            assert word == "listening", word
        except BaseException:
            self.close()
            raise
        self.port = int(number)

    def next_link(self):
        """The bytes the next link that ended brought."""
        word, number = read_line(self.process.stdout).split()
        assert word == "link", word
        return int(number)

    def close(self):
        """Ends the listener (its port is free then); its exit code."""
        if not self.process.stdin.closed:
            self.process.stdin.close()
        code = self.process.wait(timeout=DEFAULT_TIMEOUT)
        self.process.stdout.close()
        return code

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
