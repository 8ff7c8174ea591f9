// The block pool: small pieces of memory served as runs of fixed-size parts
// from pages of one size (typically 64-byte parts in 64 KB pages), so that
// many short texts cost one allocation per page. A page is freed as soon as
// none of its parts is in use. Parts are byte-aligned: the pool serves texts
// and byte records. Not thread-safe: each pool belongs to one owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace jxcore {

// What the pool throws when it is created with sizes that can't work:
// code 1 with the text "partsize".
class CzuMemmgEx {
 public:
  CzuMemmgEx(int32_t code, std::string text) : code_(code), text_(std::move(text)) {}
  int32_t code() const { return code_; }
  const std::string& text() const { return text_; }

 private:
  int32_t code_;
  std::string text_;
};

class BlockPool {
 public:
  // An unset pool: allocates nothing.
  BlockPool() = default;
  // A part size of 0 gives an unset pool; a page size below part size + 33
  // throws CzuMemmgEx(1, "partsize").
  BlockPool(uint16_t partSize, int32_t pageSize);
  ~BlockPool() { clear(); }
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // Consecutive parts that hold `size` bytes; null when more parts are needed
  // than a page holds, or memory for a new page can't be had.
  void* allocate(std::size_t size);
  // Frees what allocate(size) returned: 1, or 0 when the address is not the
  // start of a part in use, or one of its parts is not in use.
  int free(void* address, std::size_t size);
  // Frees every page.
  void clear();

  uint16_t partSize() const { return partSize_; }
  int32_t partsPerPage() const { return partsPerPage_; }
  // The pages held (for tests and statistics).
  int32_t pageCount() const;

 private:
  struct Page;
  Page* newPage();
  int32_t partsFor(std::size_t size) const;

  uint16_t partSize_ = 0;
  int32_t pageSize_ = 0;
  int32_t partsPerPage_ = 0;
  int32_t partsOffset_ = 0;  // of the first part in a page
  Page* first_ = nullptr;
};

}  // namespace jxcore
