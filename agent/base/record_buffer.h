// RecordBuffer, a queue of variable-length records in a chain of fixed-size
// blocks (8192 bytes for every user). Each record lies in its block behind a
// 2-byte little-endian length; a length of 0 ends a block's records. Appends
// never reallocate: a full block stays as it is and a new one is chained.
// Blocks read empty are freed, except the last, which is reset and reused.
// Not locked: the owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/base/list.h"

class RecordBuffer {
 public:
  struct Record {
    std::uint16_t length;
    const unsigned char* data;  // null when there is no record
  };

  explicit RecordBuffer(std::uint16_t blockSize);
  // Hands the blocks over; the source is left without blocks.
  RecordBuffer(RecordBuffer&& other) noexcept;
  RecordBuffer& operator=(RecordBuffer&& other) noexcept;
  RecordBuffer(const RecordBuffer&) = delete;
  RecordBuffer& operator=(const RecordBuffer&) = delete;
  ~RecordBuffer() { clear(); }

  // Stores a record of `length` bytes; returns the length, or -1 when the
  // record is empty, does not fit a block, or no block can be had.
  int append(const void* record, std::uint16_t length);
  // The next record without taking it; {0, nullptr} when there is none.
  Record peek();
  // Takes the next record and copies at most `limit` of its bytes; returns
  // the number copied, or -1 when there is none. A null destination or a
  // limit of 0 drops every record and returns -1.
  int read(void* destination, int limit);
  // Records held.
  std::size_t getSize() const;
  // Bytes of the records held, length fields not counted.
  std::size_t getBytes() const noexcept { return bytes_; }
  // Frees every block; the next append starts a new one.
  void clear() noexcept;

  std::uint16_t blockSize() const noexcept { return blockSize_; }

 private:
  struct Block {
    std::uint32_t records = 0;
    std::uint32_t used = 0;
    std::size_t size = 0;
    unsigned char* data = nullptr;
    unsigned char* write = nullptr;
    unsigned char* read = nullptr;
  };

  Block* newBlock();
  static void reset(Block& block) noexcept;
  static bool hasRecord(const Block& block) noexcept;
  // The first block with a record, freeing empty blocks in front of it;
  // nullptr when the buffer is dry (one reset block is kept).
  Block* firstWithRecord();

  std::uint16_t blockSize_;
  List<Block> blocks_;
  Block* current_ = nullptr;  // the block that receives appends (the last one)
  std::size_t bytes_ = 0;
};
