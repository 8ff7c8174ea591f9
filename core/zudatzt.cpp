// The ZUDATZT_ date exports: the clock, date checks and arithmetic, week
// numbers, spans and the date texts. Everything but the clock treats a
// TIMESTAMP as a plain wall-clock reading of the Gregorian calendar.
#include <locale.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "core/ascii.h"
#include "core/date_time.h"
#include "jxcore.h"

using jxcore::DateTimeValue;
using jxcore::equalsIgnoringCase;

namespace {

constexpr uint32_t kNowFractionZero = 0x01;
constexpr uint32_t kNowMilliseconds = 0x02;
constexpr uint32_t kNowMicroseconds = 0x04;
constexpr uint32_t kNowNanoseconds = 0x08;
constexpr uint32_t kNowUtc = 0x10;
constexpr uint32_t kNowTimeDiff = 0x20;
constexpr uint32_t kNowArgument = 0x40;
constexpr uint32_t kNowMarker = 0x80;

constexpr int32_t kFormatDateTokens = 1;
constexpr int32_t kFormatTimeTokens = 2;
constexpr size_t kFormatDateSize = 256;

constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Set once at start-up by the caller; atomic so that readers never tear it.
std::atomic<int32_t> gTimeDiff{0};
// The caller's scratch buffer: the caller serialises ZUDATZT_malloc and mfree.
void* gScratch = nullptr;

// The clock as a broken-down time (local or UTC) and its milliseconds.
struct tm readClock(bool utc, int32_t* milliseconds) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm fields {};
  if (utc) {
    gmtime_r(&now.tv_sec, &fields);
  } else {
    localtime_r(&now.tv_sec, &fields);
  }
  if (milliseconds != nullptr) *milliseconds = static_cast<int32_t>(now.tv_nsec / 1000000);
  return fields;
}

void storeClock(const struct tm& fields, TIMESTAMP* out) {
  out->jjjj = static_cast<int16_t>(fields.tm_year + 1900);
  out->mo = static_cast<int16_t>(fields.tm_mon + 1);
  out->tt = static_cast<int16_t>(fields.tm_mday);
  out->hh = static_cast<int16_t>(fields.tm_hour);
  out->mi = static_cast<int16_t>(fields.tm_min);
  // A leap second reads as the last regular one.
  out->ss = static_cast<int16_t>(fields.tm_sec > 59 ? 59 : fields.tm_sec);
}

// Date + seconds into out; the 1/0 of the arithmetic exports.
int32_t addSeconds(const TIMESTAMP* date, int64_t seconds, TIMESTAMP* out) {
  if (date == nullptr || out == nullptr) return 0;
  return DateTimeValue::fromTimestamp(*date).plus(seconds).store(out) ? 1 : 0;
}

// The weekday as the exports number it: 1 = Sunday ... 7 = Saturday.
int exportWeekday(int mondayFirst) { return mondayFirst == 7 ? 1 : mondayFirst + 1; }
int exportWeekdayOfDay(int64_t day) {
  return exportWeekday(DateTimeValue::fromSeconds(day * jxcore::kSecondsPerDay).weekday());
}

// The position (1-7) of a weekday in a week that begins on firstWeekday.
int positionInWeek(int weekday, int firstWeekday) {
  return weekday >= firstWeekday ? weekday - firstWeekday + 1 : weekday - firstWeekday + 8;
}

// The week of the date and the year whose weeks count it (see WeekOfYearEx).
struct Week {
  int32_t number = 0;
  int64_t year = 0;
};

