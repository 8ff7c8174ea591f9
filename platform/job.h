// Process containment: named jobs that hold a whole process tree.
//
// A job is a directory under the job root (a setting) named after the job.
// Its one start runs the keeper program (jxkeeper) in a session of its own
// (the caller's child until it ends, reaped by later job calls; it outlives
// the caller), which starts the job's process without copying its own image
// and stays its subreaper: it reaps that process and every orphaned descendant and records
// the exit status and CPU times in the job's status file, so that any process
// (a restarted agent, the job messenger) can open the job by name, wait for
// its end and read the result. Where a writable cgroup2 hierarchy exists the
// job also gets a cgroup, which holds the tree for accounting and kill;
// elsewhere the keeper's process tree does.
//
// The job's process is started suspended: it sets up its session, its
// placement into the job, its identity, directory and standard handles,
// checks its program, reports readiness and waits at a gate until
// resumeProcess() lets it run its program.
//
// Lifetime: the directory lasts while a handle (Job) is open or the keeper
// runs, and after the end until an agent has read the ended status; the last
// handle that closes after that removes it. A record nobody read is removed by
// sweepJobs once it is old. Only the agent's user holds a job: a handle that
// the job's own user opens (its processes, the job messenger) reads the
// status and holds nothing; the records are the agent's user's and the job's
// group's alone, any other user is refused. Functions return the system's
// codes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/thread_identity.h"

