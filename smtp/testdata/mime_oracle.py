#!/usr/bin/python3
"""Reads one mail message as a server stored it and describes it through
Python's email package (policy.compat32 and policy.default), for the mail
library's composition tests.

Usage: mime_oracle.py FILE

Standard output, one record a line, "<event> key=hex ...", every value the
hexadecimal of its bytes (texts in iso-8859-1); "end" closes the output:
  wire problem=                 each breach of the wire rules (none: no record):
                                a line not ending in CR LF, a bare CR or LF, a
                                line over 998 octets, a byte above 0x7E, a
                                quoted-printable line over 76, a base64 line
                                that is not 76 long (the last: padded, <= 76)
  header name= raw= decoded=    every header field: its raw value (folds
                                removed) and decode_header's bytes joined
  date iso= local=              the Date field through parsedate_to_datetime
  message multipart= boundary=
  part type= cte= filename= filename2= name= payload= content=
                                every leaf part: compat32's content type,
                                transfer encoding, get_filename() and decoded
                                payload; policy.default's get_filename() and
                                get_content() (text in iso-8859-1)
"""
import email
import email.header
import email.policy
import email.utils
import sys

LATIN = "iso-8859-1"


def hexed(value):
    if value is None:
        value = b""
    if isinstance(value, str):
        value = value.encode(LATIN, "surrogateescape")
    return value.hex()


def emit(event, **fields):
    print(" ".join([event] + [f"{k}={hexed(v)}" for k, v in fields.items()]), flush=True)


def check_wire(data):
    lines = data.split(b"\r\n")
    if lines[-1] != b"":
        emit("wire", problem="message does not end in CR LF")
    for number, line in enumerate(lines[:-1]):
        if b"\r" in line or b"\n" in line:
            emit("wire", problem=f"bare CR or LF in line {number}")
        if len(line) > 998:
            emit("wire", problem=f"line {number} has {len(line)} octets")
        if any(b > 0x7E or (b < 0x20 and b != 0x09) for b in line):
            emit("wire", problem=f"line {number} holds a byte outside 7-bit text")


def check_encoded_lines(part):
    cte = (part.get("Content-Transfer-Encoding") or "").lower()
    raw = part.get_payload()
    if isinstance(raw, list):
        return
    lines = raw.split("\r\n")
    if lines and lines[-1] == "":
        lines.pop()
    if cte == "quoted-printable":
        for line in lines:
            if len(line) > 76:
                emit("wire", problem=f"quoted-printable line of {len(line)}")
    elif cte == "base64":
        for number, line in enumerate(lines):
            last = number == len(lines) - 1
            if (len(line) != 76 and not last) or len(line) > 76 or len(line) % 4 != 0:
                emit("wire", problem=f"base64 line {number} of {len(line)}")


def decoded_header(value):
    pieces = []
    for text, charset in email.header.decode_header(value):
        if isinstance(text, str):
            text = text.encode(LATIN)
        pieces.append(text)
    return b"".join(pieces)


def content_of(part):
    content = part.get_content()
    if isinstance(content, str):
        return content.encode(part.get_content_charset() or LATIN, "surrogateescape")
    if isinstance(content, email.message.Message):
        return content.as_bytes()
    return content


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    check_wire(data)
    old = email.message_from_bytes(data, policy=email.policy.compat32)
    new = email.message_from_bytes(data, policy=email.policy.default)
    for name, value in old.items():
        raw = value.replace("\r\n", "")
        emit("header", name=name, raw=raw, decoded=decoded_header(value))
    date = old.get("Date")
    if date is not None:
        parsed = email.utils.parsedate_to_datetime(date)
        emit("date", iso=parsed.isoformat(), local=parsed.strftime("%Y-%m-%d %H:%M:%S"))
    emit("message", multipart="1" if old.is_multipart() else "0",
         boundary=old.get_boundary() or "")
    old_parts = [p for p in old.walk() if not p.is_multipart()]
    new_parts = [p for p in new.walk() if not p.is_multipart()]
    for o, n in zip(old_parts, new_parts):
        check_encoded_lines(o)
        emit("part", type=o.get_content_type(), cte=o.get("Content-Transfer-Encoding") or "",
             charset=o.get_content_charset() or "",
             filename=o.get_filename(), filename2=n.get_filename(),
             name=o.get_param("name") if isinstance(o.get_param("name"), str) else "",
             payload=o.get_payload(decode=True), content=content_of(n))
    print("end", flush=True)


if __name__ == "__main__":
    main()
