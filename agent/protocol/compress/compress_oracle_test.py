#!/usr/bin/env python3
"""Outside oracle for the compressed stream format.

An independent decoder (methods 0, 1, 3, 5, 9 and 11, record and control
framing; method 127 through Python's zlib) and an independent method 1
encoder, both written from the stream format alone.
They check libjxcompress.so through ctypes: our streams decode to the source
here, and a stream built here decodes in the library (and is byte for byte
what the library writes).

Usage: compress_oracle_test.py <path of libjxcompress.so>
"""
import ctypes as C
import heapq
import random
import sys
import unittest
import zlib

LIB = None

# --------------------------------------------------------------------------
# Bit stream: most significant bit first.


class Corrupt(Exception):
    pass


class BitReader:
    def __init__(self, data, pos=0):
        self.data = bytes(data)
        self.bit = pos * 8
        self.end = len(self.data) * 8

    def bits(self, start, end):
        """The bits between two positions as a string of 0 and 1."""
        return "".join(str((self.data[i >> 3] >> (7 - (i & 7))) & 1)
                       for i in range(start, end))

    def peek(self, n):
        """The next n bits (n <= 57) as a number, zeros past the end."""
        byte = self.bit >> 3
        window = int.from_bytes(self.data[byte:byte + 8].ljust(8, b"\0"), "big")
        return (window >> (64 - (self.bit & 7) - n)) & ((1 << n) - 1)

    def read(self, n):
        if self.bit + n > self.end:
            raise EOFError
        v = 0
        while n > 57:
            v = (v << 57) | self.peek(57)
            self.bit += 57
            n -= 57
        v = (v << n) | self.peek(n)
        self.bit += n
        return v


