#include "agent/base/trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace jx7 {
namespace {

// The agent's trace before (or without) an agent context.
class ClosedTrace : public ITrace {
 public:
  int trace(const char*, ...) override { return 0; }
  int dump(const char*, const void*, unsigned) override { return 0; }
  bool isOpen() override { return false; }
};

// Never destroyed: code that traces during exit still finds them.
ITrace& defaultTrace() {
  static ClosedTrace* trace = new ClosedTrace;
  return *trace;
}
TraceLevels& defaultLevels() {
  static TraceLevels* levels = new TraceLevels;
  return *levels;
}

std::atomic<ITrace*> g_trace{nullptr};
std::atomic<TraceLevels*> g_levels{nullptr};

// The length of what vsnprintf left in a buffer of `size` bytes.
int storedLength(int formatted, std::size_t size) {
  return formatted < static_cast<int>(size) ? formatted : static_cast<int>(size) - 1;
}

}  // namespace

const char* const kTraceComponentKeys[kNamedTraceComponents] = {
    "tcp/ip",   "filetransfer", "rfc",       "event",       "mail", "jcl",
    "database", "compress",     "RfcListen", "performance", "agent"};

TraceLevels::TraceLevels() noexcept { std::memset(levels_, '0', sizeof levels_); }

char TraceLevels::get(int component) const noexcept {
  if (component < 0 || component >= kTraceComponentCount) return '0';
  // atomic_ref has no const form yet; the load does not write.
  return std::atomic_ref<char>(const_cast<char&>(levels_[component]))
      .load(std::memory_order_relaxed);
}

void TraceLevels::set(int component, char level) noexcept {
  if (component < 0 || component >= kTraceComponentCount) return;
  std::atomic_ref<char>(levels_[component]).store(level, std::memory_order_relaxed);
}

void TraceLevels::setAll(char level) noexcept {
  for (int i = 0; i < kTraceComponentCount; ++i) set(i, level);
}

ITrace* setAgentTrace(ITrace* trace) { return g_trace.exchange(trace); }
TraceLevels* setAgentTraceLevels(TraceLevels* levels) { return g_levels.exchange(levels); }

ITrace& agentTrace() {
  ITrace* trace = g_trace.load(std::memory_order_acquire);
  return trace != nullptr ? *trace : defaultTrace();
}

TraceLevels& agentTraceLevels() {
  TraceLevels* levels = g_levels.load(std::memory_order_acquire);
  return levels != nullptr ? *levels : defaultLevels();
}

int printTrace(const TraceCallbackRecord* callback, ITrace* target, const char* format, ...) {
  char text[2048];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (n <= 0) return n;
  if (callback != nullptr) return callback->write(text);
  if (target != nullptr) return target->trace("%s", text);
  return storedLength(n, sizeof text);
}

}  // namespace jx7

void __trace_write(const char* format, ...) {
  char text[512];
  if (format == nullptr) {
    std::snprintf(text, sizeof text, "%s", "NULL pointer exception on __trace_write(...)");
  } else {
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 0) text[0] = '\0';
  }
  jx7::agentTrace().trace("%s", text);
}
