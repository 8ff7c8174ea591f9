#include "agent/core/settings.h"

#include <strings.h>

#include <algorithm>
#include <iterator>

#include "agent/base/ini_file.h"

namespace jx7 {
namespace {

struct KnownKey {
  const char* section;
  const char* key;
};

// Every key of the sample, with its section.
constexpr KnownKey kKnownKeys[] = {
#include "agent_ini_keys.inc"
};

bool fixedSection(const char* name) {
  return std::any_of(std::begin(kFixedSections), std::end(kFixedSections),
                     [name](const char* s) { return ::strcasecmp(s, name) == 0; });
}

// Read from whichever fixed section holds them (some keys are looked up in
// the first section that has them): any fixed section may hold any of them.
bool knownKey(const char* key) {
  return std::any_of(std::begin(kKnownKeys), std::end(kKnownKeys), [key](const KnownKey& k) {
    return fixedSection(k.section) && ::strcasecmp(k.key, key) == 0;
  });
}

}  // namespace

std::vector<std::pair<std::string, std::string>> unknownSettings(const IniFile& ini) {
  std::vector<std::pair<std::string, std::string>> unknown;
  for (const IniSection& section : ini.sections()) {
    if (!fixedSection(section.getName().c_str())) continue;
    for (const IniEntry& entry : section.entries()) {
      const char* key = entry.getKey().c_str();
      if (*key == '\0' || knownKey(key)) continue;
      const bool seen = std::any_of(unknown.begin(), unknown.end(), [key](const auto& u) {
        return ::strcasecmp(u.second.c_str(), key) == 0;
      });
      if (!seen) unknown.emplace_back(section.getName().c_str(), key);
    }
  }
  return unknown;
}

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
