// Base of the block-coded compressors: they code into the block coder's
// staging area, which read() drains into the caller's buffer.
#pragma once

#include "agent/protocol/compress/huffman.h"
#include "agent/protocol/compress/internal.h"

namespace jxcompress {

class StagedEncoder : public Encoder {
 public:
  explicit StagedEncoder(const Trace* trace) : be(trace) {}
  size_t read(uint8_t* dst, size_t size) override;
  uint64_t consumed() const override { return be.represented(handed_); }
  bool endWritten() const override { return finished_; }

 protected:
  static constexpr size_t kStageTarget = 64 * 1024;
  // Codes until `target` bytes are staged or the stream has ended.
  virtual void produce(size_t target) = 0;
  BlockEncoder be;
  bool finished_ = false;

 private:
  uint64_t handed_ = 0;
};

}  // namespace jxcompress
