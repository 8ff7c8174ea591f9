// The time-zone table and the conversions: the documented examples, lookups,
// and hourly sweeps of Berlin, New York and Sydney against Python's zoneinfo.
// Where zoneinfo has no single answer (the skipped and the repeated hour),
// the expectation is this library's own rule, coded here by hand.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/test_support.h"
#include "jxcore.h"

namespace {

using jxtest::str;
using jxtest::ts;
// Unix seconds <-> the six fields, by the C library.
TIMESTAMP fromUnix(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm f {};
  gmtime_r(&tt, &f);
  return ts(f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec);
}

int64_t unixOf(int y, int mo, int d, int h = 0, int mi = 0) {
  struct tm f {};
  f.tm_year = y - 1900, f.tm_mon = mo - 1, f.tm_mday = d, f.tm_hour = h, f.tm_min = mi;
  return timegm(&f);
}

// year, offset h/m, start month/week/weekday/hour/minute, end ..., shift
constexpr TimeZoneRule kBerlin{1996, 1, 0, 3, 5, 7, 2, 0, 10, 5, 7, 3, 0, 60};
constexpr TimeZoneRule kNewYork{2007, -5, 0, 3, 2, 7, 2, 0, 11, 1, 7, 2, 0, 60};
constexpr TimeZoneRule kSydney{2008, 10, 0, 10, 1, 7, 2, 0, 4, 1, 7, 3, 0, 60};

class TimeZones : public ::testing::Test {
 protected:
  void SetUp() override { ZUDATZT_ClearTz(); }
  void TearDown() override { ZUDATZT_ClearTz(); }

