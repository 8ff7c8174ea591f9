// Table, a store of elements in chunks of 512 slots that never move, with an
// index of element pointers in the order of insertion. The owner searches the
// index (for example by binary search on a key it keeps sorted by insertion).
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/base/memory.h"
#include "agent/base/vector.h"

template <class T>
class Table {
 public:
  static constexpr std::size_t kChunkSlots = 512;

  Table() { index_.setIncrement(kChunkSlots); }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  ~Table() {
    while (chain_ != nullptr) {
      Chunk* next = chain_->next;
      delete chain_;
      chain_ = next;
    }
  }

  // Places a copy of `element` in the lowest free slot of the first chunk
  // with room (a new chunk at the end when all are full) and appends its
  // address to the index; returns that address.
  T* add(const T& element) {
    Chunk** link = &chain_;
    while (*link != nullptr && (*link)->freeSlots == 0) link = &(*link)->next;
    if (*link == nullptr) *link = new Chunk();
    Chunk* chunk = *link;
    std::size_t i = 0;
    while (chunk->used[i] != 0) ++i;
    chunk->slots[i] = element;
    chunk->used[i] = 1;
    --chunk->freeSlots;
    return index_.add(&chunk->slots[i]);
  }

  // Elements in the order of insertion.
  std::size_t size() const noexcept { return index_.count(); }
  T* at(std::size_t i) const {
    if (i >= index_.count()) throw OutOfBoundsException(i, index_.count());
    return index_.at(i);
  }
  const Vector<T*>& index() const noexcept { return index_; }
  std::size_t chunkCount() const noexcept {
    std::size_t n = 0;
    for (Chunk* c = chain_; c != nullptr; c = c->next) ++n;
    return n;
  }

 private:
  struct Chunk : sys::heap::HeapObject {
    T slots[kChunkSlots]{};  // each slot starts as the element's empty value
    Chunk* next = nullptr;
    std::uint32_t freeSlots = kChunkSlots;
    std::uint8_t used[kChunkSlots]{};
  };

  Chunk* chain_ = nullptr;
  Vector<T*> index_;
};
