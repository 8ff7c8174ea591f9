// Calendar arithmetic behind jxcore's dates, spans and time zones: a date and
// time of day as seconds from 1990-12-31 00:00:00 of the wall clock (day 0, a
// Monday) in the proleptic Gregorian calendar, built from and written back to
// the TIMESTAMP record, and spans as signed seconds.
#pragma once

#include <cstdint>

#include "jxcore.h"

namespace jxcore {

inline constexpr int64_t kSecondsPerDay = 86400;

bool isLeapYear(int64_t year);
// 28-31; 0 for a month outside 1-12.
int daysInMonth(int64_t year, int month);
// Days from 1990-12-31 to the date (negative before it); the fields must form a date.
int64_t daysFromCivil(int64_t year, int month, int day);
// The seconds' day: floor(seconds / 86400).
int64_t dayOf(int64_t seconds);

// A wall-clock date and time. Built from fields it is valid or invalid (an
// invalid value holds 0 seconds); the fields are kept in step with the seconds.
class DateTimeValue {
 public:
  enum Status : int32_t { kValid = 0, kInvalid = 1, kUnset = 2 };

  DateTimeValue() = default;
  // A year below 30 (negative ones too) is 20xx, one of 30-99 is 19xx.
  static DateTimeValue fromFields(int64_t year, int64_t month, int64_t day, int64_t hour,
                                  int64_t minute, int64_t second);
  static DateTimeValue fromTimestamp(const TIMESTAMP& date);
  static DateTimeValue fromSeconds(int64_t seconds);

  Status status() const { return status_; }
  bool valid() const { return status_ == kValid; }
  int64_t seconds() const { return seconds_; }
  int64_t year() const { return year_; }
  int month() const { return month_; }
  int day() const { return day_; }
  int hour() const { return hour_; }
  int minute() const { return minute_; }
  int second() const { return second_; }
  // 1 = Monday ... 7 = Sunday.
  int weekday() const { return weekday_; }
  int dayOfYear() const { return dayOfYear_; }

  // The value moved by a number of seconds; an invalid value stays invalid.
  DateTimeValue plus(int64_t seconds) const;
  // Writes the six fields (ns untouched); false, writing nothing, when the
  // value is not valid or its year does not fit the record.
  bool store(TIMESTAMP* out) const;

 private:
  void breakDown();

  int64_t seconds_ = 0;
  Status status_ = kUnset;
  int64_t year_ = 0;
  int month_ = 0, day_ = 0, hour_ = 0, minute_ = 0, second_ = 0, weekday_ = 0, dayOfYear_ = 0;
};

// days * 86400 + hours * 3600 + minutes * 60 + seconds, in 64 bits.
int64_t spanSeconds(const TIMESPAN& span);
// Splits seconds into days, hours, minutes and seconds, each with the sign of
// the whole; false (nothing written) when the days do not fit 32 bits.
bool splitSpan(int64_t seconds, TIMESPAN* out);

}  // namespace jxcore
