#!/usr/bin/env python3
"""Turn libmvpki's slot lists into C and C++ code.

Usage:
  slots.py interface <interface_slots.txt> <out-dir>
      writes mvpki_interface.h: slot numbers, version gates, and a typedef,
      declaration and failure value for every row with a prototype.
  slots.py table <table_slots.txt> <out-dir>
      for one companion table (crypto, ssl or thread) writes
      <table>_thunks.h / .cpp   libmvpki's thunks, one per row,
      <table>_companion.h       the companion's table filler,
      <table>_thunk_cases.inc   one test case per thunk.
  The interface mode also writes mvpki_interface_table.inc, the library's
  entries of its table (one per row with a prototype: the slot and the
  function's address, null while the function is not built), and
  mvpki_forwarders.inc: a caller's forwarder
  for every row with a prototype except the slots the caller's loader serves
  by hand (FORWARDED_BY_HAND), and mvpki_forwarder_cases.inc, one test row
  per forwarder (its name, slot and how it fails while the slot is empty).

The lists are checked on the way; a bad row stops the build with its line.
Files are rewritten only when their text changes.
"""
import os
import re
import sys

GATES = ((0, 694, 0), (695, 700, 170), (701, 704, 171), (705, 707, 256), (708, 708, 324))
INTERFACE_SLOTS = 709
EMPTY_VALUES = ("-1", "0", "null", "none")
# Types the interface's base header defines; other Zrpki_ names are opaque.
DEFINED_TYPES = {"Zrpki_Time", "Zrpki_TimeSpec", "Zrpki_NameCallback", "Zrpki_ValueDestructor",
                 "Zrpki_MemHooks"}
NOT_NAMES = {"void", "char", "short", "int", "long", "unsigned", "signed", "const", "float",
             "double", "struct", "volatile"}
GENERATED = "Generated from {} by slots.py: do not edit."
# Slots without a plain forwarder: the companion loaders (0-5, 698-700, the
# loader calls them itself), 663 and 664, the load-first and unload-after
# lifecycle functions (300-303, 307, 697) and the error printf (211), which
# the loader writes by hand.
FORWARDED_BY_HAND = set(range(0, 6)) | {211, 300, 301, 302, 303, 307, 663, 664, 697, 698, 699, 700}


class ListError(Exception):
    pass


def fail(where, text):
    raise ListError(f"{where}: {text}")


def split_top(text):
    """Splits a parameter list at the commas outside parentheses."""
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    parts.append(text[start:].strip())
    return parts


class Prototype:
    """A result type and a parameter list with a name for every parameter."""

    def __init__(self, where, result, params):
        self.result = result.strip()
        self.params = []  # (full text, name)
        self.variadic = False
        text = params.strip()
        if not self.result:
            fail(where, "no result type")
        if text != "void":
            pieces = split_top(text)
            for i, piece in enumerate(pieces):
                if piece == "...":
                    if i != len(pieces) - 1 or i == 0:
                        fail(where, "'...' must follow a named parameter, last")
                    self.variadic = True
                    continue
                m = re.search(r"\(\s*\*\s*(\w+)\s*\)", piece) or re.search(r"(\w+)\s*$", piece)
                if not m or m.group(1) in NOT_NAMES or m.group(1) == piece.strip():
                    fail(where, f"parameter without a name: '{piece}'")
                self.params.append((piece, m.group(1)))

    def is_void(self):
        return self.result == "void"

    def is_pointer(self):
        # OpenSSL's typedefs of function pointers end in "_fn".
        return self.result.endswith("*") or self.result.endswith("_fn")

    def param_text(self, va_list_name=None):
        texts = [p for p, _ in self.params]
        if self.variadic:
            texts.append(f"va_list {va_list_name}" if va_list_name else "...")
        return ", ".join(texts) if texts else "void"

    def pointer_type(self, va_list_name=None):
        return f"{self.result} (*)({self.param_text(va_list_name)})"

    def names(self):
        return [n for _, n in self.params]

    def check_empty(self, where, empty):
        if empty not in EMPTY_VALUES:
            fail(where, f"empty value must be one of {', '.join(EMPTY_VALUES)}")
        if (empty == "none") != self.is_void():
            fail(where, "'none' is the empty value of exactly the functions without a result")
        if self.is_pointer() and empty != "null":
            fail(where, "a pointer result's empty value is null")
        if empty == "null" and not self.is_pointer():
            fail(where, "null is the empty value of pointer results only")

    def opaque_types(self):
        text = self.result + " " + " ".join(p for p, _ in self.params)
        return set(re.findall(r"\bZrpki_\w+", text)) - DEFINED_TYPES


