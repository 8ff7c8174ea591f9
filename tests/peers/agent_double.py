#!/usr/bin/python3
"""The agent as the job messenger sees it: a listen port that greets every
link with an AgentData record, answers the first whole frame with a QUITT
"OK" (as the agent does once the report is taken) and records what arrives
until the messenger closes the link. Frames are decoded from the message's
own tables (header, address records, the EXMLDJ2 body and its
STATUS_VALUE), never with the code under test.

Modes: "greet" sends the greeting at once; "close" ends its side of the link
at once (the messenger reads end of file, and no answer comes) and still
reads; "silent" never greets; "hold" greets, and answers a frame only once
the test releases it (`frames` gets each link's bytes when its frame is
whole, `release()` lets the answers go); "refuse" greets and answers with
the agent's refusal (QUITT "NK", message 2001006 and its text); "mute"
greets, reads and never answers; "reset-first" resets its first link before
any greeting (as the agent turns away a local user's link over his share of
its door) and greets the later ones; "drop-first" greets every link, ends
the first once its frame is whole without an answer (an answer lost with
the link) and answers the later ones.

As a script (for C++ tests, one record a line, values hexadecimal):
  agent_double.py [--mode M] [--port N]
  ready port=<decimal text>
  link <field>=<value> ...      one per link that ended, fields of decode()
It ends at the end of its standard input.
"""
import argparse
import os
import queue
import socket
import struct
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from link_peer import HEADER_SIZE, agent_data, frame  # noqa: E402

BODY_SIZE = 604
STATUS_VALUE_SIZE = 1225
USER_DATA = 0xFE
# The answer: a QUITT "OK" (304 bytes) for EXMLDJ2 in a user data record.
QUITT = (b"QUITT   01" + bytes(6) + b"OK" + bytes(2) + b"EXMLDJ2 ").ljust(304, b"\0")
ANSWER = frame(bytes([USER_DATA]) + struct.pack("<H", len(QUITT)) + QUITT)
# The refusal: "NK", the message number at 36 and the agent's text at 40
# (256 characters, blank-padded).
REFUSAL_TEXT = b"U02001006 There is no job 4711."
REFUSAL = (b"QUITT   01" + bytes(6) + b"NK" + bytes(2) + b"EXMLDJ2 " + b" " * 8 +
           struct.pack("<i", 2001006) + REFUSAL_TEXT.ljust(256) + bytes(8))
REFUSAL_ANSWER = frame(bytes([USER_DATA]) + struct.pack("<H", len(REFUSAL)) + REFUSAL)


def whole_frame(data):
    """True when `data` begins with a whole frame (by its length digits)."""
    return len(data) >= HEADER_SIZE and data[:8].isdigit() and len(data) >= int(data[:8])


def _records(data):
    """The frame's records after the header: (flag, value), expanding the
    call-back group (0xFD). Length fields: 1 byte below 0xA0, 2 bytes from
    0xA0 to 0xFE, 4 bytes for 0xFF, little-endian."""
    out = []
    pos = 0
    while pos < len(data):
        flag = data[pos]
        if flag < 0xA0:
            size, width = data[pos + 1], 1
        elif flag < 0xFF:
            size, width = struct.unpack_from("<H", data, pos + 1)[0], 2
        else:
            size, width = struct.unpack_from("<I", data, pos + 1)[0], 4
        value = data[pos + 1 + width:pos + 1 + width + size]
        if len(value) != size:
            raise ValueError("record 0x%02x cut short" % flag)
        if flag == 0xFD:
            out.extend(("callback", f, v) for _, f, v in _records(value))
        else:
            out.append(("", flag, value))
        pos += 1 + width + size
    return out


def _text(raw):
    return raw.split(b"\0", 1)[0]


