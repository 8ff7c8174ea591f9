// How every part of the agent traces: ITrace, the interface of a trace; the
// agent's trace and its 16 component trace levels, which the agent context
// owns and installs as hooks (setAgentTrace); and the helpers __trace_write
// and jx7::printTrace. Without an agent context (the job messenger, tests)
// the agent's trace is a closed trace that takes nothing and every level is '0'.
#pragma once

#include <cstdint>

class ITrace {
 public:
  virtual ~ITrace() = default;
  // One line of printf-formatted text; the bytes taken, 0 when nothing was
  // written, -1 when the line closed the trace (its trigger text).
  virtual int trace(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  // A hex dump of `length` bytes under a title line.
  virtual int dump(const char* title, const void* data, unsigned length) = 0;
  virtual bool isOpen() = 0;
};

namespace jx7 {

// The components of the [TRACE] section, in the order of their levels.
enum TraceComponent : int {
  kTraceTcpIp = 0,  // governs the agent core's own functions
  kTraceFileTransfer,
  kTraceRfc,
  kTraceEvent,
  kTraceMail,
  kTraceJcl,
  kTraceDatabase,
  kTraceCompress,
  kTraceRfcListen,
  kTracePerformance,
  kTraceAgent,
};
inline constexpr int kTraceComponentCount = 16;  // the last five have no key and stay '0'
inline constexpr int kNamedTraceComponents = 11;
// The [TRACE] keys of the named components, in the order above.
extern const char* const kTraceComponentKeys[kNamedTraceComponents];

// The 16 component trace levels: characters '0' (off) to '9', compared as
// characters. Written by the agent's own thread and by the trace's closing
// listener, read by every thread.
class TraceLevels {
 public:
  TraceLevels() noexcept;  // every level '0'

  // '0' for a component out of range.
  char get(int component) const noexcept;
  void set(int component, char level) noexcept;
  void setAll(char level) noexcept;
  // Above '0': the component writes its entry and exit lines.
  bool isOn(int component) const noexcept { return get(component) > '0'; }
  // The 16 characters, for code that reads its level through a pointer to a
  // character (the message conversion, the compression library).
  const char* text() const noexcept { return levels_; }

 private:
  char levels_[kTraceComponentCount];
};

// The agent's trace (not owned; nullptr: the closed default) and levels
// (nullptr: the default, all '0'). The agent context installs its own at
// start, before its threads; the previous trace is returned.
ITrace* setAgentTrace(ITrace* trace);
TraceLevels* setAgentTraceLevels(TraceLevels* levels);

ITrace& agentTrace();
TraceLevels& agentTraceLevels();
inline char traceLevel(int component) { return agentTraceLevels().get(component); }

// The record of a trace callback: its first field takes a finished text.
struct TraceCallbackRecord {
  int (*write)(const char* text);
};

// Formats into 2048 bytes (cut to fit). A formatting result of 0 or less is
// returned as it is; otherwise the text goes to the callback (its result is
// returned), else as one line to the target (its result), else the text's
// length is returned.
int printTrace(const TraceCallbackRecord* callback, ITrace* target, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace jx7

// One line in the agent's trace, formatted into 512 bytes (cut to fit); a
// null format writes "NULL pointer exception on __trace_write(...)".
void __trace_write(const char* format, ...) __attribute__((format(printf, 1, 2)));
