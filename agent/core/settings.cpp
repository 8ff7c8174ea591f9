#include "agent/core/settings.h"

#include <strings.h>

#include <algorithm>
#include <iterator>

#include "agent/base/agent_settings.h"
#include "agent/base/inet_address.h"
#include "agent/base/log_settings.h"
#include "agent/core/agent_context.h"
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

// The name of the section whose entry a reader of the key takes: the first
// one so named, or (section empty) the first that has the key.
std::string sectionRead(const IniFile& ini, const char* section, const char* key) {
  if (*section != '\0') return ini.getSection(section).getName().c_str();
  for (const IniSection& s : ini.sections()) {
    if (s.contains(key)) return s.getName().c_str();
  }
  return std::string();
}

std::string text(const tstring& t) { return std::string(t.c_str(), t.length()); }

// A name the servers take: no double quote, ';', blank or tab.
bool usableName(const tstring& name) {
  return text(name).find_first_of("\"; \t") == std::string::npos;
}

}  // namespace

std::string checkSettings(const IniFile& ini) {
  const IniSection& global = ini.getSection("GLOBAL");
  for (const char* key : {"name", "system"}) {
    const tstring& value = global.getEntry(key).getValue();
    if (usableName(value)) continue;
    std::string shown = text(value).substr(0, 80);
    if (value.length() > shown.size()) shown += "...";
    return "Wrong configuration, [GLOBAL] " + std::string(key) + "='" + shown +
           "' holds a double quote, ';' or a blank, which no server takes in a name.";
  }
  return std::string();
}

std::vector<SettingWarning> settingWarnings(const IniFile& ini) {
  std::vector<SettingWarning> warnings;
  const long long maxMemory = numberSetting(ini, Setting::kMaxMemory);
  for (std::size_t i = 0; i < static_cast<std::size_t>(Setting::kCount); ++i) {
    const SettingKey& key = settingKey(static_cast<Setting>(i));
    SettingReading r = readSetting(ini, key.id);
    std::string reason = readingReason(key, r);
    // A memory trace is at most MaxMemory large (TraceLog::createMemoryTrace).
    if (key.id == Setting::kMemory && r.value > maxMemory) {
      r.value = maxMemory;
      reason += std::string(reason.empty() ? "" : ", and ") + "at most [TRACE] MaxMemory";
    }
    if (!r.given || reason.empty()) continue;
    warnings.push_back(SettingWarning{sectionRead(ini, key.section, key.key), key.key, text(r.text),
                                      readingText(key, r), reason});
  }
  // The listen port and the CP: their port's leading number (a port that is
  // none ends the start where it is read).
  const IniSection& tcp = ini.getSection("TCP/IP");
  for (const char* key : {"port", "cp"}) {
    tstring value = tcp.getEntry(key).getValue();
    if (*key == 'c' && value.length() > 0 && value.c_str()[value.length() - 1] == '!') {
      value = value.substring(0, value.length() - 1);
    }
    const PortReading port = readHostPort(value).port;
    if (port.port == 0 || port.whole) continue;
    warnings.push_back(SettingWarning{tcp.getName().c_str(), key,
                                      text(tcp.getEntry(key).getValue()), std::to_string(port.port),
                                      kPartReadReason});
  }
  const IniSection& global = ini.getSection("GLOBAL");
  if (const tstring& name = global.getEntry("name").getValue(); name.length() > kMaxAgentName) {
    warnings.push_back(SettingWarning{
        global.getName().c_str(), "name", text(name), text(AgentContext::chooseAgentName(name)),
        "the agent's name takes at most " + std::to_string(kMaxAgentName) + " characters"});
  }
  const tstring& language = global.getEntry("language").getValue();
  tstring letters = language;
  letters.toUpperCase();
  if (const tstring used = messageLanguages(language); !language.empty() && used != letters) {
    warnings.push_back(
        SettingWarning{global.getName().c_str(), "language", text(language), text(used),
                       "the key takes the letters E, D and F, at most three (none: ED)"});
  }
  return warnings;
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

}  // namespace jx7
