#include "agent/base/clock.h"

#include <gtest/gtest.h>

#include <ctime>

#include "agent/base/date_time.h"
#include "agent/base/system_info.h"
#include "agent/base/system_time.h"
#include "tests/support/fixed_clock.h"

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

TEST(Clock, AFixedClockMovesItsWallAndMonotonicReadingsApart) {
  jxtest::FixedClock clock;
  const std::int64_t wall = clock.nowMillis();
  const std::int64_t mono = clock.monotonicMillis();
  clock.advance(-3600000);  // the wall clock is set back an hour
  EXPECT_EQ(clock.nowMillis(), wall - 3600000);
  EXPECT_EQ(clock.monotonicMillis(), mono);
  clock.advanceMonotonic(250);
  EXPECT_EQ(clock.nowMillis(), wall - 3600000);
  EXPECT_EQ(clock.monotonicMillis(), mono + 250);
  clock.elapse(1000);
  EXPECT_EQ(clock.nowMillis(), wall - 3600000 + 1000);
  EXPECT_EQ(clock.monotonicMillis(), mono + 1250);
  EXPECT_EQ(clock.now(), (wall - 3600000 + 1000) / 1000);
  EXPECT_EQ(clock.millisSince1601(), clock.nowMillis() + sys::kSecondsFrom1601To1970 * 1000);
}

TEST(Clock, CurrentTimeMillisFollowsTheInstalledClock) {
  jxtest::FixedClock clock;
  {
    jxtest::InstalledClock installed(clock);
    EXPECT_EQ(&sys::installedClock(), &clock);
    // 2024-03-05 14:07:09.123 as milliseconds since 1601.
    EXPECT_EQ(sys::currentTimeMillis(), 13354121229123LL);
    clock.advance(5);
    EXPECT_EQ(sys::currentTimeMillis(), 13354121229128LL);
    clock.advanceMonotonic(1000);
    EXPECT_EQ(sys::currentTimeMillis(), 13354121229128LL);
  }
  EXPECT_EQ(&sys::installedClock(), &sys::systemClock());
  const std::int64_t before = sys::systemClock().millisSince1601();
  const std::int64_t reading = sys::currentTimeMillis();
  EXPECT_GE(reading, before);
  EXPECT_LE(reading, sys::systemClock().millisSince1601());
}

TEST(Clock, TheSystemMonotonicReadingFollowsClockMonotonic) {
  const sys::Clock& clock = sys::systemClock();
  timespec ts;
  ASSERT_EQ(::clock_gettime(CLOCK_MONOTONIC, &ts), 0);
  const std::int64_t before = ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
  const std::int64_t reading = clock.monotonicMillis();
  ASSERT_EQ(::clock_gettime(CLOCK_MONOTONIC, &ts), 0);
  EXPECT_GE(reading, before);
  EXPECT_LE(reading, ts.tv_sec * 1000LL + ts.tv_nsec / 1000000);
}

}  // namespace
