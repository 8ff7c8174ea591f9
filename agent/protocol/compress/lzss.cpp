// Method 5, LZSS: a sliding-window coder. An item is a literal or a copy of
// 3 to 32770 bytes from a distance inside the reach R. Length code and
// distance class share one symbol; the length's low bits and the distance
// inside its class follow as extra bits, the distance in a shortened form
// while the stream is younger than its class.
//
// The match finder keeps one chain node per recent position (a ring of R
// nodes) in hash buckets over 3 bytes; a run of one byte value advances a
// single node and counts the run, so long runs cost one node.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "agent/protocol/compress/huffman.h"
#include "agent/protocol/compress/lz_shared.h"
#include "agent/protocol/compress/staged.h"

namespace jxcompress {

namespace {

constexpr uint32_t kMaxCopy = 32770;  // longest copy a stream can name
constexpr uint64_t kNoPos = ~uint64_t{0};
constexpr int32_t kNone = -1;
constexpr uint16_t kMaxRun = 32767;
// A 3-byte match farther away than this is not worth its distance bits.
constexpr uint32_t kShortReach = 544;

// A table taken from the system as it comes (`zero`: zero pages): its pages
// cost only once the stream reaches them. A window's tables span megabytes
// that a short stream never touches; filling them at the open cost more
// than the whole stream.
template <class T>
class Untouched {
 public:
  Untouched() = default;
  Untouched(const Untouched&) = delete;
  Untouched& operator=(const Untouched&) = delete;
  ~Untouched() { std::free(p_); }
  bool allocate(size_t n, bool zero) {
    p_ = static_cast<T*>(zero ? std::calloc(n, sizeof(T)) : std::malloc(n * sizeof(T)));
    return p_ != nullptr;
  }
  T& operator[](size_t i) { return p_[i]; }
  const T& operator[](size_t i) const { return p_[i]; }

 private:
  T* p_ = nullptr;
};

// Distance classes of a window exponent w: 5, 9, 13, 17 and 21 bits while
// below w, then one class of w bits.
struct Classes {
  int count = 0;
  uint32_t bits[6] = {};
  uint32_t first[6] = {};
  uint32_t reach = 0;  // R: the number of distance values

  explicit Classes(uint32_t w) {
    uint32_t total = 0;
    for (uint32_t b = 5; b < w; b += 4) {
      bits[count] = b;
      first[count++] = total;
      total += 1u << b;
    }
    bits[count] = w;
    first[count++] = total;
    reach = total + (1u << w);
  }
  uint32_t end(int k) const { return first[k] + (1u << bits[k]); }
};

// The distance value v of class k, with `before` (A) bytes before the copy:
// appends its bits to (value, n).
inline void distanceBits(const Classes& c, int k, uint32_t v, uint32_t before, uint64_t& value,
                         unsigned& n) {
  if (before >= c.end(k)) {
    value = (value << c.bits[k]) | v;
    n += c.bits[k];
    return;
  }
  const uint32_t u = before - c.first[k];
  if (u <= 1) return;
  const unsigned nb = 32 - __builtin_clz(u - 1);  // ceil(log2 u)
  const uint32_t h = 1u << (nb - 1);
  if (v < 2 * h - u) {
    value = (value << (nb - 1)) | v;
    n += nb - 1;
  } else if (v < h) {
    value = (value << nb) | (uint64_t{v} << 1);
    n += nb;
  } else {
    value = (value << nb) | (uint64_t{v - (u - h)} << 1) | 1;
    n += nb;
  }
}

class LzssEncoder final : public ItemEncoder<WideItem> {
 public:
  LzssEncoder(InputBuffer& in, const Trace* trace, const Params& p, CompressError** err)
      : ItemEncoder(trace, p),
        in_(in),
        err_(err),
        trace_(trace),
        classes_(p.lzssWindowCode + 6),
        reach_(classes_.reach),
        maxSteps_(uint64_t{1} << p.lzssChainLog),
        mode_(p.parseMode == 0 ? 2 : p.parseMode) {
    shift_ = p.lzssWindowCode < 12 ? 5 : 6;
    mask_ = (p.lzssWindowCode < 12 ? (1u << 15) : (1u << 18)) - 1;
    ring_ = reach_ - 1;
  }
  bool init() {
    if (!allocateItems(*err_, *trace_)) return false;
    // Raw items are written before they are read, nodes when the ring first
    // reaches them, bucket heads start empty (zero).
    if (!raw_.allocate(blockItems_, false) || !nodes_.allocate(reach_, false) ||
        !back_.allocate(reach_, false) || !heads_.allocate(size_t{mask_} + 1, true)) {
      const size_t bytes = size_t{reach_} * (sizeof(Node) + 4) + (size_t{mask_} + 1) * 4;
      if (trace_->on('1')) trace_->text("memory allocation error: %zu bytes (%s)", bytes, "LZSS");
      setError(*err_, CS_ERR_NO_MEMORY, "%zu|%s|", bytes, "LZSS");
      return false;
    }
    return true;
  }
  size_t inputWorking() const { return 4 * size_t{reach_} + 32768; }
  uint32_t reach() const { return reach_; }

