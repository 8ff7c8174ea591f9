// Method 9, LZP: every position looks up where its context (the preceding
// two to four bytes, hashed) last occurred, in one or two tables of different
// orders; when the bytes that followed there match the bytes ahead, a match
// length is coded instead of the bytes. Both sides store every position in
// both tables, so the decoder rebuilds the encoder's tables exactly.
//
// Table entries are buffer offsets. Buffers move in multiples of the window
// W, so an entry keeps its value modulo W; the match source is the position
// with that remainder within the W bytes before the current one. Entries of
// the encoder and the decoder therefore differ in value but always name the
// same source.
#include <algorithm>
#include <cstring>

#include "agent/protocol/compress/huffman.h"
#include "agent/protocol/compress/lz_shared.h"
#include "agent/protocol/compress/staged.h"

namespace jxcompress {

namespace {

constexpr uint32_t kMaxMatch = 32767;
constexpr size_t kLookahead = 32767;

// Orders of table 1 and table 2 (0: none) by contextCode 2..10.
constexpr uint8_t kOrder1[11] = {0, 0, 2, 3, 4, 2, 3, 3, 4, 4, 4};
constexpr uint8_t kOrder2[11] = {0, 0, 0, 0, 0, 1, 1, 2, 1, 2, 3};

// The two context tables with their hashes; the same on both sides. An entry
// holds a position plus one plus the table's base: an entry at or below the
// base (0 in fresh memory) is an empty bucket. A table an earlier stream used
// comes back with its base past that stream's entries, so tables are never
// cleared and a short stream touches no fresh page. The base is a multiple
// of the window, so an entry keeps the position's value modulo the window.
struct Tables {
  HashSpec spec1, spec2;
  bool two = false;
  Block b1, b2;
  uint32_t* t1 = nullptr;
  uint32_t* t2 = nullptr;
  uint32_t h1 = 0, h2 = 0;
  uint32_t wmask = 0;
  uint32_t base = 0;

  void setup(uint32_t contextCode, uint32_t hashLog, uint32_t windowLog) {
    spec1 = hashSpec(kOrder1[contextCode], hashLog);
    two = kOrder2[contextCode] != 0;
    if (two) spec2 = hashSpec(kOrder2[contextCode], hashLog);
    wmask = static_cast<uint32_t>(lzpWindow(windowLog) - 1);
  }
  size_t bytes() const {
    return (size_t{spec1.mask} + 1 + (two ? size_t{spec2.mask} + 1 : 0)) * sizeof(uint32_t);
  }
  // `capacity`: the size of the buffer whose offsets the entries hold.
  bool allocate(size_t capacity, CompressError* err, const Trace& trace) {
    const uint64_t window = uint64_t{wmask} + 1;
    const uint64_t span = (capacity + 1 + window - 1) / window * window;
    if (!b1.allocateTable((size_t{spec1.mask} + 1) * 4, window, span, "CT1", err, trace)) {
      return false;
    }
    if (two && !b2.allocateTable((size_t{spec2.mask} + 1) * 4, window, span, "CT2", err, trace)) {
      return false;
    }
    // Both tables take the higher base: their entries must agree on it.
    base = two ? std::max(b1.tableBase, b2.tableBase) : b1.tableBase;
    b1.tableBase = base;
    if (two) b2.tableBase = base;
    t1 = reinterpret_cast<uint32_t*>(b1.data);
    t2 = two ? reinterpret_cast<uint32_t*>(b2.data) : nullptr;
    h1 = spec1.start;
    h2 = spec2.start;
    return true;
  }

  // The default open code (context code 9, hashLog 11) gets shifts and
  // masks as constants: orders 4 and 2, 2^20 and 2^16 buckets.
  bool isDefault() const {
    return two && spec1.shift == 5 && spec1.mask == 0xFFFFF && spec2.shift == 8 &&
           spec2.mask == 0xFFFF;
  }

  // The hot state of a pass over the data: table pointers and hashes in
  // locals (byte stores elsewhere cannot force reloads), shifts and masks as
  // constants for the default open code.
  template <bool Two, bool Default>
  struct Cursor {
    uint32_t* t1;
    uint32_t* t2;
    uint32_t x1, x2;  // hashes of the current position
    unsigned sh1, sh2;
    uint32_t mk1, mk2, wmask;
    uint32_t base;  // entries at or below it are empty

