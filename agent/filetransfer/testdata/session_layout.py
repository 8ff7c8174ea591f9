#!/usr/bin/python3
"""Reads the session messages a test wrote (one file each, in the directory
given) with struct, from the layout tables alone, and checks every field.
The values are the ones session_messages_test.cpp builds with. Prints what
differs and exits 1; exits 0 when all is as the tables say."""

import os
import struct
import sys

ID, HEADER_A, HEADER_B = 4711, 7, 99
failures = []


def check(what, got, want):
    if got != want:
        failures.append("%s: %r, expected %r" % (what, got, want))


def read(directory, name):
    with open(os.path.join(directory, name), "rb") as f:
        return f.read()


def header(what, b, name):
    check(what + " name", b[0:8], name.ljust(8).encode())
    check(what + " version", b[8:10], b"01")
    check(what + " numbers", struct.unpack_from("<hi", b, 10), (HEADER_A, HEADER_B))
    check(what + " ah_idnr", struct.unpack_from("<i", b, 16)[0], ID)


def record(what, b, at):
    """FTXQUIT_RECORD at `at`: its fields by name."""
    (file_id, status, filler, size, name_dist, name_len, msl_id, msl_dist, msl_len, res_dist,
     res_len, filler2) = struct.unpack_from("<ic3sqiiiiiiii", b, at)
    check(what + " fillers", (filler, filler2), (b"\0\0\0", 0))
    return dict(file_id=file_id, status=status, size=size, name=(name_dist, name_len),
                msl_id=msl_id, insert=(msl_dist, msl_len), restart=(res_dist, res_len))


def main(directory):
    # FTXQUIT whose records carry no variable parts: 32 + 48 x count.
    for count in (0, 1, 3):
        b = read(directory, "quit%d.bin" % count)
        what = "FTXQUIT of %d" % count
        check(what + " length", len(b), 32 + 48 * count)
        header(what, b, "FTXQUIT")
        check(what + " count, flag, filler", struct.unpack_from("<iii", b, 20), (count, 1, 0))
        for i in range(count):
            r = record("%s record %d" % (what, i), b, 32 + 48 * i)
            check("%s record %d" % (what, i),
                  (r["file_id"], r["status"], r["size"], r["msl_id"], r["name"], r["insert"],
                   r["restart"]),
                  (100 + i, b"C", 1000 * i, 0, (0, 0), (0, 0), (0, 0)))

    # Two records with a 20-byte name each: name at 80, the second record at
    # 100, its name at 148.
    b = read(directory, "quit_names.bin")
    check("two names: length", len(b), 168)
    check("two names: count, flag", struct.unpack_from("<ii", b, 20), (2, 0))
    first = record("two names: first", b, 32)
    check("two names: first name", first["name"], (80, 20))
    check("two names: first name bytes", b[80:100], b"first/name/20bytes.a")
    second = record("two names: second", b, 100)
    check("two names: second record", (second["file_id"], second["status"]), (2, b"A"))
    check("two names: second name", second["name"], (148, 20))
    check("two names: second name bytes", b[148:168], b"secnd/name/20bytes.b")

    # All three parts, in the order name, insert, restart info; the restart
    # info holds slot 1 (24 bytes: position, digest) and an empty slot 2.
    b = read(directory, "quit_parts.bin")
    r = record("three parts", b, 32)
    check("three parts: status, msl_id", (r["status"], r["msl_id"]), (b"E", 63009))
    check("three parts: name", r["name"], (80, 9))
    check("three parts: insert", r["insert"], (89, 6))
    check("three parts: restart", r["restart"], (95, 26))
    check("three parts: length", len(b), 121)
    check("three parts: name bytes", b[80:89], b"dir/a.txt")
    check("three parts: insert bytes", b[89:95], b"x|y|z|")
    slot = b[95:121]
    check("slot 1 length", slot[0], 24)
    check("slot 1 position", struct.unpack_from("<q", slot, 1)[0], 1234567890123)
    check("slot 1 digest", slot[9:25], bytes(range(16)))
    check("slot 2 length", slot[25], 0)

    # FTXDATA: 20 bytes, then the payload.
    for n in (1, 32236):
        b = read(directory, "data%d.bin" % n)
        what = "FTXDATA of %d" % n
        check(what + " length", len(b), 20 + n)
        header(what, b, "FTXDATA")
        check(what + " payload", b[20:], bytes((i * 7) & 0xFF for i in range(n)))

    b = read(directory, "end.bin")
    check("FTXEND length", len(b), 32)
    header("FTXEND", b, "FTXEND")
    check("FTXEND fields", struct.unpack_from("<iii", b, 20), (11424, 0, 0))

    b = read(directory, "endq.bin")
    check("FTXENDQ length", len(b), 20)
    header("FTXENDQ", b, "FTXENDQ")

    for line in failures:
        print(line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