Week weekOfYear(const DateTimeValue& date, int32_t rule, int32_t firstWeekday) {
  if (!date.valid() || firstWeekday < 1 || firstWeekday > 7) return {};
  int64_t day = jxcore::dayOf(date.seconds());
  int64_t year = date.month() == 12 && date.day() > 20 ? date.year() + 1 : date.year();
  for (;;) {
    int64_t january1 = jxcore::daysFromCivil(year, 1, 1);
    // Back to the nearest firstWeekday on or before January 1.
    int64_t start = january1 - (exportWeekdayOfDay(january1) - firstWeekday + 7) % 7;
    if (rule == 7) {
      if (start != january1) start += 7;
    } else if (rule != 1) {
      // A start in December before the 29th leaves fewer than four days of the year.
      if (january1 - start > 3) start += 7;
    }
    if (day >= start) return {static_cast<int32_t>((day - start) / 7 + 1), year};
    --year;
  }
}

// True when the format holds the token at `at`, ignoring case.
bool tokenAt(std::string_view format, size_t at, std::string_view token) {
  return jxcore::startsWithIgnoringCase(format.substr(at), token);
}

constexpr std::string_view kFixedCompact = "yyyymmddhh24miss";
constexpr std::string_view kFixedReadable = "yyyy-mm-dd hh:mm:ss";

// Reads a decimal number from at most `width` characters of text (leading
// blanks and a sign allowed, stopping at the first other character), never
// past the text's end; a value beyond 16 bits is held at the limit.
int16_t readDigits(std::string_view text, size_t at, size_t width) {
  if (at >= text.size()) return 0;
  std::string_view field = text.substr(at, width);
  size_t i = 0;
  while (i < field.size() && (field[i] == ' ' || field[i] == '\t')) ++i;
  bool negative = false;
  if (i < field.size() && (field[i] == '-' || field[i] == '+')) negative = field[i++] == '-';
  int64_t value = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
    if (value <= std::numeric_limits<int16_t>::max() + 1) value = value * 10 + (field[i] - '0');
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<int16_t>::min()) return std::numeric_limits<int16_t>::min();
  if (value > std::numeric_limits<int16_t>::max()) return std::numeric_limits<int16_t>::max();
  return static_cast<int16_t>(value);
}

int32_t spanTotal32(const TIMESPAN& s) {
  // The 32-bit total of the span, wrapping as 32-bit arithmetic does.
  return static_cast<int32_t>(static_cast<uint32_t>(jxcore::spanSeconds(s)));
}

void splitSpanTotal(int32_t total, TIMESPAN* out) {
  int64_t magnitude = total < 0 ? -static_cast<int64_t>(total) : total;
  int32_t sign = total < 0 ? -1 : 1;
  out->days = sign * static_cast<int32_t>(magnitude / 86400);
  out->hours = sign * static_cast<int32_t>(magnitude % 86400 / 3600);
  out->minutes = sign * static_cast<int32_t>(magnitude % 3600 / 60);
  out->seconds = sign * static_cast<int32_t>(magnitude % 60);
}

// The 32-bit total of a +/- b, formed field by field as the span total is.
int32_t combineSpans(const TIMESPAN& a, const TIMESPAN& b, int64_t sign) {
  int64_t total = ((((a.days + sign * b.days) * 24 + a.hours + sign * b.hours) * 60 + a.minutes +
                    sign * b.minutes) *
                       60 +
                   a.seconds + sign * b.seconds);
  return static_cast<int32_t>(static_cast<uint32_t>(total));
}

}  // namespace

// ---- The clock ----

JXCORE_API int32_t ZUDATZT_Now(TIMESTAMP* out) {
  if (out == nullptr) return 0;
  storeClock(readClock(false, nullptr), out);
  return 1;
}

JXCORE_API int32_t ZUDATZT_Now2(TIMESTAMP* out) {
  if (out == nullptr) return 0;
  int32_t ms = 0;
  storeClock(readClock(false, &ms), out);
  out->ns = ms;
  return 1;
}

JXCORE_API int32_t ZUDATZT_Now3(TIMESTAMP* out) {
  if (out == nullptr) return 0;
  storeClock(readClock(false, nullptr), out);
  out->ns = 0;
  return 1;
}

JXCORE_API int32_t ZUDATZT_NowUtc(TIMESTAMP* out) {
  if (out == nullptr) return 0;
  storeClock(readClock(true, nullptr), out);
  out->ns = 0;
  return 1;
}

