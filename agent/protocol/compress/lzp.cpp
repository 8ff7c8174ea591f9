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
#include <atomic>
#include <cstring>

#include "agent/protocol/compress/huffman.h"
#include "agent/protocol/compress/lz_shared.h"
#include "agent/protocol/compress/staged.h"

namespace jxcompress {

namespace {

// Orders of table 1 and table 2 (0: none) by contextCode 2..10.
constexpr uint8_t kOrder1[11] = {0, 0, 2, 3, 4, 2, 3, 3, 4, 4, 4};
constexpr uint8_t kOrder2[11] = {0, 0, 0, 0, 0, 1, 1, 2, 1, 2, 3};

// The two context tables with their hashes; the same on both sides. An entry
// holds a position plus one plus the table's base: an entry at or below the
// base (0 in fresh memory) is an empty bucket. A table an earlier stream used
// comes back with its base past that stream's entries, so tables are never
// cleared and a short stream touches no fresh page. The base is a multiple
// of the window, so an entry keeps the position's value modulo the window.
// The decoder's entries are that number (Entry uint32_t); the encoder's carry
// the two bytes at the position above it (Entry uint64_t, see EncodeCursor).
template <class Entry>
struct Tables {
  HashSpec spec1, spec2;
  bool two = false;
  Block b1, b2;
  Entry* t1 = nullptr;
  Entry* t2 = nullptr;
  uint32_t h1 = 0, h2 = 0;
  uint32_t wmask = 0;
  uint32_t base = 0;
  uint64_t span = 0;  // what one stream's entries add to the base

  void setup(uint32_t contextCode, uint32_t hashLog, uint32_t windowLog) {
    spec1 = hashSpec(kOrder1[contextCode], hashLog);
    two = kOrder2[contextCode] != 0;
    if (two) spec2 = hashSpec(kOrder2[contextCode], hashLog);
    wmask = static_cast<uint32_t>(lzpWindow(windowLog) - 1);
  }
  size_t bytes() const {
    return (size_t{spec1.mask} + 1 + (two ? size_t{spec2.mask} + 1 : 0)) * sizeof(Entry);
  }
  // `capacity`: the size of the buffer whose offsets the entries hold.
  bool allocate(size_t capacity, CompressError* err, const Trace& trace) {
    const uint64_t window = uint64_t{wmask} + 1;
    span = (capacity + 1 + window - 1) / window * window;
    if (!b1.allocateTable((size_t{spec1.mask} + 1) * sizeof(Entry), window, span, "CT1", err,
                          trace)) {
      return false;
    }
    if (two && !b2.allocateTable((size_t{spec2.mask} + 1) * sizeof(Entry), window, span, "CT2", err,
                                 trace)) {
      return false;
    }
    // Both tables take the higher base: their entries must agree on it.
    setBase(two ? std::max(b1.tableBase, b2.tableBase) : b1.tableBase);
    t1 = reinterpret_cast<Entry*>(b1.data);
    t2 = two ? reinterpret_cast<Entry*>(b2.data) : nullptr;
    h1 = spec1.start;
    h2 = spec2.start;
    return true;
  }
  // Empties every bucket at once: the base moves past every entry stored
  // (the pool then hands the tables on past the new base).
  void forget() {
    uint64_t next = uint64_t{base} + span;
    if (next + span > UINT32_MAX) {
      std::memset(b1.data, 0, b1.size);
      if (two) std::memset(b2.data, 0, b2.size);
      next = 0;
    }
    setBase(static_cast<uint32_t>(next));
  }
  void setBase(uint32_t b) {
    base = b1.tableBase = b;
    if (two) b2.tableBase = b;
  }

  // The default open code (context code 9, hashLog 11) gets shifts and
  // masks as constants: orders 4 and 2, 2^20 and 2^16 buckets.
  bool isDefault() const {
    return two && spec1.shift == 5 && spec1.mask == 0xFFFFF && spec2.shift == 8 &&
           spec2.mask == 0xFFFF;
  }
  // Bytes after which a hash no longer depends on its value before them.
  unsigned memory() const {
    auto bytesOf = [](const HashSpec& h) {
      const unsigned bits = 32 - __builtin_clz(h.mask);  // mask + 1 is 2^bits
      return (bits + h.shift - 1) / h.shift;
    };
    return two ? std::max(bytesOf(spec1), bytesOf(spec2)) : bytesOf(spec1);
  }

