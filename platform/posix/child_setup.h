// The set-up of a started process between its clone and exec, shared by every
// start of a program: a new session, default signal dispositions and an
// empty signal mask, optionally the placement into a cgroup, the identity,
// the working directory, a required file, the program, the standard handles
// (and one extra descriptor as 3, passed ones as 4, 5, ...), every other
// descriptor closed, then
// optionally a readiness report and a gate, and the exec. A failing step is
// reported through a pipe as the step and its errno; the starting process
// turns that into the system's code (childFailureCode).
//
// runChild runs in the new child: only async-signal-safe calls, no heap,
// no locks, no trace. Everything it reads was prepared before the child was
// made (ChildProgram owns the texts the plan points to). startChild makes
// that child the cheap way: it shares the caller's memory until its exec
// (clone with CLONE_VM | CLONE_VFORK, as posix_spawn does), so no page is
// copied, and it keeps its state on its own stack. Private to platform/.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/spawn.h"
#include "platform/thread_identity.h"

namespace platform::child {

// The step at which a start failed.
enum Step : std::int32_t {
  kStepPlacement = 1,  // joining the cgroup
  kStepIdentity,       // groups, group, user
  kStepDirectory,      // the working directory
  kStepRequiredFile,   // a file the program reads
  kStepProgram,        // no candidate may be executed (ENOENT or EACCES)
  kStepHandles,        // /dev/null or a standard handle could not be set
  kStepExec,           // execve itself
  kStepKeeper,         // a job's keeper could not keep it (its lock, its record, its clone)
  kStepCredentials,    // the session keeper's pam_setcred (value: PAM's code)
  kStepSession,        // the session keeper's pam_open_session (value: PAM's code)
};

inline constexpr int kFirstPassedHandle = platform::kFirstPassedHandle;
inline constexpr int kMaxPassedHandles = platform::kMaxPassedHandles;

// What the child writes to the report pipe; one atomic pipe write each.
struct Report {
  std::int32_t kind;  // 'R': waiting at the gate (value: pid); 'E': failed (value: errno)
  std::int32_t value;
  std::int32_t step;  // for 'E'
};
inline constexpr std::int32_t kReady = 'R';
inline constexpr std::int32_t kFailed = 'E';

// Plain data for the child; every pointer points into memory that stays
// valid until the exec (the child shares the parent's memory until then).
struct Plan {
  const char* cgroupProcs = nullptr;  // "cgroup.procs" to write the pid to first; null: none
  // Identity: the groups are always set (the starting thread may have had
  // groups of its own); uid and gid only with setIds. Without setIds the
  // file-system ids go back to the process's effective ones.
  const gid_t* groups = nullptr;
  std::size_t groupCount = 0;
  bool setIds = false;
  uid_t uid = 0;
  gid_t gid = 0;
  const char* directory = nullptr;          // null or empty: the caller's
  const char* requiredFile = nullptr;       // null or empty: none
  const char* const* candidates = nullptr;  // program paths to try, in order
  std::size_t candidateCount = 0;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int handles[3] = {-1, -1, -1};  // -1: /dev/null
  int extraHandle = -1;           // given as descriptor 3; -1: none
  // Descriptors given as kFirstPassedHandle, kFirstPassedHandle + 1, ...
  // (at most kMaxPassedHandles; a listening socket the child takes over).
  const int* passedHandles = nullptr;
  int passedCount = 0;
  // -1, or a descriptor from which one byte is read before the first report
  // (readiness or failure); at its end of file the child ends without one.
  // A job's keeper gives its word there once the job's record names the child.
  int reportAfter = -1;
  // Signals whose dispositions the child sets back to the default, bit
  // (signal - 1): all of them unless the starter knows which differ (a job's
  // keeper ignores or catches only a few; one call per signal is dear).
  std::uint64_t resetSignals = ~std::uint64_t{0};
};

// Everything a child start needs, owned before the start: the program's
// candidate paths (a name without '/' is searched in the PATH of the
// environment), argv and envp as pointer arrays.
class ChildProgram {
 public:
  // `arguments` empty: argv is the program alone.
  ChildProgram(const std::string& program, std::vector<std::string> arguments,
               std::vector<std::string> environment);
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  // Fills the plan's program, argument and environment pointers.
  void fill(Plan& plan) const;
  const std::string& program() const noexcept { return program_; }
  bool hasSlash() const noexcept { return program_.find('/') != std::string::npos; }

