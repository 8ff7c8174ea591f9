#include "agent/protocol/key_store_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "agent/base/fd_guard.h"
#include "platform/files.h"

namespace keystore {
namespace {

std::mutex g_fileLock;
std::string g_fileInForce;

bool isBlank(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trimLeft(std::string_view s) noexcept {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trimRight(std::string_view s) noexcept {
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// One line of the file, read as the key store reads it.
struct Line {
  enum Kind { kComment, kSection, kEntry, kOther } kind = kComment;
  std::string_view text;  // after leading white space, without the line end
  std::string_view key;
  std::string_view value;  // quotes kept
};

// A value ends at its last semicolon when no double quote follows it (a
// trailing comment); trailing white space goes.
std::string_view withoutComment(std::string_view value) noexcept {
  const std::size_t semicolon = value.rfind(';');
  if (semicolon != std::string_view::npos && value.find('"', semicolon) == std::string_view::npos) {
    value = value.substr(0, semicolon);
  }
  return trimRight(value);
}

Line parseLine(std::string_view raw) noexcept {
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
  Line line;
  line.text = trimLeft(raw);
  if (line.text.empty() || line.text[0] == '#' || line.text[0] == '%' || line.text[0] == ';') {
    return line;
  }
  if (line.text[0] == '[') {
    line.kind = Line::kSection;
    return line;
  }
  const std::size_t eq = line.text.find('=');
  if (eq == std::string_view::npos) {
    line.kind = Line::kOther;  // no entry: never matched, copied unchanged
    return line;
  }
  line.kind = Line::kEntry;
  line.key = trimRight(line.text.substr(0, eq));
  std::string_view value = line.text.substr(eq + 1);
  while (!value.empty() && (value.front() == '=' || isBlank(value.front()))) value.remove_prefix(1);
  line.value = withoutComment(value);
  return line;
}

// The value as the reader hands it out: without surrounding double quotes.
std::string_view unquoted(std::string_view value) noexcept {
  if (value.empty() || value.front() != '"') return value;
  return value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string_view();
}

bool isSectionLine(const Line& line, std::string_view section) noexcept {
  return line.kind == Line::kSection && line.text.size() == section.size() + 2 &&
         line.text.back() == ']' && equalsIgnoreCase(line.text.substr(1, section.size()), section);
}

// Calls f(raw line with its terminator) for every line of the text.
template <class F>
void forEachLine(std::string_view text, F f) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t n = end == std::string_view::npos ? text.size() : end + 1;
    f(text.substr(0, n));
    text.remove_prefix(n);
  }
}

void cantOpen(const std::string& name) {
  // No name: no key store file was selected (the agent's start names one).
  std::printf("Can't open %s\n",
              name.empty() ? "the key store: no key store file is selected" : name.c_str());
}

void appendEntry(std::string& out, std::string_view key, std::string_view value) {
  out.append(key).append(" = ").append(value).push_back('\n');
}

// Reads the whole of an open file from its start: true, or false on a read
// error. The text holds keys: room for all of it is taken first, so that no
// partial copy is left behind by growing, and the chunk is wiped.
bool readAll(int fd, std::string* text) {
  wipeText(*text);
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) text->reserve(static_cast<std::size_t>(st.st_size));
  char chunk[8192];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (text->size() + static_cast<std::size_t>(n) > text->capacity()) {
      // The file grew: move to a larger buffer and wipe the old one.
      std::string larger;
      larger.reserve(2 * (text->size() + static_cast<std::size_t>(n)));
      larger.append(*text);
      wipeText(*text);
      *text = std::move(larger);
    }
    text->append(chunk, static_cast<std::size_t>(n));
  }
  explicit_bzero(chunk, sizeof chunk);
  return ok;
}

// Descriptors close when they go, releasing a flock held through them.
using Fd = sys::FdGuard;

// Opens the file and takes its exclusive lock. A writer that replaced the
// file while we waited leaves our descriptor on the old file: open again then.
Fd openLocked(const std::string& path) {
  for (;;) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fd;
    int rc;
    do {
      rc = ::flock(fd.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Fd(-1);
    struct stat held, named;
    if (::fstat(fd.get(), &held) != 0) return Fd(-1);
    if (::stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev) {
      return fd;
    }
  }
}

}  // namespace

void wipeText(std::string& text) noexcept {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

const char* codeText(int code) noexcept {
  switch (code) {
#define JX_KEYSTORE_CODE(value, name, text) \
  case value:                               \
    return text;
#include "agent/protocol/key_store_codes.def"
#undef JX_KEYSTORE_CODE
    default:
      return nullptr;
  }
}

std::string keyName(int version, int index) {
  return std::to_string(version) + "." + std::to_string(index);
}

std::string toHex(const unsigned char* bytes, std::size_t length) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(2 * length, '0');
  for (std::size_t i = 0; i < length; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return text;
}

int hexToBytes(std::string_view text, unsigned char* bytes, std::size_t room) {
  auto digit = [](char c) -> unsigned {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return 0;
  };
  for (std::size_t i = 0; i < room; ++i) bytes[i] = 0;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    if (i / 2 >= room) return kKsBufferTooSmall;
    bytes[i / 2] = static_cast<unsigned char>(digit(text[i]) << 4 | digit(text[i + 1]));
  }
  return 0;
}

std::string setEntry(std::string_view text, const Entry& entry) {
  std::string out;
  // Room for the worst case ("a=b" lines become "a = b"), so that the text,
  // which holds keys, is never left behind in a smaller buffer.
  out.reserve(2 * text.size() + entry.section.size() + entry.key.size() + entry.value.size() + 8);
  bool inTarget = false;
  bool written = false;
  // The section may stand twice: a key one of them holds is set there, not
  // added to the first (where it would stand twice and read as none).
  const bool held = findValue(text, entry.section, entry.key, nullptr) > 0;
  forEachLine(text, [&](std::string_view raw) {
    const Line line = parseLine(raw);
    if (line.kind == Line::kSection) {
      if (inTarget && !written && !held) {
        appendEntry(out, entry.key, entry.value);
        written = true;
      }
      inTarget = isSectionLine(line, entry.section);
      out.append(raw);
    } else if (line.kind == Line::kEntry && inTarget) {
      if (!written && equalsIgnoreCase(line.key, entry.key)) {
        appendEntry(out, entry.key, entry.value);
        written = true;
      } else if (withoutComment(line.value) == line.value) {
        appendEntry(out, line.key, line.value);
      } else {
        out.append(raw);  // "a = 1;2" would read as 1: the line stays as it is
      }
    } else {
      out.append(raw);
    }
  });
  if (!written) {
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    if (!inTarget) out.append("[").append(entry.section).append("]\n");
    appendEntry(out, entry.key, entry.value);
  }
  return out;
}

int KeyStoreFile::create(bool* narrowed) const {
  if (narrowed != nullptr) *narrowed = false;
  // Non-blocking: a FIFO in the file's place is refused at once, never waited on.
  Fd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) return kKsCannotOpenFile;
  // The keys are for the agent's user alone: an existing file open to more loses those bits.
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777 & ~0600u) != 0 &&
      ::fchmod(fd.get(), st.st_mode & 0600) == 0 && narrowed != nullptr) {
    *narrowed = true;
  }
  return 0;
}

