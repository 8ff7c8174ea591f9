// The Huffman block coder that methods 1, 3, 5, 9 and 11 share: items are
// coded block by block over an alphabet of up to 1024 symbols; each block
// keeps the current code table or sends a new one (escape 256, then the
// table's code lengths in run-length form under a code of their own). The bit
// stream is packed most significant bit first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "agent/protocol/compress/internal.h"

namespace jxcompress {

inline constexpr int kAlphabet = 1024;
inline constexpr int kMaxCodeLength = 24;
inline constexpr unsigned kEscape = 256;

inline uint64_t loadBE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
inline void storeBE64(uint8_t* p, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// One coded item: symbol, extra bits (written after the code) and the number
// of source bytes it stands for.
using Item = uint64_t;
inline Item makeItem(unsigned sym, unsigned extraBits, uint32_t extra, unsigned length) {
  return sym | (uint64_t{extraBits} << 10) | (uint64_t{length} << 16) | (uint64_t{extra} << 32);
}
inline unsigned itemSymbol(Item it) { return it & 0x3FF; }
inline unsigned itemExtraBits(Item it) { return (it >> 10) & 0x3F; }
inline uint32_t itemExtra(Item it) { return static_cast<uint32_t>(it >> 32); }
inline unsigned itemLength(Item it) { return (it >> 16) & 0xFFFF; }

// Items that need more: LZSS carries up to 36 extra bits (length bits, then
// distance bits), a run-length item stands for up to 131068 bytes. The head
// word holds symbol and bit count as above and the length in its upper half.
struct WideItem {
  uint64_t head;
  uint64_t extra;
};
inline WideItem makeWideItem(unsigned sym, unsigned extraBits, uint64_t extra, uint32_t length) {
  return WideItem{sym | (uint64_t{extraBits} << 10) | (uint64_t{length} << 32), extra};
}
inline unsigned itemSymbol(const WideItem& it) { return itemSymbol(it.head); }
inline unsigned itemExtraBits(const WideItem& it) { return itemExtraBits(it.head); }
inline uint32_t itemLength(const WideItem& it) { return static_cast<uint32_t>(it.head >> 32); }

// The tree's own codes (the path from the root, first child 0) and the
// frequencies of its leaves, by symbol: what the trace's tree dumps show.
struct TreeShape {
  std::vector<uint32_t> codes;
  std::vector<uint64_t> freq;
};
// Code lengths by the system's tree construction (ties go to the lower index,
// leaves before inner nodes). `freq` has `n` entries; returns the longest.
// Each rebuild that flattens the frequencies is traced at level 2; `shape`,
// when given, receives the final tree.
int buildCodeLengths(const uint64_t* freq, int n, uint8_t* lengths, const Trace* trace = nullptr,
                     TreeShape* shape = nullptr);
// Canonical codes (RFC 1951 3.2.2) for lengths[0..n).
void canonicalCodes(const uint8_t* lengths, int n, uint32_t* codes);

// Bit writer into a growable staging area that the encoder's read() drains.
class BitWriter {
 public:
  BitWriter() { buf_.resize(1 << 16); }
  // Room for `bytes` more complete bytes.
  void reserve(size_t bytes) {
    if (buf_.size() < len_ + bytes + 16) buf_.resize(len_ + bytes + 16 + buf_.size() / 2);
  }
  // The writing position in locals, for loops whose byte stores would
  // otherwise make the compiler reload the members.
  struct Cursor {
    uint8_t* p;
    uint64_t acc;
    unsigned cnt;
    // n in 1..56, value < 2^n; at most 7 bits are pending before a put.
    void put(uint64_t value, unsigned n) {
      acc |= value << (64 - n) >> cnt;
      cnt += n;  // at most 63
      storeBE64(p, acc);
      p += cnt >> 3;
      acc <<= cnt & ~7u;
      cnt &= 7;
    }
  };
  // Room for the bytes the cursor will write must be reserved first.
  Cursor cursor() { return Cursor{buf_.data() + len_, acc_, cnt_}; }
  void commit(const Cursor& c) {
    len_ = static_cast<size_t>(c.p - buf_.data());
    acc_ = c.acc;
    cnt_ = c.cnt;
  }
  // With nothing staged, the bytes may go straight to the reader's memory:
  // a cursor there, and its commit once `c.p - p` bytes were written at p.
  Cursor cursorAt(uint8_t* p) const { return Cursor{p, acc_, cnt_}; }
  void commitAt(const Cursor& c, const uint8_t* p) {
    base_ += static_cast<uint64_t>(c.p - p);
    acc_ = c.acc;
    cnt_ = c.cnt;
  }
  void put(uint64_t value, unsigned n) {
    Cursor c = cursor();
    c.put(value, n);
    commit(c);
  }
  size_t staged() const { return len_ - rd_; }
  const uint8_t* stagedData() const { return buf_.data() + rd_; }
  void consume(size_t n) {
    rd_ += n;
    if (rd_ == len_) {
      base_ += len_;
      rd_ = len_ = 0;
    }
  }
  // Stream-absolute counts.
  uint64_t bitCount() const { return (base_ + len_) * 8 + cnt_; }
  uint64_t byteCount() const { return base_ + len_; }
  // Ends the stream at `bits`: keeps ceil(bits / 8) bytes, zero-padded.
  void truncate(uint64_t bits);

 private:
  std::vector<uint8_t> buf_;
  size_t len_ = 0, rd_ = 0;
  uint64_t base_ = 0;
  uint64_t acc_ = 0;
  unsigned cnt_ = 0;
};

struct TablePlan;

// The byte table's writer (BlockEncoder::writeRaw): bytes[from..to) at the
// cursor; writes up to kRawSlack bytes past the last complete byte. The wide
// form (AVX2) only where rawRunWideAvailable(); both are here for the tests.
inline constexpr size_t kRawSlack = 64;
void rawRunNarrow(BitWriter::Cursor& w, const uint8_t* bytes, size_t from, size_t to);
void rawRunWide(BitWriter::Cursor& w, const uint8_t* bytes, size_t from, size_t to);
bool rawRunWideAvailable();
// Tests and fuzz targets: the encoder's raw blocks take the narrow form even
// where the wide one is available (both write the same bits).
void preferNarrowRawRuns(bool narrow);

// Encoding side: table decisions and item writing; tracks which source bytes
// the handed-out bytes represent completely (positions).
class BlockEncoder {
 public:
  explicit BlockEncoder(const Trace* trace) : trace_(trace) { std::memset(freq, 0, sizeof freq); }

  uint32_t freq[kAlphabet];  // counts of the block being collected

  // Decides and writes the table for the counted block, then clears `freq`.
  void finishBlock();
  // Code bits of the last block finishBlock() decided: its symbols under
  // the table chosen, with that table's transmission when one was sent.
  uint64_t lastBlockBits() const { return lastBlockBits_; }
  // Makes the byte table current (sent unless it already is): literals 0 to
  // 254 with 8-bit codes equal to the byte, 255 and the escape with 9 bits.
  // Under it a byte costs what it is, 255 one bit more.
  void useByteTable();
  // Writes bytes[from..n) as literals under the byte table until `target`
  // complete bytes are staged; returns the index reached.
  size_t writeRaw(const uint8_t* bytes, size_t from, size_t n, size_t target);
  // The same with nothing staged, straight into dst (room bytes); returns the
  // bytes written there and advances `from`. Writes nothing when the room is
  // too small for its wide stores.
  size_t writeRawTo(uint8_t* dst, size_t room, const uint8_t* bytes, size_t& from, size_t n);
  // Writes items[from..n) until `target` complete bytes are staged; returns
  // the index reached. T is Item or WideItem.
  template <class T>
  size_t writeItems(const T* items, size_t from, size_t n, size_t target);
  // Method 1: every byte is an item of its own.
  size_t writeBytes(const uint8_t* bytes, size_t from, size_t n, size_t target);
  // The end code: its leading bits fill the last byte; with `wholeEnd` (the
  // one-shot form) the whole code, then zero bits to the byte's end.
  void endStream();
  bool wholeEnd = false;

  BitWriter out;
  // Source bytes represented by the first `handedBytes` bytes of the stream.
  uint64_t represented(uint64_t handedBytes) const {
    return lastEndBit_ <= handedBytes * 8 ? srcAfter_ : srcBefore_;
  }

 private:
  // Writes the escape (after a first table) and `lens` as the new table.
  void sendTable(const uint8_t* lens, const TablePlan& plan, const uint64_t* dumpFreq);
  // Positions after a run of one-byte items that ended the staged bits.
  void representedBytes(size_t n) {
    if (n == 0) return;
    srcAfter_ += n;
    srcBefore_ = srcAfter_ - 1;
    lastEndBit_ = out.bitCount();
  }

  const Trace* trace_;
  uint8_t len_[kAlphabet] = {};
  uint32_t code_[kAlphabet] = {};
  bool tableSent_ = false;
  bool byteTable_ = false;  // the current table is the byte table
  uint64_t lastBlockBits_ = 0;
  uint64_t srcBefore_ = 0, srcAfter_ = 0, lastEndBit_ = 0;
};

// MSB-first bit reader over one contiguous span.
struct BitReader {
  BitReader(const uint8_t* base, size_t n, size_t bitPos)
      : start(base), p(base + bitPos / 8), end(base + n) {
    refillSlow();
    skip(bitPos % 8);
  }
  const uint8_t* start;
  const uint8_t* p;  // next byte to load
  const uint8_t* end;
  uint64_t buf = 0;  // left-aligned
  int cnt = 0;       // valid bits in buf; negative after an overrun

  size_t bytesLeft() const { return static_cast<size_t>(end - p); }
  // Needs at least 8 bytes left; leaves 56 or more bits.
  void refillFast() {
    buf |= loadBE64(p) >> cnt;
    p += (63 - cnt) >> 3;
    cnt |= 56;
  }
  // Loads whole bytes while they fit (cnt stays at most 56).
  void refillSlow() {
    while (cnt <= 48 && p < end) {
      buf |= static_cast<uint64_t>(*p++) << (56 - cnt);
      cnt += 8;
    }
  }
  // Refills in the middle of an item whose extra bits exceed one refill.
  void refill() {
    if (bytesLeft() >= 8) {
      refillFast();
    } else {
      refillSlow();
    }
  }
  uint32_t peek(unsigned n) const { return static_cast<uint32_t>(buf >> (64 - n)); }
  void skip(unsigned n) {
    buf <<= n;
    cnt -= static_cast<int>(n);
  }
  uint32_t bits(unsigned n) {
    if (n == 0) return 0;
    uint32_t v = peek(n);
    skip(n);
    return v;
  }
  bool overrun() const { return cnt < 0; }
  size_t bitPos() const { return static_cast<size_t>(p - start) * 8 - cnt; }
};

// Canonical decoding table: 10-bit first level, longer codes by length.
class DecodeTable {
 public:
  static constexpr unsigned kFastBits = 10;
  // False when the lengths do not form a complete code.
  bool build(const uint8_t* lengths, int n);
  // Needs 24 valid (or zero-padded) bits in r.
  unsigned decode(BitReader& r) const {
    const uint32_t e = fast_[r.peek(kFastBits)];
    if (e != 0) {
      r.skip(e >> 16);
      return e & 0xFFFF;
    }
    return decodeLong(r);
  }

 private:
  unsigned decodeLong(BitReader& r) const;
  uint32_t fast_[1u << kFastBits];
  uint32_t base_[kMaxCodeLength + 1];
  uint32_t count_[kMaxCodeLength + 1];
  uint32_t index_[kMaxCodeLength + 1];
  uint16_t sorted_[kAlphabet];
};

// Decoding side: the table state and the carry of bytes between writes. A
// method supplies a handler with
//   bool parse(unsigned sym, BitReader&, Parsed&)  -- no side effects
//   State enter(); void leave(const State&)        -- hot state kept in locals
//   bool apply(State&, const Parsed&)              -- false stops decoding
// and runs its decoder through feed(). A handler may also supply
//   bool literals(State&, const uint8_t*, size_t)  -- up to kLiteralRun bytes
// which then takes the literals of blocks whose table codes nothing else,
// in runs instead of one apply() each.
inline constexpr size_t kLiteralRun = 4096;
class BlockDecoder {
 public:
  BlockDecoder(const Trace* trace, CompressError** err) : trace_(trace), err_(err) {}
  bool corrupt = false;
  template <class H>
  void feed(H& h, const uint8_t* data, size_t n);

 private:
  enum class TableResult { kOk, kIncomplete, kCorrupt };
  TableResult readTable(BitReader& r);

 public:
  void markCorrupt(int here);

 private:
  // Decodes all complete items of [base, base+n) from bitPos; returns the bit
  // position reached.
  template <class H>
  size_t run(H& h, const uint8_t* base, size_t n, size_t bitPos);
  // Literals of a literal-only table in runs while 8 bytes remain; true when
  // the handler stopped decoding (stop_ set).
  template <class H>
  __attribute__((noinline)) bool literalRuns(H& h, BitReader& r);

  const Trace* trace_;
  CompressError** err_;
  DecodeTable table_;
  bool literalsOnly_ = false;  // the table codes no symbol above the escape
  bool byteTable_ = false;     // ... and is the byte table (BlockEncoder::useByteTable)
  bool needTable_ = true;
  bool stop_ = false;
  std::vector<uint8_t> carry_;
  size_t carryBit_ = 0;
};

template <class H>
size_t BlockDecoder::run(H& h, const uint8_t* base, size_t n, size_t bitPos) {
  BitReader r(base, n, bitPos);
  typename H::Parsed it;
  typename H::State st = h.enter();
  struct Leave {
    H& h;
    typename H::State& st;
    ~Leave() { h.leave(st); }
  } leave{h, st};
  for (;;) {
    if (needTable_) {
      const size_t at = r.bitPos();
      const TableResult t = readTable(r);
      if (t != TableResult::kOk) return at;
      needTable_ = false;
    }
    if constexpr (requires(typename H::State & s, const uint8_t* b) { h.literals(s, b, 1); }) {
      if (literalsOnly_) {
        // The hot state goes through the handler: its address must not
        // escape this loop.
        h.leave(st);
        const bool stopped = literalRuns(h, r);
        st = h.enter();
        if (stopped) return r.bitPos();
        if (needTable_) continue;
      }
    }
    // Fast path: an item never needs more than 56 bits.
    while (r.bytesLeft() >= 8) {
      r.refillFast();
      const unsigned sym = table_.decode(r);
      if (sym == kEscape) {
        needTable_ = true;
        break;
      }
      if (!h.parse(sym, r, it)) {
        markCorrupt(0);
        return r.bitPos();
      }
      if (!h.apply(st, it)) {
        stop_ = true;
        return r.bitPos();
      }
    }
    if (needTable_) continue;
    // Tail: decode an item only when all of its bits are here.
    for (;;) {
      const BitReader saved = r;
      r.refillSlow();
      if (r.cnt <= 0) return saved.bitPos();
      const unsigned sym = table_.decode(r);
      if (r.overrun()) return saved.bitPos();
      if (sym == kEscape) {
        needTable_ = true;
        break;
      }
      const bool ok = h.parse(sym, r, it);
      if (r.overrun()) return saved.bitPos();
      if (!ok) {
        markCorrupt(0);
        return r.bitPos();
      }
      if (!h.apply(st, it)) {
        stop_ = true;
        return r.bitPos();
      }
    }
  }
}

template <class H>
bool BlockDecoder::literalRuns(H& h, BitReader& reader) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  uint8_t run[kLiteralRun];
  typename H::State st = h.enter();
  BitReader r = reader;  // a local: the stores into run cannot alias it
  bool stopped = false;
  while (r.bytesLeft() >= 8) {
    size_t k = 0;
    unsigned sym = 0;
    while (k + 8 <= kLiteralRun && r.bytesLeft() >= 8) {
      r.refillFast();
      if (byteTable_) {
        // Under the byte table 7 bytes without a 255 among them are 7
        // literals: the 56 bits as they stand.
        const uint64_t x = ~r.buf | 0xFF;
        if (((x - kOnes) & ~x & (kOnes << 7)) == 0) {
          storeBE64(run + k, r.buf);
          r.skip(56);
          k += 7;
          continue;
        }
      }
      // Two codes per refill: a code takes at most 24 of the 56 bits or more.
      sym = table_.decode(r);
      if (sym == kEscape) break;
      run[k++] = static_cast<uint8_t>(sym);
      sym = table_.decode(r);
      if (sym == kEscape) break;
      run[k++] = static_cast<uint8_t>(sym);
    }
    if (k != 0 && !h.literals(st, run, k)) {
      stop_ = stopped = true;
      break;
    }
    if (sym == kEscape) {
      needTable_ = true;
      break;
    }
  }
  h.leave(st);
  reader = r;
  return stopped;
}

template <class H>
void BlockDecoder::feed(H& h, const uint8_t* data, size_t n) {
  if (corrupt || stop_) return;
  size_t off = 0;
  while (!carry_.empty()) {
    // Splice the carried bytes with the start of the new data.
    const size_t take = std::min<size_t>(n - off, 4096);
    const size_t old = carry_.size();
    carry_.insert(carry_.end(), data + off, data + off + take);
    const size_t bp = run(h, carry_.data(), carry_.size(), carryBit_);
    if (corrupt || stop_) return;
    const size_t idx = bp / 8;
    if (idx >= old) {
      off += idx - old;
      carryBit_ = bp % 8;
      carry_.clear();
      break;
    }
    carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(idx));
    carryBit_ = bp % 8;
    off += take;
    if (off == n) return;
  }
  const size_t bp = run(h, data + off, n - off, carryBit_);
  if (corrupt || stop_) return;
  carry_.assign(data + off + bp / 8, data + n);
  carryBit_ = carry_.empty() ? 0 : bp % 8;
}

}  // namespace jxcompress
