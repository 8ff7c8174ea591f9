#!/usr/bin/python3
"""Every message number the agent, the service manager and the mail library
log has a text in the message library (agent/core/JX.msl, which the service
manager reads too as "*OWN/JX.msl"; the job messenger logs no numbers).

The numbers are found in the sources as a reviewer would, with comments and
string literals left out:
  - the first argument of a logging call (log, LogMsg, logMsg, logNumber,
    exLogNumber, logWithName, quitConnect, ZULOGG_Msg's second), whatever
    its size (0 stands for no message);
  - every literal of the agent's 7-digit families (1000000 to 2999999; a
    power of 2 or of 10 is a size, not a message);
  - every 5-digit literal of a hundred the library already has texts in
    (11400-11499, 22000-22099, ...): the families of the older modules,
    whose numbers travel through variables, constants and replies.

    check_message_texts.py <source root>
"""
import os
import re
import sys

DIRECTORIES = ("agent", "svcmgr", "smtp", "jobmsg", "shared-c")
LIBRARY = os.path.join("agent", "core", "JX.msl")

LOG_CALL = re.compile(
    r"\b(?:log|LogMsg|logMsg|logNumber|exLogNumber|logWithName|quitConnect)\s*\(\s*(\d+)\s*[,)]"
    r"|\bZULOGG_Msg\s*\([^,()]+,\s*(\d+)\s*[,)]")
LITERAL = re.compile(r"(?<![\w.])(\d{5}|\d{7})(?![\w.])")


def library_numbers(path):
    """{number: text} of the library; fails on an unsorted, doubled or empty line."""
    numbers = {}
    previous = -1
    with open(path, encoding="latin-1") as f:
        for row, line in enumerate(f, 1):
            line = line.rstrip("\r\n")
            if not line:
                continue
            if not re.match(r"^\d{8}E[IWE].+", line):
                raise SystemExit("%s:%d: not a message line: %r" % (path, row, line))
            number = int(line[:8])
            if number <= previous:
                raise SystemExit("%s:%d: %08d is out of order or doubled" % (path, row, number))
            previous = number
            numbers[number] = line[10:]
    return numbers


def code_text(text):
    """The text with comments and string and character literals blanked,
    line breaks kept (so that line numbers stay)."""
    def blank(match):
        return re.sub(r"[^\n]", " ", match.group(0))
    pattern = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
    return pattern.sub(blank, text)


def source_files(root):
    for directory in DIRECTORIES:
        for path, dirs, files in os.walk(os.path.join(root, directory)):
            dirs[:] = [d for d in dirs if d != "testdata"]
            for name in sorted(files):
                if not name.endswith((".cpp", ".h", ".c")):
                    continue
                if re.search(r"_test\.|_fuzz\.|test_util", name):
                    continue
                yield os.path.join(path, name)


def is_size(number):
    return number & (number - 1) == 0 or (number % 10 == 0 and
                                          str(number).rstrip("0") == "1")


def message_numbers(root, families):
    """{number: [where]} of every message number the sources hold."""
    found = {}
    for path in source_files(root):
        with open(path, encoding="latin-1") as f:
            lines = code_text(f.read()).split("\n")
        for row, line in enumerate(lines, 1):
            where = "%s:%d" % (os.path.relpath(path, root), row)
            numbers = set()
            for match in LOG_CALL.finditer(line):
                number = int(match.group(1) or match.group(2))
                if number != 0:  # 0: no message (a plain close, no line)
                    numbers.add(number)
            for match in LITERAL.finditer(line):
                number = int(match.group(1))
                if len(match.group(1)) == 7:
                    if 1000000 <= number <= 2999999 and not is_size(number):
                        numbers.add(number)
                elif number // 100 in families:
                    numbers.add(number)
            for number in numbers:
                found.setdefault(number, []).append(where)
    return found


def main(root):
    texts = library_numbers(os.path.join(root, LIBRARY))
    families = {n // 100 for n in texts if 10000 <= n <= 99999}
    found = message_numbers(root, families)
    # A walk that finds next to nothing has lost its way, not proven anything.
    if len(found) < 300:
        raise SystemExit("only %d message numbers found in the sources" % len(found))
    missing = sorted(n for n in found if n not in texts)
    for number in missing:
        print("%08d has no text in %s; used at %s" % (number, LIBRARY, ", ".join(found[number][:3])))
    if missing:
        return 1
    print("%d message numbers, each with a text" % len(found))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