  // The hot state of a pass over the data: table pointers and hashes in
  // locals (byte stores elsewhere cannot force reloads), shifts and masks as
  // constants for the default open code.
  template <bool Two, bool Default>
  struct Cursor {
    Entry* t1;
    Entry* t2;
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
    uint32_t entryAt(size_t i) const { return static_cast<uint32_t>(i + 1) + base; }
    // Stores v for the position whose byte is c, and advances the hashes.
    void store(uint32_t c, Entry v) {
      t1[x1] = v;
      x1 = next1(x1, c);
      if (Two) {
        t2[x2] = v;
        x2 = next2(x2, c);
      }
    }
    void advance(uint32_t c) {
      x1 = next1(x1, c);
      if (Two) x2 = next2(x2, c);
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

inline uint32_t load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// A cursor whose runs of stores run table 1's hash kAhead bytes ahead and
// prefetch that bucket: table 1 is far larger than the caches, and its
// stores would otherwise miss one after another (table 2 has at most 2^16
// buckets).
template <class Entry, bool Two, bool Default>
struct AheadCursor : Tables<Entry>::template Cursor<Two, Default> {
  static constexpr size_t kAhead = 20;
  uint32_t y1 = 0;
  void ahead(const uint8_t* b, size_t i) {
    y1 = this->next1(y1, b[i + kAhead]);
    __builtin_prefetch(this->t1 + y1, 1);
  }
  // Starts the hash ahead at position `from` (`known` bytes valid).
  void start(const uint8_t* b, size_t from, size_t known) {
    y1 = this->x1;
    for (size_t i = from; i < from + kAhead && i < known; ++i) y1 = this->next1(y1, b[i]);
  }
  // Positions [from, to) of b, each stored by put(i), after start().
  template <class Put>
  void run(const uint8_t* b, size_t from, size_t to, size_t known, Put put) {
    size_t i = from;
    const size_t split = known > kAhead ? std::min(to, known - kAhead) : from;
    for (; i < split; ++i) {
      put(i);
      ahead(b, i);
    }
    for (; i < to; ++i) put(i);
  }
};

// The encoder's pass. An entry carries, above the position, the two bytes
// that follow it: a candidate whose bytes differ from the two ahead cannot
// give a match (at least two bytes), and is dismissed without loading its
// source, a cache miss most of the time (a source lies anywhere in the
// window). Only the ratio depends on such a dismissal, since a match is
// always measured on the source itself: an entry older than the window
// names another source than the one its bytes came from.
template <bool Two, bool Default>
struct EncodeCursor : AheadCursor<uint64_t, Two, Default> {
  // Stores position i of b.
  void put(const uint8_t* b, size_t i) {
    this->store(b[i], this->entryAt(i) | uint64_t{load16(b + i)} << 32);
  }
  // Position i (with `known` bytes valid) and the prefetch ahead of it.
  void one(const uint8_t* b, size_t i, size_t known) {
    put(b, i);
    if (i + this->kAhead < known) this->ahead(b, i);
  }
  // Positions [from, to).
  void run(const uint8_t* b, size_t from, size_t to, size_t known) {
    AheadCursor<uint64_t, Two, Default>::run(b, from, to, known, [&](size_t i) { put(b, i); });
  }
};

// True when a sample of the `n` bytes at p looks compressible: its order-2
// (collision) entropy below 7.5 bits per byte, told by the pairs of equal
// bytes among 256 taken in four pieces across the bytes (random bytes give
// 127.5 pairs on average with a spread of about 11, the threshold is 180;
// text gives a thousand and more).
bool looksCompressible(const uint8_t* p, size_t n) {
  constexpr size_t kSample = 256, kPieces = 4;
  uint16_t count[256] = {};
  uint32_t pairs = 0;
  size_t taken = 0;
  if (n <= kSample) {
    for (size_t i = 0; i < n; ++i) pairs += count[p[i]]++;
    taken = n;
  } else {
    const size_t piece = kSample / kPieces, step = n / kPieces;
    for (size_t k = 0; k < kPieces; ++k) {
      const uint8_t* q = p + k * step;
      for (size_t i = 0; i < piece; ++i) pairs += count[q[i]]++;
    }
    taken = kSample;
  }
  // Sum of p^2 above 2^-7.5.
  return pairs * 2.0 > 0.0055243 * static_cast<double>(taken) * static_cast<double>(taken - 1);
}

// Input the model cannot shrink (compressed or encrypted data, random bytes)
// is sent as literals under the byte table, block after block, without the
// model's work: no lookups, no table stores. The decoder stores every
// position all the same, so before the model codes again the encoder brings
// its tables back to what the decoder holds: it stores the skipped positions
// again. After a raw stretch longer than the window it empties the tables
// instead (an empty bucket only costs a match the decoder could have
// followed); the buffer still keeps the window behind, so that the model,
// once back, stores the last window again and matches into it.
//
// A block goes raw when the model's block before it coded to 98% or more of
// its bytes. A raw block first looks at a sample of its bytes, which may
// bring the model back; should the model then fail at once, the next samples
// are skipped for 1, 3, 7 ... up to 1023 blocks, so that data at the
// threshold does not pay the stores again and again.
//
// Byte statistics never bring the model back on a repeat of random bytes,
// so a raw block also probes an index of sparse anchors (8 bytes hashed at
// every stream offset that is a multiple of kAnchorStep, kept once the
// stream has gone raw): a block whose first bytes really repeat bytes
// within the window brings the model back as a compressible sample does.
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
    for (;;) {
      // A raw block takes what lies ahead (so that the buffer never moves
      // bytes not yet read); the model decides with a lookahead.
      if (!in_.eof && in_.ahead() < (rawMode_ ? 1 : kLookahead)) {
        in_.refill(32768);
        continue;
      }
      if (in_.ahead() == 0) return;
      if (!inBlock_) {
        if (startBlock()) return;  // a raw block
        inBlock_ = true;
        if (!in_.eof && in_.ahead() < kLookahead) continue;  // the model is back
      }
      if (tables_.isDefault()) {
        decide<true, true>();
      } else if (tables_.two) {
        decide<true, false>();
      } else {
        decide<false, false>();
      }
      if (count_ >= blockItems_) {
        inBlock_ = false;
        return;
      }
    }
  }

