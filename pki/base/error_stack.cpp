#include "pki/base/error_stack.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "pki/base/trace.h"

namespace {

using zrpki::kModBase;

// The fallback stack serves every thread without a stack of its own; its
// lock is held for each whole operation on it.
std::mutex g_fallbackLock;
Zrpki_ErrorStack g_fallback;  // guarded by g_fallbackLock

// On while the error-stack lock exists (the base module is initialised).
std::atomic<bool> g_perThread{false};
// Held while a thread makes its stack; created and destroyed by the base
// module's first initialisation and last cleanup.
void* g_stackLock = nullptr;
// The library key of the threads' stacks: -1 until its first use, then kept
// across cleanups.
int64_t g_stackKey = -1;
// The thread making its stack at this moment, 0 when none: its own pushes
// meanwhile go to the fallback stack instead of waiting on the lock it holds.
std::atomic<uint64_t> g_creating{0};

int64_t stackKey() { return __atomic_load_n(&g_stackKey, __ATOMIC_ACQUIRE); }

Zrpki_ErrorStack* threadStack(int version) {
  if (!g_perThread.load(std::memory_order_acquire)) return nullptr;
  return static_cast<Zrpki_ErrorStack*>(zrpkiex_thread_getspecific(version, stackKey()));
}

// Makes the calling thread's stack; null when it cannot (the caller falls
// back).
Zrpki_ErrorStack* makeThreadStack(int version) {
  const uint64_t self = zrpkiex_thread_self(version);
  if (self == g_creating.load(std::memory_order_acquire)) return nullptr;
  if (zrpkiex_mutex_lock(version, &g_stackLock) != 0) return nullptr;
  g_creating.store(self, std::memory_order_release);
  auto* stack = static_cast<Zrpki_ErrorStack*>(zrpki_mem_alloc(version, sizeof(Zrpki_ErrorStack)));
  if (stack != nullptr) {
    stack->count = 0;
    if (zrpkiex_thread_setspecific(version, &g_stackKey, stack, zrpki_error_stack_free) != 0) {
      zrpki_mem_free(version, stack);
      stack = nullptr;
    }
  }
  g_creating.store(0, std::memory_order_release);
  zrpkiex_mutex_unlock(version, &g_stackLock);
  return stack;
}

// Runs `operation` on the stack the calling thread uses; with `make` a
// thread without a stack gets one first when it can.
template <typename Operation>
auto withStack(int version, bool make, Operation operation) {
  Zrpki_ErrorStack* stack = threadStack(version);
  if (stack == nullptr && make && g_perThread.load(std::memory_order_acquire)) {
    stack = makeThreadStack(version);
  }
  if (stack != nullptr) return operation(*stack);
  std::lock_guard<std::mutex> guard(g_fallbackLock);
  return operation(g_fallback);
}

// The entry at `position`; the newest for a position outside 0..count-1.
Zrpki_ErrorInfo& entryAt(Zrpki_ErrorStack& stack, int position) {
  if (position < 0 || position >= stack.count) position = stack.count - 1;
  return stack.entries[position];
}

void copyMessage(Zrpki_ErrorInfo& entry, const char* message) {
  entry.message[0] = '\0';
  if (message != nullptr) {
    std::strncat(entry.message, message, ZRPKI_ERROR_MESSAGE_MAX);
  }
}

void setNewest(Zrpki_ErrorStack& stack, int code, const char* format, va_list args) {
  if (stack.count == 0) return;
  Zrpki_ErrorInfo& entry = stack.entries[stack.count - 1];
  entry.code = code;
  if (format != nullptr) {
    // Formatted into the entry itself: cut to the message's room.
    zrpki_vsnprintf(entry.message, sizeof entry.message, format, args);
  }
}

// "(NULL)" for null, "(None)" for an empty text.
const char* shown(const char* text) {
  if (text == nullptr) return "(NULL)";
  return text[0] == '\0' ? "(None)" : text;
}

// A text of the newest entry, read under the stack's rules.
template <typename Field>
const char* newestText(int version, const char* function, Field field) {
  zrpki::Trace trace(function, kModBase, version);
  const char* text = withStack(version, false, [&](Zrpki_ErrorStack& stack) -> const char* {
    return stack.count == 0 ? "(NULL)" : shown(field(stack.entries[stack.count - 1]));
  });
  return trace.retText(text);
}

}  // namespace

