"""Writes the status store that a new store built over a source should be,
from the store's layout tables alone (struct, little-endian), for the tests
to compare byte for byte with the agent's.

usage: status_store_golden.py OUT ID HEADER_A HEADER_B SPEC SOURCE MODE MASK RECURSIVE DIRS [OWNER]
   or: status_store_golden.py < lines of these fields, separated by tabs
  MODE      "one" (a single source file) or "scan" (a source directory)
  MASK      the file mask ("" or "*": every file); '*' any run, '?' one character,
            case-sensitive
  RECURSIVE "1" enters sub-directories; DIRS "1" records them ('D')
  OWNER     the name of the agent that makes it, recorded at 24 (transfer_store's
            owner_mark); without it the word stays 0, as earlier releases left it

The scan goes depth first in the order the directory lists its entries
(os.scandir reads them as the agent does). It is the agent's own scan: no
link below the source is followed, so links, pipes and devices are left out.
A single source ("one") that is a link is the file it names.
"""
import os
import re
import stat
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "tests", "peers"))
from transfer_store import owner_mark  # noqa: E402

HEADER = 2208
RECORD = 160


def matches(name, mask):
    if mask in ("", "*"):
        return True
    pattern = "".join(".*" if c == "*" else "." if c == "?" else re.escape(c) for c in mask)
    return re.fullmatch(pattern, name, re.DOTALL) is not None


def scan(directory, mask, recursive, dirs, out):
    with os.scandir(directory) as entries:
        listed = [(e.name, os.path.join(directory, e.name)) for e in entries]
    for name, path in listed:
        st = os.lstat(path)
        size = st.st_size
        is_dir = stat.S_ISDIR(st.st_mode)
        regular = stat.S_ISREG(st.st_mode)
        if is_dir:
            if not recursive:
                continue
            if dirs:
                out.append((b"D", 0, path))
            scan(path, mask, recursive, dirs, out)
            continue
        if regular and matches(name, mask):
            out.append((b"F", size, path))


def write(out_path, ft_id, header_a, header_b, spec, source, mode, mask, recursive, dirs, *owner):
    entries = []
    if mode == "one":
        entries.append((b"F", os.stat(source).st_size, source))
    else:
        scan(source, mask, recursive == "1", dirs == "1", entries)

    names = b""
    records = b""
    names_at = HEADER + RECORD * len(entries)
    for oid, (kind, size, path) in enumerate(entries):
        name = path.encode() + b"\0"
        record = bytearray(RECORD)
        struct.pack_into("<i", record, 0, oid)
        struct.pack_into("<q", record, 88, size)
        struct.pack_into("<I", record, 128, ord(kind))
        struct.pack_into("<ii", record, 132, len(name), names_at + len(names))
        records += bytes(record)
        names += name
    data_length = names_at + len(names) if entries else 0

    header = bytearray(HEADER)
    struct.pack_into("<Iihhiii", header, 0, 0xCAFEBABE, int(ft_id), 3, 0, 2200, data_length, 0)
    if owner:
        struct.pack_into("<I", header, 24, owner_mark(owner[0]))
    text = spec.encode()[:1023]
    header[28:28 + len(text)] = text
    statistic = 1056
    header[statistic:statistic + 10] = b"FTXSTA  01"
    struct.pack_into("<hi", header, statistic + 10, int(header_a), int(header_b))
    struct.pack_into("<i", header, statistic + 16, int(ft_id))
    header[statistic + 40] = ord("S")
    struct.pack_into("<i", header, 2200, len(entries))

    with open(out_path, "wb") as f:
        f.write(bytes(header) + records + names)


if len(sys.argv) > 1:
    write(*sys.argv[1:12])
else:
    for line in sys.stdin:
        write(*line.rstrip("\n").split("\t"))
