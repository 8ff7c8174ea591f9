// Fuzz target of the profile reader as a listing uses it on a directory's
// desktop.ini, a file whoever may write the directory shapes (read as root
// for FT_DIR): isRecycleBin, and getProfileString without following a link
// and with the kMaxDesktopIni cap. The first byte says what stands at the
// name (bits 0-1: 0 a regular file, 1 a symbolic link to it, 2 a FIFO;
// bit 2: the file is made longer by a hole up to a byte beyond the cap,
// bit 3: up to the cap itself); the rest is the file's text.
//
// What holds: a file beyond the cap reads as holding no entries and is
// noted once under its listed name; one within it reads as it reads without
// the cap; a link or a FIFO reads as no file and holds nothing up (a FIFO
// would block a reader that waits on it); the Recycle Bin is named only by
// a file that names its class; and both readers of a profile, the profile
// layer and the agent's IniFile (which share one parser), read every
// section, key and value as the format's rules say, read here again by a
// reader of the target's own written from those rules alone.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/base/ini_file.h"
#include "agent/base/input_stream.h"
#include "agent/base/path_walk.h"
#include "agent/filetransfer/ft_directory.h"
#include "platform/profile.h"
#include "tests/support/fuzz_sandbox.h"

namespace {

constexpr const char kClass[] = "{645FF040-5081-101B-9F08-00AA002F954E}";
constexpr const char kMissing[] = "\x01missing";

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "desktop.ini: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  std::abort();
}

struct Place {
  std::string directory;  // the listed directory
  std::string name;       // its desktop.ini
  std::string content;    // where a link leads
  Place() {
    directory = jxtest::fuzzDirectory("desktop_ini_fuzz");
    name = directory + "/desktop.ini";
    content = directory + "/content";
  }
};

Place& place() {
  static Place p;
  return p;
}

void writeContent(const std::string& path, std::string_view text, off_t length) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      (length > static_cast<off_t>(text.size()) && ::ftruncate(fd, length) != 0)) {
    fail("cannot write the file");
  }
  ::close(fd);
}

bool containsIgnoringCase(std::string_view text, std::string_view part) {
  for (std::size_t at = 0; at + part.size() <= text.size(); ++at) {
    if (::strncasecmp(text.data() + at, part.data(), part.size()) == 0) return true;
  }
  return false;
}

// The format's rules (platform/profile.h), read without the readers' code.
namespace format {

struct Line {
  enum Kind { kOther, kComment, kSection, kEntry } kind = kOther;
  std::string name;   // a section's or an entry's
  std::string value;  // an entry's, taken as a setting's value is
};

// Around a line, its key and its value: every byte up to 0x20.
std::string_view stripped(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A value without its comment (';' outside double quotes, first or after a
// blank or tab) and its blanks, then without one pair of quotes around it.
std::string valueOf(std::string_view text) {
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') quoted = !quoted;
    if (text[i] == ';' && !quoted && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t')) {
      text = text.substr(0, i);
      break;
    }
  }
  text = trimmed(text);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = trimmed(text.substr(1, text.size() - 2));
  }
  return std::string(text);
}

bool has(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

Line lineOf(std::string_view raw) {
  Line line;
  if (has(raw, '\0')) return line;  // never read
  const std::string_view text = stripped(raw);
  if (text.empty()) return line;
  if (text.front() == ';' || text.front() == '#') {
    line.kind = Line::kComment;
    return line;
  }
  const bool equals = has(text, '=');
  const std::size_t openSquare = text.find('['), closeSquare = text.rfind(']');
  const bool squarePair = openSquare != std::string_view::npos &&
                          closeSquare != std::string_view::npos && closeSquare > openSquare;
  if (!equals &&
      ((text.front() == '[' && has(text, ']')) || (text.front() == '(' && has(text, ')')))) {
    line.kind = Line::kSection;
    const std::size_t open = squarePair ? openSquare : text.find('(');
    const std::size_t close = squarePair ? closeSquare : text.rfind(')');
    line.name = std::string(stripped(text.substr(open + 1, close - open - 1)));
    return line;
  }
  // Both brackets of a pair, in any order: an entry without key and value.
  if (!equals && !(has(text, '[') && has(text, ']')) && !(has(text, '(') && has(text, ')'))) {
    return line;
  }
  line.kind = Line::kEntry;
  if (equals) {
    const std::size_t eq = text.find('=');
    line.name = std::string(stripped(text.substr(0, eq)));
    line.value = valueOf(stripped(text.substr(eq + 1)));
  }
  return line;
}

// Lines end at LF; a UTF-8 byte-order mark at the start is none of the first.
std::vector<std::string_view> rawLines(std::string_view text) {
  std::vector<std::string_view> lines;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
  }
  return lines;
}

// Names compare without regard to ASCII case.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Lines [first, last) under one header (the lines before any header: a
// section without a name, with no header).
struct Span {
  std::string name;
  std::size_t first = 0, last = 0;
};

struct Profile {
  std::vector<Line> lines;
  std::vector<Span> spans;  // spans[0]: before any header

