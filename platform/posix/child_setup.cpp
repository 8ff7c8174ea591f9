#include "platform/posix/child_setup.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/errors.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace platform::child {

bool writeAll(int fd, const void* data, std::size_t len) noexcept {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

void sendReport(int fd, std::int32_t kind, std::int32_t value, std::int32_t step) noexcept {
  Report r{kind, value, step};
  writeAll(fd, &r, sizeof r);
}

void closeAllExcept(int* keep, int count) noexcept {
  std::sort(keep, keep + count);
  unsigned from = 0;
  for (int i = 0; i < count; ++i) {
    if (keep[i] < 0) continue;
    unsigned fd = static_cast<unsigned>(keep[i]);
    if (fd > from) syscall(SYS_close_range, from, fd - 1, 0);
    from = fd + 1;
  }
  syscall(SYS_close_range, from, ~0u, 0);
}

namespace {

// Written once before any thread; read by children, which share the memory.
std::atomic<std::uint64_t> g_childSoftLimit{0};

}  // namespace

void setChildDescriptorLimit(std::uint64_t soft) noexcept {
  g_childSoftLimit.store(soft, std::memory_order_relaxed);
}

void restoreDescriptorLimit() noexcept {
  const std::uint64_t soft = g_childSoftLimit.load(std::memory_order_relaxed);
  if (soft == 0) return;
  // The system call itself (the kernel's layout: two 64-bit values), no
  // library code between clone and exec.
  struct {
    std::uint64_t soft, hard;
  } limit{};
  if (syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) != 0) return;
  if (soft >= limit.soft) return;
  limit.soft = soft;
  syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &limit, nullptr);
}

namespace {

// The child's state. It lives on the child's own stack: a child that shares
// its parent's memory (startChild) must write nothing the parent, or the
// child of another thread of the parent, may read at the same time.
struct ChildState {
  int report;
  int reportAfter;  // Plan::reportAfter; -1 once read
};

// False when the word did not come: the child ends without a report.
bool mayReport(ChildState& cs) noexcept {
  if (cs.reportAfter < 0) return true;
  char c = 0;
  ssize_t n;
  do {
    n = ::read(cs.reportAfter, &c, 1);
  } while (n < 0 && errno == EINTR);
  ::close(cs.reportAfter);
  cs.reportAfter = -1;
  return n == 1;
}

[[noreturn]] void fail(ChildState& cs, Step step, int err) noexcept {
  if (mayReport(cs)) sendReport(cs.report, kFailed, err, step);
  _exit(127);
}

void resetSignals(std::uint64_t which) noexcept {
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG && sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP || (which & (std::uint64_t{1} << (sig - 1))) == 0)
      continue;
    sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool sameGroups(const Plan& p) noexcept {
  gid_t current[256];
  long n = syscall(SYS_getgroups, 256, current);
  if (n != static_cast<long>(p.groupCount)) return false;
  for (long i = 0; i < n; ++i) {
    if (current[i] != p.groups[i]) return false;
  }
  return true;
}

// A descriptor for the standard handle, extra or passed slot, at `above`
// or higher (above the targets) so that no copy overwrites another source.
int copyAbove(int src, int above, ChildState& cs) noexcept {
  bool opened = false;
  if (src < 0) {
    src = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (src < 0) fail(cs, kStepHandles, errno);
    opened = true;
  }
  int copy = ::fcntl(src, F_DUPFD_CLOEXEC, above);
  if (copy < 0) fail(cs, kStepHandles, errno);
  if (opened) ::close(src);
  return copy;
}

}  // namespace

