// Method 3, run-length: a pattern of 1 to P bytes that repeats the bytes just
// before it is coded as a repetition count; everything else is a literal.
// The symbol carries the period, so the stream does not record P.
#include <algorithm>
#include <cstring>

#include "agent/protocol/compress/huffman.h"
#include "agent/protocol/compress/lz_shared.h"
#include "agent/protocol/compress/staged.h"

namespace jxcompress {

namespace {

constexpr uint32_t kMaxCount = 32767;
constexpr unsigned kMaxPeriod = 4;
constexpr unsigned kHighestSymbol = 72 * 3 + 328;  // 544
// Largest copy: 4 x 32767 bytes.
constexpr size_t kMaxRunCopy = kMaxPeriod * kMaxCount;

class RunLengthEncoder final : public ItemEncoder<WideItem> {
 public:
  RunLengthEncoder(InputBuffer& in, const Trace* trace, const Params& p, CompressError** err)
      : ItemEncoder(trace, p), in_(in), err_(err), trace_(trace) {
    period_ = longestPeriod(p);
    need_ = size_t{period_} * kMaxCount;
  }
  // P: parseMode 1 to 4; 0 or more than 4 means 4.
  static unsigned longestPeriod(const Params& p) {
    return p.parseMode >= 1 && p.parseMode <= kMaxPeriod ? p.parseMode : kMaxPeriod;
  }
  bool init() { return allocateItems(*err_, *trace_); }

 private:
  void collect() override {
    collectFrom(in_, need_, need_, [this] { decide(); });
  }

  void add(unsigned period, uint32_t count) {
    const unsigned base = 72 * (period - 1);
    WideItem it;
    if (count < 64) {
      it = makeWideItem(base + 256 + count, 0, 0, count * period);
    } else {
      const unsigned e = 31 - __builtin_clz(count);
      it = makeWideItem(base + 314 + e, e, count - (1u << e), count * period);
    }
    ++be.freq[itemSymbol(it)];
    items()[count_++] = it;
  }

  // Decides items while enough bytes lie ahead (all of them after the end).
  void decide() {
    const uint8_t* b = in_.data();
    const size_t end = in_.end;
    const size_t stop = in_.eof ? end : end - (need_ - 1);
    size_t cur = in_.pos;
    while (cur < stop && count_ < blockItems_) {
      const size_t ahead = end - cur;
      bool done = false;
      // The longest period whose bytes ahead repeat the bytes before.
      for (unsigned i = period_; i >= 2 && !done; --i) {
        if (cur < i || ahead < i || std::memcmp(b + cur, b + cur - i, i) != 0) continue;
        const uint32_t n = matchLength(
            b + cur - i, b + cur, static_cast<uint32_t>(std::min<size_t>(ahead, i * kMaxCount)));
        const uint32_t count = n / i;
        add(i, count);
        cur += size_t{count} * i;
        done = true;
      }
      if (done) continue;
      if (cur >= 1 && b[cur - 1] == b[cur]) {
        const uint32_t n = matchLength(b + cur - 1, b + cur,
                                       static_cast<uint32_t>(std::min<size_t>(ahead, kMaxCount)));
        if (n >= 2) {
          add(1, n);
          cur += n;
          continue;
        }
      }
      const WideItem it = makeWideItem(b[cur], 0, 0, 1);
      ++be.freq[b[cur]];
      items()[count_++] = it;
      ++cur;
    }
    in_.pos = cur;
  }

  InputBuffer& in_;
  CompressError** err_;
  const Trace* trace_;
  unsigned period_ = kMaxPeriod;
  size_t need_ = 0;
};

struct RunParsed {
  uint32_t len = 0;  // bytes produced; 0: literal
  uint8_t period = 0;
  uint8_t byte = 0;
};

class RunLengthDecoder final : public CopyingDecoder<RunLengthDecoder> {
 public:
  using Parsed = RunParsed;
  RunLengthDecoder(OutputBuffer& out, CompressError** err, const Trace* trace)
      : CopyingDecoder(out, err, trace, kMaxRunCopy) {}

  bool parse(unsigned sym, BitReader& r, Parsed& it) const {
    if (sym < 256) {
      it.len = 0;
      it.byte = static_cast<uint8_t>(sym);
      return true;
    }
    if (sym > kHighestSymbol) return false;
    const unsigned c = sym - 257;
    const unsigned d = c % 72;
    uint32_t count;
    if (d <= 62) {
      count = d + 1;
    } else {
      const unsigned e = d - 57;
      count = (1u << e) + r.bits(e);
    }
    it.period = static_cast<uint8_t>(c / 72 + 1);
    it.len = count * it.period;
    return !(it.period == 1 && count == 1);  // a run of one byte is never coded
  }

  bool apply(State& st, const Parsed& it) {
    if (!room(st)) return false;
    if (it.len == 0) {
      st.o[st.wp++] = it.byte;
      return true;
    }
    if (it.period > st.wp) {
      bd_.markCorrupt(10);
      return false;
    }
    copyOverlapping(st.o + st.wp, it.period, it.len);
    st.wp += it.len;
    return true;
  }
};

}  // namespace

std::unique_ptr<Encoder> makeRunLengthEncoder(const EncoderContext& c) {
  auto e = std::make_unique<RunLengthEncoder>(*c.in, c.trace, *c.params, c.err);
  const size_t history = RunLengthEncoder::longestPeriod(*c.params);
  if (!c.in->init(size_t{1} << 20, history, 1, *c.err, *c.trace) || !e->init()) return nullptr;
  return e;
}

std::unique_ptr<Decoder> makeRunLengthDecoder(const DecoderContext& c) {
  // Room behind the write position for an undelivered frame and one copy.
  if (!c.out->init(kSlack + kMaxRunCopy + kMaxControl + 8, kMaxPeriod, 1, *c.err, *c.trace)) {
    return nullptr;
  }
  return std::make_unique<RunLengthDecoder>(*c.out, c.err, c.trace);
}

}  // namespace jxcompress