bool isKeyStoreText(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  bool keyStore = true;
  forEachLine(text, [&](std::string_view raw) {
    if (parseLine(raw).kind == Line::kOther) keyStore = false;
  });
  return keyStore;
}

int KeyStoreFile::checkExisting() const {
  struct stat st;
  if (::lstat(path_.c_str(), &st) != 0) return errno == ENOENT ? 0 : kKsCannotOpenFile;
  if (!S_ISREG(st.st_mode)) return kKsWrongData;
  Fd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return kKsCannotOpenFile;
  std::string text;
  const int result = !readAll(fd.get(), &text) ? kKsCannotReadFile
                     : !isKeyStoreText(text)   ? kKsWrongData
                                               : 0;
  wipeText(text);
  return result;
}

std::string describeDamage(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return "it holds a NUL byte";
  std::string damage;
  std::string_view section;
  // "section line\nkey", folded: a section that stands twice is one to the
  // readers, which find a key in either, so its keys count together.
  std::set<std::string> seen;
  int number = 0;
  const auto folded = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  forEachLine(text, [&](std::string_view raw) {
    ++number;
    if (!damage.empty()) return;
    const Line line = parseLine(raw);
    if (line.kind == Line::kOther) {
      damage = "line " + std::to_string(number) + " is no section, key or comment";
    } else if (line.kind == Line::kSection) {
      section = line.text;
    } else if (line.kind == Line::kEntry) {
      const std::string name = section.empty() ? std::string(line.key)
                                               : std::string(section) + " " + std::string(line.key);
      const std::string_view value = unquoted(line.value);
      if (!seen.insert(folded(section) + "\n" + folded(line.key)).second) {
        damage = "the key " + name + " stands twice (line " + std::to_string(number) + ")";
      } else if (value.empty() || value.size() % 2 != 0 ||
                 value.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
        damage = "the key " + name + " is no hexadecimal key (line " + std::to_string(number) + ")";
      }
    }
  });
  return damage;
}

