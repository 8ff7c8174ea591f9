// Dates and spans: every day of 1900-2100 and random spans against Python's
// datetime, strftime against Python's time.strftime under a pinned TZ and
// locale, and the documented edge cases.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/test_support.h"
#include "jxcore.h"

namespace {

using jxtest::lines;
using jxtest::runOracle;
using jxtest::str;
using jxtest::ts;

std::string str(const TIMESPAN& s) {
  return std::to_string(s.days) + "/" + std::to_string(s.hours) + "/" + std::to_string(s.minutes) +
         "/" + std::to_string(s.seconds);
}

std::vector<int> numbers(const std::string& line) {
  std::istringstream in(line);
  std::vector<int> out;
  for (int v; in >> v;) out.push_back(v);
  return out;
}

void pinTimeZoneAndLocale(const char* zone) {
  setenv("TZ", zone, 1);
  tzset();
  setenv("LC_ALL", "C", 1);
}

TEST(Dates, EveryDayOf1900To2100MatchesPython) {
  const TIMESTAMP reference = ts(1990, 12, 31);
  std::vector<std::string> days = lines(runOracle({"calendar", "1900", "2100"}));
  ASSERT_EQ(days.size(), 73414u);
  for (const std::string& line : days) {
    // y m d isoweekday yday days-in-month days-from-reference iso-year iso-week
    std::vector<int> f = numbers(line);
    ASSERT_EQ(f.size(), 9u) << line;
    TIMESTAMP date = ts(f[0], f[1], f[2], 13, 14, 15);
    ASSERT_EQ(ZUDATZT_CheckDate(&date), 1) << line;
    EXPECT_EQ(ZUDATZT_DayOfWeek(&date), f[3] % 7 + 1) << line;
    EXPECT_EQ(ZUDATZT_DayOfYear(&date), f[4]) << line;
    EXPECT_EQ(ZUDATZT_DaysOfMonth(&date), f[5]) << line;
    TIMESTAMP beyond = ts(f[0], f[1], f[5] + 1);
    EXPECT_EQ(ZUDATZT_CheckDate(&beyond), 0) << line;

    TIMESTAMP day = ts(f[0], f[1], f[2]);
    TIMESPAN span{};
    ASSERT_EQ(ZUDATZT_GetTimeSpan(&day, &reference, &span), 1);
    EXPECT_EQ(str(span), str(TIMESPAN{f[6], 0, 0, 0})) << line;
    TIMESTAMP out{};
    ASSERT_EQ(ZUDATZT_AddSpan(&reference, &span, &out), 1);
    EXPECT_EQ(str(out), str(day));
    ASSERT_EQ(ZUDATZT_SubSpan(&day, &span, &out), 1);
    EXPECT_EQ(str(out), str(reference));

    EXPECT_EQ(ZUDATZT_WeekOfYearEx(&date, 4, 2), f[8]) << line;
    bool tableYear = f[0] >= 1993 && f[0] <= 2016 && f[7] >= 1993;
    EXPECT_EQ(ZUDATZT_WeekOfYear(&date), tableYear ? f[8] : 0) << line;
  }
}

TEST(Dates, RandomSpansMatchPython) {
  for (const std::string& line : lines(runOracle({"spans", "7", "3000"}))) {
    // date (6), span (4), date + span (6), date - (date + span) split (4)
    std::vector<int> f = numbers(line);
    ASSERT_EQ(f.size(), 20u) << line;
    TIMESTAMP date = ts(f[0], f[1], f[2], f[3], f[4], f[5], 4242);
    TIMESPAN span{f[6], f[7], f[8], f[9]};
    TIMESTAMP result = ts(f[10], f[11], f[12], f[13], f[14], f[15]);
    TIMESTAMP out = ts(1, 1, 1, 0, 0, 0, 99);
    ASSERT_EQ(ZUDATZT_AddSpan(&date, &span, &out), 1) << line;
    EXPECT_EQ(str(out), str(result)) << line;
    EXPECT_EQ(out.ns, 99);
    ASSERT_EQ(ZUDATZT_SubSpanSign(&result, &span, &out), 1) << line;
    EXPECT_EQ(str(out), str(date)) << line;
    EXPECT_EQ(out.ns, 0);
    TIMESPAN back{};
    ASSERT_EQ(ZUDATZT_GetTimeSpan(&date, &result, &back), 1);
    EXPECT_EQ(str(back), str(TIMESPAN{f[16], f[17], f[18], f[19]})) << line;
  }
}

TEST(Dates, ReferenceDayAndTwoDigitYears) {
  TIMESTAMP day0 = ts(1990, 12, 31);
  EXPECT_EQ(ZUDATZT_DayOfWeek(&day0), 2);  // a Monday
  TIMESTAMP before = ts(1990, 12, 30, 23, 59, 59);
  TIMESPAN span{};
  ASSERT_EQ(ZUDATZT_GetTimeSpan(&before, &day0, &span), 1);
  EXPECT_EQ(str(span), "0/0/0/-1");
  TIMESPAN none{};
  TIMESTAMP out{};
  ASSERT_EQ(ZUDATZT_AddSpan(&before, &none, &out), 1);
  EXPECT_EQ(str(out), str(before));

  struct {
    int given, meant;
  } years[] = {{29, 2029}, {30, 1930}, {0, 2000}, {99, 1999}, {-5, 1995}};
  for (auto y : years) {
    TIMESTAMP a = ts(y.given, 6, 1);
    TIMESTAMP b = ts(y.meant, 6, 1);
    EXPECT_EQ(ZUDATZT_Compare(&a, &b), 0) << y.given;
    ASSERT_EQ(ZUDATZT_AddSpan(&a, &none, &out), 1);
    EXPECT_EQ(out.jjjj, y.meant);
  }
  TIMESTAMP hundred = ts(100, 6, 1);
  ASSERT_EQ(ZUDATZT_AddSpan(&hundred, &none, &out), 1);
  EXPECT_EQ(out.jjjj, 100);
}

TEST(Dates, Validity) {
  struct {
    TIMESTAMP date;
    int32_t valid;
  } rows[] = {
      {ts(2000, 2, 29), 1},          {ts(2024, 2, 29), 1},          {ts(1900, 2, 29), 0},
      {ts(2023, 2, 29), 0},          {ts(2024, 1, 1, 24, 0, 0), 0}, {ts(2024, 1, 1, 23, 60, 0), 0},
      {ts(2024, 1, 1, 0, 0, 60), 0}, {ts(2024, 1, 1, -1, 0, 0), 0}, {ts(2024, 13, 1), 0},
      {ts(2024, 0, 1), 0},           {ts(2024, 4, 31), 0},          {ts(2024, 1, 0), 0},
  };
  for (auto& r : rows) {
    EXPECT_EQ(ZUDATZT_CheckDate(&r.date), r.valid) << str(r.date);
    EXPECT_EQ(ZUDATZT_DayOfWeek(&r.date) != 0, r.valid == 1) << str(r.date);
  }
}

TEST(Dates, ArithmeticFailuresLeaveTheOutputAlone) {
  TIMESTAMP invalid = ts(2023, 2, 29);
  TIMESTAMP valid = ts(2024, 1, 1);
  TIMESPAN day{1, 0, 0, 0};
  TIMESTAMP out = ts(1, 2, 3, 4, 5, 6, 7);
  EXPECT_EQ(ZUDATZT_AddSpan(&invalid, &day, &out), 0);
  TIMESPAN span{9, 9, 9, 9};
  EXPECT_EQ(ZUDATZT_GetTimeSpan(&invalid, &valid, &span), 0);
  EXPECT_EQ(str(span), "9/9/9/9");
  // A year beyond the record's 16 bits is a failure, not a wrapped year.
  TIMESTAMP last = ts(32767, 12, 31, 23, 59, 59);
  TIMESPAN second{0, 0, 0, 1};
  EXPECT_EQ(ZUDATZT_AddSpan(&last, &second, &out), 0);
  TIMESPAN longest{2147483647, 0, 0, 0};
  EXPECT_EQ(ZUDATZT_SubSpan(&valid, &longest, &out), 0);
  EXPECT_EQ(str(out), "0001-02-03 04:05:06");
  // The sign-keeping forms too: neither the date nor its fraction is written.
  TIMESTAMP marked = ts(2024, 1, 1, 0, 0, 0, 4242);
  EXPECT_EQ(ZUDATZT_AddSpanSign(&invalid, &day, &out), 0);
  EXPECT_EQ(ZUDATZT_AddSpanSign(&last, &second, &out), 0);
  EXPECT_EQ(ZUDATZT_SubSpanSign(&marked, &longest, &out), 0);
  EXPECT_EQ(ZUDATZT_AddSpanSign(&marked, nullptr, &out), 0);
  EXPECT_EQ(str(out), "0001-02-03 04:05:06");
  EXPECT_EQ(out.ns, 7);

  // Compare: invalid dates are equal to each other and later than any date.
  TIMESTAMP invalid2 = ts(2024, 13, 1);
  EXPECT_EQ(ZUDATZT_Compare(&invalid, &invalid2), 0);
  EXPECT_EQ(ZUDATZT_Compare(&invalid, &valid), 1);
  EXPECT_EQ(ZUDATZT_Compare(&valid, &invalid), 1);
  TIMESTAMP later = ts(2024, 1, 1, 0, 0, 1);
  EXPECT_EQ(ZUDATZT_Compare(&valid, &later), -1);
  EXPECT_EQ(ZUDATZT_Compare(&later, &valid), 1);
}

TEST(Dates, GetTimeSpanSignsEveryField) {
  TIMESTAMP a = ts(2024, 1, 1);
  TIMESTAMP b = ts(2024, 1, 2, 1, 2, 3);
  TIMESPAN span{};
  ASSERT_EQ(ZUDATZT_GetTimeSpan(&a, &b, &span), 1);
  EXPECT_EQ(str(span), "-1/-1/-2/-3");
}

TEST(Dates, WeekNumbers) {
  struct {
    TIMESTAMP date;
    int32_t week;
  } iso[] = {{ts(2008, 12, 29), 1}, {ts(2010, 1, 3), 53}, {ts(2016, 1, 3), 53},
             {ts(1993, 1, 2), 0},   {ts(1993, 1, 4), 1},  {ts(2017, 6, 1), 0},
             {ts(1992, 6, 1), 0},   {ts(2023, 2, 30), 0}};
  for (auto& r : iso) EXPECT_EQ(ZUDATZT_WeekOfYear(&r.date), r.week) << str(r.date);

  TIMESTAMP d = ts(2021, 1, 3);
  EXPECT_EQ(ZUDATZT_WeekOfYearEx(&d, 4, 2), 53);
  // 2025 begins on a Wednesday. Sunday weeks: rule 1 counts the week of
  // January 1, rule 7 the first full week, rule 4 a week with four days.
  TIMESTAMP jan4 = ts(2025, 1, 4), jan5 = ts(2025, 1, 5), dec31 = ts(2024, 12, 31);
  EXPECT_EQ(ZUDATZT_WeekOfYearEx(&jan4, 1, 1), 1);
  EXPECT_EQ(ZUDATZT_WeekOfYearEx(&jan5, 1, 1), 2);
  EXPECT_EQ(ZUDATZT_WeekOfYearEx(&jan4, 7, 1), 52);
  EXPECT_EQ(ZUDATZT_WeekOfYearEx(&jan5, 7, 1), 1);
  EXPECT_EQ(ZUDATZT_WeekOfYearEx(&jan4, 4, 1), 1);
  EXPECT_EQ(ZUDATZT_WeekOfYearEx(&dec31, 1, 1), 1);
  EXPECT_EQ(ZUDATZT_WeekOfYearEx(&jan4, 4, 0), 0);
  EXPECT_EQ(ZUDATZT_WeekOfYearEx(&jan4, 4, 8), 0);
}

TEST(Dates, NthWeekdayOfAWeek) {
  struct {
    int32_t week;
    const char* day;
    int32_t rule, first, result;
    const char* date;  // after the call
  } rows[] = {
      {1, "SU", 1, 1, 0, "2025-01-01 07:08:09"},
      {2, "SU", 1, 1, 1, "2025-01-05 07:08:09"},
      {53, "SU", 1, 1, 1, "2025-12-28 07:08:09"},
      {54, "SU", 1, 1, 0, "2025-01-04 07:08:09"},
      {1, "WE", 1, 1, 1, "2025-01-01 07:08:09"},
      {1, "MO", 4, 2, 0, "2025-01-01 07:08:09"},
      {2, "MO", 4, 2, 1, "2025-01-06 07:08:09"},
      {1, "SU", 7, 1, 1, "2025-01-05 07:08:09"},
      {1, "SU", 5, 1, 0, "2025-01-01 07:08:09"},
      {1, "su", 1, 1, 1, "2025-01-05 07:08:09"},  // no such code: position 9 - b
  };
  for (auto& r : rows) {
    TIMESTAMP date = ts(2025, 6, 15, 7, 8, 9);
    EXPECT_EQ(ZUDATZT_DayOfMonthEx(&date, r.week, r.day, r.rule, r.first), r.result)
        << r.week << r.day << r.rule;
    EXPECT_EQ(str(date), r.date) << r.week << r.day << r.rule;
  }
}

TEST(Dates, Spans) {
  TIMESPAN out{};
  TIMESPAN a{1, 23, 59, 59}, b{0, 0, 0, 1};
  EXPECT_EQ(ZUDATZT_SpanAdd(&a, &b, &out), 0);
  EXPECT_EQ(str(out), "2/0/0/0");
  TIMESPAN c{0, 0, 0, 1}, d{1, 0, 0, 0};
  EXPECT_EQ(ZUDATZT_SpanSub(&c, &d, &out), 0);
  EXPECT_EQ(str(out), "0/-23/-59/-59");
  // 32-bit totals wrap: 24856 days is past 2^31 - 1 seconds.
  TIMESPAN big{24855, 0, 0, 0}, day{1, 0, 0, 0};
  ZUDATZT_SpanAdd(&big, &day, &out);
  EXPECT_EQ(str(out), "-24854/-6/-28/-16");
  TIMESPAN zero{};
  EXPECT_EQ(ZUDATZT_SpanCompare(&out, &zero), -1);
  EXPECT_EQ(ZUDATZT_SpanCompare(&a, &b), 1);
  EXPECT_EQ(ZUDATZT_SpanCompare(&b, &a), -1);
  TIMESPAN mixed{1, -24, 0, 0};
  EXPECT_EQ(ZUDATZT_SpanCompare(&mixed, &zero), 0);
  EXPECT_EQ(ZUDATZT_SpanValidate(&mixed), 0);
}

TEST(Dates, FormatToString) {
  char out[128];
  TIMESTAMP d = ts(2024, 3, 5, 7, 8, 9);
  struct {
    const char* format;
    int32_t flags;
    const char* text;
  } rows[] = {
      {"YYYYMMDDHH24MISS", 0, "20240305070809"},
      {"yyyy-mm-dd hh:mm:ss", 2, "2024-03-05 07:08:09"},
      {"MON dd yyyy", 1, "Mar 05 2024"},
      {"dd.mm.yy / rr", 1, "05.03.24 / 24"},
      {"hh:mm:ss mon", 2, "07:08:09 mon"},
      {"hh:mm:ss", 3, "hh:03:ss"},
      {"yyyy", 0, ""},
  };
  for (auto& r : rows) {
    EXPECT_EQ(ZUDATZT_FormatToString(&d, r.format, r.flags, out), 0);
    EXPECT_STREQ(out, r.text) << r.format;
  }
  TIMESTAMP bad = ts(2024, 13, 5);
  ZUDATZT_FormatToString(&bad, "MON dd yyyy", 1, out);
  EXPECT_STREQ(out, "??? 05 2024");
}

TEST(Dates, FormatToBinary) {
  struct {
    const char* text;
    const char* format;
    int32_t flags;
    const char* date;
  } rows[] = {
      {"05.03.24", "dd.mm.yy", 1, "2024-03-05 00:00:00"},
      {"20240305070809", "yyyymmddhh24miss", 0, "2024-03-05 07:08:09"},
      {"2024-03-05 07:08:09", "YYYY-MM-DD HH:MM:SS", 0, "2024-03-05 07:08:09"},
      {"mar 05 2024", "mon dd yyyy", 1, "2024-03-05 00:00:00"},
      {"xyz 05 2024", "mon dd yyyy", 1, "2024-00-05 00:00:00"},
      {"07:08:09", "hh:mm:ss", 2, "0000-00-00 07:08:09"},
      {" 7: 8", "hh:mm", 2, "0000-00-00 07:08:00"},
      // A short text: the fields it lacks stay 0.
      {"05.0", "dd.mm.yyyy", 1, "0000-00-05 00:00:00"},
      {"2024-03", "yyyy-mm-dd hh:mm:ss", 0, "2024-03-00 00:00:00"},
      {"2024", "yyyymmddhh24miss", 0, "2024-00-00 00:00:00"},
      // Numbers beyond the fields are held at their limit.
      {"2024010101019999999999", "yyyymmddhh24miss", 0, "2024-01-01 01:01:32767"},
  };
  for (auto& r : rows) {
    TIMESTAMP out = ts(9, 9, 9, 9, 9, 9, 77);
    std::vector<char> text(r.text, r.text + strlen(r.text) + 1);  // exact size
    EXPECT_EQ(ZUDATZT_FormatToBinary(text.data(), r.format, r.flags, &out), 0);
    EXPECT_EQ(str(out), r.date) << r.text << " / " << r.format;
    EXPECT_EQ(out.ns, 77);
  }
}

TEST(Dates, FormatDateMatchesStrftime) {
  pinTimeZoneAndLocale("UTC");
  const char* formats[] = {"%Y-%m-%d %H:%M:%S", "%a %A %b %B %j %U %W %w %u %y %C %e %p %I",
                           "%G-W%V %D %T %c %x %X %%"};
  for (const char* format : formats) {
    for (const std::string& line : lines(runOracle({"strftime", "11", "300", format}))) {
      size_t tab = line.find('\t');
      std::vector<int> f = numbers(line.substr(0, tab));
      ASSERT_EQ(f.size(), 6u) << line;
      TIMESTAMP date = ts(f[0], f[1], f[2], f[3], f[4], f[5]);
      char out[256];
      ASSERT_EQ(ZUDATZT_FormatDate(&date, format, out), 1) << line;
      EXPECT_EQ(out, line.substr(tab + 1)) << format;
    }
  }
  char out[256];
  TIMESTAMP invalid = ts(2024, 2, 30);
  EXPECT_EQ(ZUDATZT_FormatDate(&invalid, "%Y", out), 0);
}

TEST(Dates, FormatDateRefusesATimeSkippedByTheClockChange) {
  pinTimeZoneAndLocale("Europe/Berlin");
  char out[256];
  TIMESTAMP skipped = ts(2024, 3, 31, 2, 30, 0);
  EXPECT_EQ(ZUDATZT_FormatDate(&skipped, "%H:%M", out), 0);
  TIMESTAMP repeated = ts(2024, 10, 27, 2, 30, 0);
  ASSERT_EQ(ZUDATZT_FormatDate(&repeated, "%H:%M", out), 1);
  EXPECT_STREQ(out, "02:30");
  TIMESTAMP summer = ts(2024, 7, 1, 12, 0, 0);
  ASSERT_EQ(ZUDATZT_FormatDate(&summer, "%d.%m.%Y %H:%M %Z", out), 1);
  EXPECT_STREQ(out, "01.07.2024 12:00 CEST");
}

TEST(Dates, Clock) {
  pinTimeZoneAndLocale("UTC");
  time_t before = time(nullptr);
  TIMESTAMP now = ts(0, 0, 0, 0, 0, 0, 12345);
  ASSERT_EQ(ZUDATZT_NowUtc(&now), 1);
  time_t after = time(nullptr);
  struct tm a {
  }, b{};
  gmtime_r(&before, &a);
  gmtime_r(&after, &b);
  TIMESTAMP lo = ts(a.tm_year + 1900, a.tm_mon + 1, a.tm_mday, a.tm_hour, a.tm_min, a.tm_sec);
  TIMESTAMP hi = ts(b.tm_year + 1900, b.tm_mon + 1, b.tm_mday, b.tm_hour, b.tm_min, b.tm_sec);
  EXPECT_LE(ZUDATZT_Compare(&lo, &now), 0);
  EXPECT_GE(ZUDATZT_Compare(&hi, &now), 0);
  EXPECT_EQ(now.ns, 0);

  TIMESTAMP local = ts(0, 0, 0, 0, 0, 0, 12345);
  ASSERT_EQ(ZUDATZT_Now(&local), 1);
  EXPECT_EQ(local.ns, 12345);
  ASSERT_EQ(ZUDATZT_Now2(&local), 1);
  EXPECT_GE(local.ns, 0);
  EXPECT_LT(local.ns, 1000);
  ASSERT_EQ(ZUDATZT_Now3(&local), 1);
  EXPECT_EQ(local.ns, 0);

  // Flags: the marker, the caller's ns kept, and added seconds.
  TIMESTAMP ex = ts(0, 0, 0, 0, 0, 0, 555);
  ZUDATZT_NowEx(&ex, 0x10, 0);
  EXPECT_EQ(ex.ns, 555);
  ZUDATZT_NowEx(&ex, 0x90, 0);
  EXPECT_EQ(ex.ns, ZUDATZT_NS_UTC);
  ZUDATZT_NowEx(&ex, 0x80, 0);
  EXPECT_EQ(ex.ns, ZUDATZT_NS_LOCAL);
  ZUDATZT_NowEx(&ex, 0x01 | 0x04, 0);
  EXPECT_EQ(ex.ns, 0);
  ZUDATZT_NowEx(&ex, 0x08, 0);
  EXPECT_EQ(ex.ns % 1000000, 0);

  EXPECT_EQ(ZUDATZT_SetTimeDiff(3600), 1);
  EXPECT_EQ(ZUDATZT_GetTimeDiff(), 3600);
  TIMESTAMP base{}, moved{};
  ZUDATZT_NowEx(&base, 0x10, 0);
  ZUDATZT_NowEx(&moved, 0x10 | 0x20 | 0x40, 86400);
  TIMESPAN span{};
  ASSERT_EQ(ZUDATZT_GetTimeSpan(&moved, &base, &span), 1);
  EXPECT_EQ(span.days, 1);
  EXPECT_EQ(span.hours, 1);
  EXPECT_EQ(span.minutes, 0);
  ZUDATZT_SetTimeDiff(0);
}

TEST(Dates, ScratchBuffer) {
  auto* first = static_cast<char*>(ZUDATZT_malloc());
  ASSERT_NE(first, nullptr);
  memset(first, 'x', 256);
  auto* second = static_cast<char*>(ZUDATZT_malloc());  // frees the first
  ASSERT_NE(second, nullptr);
  memset(second, 'y', 256);
  ZUDATZT_mfree();
  ZUDATZT_mfree();
}

}  // namespace
