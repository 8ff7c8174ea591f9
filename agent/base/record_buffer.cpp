#include "agent/base/record_buffer.h"

#include <cstring>

#include "agent/base/memory.h"

namespace {

std::uint16_t lengthAt(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

RecordBuffer::RecordBuffer(std::uint16_t blockSize) : blockSize_(blockSize) { newBlock(); }

RecordBuffer::RecordBuffer(RecordBuffer&& other) noexcept
    : blockSize_(other.blockSize_),
      blocks_(static_cast<List<Block>&&>(other.blocks_)),
      current_(other.current_),
      bytes_(other.bytes_) {
  other.current_ = nullptr;
  other.bytes_ = 0;
}

RecordBuffer& RecordBuffer::operator=(RecordBuffer&& other) noexcept {
  if (this != &other) {
    clear();
    blockSize_ = other.blockSize_;
    blocks_ = static_cast<List<Block>&&>(other.blocks_);
    current_ = other.current_;
    bytes_ = other.bytes_;
    other.current_ = nullptr;
    other.bytes_ = 0;
  }
  return *this;
}

RecordBuffer::Block* RecordBuffer::newBlock() {
  auto* data = static_cast<unsigned char*>(sys::heap::allocateZeroed(blockSize_));
  if (data == nullptr) return nullptr;
  Block& block = blocks_.append(Block{});
  block.size = blockSize_;
  block.data = block.write = block.read = data;
  current_ = &block;
  return current_;
}

void RecordBuffer::reset(Block& block) noexcept {
  std::memset(block.data, 0, block.size);
  block.records = 0;
  block.used = 0;
  block.write = block.read = block.data;
}

bool RecordBuffer::hasRecord(const Block& block) noexcept {
  return block.read >= block.data && block.read < block.data + block.used && block.records != 0 &&
         lengthAt(block.read) != 0;
}

int RecordBuffer::append(const void* record, std::uint16_t length) {
  // Room is reckoned in full width: a record needs its length field too.
  const std::size_t needed = static_cast<std::size_t>(length) + 2;
  if (length == 0 || needed > blockSize_) return -1;
  if (current_ == nullptr || current_->size - current_->used < needed) {
    if (newBlock() == nullptr) return -1;
  }
  Block& block = *current_;
  block.write[0] = static_cast<unsigned char>(length & 0xff);
  block.write[1] = static_cast<unsigned char>(length >> 8);
  std::memcpy(block.write + 2, record, length);
  block.write += needed;
  block.used += static_cast<std::uint32_t>(needed);
  ++block.records;
  bytes_ += length;
  return length;
}

RecordBuffer::Block* RecordBuffer::firstWithRecord() {
  while (!blocks_.empty()) {
    Block& first = blocks_.front();
    if (hasRecord(first)) return &first;
    if (blocks_.size() == 1) {
      reset(first);
      current_ = &first;
      return nullptr;
    }
    sys::heap::release(first.data);
    blocks_.eraseAfter(blocks_.beforeBegin());
  }
  return nullptr;
}

RecordBuffer::Record RecordBuffer::peek() {
  Block* block = firstWithRecord();
  if (block == nullptr) return {0, nullptr};
  return {lengthAt(block->read), block->read + 2};
}

int RecordBuffer::read(void* destination, int limit) {
  if (destination == nullptr || limit <= 0) {
    while (Block* block = firstWithRecord()) {
      reset(*block);  // drops the block's records; emptied blocks are then freed
    }
    bytes_ = 0;
    return -1;
  }
  Block* block = firstWithRecord();
  if (block == nullptr) return -1;
  std::uint16_t length = lengthAt(block->read);
  int copied = length < limit ? length : limit;
  std::memcpy(destination, block->read + 2, static_cast<std::size_t>(copied));
  block->read += 2 + static_cast<std::size_t>(length);
  --block->records;
  bytes_ -= length;
  if (!hasRecord(*block)) reset(*block);
  return copied;
}

std::size_t RecordBuffer::getSize() const {
  std::size_t n = 0;
  for (const Block& block : blocks_) n += block.records;
  return n;
}

void RecordBuffer::clear() noexcept {
  for (Block& block : blocks_) sys::heap::release(block.data);
  blocks_.clear();
  current_ = nullptr;
  bytes_ = 0;
}