  static std::string utcToDate(const TIMESTAMP& in, const char* zone, int32_t result = 1,
                               int32_t key = 0, const char* defaultZone = nullptr) {
    TIMESTAMP out = ts(1, 1, 1);
    EXPECT_EQ(ZUDATZT_UtcToDate(&in, key, zone, defaultZone, &out), result) << str(in);
    return str(out);
  }
  static std::string dateToUtc(const TIMESTAMP& in, const char* zone, int32_t result = 1) {
    TIMESTAMP out = ts(1, 1, 1);
    EXPECT_EQ(ZUDATZT_DateToUtc(&in, 0, zone, nullptr, &out), result) << str(in);
    return str(out);
  }
};

TEST_F(TimeZones, TheDocumentedZone) {
  ASSERT_EQ(ZUDATZT_DefineTz(0, "CET", &kBerlin), 1);
  EXPECT_EQ(utcToDate(ts(2024, 3, 31, 0, 59, 59), "CET"), "2024-03-31 01:59:59");
  EXPECT_EQ(utcToDate(ts(2024, 3, 31, 1, 0, 0), "CET"), "2024-03-31 03:00:00");
  EXPECT_EQ(dateToUtc(ts(2024, 3, 31, 2, 30, 0), "CET"), "2024-03-31 01:00:00");
  EXPECT_EQ(dateToUtc(ts(2024, 10, 27, 2, 30, 0), "CET"), "2024-10-27 00:30:00");
  EXPECT_EQ(dateToUtc(ts(2024, 10, 27, 3, 0, 0), "CET"), "2024-10-27 02:00:00");

  TIMESTAMP out{};
  TIMESTAMP u = ts(2024, 3, 30, 9, 0, 0, 31);
  TIMESPAN day{1, 0, 0, 0}, hours{0, 24, 0, 0};
  EXPECT_EQ(ZUDATZT_AddUTCSpan(&u, &day, &out, 0, "CET", nullptr), 0);
  EXPECT_EQ(str(out), "2024-03-31 08:00:00");
  EXPECT_EQ(ZUDATZT_AddUTCSpan(&u, &hours, &out, 0, "CET", nullptr), 0);
  EXPECT_EQ(str(out), "2024-03-31 09:00:00");
  out.ns = 0;
  EXPECT_EQ(ZUDATZT_AddUTCSpanSign(&u, &day, &out, 0, "CET", nullptr), 0);
  EXPECT_EQ(out.ns, 31);
}

TEST_F(TimeZones, RuleYears) {
  TimeZoneRule early{1996, 1, 0, 3, 5, 7, 2, 0, 10, 5, 7, 3, 0, 0};
  TimeZoneRule late{2007, 2, 0, 3, 5, 7, 2, 0, 10, 5, 7, 3, 0, 0};
  ASSERT_EQ(ZUDATZT_DefineTz(0, "Z", &late), 1);
  ASSERT_EQ(ZUDATZT_DefineTz(0, "Z", &early), 1);
  EXPECT_EQ(utcToDate(ts(2005, 6, 1), "Z"), "2005-06-01 01:00:00");
  EXPECT_EQ(utcToDate(ts(1990, 6, 1), "Z"), "1990-06-01 01:00:00");
  EXPECT_EQ(utcToDate(ts(2007, 1, 1), "Z"), "2007-01-01 02:00:00");
  EXPECT_EQ(utcToDate(ts(2030, 1, 1), "Z"), "2030-01-01 02:00:00");
  // The same key, name and year again: refused, the first rule stays.
  TimeZoneRule other = early;
  other.offsetHours = 5;
  EXPECT_EQ(ZUDATZT_DefineTz(0, "Z", &other), 0);
  EXPECT_EQ(utcToDate(ts(2005, 6, 1), "Z"), "2005-06-01 01:00:00");
  // A zone without DST shift keeps standard time whatever its DST fields say.
  EXPECT_EQ(utcToDate(ts(2005, 7, 1, 12), "Z"), "2005-07-01 13:00:00");
  EXPECT_EQ(dateToUtc(ts(2005, 7, 1, 13), "Z"), "2005-07-01 12:00:00");
}

TEST_F(TimeZones, KeysDefaultsAndNames) {
  TimeZoneRule plus1{2000, 1, 0, 1, 1, 7, 0, 0, 1, 1, 7, 0, 0, 0};
  TimeZoneRule plus2 = plus1, plus3 = plus1, minus130 = plus1;
  plus2.offsetHours = 2, plus3.offsetHours = 3;
  minus130.offsetHours = -1, minus130.offsetMinutes = -30;
  ASSERT_EQ(ZUDATZT_DefineTz(0, "A", &plus1), 1);
  ASSERT_EQ(ZUDATZT_DefineTz(7, "A", &plus2), 1);
  ASSERT_EQ(ZUDATZT_DefineTz(0, "B", &plus3), 1);
  ASSERT_EQ(ZUDATZT_DefineTz(0, "utc", &minus130), 1);
  ASSERT_EQ(ZUDATZT_DefineTz(0, "With Blank", &plus3), 1);
  TIMESTAMP noon = ts(2024, 5, 5, 12);
  EXPECT_EQ(utcToDate(noon, "A"), "2024-05-05 13:00:00");
  EXPECT_EQ(utcToDate(noon, "A", 1, 7), "2024-05-05 14:00:00");
  EXPECT_EQ(utcToDate(noon, "A", 1, 0x10007), "2024-05-05 14:00:00");  // low 16 bits
  EXPECT_EQ(utcToDate(noon, "A", 1, 5), "2024-05-05 13:00:00");        // key 0's
  EXPECT_EQ(utcToDate(noon, "nowhere", 1, 7, "B"), "2024-05-05 15:00:00");
  EXPECT_EQ(utcToDate(noon, nullptr, 1, 7, "A"), "2024-05-05 14:00:00");
  EXPECT_EQ(utcToDate(noon, "A more text"), "2024-05-05 13:00:00");
  EXPECT_EQ(utcToDate(noon, "utc"), "2024-05-05 10:30:00");
  // Not converted: out is a copy of the input.
  EXPECT_EQ(utcToDate(noon, "UTC", 0), str(noon));
  EXPECT_EQ(utcToDate(noon, "UTC and more", 0), str(noon));
  EXPECT_EQ(utcToDate(noon, "With Blank", 0), str(noon));
  EXPECT_EQ(utcToDate(noon, "nowhere", 0, 0, "neither"), str(noon));
  EXPECT_EQ(utcToDate(noon, nullptr, 0), str(noon));
  EXPECT_EQ(utcToDate(noon, "", 0, 0, ""), str(noon));
  TIMESTAMP invalid = ts(2024, 2, 30, 12);
  EXPECT_EQ(utcToDate(invalid, "A", 0), str(invalid));

  // The Sign forms write their marker whatever the result.
  TIMESTAMP out{};
  EXPECT_EQ(ZUDATZT_UtcToDateSign(&noon, 0, "A", nullptr, &out), 1);
  EXPECT_EQ(out.ns, ZUDATZT_NS_LOCAL);
  EXPECT_EQ(ZUDATZT_DateToUtcSign(&noon, 0, "UTC", nullptr, &out), 0);
  EXPECT_EQ(out.ns, ZUDATZT_NS_UTC);
  EXPECT_EQ(str(out), str(noon));
  // A plain conversion leaves out's ns alone.
  out.ns = 4711;
  EXPECT_EQ(ZUDATZT_DateToUtc(&noon, 0, "A", nullptr, &out), 1);
  EXPECT_EQ(out.ns, 4711);

  TIMESPAN day{1, 0, 0, 0};
  EXPECT_EQ(ZUDATZT_AddUTCSpan(&invalid, &day, &out, 0, "A", nullptr), 1001200);
  EXPECT_EQ(ZUDATZT_AddUTCSpan(&noon, &day, &out, 0, "nowhere", nullptr), 1001201);
  EXPECT_EQ(ZUDATZT_AddUTCSpan(&noon, &day, &out, 0, nullptr, nullptr), 0);
  EXPECT_EQ(str(out), "2024-05-06 12:00:00");
}

TEST_F(TimeZones, EmptyTableConvertsNothing) {
  EXPECT_EQ(ZUDATZT_Help(), nullptr);
  TIMESTAMP noon = ts(2024, 5, 5, 12);
  EXPECT_EQ(utcToDate(noon, "A", 0), str(noon));
  TIMESTAMP out{};
  TIMESPAN day{1, 0, 0, 0};
  EXPECT_EQ(ZUDATZT_AddUTCSpan(&noon, &day, &out, 0, "A", nullptr), 0);
  EXPECT_EQ(str(out), "2024-05-06 12:00:00");
}

TEST_F(TimeZones, HelpShowsTheRowsInOrder) {
  // 40 rows in a scrambled order: the table grows past 16 and 32 rows.
  std::vector<std::tuple<int16_t, std::string, int16_t>> rows;
  for (int16_t key : {-1, 0, 3}) {
    for (const char* name : {"Zeta", "alpha", "\xE4rger", "Alpha"}) {
      for (int16_t year : {2010, 1999, 2024}) rows.emplace_back(key, name, year);
    }
  }
  rows.resize(40 - 4);
  for (int16_t year : {1, 2, 3, 4}) rows.emplace_back(0, "Beta", year);
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = (i * 17) % rows.size();
  for (size_t i : order) {
    TimeZoneRule rule{};
    rule.year = std::get<2>(rows[i]);
    ASSERT_EQ(ZUDATZT_DefineTz(std::get<0>(rows[i]), std::get<1>(rows[i]).c_str(), &rule), 1);
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) < std::get<0>(b);
    int c = strcmp(std::get<1>(a).c_str(), std::get<1>(b).c_str());
    return c != 0 ? c < 0 : std::get<2>(a) < std::get<2>(b);
  });
  const TimeZoneEntry* row = ZUDATZT_Help();
  ASSERT_NE(row, nullptr);
  size_t i = 0;
  for (; row->name != nullptr; ++row, ++i) {
    ASSERT_LT(i, rows.size());
    EXPECT_EQ(row->key, std::get<0>(rows[i]));
    EXPECT_STREQ(row->name, std::get<1>(rows[i]).c_str());
    EXPECT_EQ(row->rule->year, std::get<2>(rows[i]));
  }
  EXPECT_EQ(i, rows.size());
  EXPECT_EQ(row->rule, nullptr);
  EXPECT_EQ(ZUDATZT_ClearTz(), 1);
  EXPECT_EQ(ZUDATZT_Help(), nullptr);
}

