#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/errors.h"
#include "platform/files.h"

namespace platform::registry {
namespace {

constexpr const char* kDefaultRoot = "/var/lib/jx7/registry";
constexpr const char* kRootSetting = "JX_REGISTRY_ROOT";
// Inside a key's directory; key names beginning with '.' are refused, so
// these can never be taken for subkeys.
constexpr const char* kValuesFile = ".values";
constexpr const char* kLockFile = ".lock";
// A values file is small; a larger one is not ours.
constexpr off_t kMaxValuesFile = 16 << 20;

std::mutex g_registryLock;
std::string g_root;           // guarded by g_registryLock
int g_lockTimeoutMs = 10000;  // guarded by g_registryLock

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

const char* hiveDirectory(Hive hive) {
  switch (hive) {
    case Hive::kLocalMachine:
      return "HKLM";
    case Hive::kCurrentUser:
      return "HKCU";
    case Hive::kClassesRoot:
      return "HKCR";
  }
  return "HKLM";
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int splitKey(std::string_view key, std::vector<std::string>& parts) {
  parts.clear();
  if (key.empty()) return ERROR_SUCCESS;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = key.find_first_of("\\/", start);
    const std::string_view part = key.substr(start, end - start);
    if (part.empty() || part.front() == '.' || part.find('\0') != std::string_view::npos) {
      return ERROR_BAD_PATHNAME;
    }
    parts.emplace_back(part);
    if (end == std::string_view::npos) return ERROR_SUCCESS;
    start = end + 1;
  }
}

int openDirectoryAt(int dirFd, const char* name) {
  int fd;
  do {
    fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A directory stream over `dirFd`'s directory with a position of its own;
// null on failure.
DIR* openStream(int dirFd) {
  const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) ::close(fd);
  return dir;
}

// The entry of `dirFd` whose name equals `name` without regard to case.
bool findEntry(int dirFd, const std::string& name, std::string& found) {
  DIR* dir = openStream(dirFd);
  if (dir == nullptr) return false;
  bool matched = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.' && sameName(entry->d_name, name)) {
      found = entry->d_name;
      matched = true;
      break;
    }
  }
  ::closedir(dir);
  return matched;
}

// An open key: its directory and its path (with the names as stored).
struct Key {
  Fd fd;
  std::string path;
};

int makeRoot(const std::string& root) {
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = root.find('/', pos + 1);
    partial = root.substr(0, pos);
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      return codeFromErrnoForPath(errno, partial.c_str(), ErrorContext::kCreateDirectory);
    }
  }
  return ERROR_SUCCESS;
}

// Walks from the root to the key without following symbolic links, each
// component matched without regard to case; `create` makes what is missing.
int openKey(Hive hive, std::string_view keyPath, bool create, Key& key) {
  std::vector<std::string> parts;
  if (const int code = splitKey(keyPath, parts); code != ERROR_SUCCESS) return code;
  parts.insert(parts.begin(), hiveDirectory(hive));
  const std::string top = root();
  Fd current(openDirectoryAt(AT_FDCWD, top.c_str()));
  if (current.get() < 0 && errno == ENOENT && create) {
    if (const int code = makeRoot(top); code != ERROR_SUCCESS) return code;
    current = Fd(openDirectoryAt(AT_FDCWD, top.c_str()));
  }
  if (current.get() < 0) {
    return errno == ENOENT ? ERROR_FILE_NOT_FOUND : codeFromErrnoForPath(errno, top.c_str());
  }
  std::string path = top;
  for (const std::string& part : parts) {
    std::string name = part;
    Fd next(openDirectoryAt(current.get(), name.c_str()));
    if (next.get() < 0 && errno == ENOENT && findEntry(current.get(), part, name)) {
      next = Fd(openDirectoryAt(current.get(), name.c_str()));
    }
    if (next.get() < 0 && errno == ENOENT && create) {
      if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return codeFromErrno(errno, ErrorContext::kCreateDirectory);
      }
      next = Fd(openDirectoryAt(current.get(), name.c_str()));
    }
    if (next.get() < 0) {
      return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? ERROR_FILE_NOT_FOUND
                                                                   : codeFromErrno(errno);
    }
    current = std::move(next);
    path += '/';
    path += name;
  }
  key.fd = std::move(current);
  key.path = std::move(path);
  return ERROR_SUCCESS;
}