 private:
  struct Raw {
    uint64_t start;  // stream offset of the first byte
    uint32_t len;    // 0: literal
    uint32_t dist;
    uint8_t byte;
  };

  void collect() override {
    collectFrom(in_, kLookahead, 32768, [this] { decide(); });
  }

  void literal(size_t cur) {
    raw_[count_++] = Raw{in_.base + cur, 0, 0, in_.data()[cur]};
    lastMatch_ = -1;
  }
  void match(size_t cur, uint32_t len, uint32_t dist) {
    if (trace_->on('4')) {
      trace_->text("LZSS match %d bytes, pos %d", static_cast<int>(len),
                   static_cast<int>(dist - 1));
    }
    lastMatch_ = static_cast<int64_t>(count_);
    raw_[count_++] = Raw{in_.base + cur, len, dist, 0};
  }

  void decide() {
    const uint8_t* b = in_.data();
    const size_t end = in_.end;
    const size_t stop = in_.eof ? end : end - (kLookahead - 1);
    size_t cur = in_.pos;
    if (!started_ && end - cur >= 2) {
      h_ = ((uint32_t{b[cur]} << shift_) ^ b[cur + 1]) & mask_;
      started_ = true;
    }
    while (cur < stop && count_ < blockItems_) {
      if (end - cur < 3) {
        // Only after the end: the rest of a copy, then literals.
        if (copyLeft_ > 0) {
          const size_t skip = std::min<size_t>(copyLeft_, end - cur);
          cur += skip;
          copyLeft_ -= static_cast<uint32_t>(skip);
        } else {
          literal(cur++);
        }
        continue;
      }
      h_ = ((h_ << shift_) ^ b[cur + 2]) & mask_;
      const bool run = b[cur] == b[cur + 1] && b[cur + 1] == b[cur + 2];
      const uint64_t abs = in_.base + cur;
      if (copyLeft_ == 0) {
        uint32_t dist = 0;
        const uint32_t len = findMatch(cur, run, dist);
        if (len == 0) {
          literal(cur);
          copyLeft_ = 1;
        } else if (!extendBack(cur, len, dist)) {
          match(cur, len, dist);
          copyLeft_ = len;
        }
      } else if (mode_ == 3 && lastMatch_ >= 0 && raw_[lastMatch_].start + 1 == abs &&
                 copyLeft_ + 1 == raw_[lastMatch_].len) {
        // One byte into a match: a longer one from here replaces it.
        uint32_t dist = 0;
        const uint32_t len = findMatch(cur, run, dist);
        if (len > raw_[lastMatch_].len) {
          --count_;
          literal(cur - 1);
          match(cur, len, dist);
          copyLeft_ = len;
        }
      }
      insert(cur, abs, run);
      --copyLeft_;
      ++cur;
    }
    in_.pos = cur;
  }

  // Parse mode 2: after a match of length g + 1, a new match whose g bytes
  // before agree too starts g bytes earlier; the old match becomes a literal.
  bool extendBack(size_t cur, uint32_t len, uint32_t dist) {
    if (mode_ != 2 || lastMatch_ < 0 || static_cast<size_t>(lastMatch_) + 1 != count_) return false;
    const Raw& prev = raw_[lastMatch_];
    const uint32_t g = prev.len - 1;
    if (g < 1 || len + g > kMaxMatch || cur < size_t{dist} + g) return false;
    const uint8_t* b = in_.data();
    if (std::memcmp(b + cur - g, b + cur - g - dist, g) != 0) return false;
    --count_;
    literal(cur - g - 1);
    match(cur - g, len + g, dist);
    copyLeft_ = len;
    return true;
  }

