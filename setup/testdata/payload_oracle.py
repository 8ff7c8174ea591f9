#!/usr/bin/python3
"""An independent packer and reader of setup's payload, written from the
layout alone with Python's bz2 module.

  payload_oracle.py pack OUTPUT PROGRAM TRAILER_BYTES NAME=FILE...
      OUTPUT = PROGRAM, one bzip2 stream (level 9) per file, the table
      "name=offset;"..., the table's length + 1, "\\n", the marker, then
      TRAILER_BYTES bytes of filler (like a signature block).
  payload_oracle.py read EXECUTABLE DIRECTORY
      prints "name<TAB>offset" per entry and writes its decompressed stream
      to DIRECTORY/<entry's index>.
"""
import bz2
import sys

MARKER = b":MVKWZZRPKI@*!^"


def pack(output, program, trailer, entries):
    with open(program, "rb") as f:
        data = bytearray(f.read())
    table = b""
    for entry in entries:
        name, path = entry.split("=", 1)
        offset = len(data)
        with open(path, "rb") as f:
            data += bz2.compress(f.read(), 9)
        table += name.encode() + b"=" + str(offset).encode() + b";"
    data += table + str(len(table) + 1).encode() + b"\n" + MARKER
    data += bytes((i * 7 + 3) % 256 for i in range(trailer))
    with open(output, "wb") as f:
        f.write(data)


def read(executable, directory):
    with open(executable, "rb") as f:
        data = f.read()
    marker = data.rindex(MARKER)
    separator = marker - 1
    semicolon = data.rindex(b";", 0, separator)
    if separator - semicolon > 6:
        raise SystemExit("no length field")
    length = int(data[semicolon + 1:separator])
    table = data[semicolon + 2 - length:semicolon + 1].decode()
    for index, entry in enumerate(filter(None, table.split(";"))):
        name, offset = entry.split("=")
        offset = int(offset)
        decompressor = bz2.BZ2Decompressor()
        content = decompressor.decompress(data[offset:])
        if not decompressor.eof:
            raise SystemExit("stream of %s is cut" % name)
        with open("%s/%d" % (directory, index), "wb") as f:
            f.write(content)
        print("%s\t%d" % (name, offset))


if __name__ == "__main__":
    if sys.argv[1] == "pack":
        pack(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5:])
    else:
        read(sys.argv[2], sys.argv[3])
