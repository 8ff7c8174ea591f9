// A child process started without a job: the caller's own child, held by a
// pidfd (readable once the child has ended), reaped by the caller. This is
// how a program that watches its processes itself (the service manager)
// starts them; work the agent runs goes into jobs (job.h) instead.
//
// The child gets a new session, default signal dispositions and an empty
// signal mask, the identity, working directory and standard handles asked
// for, optionally one extra descriptor as 3 and passed ones as 4, 5, ...
// (a listening socket it takes over), and no other descriptor. The
// program is executed directly (no shell); a failure of any step before or
// of the exec itself comes back as the system's code.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/thread_identity.h"

namespace platform {

struct SpawnRequest {
  // A name without '/' is searched in the PATH of `environment` (default
  // /usr/local/bin:/usr/bin:/bin).
  std::string program;
  std::vector<std::string> arguments;     // argv, argv[0] included; empty: the program alone
  std::vector<std::string> environment;   // the child's whole environment, "NAME=value"
  std::string directory;                  // empty: the caller's
  int standardHandles[3] = {-1, -1, -1};  // -1: /dev/null
  int extraHandle = -1;                   // given to the child as descriptor 3; -1: none
  // Given to the child as descriptors kFirstPassedHandle, ... in this order
  // (at most kMaxPassedHandles).
  std::vector<int> passedHandles;
  // The identity to run with (needs the privilege); without one the child
  // runs as the process (a thread's own identity is not passed on).
  bool setIdentity = false;
  Identity identity;
};

inline constexpr int kFirstPassedHandle = 4;
inline constexpr int kMaxPassedHandles = 8;

struct SpawnedProcess {
  int pid = -1;
  int pidfd = -1;  // close-on-exec; the caller closes it
};

// Starts the program and returns once it runs (its exec succeeded), or the
// code of the failed step (the child is reaped then): 2 or 3 for a missing
// program, 5 for one that may not be executed, 193 for a file that is no
// program, 267 for a missing working directory, 6 for a bad handle, 87 for
// more passed handles than kMaxPassedHandles.
SystemError spawnProcess(const SpawnRequest& request, SpawnedProcess& out);

// How a child ended.
struct ProcessExit {
  bool signaled = false;
  int status = 0;  // the exit status, or the signal's number when signaled
};

inline constexpr int kStillActive = 259;

// Reaps the ended child of the pidfd without waiting: 0 and `out` set,
// kStillActive while it runs, or the code of the failure (128 when it is not
// this process's child or was reaped already).
int reapProcess(int pidfd, ProcessExit& out);
// Waits until the pidfd's process has ended, at most timeoutMs (-1: no
// limit); 0, or 258 on time-out. The process is not reaped.
int waitForProcessEnd(int pidfd, int timeoutMs);
// A pidfd for a running process of any parent (not reapable unless it is
// this process's child); 0, or 87 when there is no such process.
int openProcessHandle(int pid, int& pidfd);
// Sends a signal through the pidfd; 0 or the system's code.
int signalProcess(int pidfd, int signal);

}  // namespace platform
