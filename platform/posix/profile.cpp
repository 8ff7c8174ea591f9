#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "platform/errors.h"
#include "platform/files.h"

namespace platform {
namespace {

// With `most` (a profile of someone else's, read for a request): a file
// larger than that reads as empty, *tooLarge says so, and no more than
// most + 1 bytes are ever read.
std::string readProfile(const std::string& file, Links links = Links::kFollow, std::size_t most = 0,
                        bool* tooLarge = nullptr) {
  std::string text;
  // Without waiting, and regular files only: a FIFO would hold the reader
  // for ever, a device never end.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK |
                                          (links == Links::kNoFollow ? O_NOFOLLOW : 0));
  if (fd < 0) return text;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return text;
  }
  const std::size_t cap = most > 0 ? most + 1 : kMaxProfileSize;
  if (most > 0 && static_cast<unsigned long long>(st.st_size) > most) {
    ::close(fd);
    if (tooLarge != nullptr) *tooLarge = true;
    return text;
  }
  char buffer[8192];
  while (text.size() < cap) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, cap - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Grown beyond it since: the same.
  if (most > 0 && text.size() > most) {
    if (tooLarge != nullptr) *tooLarge = true;
    text.clear();
  }
  return text;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// White space around a line, its key and its value: every byte up to 0x20.
bool isLineSpace(char c) { return static_cast<unsigned char>(c) <= 0x20; }

std::string_view strip(std::string_view s) {
  while (!s.empty() && isLineSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isLineSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The text between the first `open` and the last `close`, when both are
// there in that order.
bool between(std::string_view line, char open, char close, std::string_view& inside) {
  const std::size_t o = line.find(open);
  const std::size_t c = line.rfind(close);
  if (o == std::string_view::npos || c == std::string_view::npos || c <= o) return false;
  inside = line.substr(o + 1, c - o - 1);
  return true;
}

bool holds(std::string_view line, char c) { return line.find(c) != std::string_view::npos; }

// Kind, name, value and flaw of a line (body: without its line end).
void classify(std::string_view body, ProfileLine& line) {
  const std::string_view text = strip(body);
  line.text = text;
  if (holds(body, '\0')) {
    line.flaw = ProfileLine::kNulByte;  // no reader could take the same bytes
    return;
  }
  if (text.empty()) return;
  if (text.front() == ';' || text.front() == '#') {
    line.kind = ProfileLine::kComment;
    return;
  }
  const bool equals = holds(text, '=');
  const bool square = text.front() == '[' && holds(text, ']');
  const bool round = text.front() == '(' && holds(text, ')');
  if (!equals && (square || round)) {
    line.kind = ProfileLine::kSection;
    std::string_view name;
    if (between(text, '[', ']', name)) {
      line.name = strip(name);
    } else {
      between(text, '(', ')', name);
      line.name = strip(name);
      line.flaw = ProfileLine::kRoundHeader;
    }
    return;
  }
  if (text.front() == '[' || text.front() == '(') line.flaw = ProfileLine::kNoHeader;
  // A line with both brackets of a pair is an entry too, without key and value.
  const bool paired =
      (holds(text, '[') && holds(text, ']')) || (holds(text, '(') && holds(text, ')'));
  if (!equals && !paired) return;
  line.kind = ProfileLine::kEntry;
  if (const std::size_t eq = text.find('='); eq != std::string_view::npos) {
    line.name = strip(text.substr(0, eq));
    line.value = settingValue(strip(text.substr(eq + 1)));
  }
}

// The index range [first, last) of the lines of the first section so named,
// its header at first - 1 (at first for the lines before any header). A
// section without a name is one only when it holds an entry, as IniFile
// keeps one: an entry line, or a line of other text after a comment (which
// IniFile keeps as an entry without key).
bool findSection(const std::vector<ProfileLine>& lines, std::string_view section,
                 std::size_t& first, std::size_t& last) {
  const auto end = [&lines](std::size_t from) {
    while (from < lines.size() && lines[from].kind != ProfileLine::kSection) ++from;
    return from;
  };
  const auto hasEntry = [&lines](std::size_t from, std::size_t to) {
    bool comment = false;
    for (; from < to; ++from) {
      const ProfileLine::Kind kind = lines[from].kind;
      if (kind == ProfileLine::kEntry || (kind == ProfileLine::kOther && comment)) return true;
      comment = comment || kind == ProfileLine::kComment;
    }
    return false;
  };
  if (section.empty() && hasEntry(0, end(0))) {
    first = 0;
    last = end(0);
    return true;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].kind != ProfileLine::kSection || !equalsIgnoreCase(lines[i].name, section)) {
      continue;
    }
    // A header without a name counts only with an entry, as the unnamed section.
    if (section.empty() && !hasEntry(i + 1, end(i + 1))) continue;
    first = i + 1;
    last = end(first);
    return true;
  }
  return false;
}

// A line's text as a warning shows it: printable, at most 80 bytes.
std::string shownLine(std::string_view text) {
  constexpr std::size_t kShown = 80;
  std::string shown(text.substr(0, kShown));
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  if (text.size() > kShown) shown += "...";
  return shown;
}

// The same without what stands after the first '=': a value may be a
// secret, and the flaw lies before it.
std::string shownWithoutValue(std::string_view text) {
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return shownLine(text);
  return shownLine(text.substr(0, eq)) + "=...";
}

// The value of the key, taken as every setting is (settingValue).
bool lookUp(const std::string& text, std::string_view section, std::string_view key,
            std::string& value) {
  const std::vector<ProfileLine> lines = parseProfileLines(text);
  std::size_t first = 0, last = 0;
  if (!findSection(lines, section, first, last)) return false;
  for (std::size_t i = first; i < last; ++i) {
    if (lines[i].kind != ProfileLine::kEntry || !equalsIgnoreCase(lines[i].name, key)) continue;
    value.assign(lines[i].value);
    return true;
  }
  return false;
}

std::string lineEndOf(const std::string& text) {
  const std::size_t lf = text.find('\n');
  if (lf != std::string::npos && lf > 0 && text[lf - 1] == '\r') return "\r\n";
  return "\n";
}

bool hasAny(const std::string& text, std::string_view forbidden) {
  return text.find_first_of(forbidden) != std::string::npos;
}

// The profile's new text, by the atomic rewrite; a new file is private to the agent.
int writeProfileFile(const std::string& file, const std::string& text) {
  return rewriteFile(file.c_str(), text.data(), text.size(), 0600);
}

}  // namespace