  // The longest match at cur (0 when none is worth coding).
  uint32_t findMatch(size_t cur, bool run, uint32_t& bestDist) {
    const uint8_t* b = in_.data();
    const size_t ahead = in_.end - cur;
    const uint32_t limit = static_cast<uint32_t>(std::min<size_t>(ahead, kMaxMatch));
    const uint64_t abs = in_.base + cur;
    const bool runMode = run && ahead >= 4 && b[cur + 3] == b[cur];
    uint32_t i = 0, j = 0;
    if (runMode) {
      i = 4 + matchLength(b + cur, b + cur + 4, limit - 4);
      j = i - 3;
    }
    uint32_t best = 0;
    uint64_t steps = 0;
    const uint16_t lead = static_cast<uint16_t>(b[cur] | (b[cur + 1] << 8));
    int32_t next = kNone;
    for (int32_t node = head(h_); node != kNone; node = next) {
      const Node& nd = nodes_[node];
      next = nd.next;
      if (next != kNone) __builtin_prefetch(&nodes_[next]);  // the walk is bound by misses
      const uint64_t p = nd.pos;
      if (p == kNoPos || abs - p > reach_) break;
      if (nd.lead != lead) continue;
      if (++steps > maxSteps_) break;
      const size_t q = static_cast<size_t>(p - in_.base);
      size_t from = q;  // where the candidate's match starts
      if (runMode) {
        const uint64_t a = std::min<uint64_t>(nd.run, reach_ - (abs - p));
        if (p + 1 == abs) {
          if (i > best) {
            best = i;
            bestDist = 1;
          }
          continue;
        }
        from = q - static_cast<size_t>(std::min<uint64_t>(a, j));
      }
      if (best >= limit || b[from + best] != b[cur + best]) continue;
      const uint32_t n = matchLength(b + from, b + cur, limit);
      if (n > best) {
        best = n;
        bestDist = static_cast<uint32_t>(cur - from);
        if (best == limit) break;  // nothing can be longer
      }
    }
    if (best > 3 || (best == 3 && bestDist <= kShortReach)) return best;
    return 0;
  }

  void insert(size_t cur, uint64_t abs, bool run) {
    const uint8_t* b = in_.data();
    const int32_t latest = head(h_);
    if (run && latest != kNone && nodes_[latest].pos + 1 == abs && b[cur - 1] == b[cur] &&
        nodes_[latest].run < kMaxRun) {
      nodes_[latest].pos = abs;
      ++nodes_[latest].run;
      return;
    }
    const int32_t k = static_cast<int32_t>(ring_);
    if (!lapped_) {
      // The ring's first round: the node is new.
      nodes_[k] = Node{};
      back_[k] = kNone;
    }
    if (ring_ == 0) {
      ring_ = reach_ - 1;
      lapped_ = true;
    } else {
      --ring_;
    }
    // Unlink: the chain is cut where the node stood, its older part orphaned.
    Node& nd = nodes_[k];
    if (back_[k] >= 0) {
      nodes_[back_[k]].next = kNone;
    } else if (back_[k] < kNone) {
      setHead(static_cast<uint32_t>(-back_[k] - 2), kNone);
    }
    if (nd.next != kNone) back_[nd.next] = kNone;
    const int32_t first = head(h_);  // k may have been this bucket's head
    nd.pos = abs;
    nd.run = 0;
    nd.lead = static_cast<uint16_t>(b[cur] | (b[cur + 1] << 8));
    nd.next = first;
    if (first != kNone) back_[first] = k;
    back_[k] = -static_cast<int32_t>(h_) - 2;  // the bucket head
    setHead(h_, k);
  }

  // Bucket heads are kept plus one: an untouched (zero) bucket is empty.
  int32_t head(uint32_t bucket) const { return heads_[bucket] - 1; }
  void setHead(uint32_t bucket, int32_t node) { heads_[bucket] = node + 1; }

  // Symbols and extra bits, now that the block's parse is final.
  void seal() override {
    WideItem* out = items();
    for (size_t n = 0; n < count_; ++n) {
      const Raw& r = raw_[n];
      if (r.len == 0) {
        out[n] = makeWideItem(r.byte, 0, 0, 1);
        ++be.freq[r.byte];
        continue;
      }
      unsigned m, bits = 0;
      uint64_t value = 0;
      if (r.len <= 34) {
        m = r.len - 3;
      } else {
        const uint32_t x = r.len - 3;
        const unsigned e = 31 - __builtin_clz(x);
        m = e + 27;
        bits = e;
        value = x - (1u << e);
      }
      const uint32_t v = r.dist - 1;
      int k = 0;
      while (v >= classes_.end(k)) ++k;
      const uint32_t before = static_cast<uint32_t>(std::min<uint64_t>(r.start, reach_));
      distanceBits(classes_, k, v - classes_.first[k], before, value, bits);
      const unsigned sym = 257 + 42 * k + m;
      out[n] = makeWideItem(sym, bits, value, r.len);
      ++be.freq[sym];
    }
    lastMatch_ = -1;  // a new block: no rule reaches back into this one
  }

