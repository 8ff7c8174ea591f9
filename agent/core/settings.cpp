#include "agent/core/settings.h"

#include <strings.h>

#include <algorithm>
#include <iterator>

#include "agent/base/ini_file.h"
#include "agent/base/log_settings.h"
#include "platform/profile.h"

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

enum SettingKind { kSwitch, kNumber, kSize, kStack };

struct TypedKey {
  const char* section;
  const char* key;
  SettingKind kind;
  long long min;
  long long max;
};

constexpr TypedKey kTypedKeys[] = {
#define JX_SETTING(section, key, kind, min, max) {section, key, kind, min, max},
#include "agent/core/setting_kinds.def"
#undef JX_SETTING
};

// `value` as settingValue gives it.
bool readsAs(const TypedKey& typed, std::string_view value) {
  bool on = false;
  long long number = 0;
  switch (typed.kind) {
    case kSwitch:
      return platform::parseSwitch(value, on);
    case kNumber:
      return platform::parseNumber(value, typed.min, typed.max, number);
    case kSize:
      return readByteSize(value, number);
    case kStack:
      return platform::parseNumber(value, 4, 6, number) && number != 5;
  }
  return false;
}

std::string expected(const TypedKey& typed) {
  switch (typed.kind) {
    case kSwitch:
      return "a yes/no value (1/0, y/n, yes/no, on/off, true/false)";
    case kNumber:
      return "a whole number from " + std::to_string(typed.min) + " to " +
             std::to_string(typed.max);
    case kSize:
      return "a size (a whole number of bytes with an optional K, M or G)";
    case kStack:
      return "4 or 6";
  }
  return std::string();
}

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

std::string checkSettings(const IniFile& ini) {
  for (const IniSection& section : ini.sections()) {
    if (!fixedSection(section.getName().c_str())) continue;
    for (const IniEntry& entry : section.entries()) {
      const tstring& value = entry.getValue();
      // The default: nothing but a comment or quotes counts as empty.
      const std::string_view read =
          platform::settingValue(std::string_view(value.c_str(), value.length()));
      if (read.empty()) continue;
      for (const TypedKey& typed : kTypedKeys) {
        if (::strcasecmp(typed.key, entry.getKey().c_str()) != 0) continue;
        if (readsAs(typed, read)) break;
        std::string shown(value.c_str(), std::min<std::size_t>(value.length(), 80));
        if (value.length() > shown.size()) shown += "...";
        return "Wrong configuration, [" + std::string(section.getName().c_str()) + "] " +
               entry.getKey().c_str() + "='" + shown + "' is not " + expected(typed) + ".";
      }
    }
  }
  return std::string();
}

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

bool parsePort(std::string_view text, std::uint16_t& port) {
  long long number = 0;
  if (!platform::parseNumber(text, 1, 65535, number)) return false;
  port = static_cast<std::uint16_t>(number);
  return true;
}

}  // namespace jx7
