#include "svcmgr/instance_lock.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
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

std::string hashedName(const std::string& key) {
  // FNV-1a, 64 bits: an earlier release named its lock so.
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char name[32];
  std::snprintf(name, sizeof name, "%016llx.lock", static_cast<unsigned long long>(h));
  return name;
}

// The names of the ini file's locks, in the order every run takes them: its
// own identity (`file`, missing when the file is), its directory's identity
// and its name, its canonical path.
enum class Kind { kFile, kPlace, kPath };
std::vector<std::pair<Kind, std::string>> lockNames(const std::string& canonical,
                                                    const struct stat* file) {
  std::vector<std::pair<Kind, std::string>> names;
  if (file != nullptr) {
    names.emplace_back(Kind::kFile, "ini-" + std::to_string(file->st_dev) + "-" +
                                        std::to_string(file->st_ino) + ".lock");
  }
  struct stat st {};
  const std::size_t slash = canonical.find_last_of('/');
  if (slash != std::string::npos && ::stat(parentOf(canonical).c_str(), &st) == 0) {
    names.emplace_back(Kind::kPlace,
                       hashedName("directory " + std::to_string(st.st_dev) + ":" +
                                  std::to_string(st.st_ino) + " " + canonical.substr(slash + 1)));
  }
  names.emplace_back(Kind::kPath, hashedName(canonical));
  return names;
}

// One lock of the run: taken, or only looked at (`probe`).
struct Step {
  Kind kind;
  std::string directory;
  std::string path;
  bool probe = false;
  bool earlierName = false;  // the canonical path's in the first directory
  bool adopted = false;
};

// The run's locks in the one order every run takes them (see the header).
std::vector<Step> planSteps(const std::string& canonical, const struct stat* file,
                            const std::vector<std::string>& taken,
                            const std::vector<std::string>& looked) {
  std::vector<Step> steps;
  for (const auto& [kind, name] : lockNames(canonical, file)) {
    for (const std::string& dir : taken) {
      steps.push_back(
          {kind, dir, dir + "/" + name, false, kind == Kind::kPath && dir == taken.front()});
    }
    for (const std::string& dir : looked) steps.push_back({kind, dir, dir + "/" + name, true});
  }
  std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.directory < b.directory;
  });
  return steps;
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

enum class Outcome { kTaken, kHeld, kFailed, kNone };

// Takes the lock file at `path`, made 0600 when missing: kTaken (fd set),
// kHeld (holder set), kFailed (why set).
Outcome takeFile(const std::string& path, int& fd, int& holder, std::string& why) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    const int f = ::open(path.c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (f < 0) {
      why = "the lock file " + path + " cannot be opened: " + strerror(errno);
      return Outcome::kFailed;
    }
    struct stat held {};
    if (::fstat(f, &held) != 0 || !S_ISREG(held.st_mode)) {
      ::close(f);
      why = "the lock file " + path + " is no regular file";
      return Outcome::kFailed;
    }
    if (::flock(f, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err == EWOULDBLOCK) holder = holderOf(f);
      ::close(f);
      if (err == EWOULDBLOCK) return Outcome::kHeld;
      why = "the lock file " + path + " cannot be locked: " + strerror(err);
      return Outcome::kFailed;
    }
    struct stat named {};
    if (::lstat(path.c_str(), &named) == 0 && sameFile(held, named)) {
      fd = f;
      return Outcome::kTaken;
    }
    ::close(f);  // removed by the run that held it: take the new one
  }
  why = "the lock file " + path + " was removed again and again while it was taken";
  return Outcome::kFailed;
}

