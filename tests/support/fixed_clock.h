// A clock that the test sets, for code that reads sys::Clock: its wall time
// and its monotonic reading move only when the test moves them, each on its
// own. InstalledClock makes one the process-wide clock for a scope.
#pragma once

#include <atomic>
#include <cstdint>

#include "agent/base/clock.h"
#include "agent/base/system_time.h"

namespace jxtest {

// Local time 2024-03-05 14:07:09.123 until the test moves it. Readers on
// other threads may read it while the test moves it.
class FixedClock : public sys::Clock {
 public:
  std::int64_t now() const override { return millis / 1000; }
  std::int64_t nowMillis() const override { return millis; }
  std::int64_t monotonicMillis() const override { return monotonic; }
  // The wall time is taken as local time: stamps do not depend on TZ.
  SystemTime localTime() const override { return systemTimeFromUnixMillis(millis); }

  // Moves the wall time only (a clock that is set), by a signed amount.
  void advance(std::int64_t ms) { millis += ms; }
  // Moves the monotonic reading only.
  void advanceMonotonic(std::int64_t ms) { monotonic += ms; }
  // Time passes: both move.
  void elapse(std::int64_t ms) {
    advance(ms);
    advanceMonotonic(ms);
  }

  std::atomic<std::int64_t> millis{1709647629123};  // 2024-03-05 14:07:09.123 (taken as local)
  std::atomic<std::int64_t> monotonic{1000000};
};

// Installs a clock (sys::installClock) for its lifetime, then the one before.
class InstalledClock {
 public:
  explicit InstalledClock(const sys::Clock& clock) : previous_(sys::installClock(&clock)) {}
  ~InstalledClock() { sys::installClock(previous_); }
  InstalledClock(const InstalledClock&) = delete;
  InstalledClock& operator=(const InstalledClock&) = delete;

 private:
  const sys::Clock* previous_;
};

}  // namespace jxtest