JXCORE_API int32_t ZUDATZT_NowEx(TIMESTAMP* out, uint32_t flags, int32_t seconds) {
  if (out == nullptr) return 0;
  int32_t ms = 0;
  storeClock(readClock((flags & kNowUtc) != 0, &ms), out);
  int32_t fraction = ms;
  if (flags & kNowFractionZero) {
    fraction = 0;
  } else if (flags & kNowMicroseconds) {
    fraction = ms * 1000;
  } else if (flags & kNowNanoseconds) {
    fraction = ms * 1000000;
  }
  if (flags & (kNowTimeDiff | kNowArgument)) {
    int64_t add = (flags & kNowTimeDiff ? gTimeDiff.load(std::memory_order_relaxed) : 0) +
                  (flags & kNowArgument ? static_cast<int64_t>(seconds) : 0);
    addSeconds(out, add, out);
  }
  if (flags & kNowMarker) {
    out->ns = flags & kNowUtc ? ZUDATZT_NS_UTC : ZUDATZT_NS_LOCAL;
  } else if (flags & (kNowFractionZero | kNowMilliseconds | kNowMicroseconds | kNowNanoseconds)) {
    out->ns = fraction;
  }
  return 1;
}

JXCORE_API int32_t ZUDATZT_SetTimeDiff(int32_t seconds) {
  gTimeDiff.store(seconds, std::memory_order_relaxed);
  return 1;
}

JXCORE_API int32_t ZUDATZT_GetTimeDiff(void) { return gTimeDiff.load(std::memory_order_relaxed); }

// ---- Arithmetic and comparison ----

JXCORE_API int32_t ZUDATZT_GetTimeSpan(const TIMESTAMP* a, const TIMESTAMP* b, TIMESPAN* out) {
  if (a == nullptr || b == nullptr || out == nullptr) return 0;
  DateTimeValue x = DateTimeValue::fromTimestamp(*a);
  DateTimeValue y = DateTimeValue::fromTimestamp(*b);
  if (!x.valid() || !y.valid()) return 0;
  return jxcore::splitSpan(x.seconds() - y.seconds(), out) ? 1 : 0;
}

JXCORE_API int32_t ZUDATZT_AddSpan(const TIMESTAMP* date, const TIMESPAN* span, TIMESTAMP* out) {
  if (span == nullptr) return 0;
  return addSeconds(date, jxcore::spanSeconds(*span), out);
}

JXCORE_API int32_t ZUDATZT_SubSpan(const TIMESTAMP* date, const TIMESPAN* span, TIMESTAMP* out) {
  if (span == nullptr) return 0;
  return addSeconds(date, -jxcore::spanSeconds(*span), out);
}

JXCORE_API int32_t ZUDATZT_AddSpanSign(const TIMESTAMP* date, const TIMESPAN* span,
                                       TIMESTAMP* out) {
  if (date == nullptr || out == nullptr) return 0;
  int32_t ns = date->ns;
  if (ZUDATZT_AddSpan(date, span, out) == 0) return 0;  // out left as it was
  out->ns = ns;
  return 1;
}

JXCORE_API int32_t ZUDATZT_SubSpanSign(const TIMESTAMP* date, const TIMESPAN* span,
                                       TIMESTAMP* out) {
  if (date == nullptr || out == nullptr) return 0;
  int32_t ns = date->ns;
  if (ZUDATZT_SubSpan(date, span, out) == 0) return 0;  // out left as it was
  out->ns = ns;
  return 1;
}

JXCORE_API int32_t ZUDATZT_Compare(const TIMESTAMP* a, const TIMESTAMP* b) {
  if (a == nullptr || b == nullptr) return 1;
  DateTimeValue x = DateTimeValue::fromTimestamp(*a);
  DateTimeValue y = DateTimeValue::fromTimestamp(*b);
  if (x.status() == y.status() && x.seconds() == y.seconds()) return 0;
  return x.valid() && y.valid() && x.seconds() < y.seconds() ? -1 : 1;
}

