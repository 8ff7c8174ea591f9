#include "agent/base/ini_file.h"

#include <cstring>
#include <utility>

#include "agent/base/descriptor.h"
#include "agent/base/file.h"
#include "agent/base/input_stream.h"
#include "agent/base/line_reader.h"
#include "platform/profile.h"

namespace {

constexpr std::size_t kReadBuffer = 32768;

bool sameName(const tstring& a, const tstring& b) { return a.compareIgnoreCase(b) == 0; }

const IniEntry& emptyEntry() {
  static const IniEntry empty;
  return empty;
}

const IniSection& emptySection() {
  static const IniSection empty;
  return empty;
}

// Positions of the first `open` and the last `close` in the line, when both
// are there in that order.
bool findPair(const tstring& line, char open, char close, std::size_t& first, std::size_t& last) {
  const std::int64_t o = line.find(open);
  const std::int64_t c = line.rfind(close);
  if (o < 0 || c < 0 || c <= o) return false;
  first = static_cast<std::size_t>(o);
  last = static_cast<std::size_t>(c);
  return true;
}

// True when the line holds both brackets and only blanks stand before the
// first opening one; `paired` tells whether it holds both brackets at all.
bool blankBeforePair(const tstring& line, char open, char close, bool& paired) {
  const std::int64_t o = line.find(open);
  if (o < 0 || line.find(close) < 0) return false;
  paired = true;
  for (std::int64_t i = 0; i < o; ++i) {
    if (line.c_str()[i] != ' ') return false;
  }
  return true;
}

tstring stripped(const tstring& text) {
  tstring t = text;
  t.stripLeft();
  t.stripRight();
  return t;
}

tstring sectionName(const tstring& line) {
  std::size_t first;
  std::size_t last;
  if (findPair(line, '[', ']', first, last) || findPair(line, '(', ')', first, last)) {
    return stripped(line.substring(first + 1, last));
  }
  return stripped(line);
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

// A value as every setting is taken, once (platform::settingValue): without a
// trailing "; comment" and the double quotes around it.
tstring taken(const tstring& value) {
  const std::string_view text =
      platform::settingValue(std::string_view(value.c_str(), value.length()));
  return text.size() == value.length() ? value : tstring(text.data(), text.size());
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
  LineNumberReader reader;
  reader.attach(sys::fileDescriptor(in.handle()), kReadBuffer);

  List<IniSection> sections;
  IniSection current;
  tstring comment;  // comment lines waiting for their header or entry
  auto store = [&] {
    if (!current.entries_.empty() || !current.name_.empty()) sections.append(std::move(current));
    current = IniSection();
  };

  tstring line;
  for (bool first = true; reader.readLine(line) != -1; first = false) {
    if (first && line.length() >= 3 && std::memcmp(line.c_str(), "\xEF\xBB\xBF", 3) == 0) {
      line = line.substring(3);  // a UTF-8 byte-order mark
    }
    line.stripLeft();
    line.stripRight();
    const char lead = line.c_str()[0];
    if (lead == ';' || lead == '#') {
      if (!comment.empty()) comment.append('\n');
      comment.append(line);
      continue;
    }
    const bool hasEquals = line.find('=') >= 0;
    bool paired = false;  // both tests run: either pair may make an entry
    const bool header = !hasEquals && (blankBeforePair(line, '[', ']', paired) |
                                       blankBeforePair(line, '(', ')', paired));
    if (header) {
      store();
      current.name_ = sectionName(line);
      current.comment_ = comment;
      comment.clear();
    } else if (hasEquals || paired) {
      const std::int64_t eq = line.find('=');
      tstring key;
      tstring value;
      if (eq >= 0) {
        key = stripped(line.substring(0, static_cast<std::size_t>(eq)));
        value = taken(stripped(line.substring(static_cast<std::size_t>(eq) + 1)));
      }
      current.entries_.append(IniEntry(key, value, comment));
      comment.clear();
    } else if (!comment.empty()) {
      current.entries_.append(IniEntry(tstring(), tstring(), comment));
      comment.clear();
    }
  }
  store();
  sections_ = std::move(sections);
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
