#include "core/block_pool.h"

#include <cstdlib>
#include <cstring>

namespace jxcore {
namespace {

// A page: the 32-byte head, a bitmap of the parts in use (the first part in
// the highest bit of the first byte), then the parts.
constexpr int32_t kHead = 32;

bool inUse(const unsigned char* bitmap, int32_t i) {
  return (bitmap[i >> 3] & (0x80 >> (i & 7))) != 0;
}
void mark(unsigned char* bitmap, int32_t i) {
  bitmap[i >> 3] |= static_cast<unsigned char>(0x80 >> (i & 7));
}
void unmark(unsigned char* bitmap, int32_t i) {
  bitmap[i >> 3] &= static_cast<unsigned char>(~(0x80 >> (i & 7)));
}

}  // namespace

struct BlockPool::Page {
  char eyecatcher[4];  // "%MEM"
  int32_t used;        // parts in use
  Page* next;
  Page* prev;
  int32_t hint;  // -1 = not known, else a part count this page could not serve

  unsigned char* bitmap() { return reinterpret_cast<unsigned char*>(this) + kHead; }
};

BlockPool::BlockPool(uint16_t partSize, int32_t pageSize) {
  static_assert(sizeof(Page) <= kHead);
  if (partSize == 0) return;
  if (pageSize < 33 || pageSize < partSize + 33) throw CzuMemmgEx(1, "partsize");
  // The most parts for which the head, the bitmap and the parts fit a page.
  int32_t n = (pageSize - kHead) / partSize;
  while (kHead + (n + 7) / 8 + int64_t{n} * partSize > pageSize) --n;
  partSize_ = partSize;
  pageSize_ = pageSize;
  partsPerPage_ = n;
  partsOffset_ = kHead + (n + 7) / 8;
}

int32_t BlockPool::partsFor(std::size_t size) const {
  if (size == 0) return 1;
  std::size_t n = size / partSize_ + (size % partSize_ != 0 ? 1 : 0);
  return n > static_cast<std::size_t>(partsPerPage_) ? partsPerPage_ + 1 : static_cast<int32_t>(n);
}

BlockPool::Page* BlockPool::newPage() {
  auto* p = static_cast<Page*>(std::malloc(static_cast<std::size_t>(pageSize_)));
  if (p == nullptr) return nullptr;
  std::memcpy(p->eyecatcher, "%MEM", 4);
  p->used = 0;
  p->next = p->prev = nullptr;
  p->hint = -1;
  std::memset(p->bitmap(), 0, static_cast<std::size_t>(partsOffset_ - kHead));
  return p;
}

void* BlockPool::allocate(std::size_t size) {
  if (partSize_ == 0) return nullptr;
  const int32_t n = partsFor(size);
  if (n > partsPerPage_) return nullptr;
  if (first_ == nullptr && (first_ = newPage()) == nullptr) return nullptr;
  for (Page* p = first_;; p = p->next) {
    // A page that could not serve n parts, or fewer, is not searched again
    // until one of its parts is freed.
    if (p->hint < 0 || p->hint > n) {
      unsigned char* bits = p->bitmap();
      int32_t i = 0;
      while (i < partsPerPage_ && inUse(bits, i)) ++i;
      if (i == partsPerPage_) p->hint = 0;
      while (i + n <= partsPerPage_) {
        int32_t j = i + 1;
        while (j < i + n && !inUse(bits, j)) ++j;
        if (j == i + n) {
          for (int32_t k = i; k < i + n; ++k) mark(bits, k);
          p->used += n;
          return reinterpret_cast<char*>(p) + partsOffset_ + int64_t{i} * partSize_;
        }
        // Part j is in use: go on from the next free part behind it.
        for (i = j + 1; i < partsPerPage_ && inUse(bits, i); ++i) {
        }
      }
      if (p->hint != 0) p->hint = n;
    }
    if (p->next == nullptr) {
      Page* q = newPage();
      if (q == nullptr) return nullptr;
      q->prev = p;
      p->next = q;
    }
  }
}

int BlockPool::free(void* address, std::size_t size) {
  if (partSize_ == 0 || address == nullptr) return 0;
  const int32_t n = partsFor(size);
  if (n > partsPerPage_) return 0;
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  for (Page* p = first_; p != nullptr; p = p->next) {
    const auto base =
        reinterpret_cast<std::uintptr_t>(p) + static_cast<std::uintptr_t>(partsOffset_);
    if (at < base || at >= base + static_cast<std::uintptr_t>(partsPerPage_) * partSize_) continue;
    if ((at - base) % partSize_ != 0) return 0;
    const auto i = static_cast<int32_t>((at - base) / partSize_);
    if (i + n > partsPerPage_) return 0;
    unsigned char* bits = p->bitmap();
    for (int32_t k = i; k < i + n; ++k) {
      if (!inUse(bits, k)) return 0;
    }
    for (int32_t k = i; k < i + n; ++k) unmark(bits, k);
    p->hint = -1;
    if ((p->used -= n) == 0) {
      (p->prev != nullptr ? p->prev->next : first_) = p->next;
      if (p->next != nullptr) p->next->prev = p->prev;
      std::free(p);
    }
    return 1;
  }
  return 0;
}

void BlockPool::clear() {
  while (first_ != nullptr) {
    Page* next = first_->next;
    std::free(first_);
    first_ = next;
  }
}

int32_t BlockPool::pageCount() const {
  int32_t n = 0;
  for (Page* p = first_; p != nullptr; p = p->next) ++n;
  return n;
}

}  // namespace jxcore
