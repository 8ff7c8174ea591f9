#include "svcmgr/instance_lock.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "agent/base/directory_exposure.h"
#include "platform/logon.h"

namespace svcmgr {
namespace {

// A file removed and made anew by other runs between our open and our
// lock: tried again this often.
constexpr int kLockAttempts = 8;

bool setCloseOnExecFlag(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  flags = on ? flags | FD_CLOEXEC : flags & ~FD_CLOEXEC;
  return ::fcntl(fd, F_SETFD, flags) == 0;
}

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Why the manager cannot keep its lock in `dir`; empty when it can: a
// directory (no link) of its own user or root that no one else may write,
// in a parent no one else may rename it in.
std::string unusableDirectory(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::string("cannot be read: ") + strerror(errno);
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return "owned by uid " + std::to_string(st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
  const std::string parent = parentOf(dir);
  struct stat up {};
  if (::stat(parent.c_str(), &up) != 0) return std::string();
  if ((up.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (up.st_mode & S_ISVTX) == 0) {
    return "in " + parent + ", which others may write to";
  }
  if (up.st_uid != 0 && up.st_uid != ::geteuid() && (up.st_mode & S_ISVTX) == 0) {
    return "in " + parent + ", which belongs to uid " + std::to_string(up.st_uid);
  }
  return std::string();
}

// FNV-1a, 64 bits, of the ini file's directory (its device and inode, so
// that a bind mount of it names the same file) and its name, else of its
// canonical path: the lock's name. The file itself names the ini file.
std::string lockName(const std::string& canonical) {
  std::string key = canonical;
  struct stat dir {};
  const std::size_t slash = canonical.find_last_of('/');
  if (slash != std::string::npos && ::stat(parentOf(canonical).c_str(), &dir) == 0) {
    key = "directory " + std::to_string(dir.st_dev) + ":" + std::to_string(dir.st_ino) + " " +
          canonical.substr(slash + 1);
  }
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char name[32];
  std::snprintf(name, sizeof name, "%016llx.lock", static_cast<unsigned long long>(h));
  return name;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The process id the holder wrote at the file's start; 0 when none yet.
int holderOf(int fd) {
  char text[64] = "";
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  text[n] = '\0';
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  return end != text && pid > 0 && pid <= INT_MAX ? static_cast<int>(pid) : 0;
}

}  // namespace

std::string OwnDirectoryFlaw(const std::string& path, bool shut) {
  if (path.empty() || path[0] != '/') return "it is no absolute path";
  const jx7::DirectoryExposure e = jx7::examineDirectory(path);
  if (!e.examined) return e.why;
  if (!e.replaceable.empty()) return e.replaceable;
  if (e.owner != ::geteuid()) return "owned by uid " + std::to_string(e.owner);
  if ((e.mode & (shut ? 077 : (S_IWGRP | S_IWOTH))) != 0) return "mode " + jx7::modeText(e.mode);
  return std::string();
}

ManagerPlaces ChooseManagerPlaces(const std::string& iniPath) {
  ManagerPlaces places;
  if (::geteuid() == 0) {
    places.lockDirectory = "/run/jx7/svcmgr";
    places.socketDirectory = "/run/jx7";
    return places;
  }
  std::string flaws;
  const auto tell = [&flaws](const std::string& what, const std::string& why) {
    flaws += (flaws.empty() ? "" : "; ") + what + ": " + why;
  };
  // Chosen without the environment: every run of the ini file, from any
  // session, shell or unit, finds the same place ($XDG_RUNTIME_DIR and
  // $HOME differ between them).
  std::vector<std::pair<std::string, std::string>> candidates;
  platform::Account account;
  if (platform::findAccount(::geteuid(), account) && !account.home.empty()) {
    candidates.emplace_back("the home directory", account.home);
  } else {
    tell("the home directory", "the account names none");
  }
  candidates.emplace_back("the ini file's directory", parentOf(CanonicalIniPath(iniPath)));
  // A home (or an installation) on NFS may be shared by hosts: each host's
  // managers keep their own locks and sockets there.
  struct utsname host {};
  std::string node = ::uname(&host) == 0 ? host.nodename : "";
  for (char& c : node) c = c == '/' ? '_' : c;
  if (node.empty() || node == "." || node == "..") node = "localhost";
  for (auto& [what, dir] : candidates) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const std::string why = OwnDirectoryFlaw(dir, false);
    if (why.empty()) {
      const std::string base = (dir == "/" ? std::string() : dir) + "/.jx7/";
      places.lockDirectory = base + "locks." + node;
      places.socketDirectory = base + "sockets." + node;
      return places;
    }
    tell(what + " " + dir, why);
  }
  places.why = "no directory of uid " + std::to_string(::geteuid()) + "'s own (" + flaws + ")";
  return places;
}

std::string CanonicalIniPath(const std::string& iniPath) {
  std::string path = iniPath;
  if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) {
      path = std::string(cwd) + (cwd[1] != '\0' ? "/" : "") + path;
    }
  }
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  // A missing file: its directory resolved, its name as written.
  const std::size_t slash = path.find_last_of('/');
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  if (::realpath(dir.c_str(), resolved) != nullptr) {
    const std::string base = path.substr(slash + 1);
    return std::string(resolved) + (resolved[1] != '\0' ? "/" : "") + base;
  }
  return path;
}

InstanceLock::~InstanceLock() {
  if (fd_ < 0) return;
  // Removed while held: a run that opened it meanwhile sees it gone once it
  // holds it, and takes it anew.
  struct stat held {
  }, named{};
  if (::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && sameFile(held, named)) {
    ::unlink(path_.c_str());
  }
  ::close(fd_);
}

bool InstanceLock::adoptInherited(const std::string& path) {
  const char* text = std::getenv(kInheritedLockVariable);
  if (text == nullptr) return false;
  const std::string value = text;
  ::unsetenv(kInheritedLockVariable);
  char* end = nullptr;
  const long fd = std::strtol(value.c_str(), &end, 10);
  if (end == value.c_str() || *end != '\0' || fd <= STDERR_FILENO || fd > INT_MAX) return false;
  const int descriptor = static_cast<int>(fd);
  struct stat held {
  }, named{};
  if (::fstat(descriptor, &held) != 0 || !S_ISREG(held.st_mode)) return false;
  setCloseOnExecFlag(descriptor, true);
  if (::lstat(path.c_str(), &named) != 0 || !sameFile(held, named) ||
      ::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    // Another lock than this run's: let it go.
    ::close(descriptor);
    return false;
  }
  fd_ = descriptor;
  return true;
}

InstanceLock::Result InstanceLock::take(const std::string& iniPath, const std::string& directory) {
  ini_ = CanonicalIniPath(iniPath);
  std::string dir = directory;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  path_ = dir + "/" + lockName(ini_);
  if (!adoptInherited(path_)) {
    // Made for the manager alone; a parent made here only lets it be passed.
    if (::mkdir(parentOf(dir).c_str(), 0711) == 0) ::chmod(parentOf(dir).c_str(), 0711);
    if (::mkdir(dir.c_str(), 0700) == 0) ::chmod(dir.c_str(), 0700);
    why_ = unusableDirectory(dir);
    if (!why_.empty()) {
      why_ = "the lock directory " + dir + " is " + why_;
      return Result::kUnusable;
    }
    for (int attempt = 0; fd_ < 0; ++attempt) {
      if (attempt == kLockAttempts) {
        why_ = "the lock file " + path_ + " was removed again and again while it was taken";
        return Result::kUnusable;
      }
      const int fd = ::open(
          path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
      if (fd < 0) {
        why_ = "the lock file " + path_ + " cannot be opened: " + strerror(errno);
        return Result::kUnusable;
      }
      struct stat held {};
      if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
        ::close(fd);
        why_ = "the lock file " + path_ + " is no regular file";
        return Result::kUnusable;
      }
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) holder_ = holderOf(fd);
        ::close(fd);
        if (err == EWOULDBLOCK) return Result::kHeldByAnother;
        why_ = "the lock file " + path_ + " cannot be locked: " + strerror(err);
        return Result::kUnusable;
      }
      struct stat named {};
      if (::lstat(path_.c_str(), &named) == 0 && sameFile(held, named)) {
        fd_ = fd;
      } else {
        ::close(fd);  // removed by the run that held it: take the new one
      }
    }
  }
  const std::string text = std::to_string(::getpid()) + "\n" + ini_ + "\n";
  if (::ftruncate(fd_, 0) != 0 ||
      ::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    // The lock holds all the same; only the name of its holder is missing.
  }
  return Result::kHeld;
}

bool InstanceLock::keep(bool acrossExec) {
  return fd_ >= 0 && setCloseOnExecFlag(fd_, !acrossExec);
}

std::string InstanceLock::environmentEntry() const {
  return std::string(kInheritedLockVariable) + "=" + std::to_string(fd_);
}

}  // namespace svcmgr
