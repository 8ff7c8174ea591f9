// Helpers of the trace, log and crash tests: a clock that the test sets, and
// the stamp it puts in front of a line.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "agent/base/clock.h"
#include "agent/base/system_time.h"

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

}  // namespace jxtest
