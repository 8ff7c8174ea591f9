#include "agent/base/agent_settings.h"

#include <strings.h>

#include <climits>

#include "agent/base/ini_file.h"
#include "platform/profile.h"

namespace jx7 {
namespace {

// The "no digits" column's mark for the default.
constexpr long long kDefault = LLONG_MIN;
// The largest value of a range.
constexpr long long kMost = LLONG_MAX;

constexpr SettingKey kKeys[] = {
#define JX_SETTING(id, section, key, kind, defaultValue, noDigits, least, most, outside) \
  {Setting::id, section, key,  SettingKind::kind,      defaultValue,                     \
   noDigits,    least,   most, SettingOutside::outside},
#include "agent/base/agent_settings.def"
#undef JX_SETTING
};
static_assert(std::size(kKeys) == static_cast<std::size_t>(Setting::kCount));

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmedSetting(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The factor of a size's unit letter: K, M or G in either case; 1 for any other.
long long unitFactor(char unit) {
  switch (unit) {
    case 'K':
    case 'k':
      return 1024;
    case 'M':
    case 'm':
      return 1024 * 1024;
    case 'G':
    case 'g':
      return 1024 * 1024 * 1024;
    default:
      return 1;
  }
}

void readSize(std::string_view text, SettingReading& r) {
  const platform::LeadingNumber n = platform::leadingNumber(text);
  const std::string_view rest = trimmedSetting(n.rest);
  r.whole = n.digits && (rest.empty() || (rest.size() == 1 && unitFactor(rest[0]) != 1));
  if (!n.digits) {
    r.value = 0;
  } else if (__builtin_mul_overflow(n.value, unitFactor(text.back()), &r.value)) {
    r.value = n.value < 0 ? LLONG_MIN : LLONG_MAX;
  }
}

// A number outside the key's range becomes one of its values.
void keepInRange(const SettingKey& key, SettingReading& r) {
  if (r.value >= key.least && r.value <= key.most) return;
  if (key.outside == SettingOutside::kZeroApart && r.value == 0) return;
  r.moved = true;
  if (key.outside == SettingOutside::kToDefault) {
    r.value = key.defaultValue;
  } else {
    r.value = r.value < key.least ? key.least : key.most;
  }
}

// A yes/no word of the list; false (r untouched) for any other text.
bool readWord(std::string_view text, SettingReading& r) {
  bool on = false;
  if (!platform::parseSwitch(text, on)) return false;
  r.value = on ? 1 : 0;
  return true;
}

}  // namespace

const SettingKey& settingKey(Setting id) { return kKeys[static_cast<std::size_t>(id)]; }

const SettingKey* findSettingKey(std::string_view key) {
  for (const SettingKey& k : kKeys) {
    if (std::string_view(k.key).size() == key.size() &&
        ::strncasecmp(k.key, key.data(), key.size()) == 0) {
      return &k;
    }
  }
  return nullptr;
}

SettingReading readSettingText(const SettingKey& key, std::string_view text) {
  SettingReading r;
  r.text = tstring(text.data(), text.size());
  r.value = key.defaultValue;
  text = trimmedSetting(text);
  if (text.empty()) return r;
  r.given = true;
  const platform::LeadingNumber n = platform::leadingNumber(text);
  const char first = text.front();
  switch (key.kind) {
    case SettingKind::kNumber:
      r.whole = n.whole();
      if (n.digits) {
        r.value = n.value;
      } else if (key.noDigits != kDefault) {
        r.value = key.noDigits;
      }
      break;
    case SettingKind::kSize:
      readSize(text, r);
      break;
    case SettingKind::kSwitch:
      r.whole = readWord(text, r);
      break;
    case SettingKind::kFlag:
      r.whole = readWord(text, r);
      if (!r.whole)
        r.value = first == '1' || first == 'Y' || first == 'y' || first == 'J' || first == 'j';
      break;
    case SettingKind::kFlagNumber:
      if (readWord(text, r)) break;
      r.whole = n.whole();
      if (n.digits) r.value = n.value != 0;
      break;
    case SettingKind::kFlagY:
      r.whole = readWord(text, r);
      if (!r.whole) r.value = first == 'Y' || first == 'y';
      break;
    case SettingKind::kFlagNotN:
      r.whole = readWord(text, r);
      if (!r.whole) r.value = first != 'N' && first != 'n';
      break;
    case SettingKind::kStack:
      r.whole = n.whole() && (n.value == 4 || n.value == 6);
      if (n.digits) r.value = n.value == 4 ? 4 : 6;
      break;
  }
  keepInRange(key, r);
  return r;
}

SettingReading readSetting(const IniFile& ini, Setting id) {
  const SettingKey& key = settingKey(id);
  const IniEntry& entry =
      *key.section != '\0' ? ini.getSection(key.section).getEntry(key.key) : ini.findEntry(key.key);
  const tstring& value = entry.getValue();
  return readSettingText(key, std::string_view(value.c_str(), value.length()));
}

SettingReading readSetting(const std::string& iniPath, Setting id) {
  const SettingKey& key = settingKey(id);
  const std::string value = iniPath.empty()
                                ? std::string()
                                : platform::getProfileString(iniPath, key.section, key.key, "");
  return readSettingText(key, value);
}

std::string readingText(const SettingKey& key, const SettingReading& reading) {
  switch (key.kind) {
    case SettingKind::kNumber:
    case SettingKind::kSize:
    case SettingKind::kStack:
      return std::to_string(reading.value);
    default:
      return reading.value != 0 ? "yes" : "no";
  }
}

std::string readingReason(const SettingKey& key, const SettingReading& reading) {
  std::string reason;
  if (!reading.whole) reason = kPartReadReason;
  if (!reading.moved) return reason;
  if (!reason.empty()) reason += ", and ";
  const std::string range = std::to_string(key.least) + " to " + std::to_string(key.most);
  switch (key.outside) {
    case SettingOutside::kToDefault:
      return reason + "outside " + range + " the key takes its default";
    case SettingOutside::kZeroApart:
      return reason + "the key takes 0 or values from " + range;
    case SettingOutside::kClamp:
      break;
  }
  return reason + "the key takes values from " + range;
}

}  // namespace jx7