  explicit Profile(std::string_view text) {
    for (std::string_view raw : rawLines(text)) lines.push_back(lineOf(raw));
    spans.push_back(Span{});
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].kind != Line::kSection) continue;
      spans.back().last = i;
      spans.push_back(Span{lines[i].name, i + 1, lines.size()});
    }
    if (spans.size() == 1) spans[0].last = lines.size();
  }
  // A section without a name counts only with an entry in it: an entry
  // line, or other text after a comment.
  bool holdsEntry(const Span& s) const {
    bool comment = false;
    for (std::size_t i = s.first; i < s.last; ++i) {
      if (lines[i].kind == Line::kEntry || (lines[i].kind == Line::kOther && comment)) return true;
      comment = comment || lines[i].kind == Line::kComment;
    }
    return false;
  }
  // The first section of the name.
  const Span* section(std::string_view name) const {
    if (name.empty() && holdsEntry(spans[0])) return &spans[0];
    for (std::size_t i = 1; i < spans.size(); ++i) {
      if (sameName(spans[i].name, name) && (!name.empty() || holdsEntry(spans[i]))) {
        return &spans[i];
      }
    }
    return nullptr;
  }
  // The first entry of the key in the first section of the name.
  const Line* entry(std::string_view sectionName, std::string_view key) const {
    const Span* s = section(sectionName);
    if (s == nullptr) return nullptr;
    for (std::size_t i = s->first; i < s->last; ++i) {
      if (lines[i].kind == Line::kEntry && sameName(lines[i].name, key)) return &lines[i];
    }
    return nullptr;
  }
  std::vector<std::string> keys(std::string_view sectionName) const {
    std::vector<std::string> out;
    if (const Span* s = section(sectionName)) {
      for (std::size_t i = s->first; i < s->last; ++i) {
        if (lines[i].kind == Line::kEntry) out.push_back(lines[i].name);
      }
    }
    return out;
  }
};

}  // namespace format

std::string shown(const std::vector<std::string>& keys) {
  std::string text;
  for (const std::string& k : keys) text += "'" + k + "' ";
  return text;
}

