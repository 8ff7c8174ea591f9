#include "agent/core/settings.h"

#include "agent/base/ini_file.h"

namespace jx7 {

std::int64_t intSetting(const IniSection& section, const char* key, std::int64_t defaultValue) {
  const tstring& value = section.getEntry(key).getValue();
  const char* p = value.c_str();
  if (*p < '0' || *p > '9') return defaultValue;
  std::int64_t n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (n < INT32_MAX) n = n * 10 + (*p - '0');
  }
  return n < INT32_MAX ? n : INT32_MAX;
}

}  // namespace jx7
