#include "pki/time_values.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>

namespace {

constexpr int64_t kMicro = 1000000;
constexpr int64_t kNano = 1000000000;
constexpr int64_t kDay = 86400;

// The carry rule on 64-bit parts: |sub| < units, with the sign of `whole`.
void carry(int64_t& whole, int64_t& sub, int64_t units) {
  whole += sub / units;
  sub %= units;
  if (whole > 0 && sub < 0) {
    --whole;
    sub += units;
  } else if (whole < 0 && sub > 0) {
    ++whole;
    sub -= units;
  }
}

// A Zrpki_Time of `seconds`, the largest or smallest one when they do not fit.
Zrpki_Time clamped(int64_t seconds, int64_t micro) {
  if (seconds > INT32_MAX) return {INT32_MAX, static_cast<int32_t>(kMicro - 1)};
  if (seconds < INT32_MIN) return {INT32_MIN, static_cast<int32_t>(1 - kMicro)};
  return {static_cast<int32_t>(seconds), static_cast<int32_t>(micro)};
}

timespec realtime() {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar
// (month 1 to 12), and back.
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2;
  const int64_t era = floorDiv(year, 400);
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

void civilFromDays(int64_t days, int64_t& year, int& month, int& day) {
  days += 719468;
  const int64_t era = floorDiv(days, 146097);
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t mp = (5 * dayOfYear + 2) / 153;
  day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yearOfEra + era * 400 + (month <= 2);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Two digits at `p`.
bool twoDigits(const char* p, int& value) {
  if (!isDigit(p[0]) || !isDigit(p[1])) return false;
  value = (p[0] - '0') * 10 + (p[1] - '0');
  return true;
}

}  // namespace

int zrpki_time_now(Zrpki_Time* now) {
  const timespec t = realtime();
  *now = clamped(t.tv_sec, t.tv_nsec / 1000);
  return 0;
}

int zrpki_time_cmp(const Zrpki_Time* a, const Zrpki_Time* b) {
  if (a->sec != b->sec) return a->sec < b->sec ? -1 : 1;
  if (a->usec != b->usec) return a->usec < b->usec ? -1 : 1;
  return 0;
}

Zrpki_Time* zrpki_time_normalize(Zrpki_Time* time) {
  int64_t seconds = time->sec, micro = time->usec;
  carry(seconds, micro, kMicro);
  *time = clamped(seconds, micro);
  return time;
}

Zrpki_Time* zrpki_time_deadline(Zrpki_Time* time, const Zrpki_Time* relative) {
  const timespec now = realtime();
  int64_t seconds = now.tv_sec, micro = now.tv_nsec / 1000;
  if (relative != nullptr) {
    seconds += relative->sec;
    micro += relative->usec;
  }
  carry(seconds, micro, kMicro);
  *time = clamped(seconds, micro);
  return time;
}

int zrpki_time_remaining(Zrpki_Time* left, const Zrpki_Time* deadline) {
  const timespec now = realtime();
  int64_t seconds = int64_t{deadline->sec} - now.tv_sec;
  int64_t micro = int64_t{deadline->usec} - now.tv_nsec / 1000;
  carry(seconds, micro, kMicro);
  *left = clamped(seconds, micro);
  if (seconds > 0 || micro > 0) return 1;
  return seconds < 0 || micro < 0 ? -1 : 0;
}

int zrpki_clock_gettime(int clock, Zrpki_TimeSpec* now) {
  if (clock != 0) {
    errno = EINVAL;
    return -1;
  }
  const timespec t = realtime();
  *now = {t.tv_sec, static_cast<int32_t>(t.tv_nsec)};
  return 0;
}

Zrpki_TimeSpec* zrpki_timespec_deadline(Zrpki_TimeSpec* time, const Zrpki_TimeSpec* relative) {
  const timespec now = realtime();
  int64_t seconds = now.tv_sec, nano = now.tv_nsec;
  if (relative != nullptr) {
    seconds += relative->sec;
    nano += relative->nsec;
  }
  carry(seconds, nano, kNano);
  *time = {seconds, static_cast<int32_t>(nano)};
  return time;
}

Zrpki_TimeSpec* zrpki_timespec_from_ms(int64_t milliseconds, Zrpki_TimeSpec* time) {
  *time = {milliseconds / 1000, static_cast<int32_t>(milliseconds % 1000 * 1000000)};
  return time;
}

Zrpki_Time* zrpki_timespec_to_time(const Zrpki_TimeSpec* spec, Zrpki_Time* time) {
  *time = clamped(spec->sec, spec->nsec / 1000);
  return time;
}

int64_t zrpki_time_carry(int64_t* whole, int32_t* sub, int32_t units) {
  if (units <= 0) return *whole;
  int64_t wide = *sub;
  carry(*whole, wide, units);
  *sub = static_cast<int32_t>(wide);
  return *whole;
}

struct tm* zrpki_gmtime(int64_t seconds, struct tm* out) {
  // Beyond this the year no longer fits the record.
  constexpr int64_t kLimit = int64_t{INT_MAX / 2} * 366 * kDay;
  if (seconds > kLimit || seconds < -kLimit) return nullptr;
  const int64_t days = floorDiv(seconds, kDay);
  const int64_t inDay = seconds - days * kDay;
  int64_t year;
  int month, day;
  civilFromDays(days, year, month, day);
  *out = {};
  out->tm_sec = static_cast<int>(inDay % 60);
  out->tm_min = static_cast<int>(inDay / 60 % 60);
  out->tm_hour = static_cast<int>(inDay / 3600);
  out->tm_mday = day;
  out->tm_mon = month - 1;
  out->tm_year = static_cast<int>(year - 1900);
  out->tm_wday = static_cast<int>((days % 7 + 11) % 7);  // 1970-01-01 was a Thursday
  out->tm_yday = static_cast<int>(days - daysFromCivil(year, 1, 1));
  return out;
}

int64_t zrpki_timegm(const struct tm* time) {
  int64_t year = int64_t{time->tm_year} + 1900;
  int64_t month = time->tm_mon;
  year += floorDiv(month, 12);
  month -= floorDiv(month, 12) * 12;
  const int64_t days = daysFromCivil(year, month + 1, 1) + time->tm_mday - 1;
  return days * kDay + int64_t{time->tm_hour} * 3600 + int64_t{time->tm_min} * 60 + time->tm_sec;
}

int zrpki_gentime_format(int64_t seconds, int32_t milliseconds, char* text) {
  seconds += floorDiv(milliseconds, 1000);
  milliseconds -= static_cast<int32_t>(floorDiv(milliseconds, 1000) * 1000);
  struct tm t;
  // The text has room for four digits of year only.
  if (zrpki_gmtime(seconds, &t) == nullptr || t.tm_year < -1900 || t.tm_year > 9999 - 1900) {
    text[0] = '\0';
    return -1;
  }
  if (milliseconds != 0) {
    return std::snprintf(text, 20, "%04d%02d%02d%02d%02d%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1,
                         t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, milliseconds);
  }
  return std::snprintf(text, 20, "%04d%02d%02d%02d%02d%02dZ", t.tm_year + 1900, t.tm_mon + 1,
                       t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

int zrpki_time_to_gentime(const Zrpki_Time* time, char* text) {
  return zrpki_gentime_format(time->sec, time->usec / 1000, text);
}

int zrpki_time_to_utctime(const Zrpki_Time* time, char* text) {
  struct tm t;
  zrpki_gmtime(time->sec, &t);  // a 32-bit time always breaks down
  return std::snprintf(text, 14, "%02d%02d%02d%02d%02d%02dZ", (t.tm_year + 1900) % 100,
                       t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

int zrpki_asn1time_parse(const char* text, size_t length, int utc, int64_t* seconds,
                         int32_t* milliseconds) {
  *seconds = 0;
  *milliseconds = 0;
  const size_t minimum = utc ? 10 : 12;
  if (text == nullptr || length < minimum) return -1;
  const char* p = text;
  size_t left = length - minimum;  // beyond the date, hour and minute

  int year, month, day, hour, minute, second = 0, millis = 0;
  if (utc) {
    if (!twoDigits(p, year)) return -1;
    year += year < 50 ? 2000 : 1900;
    p += 2;
  } else {
    int high, low;
    if (!twoDigits(p, high) || !twoDigits(p + 2, low)) return -1;
    year = high * 100 + low;
    if (year < 1900) return -1;
    p += 4;
  }
  if (!twoDigits(p, month) || month < 1 || month > 12) return -1;
  // Every month takes days up to 31; the calendar arithmetic carries them.
  if (!twoDigits(p + 2, day) || day > 31) return -1;
  if (!twoDigits(p + 4, hour) || hour > 23) return -1;
  if (!twoDigits(p + 6, minute) || minute > 59) return -1;
  p += 8;
  if (left >= 2 && isDigit(*p)) {
    if (!twoDigits(p, second) || second > 59) return -1;
    p += 2;
    left -= 2;
  }
  if (!utc && left > 0 && (*p == '.' || *p == ',')) {
    ++p;
    --left;
    if (left == 0 || !isDigit(*p)) return -1;
    for (int scale = 100; scale > 0 && left > 0 && isDigit(*p); scale /= 10, ++p, --left) {
      millis += (*p - '0') * scale;
    }
  }
  int64_t offset = 0;
  if (left == 0) {
    if (utc) return -1;  // only a GeneralizedTime may leave the zone out
  } else if (left == 1) {
    if (*p != 'Z' && *p != 'z') return -1;
  } else if (left == 5) {
    int hours, minutes;
    if ((*p != '+' && *p != '-') || !twoDigits(p + 1, hours) || hours > 12 ||
        !twoDigits(p + 3, minutes) || minutes > 59) {
      return -1;
    }
    offset = (*p == '+' ? 1 : -1) * (int64_t{hours} * 3600 + minutes * 60);
  } else {
    return -1;
  }
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  *seconds = zrpki_timegm(&t) - offset;
  *milliseconds = millis;
  return 0;
}

namespace {

Zrpki_Time* parsedTime(const char* text, size_t length, int utc, Zrpki_Time* time) {
  int64_t seconds;
  int32_t milliseconds;
  if (zrpki_asn1time_parse(text, length, utc, &seconds, &milliseconds) != 0) return nullptr;
  *time = clamped(seconds, int64_t{milliseconds} * 1000);
  return time;
}

}  // namespace

Zrpki_Time* zrpki_gentime_to_time(const char* text, size_t length, Zrpki_Time* time) {
  return parsedTime(text, length, 0, time);
}

Zrpki_Time* zrpki_utctime_to_time(const char* text, size_t length, Zrpki_Time* time) {
  return parsedTime(text, length, 1, time);
}
