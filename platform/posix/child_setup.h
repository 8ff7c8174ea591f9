// The set-up of a started process between fork and exec, shared by every
// start of a program: a new session, default signal dispositions and an
// empty signal mask, optionally the placement into a cgroup, the identity,
// the working directory, a required file, the program, the standard handles
// (and one extra descriptor as 3), every other descriptor closed, then
// optionally a readiness report and a gate, and the exec. A failing step is
// reported through a pipe as the step and its errno; the starting process
// turns that into the system's code (childFailureCode).
//
// runChild runs in the forked child: only async-signal-safe calls, no heap,
// no locks, no trace. Everything it reads was prepared before the fork
// (ChildProgram owns the texts the plan points to). Private to platform/.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
};

// What the child writes to the report pipe; one atomic pipe write each.
struct Report {
  std::int32_t kind;  // 'R': waiting at the gate (value: pid); 'E': failed (value: errno)
  std::int32_t value;
  std::int32_t step;  // for 'E'
};
inline constexpr std::int32_t kReady = 'R';
inline constexpr std::int32_t kFailed = 'E';

// Plain data for the child; every pointer points into memory that stays
// valid until the exec (the parent's copy is the child's after fork).
struct Plan {
  const char* cgroupProcs = nullptr;  // "cgroup.procs" to write the pid to first; null: none
  // Identity: the groups are always set (the forking thread may have had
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
};

// Everything a child start needs, owned before the fork: the program's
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

// In the parent: reads one report; 1 read, 0 end of file, -1 error.
int readReport(int fd, Report& out) noexcept;

// The system's code for a failed step (2 or 3 for a missing program by its
// path, 267 for a bad directory, 193 for a file that is no program, ...).
int childFailureCode(const Report& report, const ChildProgram& program,
                     const char* requiredFile = nullptr);

}  // namespace platform::child