// Looks at the lock file at `path`, making nothing: kHeld (holder set) when
// it is a file of this user alone, with one name, that a process holds;
// kTaken (fd set, held shared) when nobody holds it; kNone for anything
// else there, and for a file this run holds itself.
template <typename HeldList>
Outcome lookAt(const std::string& path, int& fd, int& holder, const HeldList& ours) {
  const int f = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (f < 0) return Outcome::kNone;
  struct stat st {};
  bool mine = ::fstat(f, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
              (st.st_mode & 077) == 0 && st.st_nlink == 1;
  for (const auto& h : ours) {
    struct stat held {};
    if (mine && ::fstat(h.fd, &held) == 0 && sameFile(held, st)) mine = false;
  }
  if (!mine) {
    ::close(f);
    return Outcome::kNone;
  }
  if (::flock(f, LOCK_SH | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    if (held) holder = holderOf(f);
    ::close(f);
    return held ? Outcome::kHeld : Outcome::kNone;
  }
  fd = f;
  return Outcome::kTaken;
}

// The descriptors the previous image named (its variables removed): regular
// files only, close-on-exec again.
std::vector<int> takeInheritedLocks() {
  std::vector<int> fds;
  for (const char* variable : {kInheritedLockVariable, kInheritedLocksVariable}) {
    const char* text = std::getenv(variable);
    if (text == nullptr) continue;
    const std::string value = text;
    ::unsetenv(variable);
    for (std::size_t at = 0; at <= value.size();) {
      const std::size_t comma = std::min(value.find(',', at), value.size());
      const std::string item = value.substr(at, comma - at);
      at = comma + 1;
      char* end = nullptr;
      const long fd = std::strtol(item.c_str(), &end, 10);
      struct stat st {};
      if (item.empty() || item[0] < '0' || item[0] > '9' || *end != '\0' || fd <= STDERR_FILENO ||
          fd > INT_MAX || ::fstat(static_cast<int>(fd), &st) != 0 || !S_ISREG(st.st_mode) ||
          std::find(fds.begin(), fds.end(), fd) != fds.end()) {
        continue;
      }
      setCloseOnExecFlag(static_cast<int>(fd), true);
      fds.push_back(static_cast<int>(fd));
    }
  }
  return fds;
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
    places.lockDirectories = {"/run/jx7/svcmgr"};
    places.socketDirectory = "/run/jx7";
    return places;
  }
  std::string flaws;
  const auto tell = [&flaws](const std::string& what, const std::string& why) {
    flaws += (flaws.empty() ? "" : "; ") + what + ": " + why;
  };
  // Chosen without the environment: every run of the ini file, from any
  // session, shell or unit, finds the same places ($XDG_RUNTIME_DIR and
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
  const auto add = [](std::vector<std::string>& list, const std::string& dir) {
    if (std::find(list.begin(), list.end(), dir) == list.end()) list.push_back(dir);
  };
  for (auto& [what, dir] : candidates) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const std::string base = (dir == "/" ? std::string() : dir) + "/.jx7/";
    const std::string why = OwnDirectoryFlaw(dir, false);
    if (!why.empty()) {
      // A home that stopped being his own may still hold a running
      // manager's lock: looked at, nothing made there.
      add(places.probedDirectories, base + "locks." + node);
      tell(what + " " + dir, why);
      continue;
    }
    add(places.lockDirectories, base + "locks." + node);
    if (places.socketDirectory.empty()) places.socketDirectory = base + "sockets." + node;
  }
  if (places.lockDirectories.empty()) {
    places = ManagerPlaces{};
    places.why = "no directory of uid " + std::to_string(::geteuid()) + "'s own (" + flaws + ")";
    return places;
  }
  // An earlier release kept the lock in the session's runtime directory.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    std::string dir = runtime;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    add(places.probedDirectories, (dir == "/" ? std::string() : dir) + "/jx7-svcmgr");
  }
  add(places.probedDirectories, "/run/user/" + std::to_string(::geteuid()) + "/jx7-svcmgr");
  for (const std::string& dir : places.lockDirectories) {
    places.probedDirectories.erase(
        std::remove(places.probedDirectories.begin(), places.probedDirectories.end(), dir),
        places.probedDirectories.end());
  }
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

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() {
  for (const Held& h : held_) {
    // Removed while held: a run that opened it meanwhile sees it gone once
    // it holds it, and takes it anew.
    struct stat held {
    }, named{};
    if (::fstat(h.fd, &held) == 0 && ::lstat(h.path.c_str(), &named) == 0 &&
        sameFile(held, named)) {
      ::unlink(h.path.c_str());
    }
    ::close(h.fd);
  }
  held_.clear();
  if (pin_ >= 0) ::close(pin_);
  pin_ = -1;
}