namespace platform {

// Where job directories live. Default: defaultJobRoot(""). Set at start,
// before jobs are made.
void setJobRoot(const std::string& path);
std::string jobRoot();
// The job root of a named owner (an agent) that no setting names: a root of
// its own, /run/jx7/jobs/<owner> for root, else a private one:
// $XDG_RUNTIME_DIR/jx7/jobs/<owner> when the runtime directory is usable (a
// directory of this user, mode 0700, no link), else /tmp/jx7-jobs-<uid>-<owner>
// (the owner's name escaped like a job's), so that the records of several
// owners on one host never meet and each finds its own after a restart.
// An empty name gives the plain default.
std::string defaultJobRoot(const std::string& owner);
// setJobRoot(defaultJobRoot(owner)), marked private where it is (not root):
// prepareJobRoot then makes it 0700 and refuses it unless it is this user's.
void setDefaultJobRoot(const std::string& owner);
// Makes the job root when it is missing and checks it: a directory of this
// process's user, not reached through a link; a private root (below the
// runtime directory or /tmp) with mode 0700, made so with its directories
// below that base. Done at start, so that a root another user took first
// fails the start with one line instead of every job with 5. 0, or the
// code with `failure` naming the path and the cause.
SystemError prepareJobRoot(std::string* failure);
// Whether the prepared job root keeps a record that is the agent's user's
// alone (a directory 0700, a file 0600, as the keeper leaves them where no
// access-control entry can share them) from every other user. Probed with a
// directory and record of that kind under a name nobody else holds, removed
// after: read with the file-system identity of an account that is not the
// agent's user (65534; root alone may take it), else, without that
// privilege, by the modes the file system shows. False where its file
// system ignores the modes (a FUSE mount that shows and grants modes of its
// own, such as bindfs --perms=a+rX), with `seen` saying what gave it away;
// true also where the root cannot be probed (its jobs' starts then fail).
bool jobRootKeepsRecordsPrivate(std::string* seen);

// Where job cgroups are made; "" turns cgroup containment off. Without a
// call, the first writable cgroup2 hierarchy is used, below the process's own
// cgroup, in "jx7.jobs" (detectCgroupRoot).
void setCgroupRoot(const std::string& path);
std::string cgroupRoot();
std::string detectCgroupRoot();

// The keeper program. Default: "jxkeeper" in the directory of the running
// program (/proc/self/exe), where it is installed beside jxagent. A start
// whose keeper cannot be run fails with 126 (ERROR_MOD_NOT_FOUND).
void setKeeperProgram(const std::string& path);
std::string keeperProgram();
// The keeper of jobs with a PAM session: keeperProgram() with "-session"
// appended (linked with PAM, so not static).
std::string sessionKeeperProgram();

// The variable through which a job's processes learn the job root (the job
// messenger opens its job there).
inline constexpr const char* kJobRootVariable = "JX7_JOB_ROOT";

// What to start. The program is run with execve: a name without '/' is
// searched in PATH (of the process's environment). The environment gets
// JX7_JOB_ROOT=<job root> in addition.
struct StartRequest {
  std::string program;
  std::vector<std::string> arguments;     // argv, argv[0] included
  bool inheritEnvironment = true;         // the caller's environment, else `environment`
  std::vector<std::string> environment;   // "NAME=value"
  std::string directory;                  // empty: the caller's
  std::string requiredFile;               // a file the program reads; checked before the start
  int standardHandles[3] = {-1, -1, -1};  // -1: /dev/null
  // The identity to run with; without one the process runs as the caller's
  // process (a thread's own identity is not passed on).
  bool setIdentity = false;
  Identity identity;
  // With a user: a PAM session of that account under the service for the
  // job's life (the keeper opens it, with the account's credentials, before
  // the process starts, and closes it once no process of the job is left;
  // the process takes its limits, groups and environment). The start then
  // runs the session keeper. A refused session fails the start with 1326.
  std::string sessionService;
  std::string sessionUser;
};

// The job's recorded state, as its keeper wrote it.
struct JobStatus {
  bool started = false;  // the keeper has run
  bool ended = false;    // no process is left and the keeper has finished
  int mainPid = 0;
  bool mainEnded = false;
  int exitCode = -1;  // of the job's process: its exit status, 128 + signal, or a termination code
  std::int64_t mainUserUs = 0,
               mainKernelUs = 0;          // CPU of the job's process and its reaped children
  std::int64_t userUs = 0, kernelUs = 0;  // CPU of every reaped process of the job
  int reaped = 0;                         // processes the keeper reaped
  std::int64_t pageFaults = 0;            // of the reaped processes
  std::int64_t ioOperations = 0;          // read and write calls of the reaped processes
  std::int64_t endTime = 0;               // Unix milliseconds, when ended
  std::int64_t uid = -1;                  // the job's user; -1: not recorded (an older keeper)
};

// CPU and process counts of a job, its running processes included.
struct JobAccounting {
  std::int64_t userUs = 0, kernelUs = 0;
  int activeProcesses = 0;
  int totalProcesses = 0;
  std::int64_t pageFaults = 0;    // minor + major
  std::int64_t ioOperations = 0;  // read and write calls (syscr + syscw)
};

// A process started suspended: its id, the gate that lets it run and the
// pipe through which it reports the outcome of its exec.
struct SuspendedProcess {
  int pid = -1;
  int gate = -1;
  int report = -1;
};

class Job {
 public:
  Job() noexcept = default;
  ~Job() { close(); }
  Job(Job&& other) noexcept;
  Job& operator=(Job&& other) noexcept;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Creates the job; 183 while a job of that name is open or running (an
  // ended one of that name is replaced). 5 when the job root belongs to
  // another user.
  static SystemError create(const std::string& name, Job& out);
  // Opens an existing job; 2 when there is none. Opened by another user
  // than the agent's, the handle reads but holds nothing; 5 for a user who
  // may not enter the job's directory (nor root nor the job's user).
  static SystemError open(const std::string& name, Job& out);
  // Opens an existing job to read its status, processes and counters only:
  // takes no lock, holds nothing and marks nothing, whoever calls it (a
  // reader that is stopped at any instant delays no agent and no keeper);
  // 5 for a user who may not enter the job's directory.
  static SystemError openForReading(const std::string& name, Job& out);
  // Another handle to the same job. Handles of one job in this process share
  // its open hold, its keeper and its ended status: a duplicate costs no
  // file work, and the last of them does what closing a handle does.
  SystemError duplicate(Job& out) const;

  bool isOpen() const noexcept { return !directory_.empty(); }
  const std::string& name() const noexcept { return name_; }
  const std::string& directory() const noexcept { return directory_; }
  // The job's cgroup directory; empty when the keeper alone holds the tree.
  const std::string& cgroup() const noexcept { return cgroup_; }

  // Starts the job's process suspended (one start per job: 170 after the
  // first). On success the process waits at its gate (resumeProcess).
  SystemError start(const StartRequest& request, SuspendedProcess& out);

  // Reading an ended status lets the last handle remove the job.
  SystemError status(JobStatus& out) const;
  // Waits until the job has ended, or only its process (forMainProcess), at
  // most timeoutMs (-1: no limit); 258 on time-out.
  SystemError wait(bool forMainProcess, int timeoutMs) const;
  // Kills every process of the job; the job's process ends with exitCode.
  SystemError terminate(int exitCode) const;
  // Kills the job's process alone; it ends with exitCode.
  SystemError terminateMain(int exitCode) const;
  // The ids of the job's running processes.
  SystemError processIds(std::vector<int>& out) const;
  SystemError accounting(JobAccounting& out) const;

  // The job module's record of what the job messenger reported: a file of
  // the job's directory that only the agent's user reads and writes (0600),
  // opened for reading and writing without following a link; with `create`
  // made (O_EXCL) when it is missing. A name there that is no regular file
  // of this user's with one link is refused (5); 2 when there is none and
  // none was made. `fd` (close-on-exec) is the caller's. The record goes
  // with the job's other files.
  SystemError openReportRecord(bool create, int& fd) const;

  // Closes this handle; the last one removes the job once its keeper ended
  // and its ended status was read (or it never started).
  void close() noexcept;
  // Nobody here will read the job's end: the job is settled as if it had
  // been read, so the last handle removes it once its keeper has ended, or
  // leaves it marked for the keeper to remove at its end.
  void discard() noexcept;

 private:
  // What the handles of one job in this process share: the hold on the
  // holder file, the keeper's pidfd, the ended status once read.
  struct Shared;
  // The keeper's pidfd, -1 when it is gone; `check` looks whether it still runs.
  int keeper(int* pid, bool check) const;
  void keeperEnded() const noexcept;

  std::string name_;
  std::string directory_;
  std::string cgroup_;
  std::shared_ptr<Shared> shared_;

 public:
  // The keeper's pidfd, readable once the keeper has ended (a watcher of
  // many jobs polls it); owned by the job's handles, valid while one is
  // open. -1 when the keeper is gone or the job never started.
  int keeperDescriptor() const;
};

// Lets a suspended process run its program. Returns once the program runs, or
// the error of its exec (the process then ends). Closes both descriptors.
SystemError resumeProcess(SuspendedProcess& process);
// Drops a suspended process without running it: it ends.
void abandonProcess(SuspendedProcess& process) noexcept;

// Removes the records of jobs whose keeper is gone, which no handle holds and
// whose status (or, never started, whose directory) is older than
// `maxAgeSeconds`: ended jobs nobody read, left by an agent that went away.
// A directory that is a job root itself (one with a root lock: another
// owner's root below this one) is no record and stays.
// The job module calls it at open with [GLOBAL] job_keep_days.
SystemError sweepJobs(std::int64_t maxAgeSeconds, int* removed = nullptr);

}  // namespace platform
