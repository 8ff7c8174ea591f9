#include "agent/core/kernel_values.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "agent/core/time_zone_test_util.h"

namespace {

using jxtest::ScopedTimeZone;

TEST(KernelValues, TimeZoneOnBothSidesOfUtcWithAndWithoutDaylightSaving) {
  constexpr std::time_t kJanuary = 1704110400;  // 2024-01-01 12:00 UTC
  constexpr std::time_t kJuly = 1719835200;     // 2024-07-01 12:00 UTC
  struct Case {
    const char* zone;
    std::time_t when;
    int bias;
    bool daylight;
  };
  const Case cases[] = {
      {"UTC0", kJuly, 0, false},
      {"EST5EDT,M3.2.0,M11.1.0", kJanuary, 300, false},
      {"EST5EDT,M3.2.0,M11.1.0", kJuly, 240, true},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kJanuary, -60, false},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kJuly, -120, true},
      {"IST-5:30", kJuly, -330, false},
      {"NZST-12NZDT,M9.5.0,M4.1.0/3", kJanuary, -780, true},  // southern summer
      {"NZST-12NZDT,M9.5.0,M4.1.0/3", kJuly, -720, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " at " + std::to_string(c.when));
    ScopedTimeZone zone(c.zone);
    const jx7::TimeZoneAt at = jx7::timeZoneAt(c.when);
    EXPECT_EQ(at.biasMinutes, c.bias);
    EXPECT_EQ(at.daylight, c.daylight);
  }
}

TEST(KernelValues, TraceSizeIsComputedIn64BitsAndClamped) {
  struct Case {
    std::int64_t megabytes;
    bool memory;
    long long bytes;
  };
  const Case cases[] = {
      {0, false, 0},
      {10, false, 10LL << 20},
      {10, true, 32LL << 20},  // a memory trace gets at least 32 MiB
      {0, true, 32LL << 20},
      {40, true, 40LL << 20},
      {4096, false, 4096LL << 20},  // past 32 bits
      {INT32_MAX, false, static_cast<long long>(INT32_MAX) << 20},
      {-1, false, 0},
      {INT64_MAX, false, (INT64_MAX >> 20) << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.megabytes);
    EXPECT_EQ(jx7::traceSizeBytes(c.megabytes, c.memory), c.bytes);
  }
}

TEST(KernelValues, TraceTriggerIsFramedByStars) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},          {"ERROR", "*ERROR*"}, {"*ERROR*", "*ERROR*"}, {"*ERR", "*ERR*"},
      {"ERR*", "*ERR*"}, {"*", "*"},           {"a b", "*a b*"},
  };
  for (const auto& [text, trigger] : cases) EXPECT_EQ(jx7::traceTrigger(text), trigger) << text;
}

}  // namespace
