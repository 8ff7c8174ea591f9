#!/usr/bin/python3
"""Turns msgtab.layouts into the message table and the field accessors.

Usage: gen_msgtab.py LAYOUTS OUTDIR
Writes OUTDIR/msgtab_data.cpp (the rows, sorted by name, and the per-version
field offsets) and OUTDIR/shared-c/msg_fields.h (one constant per field).
Every reference in the data is checked here, so the build fails on a table
the converter could not walk.
"""

import re
import sys
from pathlib import Path

TYPES = {
    "int": 1, "uint": 2, "padded": 3, "sized": 4, "ascii": 5, "binary": 6,
    "binsized": 7, "struct": 8, "const": 9, "union": 10, "zoned": 11,
    "filler": 98, "array": 99,
}
# Versions 0..VERSION_SLOTS-1 get their own offsets; later versions use the last.
VERSION_SLOTS = 5
ABSENT = -1     # the element is not part of the message at that version
UNFIXED = -2    # placed through another element, or after a variable-length one
HEADER = 16


class Element:
    def __init__(self, line_no, text):
        self.line_no = line_no
        check = None
        if "|" in text:
            text, check = text.split("|", 1)
            check = check.strip()
        tok = text.split()
        if len(tok) < 4:
            fail(line_no, "element needs ID NAME TYPE SIZE")
        self.id = int(tok[0])
        self.name = tok[1]
        kind = tok[2]
        if kind not in TYPES:
            fail(line_no, f"unknown type {kind}")
        self.type = TYPES[kind]
        self.struct = None
        self.size = 0
        attrs = tok[4:]
        if self.type == 8:
            self.struct = tok[3].upper()
        else:
            self.size = ref_or_int(line_no, tok[3])
        self.dim = 0
        self.rel = 0
        self.ver = 0
        self.flags = 0
        self.res = 0
        for a in attrs:
            key, _, val = a.partition("=")
            if key == "size" and self.type == 8:
                self.size = ref_or_int(line_no, val)
            elif key == "x":
                self.dim = ref_or_int(line_no, val)
            elif key == "at":
                self.rel = ref_or_int(line_no, val)
                if self.rel >= 0:
                    fail(line_no, "at= needs #K")
            elif key == "v":
                self.ver = int(val)
            elif key == "f":
                self.flags = int(val, 16)
            elif key == "res":
                self.res = int(val)
            else:
                fail(line_no, f"unknown attribute {a}")
        self.check = check


def ref_or_int(line_no, text):
    if text.startswith("#"):
        return -int(text[1:])
    if not re.fullmatch(r"-?\d+", text):
        fail(line_no, f"bad number {text}")
    return int(text)


def fail(line_no, msg):
    sys.exit(f"msgtab.layouts:{line_no}: {msg}")


class Row:
    def __init__(self, line_no, name, kind, size):
        self.line_no = line_no
        self.name = name
        if kind not in ("message", "struct"):
            fail(line_no, "kind must be message or struct")
        self.is_message = kind == "message"
        self.size = size
        self.elems = []


