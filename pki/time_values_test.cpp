// Time values and the ASN.1 time texts, against the Part's cases and
// Python's calendar.timegm.
#include "pki/time_values.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

namespace {

struct ParseCase {
  const char* text;
  bool utc;
  int result;
  int64_t seconds;
  int32_t milliseconds;
};

TEST(AsnTimes, ParseThePartsCases) {
  const ParseCase cases[] = {
      {"20240229120000Z", false, 0, 1709208000, 0},
      {"20230229120000Z", false, 0, 1677672000, 0},  // = 2023-03-01 12:00:00
      {"491231235959Z", true, 0, 2524607999, 0},
      {"500101000000Z", true, 0, -631152000, 0},
      {"20240101000000.5Z", false, 0, 1704067200, 500},
      {"20240101000000.05Z", false, 0, 1704067200, 50},
      {"20240101000000,123z", false, 0, 1704067200, 123},
      {"20240101000000.1234Z", false, -1, 0, 0},
      {"20240101000000.Z", false, -1, 0, 0},
      {"202401010000Z", false, 0, 1704067200, 0},
      {"20240101000060Z", false, -1, 0, 0},
      {"20240101000000+0130", false, 0, 1704061800, 0},  // 2023-12-31 22:30:00
      {"20240101000000-0130", false, 0, 1704072600, 0},
      {"20240101000000+1300", false, -1, 0, 0},
      {"20240101000000+0160", false, -1, 0, 0},
      {"20240101000000", false, 0, 1704067200, 0},  // no zone: UTC
      {"240101000000", true, -1, 0, 0},             // a UTCTime needs its zone
      {"2401010000Z", true, 0, 1704067200, 0},
      {"18991231235959Z", false, -1, 0, 0},
      {"20241301000000Z", false, -1, 0, 0},
      {"20240100000000Z", false, 0, 1704067200 - 86400, 0},  // day 0
      {"20240132000000Z", false, -1, 0, 0},
      {"20240101240000Z", false, -1, 0, 0},
      {"2024010100", false, -1, 0, 0},
      {"20240101000000ZZ", false, -1, 0, 0},
      {"2024O101000000Z", false, -1, 0, 0},
      {"20240101000000.5", false, 0, 1704067200, 500},
      {"240101000000.5Z", true, -1, 0, 0},  // no fraction in a UTCTime
  };
  for (const ParseCase& c : cases) {
    int64_t seconds = 99;
    int32_t milliseconds = 99;
    EXPECT_EQ(zrpki_asn1time_parse(c.text, std::strlen(c.text), c.utc, &seconds, &milliseconds),
              c.result)
        << c.text;
    EXPECT_EQ(seconds, c.seconds) << c.text;
    EXPECT_EQ(milliseconds, c.milliseconds) << c.text;
  }
}

TEST(AsnTimes, TheLengthBoundsTheText) {
  const char text[] = "20240101000000ZGARBAGE";
  int64_t seconds;
  int32_t milliseconds;
  EXPECT_EQ(zrpki_asn1time_parse(text, 15, 0, &seconds, &milliseconds), 0);
  EXPECT_EQ(zrpki_asn1time_parse(text, 14, 0, &seconds, &milliseconds), 0);
  EXPECT_EQ(zrpki_asn1time_parse(text, 16, 0, &seconds, &milliseconds), -1);
  EXPECT_EQ(zrpki_asn1time_parse(text, 11, 0, &seconds, &milliseconds), -1);
  EXPECT_EQ(zrpki_asn1time_parse(nullptr, 15, 0, &seconds, &milliseconds), -1);
}

// The oracle prints "<G|U> <text> <seconds> <milliseconds>" lines.
std::string runOracle(int seed, int count) {
  const std::string command = "/usr/bin/python3 " ZRPKI_TIME_ORACLE " " + std::to_string(seed) +
                              " " + std::to_string(count);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buffer[4096];
  std::size_t n;
  while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
  return out;
}

TEST(AsnTimes, RandomTextsMatchPythonsTimegmAndRoundTrip) {
  std::istringstream lines(runOracle(20240229, 3000));
  std::string kind, text;
  int64_t want;
  int32_t wantMillis;
  int cases = 0;
  while (lines >> kind >> text >> want >> wantMillis) {
    ++cases;
    int64_t seconds;
    int32_t milliseconds;
    ASSERT_EQ(zrpki_asn1time_parse(text.data(), text.size(), kind == "U", &seconds, &milliseconds),
              0)
        << text;
    EXPECT_EQ(seconds, want) << text;
    EXPECT_EQ(milliseconds, wantMillis) << text;
    // Formatted and parsed again, the time stays the same (from 1900 on: day
    // 0 and offsets may reach before, which no text may name).
    if (seconds < -2208988800) continue;
    char formatted[20];
    const int length = zrpki_gentime_format(seconds, milliseconds, formatted);
    if (length < 0) continue;  // an offset moved it beyond the year 9999
    EXPECT_EQ(length, static_cast<int>(std::strlen(formatted)));
    int64_t again;
    int32_t againMillis;
    ASSERT_EQ(zrpki_asn1time_parse(formatted, length, 0, &again, &againMillis), 0) << formatted;
    EXPECT_EQ(again, seconds) << text << " -> " << formatted;
    EXPECT_EQ(againMillis, milliseconds) << text << " -> " << formatted;
  }
  EXPECT_EQ(cases, 3000);
}

TEST(AsnTimes, ZrpkiTimeSaturatesBeyondItsRange) {
  Zrpki_Time time{1, 2};
  int64_t seconds;
  int32_t milliseconds;
  ASSERT_EQ(zrpki_asn1time_parse("20600101000000Z", 15, 0, &seconds, &milliseconds), 0);
  EXPECT_EQ(seconds, 2840140800);  // exact on the 64-bit path
  ASSERT_EQ(zrpki_gentime_to_time("20600101000000.250Z", 19, &time), &time);
  EXPECT_EQ(time.sec, INT32_MAX);
  EXPECT_EQ(time.usec, 999999);
  ASSERT_EQ(zrpki_asn1time_parse("19000101000000Z", 15, 0, &seconds, &milliseconds), 0);
  EXPECT_EQ(seconds, -2208988800);
  ASSERT_EQ(zrpki_gentime_to_time("19000101000000Z", 15, &time), &time);
  EXPECT_EQ(time.sec, INT32_MIN);
  EXPECT_EQ(time.usec, -999999);
  ASSERT_EQ(zrpki_gentime_to_time("20380119031407Z", 15, &time), &time);  // the last second
  EXPECT_EQ(time.sec, INT32_MAX);
  EXPECT_EQ(time.usec, 0);
  ASSERT_EQ(zrpki_utctime_to_time("380119031408Z", 13, &time), &time);
  EXPECT_EQ(time.sec, INT32_MAX);
  EXPECT_EQ(time.usec, 999999);

  time = {5, 6};
  EXPECT_EQ(zrpki_gentime_to_time("2024", 4, &time), nullptr);
  EXPECT_EQ(time.sec, 5);  // untouched on failure
  EXPECT_EQ(zrpki_utctime_to_time("20240101000000Z", 15, &time), nullptr);
  ASSERT_EQ(zrpki_utctime_to_time("240101000000Z", 13, &time), &time);
  EXPECT_EQ(time.sec, 1704067200);
  EXPECT_EQ(time.usec, 0);

  const Zrpki_TimeSpec far{int64_t{1} << 40, 123456789};
  EXPECT_EQ(zrpki_timespec_to_time(&far, &time), &time);
  EXPECT_EQ(time.sec, INT32_MAX);
  const Zrpki_TimeSpec near{100, 123456789};
  zrpki_timespec_to_time(&near, &time);
  EXPECT_EQ(time.sec, 100);
  EXPECT_EQ(time.usec, 123456);
}

TEST(AsnTimes, Formatting) {
  struct Case {
    int64_t seconds;
    int32_t milliseconds;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, "19700101000000Z"},           {0, 1500, "19700101000001.500Z"},
      {0, -500, "19691231235959.500Z"},    {1709208000, 7, "20240229120000.007Z"},
      {-2208988800, 0, "19000101000000Z"}, {253402300799, 999, "99991231235959.999Z"},
  };
  for (const Case& c : cases) {
    char text[20];
    EXPECT_EQ(zrpki_gentime_format(c.seconds, c.milliseconds, text),
              static_cast<int>(std::strlen(c.text)));
    EXPECT_STREQ(text, c.text);
  }
  char text[20] = "x";
  EXPECT_EQ(zrpki_gentime_format(253402300800, 0, text), -1);  // the year 10000
  EXPECT_STREQ(text, "");

