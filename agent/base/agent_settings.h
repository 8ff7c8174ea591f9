// The one reading of each of the agent's settings that holds a number, a size
// or a yes/no value. agent_settings.def names every such key with the section
// it is read from, its default and how its text reads; readSetting is what
// the start's check (agent/core/settings.h) and every piece of code that acts
// on the value call, so the two never read a value two ways.
//
// The text is the value as the ini reader took it (no trailing "; comment",
// no quotes around it). A reading is `whole` when it took all of that text;
// otherwise it took what its kind gives a meaning ("10 apples" reads 10, "abc"
// 0, "yes please" for a key read by its first character yes). A number
// outside the values the agent uses for the key becomes one of them (`moved`:
// the nearer end of its range, its default or its top, as the table says).
// Every size takes the same units (K, M, G, with or without a B), taken from
// behind the number and its fraction ("2.5M" is 2.5 MiB); a number followed
// by anything else ("2.M", "1e3K") is no size and takes the key's default. The value
// of a reading is the value every user of the key uses; the start warns once
// of each that is not the value written, naming key, text, the value used
// and why (readingReason). Nothing is refused here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/base/tstring.h"

class IniFile;

namespace jx7 {

// What a number outside a key's range becomes (agent_settings.def).
enum class SettingOutside : std::uint8_t { kClamp, kToDefault, kLowToDefault, kToTop };

enum class SettingKind : std::uint8_t {
  kNumber,
  kSize,
  kMegabytes,
  kSwitch,
  kFlag,
  kFlagNumber,
  kFlagY,
  kFlagNotN,
  kStack,
};

// The settings of agent_settings.def, by their ids.
enum class Setting : std::uint8_t {
#define JX_SETTING(id, section, key, kind, defaultValue, noDigits, least, most, outside) id,
#include "agent/base/agent_settings.def"
#undef JX_SETTING
  kCount
};

struct SettingKey {
  Setting id;
  const char* section;  // empty: the first section that has the key
  const char* key;
  SettingKind kind;
  long long defaultValue;
  long long noDigits;
  long long least;  // the values used
  long long most;
  SettingOutside outside;
};

// What a value reads as.
struct SettingReading {
  long long value = 0;     // the number, the size in bytes, 1 or 0 for yes or no
  long long read = 0;      // the number the text reads as, before the range
  bool given = false;      // the key has a value that is not empty
  bool whole = true;       // the reading took all of the text
  bool moved = false;      // the number read lay outside the key's range
  bool rounded = false;    // a size that was no whole number of bytes (megabytes)
  bool saturated = false;  // the number lay beyond 64 bits: the nearer end of them
  bool noSize = false;     // a size's number followed by no unit: the key's default
  tstring text;            // the value's text
  // The value used is the value written.
  bool asWritten() const noexcept { return whole && !moved && !rounded && !saturated; }
};

// The table's entry of a setting.
const SettingKey& settingKey(Setting id);
// The entry of a key (ASCII case ignored); null when the table has none.
const SettingKey* findSettingKey(std::string_view key);

// The key's value text, read as its kind says; empty: the default.
SettingReading readSettingText(const SettingKey& key, std::string_view text);
// The setting's value where the table says (its section, or the first
// section that has the key), read so.
SettingReading readSetting(const IniFile& ini, Setting id);
// The same from the file itself, read anew (platform::getProfileString), for
// code that reads its settings from the file; the key's section must be
// named in the table. An empty path gives the default.
SettingReading readSetting(const std::string& iniPath, Setting id);
inline long long numberSetting(const IniFile& ini, Setting id) {
  return readSetting(ini, id).value;
}
inline bool switchSetting(const IniFile& ini, Setting id) {
  return readSetting(ini, id).value != 0;
}

// Why a value whose reading left text out is used as it is.
inline constexpr char kPartReadReason[] = "the key takes only what it can read of this text";
// Why a size whose number is followed by text that is no unit ("2.M",
// "1e3K") is the key's default.
inline constexpr char kNoSizeReason[] =
    "a size is a number, a fraction behind a point and K, M, G or B, so the key takes its "
    "default";
// Why a number beyond 64 bits is used as the nearer end of them.
inline constexpr char kBeyond64BitsReason[] =
    "the agent holds numbers from -9223372036854775808 to 9223372036854775807";

// A reading as a warning names the value used: "yes", "no" or the number.
std::string readingText(const SettingKey& key, const SettingReading& reading);
// Why a reading that is not as written gives its value: "the key takes only
// what it can read of this text", "the key takes values from 1 to 100" (or
// both), "outside 1 to 2147483647 the key takes its default", "the key takes
// values from 1 to 100, below them its default", "outside 0 to 2 the key
// takes 2", "the key counts whole megabytes" (bytes), "the agent holds
// numbers from -9223372036854775808 to 9223372036854775807".
std::string readingReason(const SettingKey& key, const SettingReading& reading);

}  // namespace jx7