def decode(frame):
    """The fields of an EXMLDJ2 frame as a dict (bytes or int values)."""
    f = {"frame_length": len(frame)}
    head = frame[:HEADER_SIZE]
    f["length_digits"] = head[0:8]
    f["eyecatcher"] = head[8:18]
    f["header_version"] = head[18:21]
    f["protocol"] = head[21:24]
    body = None
    for group, flag, value in _records(frame[HEADER_SIZE:]):
        if flag == 0x01:
            f[group + "routine"] = value
        elif flag == 0x03:
            f[group + "server"] = value
        elif flag in (0xFE, 0xFF):
            f["content_kind"] = flag
            body = value
    f["body_length"] = len(body)
    (f["name"], f["version"], f["client"], f["user_id"]) = struct.unpack_from("<8s2sHi", body, 0)
    (f["ah_idnr"], f["retcode"], f["cputime"], f["iocount"]) = struct.unpack_from("<4i", body, 16)
    f["infotext"] = body[32:64]
    (f["stepListDist"], f["stepListSize"], f["stepListCount"]) = struct.unpack_from("<3i", body, 64)
    # The report's identity in the step list's two words (low, high).
    f["identity"] = struct.unpack_from("<Q", body, 64)[0]
    (f["vers_major"], f["vers_minor"], f["vers_patch"]) = struct.unpack_from("<3h", body, 76)
    f["status"] = body[82:83]
    f["fileNameFlag"] = body[83:84]
    f["fileName"] = body[84:596]
    (f["variable_dist"], f["variable_len"]) = struct.unpack_from("<2i", body, 596)
    if f["variable_len"]:
        var = body[f["variable_dist"]:f["variable_dist"] + f["variable_len"]]
        f["var_name"] = var[0:200]
        f["var_value"] = var[200:1224]
        f["var_type"] = var[1224:1225]
    return f


class AgentDouble:
    """Listens on loopback; every link that ends is queued as its bytes."""

    def __init__(self, mode="greet", name=b"AGENTDBL", port=0):
        self.mode = mode
        self.name = name
        self.links = queue.Queue()
        self.frames = queue.Queue()
        self.released = threading.Event()
        # Links the messenger reset (closed with bytes of ours unread).
        self.resets = 0
        self.reset_sent = False
        self.dropped = False
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", port))
        self.server.listen(8)
        self.port = self.server.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                link, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self._talk, args=(link,), daemon=True).start()

    def _talk(self, link):
        if self.mode == "reset-first" and not self.reset_sent:
            self.reset_sent = True
            # A close with linger 0 sends a reset, not an end of file.
            link.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            link.close()
            return
        with link:
            if self.mode in ("greet", "hold", "refuse", "mute", "reset-first", "drop-first"):
                link.sendall(agent_data(self.name, self.port))
            elif self.mode == "close":
                link.shutdown(socket.SHUT_WR)
            data = b""
            # With its side shut it has nothing to answer with; a mute one never does.
            answered = self.mode in ("close", "mute")
            while True:
                try:
                    chunk = link.recv(65536)
                except ConnectionResetError:
                    self.resets += 1
                    break
                if not chunk:
                    break
                data += chunk
                if not answered and whole_frame(data):
                    answered = True
                    self.frames.put(data)
                    if self.mode == "drop-first" and not self.dropped:
                        self.dropped = True
                        break
                    if self.mode == "hold":
                        self.released.wait()
                    try:
                        link.sendall(REFUSAL_ANSWER if self.mode == "refuse" else ANSWER)
                    except OSError:
                        pass  # the messenger is gone already
        self.links.put(data)

    def release(self):
        """Lets the held answers go (mode "hold")."""
        self.released.set()

    def next_link(self, timeout=120):
        """The bytes of the next link that ended (waits for it)."""
        return self.links.get(timeout=timeout)

    def close(self):
        self.released.set()
        self.server.close()


def _hexed(value):
    if isinstance(value, int):
        value = str(value).encode()
    return value.hex()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", default="greet")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    double = AgentDouble(args.mode, port=args.port)

    def report():
        while True:
            data = double.links.get()
            fields = {"received": data}
            try:
                fields.update(decode(data))
            except (ValueError, TypeError, struct.error, IndexError):
                pass
            sys.stdout.write("link " + " ".join("%s=%s" % (k, _hexed(v))
                                                 for k, v in fields.items()) + "\n")
            sys.stdout.flush()

    threading.Thread(target=report, daemon=True).start()
    sys.stdout.write("ready port=%s\n" % _hexed(double.port))
    sys.stdout.flush()
    sys.stdin.read()
    double.close()


if __name__ == "__main__":
    main()