def read_rows(path):
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            text = line.split("#", 1)[0].strip()
            if text:
                yield f"{os.path.basename(path)}:{number}", text


# ---------------------------------------------------------------------------
# The interface table


def read_interface(path):
    rows, names, opaque = [], set(), []
    for where, text in read_rows(path):
        if text.startswith("@opaque"):
            words = text.split()
            if len(words) not in (2, 3):
                fail(where, "expected: @opaque <type> [struct tag]")
            opaque.append((words[1], words[2] if len(words) == 3 else words[1]))
            continue
        head, _, sig = text.partition("|")
        words = head.split()
        if len(words) not in (3, 4) or not words[0].isdigit() or not words[1].isdigit():
            fail(where, "expected: slot gate name [alias] [| result | parameters | failure]")
        slot, gate = int(words[0]), int(words[1])
        if slot != len(rows):
            fail(where, f"slot {slot} out of order, expected {len(rows)}")
        want = next(g for lo, hi, g in GATES if lo <= slot <= hi) if slot < INTERFACE_SLOTS else None
        if gate != want:
            fail(where, f"slot {slot} has gate {want}, not {gate}")
        row = {"slot": slot, "gate": gate, "name": words[2], "alias": None, "proto": None}
        if len(words) == 4:
            row["alias"] = words[3]
        for n in filter(None, (row["name"], row["alias"])):
            if n in names:
                fail(where, f"name {n} twice")
            names.add(n)
        if sig:
            fields = [f.strip() for f in sig.split("|")]
            if len(fields) != 3:
                fail(where, "expected: | result | parameters | failure")
            proto = Prototype(where, fields[0], fields[1])
            proto.check_empty(where, fields[2])
            if proto.variadic:
                fail(where, "interface functions take an argument list, not '...'")
            row["proto"], row["failure"] = proto, fields[2]
        rows.append(row)
    if len(rows) != INTERFACE_SLOTS:
        fail(path, f"{len(rows)} rows, expected {INTERFACE_SLOTS}")
    return rows, opaque


def c_failure(proto, failure):
    if failure == "null":
        return f"(({proto.result})0)"
    return f"(({proto.result})({failure}))"


def interface_header(source, rows, opaque):
    out = [f"/* {GENERATED.format(source)}", " *",
           " * libmvpki's interface table: the slot of every function, the API version",
           " * from which mvpki_lib_get_interface fills it, and for every function built",
           " * so far its type, its declaration and the value a caller's forwarder",
           " * returns while the slot is empty. The library and its callers compile",
           " * against this one header. */",
           "#ifndef MVPKI_INTERFACE_H", "#define MVPKI_INTERFACE_H", "",
           '#include "mvpki_types.h"', "",
           f"#define MVPKI_INTERFACE_SLOTS {INTERFACE_SLOTS}", ""]
    types = sorted({t for r in rows if r["proto"] for t in r["proto"].opaque_types()})
    decls = [(t, t) for t in types] + [o for o in opaque if o[0] not in types]
    for name, tag in decls:
        out.append(f"typedef struct {tag} {name};")
    if decls:
        out.append("")
    out.append("enum mvpki_slot {")
    for r in rows:
        out.append(f"  MVPKI_SLOT_{r['name']} = {r['slot']},")
        if r["alias"]:
            out.append(f"  MVPKI_SLOT_{r['alias']} = {r['slot']},")
    out += ["};", "",
            "/* The lowest API version for which the slot is filled. */",
            "static inline int mvpki_slot_gate(int slot) {"]
    for lo, hi, gate in GATES:
        out.append(f"  if (slot <= {hi}) return {gate};")
    out += ["  return -1;", "}", "",
            "#ifdef __cplusplus", 'extern "C" {', "#endif", ""]
    for r in rows:
        p = r["proto"]
        if p is None:
            continue
        names = [r["name"]] + ([r["alias"]] if r["alias"] else [])
        out.append(f"/* slot {r['slot']} */")
        out.append(f"typedef {p.result} (*mvpki_fn_{r['name']})({p.param_text()});")
        out.append(f"{p.result} {r['name']}({p.param_text()});")
        if r["alias"]:
            out.append(f"typedef mvpki_fn_{r['name']} mvpki_fn_{r['alias']};")
        if not p.is_void():
            for n in names:
                out.append(f"#define MVPKI_FAIL_{n} {c_failure(p, r['failure'])}")
        out.append("")
    out += ["#ifdef __cplusplus", "}", "#endif", "", "#endif /* MVPKI_INTERFACE_H */", ""]
    return "\n".join(out)


