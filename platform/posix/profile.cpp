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

// Largest profile read; a larger file reads as far as this.
constexpr std::size_t kMaxProfileSize = 16 * 1024 * 1024;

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

// One line of a profile: where it starts and ends (its line end excluded).
struct Line {
  enum Kind { kOther, kComment, kSection, kEntry } kind = kOther;
  std::size_t begin = 0;
  std::size_t end = 0;     // without the line end
  std::size_t next = 0;    // the next line's beginning
  std::string_view name;   // section name or key
  std::string_view value;  // an entry's value
};

std::vector<Line> parseProfile(const std::string& text) {
  std::vector<Line> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    Line line;
    line.begin = pos;
    const std::size_t lf = text.find('\n', pos);
    line.next = lf == std::string::npos ? text.size() : lf + 1;
    line.end = lf == std::string::npos ? text.size() : lf;
    if (line.end > pos && text[line.end - 1] == '\r') --line.end;
    const std::string_view body = trim(std::string_view(text).substr(pos, line.end - pos));
    if (!body.empty() && (body.front() == ';' || body.front() == '#')) {
      line.kind = Line::kComment;
    } else if (!body.empty() && body.front() == '[') {
      line.kind = Line::kSection;
      const std::size_t close = body.find(']');
      line.name = trim(body.substr(1, close == std::string_view::npos ? close : close - 1));
    } else if (const std::size_t eq = body.find('='); eq != std::string_view::npos) {
      line.kind = Line::kEntry;
      line.name = trim(body.substr(0, eq));
      line.value = trim(body.substr(eq + 1));
    }
    lines.push_back(line);
    pos = line.next;
  }
  return lines;
}

// The index range [first, last) of the lines of the first section so named,
// its header at first - 1; false when there is none.
bool findSection(const std::vector<Line>& lines, std::string_view section, std::size_t& first,
                 std::size_t& last) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].kind != Line::kSection || !equalsIgnoreCase(lines[i].name, section)) continue;
    first = i + 1;
    last = first;
    while (last < lines.size() && lines[last].kind != Line::kSection) ++last;
    return true;
  }
  return false;
}

// The value of the key, taken as every setting is (settingValue).
bool lookUp(const std::string& text, std::string_view section, std::string_view key,
            std::string& value) {
  const std::vector<Line> lines = parseProfile(text);
  std::size_t first = 0, last = 0;
  if (!findSection(lines, section, first, last)) return false;
  for (std::size_t i = first; i < last; ++i) {
    if (lines[i].kind != Line::kEntry || !equalsIgnoreCase(lines[i].name, key)) continue;
    value.assign(settingValue(lines[i].value));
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
    magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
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
  const std::vector<Line> lines = parseProfile(text);
  std::vector<std::string> keys;
  std::size_t first = 0, last = 0;
  if (!findSection(lines, section, first, last)) return keys;
  for (std::size_t i = first; i < last; ++i) {
    if (lines[i].kind == Line::kEntry) keys.emplace_back(lines[i].name);
  }
  return keys;
}

std::string editProfileText(const std::string& text, const std::string& section,
                            const std::string& key, const std::string* value) {
  const std::vector<Line> lines = parseProfile(text);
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
    const Line& line = lines[i];
    if (line.kind != Line::kEntry || !equalsIgnoreCase(line.name, key)) continue;
    if (value == nullptr) return text.substr(0, line.begin) + text.substr(line.next);
    return text.substr(0, line.begin) + entry + text.substr(line.end);
  }
  if (value == nullptr) return text;
  // After the section's last entry, else right after its header.
  std::size_t after = first - 1;
  for (std::size_t i = first; i < last; ++i) {
    if (lines[i].kind == Line::kEntry) after = i;
  }
  const Line& anchor = lines[after];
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
