// How the agent context reads its own ini settings (IniFile, read once at
// creation): integers are the value's leading decimal digits, and a value
// without digits gives the default. And which keys of its own sections the
// agent does not know: the keys it knows are those of the commented sample
// install/jxagent.ini (the build reads them from there), in any of its
// fixed sections.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class IniFile;
class IniSection;

namespace jx7 {

std::int64_t intSetting(const IniSection& section, const char* key, std::int64_t defaultValue);

// The sections whose keys the agent fixes; [VARIABLES], [CP_LIST], [USERID]
// and [HOSTS] take any key.
inline constexpr const char* kFixedSections[] = {"GLOBAL", "TCP/IP",  "TRACE",   "AUTHORIZATION",
                                                 "MAIL",   "BACKEND", "EVENTLOG"};

// {section, key} of every entry of a fixed section whose key no fixed
// section of the sample has (any case), in file order, each key once.
std::vector<std::pair<std::string, std::string>> unknownSettings(const IniFile& ini);

}  // namespace jx7