  uint64_t at() const { return in_.base + in_.pos; }
  size_t window() const { return size_t{tables_.wmask} + 1; }

  static constexpr size_t kAnchorStep = 128;  // also the positions a probe tries
  static constexpr size_t kAnchorCheck = 32;  // bytes a hit must really repeat

  uint32_t anchorSlot(const uint8_t* p) const {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return static_cast<uint32_t>((v * 0x9E3779B97F4A7C15ull) >> (64 - anchorBits_));
  }
  // A slot names the stream that stored it (a count, the same again only
  // after 2^32 streams): the index comes from the pool uncleared (a fresh
  // mapping's page faults cost more than the raw blocks of a stream of
  // several MB), and a stream's bytes must not depend on the streams before
  // it. The offset is held divided by kAnchorStep, modulo 2^32 (a source
  // lies within the window: the rest follows from the current offset). 8
  // bytes a slot and an anchor every 128 bytes keep the index in a cache
  // near the core: its stores were most of what it cost.
  struct AnchorSlot {
    uint32_t stamp, step;
  };
  static std::atomic<uint32_t> stamps_;

  // The index, made when the stream first goes raw: a slot per anchor of a
  // window (at most 2^15), starting with the anchors of the window behind.
  // Without memory the encoder just goes without it.
  void openIndex() {
    const size_t slots = std::clamp<size_t>(window() / kAnchorStep, 1024, 32768);
    CompressError ignored{};
    if (!anchors_.allocate(slots * sizeof(AnchorSlot), "anchors", &ignored, *trace_, SIZE_MAX,
                           Block::Fill::kAny)) {
      return;
    }
    anchorBits_ = static_cast<unsigned>(__builtin_ctzll(slots));
    stamp_ = stamps_.fetch_add(1, std::memory_order_relaxed);
    indexed_ = at() - std::min<uint64_t>(in_.pos, window());
  }
  // Indexes the anchors before `to` whose 8 bytes the buffer holds.
  void indexTo(uint64_t to) {
    auto* slots = reinterpret_cast<AnchorSlot*>(anchors_.data);
    uint64_t s = (std::max(indexed_, in_.base) + kAnchorStep - 1) / kAnchorStep * kAnchorStep;
    const uint64_t known = in_.base + in_.end;
    for (; s < to && s + 8 <= known; s += kAnchorStep) {
      slots[anchorSlot(in_.data() + (s - in_.base))] =
          AnchorSlot{stamp_, static_cast<uint32_t>(s / kAnchorStep)};
    }
    indexed_ = s;
  }
  // True when one of the kAnchorStep positions at the current one meets an
  // anchor within the window whose bytes it repeats: whatever the distance,
  // one of them lies on an anchor of the earlier copy.
  bool repeatsAnchor() const {
    const auto* slots = reinterpret_cast<const AnchorSlot*>(anchors_.data);
    const uint8_t* b = in_.data();
    for (size_t k = 0; k < kAnchorStep && in_.pos + k + kAnchorCheck <= in_.end; ++k) {
      const AnchorSlot e = slots[anchorSlot(b + in_.pos + k)];
      const uint64_t q = at() + k, qs = q / kAnchorStep;
      const uint64_t from =
          (qs - static_cast<uint32_t>(static_cast<uint32_t>(qs) - e.step)) * kAnchorStep;
      if (e.stamp != stamp_ || from >= q || q - from > window() || from < in_.base) continue;
      if (std::memcmp(b + (from - in_.base), b + in_.pos + k, kAnchorCheck) == 0) return true;
    }
    return false;
  }