def parse(path):
    rows = []
    for n, line in enumerate(Path(path).read_text().splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        if not line[0].isspace():
            tok = line.split()
            if len(tok) != 3:
                fail(n, "row needs NAME KIND SIZE")
            rows.append(Row(n, tok[0], tok[1], int(tok[2])))
        elif not rows:
            fail(n, "element before the first row")
        else:
            rows[-1].elems.append(Element(n, line))
    return rows


def validate(rows):
    by_name = {}
    for r in rows:
        if r.name in by_name:
            fail(r.line_no, f"row {r.name} twice")
        if not re.fullmatch(r"[A-Z][A-Z0-9_]*", r.name):
            fail(r.line_no, "row names are upper case")
        if r.is_message and len(r.name) > 8:
            fail(r.line_no, "message names have at most 8 characters")
        by_name[r.name] = r
    for r in rows:
        seen = {}
        names = set()
        for i, e in enumerate(r.elems):
            if e.id in seen or (seen and e.id < max(seen)):
                fail(e.line_no, "ids rise in element order")
            for what, v in (("size", e.size), ("count", e.dim), ("placement", e.rel)):
                if v < 0 and -v not in seen:
                    fail(e.line_no, f"{what} refers to #{-v}, not an earlier element")
                if v < 0 and r.elems[seen[-v]].type not in (1, 2):
                    fail(e.line_no, f"{what} refers to #{-v}, not an integer")
            if e.type in (1, 2) and e.size not in (1, 2, 4, 8):
                fail(e.line_no, "integers have 1, 2, 4 or 8 bytes")
            if e.type == 8 and (e.struct not in by_name or by_name[e.struct].is_message):
                fail(e.line_no, f"no structure {e.struct}")
            if e.type != 8 and e.type not in (4, 7) and e.size <= 0 and not e.flags & 0x04:
                fail(e.line_no, "a fixed element needs a size")
            if e.type != 98:
                if e.name in names:
                    fail(e.line_no, f"{e.name} twice in {r.name}")
                names.add(e.name)
            seen[e.id] = i
    # Structures must not contain themselves.
    def visit(row, stack):
        if row.name in stack:
            fail(row.line_no, "structure contains itself: " + " > ".join(stack + [row.name]))
        for e in row.elems:
            if e.type == 8:
                visit(by_name[e.struct], stack + [row.name])
    for r in rows:
        visit(r, [])
    return by_name


def layout(rows, by_name):
    """Offsets in the declared layout: every element takes its declared size;
    placed elements take no room in the sequence."""
    sizes = {}  # (row, slot) -> fixed byte length or None

    def row_size(row, slot):
        key = (row.name, slot)
        if key not in sizes:
            sizes[key] = walk(row, slot)[1]
        return sizes[key]

    def walk(row, slot):
        base = HEADER if row.is_message else 0
        pos, variable, offs = base, False, []
        for e in row.elems:
            if slot < e.ver:
                offs.append(ABSENT)
                continue
            if e.rel < 0 or variable:
                offs.append(UNFIXED)
                continue
            offs.append(pos)
            unit = row_size(by_name[e.struct], slot) if e.type == 8 else (e.size if e.size >= 0 else None)
            count = 1 if e.dim == 0 else (e.dim if e.dim > 0 else None)
            if unit is None or count is None:
                variable = True
            else:
                pos += unit * count
        return offs, (None if variable else pos - base)

    def newest(row):
        # Versions reach into embedded structures too (FT_SEND through FT_SENDU).
        return max([1] + [e.ver for e in row.elems] +
                   [newest(by_name[e.struct]) for e in row.elems if e.type == 8])

    for r in rows:
        r.offsets = [walk(r, s)[0] for s in range(VERSION_SLOTS)]
        r.fixed = [row_size(r, s) for s in range(VERSION_SLOTS)]
        r.newest = newest(r)
        if r.newest >= VERSION_SLOTS:
            fail(r.line_no, "raise VERSION_SLOTS")
        if not r.is_message and not r.fixed[r.newest]:
            # A record array advances by its entries; every structure must
            # have fixed bytes of its own so that an entry is never empty.
            if not any(e.rel == 0 and e.ver == 0 and e.type != 8 and e.size > 0 for e in r.elems):
                fail(r.line_no, "structure without fixed bytes")


def c_str(s):
    if s is None:
        return "nullptr"
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def emit_data(rows, out):
    lines = [
        "// Generated by gen_msgtab.py from msgtab.layouts. Do not edit.",
        '#include "shared-c/msg_layout.h"',
        '#include "shared-c/msgtab.h"',
        "",
        "namespace {",
        "",
        "const MsgElement kElements[] = {",
    ]
    first = 0
    for r in rows:
        r.first = first
        lines.append(f"    // {r.name}")
        for e in r.elems:
            lines.append(
                f"    {{{c_str(e.name)}, {c_str(e.struct)}, {c_str(e.check)}, {e.id}, {e.size}, "
                f"{e.dim}, {e.rel}, {e.res}, {e.type}, {e.ver}, 0x{e.flags:02X}}},")
        first += len(r.elems)
    lines += ["};", "", "}  // namespace", ""]
    lines.append("const MsgTabEntry MSGTAB[] = {")
    for r in rows:
        lines.append(f"    {{{c_str(r.name)}, {{{len(r.elems)}, kElements + {r.first}}}, {r.size}, "
                     f"{'true' if r.is_message else 'false'}}},")
    lines += ["};", f"const std::size_t MSGTAB_COUNT = {len(rows)};", "",
              f"static_assert(msg::detail::kRowCount == {len(rows)});",
              f"static_assert(msg::detail::kVersionSlots == {VERSION_SLOTS});", "",
              "namespace msg::detail {", "",
              "const RowLayout kRowLayouts[] = {"]
    for r in rows:
        fixed = ", ".join(str(-1 if f is None else f) for f in r.fixed)
        lines.append(f"    {{{r.first}, {r.newest}, {{{fixed}}}}},  // {r.name}")
    index = {r.name: i for i, r in enumerate(rows)}
    lines += ["};", "", "const uint16_t kStructRow[] = {"]
    for r in rows:
        if not r.elems:
            lines.append(f"    // {r.name}: header only")
            continue
        refs = ", ".join(str(index[e.struct]) if e.type == 8 else "kNoRow" for e in r.elems)
        lines.append(f"    {refs},  // {r.name}")
    lines += ["};", "", "const int16_t kOffsets[][kVersionSlots] = {"]
    for r in rows:
        for i, e in enumerate(r.elems):
            offs = ", ".join(str(r.offsets[s][i]) for s in range(VERSION_SLOTS))
            lines.append(f"    {{{offs}}},  // {r.name}.{e.name}")
    lines += ["};", "", "}  // namespace msg::detail", ""]
    Path(out).write_text("\n".join(lines))


def emit_fields(rows, out):
    lines = [
        "// Generated by gen_msgtab.py from msgtab.layouts. Do not edit.",
        "// One namespace per row of the message table: kRow names the row, and",
        "// every element except the fillers has a msg::Field constant of its own",
        "// name (see msg_view.h).",
        "#pragma once",
        "",
        '#include "shared-c/msg_view.h"',
        "",
        "namespace msg {",
    ]
    for idx, r in enumerate(rows):
        lines += ["", f"namespace {r.name} {{", f"inline constexpr Row kRow{{{idx}}};"]
        for i, e in enumerate(r.elems):
            if e.type != 98:
                lines.append(f"inline constexpr Field {e.name}{{{idx}, {i}}};")
        lines.append(f"}}  // namespace {r.name}")
    lines += ["", "}  // namespace msg", ""]
    Path(out).write_text("\n".join(lines))


def main():
    layouts, outdir = sys.argv[1], Path(sys.argv[2])
    rows = parse(layouts)
    by_name = validate(rows)
    rows.sort(key=lambda r: r.name.encode())
    layout(rows, by_name)
    (outdir / "shared-c").mkdir(parents=True, exist_ok=True)
    emit_data(rows, outdir / "msgtab_data.cpp")
    emit_fields(rows, outdir / "shared-c" / "msg_fields.h")


if __name__ == "__main__":
    main()
