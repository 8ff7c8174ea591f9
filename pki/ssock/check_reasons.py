#!/usr/bin/python3
"""Checks the secure sockets' SSL reason table against OpenSSL's installed
header, read here on its own.

Usage: check_reasons.py SSLERR_H ERROR_CPP REASON_CODES

SSLERR_H      OpenSSL's openssl/sslerr.h as installed
ERROR_CPP     the source holding the table (rows "{SSL_R_NAME, number},")
REASON_CODES  "reason number" lines: the reasons with a code, by the numbers
              of the OpenSSL the codes were made for

Every name of the table must be defined in the header, no name may come
twice, and no two names may stand for one reason number. A row whose reason
number is listed must give that reason's number; any other row must be a
TLS alert (reason 1000 and up) that gives the number of a listed alert.
Prints "reason number" for every row; on any failure prints what is wrong
to standard error and exits with 1.
"""

import re
import sys


def header_reasons(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    return {name: int(value)
            for name, value in re.findall(r"#\s*define\s+(SSL_R_\w+)\s+(\d+)\b", text)}


def table_rows(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    start = text.index("kReasons[] = {")
    body = text[start:text.index("};", start)]
    return [(name, int(number))
            for name, number in re.findall(r"\{\s*(SSL_R_\w+)\s*,\s*(\d+)\s*\}", body)]


def listed_codes(path):
    codes = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].split()
            if line:
                codes[int(line[0])] = int(line[1])
    return codes


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    defined = header_reasons(argv[1])
    rows = table_rows(argv[2])
    listed = listed_codes(argv[3])
    alert_numbers = {number for reason, number in listed.items() if reason >= 1000}
    problems = []
    names, values = set(), {}
    for name, number in rows:
        if name in names:
            problems.append(f"{name} is listed twice")
            continue
        names.add(name)
        value = defined.get(name)
        if value is None:
            problems.append(f"{name} is not defined in {argv[1]}")
            continue
        if value in values:
            problems.append(f"{name} and {values[value]} are both reason {value}")
        values[value] = name
        if value in listed:
            if listed[value] != number:
                problems.append(f"{name} ({value}) gives {number}, not {listed[value]}")
        elif value < 1000 or number not in alert_numbers:
            problems.append(f"{name} ({value}) is neither listed nor a later alert "
                            f"with a listed alert's number")
        print(value, number)
    if not rows:
        problems.append(f"no table rows in {argv[2]}")
    for problem in problems:
        sys.stderr.write(problem + "\n")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
