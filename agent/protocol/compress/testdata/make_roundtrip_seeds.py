#!/usr/bin/python3
"""Writes the seeds of fuzz_lzp_roundtrip (the recipes its header describes):
each names the coder and its stream settings in two bytes, then recipes."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "fuzz", "fuzz_lzp_roundtrip")


def literal(data):
    out = b""
    for i in range(0, len(data), 256):
        part = data[i:i + 256]
        out += bytes([0, len(part) - 1]) + part
    return out


def random(n):
    return bytes([1]) + struct.pack("<H", n)


def text(n):
    return bytes([2]) + struct.pack("<H", n)


def repeat(back, n):
    return bytes([3]) + struct.pack("<I", back)[:3] + struct.pack("<H", n)


def ones(n):
    return bytes([4]) + struct.pack("<H", n)


def zeros(n):
    return bytes([5]) + struct.pack("<H", n)


def big_random(units):
    """16 KiB * units random bytes."""
    return bytes([6, units - 1])


def cut(control=0):
    return bytes([7, control])


# Mode bits: 0-1 coder (0 small LZP, 1 default, 2 other, 3 strong), 2-3
# framing, 4 size told, 5 narrow raw runs, 6 small reads, 7 small writes.
SMALL_LZP = 0x00   # param: windowLog 1 (8 KiB), hashLog 1, contextCode 2 + n % 9, blockK 1
DEFAULT = 0x01
OTHER = 0x02       # param bits 6-7: LZX, run-length, LZSS, Huffman
STRONG = 0x03
RECORDS, CONTROL, TOLD, NARROW, SMALL_READS, SMALL_WRITES = 0x04, 0x08, 0x10, 0x20, 0x40, 0x80

# Random bytes (raw from the first block), a repeat of them within the
# window (the anchor index brings the model back), text, runs, then random
# bytes longer than the window and a repeat beyond it. Sources stay below
# 256 KiB: only small windows are passed.
raw_then_repeat = (random(40000) + repeat(39999, 16000) + text(9600) + zeros(12000) + ones(12000)
                   + random(64000) + repeat(20000, 6400) + literal(b"end of the source\n"))
SEEDS = {
    "small_window_raw_wide": bytes([SMALL_LZP, 0x07]) + raw_then_repeat,
    "small_window_raw_narrow": bytes([SMALL_LZP | NARROW, 0x07]) + raw_then_repeat,
    "small_window_pieces": bytes([SMALL_LZP | SMALL_READS | SMALL_WRITES, 0x43]) + raw_then_repeat,
    "window_2_hash_11": bytes([SMALL_LZP | NARROW, 0x50]) + text(32000) + random(48000) +
    repeat(47000, 48000),
    "default_window_raw": bytes([DEFAULT]) + bytes([0x21]) + big_random(8) +
    repeat(100000, 30000) + text(48000),
    "default_text_told": bytes([DEFAULT | TOLD, 0x10]) + text(64000) + random(1600) + text(3200),
    "records": bytes([SMALL_LZP | RECORDS, 0x05]) + text(1600) + cut() + cut() + random(65535)
    + cut() + repeat(70000, 1600) + literal(b"tail"),
    "control_frames": bytes([SMALL_LZP | CONTROL | NARROW, 0x05]) + literal(b"a") + cut(3) +
    cut(0) + random(65535) + cut(9) + text(800) + cut(0x80),
    "records_and_control_default": bytes([DEFAULT | RECORDS | CONTROL | TOLD, 0x00]) +
    text(4800) + cut(1) + random(4800) + cut(2) + zeros(400),
    "records_default": bytes([DEFAULT | RECORDS, 0x00]) + text(4800) + cut() + random(64000),
    "lzx": bytes([OTHER, 0x03]) + text(16000) + random(3200) + repeat(16000, 3200),
    "runlength": bytes([OTHER, 0x41]) + zeros(2000) + ones(2000) + text(1600) + repeat(0, 1600),
    "lzss": bytes([OTHER, 0x82]) + text(16000) + random(1600) + repeat(1500, 4800),
    "huffman": bytes([OTHER | RECORDS, 0xC0]) + text(8000) + cut() + random(1600),
    "strong_text": bytes([STRONG, 0x00]) + text(32000),
    "strong_random_control": bytes([STRONG | CONTROL, 0x00]) + random(48000) + cut(5) + text(160),
    "empty": bytes([SMALL_LZP, 0x00]),
    "empty_records": bytes([SMALL_LZP | RECORDS, 0x00]) + cut() + cut(),
}


# The target makes at most 256 bytes of source per byte of its input (and 256
# KiB in all): a seed whose recipes make more is padded with repeats of
# nothing, which add no source.
SOURCE_PER_INPUT_BYTE = 256
MAX_SOURCE = 256 << 10


def source_size(recipes):
    """How many bytes the recipes ask for, read as the target reads them."""
    size, at, n = 0, 0, len(recipes)

    def byte():
        nonlocal at
        at += 1
        return recipes[at - 1] if at - 1 < n else 0
    while at < n:
        op = byte()
        kind = op & 7
        if kind == 0:
            k = min(byte() + 1, n - at)
            size, at = size + k, at + k
        elif kind in (1, 2, 4, 5):
            size += byte() | byte() << 8
        elif kind == 3:
            byte(), byte(), byte()
            size += byte() | byte() << 8
        elif kind == 6:
            size += (byte() % 16 + 1) << 14
        else:
            byte()
    return min(size, MAX_SOURCE)


def padded(content):
    nothing = repeat(0, 0)
    while SOURCE_PER_INPUT_BYTE * len(content) < source_size(content[2:]):
        content += nothing
    return content


def main():
    os.makedirs(OUT, exist_ok=True)
    for name in os.listdir(OUT):
        os.remove(os.path.join(OUT, name))
    for name, content in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(padded(content))


if __name__ == "__main__":
    main()