def interface_table(source, rows):
    """The library's table entries. Each function is declared again as a weak
    hidden symbol: one that is not built resolves to null when libmvpki links
    (and never to a caller's forwarder of the same name), and the cast to the
    row's type keeps the address honest."""
    out = [f"/* {GENERATED.format(source)}", " *",
           " * Included once, by libmvpki's mvpki_lib_get_interface, after",
           " * mvpki_interface.h. */", "", 'extern "C" {']
    for r in rows:
        p = r["proto"]
        if p is not None:
            out.append(f"__attribute__((weak, visibility(\"hidden\"))) {p.result} "
                       f"{r['name']}({p.param_text()});")
    out += ['}  // extern "C"', "", "namespace {", "",
            "struct InterfaceEntry {", "  int slot;", "  void* function;", "};", "",
            "// A table of constants: one loop fills the caller's slots.",
            "const InterfaceEntry kInterfaceEntries[] = {"]
    for r in rows:
        if r["proto"] is not None:
            out.append(f"    {{{r['slot']}, reinterpret_cast<void*>("
                       f"static_cast<mvpki_fn_{r['name']}>(&{r['name']}))}},")
    out += ["};", "", "}  // namespace", ""]
    return "\n".join(out)


def interface_forwarders(source, rows):
    """A caller's forwarder per slot: reads the slot once and calls through it,
    or returns the failure value while it is empty."""
    out = [f"/* {GENERATED.format(source)}", " *",
           " * Included by the caller's loader, which defines mvpki_forwarder_slot(). */", ""]
    for r in rows:
        p = r["proto"]
        if p is None or r["slot"] in FORWARDED_BY_HAND:
            continue
        call = f"fn({', '.join(p.names())})"
        out.append(f"extern \"C\" {p.result} {r['name']}({p.param_text()}) {{")
        out.append(f"  auto fn = reinterpret_cast<mvpki_fn_{r['name']}>("
                   f"mvpki_forwarder_slot({r['slot']}));")
        if p.is_void():
            out.append(f"  if (fn != nullptr) {call};")
        else:
            out.append(f"  return fn != nullptr ? {call} : MVPKI_FAIL_{r['name']};")
        out += ["}", ""]
    return "\n".join(out)


def forwarder_cases(source, rows):
    """One row per forwarder: {name, slot, failure kind, call with zero
    arguments returning the result as a 64-bit number}."""
    out = [f"/* {GENERATED.format(source)} */", ""]
    for r in rows:
        p = r["proto"]
        if p is None or r["slot"] in FORWARDED_BY_HAND:
            continue
        args = ", ".join("{}" for _ in p.params)
        kind = {"none": "kNone", "null": "kNull", "0": "kZero", "-1": "kMinusOne"}[r["failure"]]
        if p.is_void():
            body = f"{r['name']}({args}); return 0;"
        elif p.is_pointer():
            body = f"return {r['name']}({args}) == nullptr ? 0 : 1;"
        else:
            body = f"return static_cast<int64_t>({r['name']}({args}));"
        out.append(f'{{"{r["name"]}", {r["slot"]}, ForwarderFailure::{kind}, '
                   f'[]() -> int64_t {{ {body} }}}},')
    out.append("")
    return "\n".join(out)


# ---------------------------------------------------------------------------
# A companion table