// ---- Calendar facts ----

JXCORE_API int32_t ZUDATZT_CheckDate(const TIMESTAMP* date) {
  return date != nullptr && DateTimeValue::fromTimestamp(*date).valid() ? 1 : 0;
}

JXCORE_API int32_t ZUDATZT_DayOfWeek(const TIMESTAMP* date) {
  if (date == nullptr) return 0;
  DateTimeValue v = DateTimeValue::fromTimestamp(*date);
  return v.valid() ? exportWeekday(v.weekday()) : 0;
}

JXCORE_API int32_t ZUDATZT_DayOfYear(const TIMESTAMP* date) {
  if (date == nullptr) return 0;
  DateTimeValue v = DateTimeValue::fromTimestamp(*date);
  return v.valid() ? v.dayOfYear() : 0;
}

JXCORE_API int32_t ZUDATZT_DaysOfMonth(const TIMESTAMP* date) {
  if (date == nullptr) return 0;
  DateTimeValue v = DateTimeValue::fromTimestamp(*date);
  return v.valid() ? jxcore::daysInMonth(v.year(), v.month()) : 0;
}

JXCORE_API int32_t ZUDATZT_WeekOfYear(const TIMESTAMP* date) {
  // ISO 8601 weeks, answered for the years 1993-2016 only.
  if (date == nullptr) return 0;
  DateTimeValue v = DateTimeValue::fromTimestamp(*date);
  if (!v.valid() || v.year() < 1993 || v.year() > 2016) return 0;
  Week week = weekOfYear(v, 4, 2);
  return week.year >= 1993 ? week.number : 0;
}

JXCORE_API int32_t ZUDATZT_WeekOfYearEx(const TIMESTAMP* date, int32_t rule, int32_t firstWeekday) {
  if (date == nullptr) return 0;
  return weekOfYear(DateTimeValue::fromTimestamp(*date), rule, firstWeekday).number;
}

JXCORE_API int32_t ZUDATZT_DayOfMonthEx(TIMESTAMP* date, int32_t week, const char* weekday,
                                        int32_t rule, int32_t firstWeekday) {
  if (date == nullptr) return 0;
  int16_t givenYear = date->jjjj;
  date->mo = 1;
  date->tt = 1;
  DateTimeValue january1 = DateTimeValue::fromFields(givenYear, 1, 1, 0, 0, 0);
  if (firstWeekday < 1 || firstWeekday > 7) return 0;
  int h = positionInWeek(exportWeekday(january1.weekday()), firstWeekday);

  static constexpr const char* kCodes[7] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  int index = 7;
  for (int i = 0; i < 7 && weekday != nullptr; ++i) {
    if (strcmp(weekday, kCodes[i]) == 0) {
      index = i;
      break;
    }
  }
  int g = positionInWeek(index + 1, firstWeekday);

  bool weekOneHoldsJanuary1;
  if (rule == 1) {
    weekOneHoldsJanuary1 = true;
  } else if (rule == 4) {
    weekOneHoldsJanuary1 = h <= 4;
  } else if (rule == 7) {
    weekOneHoldsJanuary1 = h == 1;
  } else {
    return 0;
  }
  int64_t offset;
  if (weekOneHoldsJanuary1) {
    if (week == 1 && g < h) return 0;
    offset = 7 * (static_cast<int64_t>(week) - 1) + g - h;
  } else {
    offset = 7 * static_cast<int64_t>(week) + g - h;
  }
  // The day moves; the time of day stays as the caller had it.
  TIMESTAMP day = *date;
  if (!january1.plus(offset * jxcore::kSecondsPerDay).store(&day)) return 0;
  date->mo = day.mo;
  date->tt = day.tt;
  if (day.jjjj != january1.year()) return 0;
  date->jjjj = day.jjjj;
  return 1;
}

// ---- Texts ----

