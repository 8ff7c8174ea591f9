#!/usr/bin/env python3
"""Compare a shared library's exported symbols with a list kept as data.

Usage: check_exports.py <library.so> <list-file>
The list holds one symbol name per line; '#' starts a comment. Symbols that
every ELF shared object defines (_init, _fini, _edata, ...) are ignored.
"""
import subprocess
import sys

ALWAYS = {"_init", "_fini", "_edata", "_end", "__bss_start"}


def exported(lib):
    out = subprocess.run(["nm", "-D", "--defined-only", lib], check=True,
                         capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3:
            names.add(parts[2].split("@")[0])
    return names - ALWAYS


def listed(path):
    names = set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                names.add(line.split()[0])
    return names


def main():
    lib, lst = sys.argv[1], sys.argv[2]
    have, want = exported(lib), listed(lst)
    extra, missing = sorted(have - want), sorted(want - have)
    for n in extra:
        print("exported but not listed:", n)
    for n in missing:
        print("listed but not exported:", n)
    if extra or missing:
        return 1
    print(f"{len(have)} exports match {lst}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
