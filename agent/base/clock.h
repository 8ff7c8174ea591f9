// The time source of timers, traces and logs: seconds and milliseconds since
// 1970 and the local calendar time. The agent uses the system clock; tests
// drive timers and fix the stamps of trace lines with a clock of their own.
#pragma once

#include <cstdint>

#include "agent/base/system_time.h"

namespace sys {

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole seconds since 1970.
  virtual std::int64_t now() const = 0;
  // Milliseconds since 1970 (UTC); by default the seconds of now().
  virtual std::int64_t nowMillis() const { return now() * 1000; }
  // The local calendar time of nowMillis(), in the time zone of TZ.
  virtual SystemTime localTime() const;
};

// The system's real-time clock.
const Clock& systemClock();

// The local calendar time of a time in milliseconds since 1970 (localtime_r).
SystemTime localTimeOf(std::int64_t unixMillis);

// The offset of local time from UTC in seconds, as the latest localTimeOf
// found it (0 before the first call). Read by code that may not call
// localtime_r itself (the crash writer).
long lastUtcOffset() noexcept;

}  // namespace sys