ChildProgram::ChildProgram(const std::string& program, std::vector<std::string> arguments,
                           std::vector<std::string> environment)
    : program_(program), arguments_(std::move(arguments)), environment_(std::move(environment)) {
  if (arguments_.empty()) arguments_.push_back(program_);
  for (std::string& a : arguments_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (std::string& e : environment_) envp_.push_back(e.data());
  envp_.push_back(nullptr);

  if (hasSlash()) {
    candidates_.push_back(program_);
  } else {
    std::string path;
    for (const std::string& e : environment_) {
      if (e.compare(0, 5, "PATH=") == 0) path = e.substr(5);
    }
    if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
    std::size_t from = 0;
    for (;;) {
      std::size_t colon = path.find(':', from);
      std::string dir =
          path.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
      candidates_.push_back((dir.empty() ? std::string(".") : dir) + "/" + program_);
      if (colon == std::string::npos) break;
      from = colon + 1;
    }
  }
  for (const std::string& c : candidates_) candidatePointers_.push_back(c.c_str());
}

void setIdentity(Plan& plan, const Identity& id, bool setIds) noexcept {
  plan.groups = id.groups.data();
  plan.groupCount = id.groups.size();
  plan.setIds = setIds;
  plan.uid = id.uid;
  plan.gid = id.gid;
}

void ChildProgram::fill(Plan& plan) const {
  plan.candidates = candidatePointers_.data();
  plan.candidateCount = candidatePointers_.size();
  plan.argv = argv_.data();
  plan.envp = envp_.data();
}

void runChild(const Plan& p, int report, int gate) noexcept {
  restoreDescriptorLimit();
  resetSignals(p.resetSignals);
  ::setsid();
  // The report and the gate must not sit where the handles go (0-3 and the
  // passed ones).
  const int passed = p.passedHandles == nullptr
                         ? 0
                         : (p.passedCount < kMaxPassedHandles ? p.passedCount : kMaxPassedHandles);
  const int top = passed > 0 ? kFirstPassedHandle + passed : 4;
  if (report < top) report = ::fcntl(report, F_DUPFD_CLOEXEC, top);
  if (gate >= 0 && gate < top) gate = ::fcntl(gate, F_DUPFD_CLOEXEC, top);
  ChildState cs{report, p.reportAfter};
  if (cs.reportAfter >= 0 && cs.reportAfter < top) {
    cs.reportAfter = ::fcntl(cs.reportAfter, F_DUPFD_CLOEXEC, top);
  }

  // Placement first, while the process may still write the cgroup.
  if (p.cgroupProcs != nullptr) {
    int fd = ::open(p.cgroupProcs, O_WRONLY | O_CLOEXEC);
    char digits[16];
    int n = 0;
    char text[16];
    for (unsigned v = static_cast<unsigned>(getpid()); v != 0 || n == 0; v /= 10) {
      digits[n++] = static_cast<char>('0' + v % 10);
    }
    for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    if (fd < 0 || !writeAll(fd, text, static_cast<std::size_t>(n))) {
      fail(cs, kStepPlacement, errno);
    }
    ::close(fd);
  }

  // Identity: groups, group, user (a starting thread may have acted as
  // another user on its own: its file-system ids go back too).
  if (!sameGroups(p) &&
      syscall(SYS_setgroups, p.groupCount, p.groupCount == 0 ? nullptr : p.groups) != 0) {
    fail(cs, kStepIdentity, errno);
  }
  if (p.setIds) {
    if (syscall(SYS_setresgid, p.gid, p.gid, p.gid) != 0) fail(cs, kStepIdentity, errno);
    if (syscall(SYS_setresuid, p.uid, p.uid, p.uid) != 0) fail(cs, kStepIdentity, errno);
  } else {
    syscall(SYS_setfsgid, getegid());
    syscall(SYS_setfsuid, geteuid());
  }

  if (p.directory != nullptr && p.directory[0] != '\0' && ::chdir(p.directory) != 0) {
    fail(cs, kStepDirectory, errno);
  }
  if (p.requiredFile != nullptr && p.requiredFile[0] != '\0' &&
      ::faccessat(AT_FDCWD, p.requiredFile, R_OK, AT_EACCESS) != 0) {
    fail(cs, kStepRequiredFile, errno);
  }

  // The program: the first candidate this identity may execute.
  const char* program = nullptr;
  int firstError = ENOENT;
  for (std::size_t i = 0; i < p.candidateCount; ++i) {
    struct stat st;
    if (::stat(p.candidates[i], &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || ::faccessat(AT_FDCWD, p.candidates[i], X_OK, AT_EACCESS) != 0) {
      firstError = EACCES;
      continue;
    }
    program = p.candidates[i];
    break;
  }
  if (program == nullptr) fail(cs, kStepProgram, firstError);

  // Handles: copies above the targets first, then into place.
  int slots = p.extraHandle >= 0 ? 4 : 3;
  int copies[4];
  int passedCopies[kMaxPassedHandles];
  for (int i = 0; i < 3; ++i) copies[i] = copyAbove(p.handles[i], top, cs);
  if (slots == 4) copies[3] = copyAbove(p.extraHandle, top, cs);
  for (int i = 0; i < passed; ++i) {
    if (p.passedHandles[i] < 0) fail(cs, kStepHandles, EBADF);
    passedCopies[i] = copyAbove(p.passedHandles[i], top, cs);
  }
  for (int i = 0; i < slots; ++i) {
    if (::dup2(copies[i], i) < 0) fail(cs, kStepHandles, errno);
  }
  for (int i = 0; i < passed; ++i) {
    if (::dup2(passedCopies[i], kFirstPassedHandle + i) < 0) fail(cs, kStepHandles, errno);
  }
  int keep[7 + kMaxPassedHandles] = {0, 1, 2, slots == 4 ? 3 : -1, report, gate, cs.reportAfter};
  for (int i = 0; i < kMaxPassedHandles; ++i)
    keep[7 + i] = i < passed ? kFirstPassedHandle + i : -1;
  closeAllExcept(keep, 7 + kMaxPassedHandles);

  if (gate >= 0) {
    if (!mayReport(cs)) _exit(1);
    sendReport(report, kReady, getpid(), 0);
    char go = 0;
    ssize_t n;
    do {
      n = ::read(gate, &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) _exit(1);  // dropped without a resume
    ::close(gate);
  }
  ::execve(program, p.argv, p.envp);
  fail(cs, kStepExec, errno);
}

namespace {

struct StartArgs {
  const Plan* plan;
  int report;
  int gate;
  int (*before)(void*);
  void* beforeArg;
};

int childEntry(void* data) {
  const StartArgs& a = *static_cast<const StartArgs*>(data);
  if (a.before != nullptr) {
    int err = a.before(a.beforeArg);
    if (err != 0) {
      sendReport(a.report, kFailed, err, kStepKeeper);
      _exit(127);
    }
  }
  runChild(*a.plan, a.report, a.gate);
}

}  // namespace

pid_t cloneVfork(int (*entry)(void*), void* arg, int* pidfd) noexcept {
  // The child runs on this region of the waiting thread's own stack: it is
  // mapped already, and free until the child has gone its own way.
  alignas(64) char stack[64 * 1024];
  // No handler of this process may run in the child: its set-up resets the
  // dispositions before it unblocks anything, an exec resets them anyway.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int flags = CLONE_VM | CLONE_VFORK | SIGCHLD;
  int fd = -1;
  if (pidfd != nullptr) flags |= CLONE_PIDFD;
  pid_t pid = ::clone(entry, stack + sizeof stack, flags, arg, &fd);
  int err = errno;
#if defined(__SANITIZE_ADDRESS__)
  // The child's frames marked parts of the region as they came and went;
  // it never returned through them.
  __asan_unpoison_memory_region(stack, sizeof stack);
#endif
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pidfd != nullptr) *pidfd = pid > 0 ? fd : -1;
  errno = err;
  return pid;
}

pid_t startChild(const Plan& plan, int report, int gate, int (*before)(void*), void* beforeArg,
                 int* pidfd) noexcept {
  StartArgs args{&plan, report, gate, before, beforeArg};
  return cloneVfork(childEntry, &args, pidfd);
}

int readReport(int fd, Report& out) noexcept {
  std::size_t got = 0;
  char* p = reinterpret_cast<char*>(&out);
  while (got < sizeof out) {
    ssize_t n = ::read(fd, p + got, sizeof out - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return got == 0 ? 0 : -1;
    got += static_cast<std::size_t>(n);
  }
  return 1;
}

int childFailureCode(const Report& report, const ChildProgram& program, const char* requiredFile) {
  return childFailureCode(report, program.program().c_str(), requiredFile);
}

int childFailureCode(const Report& report, const char* program, const char* requiredFile) {
  int err = report.value;
  switch (report.step) {
    case kStepDirectory:
      return err == ENOENT || err == ENOTDIR ? ERROR_DIRECTORY : codeFromErrno(err);
    case kStepRequiredFile:
      return codeFromErrnoForPath(err, requiredFile);
    case kStepProgram:
      if (err == EACCES) return ERROR_ACCESS_DENIED;
      return strchr(program, '/') != nullptr ? codeFromErrnoForPath(ENOENT, program)
                                             : ERROR_FILE_NOT_FOUND;
    case kStepHandles:
      return err == EBADF ? ERROR_INVALID_HANDLE : codeFromErrno(err);
    case kStepExec:
      return err == ENOEXEC ? ERROR_BAD_EXE_FORMAT : codeFromErrno(err);
    case kStepKeeper:
      return err == EWOULDBLOCK ? ERROR_BUSY : codeFromErrno(err);
    case kStepCredentials:
    case kStepSession:
      // The account may not have its session now: its logon fails.
      return ERROR_LOGON_FAILURE;
    default:
      return codeFromErrno(err);
  }
}

}  // namespace platform::child
