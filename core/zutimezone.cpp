// The process-wide table of time-zone rules and the conversions between UTC
// and local time that use it. A zone is a set key and a name; each of its
// rules holds from its year on. The table is filled once, before conversions
// begin; a lock keeps a late definition from tearing a conversion.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string_view>

#include "core/date_time.h"
#include "jxcore.h"

using jxcore::DateTimeValue;

namespace {

constexpr size_t kGrowth = 16;
constexpr size_t kMaxZoneName = 255;
constexpr int32_t kInvalidDate = 1001200;
constexpr int32_t kNoRule = 1001201;

// The rows, sorted by key, name and year, followed by one zeroed row. Names
// and rules are the table's own copies.
struct Table {
  TimeZoneEntry* rows = nullptr;
  size_t count = 0;
  size_t capacity = 0;
};

std::shared_mutex gZoneLock;
Table gZoneTable;  // guarded by gZoneLock

int compareRow(int16_t key, std::string_view name, int16_t year, const TimeZoneEntry& row) {
  if (key != row.key) return key < row.key ? -1 : 1;
  int c = name.compare(row.name);  // bytes compared as unsigned, as strcmp does
  if (c != 0) return c < 0 ? -1 : 1;
  if (year != row.rule->year) return year < row.rule->year ? -1 : 1;
  return 0;
}

void freeRows(Table& t) {
  for (size_t i = 0; i < t.count; ++i) {
    delete[] t.rows[i].name;
    delete t.rows[i].rule;
  }
  delete[] t.rows;
  t = Table{};
}

// The rows of one zone, in year order.
struct Zone {
  const TimeZoneEntry* first = nullptr;
  size_t count = 0;
};

Zone findZone(int16_t key, std::string_view name) {
  auto less = [](const TimeZoneEntry& row, std::pair<int16_t, std::string_view> k) {
    return row.key != k.first ? row.key < k.first : std::string_view(row.name) < k.second;
  };
  auto greater = [](std::pair<int16_t, std::string_view> k, const TimeZoneEntry& row) {
    return k.first != row.key ? k.first < row.key : k.second < std::string_view(row.name);
  };
  const TimeZoneEntry* begin = gZoneTable.rows;
  const TimeZoneEntry* end = gZoneTable.rows + gZoneTable.count;
  auto k = std::make_pair(key, name);
  const TimeZoneEntry* lo = std::lower_bound(begin, end, k, less);
  const TimeZoneEntry* hi = std::upper_bound(lo, end, k, greater);
  return {lo, static_cast<size_t>(hi - lo)};
}

// The rule for a year: the latest one from that year or before, else the
// zone's earliest.
const TimeZoneRule& ruleFor(const Zone& zone, int64_t year) {
  const TimeZoneRule* rule = zone.first[0].rule;
  for (size_t i = 1; i < zone.count && zone.first[i].rule->year <= year; ++i) {
    rule = zone.first[i].rule;
  }
  return *rule;
}

// A zone name as the calls read it: up to the first blank, at most 255 characters.
std::string_view zoneName(const char* name) {
  if (name == nullptr) return {};
  std::string_view n(name, strnlen(name, kMaxZoneName));
  return n.substr(0, n.find(' '));
}

// The zone named by the call: the name under the key, then under key 0, then
// the default name the same way. Empty when none is found.
Zone chooseZone(int16_t key, std::string_view name, std::string_view defaultName) {
  for (std::string_view n : {name, defaultName}) {
    if (n.empty()) continue;
    Zone zone = findZone(key, n);
    if (zone.count == 0 && key != 0) zone = findZone(0, n);
    if (zone.count != 0) return zone;
  }
  return {};
}

// The local time of a DST change in a year: the week-th (5 = last) weekday
// of the month at the hour and minute, as seconds of the wall clock.
int64_t changeInstant(int64_t year, int month, int week, int weekday, int hour, int minute) {
  int64_t first = jxcore::daysFromCivil(year, month, 1);
  int firstWeekday = DateTimeValue::fromSeconds(first * jxcore::kSecondsPerDay).weekday();
  int64_t day = weekday >= firstWeekday ? weekday - firstWeekday : weekday - firstWeekday + 7;
  day += 7 * (static_cast<int64_t>(week) - 1);
  if (day >= jxcore::daysInMonth(year, month)) day -= 7;
  return (first + day) * jxcore::kSecondsPerDay + hour * 3600 + minute * 60;
}

struct Dst {
  int64_t start;  // local standard time
  int64_t end;    // local time as the DST clock shows it
  int64_t shift;  // seconds
};

// The DST of a rule in a year; a rule without a usable month has no DST
// (shift 0): its zone keeps standard time all year.
Dst dstOf(const TimeZoneRule& r, int64_t year) {
  bool months = r.startMonth >= 1 && r.startMonth <= 12 && r.endMonth >= 1 && r.endMonth <= 12;
  if (r.shift == 0 || !months) return {0, 0, 0};
  return {
      changeInstant(year, r.startMonth, r.startWeek, r.startWeekday, r.startHour, r.startMinute),
      changeInstant(year, r.endMonth, r.endWeek, r.endWeekday, r.endHour, r.endMinute),
      r.shift * int64_t{60}};
}

int64_t offsetOf(const TimeZoneRule& r) {
  return r.offsetHours * int64_t{3600} + r.offsetMinutes * int64_t{60};
}

int64_t shiftFor(const Zone& zone, int64_t year) { return dstOf(ruleFor(zone, year), year).shift; }

// UTC seconds to local seconds under the zone's rules for the UTC year.
int64_t toLocal(const Zone& zone, const DateTimeValue& utc) {
  const TimeZoneRule& rule = ruleFor(zone, utc.year());
  int64_t local = utc.seconds() + offsetOf(rule);
  Dst dst = dstOf(rule, utc.year());
  if (dst.shift == 0) return local;
  int64_t end = dst.end - dst.shift;  // in standard time
  if (dst.start < end) {
    if (dst.start <= local && local < end) local += dst.shift;
  } else {
    if (local < end) local += shiftFor(zone, utc.year() - 1);
    if (local >= dst.start) local += dst.shift;
  }
  return local;
}

// Local seconds to UTC seconds under the zone's rules for the local year. A
// time in the skipped hour counts as the first full hour after it; one in the
// repeated hour as DST under a northern rule, standard time under a southern.
int64_t toUtc(const Zone& zone, const DateTimeValue& local) {
  const TimeZoneRule& rule = ruleFor(zone, local.year());
  Dst dst = dstOf(rule, local.year());
  int64_t l = local.seconds();
  if (dst.shift == 0) return l - offsetOf(rule);
  if (dst.start <= l && l < dst.start + dst.shift) {
    int64_t after = dst.start + dst.shift;
    l = after - (after - jxcore::dayOf(after) * jxcore::kSecondsPerDay) % 3600;
  }
  int64_t utc = l - offsetOf(rule);
  if (dst.start < dst.end) {
    if (dst.start <= l && l < dst.end) utc -= dst.shift;
  } else {
    if (l < dst.end - dst.shift) utc -= shiftFor(zone, local.year() - 1);
    if (l >= dst.start) utc -= dst.shift;
  }
  return utc;
}

// What the conversions share: out receives a copy of the date's fields, and
// convert() runs when a zone is named and found and the date is valid.
template <typename Convert>
int32_t convert(const TIMESTAMP* date, int32_t key, const char* zone, const char* defaultZone,
                TIMESTAMP* out, Convert conversion) {
  if (date == nullptr || out == nullptr) return 0;
  TIMESTAMP copy = *date;
  out->jjjj = copy.jjjj, out->mo = copy.mo, out->tt = copy.tt;
  out->hh = copy.hh, out->mi = copy.mi, out->ss = copy.ss;
  std::string_view name = zoneName(zone);
  std::string_view defaultName = zoneName(defaultZone);
  if (name == "UTC" || (name.empty() && defaultName.empty())) return 0;
  DateTimeValue value = DateTimeValue::fromTimestamp(copy);
  if (!value.valid()) return 0;
  std::shared_lock lock(gZoneLock);
  if (gZoneTable.count == 0) return 0;
  Zone z = chooseZone(static_cast<int16_t>(key), name, defaultName);
  if (z.count == 0) return 0;
  TIMESTAMP result = copy;
  if (!DateTimeValue::fromSeconds(conversion(z, value)).store(&result)) return 0;
  *out = TIMESTAMP{result.jjjj, result.mo, result.tt, result.hh, result.mi, result.ss, out->ns};
  return 1;
}

}  // namespace

