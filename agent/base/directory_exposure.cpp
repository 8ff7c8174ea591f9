#include "agent/base/directory_exposure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>
#include <string_view>
#include <vector>

#include "agent/base/fd_guard.h"
#include "platform/errors.h"

namespace jx7 {

namespace {

constexpr int kMaxLinks = 40;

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

std::string joined(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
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

}  // namespace

std::string ownerAndMode(const struct stat& st) {
  return "uid " + std::to_string(st.st_uid) + ", mode " + modeText(st.st_mode);
}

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

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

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
  result.replaceable = unsafe;
  result.owner = last.st_uid;
  result.mode = last.st_mode;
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

}  // namespace jx7
