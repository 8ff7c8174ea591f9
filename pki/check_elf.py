#!/usr/bin/env python3
"""libmvpki.so binds OpenSSL only at run time: it needs neither libcrypto nor
libssl, and leaves none of their symbols for the dynamic linker to resolve.

Usage: check_elf.py <libmvpki.so> <libcrypto.so> <libssl.so>
"""
import re
import subprocess
import sys


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def symbols(lib, which):
    names = set()
    for line in run("nm", "-D", which, lib).splitlines():
        parts = line.split()
        if parts:
            names.add(parts[-1].split("@")[0])
    return names


def main():
    lib, crypto, ssl = sys.argv[1:4]
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run("readelf", "-d", lib))
    problems = [f"NEEDED {n}" for n in needed if re.match(r"lib(crypto|ssl)\.so", n)]
    openssl = symbols(crypto, "--defined-only") | symbols(ssl, "--defined-only")
    undefined = symbols(lib, "--undefined-only")
    problems += [f"undefined OpenSSL symbol {s}" for s in sorted(undefined & openssl)]
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print(f"{lib}: NEEDED {', '.join(needed)}; {len(undefined)} undefined, none of OpenSSL's")
    return 0


if __name__ == "__main__":
    sys.exit(main())
