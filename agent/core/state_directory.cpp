#include "agent/core/state_directory.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string_view>

#include "agent/base/fd_guard.h"
#include "agent/core/agent_context.h"
#include "agent/core/crs_frame.h"
#include "platform/errors.h"

namespace jx7 {

namespace {

constexpr int kMaxLinks = 40;
constexpr char kRecordVersion[] = "jx7-state 1";
constexpr std::size_t kMaxRecord = 4096;
constexpr int kNameAttempts = 16;

bool agentOrRoot(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Whether anyone but root and the agent may rename, remove or put in place
// the entry `entry` of the directory `holder`: its owner may always; with
// a group or other write bit anyone of them may, unless the directory is
// sticky and the entry root's or the agent's.
bool othersMayReplace(const struct stat& holder, const struct stat& entry) {
  if (!agentOrRoot(holder.st_uid)) return true;
  if ((holder.st_mode & (S_IWGRP | S_IWOTH)) == 0) return false;
  return (holder.st_mode & S_ISVTX) == 0 || !agentOrRoot(entry.st_uid);
}

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string ownerAndMode(const struct stat& st) {
  return "uid " + std::to_string(st.st_uid) + ", mode " + modeText(st.st_mode);
}

std::string joined(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

// `path` made absolute against the working directory, without repeated or
// trailing '/' ("." and ".." stay: they are walked, not read).
std::string normalPath(const std::string& path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    char cwd[PATH_MAX];
    full = ::getcwd(cwd, sizeof cwd) != nullptr ? joined(cwd, path) : "/" + path;
  }
  std::string out;
  for (char c : full) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string parentOf(const std::string& normal) {
  const std::size_t slash = normal.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return normal.substr(0, slash);
}

void pushComponents(std::deque<std::string>& pending, std::string_view text) {
  std::deque<std::string> parts;
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t end = std::min(text.find('/', from), text.size());
    if (end > from) parts.emplace_back(text.substr(from, end - from));
    from = end + 1;
  }
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

struct Level {
  sys::FdGuard fd;
  struct stat st;
  std::string path;
};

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

}  // namespace

DirectoryExposure examineDirectory(const std::string& path) {
  DirectoryExposure result;
  std::vector<Level> levels;
  {
    sys::FdGuard root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (root.get() < 0 || ::fstat(root.get(), &st) != 0) {
      result.why = "/: " + platform::describeErrno(errno);
      return result;
    }
    levels.push_back(Level{std::move(root), st, "/"});
  }
  std::deque<std::string> pending;
  pushComponents(pending, normalPath(path));
  int links = 0;
  std::string unsafe;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (levels.size() > 1) levels.pop_back();
      continue;
    }
    const Level& at = levels.back();
    const std::string here = joined(at.path, name);
    struct stat st;
    if (::fstatat(at.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      result.why = here + ": " + platform::describeErrno(errno);
      return result;
    }
    if (unsafe.empty() && othersMayReplace(at.st, st)) {
      unsafe = "'" + at.path + "' (" + ownerAndMode(at.st) + ") lets others replace '" + here + "'";
    }
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n =
          ++links > kMaxLinks ? -1 : ::readlinkat(at.fd.get(), name.c_str(), target, sizeof target);
      if (n <= 0 || n >= static_cast<ssize_t>(sizeof target)) {
        result.why = here + ": " + platform::describeErrno(links > kMaxLinks ? ELOOP : errno);
        return result;
      }
      if (target[0] == '/') {
        while (levels.size() > 1) levels.pop_back();
      }
      pushComponents(pending, std::string_view(target, static_cast<std::size_t>(n)));
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      result.why = here + ": " + platform::describeErrno(ENOTDIR);
      return result;
    }
    sys::FdGuard next(
        ::openat(at.fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened;
    if (next.get() < 0 || ::fstat(next.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino) {
      result.why = here + ": changed while it was looked at";
      return result;
    }
    levels.push_back(Level{std::move(next), opened, here});
  }
  result.examined = true;
  const struct stat& last = levels.back().st;
  const bool shut = (last.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  // Root's own directory is as good as the agent's: root may change
  // anything anyway (an agent of another user then cannot write there,
  // which fails as it always did).
  result.agentsOnly = unsafe.empty() && agentOrRoot(last.st_uid) && shut;
  result.holdsOwn =
      unsafe.empty() && agentOrRoot(last.st_uid) && (shut || (last.st_mode & S_ISVTX) != 0);
  if (!unsafe.empty()) {
    result.why = unsafe;
  } else if (!agentOrRoot(last.st_uid)) {
    result.why = "owned by uid " + std::to_string(last.st_uid);
  } else if (!shut) {
    result.why = "mode " + modeText(last.st_mode);
  }
  return result;
}

StateSettlement settleStateDirectory(const std::string& tempPath, const std::string& iniPath,
                                     const std::string& ownName) {
  StateSettlement s;
  s.path = tempPath;
  const DirectoryExposure temp = examineDirectory(tempPath);
  s.recordDirectory = parentOf(normalPath(iniPath));
  const DirectoryExposure config = examineDirectory(s.recordDirectory);
  const std::string recordName = ownName + ".state";
  Record earlier;
  const bool known = config.agentsOnly && readRecord(s.recordDirectory, recordName, earlier);
  // Where nobody else may change it, the temporary path keeps the state.
  if (temp.agentsOnly) {
    if (known) {
      s.leftBehind.push_back(earlier.path + "|the temporary directory is the agent's alone");
      ::unlink(joined(s.recordDirectory, recordName).c_str());
    }
    return s;
  }
  s.shared = true;
  // One that cannot be walked (someone's file or link in its place, a
  // missing mount) holds no state either.
  s.why = temp.examined ? temp.why : "it cannot be used: " + temp.why;
  if (!config.agentsOnly) {
    s.recorded = false;
    s.recordWhy = config.why;
  }
  // In a directory others may write, the agent's own directory stays its
  // own only where nobody can rename it away (root's sticky /tmp); else it
  // lies beside the ini file, when that is the agent's alone.
  const std::string base =
      temp.holdsOwn || !config.agentsOnly ? normalPath(tempPath) : s.recordDirectory;
  const sys::FdGuard held(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (held.get() < 0) {
    s.failure = base + ": " + platform::describeErrno(errno);
    return s;
  }
  if (known) {
    const std::string why = notRecorded(held.get(), base, earlier);
    if (why.empty()) {
      s.path = earlier.path;
      return s;
    }
    if (why != "gone") s.leftBehind.push_back(earlier.path + "|" + why);
  }
  const std::string stem = (ownName.empty() ? std::string("jxagent") : ownName) + "_state.";
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string name = stem + randomName();
    if (::mkdirat(held.get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // taken: another name
      s.failure = joined(base, name) + ": " + platform::describeErrno(errno);
      return s;
    }
    const sys::FdGuard made(
        ::openat(held.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (made.get() < 0 || ::fstat(made.get(), &st) != 0 || st.st_uid != ::geteuid() ||
        ::fchmod(made.get(), 0700) != 0) {
      s.failure = joined(base, name) + ": replaced after it was made";
      return s;
    }
    s.path = joined(base, name);
    if (s.recorded) {
      Record record;
      record.path = s.path;
      record.device = st.st_dev;
      record.inode = st.st_ino;
      const std::string why = writeRecord(s.recordDirectory, recordName, record);
      if (!why.empty()) {
        s.recorded = false;
        s.recordWhy = why;
      }
    }
    return s;
  }
  s.failure = base + ": every name tried was taken";
  return s;
}

bool settleAgentState(AgentContext& context, std::string* failure) {
  const auto insert = [](std::string text) {
    std::replace(text.begin(), text.end(), '|', '/');  // a bar would cut the inserts
    return text.substr(0, 400) + "|";
  };
  const std::string temp = context.tempPath.c_str();
  const StateSettlement s =
      settleStateDirectory(temp, context.iniPath.c_str(), context.ownName().c_str());
  if (!s.failure.empty()) {
    if (failure != nullptr) {
      *failure = "The agent's own directory in the temporary directory '" + temp +
                 "' ([VARIABLES] JX_EX_PATH_TEMP, which other users may change: " + s.why +
                 ") cannot be made: " + s.failure + ".";
    }
    return false;
  }
  context.statePath = tstring(s.path.c_str());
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
  return agent->statePath.empty() ? agent->tempPath : agent->statePath;
}

}  // namespace jx7
