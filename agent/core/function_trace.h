// jx7::FunctionTrace, the entry and exit lines of the agent's traced
// operations: it records the operation's qualified name in the function-name
// ring and, while its component's trace level is above '0', writes
// "--> name" at construction and "<-- name" at the end of the scope.
#pragma once

#include "agent/base/crash_log.h"
#include "agent/base/trace.h"

namespace jx7 {

class FunctionTrace {
 public:
  // `name` is a static text; `component` a TraceComponent.
  explicit FunctionTrace(const char* name, int component = kTraceTcpIp) noexcept
      : name_(name), on_(agentTraceLevels().isOn(component)) {
    traceFunctionEntry(name);
    if (on_) agentTrace().trace("--> %s", name_);
  }
  ~FunctionTrace() {
    if (on_) agentTrace().trace("<-- %s", name_);
  }
  FunctionTrace(const FunctionTrace&) = delete;
  FunctionTrace& operator=(const FunctionTrace&) = delete;

 private:
  const char* name_;
  bool on_;
};

// True when the component's trace level is at least `level` ('0'-'9').
inline bool traceAt(int component, char level) { return traceLevel(component) >= level; }

}  // namespace jx7
