#!/usr/bin/python3
"""Writes the seeds of event_log_file_fuzz (see the target for the format)."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "fuzz", "event_log_file_fuzz")
EMPTY, LINES, NOT_ENDED = 0, 1, 2


def append(data):
    out = b""
    for i in range(0, len(data), 256):
        part = data[i:i + 256]
        out += bytes([0, len(part) - 1]) + part
    return out


def long_line(thousands, letter=0):
    return bytes([1 | letter << 3, thousands])


READ, CUT, ROTATE, MOVE_AWAY, CRLF = bytes([2]), bytes([3]), bytes([4]), bytes([5]), bytes([6])

SEEDS = {
    "lines_in_pieces": bytes([EMPTY]) + append(b"one\ntwo\n") + READ + append(b"thr") + READ +
    append(b"ee\n\n") + READ,
    "line_not_ended_at_open": bytes([NOT_ENDED]) + append(b" rest of it\nnext\n") + READ,
    "long_lines": bytes([LINES]) + long_line(41) + READ + long_line(3, 2) + CRLF + long_line(40) +
    append(b"\r\n"),
    "cut": bytes([LINES]) + append(b"a\nb") + READ + CUT + append(b"c\nd") + CUT + CUT +
    append(b"e\n"),
    "rotate": bytes([EMPTY]) + append(b"a\npart") + ROTATE + append(b"b\nc\n") + ROTATE + ROTATE,
    "move_away": bytes([LINES]) + append(b"a\npart") + MOVE_AWAY + READ + append(b"new\n") +
    READ + append(b"more\n") + MOVE_AWAY + append(b"x") + CUT + append(b"y\n"),
    "syslog_forms": bytes([EMPTY]) +
    append(b"2024-03-05T10:00:00.123456+01:00 host prog[12]: message\n"
           b"Mar  5 10:00:00 host prog: text\r\n<13>Oct 11 22:14:15 h su: x\n"),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, content in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(content)


if __name__ == "__main__":
    main()
