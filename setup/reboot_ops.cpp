#include "setup/reboot_ops.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace setup {

namespace {

// Holds the pending file's lock file for a scope.
class PendingLock {
 public:
  explicit PendingLock(const std::string& pendingFile) {
    const std::string path = pendingFile + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    int rc;
    do {
      rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~PendingLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  PendingLock(const PendingLock&) = delete;
  PendingLock& operator=(const PendingLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// mkdir -p with mode 0755.
void MakeParents(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0755);
  }
}

// The whole file; false (with errno) when it exists but cannot be read. A
// missing file reads as empty.
bool ReadWhole(const std::string& path, std::string& text) {
  text.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  char buffer[8192];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return false;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

void Encode(std::string& out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : path) {
    if (c <= ' ' || c == '%' || c == 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool Decode(std::string_view field, std::string& path) {
  path.clear();
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      path += field[i];
      continue;
    }
    if (i + 2 >= field.size()) return false;
    const int high = HexValue(field[i + 1]);
    const int low = HexValue(field[i + 2]);
    if (high < 0 || low < 0) return false;
    path += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return !path.empty();
}

// A path written into a unit file as one quoted word: C escapes, '%' for the
// unit's specifiers and, in a command line, '$' for its variables.
bool QuoteForUnit(std::string_view path, bool command, std::string& out) {
  out.assign(1, '"');  // not = "\"": a false -Wrestrict of g++ 12
  for (char c : path) {
    if (c == '\n' || c == '\r' || c == '\0') return false;
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$' && command) out += '$';
    out += c;
  }
  out += '"';
  return true;
}

// Appends the requests under the lock, then makes sure the boot-time unit is
// there. False when the requests could not be recorded.
bool AppendPending(Installer& run, const std::vector<PendingOperation>& operations) {
  const std::string& path = run.settings.pendingOpsFile;
  MakeParents(path);
  {
    PendingLock lock(path);
    std::string text;
    if (!lock.held() || !ReadWhole(path, text)) return false;
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += FormatPendingOperations(operations);
    if (platform::rewriteFile(path.c_str(), text.data(), text.size(), 0600,
                              platform::ExistingMode::kSet) != 0) {
      return false;
    }
  }
  const std::string unit = PendingUnitText(run.settings);
  const std::string unitPath = run.settings.unitDirectory + "/" + kPendingUnitName;
  std::string existing;
  if (unit.empty() || !ReadWhole(unitPath, existing) || existing != unit) {
    const std::string wants = run.settings.unitDirectory + "/sysinit.target.wants";
    ::mkdir(wants.c_str(), 0755);
    const std::string link = wants + "/" + kPendingUnitName;
    if (unit.empty() ||
        platform::rewriteFile(unitPath.c_str(), unit.data(), unit.size(), 0644) != 0 ||
        (::symlink(("../" + std::string(kPendingUnitName)).c_str(), link.c_str()) != 0 &&
         errno != EEXIST)) {
      PrintMessage(run, kError, "Unable to write the boot-time unit %s\n", unitPath.c_str());
    }
  }
  return true;
}

}  // namespace

std::string FormatPendingOperations(const std::vector<PendingOperation>& operations) {
  std::string text;
  for (const PendingOperation& op : operations) {
    text += op.destination.empty() ? "delete " : "rename ";
    Encode(text, op.source);
    if (!op.destination.empty()) {
      text += ' ';
      Encode(text, op.destination);
    }
    text += '\n';
  }
  return text;
}

bool ParsePendingOperations(std::string_view text, std::vector<PendingOperation>& operations) {
  operations.clear();
  std::size_t position = 0;
  while (position < text.size()) {
    std::size_t end = text.find('\n', position);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(position, end - position);
    position = end + 1;
    if (line.empty()) continue;
    std::vector<std::string_view> words;
    for (std::size_t start = 0; start <= line.size();) {
      std::size_t blank = line.find(' ', start);
      if (blank == std::string_view::npos) blank = line.size();
      words.push_back(line.substr(start, blank - start));
      start = blank + 1;
    }
    PendingOperation op;
    if (words.size() == 2 && words[0] == "delete") {
      if (!Decode(words[1], op.source)) return false;
    } else if (words.size() == 3 && words[0] == "rename") {
      if (!Decode(words[1], op.source) || !Decode(words[2], op.destination)) return false;
    } else {
      return false;
    }
    operations.push_back(std::move(op));
  }
  return true;
}

std::string PendingUnitText(const Settings& settings) {
  std::string program;
  std::string environment;
  if (!QuoteForUnit(settings.programPath, true, program) ||
      !QuoteForUnit("MVPKI_PENDING_OPS=" + settings.pendingOpsFile, false, environment)) {
    return std::string();
  }
  return "# Written by setup: carries out the MVPKI file replacements and deletions\n"
         "# that wait for a reboot, before anything can load the files.\n"
         "[Unit]\n"
         "Description=MVPKI installer: file operations pending until reboot\n"
         "DefaultDependencies=no\n"
         "After=local-fs.target\n"
         "Before=sysinit.target shutdown.target\n"
         "Conflicts=shutdown.target\n"
         "\n"
         "[Service]\n"
         "Type=oneshot\n"
         "Environment=" +
         environment +
         "\n"
         "ExecStart=" +
         program + " " + kApplyPendingWord +
         "\n"
         "\n"
         "[Install]\n"
         "WantedBy=sysinit.target\n";
}

bool ScheduleAtReboot(Installer& run, const std::string& source, const std::string& destination,
                      const std::string& marker, bool /*isDirectory: the same request*/) {
  if (!AppendPending(run, {PendingOperation{source, destination}})) return false;
  if (marker.empty()) return true;
  const int fd =
      ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::close(fd);
    AppendPending(run, {PendingOperation{marker, std::string()}});
  }
  return true;
}

int ApplyPendingOperations(Installer& run) {
  const std::string& path = run.settings.pendingOpsFile;
  PendingLock lock(path);
  std::string text;
  std::vector<PendingOperation> operations;
  if (!lock.held() || !ReadWhole(path, text) || !ParsePendingOperations(text, operations)) {
    PrintMessage(run, kError, "Unable to read the pending operations in %s\n", path.c_str());
    return 3;
  }
  FileOps& files = run.files();
  std::size_t done = 0;
  for (; done < operations.size(); ++done) {
    const PendingOperation& op = operations[done];
    int rc;
    if (op.destination.empty()) {
      rc = files.unlink(op.source);
      if (rc == EISDIR || rc == EPERM) {
        rc = files.removeDirectory(op.source);
        if (rc == ENOTEMPTY || rc == EEXIST) {
          // Somebody's files are in it: the directory stays, as it would
          // when the system carried the request out at boot.
          PrintMessage(run, kTrace, "Directory %s is not empty, left in place\n",
                       op.source.c_str());
          rc = 0;
        }
      }
      if (rc == ENOENT) rc = 0;  // already gone
      if (rc != 0) {
        PrintMessage(run, kError, "Failed to delete %s: %s\n", op.source.c_str(),
                     std::strerror(rc));
        break;
      }
      PrintMessage(run, kTrace, "Deleted %s\n", op.source.c_str());
    } else {
      rc = files.rename(op.source, op.destination);
      if (rc != 0) {
        PrintMessage(run, kError, "Failed to rename %s to %s: %s\n", op.source.c_str(),
                     op.destination.c_str(), std::strerror(rc));
        break;
      }
      PrintMessage(run, kTrace, "Renamed %s to %s\n", op.source.c_str(), op.destination.c_str());
    }
  }
  const std::vector<PendingOperation> left(operations.begin() + static_cast<std::ptrdiff_t>(done),
                                           operations.end());
  int rc = 0;
  if (left.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) rc = errno;
  } else {
    const std::string rest = FormatPendingOperations(left);
    rc = platform::rewriteFile(path.c_str(), rest.data(), rest.size(), 0600,
                               platform::ExistingMode::kSet);
  }
  if (rc != 0) PrintMessage(run, kError, "Unable to update %s\n", path.c_str());
  return left.empty() && rc == 0 ? 0 : 3;
}

}  // namespace setup