  const Zrpki_Time time{1709208000, 7999};
  EXPECT_EQ(zrpki_time_to_gentime(&time, text), 19);
  EXPECT_STREQ(text, "20240229120000.007Z");
  EXPECT_EQ(zrpki_time_to_utctime(&time, text), 13);
  EXPECT_STREQ(text, "240229120000Z");
  const Zrpki_Time before{-5, -500000};  // 1969-12-31 23:59:54.5
  EXPECT_EQ(zrpki_time_to_gentime(&before, text), 19);
  EXPECT_STREQ(text, "19691231235954.500Z");
  const Zrpki_Time earliest{INT32_MIN, 0};
  EXPECT_EQ(zrpki_time_to_utctime(&earliest, text), 13);
  EXPECT_STREQ(text, "011213204552Z");
}

TEST(AsnTimes, BrokenDownTimeBothWays) {
  for (int64_t seconds = -62135596800; seconds < 253402300800; seconds += 7777777) {
    struct tm t;
    ASSERT_NE(zrpki_gmtime(seconds, &t), nullptr);
    EXPECT_EQ(zrpki_timegm(&t), seconds);
  }
  struct tm t = {};
  t.tm_year = 124;  // 2024
  t.tm_mon = 0;
  t.tm_mday = 1;
  t.tm_hour = -1;  // one hour before midnight
  EXPECT_EQ(zrpki_timegm(&t), 1704067200 - 3600);
  t.tm_hour = 0;
  t.tm_mon = 13;  // February of the next year
  EXPECT_EQ(zrpki_timegm(&t), 1738368000);
  t.tm_mon = -1;  // December of the year before
  EXPECT_EQ(zrpki_timegm(&t), 1701388800);
  ASSERT_NE(zrpki_gmtime(0, &t), nullptr);
  EXPECT_EQ(t.tm_wday, 4);  // a Thursday
  ASSERT_NE(zrpki_gmtime(-1, &t), nullptr);
  EXPECT_EQ(t.tm_year, 69);
  EXPECT_EQ(t.tm_yday, 364);
  EXPECT_EQ(zrpki_gmtime(INT64_MAX, &t), nullptr);
}

