// The heap of the agent's base library. Strings, containers and buffers take
// their memory here, so that one replaceable allocator serves them all: tests
// install a failing one to drive the out-of-memory step, which the sanitizers
// would otherwise end on their own.
#pragma once

#include <cstddef>

namespace sys::heap {

// The three calls of an allocator; each returns null when it cannot serve.
struct Allocator {
  void* (*allocate)(std::size_t bytes);
  void* (*reallocate)(void* block, std::size_t bytes);
  void (*release)(void* block);
};

// Installs an allocator for the whole process (nullptr restores the C
// run-time's) and returns the previous one. The allocator must outlive its
// use. Meant for start-up and tests: blocks go back to the allocator that made them.
const Allocator* setAllocator(const Allocator* allocator);

// The calls themselves; they return null on failure and never throw. A
// request of SIZE_MAX fails without reaching the allocator.
void* allocate(std::size_t bytes);
void* allocateZeroed(std::size_t bytes);
void* reallocate(void* block, std::size_t bytes);
void release(void* block);

// count * size, or SIZE_MAX when the product does not fit: no allocator
// serves that, so the request fails rather than returning too small a block.
inline std::size_t arrayBytes(std::size_t count, std::size_t size) {
  std::size_t bytes;
  return __builtin_mul_overflow(count, size, &bytes) ? static_cast<std::size_t>(-1) : bytes;
}

// Class-level operators new and delete that take nodes and chunks from this
// heap; a failure is the out-of-memory step (throwOutOfMemory).
struct HeapObject {
  static void* operator new(std::size_t bytes);
  static void operator delete(void* block) noexcept { release(block); }
};

}  // namespace sys::heap
