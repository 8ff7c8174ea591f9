// Methods 0 (stored: the framed source byte for byte) and 1 (Huffman-only:
// every byte is an item of the block coder), and the staging read shared by
// the block-coded methods.
#include <algorithm>
#include <cstring>

#include "agent/protocol/compress/huffman.h"
#include "agent/protocol/compress/staged.h"

namespace jxcompress {

size_t StagedEncoder::read(uint8_t* dst, size_t size) {
  size_t n = 0;
  while (n < size) {
    const size_t a = be.out.staged();
    if (a != 0) {
      const size_t c = std::min(a, size - n);
      std::memcpy(dst + n, be.out.stagedData(), c);
      be.out.consume(c);
      n += c;
      handed_ += c;
      continue;
    }
    if (finished_) break;
    const size_t d = direct(dst + n, size - n);
    if (d != 0) {
      n += d;
      handed_ += d;
      continue;
    }
    produce(std::min<size_t>(size - n, kStageTarget));
  }
  return n;
}

namespace {

class StoredEncoder final : public Encoder {
 public:
  StoredEncoder(InputBuffer& in, bool keepWhole) : in_(in), keepWhole_(keepWhole) {}

  size_t read(uint8_t* dst, size_t size) override {
    size_t n = 0;
    while (n < size) {
      if (in_.pos == in_.end) {
        if (in_.eof) break;
        in_.refill(1);
        continue;
      }
      size_t c = std::min(in_.end - in_.pos, size - n);
      if (keepWhole_) c = wholeFrames(size - n);
      if (c == 0) break;  // the next frame waits for the next call
      std::memcpy(dst + n, in_.data() + in_.pos, c);
      in_.pos += c;
      n += c;
    }
    return n;
  }
  uint64_t consumed() const override { return in_.base + in_.pos; }
  bool endWritten() const override { return false; }

 private:
  // Bytes of the complete frames ahead that fit into `room`.
  size_t wholeFrames(size_t room) const {
    const uint8_t* d = in_.data();
    const bool control = (in_.flags & CS_FLAG_CONTROL) != 0;
    size_t p = in_.pos, c = 0;
    while (p < in_.end) {
      const size_t f = control ? 7 + (d[p] | (d[p + 1] << 8) | (size_t{d[p + 2]} << 16))
                               : 2 + (d[p] | (d[p + 1] << 8));
      if (c + f > room) break;
      c += f;
      p += f;
    }
    return c;
  }
  InputBuffer& in_;
  bool keepWhole_;
};

class StoredDecoder final : public Decoder {
 public:
  StoredDecoder(OutputBuffer& out, CompressError** err) : out_(out), err_(err) {}
  void write(const uint8_t* data, size_t n) override {
    while (n > 0) {
      out_.reserve(1);
      if ((*err_)->number != 0) return;
      const size_t c = std::min(n, out_.capacity() - out_.wp);
      std::memcpy(out_.data() + out_.wp, data, c);
      out_.wp += c;
      data += c;
      n -= c;
    }
  }

 private:
  OutputBuffer& out_;
  CompressError** err_;
};

class HuffmanEncoder final : public StagedEncoder {
 public:
  HuffmanEncoder(InputBuffer& in, const Trace* trace, size_t block)
      : StagedEncoder(trace), in_(in), block_(block) {}

 private:
  void produce(size_t target) override {
    for (;;) {
      if (writing_) {
        next_ = be.writeBytes(in_.data() + in_.pos, next_, blockLen_, target);
        if (next_ < blockLen_) return;
        in_.pos += blockLen_;
        writing_ = false;
        if (be.out.staged() >= target) return;
      }
      if (!in_.eof && in_.ahead() < block_) in_.refill(block_);
      blockLen_ = std::min(in_.ahead(), block_);
      if (blockLen_ == 0) {
        be.endStream();
        finished_ = true;
        return;
      }
      const uint8_t* b = in_.data() + in_.pos;
      for (size_t i = 0; i < blockLen_; ++i) ++be.freq[b[i]];
      be.finishBlock();
      writing_ = true;
      next_ = 0;
    }
  }
  InputBuffer& in_;
  size_t block_;
  size_t blockLen_ = 0, next_ = 0;
  bool writing_ = false;
};

struct ByteItem {
  uint8_t byte;
};

class HuffmanDecoder final : public Decoder {
 public:
  using Parsed = ByteItem;
  HuffmanDecoder(OutputBuffer& out, CompressError** err, const Trace* trace)
      : out_(out), err_(err), bd_(trace, err) {}
  void write(const uint8_t* data, size_t n) override { bd_.feed(*this, data, n); }

  bool parse(unsigned sym, BitReader&, Parsed& it) const {
    it.byte = static_cast<uint8_t>(sym);
    return sym < 256;
  }
  struct State {
    uint8_t* o;
    size_t wp, cap;
  };
  State enter() const { return State{out_.data(), out_.wp, out_.capacity()}; }
  void leave(const State& st) { out_.wp = st.wp; }
  bool apply(State& st, const Parsed& it) {
    if (st.wp == st.cap) {
      leave(st);
      out_.reserve(1);
      if ((*err_)->number != 0) return false;
      st = enter();
    }
    st.o[st.wp++] = it.byte;
    return true;
  }

 private:
  OutputBuffer& out_;
  CompressError** err_;
  BlockDecoder bd_;
};

}  // namespace

std::unique_ptr<Encoder> makeStoredEncoder(const EncoderContext& c) {
  if (!c.in->init(size_t{c.params->blockK} * 1024, 0, 1, *c.err, *c.trace)) return nullptr;
  const bool keepWhole = (c.flags & CS_FLAG_KEEP_WHOLE) && (c.flags & CS_FLAG_RECORDS);
  return std::make_unique<StoredEncoder>(*c.in, keepWhole);
}

std::unique_ptr<Encoder> makeHuffmanEncoder(const EncoderContext& c) {
  const size_t block = size_t{c.params->blockK} * 1024;
  if (!c.in->init(block, 0, 1, *c.err, *c.trace)) return nullptr;
  return std::make_unique<HuffmanEncoder>(*c.in, c.trace, block);
}

std::unique_ptr<Decoder> makeStoredDecoder(const DecoderContext& c) {
  if (!c.out->init(kSlack, 0, 1, *c.err, *c.trace)) return nullptr;
  return std::make_unique<StoredDecoder>(*c.out, c.err);
}

std::unique_ptr<Decoder> makeHuffmanDecoder(const DecoderContext& c) {
  if (!c.out->init(kSlack, 0, 1, *c.err, *c.trace)) return nullptr;
  return std::make_unique<HuffmanDecoder>(*c.out, c.err, c.trace);
}

}  // namespace jxcompress