std::vector<ProfileLine> parseProfileLines(std::string_view text) {
  std::vector<ProfileLine> lines;
  std::size_t pos = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;  // a UTF-8 byte-order mark
  while (pos < text.size()) {
    ProfileLine line;
    line.number = lines.size() + 1;
    line.begin = pos;
    const std::size_t lf = text.find('\n', pos);
    line.next = lf == std::string_view::npos ? text.size() : lf + 1;
    line.end = lf == std::string_view::npos ? text.size() : lf;
    if (line.end > pos && text[line.end - 1] == '\r') --line.end;
    classify(text.substr(pos, line.end - pos), line);
    lines.push_back(line);
    pos = line.next;
  }
  return lines;
}

std::vector<ProfileFlaw> profileFlaws(const std::vector<ProfileLine>& lines) {
  std::vector<ProfileFlaw> flaws;
  const ProfileLine* header = nullptr;  // the section the lines belong to
  for (const ProfileLine& line : lines) {
    if (line.kind == ProfileLine::kSection) header = &line;
    switch (line.flaw) {
      case ProfileLine::kNoFlaw:
        continue;
      case ProfileLine::kNulByte:
        // Not read, so no reader can say what it holds: it may be a secret.
        flaws.push_back({line.number, std::string(), "holds a NUL byte and is not read"});
        continue;
      case ProfileLine::kRoundHeader:
        flaws.push_back({line.number, shownLine(line.text),
                         "is read as the section header [" + std::string(line.name) + "]"});
        continue;
      case ProfileLine::kNoHeader:
        flaws.push_back(
            {line.number, shownWithoutValue(line.text),
             "is no section header (its closing bracket is missing, or it holds '='): " +
                 (header != nullptr
                      ? "the lines after it belong to [" + std::string(header->name) + "]"
                      : std::string("the lines after it belong to no section"))});
        continue;
    }
  }
  return flaws;
}

std::vector<ProfileFlaw> getProfileFlaws(const std::string& file) {
  const std::string text = readProfile(file);
  return profileFlaws(parseProfileLines(text));
}

std::string getProfileString(const std::string& file, const std::string& section,
                             const std::string& key, const std::string& defaultValue) {
  return getProfileString(file, section, key, defaultValue, Links::kFollow);
}

std::string getProfileString(const std::string& file, const std::string& section,
                             const std::string& key, const std::string& defaultValue, Links links,
                             std::size_t most, bool* tooLarge) {
  std::string value;
  return lookUp(readProfile(file, links, most, tooLarge), section, key, value) ? value
                                                                               : defaultValue;
}

long getProfileInt(const std::string& file, const std::string& section, const std::string& key,
                   long defaultValue) {
  std::string value;
  if (!lookUp(readProfile(file), section, key, value)) return defaultValue;
  return static_cast<long>(leadingNumber(value).value);
}

bool getProfileBool(const std::string& file, const std::string& section, const std::string& key,
                    bool defaultValue) {
  std::string value;
  if (!lookUp(readProfile(file), section, key, value)) return defaultValue;
  bool on = false;
  if (parseSwitch(value, on)) return on;
  return !value.empty() && std::string_view("1JjYy").find(value[0]) != std::string_view::npos;
}

