// Method 11, LZX (this system's own format): context prediction as in LZP,
// but each context bucket remembers its V most recent positions (ways) and
// the symbol names the way and a length class. Both sides store every
// position, so the decoder rebuilds the encoder's buckets exactly.
//
// A bucket is a ring: slot j (0 = most recent) lies j places after the
// bucket's head, so storing a position moves the head instead of V - 1
// entries. Entries are buffer offsets plus one, kept modulo the window W
// (buffers move in multiples of W), as in LZP; 0, the state of fresh memory,
// is an empty slot.
#include <algorithm>
#include <cstring>

#include "agent/protocol/compress/huffman.h"
#include "agent/protocol/compress/lz_shared.h"
#include "agent/protocol/compress/staged.h"

namespace jxcompress {

namespace {

// Highest way count per lzxLengthLog 2..6.
constexpr uint32_t kMaxWays[7] = {0, 0, 46, 39, 28, 18, 10};

struct LzxGeometry {
  uint32_t order = 3, hashLog = 11, windowLog = 13, lengthLog = 2, ways = 46;
};

class WayTable {
 public:
  bool allocate(const LzxGeometry& g, CompressError* err, const Trace& trace) {
    spec_ = hashSpec(g.order, g.hashLog);
    ways_ = g.ways;
    wmask_ = static_cast<uint32_t>(lzpWindow(g.windowLog) - 1);
    if (!slots_.allocate(bytes(g) - buckets(), "CT1", err, trace)) return false;
    if (!heads_.allocate(buckets(), "CT2", err, trace)) return false;
    h_ = spec_.start;
    return true;
  }
  static size_t bytes(const LzxGeometry& g) {
    const size_t b = size_t{hashSpec(g.order, g.hashLog).mask} + 1;
    return b * g.ways * sizeof(uint32_t) + b;
  }

  uint32_t ways() const { return ways_; }
  // Entry of way j in the current bucket (0 when none).
  uint32_t way(uint32_t j) const {
    uint32_t k = heads_.data[h_] + j;
    if (k >= ways_) k -= ways_;
    return slot(h_)[k];
  }
  // Stores position i, whose byte is c, and advances the hash.
  void step(uint32_t c, size_t i) {
    uint8_t& head = heads_.data[h_];
    head = static_cast<uint8_t>(head == 0 ? ways_ - 1 : head - 1);
    slot(h_)[head] = static_cast<uint32_t>(i + 1);
    h_ = (c ^ (h_ << spec_.shift)) & spec_.mask;
  }
  uint32_t distance(uint32_t cur, uint32_t entry) const { return ((cur - entry) & wmask_) + 1; }

 private:
  size_t buckets() const { return size_t{spec_.mask} + 1; }
  uint32_t* slot(uint32_t h) const {
    return reinterpret_cast<uint32_t*>(slots_.data) + size_t{h} * ways_;
  }
  HashSpec spec_;
  uint32_t ways_ = 1, wmask_ = 0, h_ = 0;
  Block slots_, heads_;
};

class LzxEncoder final : public ItemEncoder<Item> {
 public:
  LzxEncoder(InputBuffer& in, const Trace* trace, const Params& p, CompressError** err)
      : ItemEncoder(trace, p), in_(in), err_(err), trace_(trace) {
    g_.order = p.contextCode;
    g_.hashLog = p.hashLog;
    g_.windowLog = p.windowLog;
    g_.lengthLog = p.lzxLengthLog;
    g_.ways = p.lzxWays;
  }
  bool init() { return allocateItems(*err_, *trace_) && table_.allocate(g_, *err_, *trace_); }

 private:
  void collect() override {
    collectFrom(in_, kLookahead, 32768, [this] { decide(); });
  }

  void decide() {
    const uint8_t* b = in_.data();
    const size_t end = in_.end;
    const size_t stop = in_.eof ? end : end - (kLookahead - 1);
    const bool tr = trace_->on('4');
    const uint32_t shortLengths = 1u << g_.lengthLog;
    const uint32_t V = table_.ways();
    Item* const items = this->items();
    size_t cur = in_.pos;
    while (cur < stop && count_ < blockItems_) {
      const uint32_t limit = static_cast<uint32_t>(std::min<size_t>(end - cur, kMaxMatch));
      uint32_t best = 0, bestWay = 0;
      for (uint32_t j = 0; j < V; ++j) {
        const uint32_t e = table_.way(j);
        if (e == 0) break;
        const uint32_t d = table_.distance(static_cast<uint32_t>(cur), e);
        const uint32_t n = matchLength(b + cur - d, b + cur, limit);
        if (n > best) {
          best = n;
          bestWay = j;
          if (n == limit) break;
        }
      }
      uint32_t len = 1;
      Item it;
      if (best >= 2) {
        len = best;
        if (tr) trace_->text("match %d bytes", static_cast<int>(len));
        if (len < shortLengths) {
          it = makeItem(257 + (len - 2) * V + bestWay, 0, 0, len);
        } else {
          const unsigned c = 31 - __builtin_clz(len);
          const unsigned code = shortLengths - 2 + c - g_.lengthLog;
          it = makeItem(257 + code * V + bestWay, c, len - (1u << c), len);
        }
      } else {
        it = makeItem(b[cur], 0, 0, 1);
      }
      ++be.freq[itemSymbol(it)];
      items[count_++] = it;
      for (size_t i = cur; i < cur + len; ++i) table_.step(b[i], i);
      cur += len;
    }
    in_.pos = cur;
  }

