#!/usr/bin/python3
"""Writes the seeds of get_file_fuzz (see the target for the format)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "fuzz", "get_file_fuzz")
FILES = ["binary", "plain.txt", "utf8.txt", "utf16le.txt", "utf16be.txt", "utf32le.txt",
         "utf32be.txt", "empty", "one line", "fifo", "dir", "link", "missing",
         # the user's directory (run as root)
         "secret", "home/his.txt", "home/tohis", "home/up/his.txt", "home/up/tohis",
         "home/tosecret", "home/up/../secret", "home/up/tosecret", "home/hard", "home/up/hard",
         "home/peek"]
TYPES = {"B": 0, "T": 1, "X": 3}
DIRECTIONS = {" ": 0, "E": 1, "B": 2}
RECORD_TYPES = {"GETFILE": 0, "GET_FILE": 1, "PUTFILE": 3}
POSITIONS = {"request": 0, "zero": 1, "seven": 2}
LOGON, BLANK_LOGIN = 0x08, 0x10


def request(rid, name, block, records=0, type_="B", direction=" ", record_type="GETFILE",
            pos="request", pick=0, cut=None):
    flags = (TYPES[type_] | DIRECTIONS[direction] << 2 | RECORD_TYPES[record_type] << 4 |
             POSITIONS[pos] << 6)
    head = bytes([pick | (4 if cut is not None else 0), rid])
    if isinstance(name, bytes):
        head += bytes([0xEF + len(name)]) + name
    else:
        head += bytes([FILES.index(name)])
    out = head + bytes([flags]) + struct.pack("<HH", block, records)
    return out + (bytes([cut // 4]) if cut is not None else b"")


def raw(text, pick=1):
    return bytes([pick, len(text)]) + text


def res_data(rid, login, pick=2):
    return bytes([pick, rid, len(login)]) + login


def quitt(rid, pick=3):
    return bytes([pick, rid])


SEEDS = {
    "binary_blocks": b"".join(request(0, "binary", 1000) for _ in range(6)),
    "binary_and_link": request(1, "link", 4000) + request(1, "link", 4000) +
    request(0, "binary", 60000),
    "text_tail_and_growing": request(0, "plain.txt", 300, 7, "T", "E") +
    request(0, "plain.txt", 300, 7, "T", "E") + request(1, "plain.txt", 90, 400, "T", "B") +
    request(1, "plain.txt", 90, 400, "T", "B") + request(3, "one line", 10, 3, "T", "B"),
    "refused_files": request(0, "fifo", 10) + request(1, "dir", 10) + request(2, "missing", 10) +
    request(3, b"/etc/hostname", 100, 2, "T") + request(0, b"C:\\x", 10) +
    request(1, "empty", 10, 1, "T"),
    "format_errors": request(0, "binary", 10, cut=100) + request(1, "binary", 0) +
    request(2, "binary", 10, record_type="PUTFILE") + request(3, "binary", 10, pos="seven") +
    request(0, "binary", 10, pick=BLANK_LOGIN) + raw(b"<jx-env request=\"r1\"><request>") +
    raw(b"<jx-env request=\"r2\" useridnr=\"1\"><request><![CDATA[!!]]></request></jx-env>") +
    raw(b"<x request=\"r4\" useridnr=\"77\">") + raw(b"RES_DATA") + request(2, "binary", 10),
    "logon": request(0, "binary", 100, pick=LOGON) + request(0, "binary", 100, pick=LOGON) +
    res_data(0, b"nobody") + request(1, "plain.txt", 100, 2, "T", pick=LOGON) + quitt(1) +
    request(3, "binary", 100, pick=LOGON) + res_data(3, b"") + quitt(2),
    "escaped_id": request(2, "binary", 10) + request(2, "binary", 5000) + request(2, "fifo", 1),
}
# Through the user's links and his second name of root's file, as binary and as text.
for i, name in enumerate(FILES[FILES.index("home/tohis"):]):
    SEEDS["user_" + name[5:].replace("/", "_").replace("..", "up")] = (
        request(i % 4, name, 100) + request(i % 4, name, 100) +
        request((i + 1) % 4, name, 64, 3, "T", "E"))
for i, name in enumerate(["utf8.txt", "utf16le.txt", "utf16be.txt", "utf32le.txt",
                          "utf32be.txt"]):
    SEEDS["text_heads_" + name.split(".")[0]] = (
        request(i % 4, name, 64, 5, "T") + request(i % 4, name, 64, 5, "T") +
        request(i % 4, name, 200, 3, "T", "E") + request((i + 1) % 4, name, 40, 2, "T", "E") +
        request((i + 1) % 4, name, 40, 2, "T", "E"))


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, content in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(content)


if __name__ == "__main__":
    main()
