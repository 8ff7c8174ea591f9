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


def random(n16):
    return bytes([1]) + struct.pack("<H", n16)


def text(n16):
    return bytes([2]) + struct.pack("<H", n16)


def repeat(back, n16):
    return bytes([3]) + struct.pack("<I", back)[:3] + struct.pack("<H", n16)


def ones(n4):
    return bytes([4]) + struct.pack("<H", n4)


def zeros(n4):
    return bytes([5]) + struct.pack("<H", n4)


def big_random(units):
    """32 KiB * units random bytes."""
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
# 512 KiB: only small windows are passed.
raw_then_repeat = (random(2500) + repeat(39999, 1000) + text(600) + zeros(3000) + ones(3000)
                   + random(4000) + repeat(20000, 400) + literal(b"end of the source\n"))
SEEDS = {
    "small_window_raw_wide": bytes([SMALL_LZP, 0x07]) + raw_then_repeat,
    "small_window_raw_narrow": bytes([SMALL_LZP | NARROW, 0x07]) + raw_then_repeat,
    "small_window_pieces": bytes([SMALL_LZP | SMALL_READS | SMALL_WRITES, 0x43]) + raw_then_repeat,
    "window_2_hash_11": bytes([SMALL_LZP | NARROW, 0x50]) + text(2000) + random(3000) +
    repeat(47000, 3000),
    "default_window_raw": bytes([DEFAULT]) + bytes([0x21]) + big_random(12) +
    repeat(300000, 2000) + text(3000),
    "default_text_told": bytes([DEFAULT | TOLD, 0x10]) + text(4000) + random(100) + text(200),
    "records": bytes([SMALL_LZP | RECORDS, 0x05]) + text(100) + cut() + cut() + random(5000)
    + cut() + repeat(70000, 100) + literal(b"tail"),
    "control_frames": bytes([SMALL_LZP | CONTROL | NARROW, 0x05]) + literal(b"a") + cut(3) +
    cut(0) + random(6000) + cut(9) + text(50) + cut(0x80),
    "records_and_control_default": bytes([DEFAULT | RECORDS | CONTROL | TOLD, 0x00]) +
    text(300) + cut(1) + random(300) + cut(2) + zeros(100),
    "records_default": bytes([DEFAULT | RECORDS, 0x00]) + text(300) + cut() + random(4000),
    "lzx": bytes([OTHER, 0x03]) + text(1000) + random(200) + repeat(16000, 200),
    "runlength": bytes([OTHER, 0x41]) + zeros(500) + ones(500) + text(100) + repeat(0, 100),
    "lzss": bytes([OTHER, 0x82]) + text(1000) + random(100) + repeat(1500, 300),
    "huffman": bytes([OTHER | RECORDS, 0xC0]) + text(500) + cut() + random(100),
    "strong_text": bytes([STRONG, 0x00]) + text(2000),
    "strong_random_control": bytes([STRONG | CONTROL, 0x00]) + random(3000) + cut(5) + text(10),
    "empty": bytes([SMALL_LZP, 0x00]),
    "empty_records": bytes([SMALL_LZP | RECORDS, 0x00]) + cut() + cut(),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name in os.listdir(OUT):
        os.remove(os.path.join(OUT, name))
    for name, content in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(content)


if __name__ == "__main__":
    main()