  InputBuffer& in_;
  CompressError** err_;
  const Trace* trace_;
  LzxGeometry g_;
  WayTable table_;
};

struct LzxParsed {
  uint32_t len = 0;  // 0: literal
  uint32_t way = 0;
  uint8_t byte = 0;
};

class LzxDecoder final : public CopyingDecoder<LzxDecoder> {
 public:
  using Parsed = LzxParsed;
  LzxDecoder(OutputBuffer& out, CompressError** err, const Trace* trace, const LzxGeometry& g)
      : CopyingDecoder(out, err, trace, kMaxMatch), g_(g) {
    shortLengths_ = 1u << g.lengthLog;
    codes_ = shortLengths_ - 2 + 14 - g.lengthLog + 1;
  }
  bool init(CompressError* err, const Trace& trace) { return table_.allocate(g_, err, trace); }

  bool parse(unsigned sym, BitReader& r, Parsed& it) const {
    if (sym < 256) {
      it.len = 0;
      it.byte = static_cast<uint8_t>(sym);
      return true;
    }
    const uint32_t c = sym - 257;
    const uint32_t code = c / g_.ways;
    if (code >= codes_) return false;
    it.way = c % g_.ways;
    uint32_t n = code + 2;
    if (n >= shortLengths_) {
      n = n + g_.lengthLog - shortLengths_;
      it.len = (1u << n) + r.bits(n);
    } else {
      it.len = n;
    }
    return true;
  }

  bool apply(State& st, const Parsed& it) {
    if (!room(st)) return false;
    const size_t wp = st.wp;
    if (it.len == 0) {
      st.o[wp] = it.byte;
      table_.step(it.byte, wp);
      st.wp = wp + 1;
      return true;
    }
    const uint32_t entry = table_.way(it.way);
    if (entry == 0) {
      bd_.markCorrupt(11);
      return false;
    }
    const uint32_t d = table_.distance(static_cast<uint32_t>(wp), entry);
    if (d > wp) {
      bd_.markCorrupt(10);
      return false;
    }
    copyOverlapping(st.o + wp, d, it.len);
    for (size_t i = wp; i < wp + it.len; ++i) table_.step(st.o[i], i);
    st.wp = wp + it.len;
    return true;
  }

 private:
  LzxGeometry g_;
  WayTable table_;
  uint32_t shortLengths_ = 4, codes_ = 0;
};

}  // namespace

std::unique_ptr<Encoder> makeLzxEncoder(const EncoderContext& c) {
  const size_t w = lzpWindow(c.params->windowLog);
  if (!c.in->init(2 * w + 32768, w, w, *c.err, *c.trace)) return nullptr;
  auto e = std::make_unique<LzxEncoder>(*c.in, c.trace, *c.params, c.err);
  if (!e->init()) return nullptr;
  return e;
}

void lzxHeader(const Params& p, uint8_t* out) {
  out[0] = static_cast<uint8_t>((p.lzxLengthLog << 4) | p.contextCode);
  out[1] = static_cast<uint8_t>(((p.hashLog - 1) << 4) | (p.windowLog - 1));
  out[2] = static_cast<uint8_t>(p.lzxWays);
}

namespace {
LzxGeometry lzxGeometry(const uint8_t* params) {
  LzxGeometry g;
  g.lengthLog = params[0] >> 4;
  g.order = params[0] & 15;
  g.hashLog = (params[1] >> 4) + 1;
  g.windowLog = (params[1] & 15) + 1;
  g.ways = params[2];
  return g;
}
size_t lzxOutSize(const LzxGeometry& g) {
  return std::max(3 * lzpWindow(g.windowLog), kSlack) + 65536;
}
}  // namespace

size_t lzxDecoderBytes(const uint8_t* params) {
  const LzxGeometry g = lzxGeometry(params);
  return lzxOutSize(g) + WayTable::bytes(g);
}

std::unique_ptr<Decoder> makeLzxDecoder(const DecoderContext& c, const uint8_t* params) {
  const LzxGeometry g = lzxGeometry(params);
  if (g.lengthLog < 2 || g.lengthLog > 6 || g.order < 2 || g.order > 4 || g.ways == 0 ||
      g.ways > kMaxWays[g.lengthLog]) {
    setError(*c.err, CS_ERR_HEADER);
    return nullptr;
  }
  if (!withinDecoderLimit(lzxDecoderBytes(params), *c.err, *c.trace)) return nullptr;
  auto d = std::make_unique<LzxDecoder>(*c.out, c.err, c.trace, g);
  if (!d->init(*c.err, *c.trace)) return nullptr;
  const size_t w = lzpWindow(g.windowLog);
  if (!c.out->init(lzxOutSize(g), w, w, *c.err, *c.trace)) return nullptr;
  return d;
}

}  // namespace jxcompress
