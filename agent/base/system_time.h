// SystemTime, a broken-down calendar time (the fields of the Windows
// SYSTEMTIME record), and the agent's fixed-width date stamp of it.
#pragma once

#include <cstddef>
#include <cstdint>

struct SystemTime {
  std::uint16_t year = 0;
  std::uint16_t month = 0;      // 1-12
  std::uint16_t dayOfWeek = 0;  // 0 = Sunday
  std::uint16_t day = 0;        // 1-31
  std::uint16_t hour = 0;
  std::uint16_t minute = 0;
  std::uint16_t second = 0;
  std::uint16_t milliseconds = 0;
};

// The calendar fields of a time in milliseconds since 1970, taken as it is
// (no time zone is applied). Plain arithmetic: safe in a signal handler.
SystemTime systemTimeFromUnixMillis(std::int64_t millis) noexcept;

// Writes, without a terminator, "YYYYMMDD" into a buffer of 8 to 18 bytes and
// "YYYYMMDD/hhmmss.mmm" into one of 19 or more; returns the length written
// (8 or 19). A buffer of fewer than 8 bytes gets nothing and 0. Each number
// keeps its last digits (the year modulo 10000).
int formatSystemTime(const SystemTime& time, char* buffer, std::size_t size);
