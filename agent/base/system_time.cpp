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
