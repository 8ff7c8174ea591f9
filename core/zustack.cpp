// The pointer stack: a process-wide stack of up to 512 pointers with a ring
// of the last 512 pointers pushed, for following a program's way through
// nested calls.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "jxcore.h"

namespace {

constexpr int32_t kCapacity = 512;

struct PointerStack {
  void** stack = nullptr;
  int32_t depth = 0;  // pushes beyond the capacity are counted, not stored
  int32_t capacity = 0;
  void** ring = nullptr;
  int32_t ringFill = 0;
  int32_t ringNext = 0;
  int32_t ringCapacity = 0;
};

std::mutex gStackLock;
PointerStack gStack;  // guarded by gStackLock

// Allocates a buffer on first use; false when it can't be had.
bool ensure(void**& buffer, int32_t& capacity) {
  if (buffer == nullptr) {
    buffer = static_cast<void**>(std::calloc(kCapacity, sizeof(void*)));
    if (buffer == nullptr) return false;
    capacity = kCapacity;
  }
  return true;
}

}  // namespace

JXCORE_API int32_t ZUSTACK_Add(void* pointer) {
  std::lock_guard lock(gStackLock);
  PointerStack& s = gStack;
  if (ensure(s.stack, s.capacity) && s.depth < s.capacity) s.stack[s.depth] = pointer;
  if (s.depth < INT32_MAX) ++s.depth;
  if (ensure(s.ring, s.ringCapacity)) {
    s.ring[s.ringNext] = pointer;
    s.ringNext = (s.ringNext + 1) % s.ringCapacity;
    if (s.ringFill < s.ringCapacity) ++s.ringFill;
  }
  return s.ringFill;
}

JXCORE_API int32_t ZUSTACK_Rmv(void) {
  std::lock_guard lock(gStackLock);
  if (gStack.depth > 0) --gStack.depth;
  return gStack.depth;
}

JXCORE_API void ZUSTACK_Free(void) {
  std::lock_guard lock(gStackLock);
  std::free(gStack.stack);
  std::free(gStack.ring);
  gStack = PointerStack{};
}

JXCORE_API int32_t ZUSTACK_Info(ZUSTACK_InfoRecord* info) {
  std::lock_guard lock(gStackLock);
  const PointerStack& s = gStack;
  if (info != nullptr) {
    std::memset(info, 0, sizeof *info);
    info->stack = s.stack;
    info->depth = s.depth;
    info->capacity = s.capacity;
    info->ring = s.ring;
    info->ringFill = s.ringFill;
    info->ringNext = s.ringNext;
    info->ringCapacity = s.ringCapacity;
  }
  return s.ringCapacity;
}