  // Before a block: judges the block before, and either hands over a raw
  // block (true) or readies the model.
  bool startBlock() {
    if (!rawMode_ && modelled_) {
      const uint64_t bytes = at() - blockFrom_;
      const uint64_t bits = be.lastBlockBits() + extraBits_;
      if (bits * 50 >= bytes * 8 * 49) {
        rawMode_ = true;
        rawFrom_ = at();
        if (trial_) {
          fails_ = std::min(fails_ + 1, 10u);
          skip_ = (size_t{1} << fails_) - 1;
        }
      } else {
        fails_ = 0;
      }
      trial_ = false;
    }
    modelled_ = false;
    const size_t chunk = std::min(in_.ahead(), blockItems_);
    if (!started_) {
      // A stream whose first whole block looks like random bytes starts raw
      // (the sample is not taken twice).
      started_ = true;
      if (chunk == blockItems_ && !looksCompressible(in_.data() + in_.pos, chunk)) {
        rawMode_ = true;
        rawFrom_ = at();
        skip_ = 1;
      }
    }
    if (rawMode_ && !dropped_ && at() - rawFrom_ > window()) {
      // The tables will be emptied before the model codes again (the
      // buffer keeps the window behind: a repeat may match into it).
      dropped_ = true;
      tables_.forget();
    }
    if (rawMode_ && anchors_.data == nullptr) openIndex();
    if (anchors_.data != nullptr) indexTo(at());
    if (rawMode_) {
      if (skip_ == 0 && (looksCompressible(in_.data() + in_.pos, chunk) ||
                         (anchors_.data != nullptr && repeatsAnchor()))) {
        resume();
      } else {
        if (skip_ != 0) --skip_;
        raw_ = in_.data() + in_.pos;
        rawLen_ = chunk;
        in_.pos += chunk;
        return true;
      }
    }
    modelled_ = true;
    blockFrom_ = at();
    extraBits_ = 0;
    return false;
  }