std::string KeyStoreFile::damage() const {
  Fd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::string();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::string();
  std::string text;
  std::string damage = readAll(fd.get(), &text) ? describeDamage(text) : std::string();
  wipeText(text);
  return damage;
}

int findValue(std::string_view text, std::string_view section, std::string_view key,
              std::string* value) {
  int count = 0;
  bool inSection = false;
  forEachLine(text, [&](std::string_view raw) {
    const Line line = parseLine(raw);
    if (line.kind == Line::kSection) {
      inSection = isSectionLine(line, section);
    } else if (line.kind == Line::kEntry && inSection && equalsIgnoreCase(line.key, key)) {
      if (count++ == 0 && value != nullptr) value->assign(unquoted(line.value));
    }
  });
  return count;
}

int KeyStoreFile::findValue(std::string_view section, std::string_view key,
                            std::string* value) const {
  Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    cantOpen(path_);
    return -3;
  }
  std::string text;
  const int found = readAll(fd.get(), &text) ? keystore::findValue(text, section, key, value) : -2;
  wipeText(text);
  return found;
}

int KeyStoreFile::getKeyValue(std::string_view section, std::string_view key, unsigned char* bytes,
                              std::size_t* length) const {
  std::string value;
  const int found = findValue(section, key, &value);
  int result = 0;
  if (found == 0) {
    result = kKsNameUnknown;
  } else if (found == -3) {
    result = kKsCannotOpenFile;
  } else if (found != 1) {
    result = kKsCannotGetValue;
  } else if (*length < value.size() / 2) {
    result = kKsBufferTooSmall;
  } else {
    *length = value.size() / 2;
    result = hexToBytes(value, bytes, *length);
  }
  wipeText(value);
  return result;
}

int KeyStoreFile::writeKeyValues(std::span<const Entry> entries) const {
  Fd locked = openLocked(path_);
  if (!locked.valid()) {
    cantOpen(path_);
    return -1;
  }
  std::string text;
  bool written = readAll(locked.get(), &text);
  if (written) {
    for (const Entry& entry : entries) {
      std::string next = setEntry(text, entry);
      wipeText(text);
      text = std::move(next);
    }
    // The key store holds secrets: the rewritten file is private whatever it was.
    written = platform::rewriteFile(path_.c_str(), text.data(), text.size(), 0600,
                                    platform::ExistingMode::kSet) == 0;
  }
  wipeText(text);
  return written ? 0 : -1;
}

std::string fileInForce() {
  std::lock_guard<std::mutex> guard(g_fileLock);
  return g_fileInForce;
}

void setFileInForce(const std::string& path) {
  std::lock_guard<std::mutex> guard(g_fileLock);
  g_fileInForce = path;
}

int KSinit(const void* context, const char* fileName, const void* /*reserved*/) {
  if (context == nullptr) return kKsWrongParameter;
  const std::string name =
      fileName == nullptr || *fileName == '\0' ? std::string(kDefaultFileName) : fileName;
  // A longer name cut short would name another file.
  if (name.size() > kMaxFileName) return kKsWrongParameter;
  setFileInForce(name);
  return KeyStoreFile(name).create();
}

int getEncKey(const char* section, const void* /*reserved*/, int index, unsigned char* key,
              int* length, const int* version) {
  if (section == nullptr || key == nullptr || length == nullptr || version == nullptr ||
      *length < 0) {
    return kKsWrongParameter;
  }
  std::size_t room = static_cast<std::size_t>(*length);
  const int result =
      KeyStoreFile(fileInForce()).getKeyValue(section, keyName(*version, index), key, &room);
  if (result == 0) *length = static_cast<int>(room);
  return result;
}

int setEncKey(const char* section, int index, const unsigned char* bytes, int length, int version,
              LongKeys rule) {
  if (section == nullptr || bytes == nullptr || length <= 0) return kKsWrongParameter;
  if (length > kMaxKeyBytes) {
    if (rule == LongKeys::kRefuse) return kKsWrongData;
    length = kMaxKeyBytes;
  }
  const std::string name = keyName(version, index);
  std::string value = toHex(bytes, static_cast<std::size_t>(length));
  const int result = KeyStoreFile(fileInForce()).writeKeyValue({section, name, value});
  wipeText(value);
  return result == 0 ? 0 : kKsCannotSetValue;
}

}  // namespace keystore
