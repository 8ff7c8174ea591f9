#include "core/date_time.h"

#include <limits>

namespace jxcore {
namespace {

// Days from 1970-01-01 to a civil date, for any year (floor arithmetic on
// 400-year eras of 146097 days).
constexpr int64_t daysFromEpoch(int64_t year, int month, int day) {
  year -= month <= 2;
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  int64_t yearOfEra = year - era * 400;
  int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

constexpr int64_t kReferenceDay = daysFromEpoch(1990, 12, 31);

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }

constexpr int kMonthLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

}  // namespace

bool isLeapYear(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int daysInMonth(int64_t year, int month) {
  if (month < 1 || month > 12) return 0;
  return month == 2 && isLeapYear(year) ? 29 : kMonthLengths[month - 1];
}

int64_t daysFromCivil(int64_t year, int month, int day) {
  return daysFromEpoch(year, month, day) - kReferenceDay;
}

int64_t dayOf(int64_t seconds) { return floorDiv(seconds, kSecondsPerDay); }

DateTimeValue DateTimeValue::fromFields(int64_t year, int64_t month, int64_t day, int64_t hour,
                                        int64_t minute, int64_t second) {
  DateTimeValue v;
  if (year < 30) {
    year += 2000;
  } else if (year < 100) {
    year += 1900;
  }
  v.status_ = kInvalid;
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, static_cast<int>(month))) {
    return v;
  }
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return v;
  v.seconds_ =
      daysFromCivil(year, static_cast<int>(month), static_cast<int>(day)) * kSecondsPerDay +
      hour * 3600 + minute * 60 + second;
  v.status_ = kValid;
  v.breakDown();
  return v;
}

DateTimeValue DateTimeValue::fromTimestamp(const TIMESTAMP& date) {
  return fromFields(date.jjjj, date.mo, date.tt, date.hh, date.mi, date.ss);
}

DateTimeValue DateTimeValue::fromSeconds(int64_t seconds) {
  DateTimeValue v;
  v.seconds_ = seconds;
  v.status_ = kValid;
  v.breakDown();
  return v;
}

DateTimeValue DateTimeValue::plus(int64_t seconds) const {
  if (!valid()) return *this;
  return fromSeconds(seconds_ + seconds);
}

bool DateTimeValue::store(TIMESTAMP* out) const {
  if (!valid() || year_ < std::numeric_limits<int16_t>::min() ||
      year_ > std::numeric_limits<int16_t>::max()) {
    return false;
  }
  out->jjjj = static_cast<int16_t>(year_);
  out->mo = static_cast<int16_t>(month_);
  out->tt = static_cast<int16_t>(day_);
  out->hh = static_cast<int16_t>(hour_);
  out->mi = static_cast<int16_t>(minute_);
  out->ss = static_cast<int16_t>(second_);
  return true;
}

void DateTimeValue::breakDown() {
  int64_t days = dayOf(seconds_);
  weekday_ = static_cast<int>(floorMod(days, 7)) + 1;
  // Civil date from the day number (the inverse of daysFromEpoch).
  int64_t z = days + kReferenceDay + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t dayOfEra = z - era * 146097;
  int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  int64_t dayOfMarchYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  int64_t mp = (5 * dayOfMarchYear + 2) / 153;
  day_ = static_cast<int>(dayOfMarchYear - (153 * mp + 2) / 5 + 1);
  month_ = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year_ = yearOfEra + era * 400 + (month_ <= 2);
  dayOfYear_ = static_cast<int>(days - daysFromCivil(year_, 1, 1)) + 1;
  int64_t time = seconds_ - days * kSecondsPerDay;
  hour_ = static_cast<int>(time / 3600);
  minute_ = static_cast<int>(time % 3600 / 60);
  second_ = static_cast<int>(time % 60);
}

int64_t spanSeconds(const TIMESPAN& span) {
  return static_cast<int64_t>(span.days) * kSecondsPerDay +
         static_cast<int64_t>(span.hours) * 3600 + static_cast<int64_t>(span.minutes) * 60 +
         span.seconds;
}

bool splitSpan(int64_t seconds, TIMESPAN* out) {
  int64_t days = seconds / kSecondsPerDay;
  if (days < std::numeric_limits<int32_t>::min() || days > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  int64_t rest = seconds - days * kSecondsPerDay;
  out->days = static_cast<int32_t>(days);
  out->hours = static_cast<int32_t>(rest / 3600);
  out->minutes = static_cast<int32_t>(rest % 3600 / 60);
  out->seconds = static_cast<int32_t>(rest % 60);
  return true;
}

}  // namespace jxcore
