// The agent's ini file in memory: IniFile holds its sections in file order,
// each IniSection its entries, each IniEntry a key, a value and the comment
// lines that stood before it. Lookups match names ASCII case-insensitively;
// numbers come from leading digits, switches from tstring::toBoolean. Syntax
// is never an error: every line is a comment, a header, an entry or other,
// as platform::parseProfileLines takes it, the one reading of a profile's
// lines that getProfileString reads by too (a byte-order mark skipped, the
// same headers, keys and values, as far as kMaxProfileSize); the lines it
// does not take as they look are its flaws, which the start names.
// A value is taken once as it is read, as every setting is
// (platform::settingValue): a trailing "; comment" and the double quotes
// around it are none of it. How each typed key reads: agent_settings.h.
#pragma once

#include <cstdint>
#include <vector>

#include "agent/base/list.h"
#include "agent/base/tstring.h"
#include "platform/profile.h"

namespace sys {
class FileInputStream;
}

class IniEntry {
 public:
  IniEntry() = default;
  IniEntry(const tstring& key, const tstring& value, const tstring& comment = tstring())
      : key_(key), value_(value), comment_(comment) {}

  const tstring& getKey() const noexcept { return key_; }
  const tstring& getValue() const noexcept { return value_; }
  // The comment lines before the entry, joined by LF.
  const tstring& getComment() const noexcept { return comment_; }
  // The leading decimal digits of the value as an unsigned 32-bit number
  // (wrapping; "12ab" is 12, a value starting otherwise 0); empty: the default.
  std::uint32_t getInt(std::uint32_t defaultValue) const noexcept;
  // A new value, in memory only.
  void setValue(const tstring& value) { value_ = value; }

 private:
  tstring key_;
  tstring value_;
  tstring comment_;
};

class IniSection {
 public:
  IniSection() = default;
  IniSection(const tstring& name, const tstring& comment) : comment_(comment), name_(name) {}

  const tstring& getName() const noexcept { return name_; }
  const tstring& getComment() const noexcept { return comment_; }
  const List<IniEntry>& entries() const noexcept { return entries_; }

  // The first entry with the key, or an empty entry (empty key and value).
  const IniEntry& getEntry(const tstring& key) const;
  const IniEntry& findEntry(const tstring& key) const { return getEntry(key); }
  bool contains(const tstring& key) const;
  // The number of the key's value; the default when the key is absent or empty.
  std::uint32_t getInt(const tstring& key, std::uint32_t defaultValue) const;
  // Appends an entry, in memory only.
  void setProperty(const tstring& key, const tstring& value);
  // The first entry with the key for a change; null when there is none.
  IniEntry* findEntryToChange(const tstring& key);
  // Removes every line (entries and comments), in memory only.
  void clear() noexcept { entries_.clear(); }

 private:
  friend class IniFile;
  tstring comment_;
  tstring name_;
  List<IniEntry> entries_;
};

class IniFile {
 public:
  IniFile() = default;
  explicit IniFile(const tstring& name) : name_(name) {}

  const tstring& getName() const noexcept { return name_; }
  const List<IniSection>& sections() const noexcept { return sections_; }

  // Reads the open file from its start, replacing what was held. A UTF-8
  // byte-order mark at the start is skipped. I/O failures: sys::IOException.
  void load(sys::FileInputStream& in);
  // The lines of the file last loaded that are not taken as they look.
  const std::vector<platform::ProfileFlaw>& flaws() const noexcept { return flaws_; }

  // The first section with the name, or an empty section.
  const IniSection& getSection(const tstring& name) const;
  // The same for changes (setProperty); null when there is none.
  IniSection* findSection(const tstring& name);
  // In the first section that has the key, its first entry with it; or an empty entry.
  const IniEntry& findEntry(const tstring& key) const;
  // The first section that has the key; null when none has.
  IniSection* findSectionWithKey(const tstring& key);
  // Appends an empty section of that name, in memory only.
  IniSection& appendSection(const tstring& name);
  // The value of the key in the first section whose first entry with that key
  // has a value; sections without entries are skipped. Else the default.
  tstring getValue(const tstring& key, const tstring& defaultValue) const;

 private:
  tstring name_;
  List<IniSection> sections_;
  std::vector<platform::ProfileFlaw> flaws_;
};
