#include "agent/base/memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "agent/base/exceptions.h"

namespace sys::heap {
namespace {

void* sysAllocate(std::size_t bytes) { return std::malloc(bytes); }
void* sysReallocate(void* block, std::size_t bytes) { return std::realloc(block, bytes); }
void sysRelease(void* block) { std::free(block); }

constexpr Allocator kSystem{sysAllocate, sysReallocate, sysRelease};

std::atomic<const Allocator*> g_current{&kSystem};

const Allocator& current() { return *g_current.load(std::memory_order_acquire); }

}  // namespace

const Allocator* setAllocator(const Allocator* allocator) {
  return g_current.exchange(allocator != nullptr ? allocator : &kSystem);
}
constexpr std::size_t kImpossible = static_cast<std::size_t>(-1);

void* allocate(std::size_t bytes) {
  return bytes == kImpossible ? nullptr : current().allocate(bytes);
}

void* allocateZeroed(std::size_t bytes) {
  void* block = allocate(bytes);
  if (block != nullptr) std::memset(block, 0, bytes);
  return block;
}

void* reallocate(void* block, std::size_t bytes) {
  return bytes == kImpossible ? nullptr : current().reallocate(block, bytes);
}

void release(void* block) {
  if (block != nullptr) current().release(block);
}

void* HeapObject::operator new(std::size_t bytes) {
  void* block = allocate(bytes);
  if (block == nullptr) throwOutOfMemory(bytes);
  return block;
}

}  // namespace sys::heap
