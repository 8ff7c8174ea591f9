#!/usr/bin/python3
"""Writes the keys the agent knows, one C++ initializer {"SECTION", "key"}
per line, from the commented sample ini file (install/jxagent.ini), which
lists every key the agent reads, set or commented out (";key=value").

    gen_ini_keys.py <sample ini> <output .inc>
"""
import re
import sys

KEY = re.compile(r"^;?([A-Za-z][A-Za-z0-9_/.]*)\s*=")
SECTION = re.compile(r"^\[([^\]]+)\]")


def main(sample, output):
    section = None
    lines = []
    with open(sample, encoding="utf-8") as f:
        for line in f:
            header = SECTION.match(line)
            if header:
                section = header.group(1)
                continue
            key = KEY.match(line)
            if key and section is not None:
                lines.append('{"%s", "%s"},\n' % (section, key.group(1)))
    text = "// Generated from %s by gen_ini_keys.py.\n" % sample.rsplit("/", 1)[-1] + "".join(lines)
    try:
        with open(output, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
