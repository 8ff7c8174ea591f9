#!/usr/bin/env python3
"""The units of a sending session's data stream, read with the independent
decoder of the compression oracle (agent/protocol/compress).

Usage: stream_units.py <stream file> <record 0|1>
Prints one line per unit: the control word, the length, and the bytes in
hexadecimal (up to 4096 bytes) or "md5:" and their MD5; before each close
unit "FILE", the length and the MD5 of the file's data; "END" after each
stream.
"""
import hashlib
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "protocol", "compress"))
import compress_oracle_test as oracle  # noqa: E402


def main():
    data = open(sys.argv[1], "rb").read()
    record = sys.argv[2] == "1"
    # A stream file may hold several streams (the restart pass): each begins
    # where the one before ended, so they are cut by a marker file.
    cuts = [0]
    marks = sys.argv[1] + ".cuts"
    if os.path.exists(marks):
        cuts = [int(x) for x in open(marks).read().split()]
    cuts.append(len(data))
    for a, b in zip(cuts, cuts[1:]):
        raw = oracle.decode_stream(data[a:b], record=record, control=True)
        data_md5, data_len = hashlib.md5(), 0
        for unit, control in oracle.cut_frames(raw, True):
            if control & 0xFF == 0:
                data_md5.update(unit)
                data_len += len(unit)
            elif control & 0xFF in (1, 2, 3):
                if control & 0xFF == 2:
                    print("FILE", data_len, data_md5.hexdigest())
                data_md5, data_len = hashlib.md5(), 0
            if len(unit) <= 4096:
                shown = unit.hex()
            else:
                shown = "md5:" + hashlib.md5(unit).hexdigest()
            print(control, len(unit), shown or "-")
        print("END 0 -")


if __name__ == "__main__":
    main()
