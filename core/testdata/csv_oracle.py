"""Python's csv module as the outside oracle of jxcore's CSV conversion.

Usage: csv_oracle.py write|read < input > output, one case per line; every
byte string is in hex, and bytes map to characters one to one (Latin-1).
  write: "SEP QUOTE FIELD FIELD ..." -> the CSV line, every field quoted,
         without a line end.
  read:  "SEP QUOTE LINE" -> "FIELD FIELD ...", the fields of the CSV line.
"""
import csv
import io
import sys


def text(h):
    return bytes.fromhex(h).decode("latin-1")


def main():
    mode = sys.argv[1]
    for line in sys.stdin.read().split("\n")[:-1]:
        sep, quote, *rest = line.split(" ")
        sep, quote = text(sep), text(quote)
        if mode == "write":
            out = io.StringIO()
            csv.writer(out, delimiter=sep, quotechar=quote, quoting=csv.QUOTE_ALL,
                       lineterminator="").writerow([text(f) for f in rest])
            print(out.getvalue().encode("latin-1").hex())
        else:
            rows = list(csv.reader(io.StringIO(text(rest[0]), newline=""),
                                   delimiter=sep, quotechar=quote, strict=True))
            assert len(rows) == 1, rows
            print(" ".join(f.encode("latin-1").hex() for f in rows[0]))


if __name__ == "__main__":
    main()
