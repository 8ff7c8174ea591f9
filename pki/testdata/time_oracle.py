#!/usr/bin/env python3
"""Random valid ASN.1 time texts with their seconds by calendar.timegm.

Usage: time_oracle.py <seed> <count>
Prints one case a line: "<G or U> <text> <seconds> <milliseconds>", where G
is a GeneralizedTime and U a UTCTime text; the seconds are UTC, with the
text's offset applied.
"""
import calendar
import random
import sys


def zone(rng):
    kind = rng.choice(["Z", "z", "+", "-"])
    if kind in "Zz":
        return kind, 0
    hours, minutes = rng.randint(0, 12), rng.randint(0, 59)
    offset = hours * 3600 + minutes * 60
    return f"{kind}{hours:02d}{minutes:02d}", offset if kind == "+" else -offset


def main():
    rng = random.Random(int(sys.argv[1]))
    for _ in range(int(sys.argv[2])):
        utc = rng.random() < 0.3
        year = rng.randint(1950, 2049) if utc else rng.randint(1900, 9999)
        month, day = rng.randint(1, 12), rng.randint(0, 31)
        hour, minute = rng.randint(0, 23), rng.randint(0, 59)
        second = rng.randint(0, 59) if rng.random() < 0.8 else None
        text = f"{year % 100:02d}" if utc else f"{year:04d}"
        text += f"{month:02d}{day:02d}{hour:02d}{minute:02d}"
        if second is not None:
            text += f"{second:02d}"
        millis = 0
        if not utc and rng.random() < 0.5:
            digits = "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 3)))
            text += rng.choice(".,") + digits
            millis = int(digits.ljust(3, "0"))
        offset = 0
        if utc or rng.random() < 0.8:
            mark, offset = zone(rng)
            text += mark
        seconds = calendar.timegm((year, month, day, hour, minute, second or 0)) - offset
        print("U" if utc else "G", text, seconds, millis)


if __name__ == "__main__":
    main()