// zoneinfo's offsets of a zone, and the conversions as this library defines
// them on top of those offsets.
class ZoneOracle {
 public:
  ZoneOracle(const std::string& zone, bool northern) : northern_(northern) {
    for (const std::string& line :
         jxtest::lines(jxtest::runOracle({"offsets", zone, "2007", "2031"}))) {
      long long at = 0;
      int offset = 0;
      EXPECT_EQ(sscanf(line.c_str(), "%lld %d", &at, &offset), 2) << line;
      changes_.push_back({at, offset});
      offsets_.insert(offset);
    }
    EXPECT_GE(changes_.size(), 40u) << zone;
  }

  int offsetAt(int64_t utc) const {
    auto it = std::upper_bound(changes_.begin(), changes_.end(), utc,
                               [](int64_t t, const Change& c) { return t < c.at; });
    EXPECT_NE(it, changes_.begin());
    return std::prev(it)->offset;
  }

  int64_t toLocal(int64_t utc) const { return utc + offsetAt(utc); }

  // A local time that exists once converts to that instant; in the repeated
  // hour it is the first occurrence (northern) or the second (southern); in
  // the skipped hour it is the full hour after the gap.
  int64_t toUtc(int64_t local) const {
    std::vector<int64_t> solutions;
    for (int offset : offsets_) {
      if (offsetAt(local - offset) == offset) solutions.push_back(local - offset);
    }
    std::sort(solutions.begin(), solutions.end());
    if (solutions.size() == 1) return solutions[0];
    if (solutions.size() == 2) return northern_ ? solutions[0] : solutions[1];
    for (size_t i = 1; i < changes_.size(); ++i) {
      int before = changes_[i - 1].offset, after = changes_[i].offset;
      int64_t at = changes_[i].at;
      if (at + before <= local && local < at + after) {
        int64_t end = at + after;
        return end - end % 3600 - after;
      }
    }
    ADD_FAILURE() << "no conversion for " << local;
    return 0;
  }