  // Brings the tables back to what the decoder holds at the current
  // position after a raw stretch.
  void resume() {
    rawMode_ = false;
    trial_ = true;
    const size_t w = window();
    const size_t cur = in_.pos;
    size_t from;
    if (!dropped_) {
      // The buffer keeps a window behind the position: all of it is here,
      // and the hashes are those saved where it began.
      from = static_cast<size_t>(rawFrom_ - in_.base);
    } else {
      dropped_ = false;
      // At most the last window of what the buffer still holds; its first
      // positions from the bytes before them (it holds at least that many).
      const size_t m = tables_.memory();
      from = std::min(cur, std::max(cur > w ? cur - w : 0, m));
      tables_.h1 = tables_.spec1.start;
      tables_.h2 = tables_.spec2.start;
      if (tables_.isDefault()) {
        warm<true, true>(from - m, from);
      } else if (tables_.two) {
        warm<true, false>(from - m, from);
      } else {
        warm<false, false>(from - m, from);
      }
    }
    if (tables_.isDefault()) {
      replay<true, true>(from, cur);
    } else if (tables_.two) {
      replay<true, false>(from, cur);
    } else {
      replay<false, false>(from, cur);
    }
  }
  template <bool Two, bool Default>
  void warm(size_t from, size_t to) {
    auto c = tables_.cursor<Two, Default>();
    for (size_t i = from; i < to; ++i) c.advance(in_.data()[i]);
    tables_.save(c);
  }
  template <bool Two, bool Default>
  void replay(size_t from, size_t to) {
    EncodeCursor<Two, Default> c{tables_.cursor<Two, Default>()};
    c.start(in_.data(), from, in_.end);
    c.run(in_.data(), from, to, in_.end);
    tables_.save(c);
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
    uint64_t extra = extraBits_;
    EncodeCursor<Two, Default> c{tables_.cursor<Two, Default>()};
    c.start(b, cur, end);
    while (cur < stop && n < blockItems_) {
      const uint32_t limit = static_cast<uint32_t>(std::min<size_t>(end - cur, kMaxMatch));
      const uint32_t next2 = load16(b + cur);
      uint32_t len1 = 0, len2 = 0, d1 = 0;
      const uint64_t v1 = c.t1[c.x1];
      if (static_cast<uint32_t>(v1) > c.base && static_cast<uint16_t>(v1 >> 32) == next2) {
        d1 = c.distance(cur, static_cast<uint32_t>(v1));
        len1 = matchLength(b + cur - d1, b + cur, limit);
      }
      if (Two) {
        const uint64_t v2 = c.t2[c.x2];
        if (static_cast<uint32_t>(v2) > c.base && static_cast<uint16_t>(v2 >> 32) == next2) {
          // Both contexts often name the same source.
          const uint32_t d2 = c.distance(cur, static_cast<uint32_t>(v2));
          len2 = d2 == d1 ? len1 : matchLength(b + cur - d2, b + cur, limit);
        }
      }
      unsigned sym, bits = 0, len = 1;
      uint32_t extraValue = 0;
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
          extraValue = len - (1u << e);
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
      extra += bits;
      items[n++] = makeItem(sym, bits, extraValue, len);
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
    extraBits_ = extra;
  }

  InputBuffer& in_;
  CompressError** err_;
  const Trace* trace_;
  Tables<uint64_t> tables_;
  // The model's block being collected: where it began, its extra bits.
  uint64_t blockFrom_ = 0, extraBits_ = 0;
  bool started_ = false;   // the first block has been decided
  bool inBlock_ = false;   // a block of the model is being collected
  bool modelled_ = false;  // the block before was the model's
  bool rawMode_ = false;
  uint64_t rawFrom_ = 0;  // stream offset where the raw stretch began
  bool dropped_ = false;  // tables emptied, the bytes behind not kept
  bool trial_ = false;    // the model's first block after a raw stretch
  unsigned fails_ = 0;    // trials in a row that went raw again at once
  size_t skip_ = 0;       // raw blocks left before the next sample
  Block anchors_;         // the anchor index (none before the first raw block)
  unsigned anchorBits_ = 0;
  uint32_t stamp_ = 0;    // what this stream's slots carry
  uint64_t indexed_ = 0;  // stream offset up to which anchors are indexed
};

std::atomic<uint32_t> LzpEncoder::stamps_{1};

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
  Tables<uint32_t> tables;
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
    Tables<uint32_t>::Cursor<Two, Default> c;
  };
  State enter() const {
    return State{out_.data(), out_.wp, out_.capacity() - (kMaxMatch + kCopySlack),
                 tables.cursor<Two, Default>()};
  }
  void leave(const State& st) {
    out_.wp = st.wp;
    tables.save(st.c);
  }

  // Room for one more item (the buffer delivers and moves); false when the
  // delivery failed.
  bool room(State& st) {
    if (st.wp > st.limit) {
      leave(st);
      out_.reserve(kMaxMatch + kCopySlack);
      if ((*err_)->number != 0) return false;
      st = enter();
    }
    return true;
  }

  // A run of literals from a block whose table codes no match: the bytes
  // first, then their stores in a pass that prefetches ahead. The stores are
  // those apply() makes, in the same order, and nothing looks the tables up
  // in between.
  bool literals(State& st, const uint8_t* bytes, size_t n) {
    if (!room(st)) return false;
    const size_t wp = st.wp, end = wp + n;
    uint8_t* const o = st.o;
    std::memcpy(o + wp, bytes, n);
    AheadCursor<uint32_t, Two, Default> c{st.c};  // a local: the stores cannot alias it
    c.start(o, wp, end);
    c.run(o, wp, end, end, [&](size_t i) { c.store(o[i], c.entryAt(i)); });
    __builtin_prefetch(c.t1 + c.x1, 1);
    if (Two) __builtin_prefetch(c.t2 + c.x2, 1);
    st.c = c;
    st.wp = end;
    return true;
  }

  bool apply(State& st, const Parsed& it) {
    if (!room(st)) return false;
    const size_t wp = st.wp;
    if (it.len == 0) {
      st.o[wp] = it.byte;
      st.c.store(it.byte, st.c.entryAt(wp));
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
    for (size_t i = wp; i < end; ++i) st.c.store(st.o[i], st.c.entryAt(i));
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
  Tables<uint32_t> t;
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
  Tables<uint32_t> probe;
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