def read_table(path):
    meta = {"includes": [], "impl": ""}
    rows, slots, names = [], set(), set()
    for where, text in read_rows(path):
        if text.startswith("@"):
            words = text.split()
            key = words[0][1:]
            if key == "table" and len(words) == 3 and words[2].isdigit():
                meta["table"], meta["size"] = words[1], int(words[2])
            elif key in ("prefix", "impl", "export") and len(words) == 2:
                meta[key] = words[1]
            elif key == "include" and len(words) == 2:
                meta["includes"].append(words[1])
            else:
                fail(where, f"unknown or malformed directive {words[0]}")
            continue
        fields = [f.strip() for f in text.split("|")]
        if len(fields) not in (5, 6) or not fields[0].isdigit():
            fail(where, "expected: slot | name | result | parameters | empty [| options]")
        if "size" not in meta or "prefix" not in meta or "export" not in meta:
            fail(where, "@table, @prefix and @export come before the rows")
        slot, name = int(fields[0]), fields[1]
        if not 0 <= slot < meta["size"]:
            fail(where, f"slot {slot} outside the table's {meta['size']} slots")
        if slot in slots:
            fail(where, f"slot {slot} twice")
        if name in names or not re.fullmatch(r"\w+", name):
            fail(where, f"name {name} twice or not a name")
        slots.add(slot)
        names.add(name)
        proto = Prototype(where, fields[2], fields[3])
        proto.check_empty(where, fields[4])
        row = {"slot": slot, "name": name, "proto": proto, "empty": fields[4],
               "via": meta["impl"] + name if meta["impl"] else None,
               "loader": False, "filled": True}
        for option in (fields[5].split() if len(fields) == 6 else []):
            if option.startswith("via="):
                row["via"] = option[4:]
            elif option == "loader":
                row["loader"] = True
            elif option == "empty":
                row["filled"] = False
            else:
                fail(where, f"unknown option {option}")
        if proto.variadic and not row["via"]:
            fail(where, "a variadic function's slot holds its argument-list form: give via=")
        rows.append(row)
    if "table" not in meta:
        fail(path, "no @table directive")
    meta["variable"] = meta["export"].replace("_get_interface", "_interface")
    return meta, rows


def thunk_value(proto, empty):
    if empty == "null":
        return "nullptr"
    return f"static_cast<{proto.result}>({empty})"


def table_thunks_header(source, meta, rows):
    out = [f"// {GENERATED.format(source)}",
           f"// libmvpki's thunks over the {meta['table']} table: each forwards to its slot and",
           "// returns its empty value without calling anything while the slot is empty.",
           "#pragma once", "", "#include <cstdarg>", ""]
    out += [f"#include {inc}" for inc in meta["includes"]]
    out += ['#include "mvpki_types.h"', "", 'extern "C" {', ""]
    for r in rows:
        if not r["loader"]:
            p = r["proto"]
            out.append(f"{p.result} {meta['prefix']}{r['name']}({p.param_text()});")
    out += ["", '}  // extern "C"', ""]
    return "\n".join(out)


def table_thunks_source(source, meta, rows, header):
    var, size = meta["variable"], meta["size"]
    out = [f"// {GENERATED.format(source)}", f'#include "{header}"', "",
           '#include "pki/loaders.h"', "",
           f"static_assert(sizeof({var}) / sizeof({var}[0]) == {size});", "",
           "namespace {", "",
           "template <typename F>", f"F {var}_slot(int n) {{",
           f"  return reinterpret_cast<F>(__atomic_load_n(&{var}[n], __ATOMIC_ACQUIRE));",
           "}", "", "}  // namespace", ""]
    for r in rows:
        if r["loader"]:
            continue
        p = r["proto"]
        name = meta["prefix"] + r["name"]
        args = ", ".join(p.names() + (["args_"] if p.variadic else []))
        out.append(f'extern "C" {p.result} {name}({p.param_text()}) {{')
        out.append(f"  auto f = {var}_slot<{p.pointer_type('args_')}>({r['slot']});")
        if p.variadic:
            fallback = "" if p.is_void() else f" {thunk_value(p, r['empty'])}"
            out.append(f"  if (f == nullptr) return{fallback};")
            out.append("  va_list args_;")
            out.append(f"  va_start(args_, {p.names()[-1]});")
            if p.is_void():
                out += [f"  f({args});", "  va_end(args_);"]
            else:
                out += [f"  {p.result} result = f({args});", "  va_end(args_);",
                        "  return result;"]
        elif p.is_void():
            out.append(f"  if (f != nullptr) f({args});")
        else:
            out.append(f"  return f != nullptr ? f({args}) : {thunk_value(p, r['empty'])};")
        out += ["}", ""]
    return "\n".join(out)


