#include "agent/base/fields.h"

#include <cstdio>
#include <cstring>

void padToField(const char* text, char* field, std::size_t width, std::size_t length) {
  const std::size_t n = length < width ? length : width;
  std::memcpy(field, text, n);
  std::memset(field + n, ' ', width - n);
}

tstring toHexText(unsigned value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", value);
  return tstring(text, 8);
}

void tstring::padToField(char* field, std::size_t width) const {
  ::padToField(c_str(), field, width, length());
}
