// What the two record stores share: a store is registered under its handle
// type and owns a doubly linked chain of heap blocks (first/last in the
// store, next/prev in each block, each block from malloc).
#pragma once

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/handle_registry.h"

namespace jxcore {

// Frees every block and the store, then releases its handle.
template <typename Store>
void closeStore(AddrTabType type, int32_t handle, Store* s) {
  for (auto* b = s->first; b != nullptr;) {
    auto* next = b->next;
    std::free(b);
    b = next;
  }
  closeObject(type, handle, s);
}

// Links the block behind the last one.
template <typename Store, typename Block>
void appendBlock(Store& s, Block* b) {
  b->next = nullptr;
  b->prev = s.last;
  (s.last != nullptr ? s.last->next : s.first) = b;
  s.last = b;
}

// Takes the block out of the chain and frees it.
template <typename Store, typename Block>
void unlinkBlock(Store& s, Block* b) {
  (b->prev != nullptr ? b->prev->next : s.first) = b->next;
  (b->next != nullptr ? b->next->prev : s.last) = b->prev;
  std::free(b);
}

}  // namespace jxcore