 private:
  std::string program_;
  std::vector<std::string> candidates_, arguments_, environment_;
  std::vector<const char*> candidatePointers_;
  std::vector<char*> argv_, envp_;
};

// In the child: the set-up in the order above. With a gate (>= 0) it sends
// kReady and waits until a byte arrives (end of file: _exit(1)); without one
// it execs at once. On failure it reports kFailed and ends with 127. The
// report descriptor should be close-on-exec, so that its end of file tells
// the parent that the exec happened.
[[noreturn]] void runChild(const Plan& plan, int report, int gate) noexcept;

// Starts a child that runs `before` (when given) and then runChild, and
// returns its pid (-1 with errno when none could be made). The child shares
// this process's memory and the calling thread waits until it has executed
// its program or ended: nothing the child waits for (the report's reader, the
// gate) may depend on this thread going on. `before` runs first in the child,
// under the same rules as runChild; it returns 0 or an errno, which fails the
// start as a keeper's step (kStepKeeper). With `pidfd`, a pidfd of the child
// (close-on-exec) is stored there.
pid_t startChild(const Plan& plan, int report, int gate, int (*before)(void*) = nullptr,
                 void* beforeArg = nullptr, int* pidfd = nullptr) noexcept;

// The soft descriptor limit each child starts with (0: the caller's, as it
// is): a process that raised its own gives its children back the one it was
// given (platform::raiseDescriptorLimit). Set before any thread.
void setChildDescriptorLimit(std::uint64_t soft) noexcept;
// In the child (async-signal-safe): sets that soft limit, if any. runChild
// calls it first; a child of another kind (the job keeper's) calls it itself.
void restoreDescriptorLimit() noexcept;

// The clone under startChild, for a child of another kind: `entry` runs in a
// new process that shares this one's memory until it executes a program or
// ends (it must do one of them), on a region of the calling thread's stack,
// with every signal blocked (dispositions are the caller's until the exec).
// The calling thread waits until then. Only async-signal-safe calls in
// `entry`. The pid, or -1 with errno; with `pidfd`, a pidfd of the child.
pid_t cloneVfork(int (*entry)(void*), void* arg, int* pidfd = nullptr) noexcept;

// The plan's identity: the groups always, uid and gid with `setIds`. The
// plan points into `id`, which must stay valid until the start.
void setIdentity(Plan& plan, const Identity& id, bool setIds) noexcept;

// One report, as the child writes it (also for a keeper's own failure).
void sendReport(int fd, std::int32_t kind, std::int32_t value, std::int32_t step) noexcept;
// In the parent: reads one report; 1 read, 0 end of file, -1 error.
int readReport(int fd, Report& out) noexcept;

// The system's code for a failed step (2 or 3 for a missing program by its
// path, 267 for a bad directory, 193 for a file that is no program, 170 for
// a job whose keeper is already there, ...).
int childFailureCode(const Report& report, const ChildProgram& program,
                     const char* requiredFile = nullptr);
int childFailureCode(const Report& report, const char* program, const char* requiredFile);

// Small helpers that use no heap, for the child and for a job's keeper.
bool writeAll(int fd, const void* data, std::size_t len) noexcept;
// Closes every descriptor but those in `keep` (-1 entries ignored; sorts `keep`).
void closeAllExcept(int* keep, int count) noexcept;

}  // namespace platform::child