extern "C" {

void zrpkiex_error_push_msg(int version, const char* module, const char* file, int line, int code,
                            const char* message) {
  zrpki::Trace trace("zrpkiex_error_push_msg", kModBase, version, zrpki::Text{module},
                     zrpki::Text{file}, line, code, zrpki::Text{message});
  if (file != nullptr) {
    if (const char* last = std::strrchr(file, '\\')) file = last + 1;
  }
  withStack(version, true, [&](Zrpki_ErrorStack& stack) {
    if (stack.count < ZRPKI_ERROR_ENTRIES) ++stack.count;
    Zrpki_ErrorInfo& entry = stack.entries[stack.count - 1];
    entry.module = module;
    entry.file = file;
    entry.line = line;
    entry.code = code;
    copyMessage(entry, message);
  });
  trace.retVoid();
}

void zrpkiex_error_printf(int version, int code, const char* format, va_list args) {
  withStack(version, false, [&](Zrpki_ErrorStack& stack) { setNewest(stack, code, format, args); });
}

void zrpki_error_printf(int version, int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  zrpkiex_error_printf(version, code, format, args);
  va_end(args);
}

int zrpkiex_error_pop(int version) {
  zrpki::Trace trace("zrpkiex_error_pop", kModBase, version);
  return trace.ret(withStack(version, false, [](Zrpki_ErrorStack& stack) {
    return stack.count == 0 ? -1 : --stack.count;
  }));
}

int zrpkiex_error_depth(int version) {
  zrpki::Trace trace("zrpkiex_error_depth", kModBase, version);
  return trace.ret(withStack(version, false, [](Zrpki_ErrorStack& stack) { return stack.count; }));
}

int zrpkiex_error_clear(int version) {
  zrpki::Trace trace("zrpkiex_error_clear", kModBase, version);
  withStack(version, false, [](Zrpki_ErrorStack& stack) { stack.count = 0; });
  return trace.ret(1);
}

int zrpkiex_error_info_pos(int version, int position, const char** module, const char** file,
                           int* line, int* code, const char** message) {
  zrpki::Trace trace(zrpki::kSpaced, "zrpkiex_error_info_pos", kModBase, version, position, module,
                     file, line, code, message);
  const int result = withStack(version, false, [&](Zrpki_ErrorStack& stack) {
    if (stack.count == 0) {
      if (module != nullptr) *module = nullptr;
      if (file != nullptr) *file = nullptr;
      if (message != nullptr) *message = nullptr;
      if (line != nullptr) *line = -1;
      if (code != nullptr) *code = -1;
      return -1;
    }
    const Zrpki_ErrorInfo& entry = entryAt(stack, position);
    if (module != nullptr) *module = entry.module;
    if (file != nullptr) *file = entry.file;
    if (line != nullptr) *line = entry.line;
    if (code != nullptr) *code = entry.code;
    if (message != nullptr) *message = entry.message;
    return 0;
  });
  return trace.ret(result);
}

int zrpkiex_error_info(int version, const char** module, const char** file, int* line, int* code,
                       const char** message) {
  zrpki::Trace trace(zrpki::kSpaced, "zrpkiex_error_info", kModBase, version, module, file, line,
                     code, message);
  return trace.ret(zrpkiex_error_info_pos(version, -1, module, file, line, code, message));
}

int zrpkiex_error_code(int version) {
  zrpki::Trace trace("zrpkiex_error_code", kModBase, version);
  return trace.ret(withStack(version, false, [](Zrpki_ErrorStack& stack) {
    return stack.count == 0 ? -1 : stack.entries[stack.count - 1].code;
  }));
}

int zrpkiex_error_sourceline(int version) {
  zrpki::Trace trace("zrpkiex_error_sourceline", kModBase, version);
  return trace.ret(withStack(version, false, [](Zrpki_ErrorStack& stack) {
    return stack.count == 0 ? -1 : stack.entries[stack.count - 1].line;
  }));
}

const char* zrpkiex_error_module(int version) {
  return newestText(version, "zrpkiex_error_module",
                    [](const Zrpki_ErrorInfo& entry) { return entry.module; });
}

const char* zrpkiex_error_sourcefile(int version) {
  return newestText(version, "zrpkiex_error_sourcefile",
                    [](const Zrpki_ErrorInfo& entry) { return entry.file; });
}

const char* zrpkiex_error_msg(int version) {
  return newestText(version, "zrpkiex_error_msg",
                    [](const Zrpki_ErrorInfo& entry) -> const char* { return entry.message; });
}

void zrpki_error_stack_reset(int version) {
  withStack(version, false, [](Zrpki_ErrorStack& stack) { stack.count = 0; });
}

int zrpki_error_stack_init(int version) {
  if (zrpkiex_mutex_init(version, &g_stackLock) != 0) return -1;
  g_perThread.store(true, std::memory_order_release);
  return 0;
}

void zrpki_error_stack_cleanup(int version) {
  Zrpki_ErrorStack* own = threadStack(version);
  g_perThread.store(false, std::memory_order_release);
  if (own != nullptr) {
    std::lock_guard<std::mutex> guard(g_fallbackLock);
    for (int i = 0; i < own->count && g_fallback.count < ZRPKI_ERROR_ENTRIES; ++i) {
      g_fallback.entries[g_fallback.count++] = own->entries[i];
    }
  }
  zrpkiex_mutex_destroy(version, &g_stackLock);
}

void zrpki_error_stack_free(int version, void* stack) { zrpki_mem_free(version, stack); }

}  // extern "C"

namespace zrpki {

void pushFormatted(int version, const char* module, const char* file, int line, int code,
                   const char* format, ...) {
  zrpkiex_error_push_msg(version, module, file, line, kErrUnknown, nullptr);
  va_list args;
  va_start(args, format);
  zrpkiex_error_printf(version, code, format, args);
  va_end(args);
}

}  // namespace zrpki