JXCORE_API int32_t ZUDATZT_FormatDate(const TIMESTAMP* date, const char* format, char* out) {
  if (date == nullptr || format == nullptr || out == nullptr) return 0;
  struct tm given {};
  given.tm_year = date->jjjj - 1900;
  given.tm_mon = date->mo - 1;
  given.tm_mday = date->tt;
  given.tm_hour = date->hh;
  given.tm_min = date->mi;
  given.tm_sec = date->ss;
  for (int dst : {-1, 0, 1}) {
    struct tm t = given;
    t.tm_isdst = dst;
    t.tm_wday = -1;  // mktime sets it on success only
    mktime(&t);
    if (t.tm_wday == -1) return 0;
    if (t.tm_year != given.tm_year || t.tm_mon != given.tm_mon || t.tm_mday != given.tm_mday ||
        t.tm_hour != given.tm_hour || t.tm_min != given.tm_min || t.tm_sec != given.tm_sec) {
      continue;
    }
    locale_t locale = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0)) {
      locale = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
    }
    if (locale == static_cast<locale_t>(0)) return 0;
    if (strftime_l(out, kFormatDateSize, format, &t, locale) == 0) out[0] = '\0';
    freelocale(locale);
    return 1;
  }
  return 0;
}

JXCORE_API int32_t ZUDATZT_FormatToString(const TIMESTAMP* date, const char* format, int32_t flags,
                                          char* out) {
  if (out == nullptr) return 0;
  out[0] = '\0';
  if (date == nullptr || format == nullptr) return 0;
  if (equalsIgnoringCase(format, kFixedCompact)) {
    sprintf(out, "%.4d%.2d%.2d%.2d%.2d%.2d", date->jjjj, date->mo, date->tt, date->hh, date->mi,
            date->ss);
    return 0;
  }
  if (equalsIgnoringCase(format, kFixedReadable)) {
    sprintf(out, "%.4d-%.2d-%.2d %.2d:%.2d:%.2d", date->jjjj, date->mo, date->tt, date->hh,
            date->mi, date->ss);
    return 0;
  }
  bool dateTokens = (flags & kFormatDateTokens) != 0;
  if (!dateTokens && (flags & kFormatTimeTokens) == 0) return 0;
  char* o = out;
  const std::string_view fmt = format;
  for (size_t at = 0; at < fmt.size();) {
    if (dateTokens && tokenAt(fmt, at, "yyyy")) {
      o += sprintf(o, "%.4d", date->jjjj);
      at += 4;
    } else if (dateTokens && (tokenAt(fmt, at, "yy") || tokenAt(fmt, at, "rr"))) {
      o += sprintf(o, "%.2d", date->jjjj % 100);
      at += 2;
    } else if (dateTokens && tokenAt(fmt, at, "mon")) {
      o += sprintf(o, "%s", date->mo >= 1 && date->mo <= 12 ? kMonthNames[date->mo - 1] : "???");
      at += 3;
    } else if (tokenAt(fmt, at, "mm")) {
      o += sprintf(o, "%.2d", dateTokens ? date->mo : date->mi);
      at += 2;
    } else if (dateTokens && tokenAt(fmt, at, "dd")) {
      o += sprintf(o, "%.2d", date->tt);
      at += 2;
    } else if (!dateTokens && tokenAt(fmt, at, "hh")) {
      o += sprintf(o, "%.2d", date->hh);
      at += 2;
    } else if (!dateTokens && tokenAt(fmt, at, "ss")) {
      o += sprintf(o, "%.2d", date->ss);
      at += 2;
    } else {
      *o++ = fmt[at++];
    }
  }
  *o = '\0';
  return 0;
}

