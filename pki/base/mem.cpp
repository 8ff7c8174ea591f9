// The library's allocator. Everything the library hands to its callers comes
// from here and goes back through zrpki_mem_free. The hooks are the C
// library's until an application installs its own, which it may do only
// before the first allocation or hook query.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "pki/base/base_module.h"
#include "pki/base/error_stack.h"

namespace {

using AllocHook = void* (*)(size_t);
using ReallocHook = void* (*)(void*, size_t);
using FreeHook = void (*)(void*);

void* cAlloc(size_t size) { return std::malloc(size); }
void* cRealloc(void* memory, size_t size) { return std::realloc(memory, size); }
void cFree(void* memory) { std::free(memory); }

// Atomic words: the hooks are read by every thread that allocates.
std::atomic<AllocHook> g_alloc{cAlloc};
std::atomic<ReallocHook> g_realloc{cRealloc};
std::atomic<FreeHook> g_free{cFree};
std::atomic<bool> g_inUse{false};      // set by the first use, never cleared
std::atomic<bool> g_installed{false};  // set by an installation, never cleared

void markInUse() { g_inUse.store(true, std::memory_order_relaxed); }

}  // namespace

extern "C" {

void* zrpki_mem_alloc(int version, size_t size) {
  markInUse();
  void* memory = g_alloc.load(std::memory_order_relaxed)(size);
  if (memory == nullptr) ZRPKI_PUSH(version, zrpki::kModBase, zrpki::kErrMemory, "zrpki_mem_alloc");
  return memory;
}

void* zrpki_mem_realloc(int version, void* memory, size_t size) {
  markInUse();
  void* moved = g_realloc.load(std::memory_order_relaxed)(memory, size);
  if (moved == nullptr) {
    ZRPKI_PUSH(version, zrpki::kModBase, zrpki::kErrMemory, "zrpki_mem_realloc");
  }
  return moved;
}

char* zrpki_mem_strdup(int version, const char* text) {
  markInUse();
  if (text == nullptr) {
    ZRPKI_PUSH(version, zrpki::kModBase, zrpki::kErrParameter, "Invalid parameter(s)");
    return nullptr;
  }
  const size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(g_alloc.load(std::memory_order_relaxed)(size));
  if (copy == nullptr) {
    ZRPKI_PUSH(version, zrpki::kModBase, zrpki::kErrMemory, "zrpki_mem_strdup");
    return nullptr;
  }
  std::memcpy(copy, text, size);
  return copy;
}

void zrpki_mem_free(int, void* memory) { g_free.load(std::memory_order_relaxed)(memory); }

int zrpki_mem_set_hooks(int, const Zrpki_MemHooks* hooks) {
  if (g_inUse.load(std::memory_order_relaxed) || hooks == nullptr) return -1;
  g_alloc.store(hooks->alloc, std::memory_order_relaxed);
  g_realloc.store(hooks->realloc, std::memory_order_relaxed);
  g_free.store(hooks->free, std::memory_order_relaxed);
  g_installed.store(true, std::memory_order_relaxed);
  return 0;
}

int zrpki_mem_hooks_installed(void) { return g_installed.load(std::memory_order_relaxed) ? 1 : 0; }

AllocHook zrpki_mem_get_alloc_hook(void) {
  markInUse();
  return g_alloc.load(std::memory_order_relaxed);
}

ReallocHook zrpki_mem_get_realloc_hook(void) {
  markInUse();
  return g_realloc.load(std::memory_order_relaxed);
}

FreeHook zrpki_mem_get_free_hook(void) {
  markInUse();
  return g_free.load(std::memory_order_relaxed);
}

}  // extern "C"

namespace zrpki::test {

void resetMemory() {
  g_alloc.store(cAlloc);
  g_realloc.store(cRealloc);
  g_free.store(cFree);
  g_inUse.store(false);
  g_installed.store(false);
}

}  // namespace zrpki::test