TEST(TimeValues, CarryAndNormalForm) {
  struct Case {
    int64_t whole;
    int32_t sub;
    int64_t wantWhole;
    int32_t wantSub;
  };
  const Case cases[] = {
      {2, -300000, 1, 700000}, {-2, 300000, -1, -700000},
      {0, 2500000, 2, 500000}, {0, -2500000, -2, -500000},
      {1, 999999, 1, 999999},  {0, -1, 0, -1},
      {-1, 0, -1, 0},
  };
  for (const Case& c : cases) {
    int64_t whole = c.whole;
    int32_t sub = c.sub;
    EXPECT_EQ(zrpki_time_carry(&whole, &sub, 1000000), c.wantWhole);
    EXPECT_EQ(whole, c.wantWhole);
    EXPECT_EQ(sub, c.wantSub);
  }
  Zrpki_Time time{2, -300000};
  EXPECT_EQ(zrpki_time_normalize(&time), &time);
  EXPECT_EQ(time.sec, 1);
  EXPECT_EQ(time.usec, 700000);
  time = {INT32_MAX, 1500000};
  zrpki_time_normalize(&time);
  EXPECT_EQ(time.sec, INT32_MAX);
  EXPECT_EQ(time.usec, 999999);

  const Zrpki_Time a{1, 5}, b{1, 6}, c{2, 0};
  EXPECT_EQ(zrpki_time_cmp(&a, &b), -1);
  EXPECT_EQ(zrpki_time_cmp(&b, &a), 1);
  EXPECT_EQ(zrpki_time_cmp(&c, &b), 1);
  EXPECT_EQ(zrpki_time_cmp(&a, &a), 0);

  Zrpki_TimeSpec spec;
  EXPECT_EQ(zrpki_timespec_from_ms(2750, &spec), &spec);
  EXPECT_EQ(spec.sec, 2);
  EXPECT_EQ(spec.nsec, 750000000);
}

TEST(TimeValues, ClockDeadlinesAndRemainingTime) {
  Zrpki_TimeSpec spec{};
  errno = 0;
  EXPECT_EQ(zrpki_clock_gettime(1, &spec), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(zrpki_clock_gettime(0, &spec), 0);
  Zrpki_Time now;
  EXPECT_EQ(zrpki_time_now(&now), 0);
  EXPECT_LE(spec.sec, now.sec);
  EXPECT_GT(now.sec, 1700000000);

  const Zrpki_Time second{1, 0};
  Zrpki_Time deadline;
  EXPECT_EQ(zrpki_time_deadline(&deadline, &second), &deadline);
  Zrpki_Time left;
  EXPECT_EQ(zrpki_time_remaining(&left, &deadline), 1);
  EXPECT_GE(left.sec * 1000000 + left.usec, 0);
  EXPECT_LE(left.sec * 1000000 + left.usec, 1000000);

  const Zrpki_Time back{-1, -500000};
  zrpki_time_deadline(&deadline, &back);
  EXPECT_EQ(zrpki_time_remaining(&deadline, &deadline), -1);  // the same record
  EXPECT_TRUE(deadline.sec < 0 || deadline.usec < 0);
  EXPECT_FALSE(deadline.sec > 0 || deadline.usec > 0);

  const Zrpki_TimeSpec rel{1, 999999999};
  Zrpki_TimeSpec later;
  zrpki_timespec_deadline(&later, &rel);
  EXPECT_GE(later.nsec, 0);
  EXPECT_LT(later.nsec, 1000000000);
  EXPECT_GE(later.sec, spec.sec + 1);
}

}  // namespace