class BitWriter:
    def __init__(self):
        self.bits = []

    def put(self, value, n):
        for i in range(n - 1, -1, -1):
            self.bits.append((value >> i) & 1)

    def to_bytes(self, nbits):
        """The first ceil(nbits / 8) bytes, zero-padded."""
        bits = self.bits[:(nbits + 7) // 8 * 8]
        bits += [0] * ((-len(bits)) % 8)
        out = bytearray()
        for i in range(0, len(bits), 8):
            b = 0
            for x in bits[i:i + 8]:
                b = (b << 1) | x
            out.append(b)
        return bytes(out)


# --------------------------------------------------------------------------
# Canonical Huffman codes (RFC 1951 3.2.2).

LEN_ORDER = [257, 258, 259, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1,
             15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
             31, 32]
RUNS = {257: (2, 2), 258: (6, 4), 259: (22, 6)}  # symbol: (base, extra bits)


def canonical(lengths):
    """lengths: {symbol: length>0} -> {symbol: (code, length)}."""
    count = {}
    for ln in lengths.values():
        count[ln] = count.get(ln, 0) + 1
    if sum(2.0 ** -ln for ln in lengths.values()) != 1.0:
        raise Corrupt("code does not pair up")
    code, next_code = 0, {}
    for b in range(1, 33):
        code = (code + count.get(b - 1, 0)) << 1
        next_code[b] = code
    out = {}
    for sym in sorted(lengths):
        ln = lengths[sym]
        out[sym] = (next_code[ln], ln)
        next_code[ln] += 1
    return out


def decoder_of(codes):
    """{code with a 1 bit above its length: symbol}."""
    return {(1 << ln) | c: s for s, (c, ln) in codes.items()}


def read_symbol(br, dec):
    window = br.peek(24)
    for ln in range(1, 25):
        s = dec.get((1 << ln) | (window >> (24 - ln)))
        if s is not None:
            if br.bit + ln > br.end:
                raise EOFError  # the code's bits run past the end
            br.bit += ln
            return s
    if br.bit + 24 > br.end:
        raise EOFError
    raise Corrupt("no code")


def read_table(br):
    n = br.read(5) + 4
    la = {}
    for i in range(n):
        ln = br.read(4)
        if ln:
            la[LEN_ORDER[i]] = ln
    la_dec = decoder_of(canonical(la))
    entries = br.read(10)
    lengths = []
    for _ in range(entries):
        s = read_symbol(br, la_dec)
        if s in RUNS:
            base, x = RUNS[s]
            lengths.extend([lengths[-1]] * (base + br.read(x)))
        elif s <= 24:
            lengths.append(s)
        else:
            raise Corrupt("length above 24")
    if len(lengths) > 1024:
        raise Corrupt("too many lengths")
    return decoder_of(canonical({s: ln for s, ln in enumerate(lengths) if ln}))


def decode_blocks(data, pos, handler):
    """Runs the block coder's symbol stream; handler(sym, br) for sym != 256."""
    br = BitReader(data, pos)
    if pos >= len(data):
        return
    try:
        dec = read_table(br)
        while True:
            s = read_symbol(br, dec)
            if s == 256:
                dec = read_table(br)
            else:
                handler(s, br)
    except EOFError:
        pass  # the last byte holds the leading bits of the end code


# --------------------------------------------------------------------------
# Methods.

ORDER1 = {2: 2, 3: 3, 4: 4, 5: 2, 6: 3, 7: 3, 8: 4, 9: 4, 10: 4}
ORDER2 = {5: 1, 6: 1, 7: 2, 8: 1, 9: 2, 10: 3}


def shift_of(order, b):
    if order == 1:
        return 8
    steps = {2: [(32768, 8), (8192, 7), (2048, 6), (512, 5)],
             3: [(4194304, 8), (524288, 7), (65536, 6), (8192, 5), (1024, 4),
                 (128, 3)],
             4: [(2097152, 6), (131072, 5), (8192, 4), (512, 3)]}[order]
    for limit, s in steps:
        if b >= limit:
            return s
    return 4 if order == 2 else 2


class Context:
    def __init__(self, order, hash_log):
        b = 512 << hash_log
        if order < 4:
            b = min(b, 1 << (8 * order))
        self.mask = b - 1
        self.shift = shift_of(order, b)
        terms = [10, 13 << self.shift, 10 << (2 * self.shift),
                 13 << (3 * self.shift)]
        h = 0
        for t in terms[:order]:
            h ^= t
        self.h = h & self.mask
        self.table = {}

    def store(self, pos, byte):
        self.table[self.h] = pos
        self.h = (byte ^ (self.h << self.shift)) & self.mask


def decode_lzp(data, pos, symbols=None):
    cc, hw = data[pos], data[pos + 1]
    if not 2 <= cc <= 10:
        raise Corrupt("contextCode")
    hash_log, window = (hw >> 4) + 1, 4096 << ((hw & 15) + 1)
    tables = [Context(ORDER1[cc], hash_log)]
    if cc in ORDER2:
        tables.append(Context(ORDER2[cc], hash_log))
    out = bytearray()

    def produce(byte):
        for t in tables:
            t.store(len(out), byte)
        out.append(byte)

    def handler(sym, br):
        if sym < 256:
            if symbols is not None:
                symbols.append((sym, None))
            produce(sym)
            return
        if sym > 400:
            raise Corrupt("symbol")
        s = (sym - 257) % 72
        if s == 0:
            raise Corrupt("match of one byte")
        extra = None
        if s <= 62:
            length = s + 1
        else:
            extra = br.read(s - 57)
            length = (1 << (s - 57)) + extra
        if symbols is not None:
            symbols.append((sym, extra))
        t = tables[1] if len(tables) == 2 and sym > 328 else tables[0]
        src = t.table.get(t.h)
        if src is None:
            raise Corrupt("empty bucket")
        cur = len(out)
        if cur >= window:  # the same remainder, within the last W bytes
            src = cur - window + (src - (cur - window)) % window
        for i in range(length):
            produce(out[src + i])

    decode_blocks(data, pos + 2, handler)
    return bytes(out)


def decode_runlength(data, pos, symbols=None):
    out = bytearray()

    def handler(sym, br):
        if sym < 256:
            out.append(sym)
            if symbols is not None:
                symbols.append((sym, None))
            return
        if sym > 72 * 3 + 328:
            raise Corrupt("symbol")
        c = sym - 257
        d, period = c % 72, c // 72 + 1
        extra = None
        if d <= 62:
            count = d + 1
        else:
            extra = br.read(d - 57)
            count = (1 << (d - 57)) + extra
        if period == 1 and count == 1 or period > len(out):
            raise Corrupt("run")
        if symbols is not None:
            symbols.append((sym, extra))
        for _ in range(count * period):
            out.append(out[-period])

    decode_blocks(data, pos, handler)
    return bytes(out)


def lzss_classes(w):
    """[(first value, bits)] and the reach R."""
    classes, total = [], 0
    for b in (5, 9, 13, 17, 21):
        if b < w:
            classes.append((total, b))
            total += 1 << b
    classes.append((total, w))
    return classes, total + (1 << w)


def decode_lzss(data, pos, symbols=None):
    """symbols: (start, symbol, length, distance, length bits, distance bits)."""
    if data[pos] > 15:
        raise Corrupt("window")
    classes, reach = lzss_classes(data[pos] + 7)
    out = bytearray()

    def handler(sym, br):
        start = len(out)
        if sym < 256:
            out.append(sym)
            if symbols is not None:
                symbols.append((start, sym, 1, 0, "", ""))
            return
        k, m = divmod(sym - 257, 42)
        if k >= len(classes):
            raise Corrupt("distance class")
        at = br.bit
        length = m + 3 if m < 32 else 3 + (1 << (m - 27)) + br.read(m - 27)
        length_bits = br.bits(at, br.bit)
        first, nbits = classes[k]
        before = min(len(out), reach)
        at = br.bit
        if before >= first + (1 << nbits):
            v = br.read(nbits)
        else:
            u = before - first
            if u <= 0:
                raise Corrupt("distance before the start")
            v = 0
            if u > 1:
                n = (u - 1).bit_length()
                h = 1 << (n - 1)
                v = br.read(n - 1)
                if v >= 2 * h - u and br.read(1):
                    v += u - h
        dist = first + v + 1
        if symbols is not None:
            symbols.append((start, sym, length, dist, length_bits,
                            br.bits(at, br.bit)))
        for _ in range(length):
            out.append(out[-dist])

    decode_blocks(data, pos + 1, handler)
    return bytes(out)


class Ways(Context):
    """A context table whose buckets keep their V most recent positions."""

    def __init__(self, order, hash_log, ways):
        Context.__init__(self, order, hash_log)
        self.ways = ways

    def store(self, pos, byte):
        bucket = self.table.setdefault(self.h, [])
        bucket.insert(0, pos)
        del bucket[self.ways:]
        self.h = (byte ^ (self.h << self.shift)) & self.mask


LZX_WAYS = {2: 46, 3: 39, 4: 28, 5: 18, 6: 10}


def decode_lzx(data, pos, symbols=None):
    """symbols: (symbol, way, length)."""
    length_log, order = data[pos] >> 4, data[pos] & 15
    hw, ways = data[pos + 1], data[pos + 2]
    if length_log not in LZX_WAYS or not 2 <= order <= 4 or not (
            1 <= ways <= LZX_WAYS[length_log]):
        raise Corrupt("parameters")
    table = Ways(order, (hw >> 4) + 1, ways)
    window = 4096 << ((hw & 15) + 1)
    short = 1 << length_log
    out = bytearray()

    def produce(byte):
        table.store(len(out), byte)
        out.append(byte)

    def handler(sym, br):
        if sym < 256:
            produce(sym)
            return
        way, n = (sym - 257) % ways, (sym - 257) // ways + 2
        if n >= short:
            n += length_log - short
            if n > 14:
                raise Corrupt("length code")
            length = (1 << n) + br.read(n)
        else:
            length = n
        if symbols is not None:
            symbols.append((sym, way, length))
        bucket = table.table.get(table.h, [])
        if way >= len(bucket):
            raise Corrupt("empty way")
        src, cur = bucket[way], len(out)
        if cur >= window:
            src = cur - window + (src - (cur - window)) % window
        for i in range(length):
            produce(out[src + i])

    decode_blocks(data, pos + 3, handler)
    return bytes(out)


def decode_stream(data, record=False, control=False, symbols=None):
    """Returns the uncompressed (framed) byte stream."""
    flags, method = data[0], data[1]
    pos = 2 + (8 if flags & 2 else 0)
    if bool(flags & 1) != record:
        raise Corrupt("record mode")
    if method == 0:
        return data[pos:]
    if method == 1:
        out = bytearray()

        def literal(sym, br):
            if sym > 255:
                raise Corrupt("symbol")
            out.append(sym)
        decode_blocks(data, pos, literal)
        return bytes(out)
    if method == 3:
        return decode_runlength(data, pos, symbols)
    if method == 5:
        return decode_lzss(data, pos, symbols)
    if method == 9:
        return decode_lzp(data, pos, symbols)
    if method == 11:
        return decode_lzx(data, pos, symbols)
    if method == 127:
        d = zlib.decompressobj()
        out = d.decompress(data[pos:])
        if not d.eof or d.unused_data:
            raise Corrupt("zlib stream")
        return out
    raise Corrupt("method %d" % method)


def cut_frames(raw, control):
    units, i = [], 0
    while i < len(raw):
        if control:
            n = raw[i] | raw[i + 1] << 8 | raw[i + 2] << 16
            ctrl = int.from_bytes(raw[i + 3:i + 7], "big", signed=True)
            units.append((raw[i + 7:i + 7 + n], ctrl))
            i += 7 + n
        else:
            n = raw[i] | raw[i + 1] << 8
            units.append((raw[i + 2:i + 2 + n], 0))
            i += 2 + n
    if i != len(raw):
        raise Corrupt("incomplete frame")
    return units


# --------------------------------------------------------------------------
# Independent method 1 encoder.

def tree_lengths(freq):
    """freq: {symbol: count>0 or activated 0}; the tree construction: the two
    smallest by (frequency, index) join; inner nodes get indexes after 1023 in
    the order made."""
    while True:
        heap = [(f, s) for s, f in freq.items()]
        heapq.heapify(heap)
        parent = {}
        nxt = 1024
        while len(heap) > 1:
            fa, a = heapq.heappop(heap)
            fb, b = heapq.heappop(heap)
            parent[a] = parent[b] = nxt
            heapq.heappush(heap, (fa + fb, nxt))
            nxt += 1
        root = heap[0][1]
        lengths = {}
        for s in freq:
            d, n = 0, s
            while n != root:
                n = parent[n]
                d += 1
            lengths[s] = d
        if max(lengths.values()) <= 24:
            return lengths
        freq = {s: f + 1 for s, f in freq.items()}


def with_two(freq):
    freq = {s: f for s, f in freq.items() if f}
    if len(freq) < 2:
        freq.setdefault(1 if 0 in freq else 0, 0)
    if len(freq) < 2:
        freq.setdefault(1, 0)
    return freq


def table_bits(lengths):
    """Bits of the table transmission as (value, nbits) pairs."""
    L = max(lengths) + 1
    ln = [lengths.get(s, 0) for s in range(L)]
    entries = [(ln[0], None)]
    prev, i = ln[0], 1
    while i < L:
        if i + 1 < L and ln[i] == prev and ln[i + 1] == prev:
            k = 0
            while i + k < L and ln[i + k] == prev and k < 85:
                k += 1
            sym = 257 if k <= 5 else 258 if k <= 21 else 259
            entries.append((sym, k))
            i += k
        else:
            prev = ln[i]
            entries.append((prev, None))
            i += 1
    counts = {}
    for sym, _ in entries:
        counts[sym] = counts.get(sym, 0) + 1
    la_len = tree_lengths(with_two(counts))
    la = canonical(la_len)
    n = max([4] + [i + 1 for i, s in enumerate(LEN_ORDER) if la_len.get(s)])
    out = [(n - 4, 5)] + [(la_len.get(LEN_ORDER[i], 0), 4) for i in range(n)]
    out.append((len(entries), 10))
    for sym, k in entries:
        out.append(la[sym])
        if k is not None:
            base, x = RUNS[sym]
            out.append((k - base, x))
    return out


def encode_method1(data, block=32768):
    w = BitWriter()
    codes = None
    for start in range(0, len(data), block):
        chunk = data[start:start + block]
        freq = {}
        for b in chunk:
            freq[b] = freq.get(b, 0) + 1
        usable = codes is not None and all(s in codes for s in freq)
        old_cost = sum(codes[s][1] * f for s, f in freq.items()) if usable else 0
        nfreq = dict(freq)
        nfreq[256] = 1
        new_len = tree_lengths(with_two(nfreq))
        tx = table_bits(new_len)
        new_cost = sum(n for _, n in tx) + sum(
            new_len[s] * nfreq.get(s, 0) for s in new_len)
        if not (usable and old_cost <= new_cost):
            if codes is not None:
                w.put(*codes[256])
            for v, n in tx:
                w.put(v, n)
            codes = canonical({s: ln for s, ln in new_len.items() if ln})
        for b in chunk:
            w.put(*codes[b])
    before = len(w.bits)
    if codes is not None:
        w.put(*codes[256])
    return b"\x00\x01" + w.to_bytes(before)


# --------------------------------------------------------------------------
# The library through ctypes.

class Error(C.Structure):
    _fields_ = [("text", C.c_char * 256), ("number", C.c_int32)]


class Params(C.Structure):
    _fields_ = [(n, C.c_int32) for n in (
        "blockK", "lzssWindowCode", "lzssChainLog", "parseMode", "contextCode",
        "hashLog", "windowLog", "zlibLevel", "sampleMB", "lzxLengthLog",
        "lzxWays")]


U8P = C.POINTER(C.c_uint8)
READ2 = C.CFUNCTYPE(C.c_int32, C.c_void_p, U8P, C.c_int32, C.c_int32,
                    C.POINTER(C.c_int32), C.POINTER(Error))
READ3 = C.CFUNCTYPE(C.c_int32, C.c_void_p, U8P, C.c_int32, C.c_int32,
                    C.POINTER(C.c_int32), C.POINTER(C.c_int32),
                    C.POINTER(Error))
SIZE = C.CFUNCTYPE(None, C.c_void_p, C.POINTER(C.c_int64), C.POINTER(Error),
                   C.c_void_p)
WRITE1 = C.CFUNCTYPE(None, C.c_void_p, U8P, C.c_int32, C.c_int32,
                     C.POINTER(Error))


def load(path):
    lib = C.CDLL(path)
    for name, read in (("cs2Open", READ2), ("cs3Open", READ3)):
        f = getattr(lib, name)
        f.argtypes = [C.c_void_p, C.c_int32, C.c_int32, read, SIZE, C.c_void_p,
                      C.POINTER(Params), C.POINTER(C.c_uint64),
                      C.POINTER(Error)]
        f.restype = C.c_void_p
    lib.csRead.argtypes = [C.c_void_p, U8P, C.c_int32, C.POINTER(Error)]
    lib.csClose.argtypes = [C.c_void_p]
    lib.dcsOpen.argtypes = [C.c_void_p, C.c_int32, WRITE1, C.POINTER(Error)]
    lib.dcsOpen.restype = C.c_void_p
    lib.dcsWrite.argtypes = [C.c_void_p, U8P, C.c_int32, C.POINTER(Error)]
    lib.dcsClose.argtypes = [C.c_void_p, C.POINTER(Error)]
    lib.csInit.argtypes = [C.c_char_p, C.c_uint32, C.c_int32, C.c_int32,
                           C.POINTER(Params), C.POINTER(Error)]
    lib.csInit.restype = C.c_void_p
    lib.csMem.argtypes = [C.c_void_p, C.c_char_p, C.c_uint32, C.POINTER(Error)]
    lib.csMem.restype = C.c_int64
    lib.csCleanup.argtypes = [C.c_void_p]
    return lib


def compress_mem(data, code, flags=0):
    """The one-shot form: csInit, csMem to measure, csMem to fill."""
    err = Error()
    h = LIB.csInit(data, len(data), code, flags, None, C.byref(err))
    assert h, err.number
    n = LIB.csMem(h, None, 0, C.byref(err))
    out = C.create_string_buffer(n)
    assert LIB.csMem(h, out, n, C.byref(err)) == n and err.number == 0
    LIB.csCleanup(h)
    return out.raw


def compress(units, code, flags=0, params=None, size=-1, read_size=65536):
    """units: bytes (plain) or a list of (bytes, control) frames."""
    framed = not isinstance(units, (bytes, bytearray))
    state = {"i": 0, "off": 0}

    def fill(buf, n):
        if framed:
            if state["i"] >= len(units):
                return -1, 0
            data, ctrl = units[state["i"]]
            state["i"] += 1
            C.memmove(buf, bytes(data), len(data))
            return len(data), ctrl
        rest = units[state["off"]:state["off"] + min(n, 7000)]
        if not rest:
            return -1, 0
        C.memmove(buf, rest, len(rest))
        state["off"] += len(rest)
        return len(rest), 0

    def read2(_u, buf, n, _rec, consumed, _e):
        consumed[0] = 0
        return fill(buf, n)[0]

    def read3(_u, buf, n, _rec, consumed, control, _e):
        consumed[0] = 0
        got, control[0] = fill(buf, n)
        return got

    def size_cb(_u, out, _e, _t):
        out[0] = size

    err = Error()
    keep = (READ2(read2), READ3(read3), SIZE(size_cb))
    p = C.byref(params) if params is not None else None
    if flags & 8:
        s = LIB.cs3Open(None, code, flags, keep[1], keep[2], None, p, None,
                        C.byref(err))
    else:
        s = LIB.cs2Open(None, code, flags, keep[0], keep[2], None, p, None,
                        C.byref(err))
    assert s, err.number
    out = bytearray()
    buf = (C.c_uint8 * read_size)()
    while True:
        n = LIB.csRead(s, buf, read_size, C.byref(err))
        assert err.number == 0, err.number
        if n <= 0:
            break
        out += bytes(buf[:n])
    LIB.csClose(s)
    return bytes(out)


def decompress(stream, flags=0, pieces=1):
    got = bytearray()

    def write(_u, data, n, _rec, _e):
        got.extend(C.string_at(data, n))

    cb = WRITE1(write)
    err = Error()
    d = LIB.dcsOpen(None, flags, cb, C.byref(err))
    step = max(1, len(stream) // pieces)
    for i in range(0, len(stream), step):
        chunk = (C.c_uint8 * len(stream[i:i + step])).from_buffer_copy(
            stream[i:i + step])
        if LIB.dcsWrite(d, chunk, len(chunk), C.byref(err)):
            break
    number = err.number or LIB.dcsClose(d, C.byref(err))
    return bytes(got), number


# --------------------------------------------------------------------------

def corpus():
    rnd = random.Random(3)
    words = [b"job", b"agent", b"transfer", b"file", b"status", b"of", b"the",
             b"restart", b"record", b"server", b"queue", b"window"]
    text = b" ".join(rnd.choice(words) + (b"\r\n" if rnd.random() < 0.1
                                          else b"") for _ in range(12000))
    log = b"".join(b"20261213/1200%02d.%03d - U%08d job %d ended\n" % (
        i % 60, rnd.randrange(1000), 2000100 + i % 7, rnd.randrange(10 ** 5))
        for i in range(2500))
    binary = bytes(rnd.randrange(256) if rnd.random() < 0.3 else i % 7
                   for i in range(40000))
    noise = bytes(rnd.randrange(256) for _ in range(20000))
    runs = b"".join(bytes([rnd.choice(b"\x00ab")]) * rnd.choice([1, 3, 900,
                                                                 40000])
                    for _ in range(40))
    return {"text": text, "log": log, "binary": binary, "random": noise,
            "runs": runs, "empty": b"", "one": b"x"}


class OurStreamsDecodeHere(unittest.TestCase):
    def check(self, data, code, params=None, flags=0):
        stream = compress(data, code, flags, params)
        self.assertEqual(decode_stream(stream), data)

    def test_methods_over_the_corpus(self):
        for name, data in corpus().items():
            for code in (0, 1, 256, 127):
                with self.subTest(name=name, code=code):
                    self.check(data, code)

    def test_lzp_small_window_and_tables(self):
        # W = 8192 and 1024 buckets: the mod-W remapping and stale entries
        # are exercised many times; every context code.
        data = corpus()["text"] + corpus()["runs"][:60000] + corpus()["log"]
        for cc in range(2, 11):
            with self.subTest(contextCode=cc):
                self.check(data, 9, Params(contextCode=cc, hashLog=1,
                                           windowLog=1, blockK=1))

    def test_framing(self):
        rnd = random.Random(1)
        data = corpus()["log"]
        lines = [(ln, 0) for ln in data.split(b"\n")]
        frames = [(data[i:i + 3000], rnd.randrange(-5, 1000))
                  for i in range(0, len(data), 3000)] + [(b"", 7)]
        for code in (0, 1, 256):
            raw = decode_stream(compress(lines, code, 1), record=True)
            self.assertEqual(cut_frames(raw, False), lines)
            stream = compress(frames, code, 8)
            raw = decode_stream(stream, control=True)
            self.assertEqual(cut_frames(raw, True), frames)


class NewMethodsDecodeHere(unittest.TestCase):
    """Run-length (302, 303), LZSS (5, 306), LZX (11) and strong (257)."""

    def test_methods_over_the_corpus(self):
        small_lzx = Params(hashLog=2, blockK=1)
        for name, data in corpus().items():
            if name in ("random", "log"):
                data = data[:8000]  # slow here; the rest covers them
            for code, params in ((302, None), (303, None), (5, None),
                                 (306, None), (11, None), (11, small_lzx),
                                 (257, None)):
                with self.subTest(name=name, code=code):
                    stream = compress(data, code, 0, params)
                    self.assertEqual(decode_stream(stream), data)

    def test_small_windows_and_blocks(self):
        c = corpus()
        data = c["text"][:30000] + c["runs"][:50000] + c["binary"][:20000]
        for code, params in (
                (5, Params(lzssWindowCode=1, blockK=1, parseMode=2)),
                (5, Params(lzssWindowCode=3, blockK=1, parseMode=3)),
                (3, Params(parseMode=3, blockK=1)),
                (11, Params(contextCode=2, hashLog=1, windowLog=1,
                            lzxLengthLog=5, lzxWays=18, blockK=1))):
            with self.subTest(code=code):
                stream = compress(data, code, 0, params)
                self.assertEqual(decode_stream(stream), data)

    def test_framing(self):
        data = corpus()["log"][:30000]
        lines = [(ln, 0) for ln in data.split(b"\n")]
        frames = [(data[i:i + 3000], i) for i in range(0, len(data), 3000)]
        for code in (303, 306, 11):
            raw = decode_stream(compress(lines, code, 1), record=True)
            self.assertEqual(cut_frames(raw, False), lines)
            raw = decode_stream(compress(frames, code, 8), control=True)
            self.assertEqual(cut_frames(raw, True), frames)

    def test_one_shot_streams(self):
        data = corpus()["text"][:40000] + corpus()["runs"][:20000]
        for code in (1, 303, 306, 256, 257):
            with self.subTest(code=code):
                stream = compress_mem(data, code, 2)
                self.assertEqual(stream[2:10], len(data).to_bytes(8, "little"))
                self.assertEqual(decode_stream(stream), data)


def filler(rnd, n):
    """Bytes that never form ASCII text (no accidental matches with it)."""
    return bytes(rnd.randrange(128, 256) for _ in range(n))


class RunLengthSymbols(unittest.TestCase):
    def symbols(self, data, code):
        syms = []
        self.assertEqual(decode_stream(compress(data, code), symbols=syms),
                         data)
        return syms

    def test_vectors(self):
        lit = [(c, None) for c in b"abc"]
        self.assertEqual(self.symbols(b"abc" * 4, 303), lit + [(403, None)])
        self.assertEqual(self.symbols(b"ab" * 3, 303), lit[:2] + [(330, None)])
        self.assertEqual(self.symbols(b"x" * 1000, 303),
                         [(120, None), (323, 487)])
        self.assertEqual(self.symbols(b"xx", 303), [(120, None)] * 2)
        # Preset 302: byte runs only.
        self.assertEqual(self.symbols(b"abc" * 4, 302),
                         [(c, None) for c in b"abc" * 4])


class LzssSymbols(unittest.TestCase):
    def items(self, data, code=5):
        syms = []
        self.assertEqual(decode_stream(compress(data, code), symbols=syms),
                         data)
        return {start: tuple(item) for start, *item in syms}

    def test_run_of_equal_bytes(self):
        items = self.items(b"q" * 1000)
        self.assertEqual(len(items), 2)
        sym, length, dist, lbits, _ = items[1]
        self.assertEqual((sym, length, dist), (257 + 36, 999, 1))
        self.assertEqual(int(lbits, 2), 999 - 3 - 512)

    def test_short_matches_near_and_far(self):
        rnd = random.Random(4)
        for dist, taken in ((544, True), (545, False)):
            head = filler(rnd, 600)
            data = head + b"XYZ" + filler(rnd, dist - 3) + b"XYZ!" + filler(
                rnd, 20)
            at = 600 + dist
            item = self.items(data)[at]
            if taken:
                self.assertEqual(item[:3], (257 + 42, 3, 544))
                self.assertEqual(item[4], "1" * 9)
            else:
                self.assertEqual(item[:2], (ord("X"), 1))

    def test_truncated_distance_early_in_the_stream(self):
        # A = 40, a copy from distance 33: class 1 has u = 8 values.
        head = bytes(range(100, 140))
        data = head + head[7:10] + b"\xff"
        item = self.items(data)[40]
        self.assertEqual(item[:3], (257 + 42, 3, 33))
        self.assertEqual(item[4], "000")

    def test_length_35(self):
        rnd = random.Random(6)
        block = filler(rnd, 100)
        data = block + filler(rnd, 50) + block[:35] + b"!" + filler(rnd, 10)
        item = self.items(data)[150]
        self.assertEqual(item[:3], (257 + 42 + 32, 35, 150))
        self.assertEqual(item[3], "00000")


class LzxSymbols(unittest.TestCase):
    def test_header_and_symbols(self):
        self.assertEqual(compress(b"", 11).hex(), "000b23ac2e")
        rnd = random.Random(8)
        data = filler(rnd, 50) + b"QRSabc" + filler(rnd, 50)
        for k in range(1, 6):
            data += b"QRS" + bytes([48 + k]) + filler(rnd, 50)
        data += b"QRSabc!" + filler(rnd, 50)
        data += b"QRSabcd" + filler(rnd, 50) + b"QRSabcd!" + filler(rnd, 50)
        syms = []
        stream = compress(data, 11)
        self.assertEqual(stream[2:5].hex(), "23ac2e")
        self.assertEqual(decode_stream(stream, symbols=syms), data)
        # Length 3 in way 5; length 3 in way 0 (the third "QRSabc"); then
        # length 4 in way 0, code 2 with extra bits 00.
        self.assertEqual(syms, [(308, 5, 3), (303, 0, 3), (349, 0, 4)])


class LzpSymbols(unittest.TestCase):
    def symbols(self, data, params):
        syms = []
        stream = compress(data, 9, 0, params)
        self.assertEqual(decode_stream(stream, symbols=syms), data)
        return syms

    def test_match_length_symbols(self):
        rnd = random.Random(9)
        payload = bytes(rnd.randrange(256) for _ in range(200))
        ctx = b"QzXw"
        filler = bytes(rnd.randrange(256) for _ in range(300))
        one_table = Params(contextCode=4)
        for n, want in ((63, (319, None)), (64, (320, 0)), (100, (320, 36))):
            data = ctx + payload + filler + ctx + payload[:n] + b"\x00\x01"
            syms = self.symbols(data, one_table)
            matches = [s for s in syms if s[0] > 256]
            self.assertEqual(matches, [want], n)

    def test_first_bytes_are_literals_and_runs_overlap(self):
        syms = self.symbols(b"\x00" * 40000, Params())
        self.assertTrue(all(s[0] < 256 for s in syms[:2]))
        # Equal lengths from both tables: table 2 codes the longest match.
        self.assertIn((400, 16383), syms)


def block_tables(data, pos):
    """The code lengths of every table an LZP stream sends, in order."""
    br = BitReader(data, pos)
    tables = []

    def read():
        dec = read_table(br)
        tables.append({s: key.bit_length() - 1 for key, s in dec.items()})
        return dec
    try:
        dec = read()
        while True:
            s = read_symbol(br, dec)
            if s == 256:
                dec = read()
            elif s > 256 and (s - 257) % 72 > 62:
                br.read((s - 257) % 72 - 57)
    except EOFError:
        pass
    return tables


BYTE_TABLE = {**{b: 8 for b in range(255)}, 255: 9, 256: 9}


class LzpIncompressibleInput(unittest.TestCase):
    """Random bytes go out under one table of 8-bit codes equal to the byte
    (255 and the end code with 9 bits); text around them still compresses."""

    def test_random_bytes_under_the_byte_table(self):
        rnd = random.Random(21)
        data = bytes(rnd.randrange(256) for _ in range(100000))
        stream = compress(data, 256)
        self.assertEqual(decode_stream(stream), data)
        self.assertEqual(decompress(stream, pieces=5), (data, 0))
        self.assertEqual(block_tables(stream, 4), [BYTE_TABLE])
        # 255 costs a bit more: 1/2048 of the size, and the header and table.
        self.assertLessEqual(len(stream), len(data) + len(data) // 2000 + 40)

    def test_text_and_random_alternating(self):
        rnd = random.Random(22)
        text = corpus()["text"]

        def noise(n):
            return bytes(rnd.randrange(256) for _ in range(n))
        small = Params(hashLog=1, windowLog=1, blockK=1)  # W = 8192
        cases = (
            # Short raw stretches (within the window) and long ones.
            (small, text[:12000] + noise(5000) + text[:12000] + noise(30000)
             + text[20000:32000] + noise(3000)),
            (None, text[:40000] + noise(130000) + text[:40000]),
        )
        for params, data in cases:
            with self.subTest(params=params is not None):
                stream = compress(data, 9 if params else 256, 0, params)
                self.assertEqual(decode_stream(stream), data)
                self.assertEqual(decompress(stream, pieces=9), (data, 0))
                self.assertIn(BYTE_TABLE, block_tables(stream, 4))

    def test_repeats_of_random_bytes(self):
        # New and repeated random chunks as new, R, R, R: the repeats are
        # found from raw blocks, also after a raw stretch (a new chunk and
        # the repeat after it) longer than the window.
        rnd = random.Random(24)
        chunk = 6000

        def noise(n):
            return bytes(rnd.randrange(256) for _ in range(n))
        r = noise(chunk)
        data = b"".join(noise(chunk) + r * 3 for _ in range(4))
        params = Params(contextCode=9, hashLog=1, windowLog=1, blockK=1)
        stream = compress(data, 9, 0, params)  # W = 8192
        self.assertEqual(decode_stream(stream), data)
        self.assertEqual(decompress(stream, pieces=7), (data, 0))
        self.assertIn(BYTE_TABLE, block_tables(stream, 4))
        self.assertLess(len(stream), len(data) * 6 // 10)

    def test_one_shot(self):
        rnd = random.Random(23)
        data = corpus()["text"][:5000] + bytes(
            rnd.randrange(256) for _ in range(70000))
        stream = compress_mem(data, 256)
        self.assertEqual(decode_stream(stream), data)
        self.assertEqual(decompress(stream), (data, 0))
        self.assertIn(BYTE_TABLE, block_tables(stream, 4))


def encode_lzp_blocks(blocks, cc, hw):
    """An LZP stream built here: each block is (bytes, mode); "bytes" go out
    as literals under the byte table, "huffman" as literals under a table of
    their own, "model" with the longest match either table gives where it is
    two bytes or more. The tables follow the decoder above, so a match may
    name any source its bucket gives, also one stored more than a window
    before. Returns the stream and the number of such old matches."""
    window = 4096 << ((hw & 15) + 1)
    tables = [Context(ORDER1[cc], (hw >> 4) + 1)]
    if cc in ORDER2:
        tables.append(Context(ORDER2[cc], (hw >> 4) + 1))
    out = bytearray()

    def produce(byte):
        for t in tables:
            t.store(len(out), byte)
        out.append(byte)

    w = BitWriter()
    codes = None
    old = 0
    for data, mode in blocks:
        items = []  # (symbol, extra, extra bits, bytes)
        i = 0
        while i < len(data):
            best = None
            for k, t in enumerate(tables if mode == "model" else []):
                src = t.table.get(t.h)
                if src is None:
                    continue
                cur = len(out)
                at = src
                if cur >= window:
                    at = cur - window + (src - (cur - window)) % window
                n = 0
                while i + n < len(data) and n < 32767:
                    j = at + n  # the source runs on into the bytes matched
                    b = out[j] if j < cur else data[i + j - cur]
                    if b != data[i + n]:
                        break
                    n += 1
                if n >= 2 and (best is None or n >= best[0]):
                    best = (n, k, cur - src > window)
            if best is None:
                items.append((data[i], 0, 0, data[i:i + 1]))
            else:
                n, k, stale = best
                old += stale
                base = 328 if k == 1 else 256
                if n < 64:
                    items.append((base + n, 0, 0, data[i:i + n]))
                else:
                    e = n.bit_length() - 1
                    items.append((base + 58 + e, n - (1 << e), e,
                                  data[i:i + n]))
            for b in items[-1][3]:
                produce(b)
            i += len(items[-1][3])
        if mode == "bytes":
            lengths = BYTE_TABLE
        else:
            freq = {256: 1}
            for sym, _, _, _ in items:
                freq[sym] = freq.get(sym, 0) + 1
            lengths = tree_lengths(with_two(freq))
        if codes is not None:
            w.put(*codes[256])
        for v, n in table_bits(lengths):
            w.put(v, n)
        codes = canonical({s: ln for s, ln in lengths.items() if ln})
        for sym, extra, bits, _ in items:
            w.put(*codes[sym])
            if bits:
                w.put(extra, bits)
    before = len(w.bits)
    w.put(*codes[256])
    return b"\x00\x09" + bytes([cc, hw]) + w.to_bytes(before), old


class OurDecoderReadsLzpStreamsBuiltHere(unittest.TestCase):
    """Literal-only blocks (the byte table with and without 255s, another
    table) between blocks whose matches use what the literals stored, also
    entries older than the window; decoded whole (the literals in runs) and
    a byte at a time (item by item)."""

    def test_literal_blocks_then_matches(self):
        rnd = random.Random(31)
        text = corpus()["text"]
        dense = bytes(255 if rnd.random() < 0.5 else rnd.randrange(256)
                      for _ in range(20000))
        free = bytes(rnd.randrange(255) for _ in range(20000))
        skewed = bytes(rnd.choice(b"abcd\xff") for _ in range(6000))
        blocks = [
            (dense, "bytes"),
            (free, "bytes"),
            (dense[100:3000] + text[:4000] + free[:2000], "model"),
            (skewed, "huffman"),
            (free[5000:7000] + skewed[:3000] + dense[:3000], "model"),
            (text[5000:5100], "bytes"),
            (dense[:50] + text[:3000], "model"),
        ]
        data = b"".join(b for b, _ in blocks)
        # contextCode 9; 2^16 order-4 buckets (hashLog 7), an 8 KiB window:
        # most buckets are older than the window.
        stream, old = encode_lzp_blocks(blocks, 9, 0x60)
        self.assertGreater(old, 0)
        self.assertEqual(decode_stream(stream), data)
        self.assertEqual(decompress(stream), (data, 0))
        self.assertEqual(decompress(stream, pieces=len(stream)), (data, 0))


class OurDecoderReadsStreamsBuiltHere(unittest.TestCase):
    def test_method1_stream_built_here(self):
        for name, data in corpus().items():
            with self.subTest(name=name):
                ours = encode_method1(data)
                got, number = decompress(ours, pieces=7)
                self.assertEqual(number, 0)
                self.assertEqual(got, data)
                # Same construction, same decisions: the same bytes.
                self.assertEqual(compress(data, 1), ours)

    def test_method1_small_blocks_switch_tables(self):
        c = corpus()
        data = c["text"][:20000] + c["binary"][:20000] + c["text"][:20000]
        ours = encode_method1(data, block=4096)
        self.assertEqual(decompress(ours, pieces=50), (data, 0))
        self.assertEqual(compress(data, 1, 0, Params(blockK=4)), ours)

    def test_golden_vectors(self):
        # One repeated byte: 'a' and 256 get 1-bit codes 0 and 1. Worked by
        # hand: entries 0, run 85, run 11, 1, 0, run 85, run 72, 1 under a
        # length code of four 2-bit codes (0, 1, 258, 259); n = 18; then 40
        # zero bits; 165 bits in all, and the free bits of the last byte
        # start with 256's code (1), then zero padding.
        s = encode_method1(b"a" * 40)
        self.assertEqual(s.hex(), "000170111000000000000010107fca9ffe480000000004")
        self.assertEqual(compress(b"a" * 40, 1), s)
        self.assertEqual(decompress(s), (b"a" * 40, 0))


if __name__ == "__main__":
    LIB = load(sys.argv.pop(1))
    unittest.main()