  InputBuffer& in_;
  CompressError** err_;
  const Trace* trace_;
  Classes classes_;
  uint32_t reach_;
  uint64_t maxSteps_;
  uint32_t mode_;
  unsigned shift_ = 6;
  uint32_t mask_ = 0, h_ = 0, ring_ = 0;
  bool started_ = false;
  uint32_t copyLeft_ = 0;  // positions of the current item still ahead
  int64_t lastMatch_ = -1;
  Untouched<Raw> raw_;
  // Chain nodes, and what points at each node (a node, or -2 - bucket for a
  // bucket head; only needed to unlink).
  struct Node {
    uint64_t pos = kNoPos;  // stream offset
    int32_t next = kNone;   // next (older) node of the bucket
    uint16_t run = 0;       // positions before pos that start the same byte run
    uint16_t lead = 0;      // the first two bytes at pos
  };
  Untouched<Node> nodes_;
  Untouched<int32_t> back_;
  Untouched<int32_t> heads_;
  bool lapped_ = false;  // the ring has come round: every node was made
};

struct LzssParsed {
  uint32_t len = 0;  // 0: literal
  uint32_t dist = 0;
  uint8_t byte = 0;
};

class LzssDecoder final : public CopyingDecoder<LzssDecoder> {
 public:
  using Parsed = LzssParsed;
  LzssDecoder(OutputBuffer& out, CompressError** err, const Trace* trace, uint32_t w)
      : CopyingDecoder(out, err, trace, kMaxCopy), classes_(w) {}
  uint32_t reach() const { return classes_.reach; }

  // Reads the whole item; the distance's form depends on the bytes produced
  // so far, which parse() may read (it changes nothing).
  bool parse(unsigned sym, BitReader& r, Parsed& it) const {
    if (sym < 256) {
      it.len = 0;
      it.byte = static_cast<uint8_t>(sym);
      return true;
    }
    const unsigned c = sym - 257;
    const int k = static_cast<int>(c / 42);
    const unsigned m = c % 42;
    if (k >= classes_.count) return false;
    if (m < 32) {
      it.len = m + 3;
    } else {
      const unsigned e = m - 27;
      it.len = 3 + (1u << e) + r.bits(e);
    }
    r.refill();
    const uint32_t before =
        static_cast<uint32_t>(std::min<uint64_t>(produced_ + pendingWp_, classes_.reach));
    uint32_t v;
    if (before >= classes_.end(k)) {
      v = r.bits(classes_.bits[k]);
    } else {
      if (before <= classes_.first[k]) return false;  // no such distance yet
      const uint32_t u = before - classes_.first[k];
      if (u == 1) {
        v = 0;
      } else {
        const unsigned nb = 32 - __builtin_clz(u - 1);
        const uint32_t h = 1u << (nb - 1);
        v = r.bits(nb - 1);
        if (v >= 2 * h - u && r.bits(1) != 0) v += u - h;
      }
    }
    it.dist = classes_.first[k] + v + 1;
    return true;
  }

  // produced_ counts the bytes before the buffer's write position at enter;
  // pendingWp_ mirrors the local write position for parse().
  State enter() {
    startWp_ = out_.wp;
    pendingWp_ = 0;
    return CopyingDecoder::enter();
  }
  void leave(const State& st) {
    produced_ += st.wp - startWp_;
    pendingWp_ = 0;
    startWp_ = st.wp;
    CopyingDecoder::leave(st);
  }

  bool apply(State& st, const Parsed& it) {
    if (!room(st)) return false;
    if (it.len == 0) {
      st.o[st.wp++] = it.byte;
    } else {
      if (it.dist > st.wp) {
        bd_.markCorrupt(10);
        return false;
      }
      copyOverlapping(st.o + st.wp, it.dist, it.len);
      st.wp += it.len;
    }
    pendingWp_ = st.wp - startWp_;
    return true;
  }

 private:
  Classes classes_;
  uint64_t produced_ = 0;
  size_t startWp_ = 0, pendingWp_ = 0;
};

}  // namespace

std::unique_ptr<Encoder> makeLzssEncoder(const EncoderContext& c) {
  auto e = std::make_unique<LzssEncoder>(*c.in, c.trace, *c.params, c.err);
  if (!c.in->init(e->inputWorking(), e->reach(), 1, *c.err, *c.trace) || !e->init()) {
    return nullptr;
  }
  return e;
}

std::unique_ptr<Decoder> makeLzssDecoder(const DecoderContext& c, const uint8_t* params) {
  if (params[0] > 15) {
    setError(*c.err, CS_ERR_HEADER);
    return nullptr;
  }
  if (!withinDecoderLimit(lzssDecoderBytes(params), *c.err, *c.trace)) return nullptr;
  auto d = std::make_unique<LzssDecoder>(*c.out, c.err, c.trace, params[0] + 7u);
  if (!c.out->init(lzssDecoderBytes(params), d->reach(), 1, *c.err, *c.trace)) return nullptr;
  return d;
}

size_t lzssDecoderBytes(const uint8_t* params) {
  // R behind the write position, room for an undelivered frame and a copy.
  const size_t r = Classes(params[0] + 7u).reach;
  return std::max<size_t>(2 * r + 131072, kSlack) + kMaxControl + kMaxCopy + kCopySlack;
}

}  // namespace jxcompress
