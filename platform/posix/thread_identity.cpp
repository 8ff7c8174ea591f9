#include "platform/thread_identity.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

// The groups the thread had before its first switch; valid while switched.
thread_local bool t_switched = false;
thread_local std::vector<gid_t> t_ownGroups;

std::vector<gid_t> currentGroups() {
  for (;;) {
    long n = syscall(SYS_getgroups, 0, nullptr);
    if (n < 0) return {};
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    long got = syscall(SYS_getgroups, n, groups.data());
    if (got >= 0) {
      groups.resize(static_cast<std::size_t>(got));
      return groups;
    }
    if (errno != EINVAL) return {};  // EINVAL: the list grew meanwhile
  }
}

uid_t currentFsuid() { return static_cast<uid_t>(syscall(SYS_setfsuid, -1)); }
gid_t currentFsgid() { return static_cast<gid_t>(syscall(SYS_setfsgid, -1)); }

// setfsuid reports no error: the id is checked afterwards.
bool setFsuid(uid_t uid) {
  syscall(SYS_setfsuid, uid);
  return currentFsuid() == uid;
}
bool setFsgid(gid_t gid) {
  syscall(SYS_setfsgid, gid);
  return currentFsgid() == gid;
}
bool setGroups(const std::vector<gid_t>& groups) {
  return syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) == 0;
}

// Applies an identity; the user goes last on the way out (it drops the file
// capabilities) and first on the way back.
bool apply(const Identity& id, bool towardsOwn) {
  if (towardsOwn) return setFsuid(id.uid) && setFsgid(id.gid) && setGroups(id.groups);
  return setGroups(id.groups) && setFsgid(id.gid) && setFsuid(id.uid);
}

}  // namespace

Identity threadIdentity() { return Identity{currentFsuid(), currentFsgid(), currentGroups()}; }

Identity processIdentity() {
  Identity id{geteuid(), getegid(), {}};
  id.groups = t_switched ? t_ownGroups : currentGroups();
  return id;
}

bool threadIdentitySwitched() { return t_switched; }

SystemError setThreadIdentity(const Identity& identity) {
  Identity own = processIdentity();
  if (identity == own) return revertThreadIdentity();
  Identity before = threadIdentity();
  if (!apply(identity, false)) {
    int err = errno != 0 ? errno : EPERM;
    apply(before, true);
    return SystemError{codeFromErrno(err), err};
  }
  if (!t_switched) {
    t_ownGroups = own.groups;
    t_switched = true;
  }
  return SystemError{};
}

SystemError revertThreadIdentity() {
  if (!t_switched) return SystemError{};
  Identity own = processIdentity();
  if (!apply(own, true)) {
    int err = errno != 0 ? errno : EPERM;
    return SystemError{codeFromErrno(err), err};
  }
  t_switched = false;
  return SystemError{};
}

StartIdentity identityForNewThread() {
  if (!t_switched) return StartIdentity{};
  return StartIdentity{true, processIdentity()};
}

SystemError beginThreadIdentity(const StartIdentity& start) {
  if (!start.reset) return SystemError{};
  if (!apply(start.own, true)) {
    int err = errno != 0 ? errno : EPERM;
    return SystemError{codeFromErrno(err), err};
  }
  return SystemError{};
}

}  // namespace platform
