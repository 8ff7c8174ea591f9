// The time source of timers: whole seconds since 1970. The agent uses the
// system clock; tests drive timers with a clock of their own.
#pragma once

#include <cstdint>

namespace sys {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t now() const = 0;
};

// The system's real-time clock.
const Clock& systemClock();

}  // namespace sys