// Both readers against the format's rules: every section's keys in order,
// and the value of every key written in a line with '=' (a line no reader
// takes included) in the section it stands in.
void compareWithTheFormat(const std::string& path, std::string_view bytes) {
  const format::Profile profile(bytes);
  IniFile ini{tstring(path.c_str())};
  try {
    sys::FileInputStream in;
    in.open(tstring(path.c_str()));
    ini.load(in);
  } catch (const sys::IOException&) {
    fail("the agent's reader cannot read the file");
  }
  for (const format::Span& span : profile.spans) {
    const std::string& name = span.name;
    const std::vector<std::string> keys = profile.keys(name);
    const std::vector<std::string> read = platform::getProfileKeys(path, name);
    if (read != keys)
      fail("the profile layer's keys", "[" + name + "] " + shown(read) + "/ " + shown(keys));
    // IniFile: the keys and values of the first section of the name, as
    // the format has them (entries without a key aside).
    if (name.find('\0') != std::string::npos) continue;
    std::vector<std::string> expected, found;
    if (const format::Span* first = profile.section(name)) {
      for (std::size_t i = first->first; i < first->last; ++i) {
        const format::Line& l = profile.lines[i];
        if (l.kind == format::Line::kEntry && !l.name.empty())
          expected.push_back(l.name + "=" + l.value);
      }
    }
    for (const IniEntry& e : ini.getSection(tstring(name.c_str())).entries()) {
      if (!e.getKey().empty()) {
        found.push_back(std::string(e.getKey().c_str()) + "=" + e.getValue().c_str());
      }
    }
    if (found != expected)
      fail("the agent's reader's entries",
           "[" + name + "] " + shown(found) + "/ " + shown(expected));
  }
  std::string sectionName;
  for (std::string_view raw : format::rawLines(bytes)) {
    const format::Line line = format::lineOf(raw);
    if (line.kind == format::Line::kSection) sectionName = line.name;
    const std::size_t eq = raw.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key(format::stripped(raw.substr(0, eq)));
    if (key.empty()) continue;
    const format::Line* entry = profile.entry(sectionName, key);
    const std::string read = platform::getProfileString(path, sectionName, key, kMissing);
    if (read != (entry != nullptr ? entry->value : std::string(kMissing))) {
      fail("the profile layer's value", "[" + sectionName + "] " + key + ": " + read);
    }
    if (key.find('\0') != std::string::npos || sectionName.find('\0') != std::string::npos)
      continue;
    const std::string value = ini.getSection(tstring(sectionName.c_str()))
                                  .getEntry(tstring(key.c_str()))
                                  .getValue()
                                  .c_str();
    if (value != (entry != nullptr ? entry->value : std::string())) {
      fail("the agent's reader's value", "[" + sectionName + "] " + key + ": " + value);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Place& p = place();
  const std::uint8_t how = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  off_t length = static_cast<off_t>(text.size());
  if ((how & 4) != 0) length = std::max<off_t>(length, jx7::kMaxDesktopIni + 1);
  if ((how & 8) != 0) length = std::max<off_t>(length, jx7::kMaxDesktopIni);
  ::unlink(p.name.c_str());
  ::unlink(p.content.c_str());
  const int kind = how & 3;
  if (kind == 2) {
    if (::mkfifo(p.name.c_str(), 0644) != 0) fail("no FIFO");
  } else {
    writeContent(kind == 1 ? p.content : p.name, text, length);
    if (kind == 1 && ::symlink(p.content.c_str(), p.name.c_str()) != 0) fail("no link");
  }

  const int fd = ::open(p.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("the directory does not open");
  const sys::WalkedDirectory directory(fd);
  jx7::OversizedProfiles oversized;
  const bool recycleBin = jx7::isRecycleBin(directory, "d/", &oversized);
  bool tooLarge = false;
  const std::string capped = platform::getProfileString(
      directory.entry("desktop.ini"), ".ShellClassInfo", "CLSID", kMissing,
      platform::Links::kNoFollow, jx7::kMaxDesktopIni, &tooLarge);

  const bool regular = kind != 1 && kind != 2;
  const bool beyond = regular && length > static_cast<off_t>(jx7::kMaxDesktopIni);
  if (tooLarge != beyond) fail(beyond ? "a file beyond the cap was read" : "noted as too large");
  if (oversized.count != (beyond ? 1u : 0u) || (beyond && oversized.first != "d/desktop.ini")) {
    fail("the oversized file is not noted once under its name", oversized.first);
  }
  if (!regular || beyond) {
    if (capped != kMissing) fail("a value from no readable file", capped);
    if (recycleBin) fail("the Recycle Bin from no readable file");
  } else {
    const std::string uncapped =
        platform::getProfileString(p.name, ".ShellClassInfo", "CLSID", kMissing);
    if (capped != uncapped) fail("the cap changed a value", capped + " / " + uncapped);
    if (recycleBin && !containsIgnoringCase(text, kClass)) fail("the Recycle Bin from nothing");
    // The file's bytes: the text, then the hole's zeros.
    std::string bytes(text);
    bytes.resize(static_cast<std::size_t>(length), '\0');
    const format::Profile profile(bytes);
    const format::Line* clsid = profile.entry(".ShellClassInfo", "CLSID");
    if (capped != (clsid != nullptr ? clsid->value : std::string(kMissing))) {
      fail("the listing's CLSID", capped);
    }
    compareWithTheFormat(p.name, bytes);
  }
  return 0;
}
