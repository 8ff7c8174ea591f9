// Helpers of the trace, log and crash tests: the stamp a clock that the test
// sets (jxtest::FixedClock, tests/support/fixed_clock.h) puts in front of a
// line, and a trace that keeps its lines.
#pragma once

#include <sys/stat.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/base/system_time.h"
#include "agent/base/trace.h"
#include "tests/support/fixed_clock.h"

namespace jxtest {

// The stamp of a line written at the clock's time, without a thread id.
inline std::string stamp(const FixedClock& clock) {
  char text[20];
  formatSystemTime(clock.localTime(), text, sizeof text);
  return std::string(text, 19) + " ";
}

inline unsigned fileMode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A trace that keeps its lines, to be installed as the agent's trace.
class RecordingTrace : public ITrace {
 public:
  int trace(const char* format, ...) override {
    char text[4096];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    lines.emplace_back(text);
    return n;
  }
  int dump(const char*, const void*, unsigned) override { return 0; }
  bool isOpen() override { return true; }
  std::vector<std::string> lines;
};

}  // namespace jxtest