std::string_view settingValue(std::string_view text) {
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      quoted = !quoted;
    } else if (text[i] == ';' && !quoted && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t')) {
      // A comment stands apart from the value; "a;b" is one value (a list,
      // a password), as the settings that separate by ';' read it.
      text = text.substr(0, i);
      break;
    }
  }
  text = trim(text);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = trim(text.substr(1, text.size() - 2));
  }
  return text;
}

bool LeadingNumber::whole() const { return digits && trim(rest).empty(); }

LeadingNumber leadingNumber(std::string_view text) {
  LeadingNumber n;
  std::size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  const std::size_t start = i;
  unsigned long long magnitude = 0;
  const unsigned long long limit =
      negative ? static_cast<unsigned long long>(LLONG_MAX) + 1 : LLONG_MAX;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    if (magnitude > (limit - digit) / 10) {
      magnitude = limit;
      n.saturated = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  n.digits = i > start;
  if (!n.digits) {
    n.rest = text;
    return n;
  }
  n.value = negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
  n.rest = text.substr(i);
  return n;
}

bool parseSwitch(std::string_view text, bool& value) {
  static constexpr std::string_view kOn[] = {"1", "y", "yes", "on", "true", "j", "ja"};
  static constexpr std::string_view kOff[] = {"0", "n", "no", "off", "false", "nein"};
  text = trim(text);
  const auto any = [text](const auto& words) {
    for (std::string_view word : words) {
      if (equalsIgnoreCase(text, word)) return true;
    }
    return false;
  };
  if (any(kOn)) {
    value = true;
  } else if (any(kOff)) {
    value = false;
  } else {
    return false;
  }
  return true;
}

std::vector<std::string> getProfileKeys(const std::string& file, const std::string& section) {
  const std::string text = readProfile(file);
  const std::vector<ProfileLine> lines = parseProfileLines(text);
  std::vector<std::string> keys;
  std::size_t first = 0, last = 0;
  if (!findSection(lines, section, first, last)) return keys;
  for (std::size_t i = first; i < last; ++i) {
    if (lines[i].kind == ProfileLine::kEntry) keys.emplace_back(lines[i].name);
  }
  return keys;
}

std::string editProfileText(const std::string& text, const std::string& section,
                            const std::string& key, const std::string* value) {
  const std::vector<ProfileLine> lines = parseProfileLines(text);
  const std::string eol = lineEndOf(text);
  const std::string entry = value != nullptr ? key + "=" + *value : std::string();
  std::size_t first = 0, last = 0;
  if (!findSection(lines, section, first, last)) {
    if (value == nullptr) return text;
    std::string out = text;
    if (!out.empty() && out.back() != '\n') out += eol;
    return out + "[" + section + "]" + eol + entry + eol;
  }
  for (std::size_t i = first; i < last; ++i) {
    const ProfileLine& line = lines[i];
    if (line.kind != ProfileLine::kEntry || !equalsIgnoreCase(line.name, key)) continue;
    if (value == nullptr) return text.substr(0, line.begin) + text.substr(line.next);
    return text.substr(0, line.begin) + entry + text.substr(line.end);
  }
  if (value == nullptr) return text;
  // After the section's last entry, else right after its header.
  std::size_t after = first - 1;
  for (std::size_t i = first; i < last; ++i) {
    if (lines[i].kind == ProfileLine::kEntry) after = i;
  }
  const ProfileLine& anchor = lines[after];
  std::string out = text.substr(0, anchor.next);
  if (anchor.next == anchor.end) out += eol;  // the file's last line had no line end
  return out + entry + eol + text.substr(anchor.next);
}

int setProfileString(const std::string& file, const std::string& section, const std::string& key,
                     const std::string& value) {
  if (key.empty() || hasAny(key, std::string_view("\r\n\0=[]", 6)) ||
      hasAny(section, std::string_view("\r\n\0[]", 5)) ||
      hasAny(value, std::string_view("\r\n\0", 3))) {
    return ERROR_INVALID_PARAMETER;
  }
  const std::string text = readProfile(file);
  return writeProfileFile(file, editProfileText(text, section, key, &value));
}

int deleteProfileKey(const std::string& file, const std::string& section, const std::string& key) {
  if (key.empty() || hasAny(key, std::string_view("\r\n\0=[]", 6)) ||
      hasAny(section, std::string_view("\r\n\0[]", 5))) {
    return ERROR_INVALID_PARAMETER;
  }
  const std::string text = readProfile(file);
  const std::string edited = editProfileText(text, section, key, nullptr);
  return edited == text ? ERROR_SUCCESS : writeProfileFile(file, edited);
}

}  // namespace platform
