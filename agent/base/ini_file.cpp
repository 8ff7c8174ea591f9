#include "agent/base/ini_file.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "agent/base/input_stream.h"

namespace {

bool sameName(const tstring& a, const tstring& b) { return a.compareIgnoreCase(b) == 0; }

const IniEntry& emptyEntry() {
  static const IniEntry empty;
  return empty;
}

const IniSection& emptySection() {
  static const IniSection empty;
  return empty;
}

// The leading digits of the value, wrapping at 32 bits.
std::uint32_t leadingDigits(const tstring& value) {
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < value.length() && value.c_str()[i] >= '0' && value.c_str()[i] <= '9';
       ++i) {
    n = n * 10 + static_cast<std::uint32_t>(value.c_str()[i] - '0');
  }
  return n;
}

tstring text(std::string_view view) { return tstring(view.data(), view.size()); }

// The file's bytes from its start, as far as a profile is read.
std::string readText(sys::FileInputStream& in) {
  in.reset();
  std::string text;
  char buffer[32768];
  while (text.size() < platform::kMaxProfileSize) {
    const int want =
        static_cast<int>(std::min(sizeof buffer, platform::kMaxProfileSize - text.size()));
    const int n = in.read(buffer, want);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

std::uint32_t IniEntry::getInt(std::uint32_t defaultValue) const noexcept {
  return value_.empty() ? defaultValue : leadingDigits(value_);
}

const IniEntry& IniSection::getEntry(const tstring& key) const {
  for (const IniEntry& entry : entries_) {
    if (sameName(entry.getKey(), key)) return entry;
  }
  return emptyEntry();
}

bool IniSection::contains(const tstring& key) const {
  for (const IniEntry& entry : entries_) {
    if (sameName(entry.getKey(), key)) return true;
  }
  return false;
}

std::uint32_t IniSection::getInt(const tstring& key, std::uint32_t defaultValue) const {
  return getEntry(key).getInt(defaultValue);
}

void IniSection::setProperty(const tstring& key, const tstring& value) {
  entries_.append(IniEntry(key, value));
}

IniEntry* IniSection::findEntryToChange(const tstring& key) {
  for (IniEntry& entry : entries_) {
    if (sameName(entry.getKey(), key)) return &entry;
  }
  return nullptr;
}

void IniFile::load(sys::FileInputStream& in) {
  const std::string bytes = readText(in);
  const std::vector<platform::ProfileLine> lines = platform::parseProfileLines(bytes);

  List<IniSection> sections;
  IniSection current;
  tstring comment;  // comment lines waiting for their header or entry
  auto store = [&] {
    if (!current.entries_.empty() || !current.name_.empty()) sections.append(std::move(current));
    current = IniSection();
  };
  for (const platform::ProfileLine& line : lines) {
    switch (line.kind) {
      case platform::ProfileLine::kComment:
        if (!comment.empty()) comment.append('\n');
        comment.append(text(line.text));
        break;
      case platform::ProfileLine::kSection:
        store();
        current.name_ = text(line.name);
        current.comment_ = comment;
        comment.clear();
        break;
      case platform::ProfileLine::kEntry:
        current.entries_.append(IniEntry(text(line.name), text(line.value), comment));
        comment.clear();
        break;
      case platform::ProfileLine::kOther:
        if (!comment.empty()) {
          current.entries_.append(IniEntry(tstring(), tstring(), comment));
          comment.clear();
        }
        break;
    }
  }
  store();
  sections_ = std::move(sections);
  flaws_ = platform::profileFlaws(lines);
}

const IniSection& IniFile::getSection(const tstring& name) const {
  for (const IniSection& section : sections_) {
    if (sameName(section.getName(), name)) return section;
  }
  return emptySection();
}

IniSection* IniFile::findSection(const tstring& name) {
  for (IniSection& section : sections_) {
    if (sameName(section.getName(), name)) return &section;
  }
  return nullptr;
}

const IniEntry& IniFile::findEntry(const tstring& key) const {
  for (const IniSection& section : sections_) {
    const IniEntry& entry = section.getEntry(key);
    if (&entry != &emptyEntry()) return entry;
  }
  return emptyEntry();
}

IniSection* IniFile::findSectionWithKey(const tstring& key) {
  for (IniSection& section : sections_) {
    if (section.findEntryToChange(key) != nullptr) return &section;
  }
  return nullptr;
}

IniSection& IniFile::appendSection(const tstring& name) {
  return sections_.append(IniSection(name, tstring()));
}

tstring IniFile::getValue(const tstring& key, const tstring& defaultValue) const {
  for (const IniSection& section : sections_) {
    if (section.entries().empty()) continue;
    const IniEntry& entry = section.getEntry(key);
    if (!entry.getKey().empty() && !entry.getValue().empty()) return entry.getValue();
  }
  return defaultValue;
}