    unsigned s1() const { return Default ? 5 : sh1; }
    unsigned s2() const { return Default ? 8 : sh2; }
    uint32_t m1() const { return Default ? 0xFFFFF : mk1; }
    uint32_t m2() const { return Default ? 0xFFFF : mk2; }
    uint32_t next1(uint32_t h, uint32_t c) const { return (c ^ (h << s1())) & m1(); }
    uint32_t next2(uint32_t h, uint32_t c) const { return (c ^ (h << s2())) & m2(); }

    // Distance (1..W) of the source that entry e names for position p.
    uint32_t distance(size_t p, uint32_t e) const {
      return ((static_cast<uint32_t>(p) - e) & wmask) + 1;
    }
    // Stores position i, whose byte is c, and advances the hashes.
    void step(uint32_t c, size_t i) {
      const uint32_t entry = static_cast<uint32_t>(i + 1) + base;
      t1[x1] = entry;
      x1 = next1(x1, c);
      if (Two) {
        t2[x2] = entry;
        x2 = next2(x2, c);
      }
    }
  };
  template <bool Two, bool Default>
  Cursor<Two, Default> cursor() const {
    return Cursor<Two, Default>{t1,          t2,         h1,         h2,    spec1.shift,
                                spec2.shift, spec1.mask, spec2.mask, wmask, base};
  }
  template <class C>
  void save(const C& c) {
    h1 = c.x1;
    h2 = c.x2;
  }
};

// The encoder's pass: besides the current hashes it runs table 1's hash
// kAhead bytes ahead and prefetches that bucket for the store: table 1 is far
// larger than the caches, and its stores would otherwise miss one after
// another (table 2 has at most 2^16 buckets). Prefetching the match sources
// as well was tried: the extra fetches cost more than they saved.
template <bool Two, bool Default>
struct EncodeCursor : Tables::Cursor<Two, Default> {
  static constexpr size_t kAhead = 20;
  uint32_t y1 = 0;

  void ahead(const uint8_t* b, size_t i) {
    y1 = this->next1(y1, b[i + kAhead]);
    __builtin_prefetch(this->t1 + y1, 1);
  }
  // Position i (with `known` bytes valid) and the prefetch ahead of it.
  void one(const uint8_t* b, size_t i, size_t known) {
    this->step(b[i], i);
    if (i + kAhead < known) ahead(b, i);
  }
  // Positions [from, to).
  void run(const uint8_t* b, size_t from, size_t to, size_t known) {
    size_t i = from;
    const size_t split = known > kAhead ? std::min(to, known - kAhead) : from;
    for (; i < split; ++i) {
      this->step(b[i], i);
      ahead(b, i);
    }
    for (; i < to; ++i) this->step(b[i], i);
  }
  // Starts the hash ahead at position `from`.
  void start(const uint8_t* b, size_t from, size_t known) {
    y1 = this->x1;
    for (size_t i = from; i < from + kAhead && i < known; ++i) y1 = this->next1(y1, b[i]);
  }
};

class LzpEncoder final : public ItemEncoder<Item> {
 public:
  LzpEncoder(InputBuffer& in, const Trace* trace, const Params& p, CompressError** err)
      : ItemEncoder(trace, p), in_(in), err_(err), trace_(trace) {
    tables_.setup(p.contextCode, p.hashLog, p.windowLog);
  }
  bool init() {
    return allocateItems(*err_, *trace_) && tables_.allocate(in_.capacity(), *err_, *trace_);
  }

 private:
  void collect() override {
    collectFrom(in_, kLookahead, 32768, [this] {
      if (tables_.isDefault()) {
        decide<true, true>();
      } else if (tables_.two) {
        decide<true, false>();
      } else {
        decide<false, false>();
      }
    });
  }

