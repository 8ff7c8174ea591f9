#include "agent/base/agent_settings.h"

#include <strings.h>

#include <climits>
#include <cstdint>

#include "agent/base/ini_file.h"
#include "platform/event_loop.h"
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

// The power of 1024 of a size's unit letter: K 1, M 2, G 3 in either case;
// -1 for any other.
int unitPower(char unit) {
  switch (unit) {
    case 'K':
    case 'k':
      return 1;
    case 'M':
    case 'm':
      return 2;
    case 'G':
    case 'g':
      return 3;
    default:
      return -1;
  }
}

// The power of 1024 of the unit behind a size's digits (blanks before it
// allowed): K, M or G, with or without "i" and "B" behind it, or "B" alone;
// `none` for no unit, -1 for text that is none of them.
int sizeUnit(std::string_view rest, int none) {
  rest = trimmedSetting(rest);
  if (rest.empty()) return none;
  const auto isB = [](char c) { return c == 'B' || c == 'b'; };
  if (rest.size() == 1 && isB(rest[0])) return 0;
  const int power = unitPower(rest[0]);
  if (power < 0) return -1;
  rest.remove_prefix(1);
  if (!rest.empty() && (rest[0] == 'i' || rest[0] == 'I')) rest.remove_prefix(1);
  if (!rest.empty() && isB(rest[0])) rest.remove_prefix(1);
  return rest.empty() ? power : -1;
}

// The digits of a fraction a size's number may have behind a point ("2.5M"),
// and the text behind them; none when no digit follows the point.
struct Fraction {
  std::string_view digits;
  std::string_view rest;
};
Fraction fractionOf(std::string_view rest) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (rest.size() < 2 || rest[0] != '.' || !digit(rest[1])) return Fraction{{}, rest};
  std::size_t end = 1;
  while (end < rest.size() && digit(rest[end])) ++end;
  return Fraction{rest.substr(1, end - 1), rest.substr(end)};
}

// (n + fraction) * 1024^power, or divided by 1024^-power: a value that is no
// whole number is rounded away from 0, so that no size but 0 is 0
// (`rounded`), and one beyond 64 bits is the nearer end of them
// (`saturated`). Exact: the fraction's first 18 digits are counted, any
// later one that is not 0 rounds.
long long scaled(std::uint64_t magnitude, bool negative, std::string_view fraction, int power,
                 bool& rounded, bool& saturated) {
  using Wide = unsigned __int128;
  const Wide up = Wide{1} << (10 * (power > 0 ? power : 0));
  const Wide down = Wide{1} << (10 * (power < 0 ? -power : 0));
  Wide digits = 0, scale = 1;
  bool beyond = false;
  for (std::size_t i = 0; i < fraction.size(); ++i) {
    if (i < 18) {
      digits = digits * 10 + static_cast<unsigned>(fraction[i] - '0');
      scale *= 10;
    } else if (fraction[i] != '0') {
      beyond = true;
    }
  }
  // magnitude * up < 2^93; the rest's sum < 2^91: none of it overflows.
  const Wide whole = Wide{magnitude} * up;
  Wide value = whole / down;
  const Wide rest = (whole % down) * scale + digits * up;
  value += rest / (scale * down);
  rounded = rest % (scale * down) != 0 || beyond;
  if (rounded) ++value;
  const Wide limit = negative ? Wide{1} << 63 : Wide{LLONG_MAX};
  saturated = value > limit;
  if (saturated) value = limit;
  const std::uint64_t used = static_cast<std::uint64_t>(value);
  return static_cast<long long>(negative ? 0 - used : used);
}

// A size: bytes, or (`megabytes`) megabytes, which its bare number counts;
// the unit is the one behind the number and its fraction. Text behind the
// number that is no unit ("2.M", "2.5.5M", "1e3K", "2,5K") makes it no
// size: the key's default, never the number without its unit. The sign is
// the text's ("-0.5M" is below 0).
void readSize(const SettingKey& key, std::string_view text, SettingReading& r, bool megabytes) {
  const platform::LeadingNumber n = platform::leadingNumber(text);
  if (!n.digits) {
    r.whole = false;
    r.value = key.noDigits != kDefault ? key.noDigits : key.defaultValue;
    return;
  }
  const Fraction fraction = fractionOf(n.rest);
  const int base = megabytes ? 2 : 0;
  const int unit = sizeUnit(fraction.rest, base);
  if (unit < 0) {
    r.whole = false;
    r.noSize = true;
    r.value = key.defaultValue;
    return;
  }
  const bool negative = !text.empty() && text.front() == '-';
  const std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(n.value) : static_cast<std::uint64_t>(n.value);
  r.value = scaled(magnitude, negative, fraction.digits, unit - base, r.rounded, r.saturated);
  r.saturated = r.saturated || n.saturated;
}

// A number outside the key's range becomes one of its values.
void keepInRange(const SettingKey& key, SettingReading& r) {
  r.read = r.value;
  if (r.value >= key.least && r.value <= key.most) return;
  r.moved = true;
  switch (key.outside) {
    case SettingOutside::kToDefault:
      r.value = key.defaultValue;
      break;
    case SettingOutside::kLowToDefault:
      r.value = r.value < key.least ? key.defaultValue : key.most;
      break;
    case SettingOutside::kToTop:
      r.value = key.most;
      break;
    case SettingOutside::kClamp:
      r.value = r.value < key.least ? key.least : key.most;
      break;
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
  r.value = r.read = key.defaultValue;
  text = trimmedSetting(text);
  if (text.empty()) return r;
  r.given = true;
  const platform::LeadingNumber n = platform::leadingNumber(text);
  const char first = text.front();
  switch (key.kind) {
    case SettingKind::kNumber:
      r.whole = n.whole();
      r.saturated = n.saturated;
      if (n.digits) {
        r.value = n.value;
      } else if (key.noDigits != kDefault) {
        r.value = key.noDigits;
      }
      break;
    case SettingKind::kSize:
    case SettingKind::kMegabytes:
      readSize(key, text, r, key.kind == SettingKind::kMegabytes);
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
    case SettingKind::kMegabytes:
    case SettingKind::kStack:
      return std::to_string(reading.value);
    default:
      return reading.value != 0 ? "yes" : "no";
  }
}

std::string readingReason(const SettingKey& key, const SettingReading& reading) {
  std::string reason;
  const auto add = [&reason](const std::string& why) {
    if (!reason.empty()) reason += ", and ";
    reason += why;
  };
  if (reading.noSize) {
    add(kNoSizeReason);
  } else if (!reading.whole) {
    add(kPartReadReason);
  }
  if (reading.rounded) {
    add(key.kind == SettingKind::kMegabytes ? "the key counts whole megabytes"
                                            : "the key counts whole bytes");
  }
  // Beyond 64 bits and then moved into the key's range: the range says why.
  if (reading.saturated && !reading.moved) add(kBeyond64BitsReason);
  if (!reading.moved) return reason;
  const std::string range = std::to_string(key.least) + " to " + std::to_string(key.most);
  switch (key.outside) {
    case SettingOutside::kToDefault:
      add("outside " + range + " the key takes its default");
      break;
    case SettingOutside::kLowToDefault:
      add("the key takes values from " + range + ", below them its default");
      break;
    case SettingOutside::kToTop:
      add("outside " + range + " the key takes " + std::to_string(key.most));
      break;
    case SettingOutside::kClamp:
      add("the key takes values from " + range);
      break;
  }
  return reason;
}

}  // namespace jx7
