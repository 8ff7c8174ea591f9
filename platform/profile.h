// The profile layer: settings of the agent's ini file read and written the
// way the system's profile functions do it. Every call reads the file anew,
// so a value another program or the agent itself changed counts at once.
// Section and key names compare without regard to ASCII case; every value is
// taken as settingValue takes it (no trailing "; comment", no double quotes
// around it), as the agent's ini reader takes it too. Comments are lines
// that begin with ';' or '#'.
//
// A write sets or deletes one key and leaves every other line, comment and
// the order as they were, through the atomic rewrite (a reader sees the old
// file or the new one, never a part). Keys must not hold CR, LF, NUL, '=',
// '[' or ']', sections not CR, LF, NUL, '[' or ']', values not CR, LF or
// NUL; such texts are refused with 87 and the file is left alone.
//
// Concurrent writers of one file are not serialised beyond the rewrite:
// the agent writes its profile from the loop thread only.
//
// A profile is read only when it is a regular file, opened without waiting:
// a FIFO or device reads as a missing file.
//
// The lines of a profile mean the same to every reader of one (these
// functions, and the agent's IniFile, agent/base/ini_file.h, which reads its
// lines with parseProfileLines): a UTF-8 byte-order mark at the start is no
// part of the first line; a line ends at LF (a CR before it and every byte up
// to 0x20 around the line are no part of it); ';' or '#' first: a comment;
// '[' first and a ']' in it, and no '=': a section header named by the text
// between the first '[' and the last ']' ('(' and ')' the same, when the
// square ones are no pair); else with '=': an entry, key before the first
// '=', value after it. Sections and keys are found by their first
// occurrence, the lines before the first header forming a section without a
// name. A line that looks like a header but is none, a header in round
// brackets and a line with a NUL byte (never read) are the profile's flaws:
// profileFlaws names each, so that the start of a program can say so once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace platform {

// The largest profile read: a larger file reads as far as this.
inline constexpr std::size_t kMaxProfileSize = 16 * 1024 * 1024;

// One line of a profile as its readers take it.
struct ProfileLine {
  enum Kind : std::uint8_t { kOther, kComment, kSection, kEntry };
  enum Flaw : std::uint8_t {
    kNoFlaw,
    kNulByte,      // not read
    kNoHeader,     // begins with '[' or '(' but is no header
    kRoundHeader,  // a header in round brackets
  };
  Kind kind = kOther;
  Flaw flaw = kNoFlaw;
  std::size_t number = 0;  // from 1
  std::size_t begin = 0;   // the line's first byte (after a byte-order mark)
  std::size_t end = 0;     // without the line end
  std::size_t next = 0;    // the next line's beginning
  std::string_view text;   // the line without the bytes up to 0x20 around it
  std::string_view name;   // section name or key
  std::string_view value;  // an entry's value, taken once (settingValue)
};
// The lines of a profile's text, views into it.
std::vector<ProfileLine> parseProfileLines(std::string_view text);

// A line of a profile its readers do not take as it looks: its number, its
// text (at most 80 bytes, control bytes as '?'; never a value: what stands
// after the first '=' shows as "...", and a line that is not read shows
// nothing, the text is empty) and what is done with it ("is read as the
// section header [GLOBAL]"). A warning may quote the text: no secret of the
// file reaches it.
struct ProfileFlaw {
  std::size_t line = 0;
  std::string text;
  std::string what;
};
std::vector<ProfileFlaw> profileFlaws(const std::vector<ProfileLine>& lines);
// The flaws of the profile file (read as getProfileString reads it).
std::vector<ProfileFlaw> getProfileFlaws(const std::string& file);

// The key's value; the default when the file, the section or the key is missing.
std::string getProfileString(const std::string& file, const std::string& section,
                             const std::string& key, const std::string& defaultValue);
// The same for a profile a directory holds (desktop.ini): with
// Links::kNoFollow a symbolic link at its name reads as a missing file; with
// `most` (bytes; 0: the agent's own profiles' limit) a larger file reads as
// holding no entries, and *tooLarge (when given) is set: no more than most
// + 1 of its bytes are read, whatever its size.
std::string getProfileString(const std::string& file, const std::string& section,
                             const std::string& key, const std::string& defaultValue, Links links,
                             std::size_t most = 0, bool* tooLarge = nullptr);
// The value's leadingNumber (0 without digits); the default when the key is
// missing.
long getProfileInt(const std::string& file, const std::string& section, const std::string& key,
                   long defaultValue);
// The value read by parseSwitch; a text it does not know is true when its
// first character is 1, J, j, Y or y. The default when the key is missing.
bool getProfileBool(const std::string& file, const std::string& section, const std::string& key,
                    bool defaultValue);
// A setting's value as the agent's and the service manager's every key takes
// it, once, when it is read from the file: a trailing comment (from the first
// ';' that stands outside double quotes at the value's start or after a blank
// or tab) and the blanks around the value
// dropped, then one pair of double quotes around it and the blanks inside
// them. "5 ; five", "\"5\"" and " 5 " all read as 5; "\"a;b\"" and "a;b" as a;b.
// Not to be applied twice: "\"a ; b\"" would lose its b.
std::string_view settingValue(std::string_view text);
// The number at the start of a setting's text, as the readers of numbers take
// it: blanks, an optional sign, then decimal digits (beyond 64 bits the
// largest number of that sign). "12ab" is 12 with the rest "ab"; "abc" has no
// digits (value 0).
struct LeadingNumber {
  long long value = 0;
  bool digits = false;
  bool saturated = false;  // the digits' number lay beyond 64 bits: `value` is the nearer end
  std::string_view rest;   // the text after the digits
  // Digits and nothing but blanks behind them: the whole text was read.
  bool whole() const;
};
LeadingNumber leadingNumber(std::string_view text);
// The one reading of a yes/no word: 1/0, y/n, yes/no, on/off, true/false
// and the system's own j, ja/nein, in any case, surrounding blanks ignored.
// False for any other text (`value` is left alone).
bool parseSwitch(std::string_view text, bool& value);

// The key names of the section, in file order (empty when it is missing).
std::vector<std::string> getProfileKeys(const std::string& file, const std::string& section);

// Sets the key: its line is replaced, or a line is added after the section's
// last entry, or the section is appended with it. 0 or the system's code
// (87 for a refused text). A new file is created with mode 0600.
int setProfileString(const std::string& file, const std::string& section, const std::string& key,
                     const std::string& value);
// Deletes the key's line; 0 also when there is none (the file is not written
// then), else the system's code.
int deleteProfileKey(const std::string& file, const std::string& section, const std::string& key);

// The text of a profile after setting (value non-null) or deleting a key:
// the step that the two writes apply. The line ends of new lines follow the
// file's first line end (LF when it has none).
std::string editProfileText(const std::string& text, const std::string& section,
                            const std::string& key, const std::string* value);

}  // namespace platform
