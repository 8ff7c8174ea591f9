// The time source of timers, intervals, traces and logs: the wall clock
// (seconds and milliseconds since 1970, milliseconds since 1601, the local
// calendar time) and a monotonic millisecond reading for intervals. The agent
// uses the system clock; tests drive timers and fix the stamps of trace lines
// with a clock of their own, passed in or installed process-wide.
#pragma once

#include <cstdint>

#include "agent/base/date_time.h"
#include "agent/base/system_time.h"

namespace sys {

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole seconds since 1970.
  virtual std::int64_t now() const = 0;
  // Milliseconds since 1970 (UTC); by default the seconds of now().
  virtual std::int64_t nowMillis() const { return now() * 1000; }
  // Milliseconds from an arbitrary start that never go back and do not jump
  // when the wall clock is set: the reading for intervals and time-outs. By
  // default nowMillis(), for test clocks that move only forward.
  virtual std::int64_t monotonicMillis() const { return nowMillis(); }
  // The local calendar time of nowMillis(), in the time zone of TZ.
  virtual SystemTime localTime() const;

  // Milliseconds since 1601-01-01 00:00 UTC (the Windows file-time epoch) of nowMillis().
  std::int64_t millisSince1601() const { return nowMillis() + kSecondsFrom1601To1970 * 1000; }
};

// The system's clocks: CLOCK_REALTIME and CLOCK_MONOTONIC.
const Clock& systemClock();

// The clock that readings without a clock of their own take
// (currentTimeMillis, the agent core's timers and stamps): the system clock
// until another is installed.
const Clock& installedClock() noexcept;
// Installs a clock for the whole process (null: the system clock again) and
// returns the one installed before (null for the system clock). The clock
// must outlive its installation; tests install theirs before the threads
// that read it start.
const Clock* installClock(const Clock* clock) noexcept;

// The local calendar time of a time in milliseconds since 1970 (localtime_r).
SystemTime localTimeOf(std::int64_t unixMillis);

// The offset of local time from UTC in seconds, as the latest localTimeOf
// found it (0 before the first call). Read by code that may not call
// localtime_r itself (the crash writer).
long lastUtcOffset() noexcept;

}  // namespace sys
