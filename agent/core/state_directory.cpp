#include "agent/core/state_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "agent/base/exceptions.h"
#include "agent/base/fd_guard.h"
#include "agent/base/path.h"
#include "agent/core/agent_context.h"
#include "agent/core/crs_frame.h"
#include "platform/errors.h"

namespace jx7 {

namespace {

constexpr char kRecordVersion[] = "jx7-state 1";
constexpr std::size_t kMaxRecord = 4096;
constexpr int kNameAttempts = 16;

std::string joined(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

std::string parentOf(const std::string& normal) {
  const std::size_t slash = normal.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return normal.substr(0, slash);
}

// The record beside the ini file: the version, the directory's path, its
// device and inode.
struct Record {
  std::string path;
  unsigned long long device = 0;
  unsigned long long inode = 0;
};

// The record `name` in the directory `directory` (the agent's alone); false
// when there is none or it cannot be read as one.
bool readRecord(const std::string& directory, const std::string& name, Record& record) {
  const sys::FdGuard fd(
      ::open(joined(directory, name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != ::geteuid()) {
    return false;
  }
  char buffer[kMaxRecord];
  std::size_t got = 0;
  while (got < sizeof buffer) {
    const ssize_t n = ::read(fd.get(), buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const std::string text(buffer, got);
  std::size_t at = 0;
  std::string lines[3];
  for (std::string& line : lines) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;
    line = text.substr(at, end - at);
    at = end + 1;
  }
  if (lines[0] != kRecordVersion || lines[1].empty() || lines[1][0] != '/' ||
      std::sscanf(lines[2].c_str(), "%llu %llu", &record.device, &record.inode) != 2) {
    return false;
  }
  record.path = lines[1];
  return true;
}

// Writes the record anew (a file of its own first, then renamed over the
// name): "" or the reason it could not be written.
std::string writeRecord(const std::string& directory, const std::string& name,
                        const Record& record) {
  const std::string path = joined(directory, name);
  const std::string next = path + ".new";
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, "%llu %llu\n", record.device, record.inode);
  const std::string text = std::string(kRecordVersion) + "\n" + record.path + "\n" + numbers;
  ::unlink(next.c_str());
  const sys::FdGuard fd(
      ::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return platform::describeErrno(errno);
  int e = 0;
  const ssize_t n = ::write(fd.get(), text.data(), text.size());
  if (n != static_cast<ssize_t>(text.size())) {
    e = n < 0 ? errno : ENOSPC;
  } else if (::fsync(fd.get()) != 0 || ::rename(next.c_str(), path.c_str()) != 0) {
    e = errno;
  }
  if (e == 0) return std::string();
  ::unlink(next.c_str());
  return platform::describeErrno(e);
}

// Why the directory a record names is not this agent's own state directory
// in `base` (held as `baseFd`) any more; "" when it is (its mode made 0700
// again), "gone" when nothing is there.
std::string notRecorded(int baseFd, const std::string& base, const Record& record) {
  if (parentOf(record.path) != base) return "it does not lie in " + base;
  const std::string name = record.path.substr(record.path.rfind('/') + 1);
  const sys::FdGuard dir(
      ::openat(baseFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    if (errno == ENOENT) return "gone";
    return errno == ELOOP || errno == ENOTDIR ? "a link or no directory is there now"
                                              : platform::describeErrno(errno);
  }
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) return platform::describeErrno(errno);
  if (st.st_uid != ::geteuid()) return "it belongs to uid " + std::to_string(st.st_uid);
  if (st.st_dev != record.device || st.st_ino != record.inode) {
    return "another directory than the one made is there";
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) {
    return platform::describeErrno(errno);
  }
  return std::string();
}

// 16 random hex digits: a name nobody can take first.
std::string randomName() {
  std::uint64_t value = 0;
  if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    value = (static_cast<std::uint64_t>(::getpid()) << 32) ^ static_cast<std::uint64_t>(::time(0));
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// Makes a directory of the agent's own (0700) in `parent` (named
// `parentPath` in the log): `same` first when given, else (or when that is
// taken) `stem` and random digits, never a name someone holds. Its
// descriptor, its name in `name`; -1 with `failure` when none can be made.
int makeOwnDirectory(int parent, const std::string& parentPath, const std::string& same,
                     const std::string& stem, std::string& name, std::string& failure) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    name = attempt == 0 && !same.empty() ? same : stem + randomName();
    if (::mkdirat(parent, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // taken: another name
      failure = joined(parentPath, name) + ": " + platform::describeErrno(errno);
      return -1;
    }
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || ::fchmod(fd, 0700) != 0) {
      if (fd >= 0) ::close(fd);
      failure = joined(parentPath, name) + ": replaced after it was made";
      return -1;
    }
    return fd;
  }
  failure = parentPath + ": every name tried was taken";
  return -1;
}

// Holds the directory `name` of the directory `parentPath` (opened as it is
// named: the caller found nobody else may change the way there).
std::shared_ptr<StateHold> holdDirectory(const std::string& parentPath, const std::string& name,
                                         const std::string& path, bool sameName,
                                         const std::string& stem,
                                         const std::string& recordDirectory,
                                         const std::string& recordName, std::string& failure) {
  sys::FdGuard parent(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) {
    failure = parentPath + ": " + platform::describeErrno(errno);
    return nullptr;
  }
  sys::FdGuard directory(
      ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (directory.get() < 0) {
    failure = joined(parentPath, name) + ": " + platform::describeErrno(errno);
    return nullptr;
  }
  return std::make_shared<StateHold>(parent.release(), parentPath, directory.release(), name, path,
                                     sameName, stem, recordDirectory, recordName);
}

// 16 hex digits of the ini file's path (FNV-1a): the name of the agent's
// directory in root's place, the same at every start from that ini file.
std::string pathDigits(const std::string& iniPath) {
  char real[PATH_MAX];
  const std::string path =
      ::realpath(iniPath.c_str(), real) != nullptr ? std::string(real) : normalPath(iniPath);
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : path) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// Root's place, made as needed (each missing directory the agent's: 0755 on
// the way, 0700 the last) and walked from "/": open when nobody else may
// change it or what lies in it, else -1 with `why`. Nothing is made in a
// directory before the walk found it the agent's alone: a link someone put
// on the way leads no mkdir into another directory.
int openPlace(const std::string& place, std::string& why) {
  const std::string normal = normalPath(place);
  for (std::size_t at = 1; at <= normal.size(); ++at) {
    if (at != normal.size() && normal[at] != '/') continue;
    const std::string part = normal.substr(0, at);
    struct stat st;
    if (::lstat(part.c_str(), &st) == 0 || errno != ENOENT) continue;  // walked below
    const std::string parent = parentOf(part);
    const DirectoryExposure holder = examineDirectory(parent);
    if (!holder.agentsOnly) {
      why = holder.examined ? "'" + part + "' is not made: " + holder.why : holder.why;
      return -1;
    }
    if (::mkdir(part.c_str(), at == normal.size() ? 0700 : 0755) != 0 && errno != EEXIST) {
      why = part + ": " + platform::describeErrno(errno);
      return -1;
    }
  }
  const DirectoryExposure exposure = examineDirectory(normal);
  if (!exposure.agentsOnly) {
    why = exposure.why;
    return -1;
  }
  const int fd = ::open(normal.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) why = platform::describeErrno(errno);
  return fd;
}

// Whether `name` is "<stem>" and 16 hex digits: a directory of the agent's
// own as makeOwnDirectory names it.
bool ownDirectoryName(std::string_view name, std::string_view stem) {
  if (name.size() != stem.size() + 16 || name.substr(0, stem.size()) != stem) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stem.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The agent's own directories ("<stem>" and 16 hex digits, its own, 0700)
// that earlier starts made in `directory`: an earlier release made one
// there at each start where its ini file's directory was open to others,
// which this release refuses. At most kMaxNamed of them, after reading at
// most kMaxEntries names (a directory others fill sets no length of the
// start); `more` counts those found beyond.
std::vector<std::string> earlierOwnDirectories(const std::string& directory,
                                               const std::string& stem, std::size_t& more) {
  constexpr std::size_t kMaxNamed = 16;
  constexpr std::size_t kMaxEntries = 65536;
  std::vector<std::string> found;
  more = 0;
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return found;
  DIR* list = ::fdopendir(fd);
  if (list == nullptr) {
    ::close(fd);
    return found;
  }
  std::size_t entries = 0;
  while (const dirent* e = ::readdir(list)) {
    if (++entries > kMaxEntries) break;
    if (!ownDirectoryName(e->d_name, stem)) continue;
    struct stat st;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
      continue;
    }
    if (found.size() < kMaxNamed) {
      found.push_back(joined(directory, e->d_name));
    } else {
      ++more;
    }
  }
  ::closedir(list);
  std::sort(found.begin(), found.end());
  return found;
}

// The agent's directory in root's place `place`.
StateSettlement settleInPlace(StateSettlement s, const std::string& place,
                              const std::string& iniPath, const std::string& ownName,
                              const std::string& tempPath) {
  std::string why;
  const sys::FdGuard held(openPlace(place, why));
  const std::string base = normalPath(place);
  if (held.get() < 0) {
    s.failure = base + ": " + why;
    return s;
  }
  const std::string own = ownName.empty() ? std::string("jxagent") : ownName;
  const std::string name = own + "." + pathDigits(iniPath);
  s.path = joined(base, name);
  const bool made = ::mkdirat(held.get(), name.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) {
    s.failure = s.path + ": " + platform::describeErrno(errno);
    return s;
  }
  sys::FdGuard directory(
      ::openat(held.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (directory.get() < 0 || ::fstat(directory.get(), &st) != 0) {
    s.failure = s.path + ": " + platform::describeErrno(errno);
    return s;
  }
  if (st.st_uid != ::geteuid()) {
    s.failure = s.path + ": it belongs to uid " + std::to_string(st.st_uid);
    return s;
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(directory.get(), 0700) != 0) {
    s.failure = s.path + ": " + platform::describeErrno(errno);
    return s;
  }
  s.hold =
      std::make_shared<StateHold>(::fcntl(held.get(), F_DUPFD_CLOEXEC, 0), base,
                                  directory.release(), name, s.path, true, own + "_state.", "", "");
  // The start that made it (the first here, as after an upgrade) names the
  // directories earlier starts kept their state in, in the temporary
  // directory; nothing reads them any more.
  if (made) {
    std::size_t more = 0;
    const std::string temp = normalPath(tempPath);
    const std::vector<std::string> earlier = earlierOwnDirectories(temp, own + "_state.", more);
    for (std::size_t i = 0; i < earlier.size(); ++i) {
      std::string why = "the agent's state is kept in " + s.path +
                        " now, for its ini file's directory may be changed by others; transfers "
                        "whose state lay there start over";
      if (i + 1 == earlier.size() && more != 0) {
        why += "; " + std::to_string(more) + " more like it lie in " + temp;
      }
      s.leftBehind.push_back(earlier[i] + "|" + why);
    }
  }
  return s;
}

}  // namespace

StateSettlement settleStateDirectory(const std::string& tempPath, const std::string& iniPath,
                                     const std::string& ownName, const std::string& place) {
  StateSettlement s;
  s.path = tempPath;
  const DirectoryExposure temp = examineDirectory(tempPath);
  s.recordDirectory = parentOf(normalPath(iniPath));
  const DirectoryExposure config = examineDirectory(s.recordDirectory);
  const std::string recordName = ownName + ".state";
  const std::string stem = (ownName.empty() ? std::string("jxagent") : ownName) + "_state.";
  Record earlier;
  const bool known = config.agentsOnly && readRecord(s.recordDirectory, recordName, earlier);
  // Where nobody else may change it, the temporary path keeps the state.
  if (temp.agentsOnly) {
    if (known) {
      s.leftBehind.push_back(earlier.path + "|the temporary directory is the agent's alone");
      ::unlink(joined(s.recordDirectory, recordName).c_str());
    }
    // Held where it really lies: its parent is the agent's alone too.
    char real[PATH_MAX];
    if (::realpath(normalPath(tempPath).c_str(), real) == nullptr) {
      s.failure = tempPath + ": " + platform::describeErrno(errno);
      return s;
    }
    const std::string full = real;
    const std::string name = full == "/" ? "." : full.substr(full.rfind('/') + 1);
    s.hold = holdDirectory(parentOf(full), name, tempPath, true, stem, "", "", s.failure);
    return s;
  }
  s.shared = true;
  // One that cannot be walked (someone's file or link in its place, a
  // missing mount) holds no state either.
  s.why = temp.examined ? temp.why : "it cannot be used: " + temp.why;
  // Where the record cannot be kept beside the ini file, the agent's own
  // directory goes to root's place, named after the ini file: found again
  // at the next start without a record, and never in a directory another
  // user may change.
  if (!config.agentsOnly) return settleInPlace(s, place, iniPath, ownName, tempPath);
  // In a directory others may write, the agent's own directory stays its
  // own only where nobody can rename it away (root's sticky /tmp); else it
  // lies beside the ini file.
  const std::string base = temp.holdsOwn ? normalPath(tempPath) : s.recordDirectory;
  const sys::FdGuard held(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (held.get() < 0) {
    s.failure = base + ": " + platform::describeErrno(errno);
    return s;
  }
  if (known) {
    const std::string why = notRecorded(held.get(), base, earlier);
    if (why.empty()) {
      s.path = earlier.path;
      const std::string name = earlier.path.substr(earlier.path.rfind('/') + 1);
      const int directory =
          ::openat(held.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (directory < 0) {
        s.failure = s.path + ": " + platform::describeErrno(errno);
        return s;
      }
      s.hold =
          std::make_shared<StateHold>(::fcntl(held.get(), F_DUPFD_CLOEXEC, 0), base, directory,
                                      name, s.path, false, stem, s.recordDirectory, recordName);
      return s;
    }
    if (why != "gone") s.leftBehind.push_back(earlier.path + "|" + why);
  }
  std::string name;
  sys::FdGuard madeFd(makeOwnDirectory(held.get(), base, "", stem, name, s.failure));
  if (madeFd.get() < 0) return s;
  s.path = joined(base, name);
  Record record;
  record.path = s.path;
  struct stat st;
  ::fstat(madeFd.get(), &st);
  record.device = st.st_dev;
  record.inode = st.st_ino;
  const std::string why = writeRecord(s.recordDirectory, recordName, record);
  if (!why.empty()) {
    s.recorded = false;
    s.recordWhy = why;
  }
  s.hold =
      std::make_shared<StateHold>(::fcntl(held.get(), F_DUPFD_CLOEXEC, 0), base, madeFd.release(),
                                  name, s.path, false, stem, s.recordDirectory, recordName);
  return s;
}

std::string ownStatePlace() {
  if (::geteuid() == 0) return kRootStatePlace;
  const struct passwd* pw = ::getpwuid(::geteuid());
  const std::string home = pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
  return (home.empty() ? std::string("/nonexistent") : home) + "/.local/state/jx7";
}

StateHold::StateHold(int parent, std::string parentPath, int directory, std::string name,
                     std::string path, bool sameName, std::string stem, std::string recordDirectory,
                     std::string recordName)
    : parent_(parent),
      parentPath_(std::move(parentPath)),
      directory_(directory),
      name_(std::move(name)),
      path_(std::move(path)),
      sameName_(sameName),
      stem_(std::move(stem)),
      recordDirectory_(std::move(recordDirectory)),
      recordName_(std::move(recordName)) {
  struct stat st;
  if (::fstat(directory_, &st) == 0) {
    device_ = st.st_dev;
    inode_ = st.st_ino;
    owner_ = st.st_uid;
  }
}

StateHold::~StateHold() {
  if (directory_ >= 0) ::close(directory_);
  if (parent_ >= 0) ::close(parent_);
}

// Why the held directory may not be used any more; "" when it may.
std::string StateHold::check() {
  struct stat st;
  if (::fstat(directory_, &st) != 0) return platform::describeErrno(errno);  // ESTALE: gone
  if (st.st_nlink == 0) return "removed";
  if (st.st_uid != owner_) return "now owned by uid " + std::to_string(st.st_uid);
  // Its name in the held parent must still lead to it: a directory renamed
  // away, or another's (or a link) in its place, is not used through it.
  struct stat named;
  if (::fstatat(parent_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? "removed or renamed" : platform::describeErrno(errno);
  }
  // Inode numbers come back at once: another's directory under a freed
  // number shows by its owner.
  if (named.st_dev != device_ || named.st_ino != inode_ || named.st_uid != owner_ ||
      !S_ISDIR(named.st_mode)) {
    return S_ISLNK(named.st_mode) ? "a link is in its place"
                                  : "another entry is in its place (" + ownerAndMode(named) + ")";
  }
  // A mode someone (root) widened is narrowed again.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
      ::fchmod(directory_, st.st_mode & 0755 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH)) != 0) {
    return platform::describeErrno(errno);
  }
  return std::string();
}

// Makes the directory again in the held parent: "" or why it could not be.
std::string StateHold::makeAgain(std::string& recordWhy) {
  std::string name, failure;
  const int made =
      makeOwnDirectory(parent_, parentPath_, sameName_ ? name_ : "", stem_, name, failure);
  if (made < 0) return failure;
  struct stat st;
  ::fstat(made, &st);
  ::close(directory_);
  directory_ = made;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  owner_ = st.st_uid;
  // Under its old name it keeps the path it was named by (the temporary
  // directory as configured).
  if (name != name_) {
    constexpr std::size_t kMaxEarlier = 64;
    if (earlier_.size() < kMaxEarlier) earlier_.push_back(path_);
    name_ = name;
    path_ = joined(parentPath_, name);
  }
  if (!recordDirectory_.empty()) {
    Record record;
    record.path = path_;
    record.device = st.st_dev;
    record.inode = st.st_ino;
    recordWhy = writeRecord(recordDirectory_, recordName_, record);
  }
  return std::string();
}

sys::FdGuard StateHold::open() {
  std::unique_lock<std::mutex> guard(lock_);
  const std::string why = check();
  if (why.empty()) {
    failing_ = false;
    return sys::FdGuard(::fcntl(directory_, F_DUPFD_CLOEXEC, 0));
  }
  const std::string old = path_;
  std::string recordWhy;
  const std::string failure = makeAgain(recordWhy);
  if (!failure.empty()) {
    // Said once until it can be had again, however often it is asked for
    // meanwhile.
    const bool say = !failing_;
    failing_ = true;
    guard.unlock();
    if (say && failed) failed(old, why + "; " + failure);
    throw sys::IOException(platform::ERROR_PATH_NOT_FOUND, ENOENT, "state directory");
  }
  failing_ = false;
  sys::FdGuard copy(::fcntl(directory_, F_DUPFD_CLOEXEC, 0));
  const std::string now = path_;
  guard.unlock();
  if (remade) remade(old, why, now, recordWhy);
  return copy;
}

std::string StateHold::path() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return path_;
}

namespace {

std::string_view withoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

bool StateHold::names(std::string_view directory) const {
  directory = withoutTrailingSlashes(directory);
  const std::lock_guard<std::mutex> guard(lock_);
  if (withoutTrailingSlashes(path_) == directory) return true;
  return std::any_of(earlier_.begin(), earlier_.end(), [directory](const std::string& path) {
    return withoutTrailingSlashes(path) == directory;
  });
}

bool settleAgentState(AgentContext& context, std::string* failure) {
  const auto insert = [](std::string text) {
    std::replace(text.begin(), text.end(), '|', '/');  // a bar would cut the inserts
    return text.substr(0, 400) + "|";
  };
  const std::string temp = context.tempPath.c_str();
  const StateSettlement s =
      settleStateDirectory(temp, context.iniPath.c_str(), context.ownName().c_str());
  if (!s.failure.empty() || s.hold == nullptr) {
    if (failure != nullptr) {
      *failure = s.shared
                     ? "The agent's own directory for its state (the temporary directory '" + temp +
                           "', [VARIABLES] JX_EX_PATH_TEMP, may be changed by others: " + s.why +
                           ") cannot be made: " + s.failure + "."
                     : "The agent's state directory '" + temp +
                           "' ([VARIABLES] JX_EX_PATH_TEMP) cannot be held: " + s.failure + ".";
    }
    return false;
  }
  context.statePath = tstring(s.path.c_str());
  s.hold->remade = [insert](const std::string& old, const std::string& why, const std::string& now,
                            const std::string& recordWhy) {
    agentLog().log(kMsgStateMadeAgain, (insert(old) + insert(why) + insert(now)).c_str());
    if (!recordWhy.empty()) {
      const AgentContext* agent = AgentContext::instance();
      const std::string directory =
          agent != nullptr ? parentOf(normalPath(agent->iniPath.c_str())) : std::string();
      agentLog().log(kMsgStateNotRecorded,
                     (insert(now) + insert(directory) + insert(recordWhy)).c_str());
    }
  };
  s.hold->failed = [insert](const std::string& old, const std::string& why) {
    agentLog().log(kMsgStateLost, (insert(old) + insert(why)).c_str());
  };
  context.stateHold = s.hold;
  if (s.shared)
    reportStartupWarning(kMsgSharedTempPath, insert(temp) + insert(s.why) + insert(s.path));
  if (s.shared && !s.recorded) {
    reportStartupWarning(kMsgStateNotRecorded,
                         insert(s.path) + insert(s.recordDirectory) + insert(s.recordWhy));
  }
  for (const std::string& left : s.leftBehind) {
    const std::size_t bar = left.find('|');
    reportStartupWarning(kMsgStateLeftBehind,
                         insert(left.substr(0, bar)) + insert(left.substr(bar + 1)));
  }
  return true;
}

tstring stateDirectory() {
  const AgentContext* agent = AgentContext::instance();
  if (agent == nullptr) return tstring();
  if (agent->stateHold != nullptr) return tstring(agent->stateHold->path().c_str());
  return agent->statePath.empty() ? agent->tempPath : agent->statePath;
}

sys::FdGuard openStateDirectory() {
  const AgentContext* agent = AgentContext::instance();
  if (agent == nullptr) return sys::FdGuard(-1);
  if (agent->stateHold != nullptr) return agent->stateHold->open();
  // A context no start settled (a test's): the directory as named, made
  // as needed as the start makes the temporary directory.
  const tstring path = stateDirectory().empty() ? tstring(".") : stateDirectory();
  if (::access(path.c_str(), F_OK) != 0) sys::Path(path).createDirectories(true);
  sys::FdGuard directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) {
    throw sys::IOException(platform::codeFromErrno(errno), errno, "state directory");
  }
  return directory;
}

bool isStateDirectory(std::string_view path) {
  const AgentContext* agent = AgentContext::instance();
  return agent != nullptr && agent->stateHold != nullptr && agent->stateHold->names(path);
}

std::optional<StateEntry> openStateEntry(std::string_view path) {
  const AgentContext* agent = AgentContext::instance();
  if (agent == nullptr || agent->stateHold == nullptr) return std::nullopt;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == path.size()) return std::nullopt;
  const std::string_view name = path.substr(slash + 1);
  if (name == "." || name == ".." ||
      !agent->stateHold->names(slash == 0 ? std::string_view("/") : path.substr(0, slash))) {
    return std::nullopt;
  }
  return StateEntry{agent->stateHold->open(), std::string(name)};
}

}  // namespace jx7
