// How the agent context reads its own ini settings (IniFile, read once at
// creation): integers are the value's leading decimal digits, and a value
// without digits gives the default.
#pragma once

#include <cstdint>

class IniSection;

namespace jx7 {

std::int64_t intSetting(const IniSection& section, const char* key, std::int64_t defaultValue);

}  // namespace jx7
