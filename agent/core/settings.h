// How the agent reads its own ini settings (IniFile, read once at creation),
// through the one parser of platform/profile.h: a value loses a trailing
// "; comment" and the quotes around it (settingValue), then a yes/no value
// is one of 1/0, y/n, yes/no, on/off, true/false (and j, ja/nein), a number
// a whole decimal number, a size one with K, M or G. Which keys hold such values, and the range of
// each number, is data (setting_kinds.def); checkSettings refuses, at start, a value that does not
// read as its key's kind says. And which keys of its own sections the agent does not know: the keys
// it knows are those of the commented sample install/jxagent.ini (the build reads them from there),
// in any of its fixed sections.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/base/ini_file.h"

namespace jx7 {

// intSetting and switchSetting, the typed readings of a key: ini_file.h.
// A port: a whole number from 1 to 65535.
bool parsePort(std::string_view text, std::uint16_t& port);

// The sections whose keys the agent fixes; [VARIABLES], [CP_LIST], [USERID]
// and [HOSTS] take any key.
inline constexpr const char* kFixedSections[] = {"GLOBAL", "TCP/IP",  "TRACE",   "AUTHORIZATION",
                                                 "MAIL",   "BACKEND", "EVENTLOG"};

// The first entry of a fixed section, in file order, whose key setting_kinds.def
// lists and whose value does not read as its kind says: the line that refuses
// it, naming the section, the key and the value. Empty when every value reads.
std::string checkSettings(const IniFile& ini);

// {section, key} of every entry of a fixed section whose key no fixed
// section of the sample has (any case), in file order, each key once.
std::vector<std::pair<std::string, std::string>> unknownSettings(const IniFile& ini);

}  // namespace jx7