JXCORE_API int32_t ZUDATZT_DefineTz(int32_t key, const char* name, const TimeZoneRule* rule) {
  if (name == nullptr || rule == nullptr) return 0;
  auto k = static_cast<int16_t>(key);
  std::unique_lock lock(gZoneLock);
  Table& t = gZoneTable;
  // Where the row goes; the fast path is a row that sorts after the last.
  size_t at = t.count;
  if (t.count != 0 && compareRow(k, name, rule->year, t.rows[t.count - 1]) <= 0) {
    auto after = [&](const TimeZoneEntry& row) { return compareRow(k, name, rule->year, row) > 0; };
    at = static_cast<size_t>(std::partition_point(t.rows, t.rows + t.count, after) - t.rows);
  }
  if (at < t.count && compareRow(k, name, rule->year, t.rows[at]) == 0) return 0;

  size_t nameLength = strlen(name);
  char* nameCopy = new (std::nothrow) char[nameLength + 1];
  auto* ruleCopy = new (std::nothrow) TimeZoneRule(*rule);
  TimeZoneEntry* rows = t.rows;
  size_t capacity = t.capacity;
  if (t.count == t.capacity) {
    capacity += kGrowth;
    rows = new (std::nothrow) TimeZoneEntry[capacity + 1]();
    if (rows != nullptr && t.count != 0) std::copy(t.rows, t.rows + t.count, rows);
  }
  if (nameCopy == nullptr || ruleCopy == nullptr || rows == nullptr) {
    delete[] nameCopy;
    delete ruleCopy;
    if (rows != t.rows) delete[] rows;
    return 0;
  }
  if (rows != t.rows) {
    delete[] t.rows;
    t.rows = rows;
    t.capacity = capacity;
  }
  memcpy(nameCopy, name, nameLength + 1);
  std::copy_backward(t.rows + at, t.rows + t.count, t.rows + t.count + 1);
  t.rows[at] = TimeZoneEntry{k, nameCopy, ruleCopy};
  ++t.count;
  t.rows[t.count] = TimeZoneEntry{};
  return 1;
}

