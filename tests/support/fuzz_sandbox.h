// Where a fuzz target may let the agent write and delete what the fuzzer's
// requests name. Run as root, enterFuzzSandbox() gives the process a mount
// namespace of its own whose world-writable directories (/tmp, /var/tmp,
// /dev/shm, /run/lock) are empty private tmpfs, and then the identity of
// "nobody": a request that names any path can then change nothing but files
// in those private directories, which go with the process. Run as another
// user it changes nothing (that user's rights are the limit).
//
// With `keepRoot` the process keeps root's identity, for targets whose
// requests only read (GETFILE), so that the agent's rules for root are what
// the fuzzer tries; the private directories still take what the agent
// itself writes.
//
// Call it first, before the target starts threads or opens files: the
// namespace and the identity are the calling thread's and those it starts.
// libFuzzer's corpus and artifact directories must lie outside those
// directories and be writable by "nobody".
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace jxtest {

inline void enterFuzzSandbox(bool keepRoot = false) {
  static bool entered = false;
  if (entered || ::geteuid() != 0) return;
  entered = true;
  uid_t uid = 65534;
  gid_t gid = 65534;
  if (const passwd* nobody = ::getpwnam("nobody")) {
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
  }
  // Without a namespace of its own, "nobody" still limits the damage to what
  // that user may change in the shared world-writable directories.
  if (::unshare(CLONE_NEWNS) == 0 &&
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
    for (const char* dir : {"/tmp", "/var/tmp", "/dev/shm", "/run/lock"}) {
      if (::access(dir, F_OK) == 0)
        ::mount("fuzz", dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    }
  } else {
    std::fprintf(stderr, "fuzz sandbox: no mount namespace, running as nobody only\n");
  }
  if (keepRoot) return;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
      ::setresuid(uid, uid, uid) != 0) {
    std::fprintf(stderr, "fuzz sandbox: cannot become nobody\n");
    std::abort();
  }
  // A change of identity makes the process undumpable: the sanitizers could
  // then neither read /proc/self nor stop its threads to look for leaks.
  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}

}  // namespace jxtest
