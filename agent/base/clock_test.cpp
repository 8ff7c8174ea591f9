#include "agent/base/clock.h"

#include <gtest/gtest.h>

#include <ctime>

#include "agent/base/system_time.h"

namespace {

// The calendar arithmetic against the C library's gmtime_r, from before 1970
// to past 2100, at steps that are no multiple of a day.
TEST(SystemTime, CalendarOfMillisMatchesGmtime) {
  for (long long seconds = -2208988800LL; seconds < 4200000000LL; seconds += 86400 * 37 + 3917) {
    const long long millis = seconds * 1000 + 789;
    const SystemTime t = systemTimeFromUnixMillis(millis);
    const time_t value = static_cast<time_t>(seconds);
    tm expected{};
    ASSERT_NE(::gmtime_r(&value, &expected), nullptr);
    ASSERT_EQ(t.year, expected.tm_year + 1900) << seconds;
    ASSERT_EQ(t.month, expected.tm_mon + 1) << seconds;
    ASSERT_EQ(t.day, expected.tm_mday) << seconds;
    ASSERT_EQ(t.dayOfWeek, expected.tm_wday) << seconds;
    ASSERT_EQ(t.hour, expected.tm_hour) << seconds;
    ASSERT_EQ(t.minute, expected.tm_min) << seconds;
    ASSERT_EQ(t.second, expected.tm_sec) << seconds;
    ASSERT_EQ(t.milliseconds, 789) << seconds;
  }
}

TEST(SystemTime, LocalTimeKeepsTheOffsetForTheCrashPath) {
  const long long millis = 1709647629123LL;
  const SystemTime local = sys::localTimeOf(millis);
  const SystemTime shifted = systemTimeFromUnixMillis(millis + sys::lastUtcOffset() * 1000LL);
  EXPECT_EQ(local.hour, shifted.hour);
  EXPECT_EQ(local.day, shifted.day);
  EXPECT_EQ(local.milliseconds, 123);
  EXPECT_GT(sys::systemClock().nowMillis(), millis);
}

}  // namespace