InstanceLock::Result InstanceLock::take(const std::string& iniPath,
                                        const std::vector<std::string>& directories,
                                        const std::vector<std::string>& probed) {
  release();
  holder_ = 0;
  why_.clear();
  ini_ = CanonicalIniPath(iniPath);
  std::vector<std::string> taken, looked;
  for (const auto* from : {&directories, &probed}) {
    for (std::string dir : *from) {
      while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      if (std::find(taken.begin(), taken.end(), dir) != taken.end() ||
          std::find(looked.begin(), looked.end(), dir) != looked.end()) {
        continue;
      }
      (from == &directories ? taken : looked).push_back(dir);
    }
  }
  if (taken.empty()) {
    why_ = "no lock directory";
    return Result::kUnusable;
  }
  // The file stays open while its identity is locked: its inode number goes
  // to no other file meanwhile, even once it is removed (an editor's save).
  pin_ = ::open(ini_.c_str(), O_PATH | O_CLOEXEC);
  struct stat file {};
  const bool identified = pin_ >= 0 && ::fstat(pin_, &file) == 0;
  std::vector<Step> steps = planSteps(ini_, identified ? &file : nullptr, taken, looked);
  for (const Step& step : steps) {
    if (step.directory == taken.front()) {
      path_ = step.path;
      break;
    }
  }

  // The previous image's locks, where they are these very files.
  std::vector<int> inherited = takeInheritedLocks();
  for (Step& step : steps) {
    struct stat named {};
    if (step.probe || ::lstat(step.path.c_str(), &named) != 0) continue;
    for (auto fd = inherited.begin(); fd != inherited.end(); ++fd) {
      struct stat held {};
      if (::fstat(*fd, &held) == 0 && sameFile(held, named) &&
          ::flock(*fd, LOCK_EX | LOCK_NB) == 0) {
        held_.push_back({step.path, *fd, step.earlierName});
        step.adopted = true;
        inherited.erase(fd);
        break;
      }
    }
  }
  for (int fd : inherited) ::close(fd);  // another lock than this run's

  std::vector<int> looks;  // shared holds of the probed files, let go at the end
  const auto fail = [&](Result result) {
    for (int fd : looks) ::close(fd);
    release();
    return result;
  };
  for (const std::string& dir : taken) {
    const bool all = std::all_of(steps.begin(), steps.end(),
                                 [&](const Step& s) { return s.directory != dir || s.adopted; });
    if (all) continue;
    // Made for the manager alone; a parent made here only lets it be passed.
    if (::mkdir(parentOf(dir).c_str(), 0711) == 0) ::chmod(parentOf(dir).c_str(), 0711);
    if (::mkdir(dir.c_str(), 0700) == 0) ::chmod(dir.c_str(), 0700);
    why_ = unusableDirectory(dir);
    if (!why_.empty()) {
      why_ = "the lock directory " + dir + " is " + why_;
      return fail(Result::kUnusable);
    }
  }
  for (const Step& step : steps) {
    if (step.adopted) continue;
    int fd = -1;
    const Outcome outcome =
        step.probe ? lookAt(step.path, fd, holder_, held_) : takeFile(step.path, fd, holder_, why_);
    if (outcome == Outcome::kHeld) {
      path_ = step.path;
      return fail(Result::kHeldByAnother);
    }
    if (outcome == Outcome::kFailed) return fail(Result::kUnusable);
    if (fd < 0) continue;
    if (step.probe) {
      looks.push_back(fd);
    } else {
      held_.push_back({step.path, fd, step.earlierName});
    }
  }
  for (int fd : looks) ::close(fd);
  const std::string text = std::to_string(::getpid()) + "\n" + ini_ + "\n";
  for (const Held& h : held_) {
    if (::ftruncate(h.fd, 0) != 0 ||
        ::pwrite(h.fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      // The lock holds all the same; only the name of its holder is missing.
    }
  }
  return Result::kHeld;
}

std::vector<int> InstanceLock::fds() const {
  std::vector<int> out;
  for (const Held& h : held_) out.push_back(h.fd);
  return out;
}

bool InstanceLock::keep(bool acrossExec) {
  bool kept = !held_.empty();
  for (const Held& h : held_) kept = setCloseOnExecFlag(h.fd, !acrossExec) && kept;
  return kept;
}

std::vector<std::string> InstanceLock::environmentEntries() const {
  std::vector<std::string> entries;
  std::string others;
  for (const Held& h : held_) {
    if (h.earlierName && entries.empty()) {
      entries.push_back(std::string(kInheritedLockVariable) + "=" + std::to_string(h.fd));
    } else {
      if (!others.empty()) others += ',';
      others += std::to_string(h.fd);
    }
  }
  if (!others.empty()) entries.push_back(std::string(kInheritedLocksVariable) + "=" + others);
  return entries;
}

}  // namespace svcmgr
