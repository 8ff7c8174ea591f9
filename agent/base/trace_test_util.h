// Helpers of the trace, log and crash tests: a clock that the test sets, and
// the stamp it puts in front of a line.
#pragma once

#include <sys/stat.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/base/clock.h"
#include "agent/base/system_time.h"
#include "agent/base/trace.h"

namespace jxtest {

// Local time 2024-03-05 14:07:09.123 until the test moves it.
class FixedClock : public sys::Clock {
 public:
  std::int64_t now() const override { return millis / 1000; }
  std::int64_t nowMillis() const override { return millis; }
  SystemTime localTime() const override {
    SystemTime t = systemTimeFromUnixMillis(millis);
    return t;
  }
  void advance(std::int64_t ms) { millis += ms; }

  std::int64_t millis = 1709647629123;  // 2024-03-05 14:07:09.123 (taken as local)
};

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
