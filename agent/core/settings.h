// The start's check of the agent's settings. Every typed value is read as
// agent/base/agent_settings.h reads it for the code that acts on it; the check
// refuses (65) only what the agent cannot use: a [GLOBAL] name or system with
// a double quote, ';' or a blank, which no server takes (the listen port and
// the CP are refused where they are read: determineBindAddress, CpList). A
// value used other than as written is warned of once, naming the value used:
// a reading that leaves text out ("10MB" reads 10), a number outside the
// key's range, a name cut to its length.
// And which keys of its own sections the agent does not know: the keys it
// knows are those of the commented sample install/jxagent.ini (the build reads
// them from there), in any of its fixed sections.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/base/ini_file.h"
#include "agent/base/listen_sockets.h"  // readPort, readHostPort

namespace jx7 {

// The sections whose keys the agent fixes; [VARIABLES], [CP_LIST], [USERID]
// and [HOSTS] take any key.
inline constexpr const char* kFixedSections[] = {"GLOBAL", "TCP/IP",  "TRACE",   "AUTHORIZATION",
                                                 "MAIL",   "BACKEND", "EVENTLOG"};

// The line that ends the start (65) for a [GLOBAL] name or system that no
// server would take: one with a double quote, ';', a blank or a tab. Empty
// when both can be used.
std::string checkSettings(const IniFile& ini);

// A value used other than as written: its section, key, text, the value
// used and why.
struct SettingWarning {
  std::string section;
  std::string key;
  std::string text;
  std::string value;
  std::string reason;
};
// Every typed value (agent_settings.def) where the agent reads it that is
// not used as written (in table order; [TRACE] memory also when MaxMemory
// bounds it), [TCP/IP] port and cp whose reading leaves text out, [GLOBAL]
// name beyond kMaxAgentName characters and language with other letters than
// E, D and F.
std::vector<SettingWarning> settingWarnings(const IniFile& ini);

// {section, key} of every entry of a fixed section whose key no fixed
// section of the sample has (any case), in file order, each key once.
std::vector<std::pair<std::string, std::string>> unknownSettings(const IniFile& ini);

}  // namespace jx7