  // Decides items while enough bytes lie ahead (all of them after the end).
  template <bool Two, bool Default>
  void decide() {
    const uint8_t* b = in_.data();
    const size_t end = in_.end;
    const size_t stop = in_.eof ? end : end - (kLookahead - 1);
    Item* const items = this->items();
    const bool tr = trace_->on('4');
    size_t cur = in_.pos;
    size_t n = count_;
    EncodeCursor<Two, Default> c{tables_.cursor<Two, Default>()};
    c.start(b, cur, end);
    while (cur < stop && n < blockItems_) {
      const uint32_t limit = static_cast<uint32_t>(std::min<size_t>(end - cur, kMaxMatch));
      uint32_t len1 = 0, len2 = 0, d1 = 0;
      const uint32_t e1 = c.t1[c.x1];
      if (e1 > c.base) {
        d1 = c.distance(cur, e1);
        len1 = matchLength(b + cur - d1, b + cur, limit);
      }
      if (Two) {
        const uint32_t e2 = c.t2[c.x2];
        if (e2 > c.base) {
          // Both contexts often name the same source.
          const uint32_t d2 = c.distance(cur, e2);
          len2 = d2 == d1 ? len1 : matchLength(b + cur - d2, b + cur, limit);
        }
      }
      unsigned sym, bits = 0, len = 1;
      uint32_t extra = 0;
      if (len1 >= 2 || len2 >= 2) {
        // On equal lengths table 2 wins.
        const bool second = Two && len2 >= len1;
        len = second ? len2 : len1;
        const unsigned base = second ? 328 : 256;
        if (len < 64) {
          sym = base + len;
        } else {
          const unsigned e = 31 - __builtin_clz(len);
          sym = base + 58 + e;
          bits = e;
          extra = len - (1u << e);
        }
        if (tr) {
          if (Two) {
            trace_->text("match%d %d bytes", second ? 2 : 1, len);
          } else {
            trace_->text("match %d bytes", len);
          }
        }
      } else {
        sym = b[cur];
      }
      ++be.freq[sym];
      items[n++] = makeItem(sym, bits, extra, len);
      if (len == 1) {
        c.one(b, cur, end);
      } else {
        c.run(b, cur, cur + len, end);
      }
      cur += len;
    }
    tables_.save(c);
    in_.pos = cur;
    count_ = n;
  }

  InputBuffer& in_;
  CompressError** err_;
  const Trace* trace_;
  Tables tables_;
};

struct LzpParsed {
  uint32_t len = 0;  // 0: literal
  uint8_t table = 1;
  uint8_t byte = 0;
};

// What a match symbol says: base length, extra bits and table (0: invalid).
struct MatchInfo {
  uint16_t base = 0;
  uint8_t bits = 0;
  uint8_t table = 0;
};

// The decoder, compiled for one table or two and for the default open code.
class LzpDecoderBase : public Decoder {
 public:
  Tables tables;
  virtual void start() = 0;
};

template <bool Two, bool Default>
class LzpDecoder final : public LzpDecoderBase {
 public:
  using Parsed = LzpParsed;
  LzpDecoder(OutputBuffer& out, CompressError** err, const Trace* trace)
      : out_(out), err_(err), bd_(trace, err) {}

  void start() override {
    // Symbols 258..400; 257 and 329 would be matches of one byte.
    for (unsigned sym = 258; sym <= 400; ++sym) {
      const unsigned s = (sym - 257) % 72;
      if (s == 0) continue;
      MatchInfo& m = info_[sym - 256];
      m.table = (Two && sym > 328) ? 2 : 1;
      if (s <= 62) {
        m.base = static_cast<uint16_t>(s + 1);
      } else {
        m.bits = static_cast<uint8_t>(s - 57);
        m.base = static_cast<uint16_t>(1u << m.bits);
      }
    }
  }

  void write(const uint8_t* data, size_t n) override { bd_.feed(*this, data, n); }

  bool parse(unsigned sym, BitReader& r, Parsed& it) const {
    if (sym < 256) {
      it.len = 0;
      it.byte = static_cast<uint8_t>(sym);
      return true;
    }
    if (sym > 400) return false;
    const MatchInfo m = info_[sym - 256];
    it.table = m.table;
    it.len = m.base + r.bits(m.bits);
    return m.table != 0;
  }

  // The decoding loop keeps the output and hash state in a local copy.
  struct State {
    uint8_t* o;
    size_t wp, limit;
    Tables::Cursor<Two, Default> c;
  };
  State enter() const {
    return State{out_.data(), out_.wp, out_.capacity() - (kMaxMatch + kCopySlack),
                 tables.cursor<Two, Default>()};
  }
  void leave(const State& st) {
    out_.wp = st.wp;
    tables.save(st.c);
  }

