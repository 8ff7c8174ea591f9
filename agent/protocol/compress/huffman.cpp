// Huffman block coder: tree construction, canonical codes, the table
// transmission, item writing with the end code, and the decoding tables.
#include "agent/protocol/compress/huffman.h"

#include <algorithm>
#include <atomic>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cassert>
#include <cstdio>
#include <string>
#include <utility>

namespace jxcompress {

namespace {

// Symbols of the length alphabet: 0..32 are lengths, 257..259 runs.
constexpr int kLenAlphabet = 260;
constexpr unsigned kRunShort = 257, kRunMid = 258, kRunLong = 259;
// The order in which the length alphabet's own code lengths are sent.
constexpr uint16_t kLenOrder[36] = {257, 258, 259, 0,  8,  7,  9,  6,  10, 5,  11, 4,
                                    12,  3,   13,  2,  14, 1,  15, 16, 17, 18, 19, 20,
                                    21,  22,  23,  24, 25, 26, 27, 28, 29, 30, 31, 32};

// One line per leaf, in symbol order: its code as 0s and 1s, the symbol in
// hexadecimal (printable main-table symbols also as a character) and its
// frequency when it has one.
void dumpTree(const Trace& t, const char* title, const uint8_t* lens, const uint32_t* codes,
              const uint64_t* freq, int n, bool main) {
  t.text("%s", title);
  for (int s = 0; s < n; ++s) {
    if (lens[s] == 0) continue;
    std::string line;
    for (int b = lens[s] - 1; b >= 0; --b) line += ((codes[s] >> b) & 1) ? '1' : '0';
    char tail[64];
    const unsigned long long f = freq ? freq[s] : 0;
    if (f == 0) {
      std::snprintf(tail, sizeof tail, "   %03x", s);
    } else if (main && s >= 32 && s <= 255) {
      std::snprintf(tail, sizeof tail, "   %03x(%c), freq: %llu", s, s, f);
    } else {
      std::snprintf(tail, sizeof tail, "   %03x, freq: %llu", s, f);
    }
    t.text("%s%s", line.c_str(), tail);
  }
}

}  // namespace

// A planned table transmission.
struct TablePlan {
  std::vector<std::pair<uint16_t, uint16_t>> entries;  // (length symbol, run length)
  uint8_t laLen[kLenAlphabet] = {};
  uint32_t laCode[kLenAlphabet] = {};
  int n = 4;  // positions of kLenOrder sent
  uint64_t bits = 0;
};

namespace {

unsigned runExtraBits(unsigned sym) { return sym == kRunShort ? 2 : sym == kRunMid ? 4 : 6; }
unsigned runBase(unsigned sym) { return sym == kRunShort ? 2 : sym == kRunMid ? 6 : 22; }

// Trace of a planned transmission: the run-length form is done ("end of
// rleLens"), the length alphabet's tree as built and made canonical, its
// code lengths by symbol (0..32, then the runs 257..259) and as sent, in
// the special order.
void tracePlan(const Trace& t, const TablePlan& p, const TreeShape& shape) {
  if (t.on('5')) t.text("end of rleLens");
  if (t.on('6')) {
    dumpTree(t, "tree of lengthes", p.laLen, shape.codes.data(), shape.freq.data(), kLenAlphabet,
             false);
  }
  if (t.on('5')) {
    dumpTree(t, "standard tree of lengthes", p.laLen, p.laCode, shape.freq.data(), kLenAlphabet,
             false);
  }
  if (t.on('6')) {
    uint8_t bySymbol[36];
    for (int i = 0; i < 33; ++i) bySymbol[i] = p.laLen[i];
    for (int i = 0; i < 3; ++i) bySymbol[33 + i] = p.laLen[kRunShort + i];
    t.dump("code lengthes dump", bySymbol, sizeof bySymbol);
  }
  if (t.on('5')) {
    uint8_t sent[36];
    for (int i = 0; i < p.n; ++i) sent[i] = p.laLen[kLenOrder[i]];
    t.dump("in special order", sent, static_cast<size_t>(p.n));
  }
}

void planTable(const uint8_t* lens, TablePlan& p, const Trace* trace = nullptr) {
  int L = kAlphabet;
  while (L > 0 && lens[L - 1] == 0) --L;
  uint64_t laFreq[kLenAlphabet] = {};
  p.entries.clear();
  p.entries.emplace_back(lens[0], 0);
  ++laFreq[lens[0]];
  unsigned prev = lens[0];
  for (int i = 1; i < L;) {
    if (i + 1 < L && lens[i] == prev && lens[i + 1] == prev) {
      int k = 0;
      while (i + k < L && lens[i + k] == prev && k < 85) ++k;
      const unsigned sym = k <= 5 ? kRunShort : k <= 21 ? kRunMid : kRunLong;
      p.entries.emplace_back(sym, k);
      ++laFreq[sym];
      i += k;
    } else {
      prev = lens[i];
      p.entries.emplace_back(prev, 0);
      ++laFreq[prev];
      ++i;
    }
  }
  // At most 1023 entries: the length alphabet's codes stay within 14 bits.
  const bool traced = trace != nullptr && trace->on('5');
  TreeShape shape;
  buildCodeLengths(laFreq, kLenAlphabet, p.laLen, trace, traced ? &shape : nullptr);
  canonicalCodes(p.laLen, kLenAlphabet, p.laCode);
  p.n = 4;
  for (int i = 0; i < 36; ++i) {
    if (p.laLen[kLenOrder[i]] != 0) p.n = std::max(p.n, i + 1);
  }
  p.bits = 5 + 4 * static_cast<uint64_t>(p.n) + 10;
  for (const auto& [sym, k] : p.entries) {
    p.bits += p.laLen[sym];
    if (sym >= kRunShort) p.bits += runExtraBits(sym);
  }
  if (traced) tracePlan(*trace, p, shape);
}

void writeTable(BitWriter& w, const TablePlan& p) {
  w.reserve(p.bits / 8 + 16);
  w.put(static_cast<uint64_t>(p.n - 4), 5);
  for (int i = 0; i < p.n; ++i) w.put(p.laLen[kLenOrder[i]], 4);
  w.put(p.entries.size(), 10);
  for (const auto& [sym, k] : p.entries) {
    if (sym >= kRunShort) {
      const unsigned x = runExtraBits(sym);
      w.put((uint64_t{p.laCode[sym]} << x) | (k - runBase(sym)), p.laLen[sym] + x);
    } else {
      w.put(p.laCode[sym], p.laLen[sym]);
    }
  }
}

}  // namespace

int buildCodeLengths(const uint64_t* freqIn, int n, uint8_t* lengths, const Trace* trace,
                     TreeShape* shape) {
  std::vector<std::pair<uint64_t, int>> leaves;
  for (int s = 0; s < n; ++s) {
    if (freqIn[s] != 0) leaves.emplace_back(freqIn[s], s);
  }
  // A tree needs two leaves: bring in symbol 0, else 1.
  auto active = [&](int s) {
    return std::any_of(leaves.begin(), leaves.end(), [s](const auto& l) { return l.second == s; });
  };
  while (leaves.size() < 2) leaves.emplace_back(0, active(0) ? 1 : 0);
  std::fill(lengths, lengths + n, 0);
  const int m = static_cast<int>(leaves.size());
  std::vector<uint64_t> f(2 * m);
  std::vector<int> parent(2 * m);
  std::vector<uint8_t> depth(2 * m), second(2 * m);
  for (;;) {
    std::sort(leaves.begin(), leaves.end());
    for (int i = 0; i < m; ++i) f[i] = leaves[i].first;
    // Two queues: sorted leaves and inner nodes in the order made (their
    // sums never decrease). On equal frequencies the leaf wins, as the lower
    // index does in a scan over all nodes.
    int li = 0, ii = m, next = m;
    auto pick = [&]() { return (li < m && (ii >= next || f[li] <= f[ii])) ? li++ : ii++; };
    while (next < 2 * m - 1) {
      const int a = pick();
      const int b = pick();
      f[next] = f[a] + f[b];
      parent[a] = parent[b] = next;
      second[a] = 0;
      second[b] = 1;
      ++next;
    }
    depth[2 * m - 2] = 0;
    int longest = 0;
    for (int k = 2 * m - 3; k >= 0; --k) {
      depth[k] = static_cast<uint8_t>(std::min(depth[parent[k]] + 1, 255));
      if (k < m) longest = std::max<int>(longest, depth[k]);
    }
    if (longest <= kMaxCodeLength) {
      for (int i = 0; i < m; ++i) lengths[leaves[i].second] = depth[i];
      if (shape != nullptr) {
        std::vector<uint32_t> path(2 * m);
        for (int k = 2 * m - 3; k >= 0; --k) path[k] = (path[parent[k]] << 1) | second[k];
        shape->codes.assign(n, 0);
        shape->freq.assign(n, 0);
        for (int i = 0; i < m; ++i) {
          shape->codes[leaves[i].second] = path[i];
          shape->freq[leaves[i].second] = leaves[i].first;
        }
      }
      return longest;
    }
    if (trace != nullptr && trace->on('2')) trace->text("calling increase Freq");
    for (auto& l : leaves) ++l.first;  // flatten and build again
  }
}

void canonicalCodes(const uint8_t* lengths, int n, uint32_t* codes) {
  uint32_t count[33] = {}, next[33] = {};
  for (int s = 0; s < n; ++s) ++count[lengths[s]];
  count[0] = 0;
  uint32_t code = 0;
  for (int b = 1; b <= 32; ++b) {
    code = (code + count[b - 1]) << 1;
    next[b] = code;
  }
  for (int s = 0; s < n; ++s) codes[s] = lengths[s] ? next[lengths[s]]++ : 0;
}

void BitWriter::truncate(uint64_t bits) {
  const uint64_t keep = (bits + 7) / 8;
  const uint64_t have = base_ + len_;
  if (keep <= have) {
    len_ -= static_cast<size_t>(have - keep);  // the dropped bytes are still staged
  } else {
    buf_[len_++] = static_cast<uint8_t>(acc_ >> 56);
  }
  acc_ = 0;
  cnt_ = 0;
}

void BlockEncoder::finishBlock() {
  bool any = false, oldUsable = true;
  uint64_t oldCost = 0;
  for (int s = 0; s < kAlphabet; ++s) {
    if (freq[s] == 0) continue;
    any = true;
    if (len_[s] == 0) oldUsable = false;
    oldCost += uint64_t{len_[s]} * freq[s];
  }
  if (!any) return;  // an empty block keeps whatever table is current
  uint64_t f[kAlphabet];
  for (int s = 0; s < kAlphabet; ++s) f[s] = freq[s];
  f[kEscape] = 1;
  uint8_t lens[kAlphabet];
  TreeShape shape;
  buildCodeLengths(f, kAlphabet, lens, trace_, trace_->on('4') ? &shape : nullptr);
  if (trace_->on('5')) {
    dumpTree(*trace_, "huffman tree", lens, shape.codes.data(), shape.freq.data(), kAlphabet, true);
  }
  TablePlan plan;
  planTable(lens, plan, trace_);
  uint64_t newCost = plan.bits;
  for (int s = 0; s < kAlphabet; ++s) newCost += uint64_t{lens[s]} * f[s];
  if (trace_->on('4')) trace_->text("tree transmit size: %llu bits", (unsigned long long)plan.bits);
  if (tableSent_ && oldUsable && oldCost <= newCost) {
    if (trace_->on('4')) trace_->text("use old tree");
    lastBlockBits_ = oldCost;
    std::memset(freq, 0, sizeof freq);
    return;
  }
  lastBlockBits_ = newCost;
  sendTable(lens, plan, shape.freq.data());
  std::memset(freq, 0, sizeof freq);
}

void BlockEncoder::sendTable(const uint8_t* lens, const TablePlan& plan, const uint64_t* dumpFreq) {
  if (trace_->on('4')) trace_->text("use new tree");
  byteTable_ = false;
  out.reserve(16);
  if (tableSent_) out.put(code_[kEscape], len_[kEscape]);
  writeTable(out, plan);
  std::memcpy(len_, lens, sizeof len_);
  canonicalCodes(len_, kAlphabet, code_);
  tableSent_ = true;
  if (trace_->on('4')) {
    trace_->text("nLens: %d", static_cast<int>(plan.entries.size()));
    dumpTree(*trace_, "standard huffman tree", len_, code_, dumpFreq, kAlphabet, true);
  }
  if (trace_->on('5')) {
    int L = kAlphabet;
    while (L > 0 && len_[L - 1] == 0) --L;
    trace_->dump("code lengthes dump", len_, static_cast<size_t>(L));
  }
}

void BlockEncoder::useByteTable() {
  if (byteTable_) {
    if (trace_->on('4')) trace_->text("use old tree");
    return;
  }
  uint8_t lens[kAlphabet] = {};
  std::memset(lens, 8, 255);
  lens[255] = lens[kEscape] = 9;
  TablePlan plan;
  planTable(lens, plan, trace_);
  if (trace_->on('4')) trace_->text("tree transmit size: %llu bits", (unsigned long long)plan.bits);
  sendTable(lens, plan, nullptr);
  byteTable_ = true;
}

namespace {
inline void putItem(BitWriter::Cursor& w, const uint32_t* code, const uint8_t* len, Item it) {
  const unsigned sym = itemSymbol(it);
  const unsigned x = itemExtraBits(it);
  w.put((uint64_t{code[sym]} << x) | itemExtra(it), len[sym] + x);
}
inline void putItem(BitWriter::Cursor& w, const uint32_t* code, const uint8_t* len,
                    const WideItem& it) {
  const unsigned sym = itemSymbol(it);
  const unsigned x = itemExtraBits(it);
  if (len[sym] + x <= 56) {
    w.put((uint64_t{code[sym]} << x) | it.extra, len[sym] + x);
  } else {
    w.put(code[sym], len[sym]);
    w.put(it.extra, x);  // x > 32 here
  }
}
}  // namespace

template <class T>
size_t BlockEncoder::writeItems(const T* items, size_t i, size_t n, size_t target) {
  while (i < n && out.staged() < target) {
    // Every item fits in 8 bytes: write a run without fullness tests.
    const size_t room = (target - out.staged()) / 8 + 1;
    const size_t stop = std::min(n, i + room);
    out.reserve((stop - i) * 8);
    uint64_t src = srcAfter_;
    uint32_t last = 0;
    BitWriter::Cursor w = out.cursor();
    for (; i < stop; ++i) {
      putItem(w, code_, len_, items[i]);
      last = itemLength(items[i]);
      src += last;
    }
    out.commit(w);
    // Positions: only the run's last item may straddle the handed-out bytes.
    srcAfter_ = src;
    srcBefore_ = src - last;
    lastEndBit_ = out.bitCount();
  }
  return i;
}
template size_t BlockEncoder::writeItems(const Item*, size_t, size_t, size_t);
template size_t BlockEncoder::writeItems(const WideItem*, size_t, size_t, size_t);

size_t BlockEncoder::writeBytes(const uint8_t* bytes, size_t i, size_t n, size_t target) {
  while (i < n && out.staged() < target) {
    const size_t room = (target - out.staged()) / 3 + 1;
    const size_t stop = std::min(n, i + room);
    out.reserve((stop - i) * 3);
    const size_t from = i;
    BitWriter::Cursor w = out.cursor();
    for (; i < stop; ++i) w.put(code_[bytes[i]], len_[bytes[i]]);
    out.commit(w);
    // Positions: every byte is an item; only the last one may straddle.
    representedBytes(stop - from);
  }
  return i;
}

namespace {

inline void putByte(BitWriter::Cursor& w, uint8_t b) {
  if (b == 0xFF) {
    w.put(0x1FE, 9);
  } else {
    w.put(b, 8);
  }
}

// bytes[from..to) under the byte table, V bytes at a time: with the bits
// pending before it, a byte other than 255 goes out shifted by their count,
// so every output byte is the low bits of the input byte before and the high
// bits of its own. A 255 adds a zero bit: the count grows by one from the
// next byte on. Each vector store may write up to V - 1 bytes past the last
// complete byte (overwritten later); nothing is read outside the range.
template <int V>
struct Lanes;
template <>
struct Lanes<16> {
  typedef uint8_t Bytes __attribute__((vector_size(16), aligned(1)));
  typedef uint16_t Words __attribute__((vector_size(16), aligned(1)));
  typedef uint64_t Quads __attribute__((vector_size(16), aligned(1)));
};
template <>
struct Lanes<32> {
  typedef uint8_t Bytes __attribute__((vector_size(32), aligned(1)));
  typedef uint16_t Words __attribute__((vector_size(32), aligned(1)));
  typedef uint64_t Quads __attribute__((vector_size(32), aligned(1)));
};

// One bit per byte lane that holds 255. The vector goes by reference: the
// caller, rawRunBody, has no AVX target of its own until it is inlined, and
// an AVX vector passed by value between functions of different targets
// changes the calling convention (clang refuses it).
#if defined(__x86_64__) && defined(__GNUC__)
// Not always_inline: it is inlined into rawRunWide, whose target it shares.
__attribute__((target("avx2"))) inline uint32_t marks255(const Lanes<32>::Bytes& v) {
  return static_cast<uint32_t>(_mm256_movemask_epi8((__m256i)(v == 0xFF)));
}
inline uint32_t marks255(const Lanes<16>::Bytes& v) {
  return static_cast<uint32_t>(_mm_movemask_epi8((__m128i)(v == 0xFF)));
}
#else
template <class B>
inline uint32_t marks255(const B& v) {
  uint32_t m = 0;
  for (size_t k = 0; k < sizeof v; ++k) m |= static_cast<uint32_t>(v[k] == 0xFF) << k;
  return m;
}
#endif

template <int V>
__attribute__((always_inline)) inline void rawRunBody(BitWriter::Cursor& cursor,
                                                      const uint8_t* bytes, size_t from,
                                                      size_t to) {
  using Bytes = typename Lanes<V>::Bytes;
  using Words = typename Lanes<V>::Words;
  using Quads = typename Lanes<V>::Quads;
  BitWriter::Cursor w = cursor;  // a local: the byte stores cannot alias it
  size_t i = from;
  if (i < to) putByte(w, bytes[i++]);  // the loads below read the byte before
  while (i + V <= to) {
    const unsigned c = w.cnt;
    constexpr uint64_t kEach = 0x0101010101010101ULL;
    const Bytes high = (Bytes)(Quads{} + kEach * static_cast<uint8_t>(0xFF << (8 - c)));
    const Bytes low = (Bytes)(Quads{} + kEach * (0xFFu >> c));
    // The run's first byte takes the pending bits (the byte before may have
    // been a 255).
    const uint8_t first = static_cast<uint8_t>((w.acc >> 56) | (bytes[i] >> c));
    uint8_t* const start = w.p;
    uint8_t* p = start;
    size_t at = V;  // where a 255 is in the last vector
    for (;;) {
      Bytes cur, prev;
      std::memcpy(&cur, bytes + i, V);
      std::memcpy(&prev, bytes + i - 1, V);
      const Bytes out = ((Bytes)((Words)prev << (8 - c)) & high) | ((Bytes)((Words)cur >> c) & low);
      std::memcpy(p, &out, V);
      const uint32_t marks = marks255(cur);
      if (marks != 0) {
        at = static_cast<size_t>(__builtin_ctz(marks));
        break;
      }
      p += V;
      i += V;
      if (i + V > to) break;
    }
    *start = first;
    if (at < V) {
      // Through the 255 the output is right; then its zero bit.
      p += at + 1;
      i += at + 1;
      if (c == 7) {
        *p++ = 0xFE;
        w.cnt = 0;
        w.acc = 0;
      } else {
        w.cnt = c + 1;
        w.acc = uint64_t{static_cast<uint8_t>(0xFE << (7 - c))} << 56;
      }
    } else {
      w.acc = c == 0 ? 0 : uint64_t{static_cast<uint8_t>(bytes[i - 1] << (8 - c))} << 56;
    }
    w.p = p;
  }
  for (; i < to; ++i) putByte(w, bytes[i]);
  cursor = w;
}

}  // namespace

void rawRunNarrow(BitWriter::Cursor& w, const uint8_t* bytes, size_t from, size_t to) {
  rawRunBody<16>(w, bytes, from, to);
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void rawRunWide(BitWriter::Cursor& w, const uint8_t* bytes,
                                                size_t from, size_t to) {
  rawRunBody<32>(w, bytes, from, to);
}
bool rawRunWideAvailable() {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2;
}
#else
void rawRunWide(BitWriter::Cursor& w, const uint8_t* bytes, size_t from, size_t to) {
  rawRunBody<16>(w, bytes, from, to);
}
bool rawRunWideAvailable() { return false; }
#endif

namespace {
std::atomic<bool> narrowRawRuns{false};

void rawRun(BitWriter::Cursor& w, const uint8_t* bytes, size_t from, size_t to) {
  if (rawRunWideAvailable() && !narrowRawRuns.load(std::memory_order_relaxed)) {
    rawRunWide(w, bytes, from, to);
  } else {
    rawRunNarrow(w, bytes, from, to);
  }
}
}  // namespace

void preferNarrowRawRuns(bool narrow) { narrowRawRuns.store(narrow, std::memory_order_relaxed); }

size_t BlockEncoder::writeRaw(const uint8_t* bytes, size_t i, size_t n, size_t target) {
  while (i < n && out.staged() < target) {
    // A byte takes at most 9 bits: a run that fits without fullness tests.
    const size_t stop = std::min(n, i + (target - out.staged()) * 8 / 9 + 1);
    out.reserve((stop - i) * 9 / 8 + kRawSlack);
    BitWriter::Cursor w = out.cursor();
    rawRun(w, bytes, i, stop);
    out.commit(w);
    representedBytes(stop - i);
    i = stop;
  }
  return i;
}

size_t BlockEncoder::writeRawTo(uint8_t* dst, size_t room, const uint8_t* bytes, size_t& i,
                                size_t n) {
  if (room < 2 * kRawSlack || out.staged() != 0) return 0;
  const size_t stop = std::min(n, i + (room - kRawSlack) * 8 / 9);
  BitWriter::Cursor w = out.cursorAt(dst);
  rawRun(w, bytes, i, stop);
  out.commitAt(w, dst);
  representedBytes(stop - i);
  i = stop;
  return static_cast<size_t>(w.p - dst);
}

void BlockEncoder::endStream() {
  if (!tableSent_) return;  // no items: no bits at all
  const uint64_t bits = out.bitCount();
  out.reserve(16);
  out.put(code_[kEscape], len_[kEscape]);
  out.truncate(wholeEnd ? out.bitCount() : bits);
}

bool DecodeTable::build(const uint8_t* lengths, int n) {
  uint32_t count[kMaxCodeLength + 1] = {};
  for (int s = 0; s < n; ++s) {
    if (lengths[s] > kMaxCodeLength) return false;
    ++count[lengths[s]];
  }
  count[0] = 0;
  uint64_t kraft = 0;
  for (int b = 1; b <= kMaxCodeLength; ++b) kraft += uint64_t{count[b]} << (kMaxCodeLength - b);
  if (kraft != (uint64_t{1} << kMaxCodeLength)) return false;
  uint32_t code = 0, idx = 0;
  for (int b = 1; b <= kMaxCodeLength; ++b) {
    code = (code + count[b - 1]) << 1;
    base_[b] = code;
    count_[b] = count[b];
    index_[b] = idx;
    idx += count[b];
  }
  uint32_t next[kMaxCodeLength + 1];
  uint32_t pos[kMaxCodeLength + 1];
  for (int b = 1; b <= kMaxCodeLength; ++b) {
    next[b] = base_[b];
    pos[b] = index_[b];
  }
  std::memset(fast_, 0, sizeof fast_);
  for (int s = 0; s < n; ++s) {
    const unsigned b = lengths[s];
    if (b == 0) continue;
    const uint32_t c = next[b]++;
    sorted_[pos[b]++] = static_cast<uint16_t>(s);
    if (b <= kFastBits) {
      const uint32_t first = c << (kFastBits - b);
      const uint32_t e = static_cast<uint32_t>(s) | (b << 16);
      for (uint32_t k = 0; k < (1u << (kFastBits - b)); ++k) fast_[first + k] = e;
    }
  }
  return true;
}

unsigned DecodeTable::decodeLong(BitReader& r) const {
  const uint32_t v = r.peek(kMaxCodeLength);
  for (unsigned b = kFastBits + 1; b <= kMaxCodeLength; ++b) {
    const uint32_t c = v >> (kMaxCodeLength - b);
    if (c - base_[b] < count_[b]) {
      r.skip(b);
      return sorted_[index_[b] + c - base_[b]];
    }
  }
  r.skip(kMaxCodeLength);  // unreachable for a complete code
  return 0;
}

void BlockDecoder::markCorrupt(int here) {
  if (trace_->on('1')) trace_->text("Here: %d", here);
  corrupt = true;
  setError(*err_, CS_ERR_CORRUPT);
}

BlockDecoder::TableResult BlockDecoder::readTable(BitReader& r) {
  r.refillSlow();
  const unsigned n = r.bits(5) + 4;
  if (r.overrun()) return TableResult::kIncomplete;
  uint8_t laLen[kLenAlphabet] = {};
  for (unsigned i = 0; i < n; ++i) {
    r.refillSlow();
    laLen[kLenOrder[i]] = static_cast<uint8_t>(r.bits(4));
  }
  if (r.overrun()) return TableResult::kIncomplete;
  DecodeTable la;
  if (!la.build(laLen, kLenAlphabet)) {
    if (trace_->on('1')) trace_->text("current == 0");
    markCorrupt(7);
    return TableResult::kCorrupt;
  }
  r.refillSlow();
  const unsigned entries = r.bits(10);
  if (r.overrun()) return TableResult::kIncomplete;
  uint8_t lens[kAlphabet] = {};
  int L = 0, last = -1;
  for (unsigned e = 0; e < entries; ++e) {
    r.refillSlow();
    const unsigned sym = la.decode(r);
    unsigned k = 1;
    if (sym >= kRunShort) k = runBase(sym) + r.bits(runExtraBits(sym));
    if (r.overrun()) return TableResult::kIncomplete;
    if (sym < kRunShort) {
      if (sym > kMaxCodeLength) {
        markCorrupt(8);
        return TableResult::kCorrupt;
      }
      last = static_cast<int>(sym);
    } else if (last < 0) {
      markCorrupt(8);
      return TableResult::kCorrupt;
    }
    if (L + static_cast<int>(k) > kAlphabet) {
      markCorrupt(8);
      return TableResult::kCorrupt;
    }
    std::memset(lens + L, last, k);
    L += static_cast<int>(k);
  }
  if (!table_.build(lens, L)) {
    markCorrupt(9);
    return TableResult::kCorrupt;
  }
  literalsOnly_ = std::all_of(lens + std::min<int>(L, kEscape + 1), lens + L,
                              [](uint8_t len) { return len == 0; });
  byteTable_ = literalsOnly_ && L > static_cast<int>(kEscape) && lens[255] == 9 &&
               lens[kEscape] == 9 &&
               std::all_of(lens, lens + 255, [](uint8_t len) { return len == 8; });
  // Traced once the whole table is in (an incomplete one is read again).
  if (trace_->on('6')) {
    uint32_t laCode[kLenAlphabet];
    canonicalCodes(laLen, kLenAlphabet, laCode);
    dumpTree(*trace_, "huffman tree of lengthes", laLen, laCode, nullptr, kLenAlphabet, false);
  }
  if (trace_->on('5')) {
    uint32_t codes[kAlphabet];
    canonicalCodes(lens, L, codes);
    dumpTree(*trace_, "huffman tree", lens, codes, nullptr, L, true);
  }
  return TableResult::kOk;
}

}  // namespace jxcompress
