// Bases of the block-coded methods. The compressors code into the block
// coder's staging area, which read() drains into the caller's buffer;
// ItemEncoder adds the block of items that the context and window methods
// collect. CopyingDecoder is the decoding side of methods whose items copy
// earlier output.
#pragma once

#include "agent/protocol/compress/huffman.h"
#include "agent/protocol/compress/internal.h"
#include "agent/protocol/compress/lz_shared.h"

namespace jxcompress {

class StagedEncoder : public Encoder {
 public:
  explicit StagedEncoder(const Trace* trace) : be(trace) {}
  size_t read(uint8_t* dst, size_t size) override;
  uint64_t consumed() const override { return be.represented(handed_); }
  bool endWritten() const override { return finished_; }
  void setOneShot() override { be.wholeEnd = true; }

 protected:
  static constexpr size_t kStageTarget = 64 * 1024;
  // Codes until `target` bytes are staged or the stream has ended.
  virtual void produce(size_t target) = 0;
  // With nothing staged: codes straight into the reader's memory, when the
  // method can; returns the bytes placed there.
  virtual size_t direct(uint8_t*, size_t) { return 0; }
  BlockEncoder be;
  bool finished_ = false;

 private:
  uint64_t handed_ = 0;
};

// T: Item or WideItem. A method collects up to blockItems items (counting
// their symbols in be.freq), the coder decides the table and writes them.
template <class T>
class ItemEncoder : public StagedEncoder {
 protected:
  ItemEncoder(const Trace* trace, const Params& p)
      : StagedEncoder(trace), blockItems_(size_t{p.blockK} * 1024) {}
  bool allocateItems(CompressError* err, const Trace& trace) {
    // Items are written before they are coded: an earlier stream's will do.
    return items_.allocate(blockItems_ * sizeof(T), "RF", err, trace, SIZE_MAX, Block::Fill::kAny);
  }
  T* items() const { return reinterpret_cast<T*>(items_.data); }

  // Adds items until count_ reaches blockItems_ or the source is exhausted.
  virtual void collect() = 0;
  // The usual collect(): decide() runs while items are wanted, after a
  // refill of `ask` bytes whenever fewer than `need` lie ahead before the end.
  template <class F>
  void collectFrom(InputBuffer& in, size_t need, size_t ask, F&& decide) {
    while (count_ < blockItems_) {
      if (!in.eof && in.ahead() < need) {
        in.refill(ask);
        continue;
      }
      if (in.ahead() == 0) return;
      decide();
    }
  }
  // Last step before the block is coded (symbols decided late).
  virtual void seal() {}

  size_t direct(uint8_t* dst, size_t room) override {
    if (!writing_ || rawLen_ == 0) return 0;
    return be.writeRawTo(dst, room, raw_, next_, rawLen_);
  }

  void produce(size_t target) override {
    for (;;) {
      if (writing_) {
        if (rawLen_ != 0) {
          next_ = be.writeRaw(raw_, next_, rawLen_, target);
          if (next_ < rawLen_) return;
          rawLen_ = 0;
        } else {
          next_ = be.writeItems(items(), next_, count_, target);
          if (next_ < count_) return;
        }
        writing_ = false;
        count_ = 0;
        if (be.out.staged() >= target) return;
      }
      collect();
      if (rawLen_ != 0) {
        // The bytes themselves go to the reader through direct() when its
        // room allows.
        be.useByteTable();
        writing_ = true;
        next_ = 0;
        return;
      }
      if (count_ == 0) {
        be.endStream();
        finished_ = true;
        return;
      }
      seal();
      be.finishBlock();
      writing_ = true;
      next_ = 0;
    }
  }

  Block items_;
  size_t blockItems_ = 0, count_ = 0, next_ = 0;
  bool writing_ = false;
  // Instead of items, collect() may hand over rawLen_ bytes at raw_ to be
  // sent as literals under the byte table; they must stay in place until
  // the next collect().
  const uint8_t* raw_ = nullptr;
  size_t rawLen_ = 0;
};

// D supplies parse() and apply() (see BlockDecoder); an item produces at most
// maxItem bytes. D may replace enter() and leave() to keep more state.
template <class D>
class CopyingDecoder : public Decoder {
 public:
  CopyingDecoder(OutputBuffer& out, CompressError** err, const Trace* trace, size_t maxItem)
      : out_(out), err_(err), bd_(trace, err), maxItem_(maxItem) {}
  void write(const uint8_t* data, size_t n) override { bd_.feed(*static_cast<D*>(this), data, n); }

  struct State {
    uint8_t* o;
    size_t wp, limit;
  };
  State enter() { return State{out_.data(), out_.wp, out_.capacity() - (maxItem_ + kCopySlack)}; }
  void leave(const State& st) { out_.wp = st.wp; }

 protected:
  // Room for one more item (the buffer delivers and moves); false when the
  // delivery failed.
  bool room(State& st) {
    if (st.wp <= st.limit) return true;
    D& d = *static_cast<D*>(this);
    d.leave(st);
    out_.reserve(maxItem_ + kCopySlack);
    if ((*err_)->number != 0) return false;
    st = d.enter();
    return true;
  }
  OutputBuffer& out_;
  CompressError** err_;
  BlockDecoder bd_;
  size_t maxItem_;
};

}  // namespace jxcompress
