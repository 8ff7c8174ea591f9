#include "agent/base/date_time.h"

#include <ctime>

long long DateTime::toTime() const {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;  // the time zone decides
  return static_cast<long long>(::mktime(&t));
}

void DateTime::fromTime(const long long* seconds, DateTime* out) {
  const time_t value = static_cast<time_t>(*seconds);
  struct tm t = {};
  ::gmtime_r(&value, &t);
  out->year = static_cast<std::int16_t>(t.tm_year + 1900);
  out->month = static_cast<std::int16_t>(t.tm_mon + 1);
  out->day = static_cast<std::int16_t>(t.tm_mday);
  out->hour = static_cast<std::int16_t>(t.tm_hour);
  out->minute = static_cast<std::int16_t>(t.tm_min);
  out->second = static_cast<std::int16_t>(t.tm_sec);
  out->fraction = 0;
}