  bool apply(State& st, const Parsed& it) {
    if (st.wp > st.limit) {
      leave(st);
      out_.reserve(kMaxMatch + kCopySlack);
      if ((*err_)->number != 0) return false;
      st = enter();
    }
    const size_t wp = st.wp;
    if (it.len == 0) {
      st.o[wp] = it.byte;
      st.c.step(it.byte, wp);
      __builtin_prefetch(st.c.t1 + st.c.x1, 1);
      if (Two) __builtin_prefetch(st.c.t2 + st.c.x2, 1);
      st.wp = wp + 1;
      return true;
    }
    const uint32_t entry = it.table == 2 ? st.c.t2[st.c.x2] : st.c.t1[st.c.x1];
    if (entry <= st.c.base) {
      bd_.markCorrupt(Two ? 12 : 11);
      return false;
    }
    const uint32_t d = st.c.distance(wp, entry);
    if (d > wp) {
      bd_.markCorrupt(10);
      return false;
    }
    const size_t end = wp + it.len;
    copyOverlapping(st.o + wp, d, it.len);
    for (size_t i = wp; i < end; ++i) st.c.step(st.o[i], i);
    __builtin_prefetch(st.c.t1 + st.c.x1, 1);
    if (Two) __builtin_prefetch(st.c.t2 + st.c.x2, 1);
    st.wp = end;
    return true;
  }

 private:
  OutputBuffer& out_;
  CompressError** err_;
  BlockDecoder bd_;
  MatchInfo info_[145];
};

}  // namespace

size_t lzpWindow(uint32_t windowLog) { return size_t{4096} << windowLog; }

std::unique_ptr<Encoder> makeLzpEncoder(const EncoderContext& c) {
  const size_t w = lzpWindow(c.params->windowLog);
  if (!c.in->init(2 * w + 32768, w, w, *c.err, *c.trace)) return nullptr;
  auto e = std::make_unique<LzpEncoder>(*c.in, c.trace, *c.params, c.err);
  if (!e->init()) return nullptr;
  return e;
}

namespace {
// The decoder's geometry from the two parameter bytes (contextCode checked).
struct LzpGeometry {
  uint32_t contextCode, hashLog, windowLog;
  size_t window, outSize;
};
LzpGeometry lzpGeometry(const uint8_t* params) {
  LzpGeometry g{params[0], (params[1] >> 4) + 1u, (params[1] & 15) + 1u, 0, 0};
  g.window = lzpWindow(g.windowLog);
  // The output keeps W behind the write position, room for an undelivered
  // frame and one match.
  g.outSize = std::max(3 * g.window, kSlack) + 65536;
  return g;
}
}  // namespace

size_t lzpDecoderBytes(const uint8_t* params) {
  const LzpGeometry g = lzpGeometry(params);
  Tables t;
  t.setup(g.contextCode, g.hashLog, g.windowLog);
  return g.outSize + t.bytes();
}

std::unique_ptr<Decoder> makeLzpDecoder(const DecoderContext& c, const uint8_t* params) {
  if (params[0] < 2 || params[0] > 10) {
    setError(*c.err, CS_ERR_HEADER);
    return nullptr;
  }
  const LzpGeometry g = lzpGeometry(params);
  if (!withinDecoderLimit(lzpDecoderBytes(params), *c.err, *c.trace)) return nullptr;
  Tables probe;
  probe.setup(g.contextCode, g.hashLog, g.windowLog);
  std::unique_ptr<LzpDecoderBase> d;
  if (probe.isDefault()) {
    d = std::make_unique<LzpDecoder<true, true>>(*c.out, c.err, c.trace);
  } else if (probe.two) {
    d = std::make_unique<LzpDecoder<true, false>>(*c.out, c.err, c.trace);
  } else {
    d = std::make_unique<LzpDecoder<false, false>>(*c.out, c.err, c.trace);
  }
  d->tables.setup(g.contextCode, g.hashLog, g.windowLog);
  d->start();
  if (!d->tables.allocate(g.outSize, *c.err, *c.trace)) return nullptr;
  if (!c.out->init(g.outSize, g.window, g.window, *c.err, *c.trace)) return nullptr;
  return d;
}

}  // namespace jxcompress
