#!/usr/bin/python3
"""Writes the seeds of report_record_fuzz into fuzz/report_record_fuzz/: each
names the job (number, client) and then pieces of a record (a control byte,
a 16-bit length, the bytes), as report_record_fuzz.cpp reads them. The
entries' bodies are laid out here from the record's layout (struct); the
harness frames them and makes their digests. Run it from anywhere; it
overwrites the seeds it writes and leaves the others."""
import os
import struct

JOB, CLIENT = 4711, 7
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "fuzz", "report_record_fuzz")

# The pieces' kinds (the control byte modulo 8).
FRAMED, BAD_DIGEST, RAW, CUT, REPORT, IDENTITIES, LAID_REPORT, LAID_IDENTITIES = range(8)


def piece(control, data):
    return struct.pack("<BH", control, len(data)) + data


def text(data):
    return struct.pack("<H", len(data)) + data


def report_body(status, identity, flags=0, login=0, code=0, info=b"", file=None,
                variable=None, job=JOB, client=CLIENT, version=1):
    """A report's body as the record's layout places it (version 1)."""
    body = struct.pack("<BBBBQiHi", version, ord(status), flags, login, identity, job, client,
                       code) + info.ljust(32, b" ")[:32]
    if file is not None:
        body += text(file)
    if variable is not None:
        name, value, kind = variable
        body += text(name) + text(value) + kind
    return body


def identities_body(ids, job=JOB, client=CLIENT):
    """An identities' body (version 2)."""
    return struct.pack("<B3xiHH", 2, job, client, len(ids)) + b"".join(
        struct.pack("<Q", i) for i in ids)


def laid(status, identity, **fields):
    """What the harness lays out as a report's body (kind 6, no option
    bits): the body's fields in the layout's order but its version and the
    job, which the harness puts in."""
    body = report_body(status, identity, **fields)
    return body[1:12] + body[18:]


def laid_identities(ids):
    """What the harness lays out as identities (kind 7, no option bits)."""
    return struct.pack("<H", len(ids)) + b"".join(struct.pack("<Q", i) for i in ids)


def fields(status, identity, flags, code=0, info=b"", file=b"", name=b"", value=b"", kind=b" "):
    """What the harness turns into a report for encodeReport (kind 4)."""
    data = struct.pack("<BBQi", ord(status), flags, identity, code) + info.ljust(32, b" ")[:32]
    if flags & 4:
        data += text(file)
    if flags & 8:
        data += text(name) + text(value) + kind
    return data


SEEDS = {
    # An output file and a variable whose texts are as long as they may be.
    "laid_longest": [
        piece(LAID_REPORT, laid("O", 1, flags=4, login=1, file=b"/" + b"f" * 510)),
        piece(LAID_REPORT, laid("V", 2, flags=8 | 1, info=b"RP000001",
                                variable=(b"N" * 199, b"v" * 1023, b"S"))),
    ],
    # The most identities an entry holds.
    "laid_identities": [piece(LAID_IDENTITIES, laid_identities(list(range(1, 129))))],
    # A record as a compaction writes it: the identities of reports left out,
    # then an output file, a variable with its latest value, the last restart
    # point and an end.
    "compacted_record": [
        piece(LAID_IDENTITIES, laid_identities([0x1111, 0x2222, 0x3333])),
        piece(LAID_REPORT, laid("O", 0x4444, flags=4, file=b"/data/out")),
        piece(LAID_REPORT, laid("V", 0x5555, flags=8 | 1, info=b"RP000002",
                                variable=(b"RESULT", b"42", b"N"))),
        piece(LAID_REPORT, laid("R", 0x6666, flags=1 | 2, info=b"RP000009the ninth step")),
        piece(LAID_REPORT, laid("E", 0x7777, flags=1 | 2, code=5, info=b"RP000009the end")),
    ],
    # Reports the code writes, every kind.
    "encoded_reports": [
        piece(REPORT, fields("O", 1, 4 | 0x80, file=b"/data/out")),
        piece(REPORT, fields("V", 2, 8 | 1, name=b"RESULT", value=b"42", kind=b"N")),
        piece(REPORT, fields("A", 3, 1 | 2, code=-7, info=b"RP000003aborted")),
        piece(IDENTITIES, bytes([2]) + struct.pack("<QQQ", 9, 10, 11)),
    ],
    # Bodies framed as they are: a report and identities, then one whose
    # digest does not hold, and a report after it that is not read.
    "framed_bodies": [
        piece(FRAMED, report_body("O", 1, flags=4, file=b"/o/x")),
        piece(FRAMED, identities_body([5, 6])),
        piece(BAD_DIGEST, report_body("E", 3, flags=1, code=2)),
        piece(FRAMED, report_body("R", 4)),
    ],
    # A report, then one cut by a crash.
    "cut_entry": [
        piece(FRAMED, report_body("O", 1, flags=4, file=b"/o/x")),
        piece(CUT, report_body("V", 2, flags=8, variable=(b"A", b"B", b"C"))),
    ],
    # Bytes that are no entry, before a report.
    "raw_bytes": [
        piece(RAW, b"JXRR" + b"\0" * 40),
        piece(REPORT, fields("O", 1, 4, file=b"/data/out")),
    ],
    # Another job's report, and another client's identities, laid out with
    # the option bits that take the job from the bytes.
    "another_job": [
        piece(LAID_REPORT | 0x10,
              struct.pack("<BBBQ", ord("O"), 4, 0, 1) + struct.pack("<iHi", 4712, CLIENT, 0) +
              b" " * 32 + text(b"/o/x")),
        piece(LAID_IDENTITIES | 0x20,
              struct.pack("<iHH", JOB, CLIENT + 1, 1) + struct.pack("<Q", 1)),
    ],
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, pieces in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(struct.pack("<iH", JOB, CLIENT) + b"".join(pieces))


if __name__ == "__main__":
    main()
