#!/usr/bin/env python3
"""Outside answers for jxcore's tests: DES and RC4 from OpenSSL (through
python3-cryptography), digests from hashlib, calendar facts and strftime from
the standard library, zone offsets from zoneinfo, CSV lines from the csv
module.

  oracle.py des-encrypt KEYHEX | des-decrypt KEYHEX | rc4 KEYHEX
      stdin: hex data; stdout: hex result (DES in ECB mode, no padding)
  oracle.py digest NAME
      stdin: lines of hex data; stdout: a hex digest for each (md5, sha256,
      sha384, sha512)
  oracle.py calendar FIRST LAST
      one line per day of the years FIRST..LAST: y m d isoweekday yday
      days-in-month days-from-1990-12-31 iso-year iso-week
  oracle.py spans SEED COUNT
      random date and span, the date plus the span, and the span from the
      result back to the date split with the sign in every field
  oracle.py strftime SEED COUNT FORMAT
      random date (1902-2037) and time.strftime of it, tab-separated
  oracle.py offsets ZONE FIRST LAST
      the UTC offset of the zone at 1 January of FIRST and every change up to
      the end of LAST: unix-seconds offset-seconds
  oracle.py csv-write | csv-read
      one case per line; every byte string in hex, bytes taken as Latin-1
      csv-write: "SEP QUOTE FIELD FIELD ..." -> the CSV line, every field
                 quoted, without a line end
      csv-read:  "SEP QUOTE LINE" -> "FIELD FIELD ...", the fields of the line
"""
import csv
import datetime
import hashlib
import io
import random
import sys
import time
import warnings

REFERENCE = datetime.date(1990, 12, 31)


def hex_in():
    return bytes.fromhex(sys.stdin.read().strip())


def cipher(algorithm, mode, decrypt=False):
    warnings.simplefilter("ignore")
    from cryptography.hazmat.primitives.ciphers import Cipher
    c = Cipher(algorithm, mode)
    return c.decryptor() if decrypt else c.encryptor()


def des(key_hex, decrypt):
    from cryptography.hazmat.primitives.ciphers import algorithms, modes
    warnings.simplefilter("ignore")
    # Triple DES with one 8-byte key is single DES.
    c = cipher(algorithms.TripleDES(bytes.fromhex(key_hex)), modes.ECB(), decrypt)
    print((c.update(hex_in()) + c.finalize()).hex())


def rc4(key_hex):
    warnings.simplefilter("ignore")
    from cryptography.hazmat.primitives.ciphers import algorithms
    c = cipher(algorithms.ARC4(bytes.fromhex(key_hex)), None)
    print(c.update(hex_in()).hex())


def split(seconds):
    sign = -1 if seconds < 0 else 1
    s = abs(seconds)
    return [sign * v for v in (s // 86400, s % 86400 // 3600, s % 3600 // 60, s % 60)]


def calendar(first, last):
    day = datetime.date(first, 1, 1)
    end = datetime.date(last, 12, 31)
    out = []
    while day <= end:
        nxt = day.replace(day=28) + datetime.timedelta(days=4)
        dim = (nxt - datetime.timedelta(days=nxt.day)).day
        iso = day.isocalendar()
        out.append(f"{day.year} {day.month} {day.day} {day.isoweekday()} "
                   f"{day.timetuple().tm_yday} {dim} {(day - REFERENCE).days} "
                   f"{iso.year} {iso.week}")
        day += datetime.timedelta(days=1)
    print("\n".join(out))


def random_datetime(rng, first, last):
    start = datetime.datetime(first, 1, 1)
    span = (datetime.datetime(last + 1, 1, 1) - start).total_seconds()
    return start + datetime.timedelta(seconds=rng.randrange(int(span)))


def spans(seed, count):
    rng = random.Random(seed)
    for _ in range(count):
        date = random_datetime(rng, 1900, 2100)
        span = [rng.randint(-40000, 40000), rng.randint(-100, 100),
                rng.randint(-5000, 5000), rng.randint(-200000, 200000)]
        total = span[0] * 86400 + span[1] * 3600 + span[2] * 60 + span[3]
        result = date + datetime.timedelta(seconds=total)
        back = split(int((date - result).total_seconds()))
        fields = lambda d: [d.year, d.month, d.day, d.hour, d.minute, d.second]
        print(" ".join(map(str, fields(date) + span + fields(result) + back)))


def strftime(seed, count, fmt):
    rng = random.Random(seed)
    for _ in range(count):
        d = random_datetime(rng, 1902, 2037)
        print(f"{d.year} {d.month} {d.day} {d.hour} {d.minute} {d.second}\t"
              f"{time.strftime(fmt, d.timetuple())}")


def offsets(zone, first, last):
    from zoneinfo import ZoneInfo
    tz = ZoneInfo(zone)

    def offset(t):
        return int(datetime.datetime.fromtimestamp(t, tz).utcoffset().total_seconds())

    t = int(datetime.datetime(first, 1, 1, tzinfo=datetime.timezone.utc).timestamp())
    end = int(datetime.datetime(last + 1, 1, 1, tzinfo=datetime.timezone.utc).timestamp())
    current = offset(t)
    print(t, current)
    while t < end:
        if offset(t + 3600) != current:
            lo, hi = t, t + 3600  # offset(lo) == current != offset(hi)
            while hi - lo > 1:
                mid = (lo + hi) // 2
                lo, hi = (mid, hi) if offset(mid) == current else (lo, mid)
            current = offset(hi)
            print(hi, current)
        t += 3600


def latin1(h):
    return bytes.fromhex(h).decode("latin-1")


def csv_cases(write):
    for line in sys.stdin.read().split("\n")[:-1]:
        sep, quote, *rest = line.split(" ")
        sep, quote = latin1(sep), latin1(quote)
        if write:
            out = io.StringIO()
            csv.writer(out, delimiter=sep, quotechar=quote, quoting=csv.QUOTE_ALL,
                       lineterminator="").writerow([latin1(f) for f in rest])
            print(out.getvalue().encode("latin-1").hex())
        else:
            rows = list(csv.reader(io.StringIO(latin1(rest[0]), newline=""),
                                   delimiter=sep, quotechar=quote, strict=True))
            assert len(rows) == 1, rows
            print(" ".join(f.encode("latin-1").hex() for f in rows[0]))


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd in ("des-encrypt", "des-decrypt"):
        des(args[0], cmd == "des-decrypt")
    elif cmd == "rc4":
        rc4(args[0])
    elif cmd == "digest":
        for line in sys.stdin.read().split():
            print(hashlib.new(args[0], bytes.fromhex(line)).hexdigest())
    elif cmd == "calendar":
        calendar(int(args[0]), int(args[1]))
    elif cmd == "spans":
        spans(int(args[0]), int(args[1]))
    elif cmd == "strftime":
        strftime(int(args[0]), int(args[1]), args[2])
    elif cmd == "offsets":
        offsets(args[0], int(args[1]), int(args[2]))
    elif cmd in ("csv-write", "csv-read"):
        csv_cases(cmd == "csv-write")
    else:
        sys.exit(f"unknown command {cmd}")


if __name__ == "__main__":
    main()