def table_companion_header(source, meta, rows):
    out = [f"// {GENERATED.format(source)}",
           f"// The {meta['table']} companion's table: the function in every slot, with the",
           "// type the slot list gives it, so that a function whose prototype differs",
           "// from its row does not compile.",
           "#pragma once", "", "#include <cstdarg>", ""]
    out += [f"#include {inc}" for inc in meta["includes"]]
    out += ['#include "mvpki_types.h"', "", 'extern "C" {', "",
            "// The companion's own functions behind its slots."]
    for r in rows:
        if r["via"] and r["filled"]:
            p = r["proto"]
            out.append(f"{p.result} {r['via']}({p.param_text('args')});")
    out += ["", '}  // extern "C"', "", "namespace zrpki_companion {", "",
            f"constexpr int k{meta['table'].capitalize()}Slots = {meta['size']};", "",
            "struct SlotEntry {", "  int slot;", "  void* function;", "};", "",
            "// A table of constants: one loop fills the slots (a statement per slot",
            "// makes a function that instrumented builds compile very slowly).",
            f"inline const SlotEntry k{meta['table'].capitalize()}Entries[] = {{"]
    for r in sorted(rows, key=lambda r: r["slot"]):
        if r["filled"]:
            p = r["proto"]
            target = r["via"] or r["name"]
            out.append(f"    {{{r['slot']}, reinterpret_cast<void*>(")
            out.append(f"              static_cast<{p.pointer_type('args')}>(&{target}))}},")
    out += ["};", "",
            f"inline void fill{meta['table'].capitalize()}Table(void** table) {{",
            f"  for (const SlotEntry& entry : k{meta['table'].capitalize()}Entries) {{",
            "    table[entry.slot] = entry.function;", "  }", "}", "",
            "}  // namespace zrpki_companion", ""]
    return "\n".join(out)


def table_cases(source, meta, rows):
    out = [f"// {GENERATED.format(source)}",
           "// One case per thunk: {name, table, slot, check}.", ""]
    empty = {"-1": "kMinusOne", "0": "kZero", "null": "kNull", "none": "kNone"}
    for r in rows:
        if r["loader"]:
            continue
        p = r["proto"]
        name = meta["prefix"] + r["name"]
        out.append(f'{{"{name}", {meta["variable"]}, {r["slot"]},')
        out.append(f"  &zrpkitest::checkThunk<&{name}, {p.pointer_type('args')},")
        out.append(f"                         zrpkitest::Empty::{empty[r['empty']]}>}},")
    out.append("")
    return "\n".join(out)


def write(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("interface", "table"):
        sys.exit(__doc__)
    mode, source, out_dir = sys.argv[1:]
    name = os.path.basename(source)
    os.makedirs(out_dir, exist_ok=True)
    try:
        if mode == "interface":
            rows, opaque = read_interface(source)
            write(os.path.join(out_dir, "mvpki_interface.h"), interface_header(name, rows, opaque))
            write(os.path.join(out_dir, "mvpki_interface_table.inc"), interface_table(name, rows))
            write(os.path.join(out_dir, "mvpki_forwarders.inc"), interface_forwarders(name, rows))
            write(os.path.join(out_dir, "mvpki_forwarder_cases.inc"), forwarder_cases(name, rows))
            return
        meta, rows = read_table(source)
    except ListError as e:
        sys.exit(str(e))
    base = meta["table"]
    header = f"{base}_thunks.h"
    write(os.path.join(out_dir, header), table_thunks_header(name, meta, rows))
    write(os.path.join(out_dir, f"{base}_thunks.cpp"),
          table_thunks_source(name, meta, rows, header))
    write(os.path.join(out_dir, f"{base}_companion.h"), table_companion_header(name, meta, rows))
    write(os.path.join(out_dir, f"{base}_thunk_cases.inc"), table_cases(name, meta, rows))


if __name__ == "__main__":
    main()
