// DateTime, the agent's view of the 16-byte date record of its messages, and
// the named conversions between the system's time scales: seconds since 1970,
// Windows file times (100-ns units since 1601) and milliseconds since 1601.
#pragma once

#include <cstdint>

struct DateTime {
  std::int16_t year = 0;
  std::int16_t month = 0;  // 1-12
  std::int16_t day = 0;
  std::int16_t hour = 0;
  std::int16_t minute = 0;
  std::int16_t second = 0;
  std::int32_t fraction = 0;

  // Seconds since 1970 of the record read as local time (daylight saving time
  // as the time zone has it at that date); the fraction is ignored.
  long long toTime() const;
  // The record of seconds since 1970 in UTC, fraction 0.
  static void fromTime(const long long* seconds, DateTime* out);
};

namespace sys {

// Seconds from 1601-01-01 to 1970-01-01.
inline constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600LL;

// 100-ns units since 1601 of a time in seconds (and nanoseconds) since 1970.
constexpr std::int64_t fileTimeFromUnixTime(std::int64_t seconds, std::int64_t nanoseconds = 0) {
  return (seconds + kSecondsFrom1601To1970) * 10000000 + nanoseconds / 100;
}
// 100-ns units since 1601 of a time in milliseconds since 1970.
constexpr std::int64_t fileTimeFromUnixMillis(std::int64_t millis) {
  return (millis + kSecondsFrom1601To1970 * 1000) * 10000;
}
// Whole seconds since 1970 of a file time.
constexpr std::int64_t unixTimeFromFileTime(std::int64_t fileTime) {
  return fileTime / 10000000 - kSecondsFrom1601To1970;
}
// Milliseconds since 1601 of a file time.
constexpr std::int64_t millisFromFileTime(std::int64_t fileTime) { return fileTime / 10000; }

}  // namespace sys
