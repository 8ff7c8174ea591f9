"""Reads link frames from the wire format alone, as an outside check of the
agent's serialiser. Input: one frame per line in hexadecimal. Output, per
frame, one line of fields separated by '|':

  routine=<hex>|conv=<n>|cbroutine=<hex>|cbconv=<n>|cbserver=<hex>|kind=<hex>|content=<hex>

Absent fields are empty. A malformed frame prints 'error: <why>'.
"""
import sys


def length_field(flag):
    if 0x41 <= flag <= 0x5A:
        return 7
    if flag == 0xFF:
        return 4
    if flag < 0xA0:
        return 1
    return 2


def read_length(flag, data):
    n = length_field(flag)
    field = data[:n]
    if len(field) < n:
        raise ValueError("length field cut short")
    if n == 7:
        if not field.isdigit():
            raise ValueError("7-digit length is not all digits")
        return n, int(field)
    return n, int.from_bytes(field, "little")


def read(frame):
    header = frame[:48]
    if len(header) < 48 or not header[:8].isdigit() or int(header[:8]) != len(frame):
        raise ValueError("length digits")
    if header[8:18] != b"JX7:global" or header[18:21] != b"001" or header[21:24] != b"NAT":
        raise ValueError("header text")
    if header[24:] != b" " * 24:
        raise ValueError("header blanks")
    f = dict.fromkeys(["routine", "conv", "cbroutine", "cbconv", "cbserver", "kind", "content"], "")
    pos, group_end = 48, None
    while pos < len(frame):
        flag = frame[pos]
        n, length = read_length(flag, frame[pos + 1:])
        value = frame[pos + 1 + n:pos + 1 + n + length]
        if flag == 0xFD:
            if pos + 3 + length > len(frame):
                raise ValueError("group past the frame")
            group_end = pos + 3 + length
            pos += 3
            continue
        if len(value) != length:
            raise ValueError("value cut short")
        in_group = group_end is not None and pos < group_end
        if in_group and pos + 1 + n + length > group_end:
            raise ValueError("record past its group")
        if flag == 0x01:
            f["cbroutine" if in_group else "routine"] = value.hex()
        elif flag == 0x02:
            if length != 4:
                raise ValueError("address length")
            f["cbconv" if in_group else "conv"] = str(int.from_bytes(value, "little"))
        elif flag == 0x03:
            f["cbserver"] = value.hex()
        else:
            if in_group:
                raise ValueError("content inside the group")
            f["kind"], f["content"] = "%02x" % flag, value.hex()
        pos += 1 + n + length
    return "|".join("%s=%s" % (k, v) for k, v in f.items())


for line in sys.stdin:
    try:
        print(read(bytes.fromhex(line.strip())))
    except ValueError as e:
        print("error: %s" % e)
