#include "agent/base/clock.h"

#include <atomic>
#include <ctime>

namespace sys {
namespace {

std::atomic<long> g_utcOffset{0};

std::int64_t millisOf(clockid_t id) {
  timespec ts;
  ::clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class SystemClock : public Clock {
 public:
  std::int64_t now() const override { return static_cast<std::int64_t>(std::time(nullptr)); }
  std::int64_t nowMillis() const override { return millisOf(CLOCK_REALTIME); }
  std::int64_t monotonicMillis() const override { return millisOf(CLOCK_MONOTONIC); }
};

// Null while the system clock is in force.
std::atomic<const Clock*> g_installed{nullptr};

}  // namespace

SystemTime Clock::localTime() const { return localTimeOf(nowMillis()); }

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

const Clock& installedClock() noexcept {
  const Clock* clock = g_installed.load(std::memory_order_acquire);
  return clock != nullptr ? *clock : systemClock();
}

const Clock* installClock(const Clock* clock) noexcept {
  return g_installed.exchange(clock, std::memory_order_acq_rel);
}

SystemTime localTimeOf(std::int64_t unixMillis) {
  // Floor division, so that times before 1970 keep a millisecond part 0-999.
  std::int64_t seconds = unixMillis / 1000;
  std::int64_t millis = unixMillis % 1000;
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const time_t t = static_cast<time_t>(seconds);
  tm local{};
  SystemTime out;
  if (::localtime_r(&t, &local) == nullptr) return out;
  g_utcOffset.store(local.tm_gmtoff, std::memory_order_relaxed);
  out.year = static_cast<std::uint16_t>(local.tm_year + 1900);
  out.month = static_cast<std::uint16_t>(local.tm_mon + 1);
  out.dayOfWeek = static_cast<std::uint16_t>(local.tm_wday);
  out.day = static_cast<std::uint16_t>(local.tm_mday);
  out.hour = static_cast<std::uint16_t>(local.tm_hour);
  out.minute = static_cast<std::uint16_t>(local.tm_min);
  out.second = static_cast<std::uint16_t>(local.tm_sec);
  out.milliseconds = static_cast<std::uint16_t>(millis);
  return out;
}

long lastUtcOffset() noexcept { return g_utcOffset.load(std::memory_order_relaxed); }

}  // namespace sys
