// Per-thread identity: the user, group and supplementary groups with which the
// calling thread reaches files, changed for that thread alone. This is how the
// agent acts as another user on one thread while its other threads go on as
// the agent: the raw setfsuid/setfsgid/setgroups system calls change only the
// calling thread (the C library's wrappers would change every thread).
#pragma once

#include <sys/types.h>

#include <vector>

#include "platform/errors.h"

namespace platform {

struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups

  bool operator==(const Identity& other) const = default;
};

// The identity the calling thread reaches files with now.
Identity threadIdentity();

// The process's own identity: its effective ids and the supplementary groups
// the calling thread had before its first switch.
Identity processIdentity();

// True while the calling thread acts with an identity of its own.
bool threadIdentitySwitched();

// Switches the calling thread to `identity` (groups, group, user, in that
// order). Needs the privilege to change ids; on failure the thread is back at
// the identity it had before the call.
SystemError setThreadIdentity(const Identity& identity);

// Takes the calling thread back to the process's own identity.
SystemError revertThreadIdentity();

// Linux gives a new thread the file-system ids and groups of the thread that
// creates it. The creator takes this before it starts a thread: the process's
// own identity when the creator acts as another user, else nothing.
struct StartIdentity {
  bool reset = false;
  Identity own;
};
StartIdentity identityForNewThread();
// The new thread's first step: back to the process's own identity when its
// creator was switched. On failure the thread's identity is unknown and it
// must not go on.
SystemError beginThreadIdentity(const StartIdentity& start);

}  // namespace platform