JXCORE_API int32_t ZUDATZT_ClearTz(void) {
  std::unique_lock lock(gZoneLock);
  freeRows(gZoneTable);
  return 1;
}

JXCORE_API const TimeZoneEntry* ZUDATZT_Help(void) {
  std::shared_lock lock(gZoneLock);
  return gZoneTable.count != 0 ? gZoneTable.rows : nullptr;
}

JXCORE_API int32_t ZUDATZT_UtcToDate(const TIMESTAMP* utc, int32_t key, const char* zone,
                                     const char* defaultZone, TIMESTAMP* out) {
  return convert(utc, key, zone, defaultZone, out, toLocal);
}

JXCORE_API int32_t ZUDATZT_UtcToDateSign(const TIMESTAMP* utc, int32_t key, const char* zone,
                                         const char* defaultZone, TIMESTAMP* out) {
  int32_t result = ZUDATZT_UtcToDate(utc, key, zone, defaultZone, out);
  if (out != nullptr) out->ns = ZUDATZT_NS_LOCAL;
  return result;
}

JXCORE_API int32_t ZUDATZT_DateToUtc(const TIMESTAMP* local, int32_t key, const char* zone,
                                     const char* defaultZone, TIMESTAMP* out) {
  return convert(local, key, zone, defaultZone, out, toUtc);
}

JXCORE_API int32_t ZUDATZT_DateToUtcSign(const TIMESTAMP* local, int32_t key, const char* zone,
                                         const char* defaultZone, TIMESTAMP* out) {
  int32_t result = ZUDATZT_DateToUtc(local, key, zone, defaultZone, out);
  if (out != nullptr) out->ns = ZUDATZT_NS_UTC;
  return result;
}

JXCORE_API int32_t ZUDATZT_AddUTCSpan(const TIMESTAMP* utc, const TIMESPAN* span, TIMESTAMP* out,
                                      int32_t key, const char* zone, const char* defaultZone) {
  if (utc == nullptr || span == nullptr || out == nullptr) return kInvalidDate;
  DateTimeValue u = DateTimeValue::fromTimestamp(*utc);
  if (!u.valid()) return kInvalidDate;
  int64_t add = jxcore::spanSeconds(*span);
  std::string_view name = zoneName(zone);
  std::string_view defaultName = zoneName(defaultZone);
  // Hours, minutes and seconds alone are absolute; so is any span without a zone.
  bool plain = span->days == 0 || name == "UTC" || (name.empty() && defaultName.empty());
  int64_t result;
  {
    std::shared_lock lock(gZoneLock);
    if (plain || gZoneTable.count == 0) {
      result = u.seconds() + add;
    } else {
      // Whole days keep the local time of day: add the span to the local time.
      Zone z = chooseZone(static_cast<int16_t>(key), name, defaultName);
      if (z.count == 0) return kNoRule;
      DateTimeValue local = DateTimeValue::fromSeconds(toLocal(z, u) + add);
      result = toUtc(z, local);
    }
  }
  TIMESTAMP written = *out;
  if (!DateTimeValue::fromSeconds(result).store(&written)) return kInvalidDate;
  *out = written;
  return 0;
}

JXCORE_API int32_t ZUDATZT_AddUTCSpanSign(const TIMESTAMP* utc, const TIMESPAN* span,
                                          TIMESTAMP* out, int32_t key, const char* zone,
                                          const char* defaultZone) {
  if (utc == nullptr) return kInvalidDate;
  int32_t ns = utc->ns;
  int32_t result = ZUDATZT_AddUTCSpan(utc, span, out, key, zone, defaultZone);
  if (result == 0) out->ns = ns;
  return result;
}
