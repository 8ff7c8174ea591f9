#include "platform/trace_hook.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace platform {
namespace {
std::atomic<TraceSink> g_traceSink{nullptr};
}

TraceSink setTraceSink(TraceSink sink) { return g_traceSink.exchange(sink); }

bool traceEnabled() { return g_traceSink.load(std::memory_order_acquire) != nullptr; }

void trace(const char* format, ...) {
  TraceSink sink = g_traceSink.load(std::memory_order_acquire);
  if (sink == nullptr) return;
  char line[1024];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  if (n < 0) return;
  std::size_t len =
      static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1;
  sink(line, len);
}

}  // namespace platform