// The values file's form, one value a line:
//   "name"="text"
//   "name"=dword:0000002a
// Inside the quotes \\, \", \n, \r, \t and \xHH stand for their bytes.
void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escaped[5];
          std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string format(const std::vector<Value>& values) {
  std::string out;
  for (const Value& value : values) {
    appendQuoted(out, value.name);
    out += '=';
    if (value.type == ValueType::kDword) {
      char digits[16];
      std::snprintf(digits, sizeof digits, "dword:%08x", value.dword);
      out += digits;
    } else {
      appendQuoted(out, value.text);
    }
    out += '\n';
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a quoted text at `pos`; false when the line does not hold one.
bool readQuoted(std::string_view line, std::size_t& pos, std::string& text) {
  if (pos >= line.size() || line[pos] != '"') return false;
  text.clear();
  for (++pos; pos < line.size(); ++pos) {
    const char c = line[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c != '\\') {
      text += c;
      continue;
    }
    if (++pos >= line.size()) return false;
    switch (line[pos]) {
      case '\\':
      case '"':
        text += line[pos];
        break;
      case 'n':
        text += '\n';
        break;
      case 'r':
        text += '\r';
        break;
      case 't':
        text += '\t';
        break;
      case 'x': {
        if (pos + 2 >= line.size()) return false;
        const int high = hexDigit(line[pos + 1]), low = hexDigit(line[pos + 2]);
        if (high < 0 || low < 0) return false;
        text += static_cast<char>(high * 16 + low);
        pos += 2;
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

bool parseRegistry(std::string_view content, std::vector<Value>& values) {
  values.clear();
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    if (end == std::string_view::npos) return false;  // every line is ended
    const std::string_view line = content.substr(0, end);
    content.remove_prefix(end + 1);
    Value value;
    std::size_t pos = 0;
    if (!readQuoted(line, pos, value.name) || pos >= line.size() || line[pos++] != '=') {
      return false;
    }
    const std::string_view rest = line.substr(pos);
    if (rest.substr(0, 6) == "dword:") {
      if (rest.size() != 14) return false;
      uint32_t dword = 0;
      for (const char c : rest.substr(6)) {
        const int digit = hexDigit(c);
        if (digit < 0) return false;
        dword = dword * 16 + static_cast<uint32_t>(digit);
      }
      value.type = ValueType::kDword;
      value.dword = dword;
    } else if (!readQuoted(line, pos, value.text) || pos != line.size()) {
      return false;
    }
    values.push_back(std::move(value));
  }
  return true;
}

int readValues(const Key& key, std::vector<Value>& values) {
  values.clear();
  int raw;
  do {
    raw = ::openat(key.fd.get(), kValuesFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return errno == ENOENT ? ERROR_SUCCESS : codeFromErrno(errno);
  Fd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return codeFromErrno(errno);
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxValuesFile) return ERROR_FILE_CORRUPT;
  std::string content;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return codeFromErrno(errno);
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > static_cast<std::size_t>(kMaxValuesFile)) return ERROR_FILE_CORRUPT;
  }
  return parseRegistry(content, values) ? ERROR_SUCCESS : ERROR_FILE_CORRUPT;
}

std::vector<Value>::iterator findValue(std::vector<Value>& values, std::string_view name) {
  return std::find_if(values.begin(), values.end(),
                      [name](const Value& v) { return sameName(v.name, name); });
}

int lockTimeoutMs() {
  std::lock_guard<std::mutex> guard(g_registryLock);
  return g_lockTimeoutMs;
}

int64_t monotonicMs() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// A writer's hold on a key: the advisory lock of its lock file, taken within
// the time limit. Readers never take it.
class KeyLock {
 public:
  int acquire(const Key& key) {
    int raw;
    do {
      raw = ::openat(key.fd.get(), kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return codeFromErrno(errno);
    fd_ = Fd(raw);
    const int64_t deadline = monotonicMs() + lockTimeoutMs();
    int64_t pauseMs = 1;
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return codeFromErrno(errno);
      const int64_t left = deadline - monotonicMs();
      if (left <= 0) return ERROR_TIMEOUT;
      pauseMs = std::min<int64_t>({pauseMs, left, 20});
      const timespec pause{0, static_cast<long>(pauseMs * 1000000)};
      ::nanosleep(&pause, nullptr);
      pauseMs *= 2;
    }
    return ERROR_SUCCESS;
  }

 private:
  Fd fd_;  // closing it gives the lock back
};

int writeValues(const Key& key, const std::vector<Value>& values) {
  const std::string text = format(values);
  const std::string path = key.path + "/" + kValuesFile;
  return rewriteFile(path.c_str(), text.data(), text.size(), 0644);
}

// A writer's start: the key opened (made when `create`), its lock held and
// its values read.
int beginWrite(Hive hive, std::string_view keyPath, bool create, Key& key, KeyLock& lock,
               std::vector<Value>& values) {
  if (const int code = openKey(hive, keyPath, create, key); code != ERROR_SUCCESS) return code;
  if (const int code = lock.acquire(key); code != ERROR_SUCCESS) return code;
  return readValues(key, values);
}

int writeValue(Hive hive, std::string_view keyPath, Value value) {
  Key key;
  KeyLock lock;
  std::vector<Value> values;
  if (const int code = beginWrite(hive, keyPath, true, key, lock, values); code != ERROR_SUCCESS) {
    return code;
  }
  if (auto it = findValue(values, value.name); it != values.end()) {
    *it = std::move(value);
  } else {
    values.push_back(std::move(value));
  }
  return writeValues(key, values);
}

int readValue(Hive hive, std::string_view keyPath, std::string_view name, ValueType type,
              Value& out) {
  Key key;
  if (const int code = openKey(hive, keyPath, false, key); code != ERROR_SUCCESS) return code;
  std::vector<Value> values;
  if (const int code = readValues(key, values); code != ERROR_SUCCESS) return code;
  auto it = findValue(values, name);
  if (it == values.end()) return ERROR_FILE_NOT_FOUND;
  if (it->type != type) return ERROR_UNSUPPORTED_TYPE;
  out = std::move(*it);
  return ERROR_SUCCESS;
}

bool isDirectory(int dirFd, const dirent* entry) {
  if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
  struct stat st;
  return ::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Removes `name` in `parentFd` with everything below it, following no link.
int removeTree(int parentFd, const char* name) {
  Fd fd(openDirectoryAt(parentFd, name));
  DIR* dir = fd.get() < 0 ? nullptr : openStream(fd.get());
  if (dir == nullptr) return codeFromErrno(errno);
  const int dirFd = ::dirfd(dir);
  int code = ERROR_SUCCESS;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view entryName = entry->d_name;
    if (entryName == "." || entryName == "..") continue;
    const int result =
        isDirectory(dirFd, entry)
            ? removeTree(dirFd, entry->d_name)
            : (::unlinkat(dirFd, entry->d_name, 0) == 0 ? ERROR_SUCCESS : codeFromErrno(errno));
    if (result != ERROR_SUCCESS && code == ERROR_SUCCESS) code = result;
  }
  ::closedir(dir);
  if (code != ERROR_SUCCESS) return code;
  return ::unlinkat(parentFd, name, AT_REMOVEDIR) == 0 ? ERROR_SUCCESS : codeFromErrno(errno);
}

}  // namespace

void setRoot(std::string rootPath) {
  std::lock_guard<std::mutex> guard(g_registryLock);
  g_root = std::move(rootPath);
}

std::string root() {
  {
    std::lock_guard<std::mutex> guard(g_registryLock);
    if (!g_root.empty()) return g_root;
  }
  const char* setting = std::getenv(kRootSetting);
  return setting != nullptr && *setting != '\0' ? setting : kDefaultRoot;
}

void setLockTimeout(int milliseconds) {
  std::lock_guard<std::mutex> guard(g_registryLock);
  g_lockTimeoutMs = milliseconds;
}

int readString(Hive hive, std::string_view key, std::string_view name, std::string& text) {
  Value value;
  const int code = readValue(hive, key, name, ValueType::kString, value);
  if (code == ERROR_SUCCESS) text = std::move(value.text);
  return code;
}

int readDword(Hive hive, std::string_view key, std::string_view name, uint32_t& dword) {
  Value value;
  const int code = readValue(hive, key, name, ValueType::kDword, value);
  if (code == ERROR_SUCCESS) dword = value.dword;
  return code;
}

int writeString(Hive hive, std::string_view key, std::string_view name, std::string_view text) {
  return writeValue(hive, key, Value{std::string(name), ValueType::kString, std::string(text), 0});
}

int writeDword(Hive hive, std::string_view key, std::string_view name, uint32_t dword) {
  return writeValue(hive, key, Value{std::string(name), ValueType::kDword, {}, dword});
}

int createKey(Hive hive, std::string_view keyPath) {
  Key key;
  return openKey(hive, keyPath, true, key);
}

int deleteValue(Hive hive, std::string_view keyPath, std::string_view name) {
  Key key;
  KeyLock lock;
  std::vector<Value> values;
  if (const int code = beginWrite(hive, keyPath, false, key, lock, values); code != ERROR_SUCCESS) {
    return code;
  }
  auto it = findValue(values, name);
  if (it == values.end()) return ERROR_FILE_NOT_FOUND;
  values.erase(it);
  return writeValues(key, values);
}

int countValues(Hive hive, std::string_view keyPath, uint32_t& count) {
  std::vector<Value> values;
  const int code = listValues(hive, keyPath, values);
  if (code == ERROR_SUCCESS) count = static_cast<uint32_t>(values.size());
  return code;
}

int listValues(Hive hive, std::string_view keyPath, std::vector<Value>& values) {
  Key key;
  if (const int code = openKey(hive, keyPath, false, key); code != ERROR_SUCCESS) return code;
  return readValues(key, values);
}

int listSubkeys(Hive hive, std::string_view keyPath, std::vector<std::string>& names) {
  names.clear();
  Key key;
  if (const int code = openKey(hive, keyPath, false, key); code != ERROR_SUCCESS) return code;
  DIR* dir = openStream(key.fd.get());
  if (dir == nullptr) return codeFromErrno(errno);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.' && isDirectory(::dirfd(dir), entry)) {
      names.emplace_back(entry->d_name);
    }
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
  });
  return ERROR_SUCCESS;
}

int deleteKey(Hive hive, std::string_view keyPath) {
  std::vector<std::string> parts;
  if (const int code = splitKey(keyPath, parts); code != ERROR_SUCCESS) return code;
  if (parts.empty()) return ERROR_INVALID_PARAMETER;
  Key key;
  if (const int code = openKey(hive, keyPath, false, key); code != ERROR_SUCCESS) return code;
  // A writer of the key finishes before its directory goes.
  KeyLock lock;
  if (const int code = lock.acquire(key); code != ERROR_SUCCESS) return code;
  const std::size_t slash = key.path.rfind('/');
  Fd parent(openDirectoryAt(AT_FDCWD, key.path.substr(0, slash).c_str()));
  if (parent.get() < 0) return codeFromErrno(errno);
  return removeTree(parent.get(), key.path.c_str() + slash + 1);
}

}  // namespace platform::registry