  // Whether the local time is in a skipped or repeated hour.
  bool special(int64_t local) const {
    int n = 0;
    for (int offset : offsets_) n += offsetAt(local - offset) == offset;
    return n != 1;
  }

 private:
  struct Change {
    int64_t at;
    int offset;
  };
  std::vector<Change> changes_;
  std::set<int> offsets_;
  bool northern_;
};

struct Zone {
  const char* name;
  const TimeZoneRule* rule;
  bool northern;
};

const Zone kZones[] = {{"Europe/Berlin", &kBerlin, true},
                       {"America/New_York", &kNewYork, true},
                       {"Australia/Sydney", &kSydney, false}};

TEST_F(TimeZones, HourlySweepsMatchZoneinfo) {
  for (const Zone& zone : kZones) {
    ASSERT_EQ(ZUDATZT_DefineTz(0, zone.name, zone.rule), 1);
    ZoneOracle oracle(zone.name, zone.northern);
    int specials = 0;
    for (int64_t t = unixOf(2008, 1, 1); t < unixOf(2031, 1, 1); t += 3600) {
      TIMESTAMP in = fromUnix(t), out{};
      ASSERT_EQ(ZUDATZT_UtcToDate(&in, 0, zone.name, nullptr, &out), 1);
      ASSERT_EQ(str(out), str(fromUnix(oracle.toLocal(t)))) << zone.name << " UTC " << str(in);
      // The same hours read as local times.
      ASSERT_EQ(ZUDATZT_DateToUtc(&in, 0, zone.name, nullptr, &out), 1);
      ASSERT_EQ(str(out), str(fromUnix(oracle.toUtc(t)))) << zone.name << " local " << str(in);
      specials += oracle.special(t);
    }
    // Every year has one skipped and one repeated hour.
    EXPECT_EQ(specials, 2 * 23) << zone.name;
    // Minutes inside the changes.
    for (int64_t t = unixOf(2024, 1, 1); t < unixOf(2025, 1, 1); t += 3600) {
      if (!oracle.special(t)) continue;
      for (int minute : {0, 1, 30, 59}) {
        TIMESTAMP in = fromUnix(t + minute * 60 + 17), out{};
        ASSERT_EQ(ZUDATZT_DateToUtc(&in, 0, zone.name, nullptr, &out), 1);
        EXPECT_EQ(str(out), str(fromUnix(oracle.toUtc(t + minute * 60 + 17)))) << str(in);
      }
    }
  }
}

TEST_F(TimeZones, AddingDaysKeepsTheLocalTimeOfDay) {
  const TIMESPAN spans[] = {{1, 0, 0, 0},   {-1, 0, 0, 0},   {1, 2, 0, 0},    {-3, -5, 0, 0},
                            {200, 0, 0, 0}, {-400, 0, 0, 0}, {365, 0, 30, 0}, {-1, 1, 0, 0}};
  for (const Zone& zone : kZones) {
    ASSERT_EQ(ZUDATZT_DefineTz(0, zone.name, zone.rule), 1);
    ZoneOracle oracle(zone.name, zone.northern);
    for (int64_t t = unixOf(2009, 1, 1); t < unixOf(2030, 1, 1); t += 7 * 3600 + 60) {
      TIMESTAMP in = fromUnix(t);
      for (const TIMESPAN& span : spans) {
        int64_t add = span.days * 86400LL + span.hours * 3600LL + span.minutes * 60LL;
        TIMESTAMP out{};
        ASSERT_EQ(ZUDATZT_AddUTCSpan(&in, &span, &out, 0, nullptr, zone.name), 0);
        ASSERT_EQ(str(out), str(fromUnix(oracle.toUtc(oracle.toLocal(t) + add))))
            << zone.name << " " << str(in) << " + " << span.days << "d " << span.hours << "h";
      }
    }
  }
}

}  // namespace
