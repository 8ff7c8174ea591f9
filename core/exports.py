#!/usr/bin/env python3
"""Turn jxcore's export table into the linker's version script and the list
of symbols the export test expects.

Usage: exports.py <export_table.txt> <out.map> <out.list> family ...

The table is checked on the way: every row has a name, an ordinal and a known
family; ordinals and symbols are unique. The families built must be exactly
the table's families, so the library exports the whole table: a family that
is missing, misspelt or named twice stops the build.
"""
import sys

FAMILIES = ("trace help logg memsq memsv csv file sys classes strings parse "
            "vers des rc4 dates").split()


def read_table(path):
    rows = []
    ordinals, symbols = set(), set()
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            fields = line.split("#", 1)[0].split()
            if not fields:
                continue
            where = f"{path}:{number}"
            if len(fields) < 3 or not fields[1].isdigit():
                sys.exit(f"{where}: expected: name ordinal family [symbols]")
            name, ordinal, family, syms = fields[0], int(fields[1]), fields[2], fields[3:]
            if family not in FAMILIES:
                sys.exit(f"{where}: unknown family {family}")
            if ordinal in ordinals:
                sys.exit(f"{where}: ordinal {ordinal} twice")
            ordinals.add(ordinal)
            syms = syms or [name]
            for s in syms:
                if s in symbols:
                    sys.exit(f"{where}: symbol {s} twice")
                symbols.add(s)
            rows.append((family, syms))
    return rows, ordinals


# The table's ordinals: 2 to 227 without 95, and 1000.
ORDINALS = (set(range(2, 228)) - {95}) | {1000}


def main():
    table, map_out, list_out, built = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    rows, ordinals = read_table(table)
    if ordinals != ORDINALS:
        sys.exit(f"{table}: ordinals missing {sorted(ORDINALS - ordinals)}, "
                 f"unknown {sorted(ordinals - ORDINALS)}")
    if sorted(built) != sorted(FAMILIES):
        missing = sorted(set(FAMILIES) - set(built))
        sys.exit(f"{table}: the built families must be the table's; missing {missing}, "
                 f"built {' '.join(built)}")
    for family in built:
        if not any(f == family for f, _ in rows):
            sys.exit(f"{table}: no rows for built family {family}")
    exported = [s for f, syms in rows if f in built for s in syms]
    with open(map_out, "w", encoding="utf-8") as f:
        f.write("/* Generated from export_table.txt; do not edit. */\n{\n")
        if exported:
            f.write("  global:\n")
            f.writelines(f"    {s};\n" for s in exported)
        f.write("  local: *;\n};\n")
    with open(list_out, "w", encoding="utf-8") as f:
        f.write("# Generated from export_table.txt\n")
        f.writelines(f"{s}\n" for s in exported)
    return 0


if __name__ == "__main__":
    sys.exit(main())