JXCORE_API int32_t ZUDATZT_FormatToBinary(const char* text, const char* format, int32_t flags,
                                          TIMESTAMP* out) {
  if (out == nullptr) return 0;
  out->jjjj = out->mo = out->tt = out->hh = out->mi = out->ss = 0;
  if (text == nullptr || format == nullptr) return 0;
  std::string_view t = text;
  if (equalsIgnoringCase(format, kFixedCompact)) {
    out->jjjj = readDigits(t, 0, 4);
    out->mo = readDigits(t, 4, 2);
    out->tt = readDigits(t, 6, 2);
    out->hh = readDigits(t, 8, 2);
    out->mi = readDigits(t, 10, 2);
    out->ss = readDigits(t, 12, std::string_view::npos);
    return 0;
  }
  if (equalsIgnoringCase(format, kFixedReadable)) {
    int16_t* fields[6] = {&out->jjjj, &out->mo, &out->tt, &out->hh, &out->mi, &out->ss};
    constexpr size_t kPositions[6] = {0, 5, 8, 11, 14, 17};
    for (int i = 0; i < 6; ++i) *fields[i] = readDigits(t, kPositions[i], std::string_view::npos);
    return 0;
  }
  bool dateTokens = (flags & kFormatDateTokens) != 0;
  if (!dateTokens && (flags & kFormatTimeTokens) == 0) return 0;
  // The format and the text are walked in step.
  const std::string_view fmt = format;
  for (size_t at = 0; at < fmt.size();) {
    if (dateTokens && tokenAt(fmt, at, "yyyy")) {
      out->jjjj = readDigits(t, at, 4);
      at += 4;
    } else if (dateTokens && (tokenAt(fmt, at, "yy") || tokenAt(fmt, at, "rr"))) {
      out->jjjj = static_cast<int16_t>(2000 + readDigits(t, at, 2));
      at += 2;
    } else if (dateTokens && tokenAt(fmt, at, "mon")) {
      std::string_view name = at < t.size() ? t.substr(at, 3) : std::string_view{};
      for (int m = 0; m < 12; ++m) {
        if (equalsIgnoringCase(name, kMonthNames[m])) out->mo = static_cast<int16_t>(m + 1);
      }
      at += 3;
    } else if (tokenAt(fmt, at, "mm")) {
      (dateTokens ? out->mo : out->mi) = readDigits(t, at, 2);
      at += 2;
    } else if (dateTokens && tokenAt(fmt, at, "dd")) {
      out->tt = readDigits(t, at, 2);
      at += 2;
    } else if (!dateTokens && tokenAt(fmt, at, "hh")) {
      out->hh = readDigits(t, at, 2);
      at += 2;
    } else if (!dateTokens && tokenAt(fmt, at, "ss")) {
      out->ss = readDigits(t, at, 2);
      at += 2;
    } else {
      ++at;
    }
  }
  return 0;
}

// ---- Spans ----

JXCORE_API int32_t ZUDATZT_SpanAdd(const TIMESPAN* a, const TIMESPAN* b, TIMESPAN* out) {
  if (a == nullptr || b == nullptr || out == nullptr) return 0;
  splitSpanTotal(combineSpans(*a, *b, 1), out);
  return 0;
}

JXCORE_API int32_t ZUDATZT_SpanSub(const TIMESPAN* a, const TIMESPAN* b, TIMESPAN* out) {
  if (a == nullptr || b == nullptr || out == nullptr) return 0;
  splitSpanTotal(combineSpans(*a, *b, -1), out);
  return 0;
}

JXCORE_API int32_t ZUDATZT_SpanCompare(const TIMESPAN* a, const TIMESPAN* b) {
  if (a == nullptr || b == nullptr) return 0;
  int32_t x = spanTotal32(*a);
  int32_t y = spanTotal32(*b);
  return x > y ? 1 : x < y ? -1 : 0;
}

JXCORE_API int32_t ZUDATZT_SpanValidate(const TIMESPAN* /*span*/) { return 0; }

// ---- Scratch buffer ----

JXCORE_API void* ZUDATZT_malloc(void) {
  free(gScratch);
  gScratch = malloc(256);
  return gScratch;
}

JXCORE_API void ZUDATZT_mfree(void) {
  free(gScratch);
  gScratch = nullptr;
}
