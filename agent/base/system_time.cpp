#include "agent/base/system_time.h"

namespace {

// Writes the last `width` decimal digits of `value`.
char* digits(char* out, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

}  // namespace

int formatSystemTime(const SystemTime& time, char* buffer, std::size_t size) {
  if (size < 8) return 0;
  char* p = digits(buffer, time.year, 4);
  p = digits(p, time.month, 2);
  p = digits(p, time.day, 2);
  if (size < 19) return 8;
  *p++ = '/';
  p = digits(p, time.hour, 2);
  p = digits(p, time.minute, 2);
  p = digits(p, time.second, 2);
  *p++ = '.';
  digits(p, time.milliseconds, 3);
  return 19;
}

SystemTime systemTimeFromUnixMillis(std::int64_t millis) noexcept {
  std::int64_t days = millis / 86400000;
  std::int64_t rest = millis % 86400000;
  if (rest < 0) {
    rest += 86400000;
    days -= 1;
  }
  SystemTime t;
  t.dayOfWeek = static_cast<std::uint16_t>((days % 7 + 11) % 7);  // 1970-01-01 was a Thursday
  // Civil date from days since 1970 (eras of 400 years, years from March).
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  const std::int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  const std::int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  t.year = static_cast<std::uint16_t>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
  t.month = static_cast<std::uint16_t>(month);
  t.day = static_cast<std::uint16_t>(day);
  t.hour = static_cast<std::uint16_t>(rest / 3600000);
  t.minute = static_cast<std::uint16_t>(rest / 60000 % 60);
  t.second = static_cast<std::uint16_t>(rest / 1000 % 60);
  t.milliseconds = static_cast<std::uint16_t>(rest % 1000);
  return t;
}
