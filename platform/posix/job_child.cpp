#include "platform/posix/job_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/errors.h"

namespace platform::jobfiles {
namespace {

void resetSignals() noexcept {
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// ENOENT means 3 when the directory of the path is missing, else 2.
int codeForPath(int err, const char* path) noexcept {
  if (err != ENOENT) return codeFromErrno(err);
  char dir[4096];
  std::size_t len = strnlen(path, sizeof dir - 1);
  memcpy(dir, path, len);
  dir[len] = '\0';
  char* slash = strrchr(dir, '/');
  if (slash == nullptr) return ERROR_FILE_NOT_FOUND;
  if (slash == dir)
    slash[1] = '\0';
  else
    *slash = '\0';
  struct stat st;
  return ::stat(dir, &st) == 0 ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

// The keeper's word that the job's record names this process; false when
// the keeper failed (and reported it). Set once in the forked process, which
// has a single thread.
int g_keeperReady = -1;
bool keeperRecorded() noexcept {
  if (g_keeperReady < 0) return true;
  char c = 0;
  ssize_t n;
  do {
    n = ::read(g_keeperReady, &c, 1);
  } while (n < 0 && errno == EINTR);
  ::close(g_keeperReady);
  g_keeperReady = -1;
  return n == 1;
}

[[noreturn]] void fail(int report, int code) noexcept {
  if (keeperRecorded()) sendReport(report, kReportError, code);
  _exit(127);
}

bool sameGroups(const Identity& id) noexcept {
  gid_t groups[256];
  long n = syscall(SYS_getgroups, 256, groups);
  if (n != static_cast<long>(id.groups.size())) return false;
  for (long i = 0; i < n; ++i) {
    if (groups[i] != id.groups[static_cast<std::size_t>(i)]) return false;
  }
  return true;
}

}  // namespace

void runJobProcess(const KeeperPlan& p, char* const* argv, char* const* envp, int report, int gate,
                   int keeperReady) noexcept {
  resetSignals();
  ::setsid();
  // The report, the gate and the keeper's word must not sit where the
  // standard handles go.
  if (report < 3) report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
  if (gate < 3) gate = ::fcntl(gate, F_DUPFD_CLOEXEC, 3);
  if (keeperReady < 3) keeperReady = ::fcntl(keeperReady, F_DUPFD_CLOEXEC, 3);
  g_keeperReady = keeperReady;

  // Placement first, while the process may still write the cgroup.
  if (!p.cgroupDir.empty()) {
    Text procs;
    procs.add(p.cgroupDir.c_str()).add("/cgroup.procs");
    int fd = ::open(procs.data, O_WRONLY | O_CLOEXEC);
    Text pid;
    pid.add(static_cast<std::int64_t>(getpid()));
    if (fd < 0 || !writeAll(fd, pid.data, pid.len)) fail(report, codeFromErrno(errno));
    ::close(fd);
  }

  // Identity: groups, group, user.
  const Identity& id = p.setIdentity ? p.identity : p.own;
  if (!sameGroups(id) && syscall(SYS_setgroups, id.groups.size(),
                                 id.groups.empty() ? nullptr : id.groups.data()) != 0) {
    fail(report, codeFromErrno(errno));
  }
  if (p.setIdentity) {
    if (syscall(SYS_setresgid, id.gid, id.gid, id.gid) != 0) fail(report, codeFromErrno(errno));
    if (syscall(SYS_setresuid, id.uid, id.uid, id.uid) != 0) fail(report, codeFromErrno(errno));
  }

  if (!p.directory.empty() && ::chdir(p.directory.c_str()) != 0) {
    fail(report, errno == ENOENT || errno == ENOTDIR ? ERROR_DIRECTORY : codeFromErrno(errno));
  }

  if (!p.requiredFile.empty() &&
      ::faccessat(AT_FDCWD, p.requiredFile.c_str(), R_OK, AT_EACCESS) != 0) {
    fail(report, codeForPath(errno, p.requiredFile.c_str()));
  }

  // The program: the first candidate this identity may execute.
  const char* program = nullptr;
  int firstError = ENOENT;
  for (const std::string& c : p.candidates) {
    struct stat st;
    if (::stat(c.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || ::faccessat(AT_FDCWD, c.c_str(), X_OK, AT_EACCESS) != 0) {
      firstError = EACCES;
      continue;
    }
    program = c.c_str();
    break;
  }
  if (program == nullptr) {
    int code = firstError == EACCES ? ERROR_ACCESS_DENIED
               : p.programHasSlash  ? codeForPath(ENOENT, p.candidates.front().c_str())
                                    : ERROR_FILE_NOT_FOUND;
    fail(report, code);
  }

  // Standard handles: copies above 2 first, so that none overwrites another.
  int copies[3];
  for (int i = 0; i < 3; ++i) {
    int src = p.handles[i];
    bool opened = false;
    if (src < 0) {
      src = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      opened = true;
      if (src < 0) fail(report, codeFromErrno(errno));
    }
    copies[i] = ::fcntl(src, F_DUPFD_CLOEXEC, 3);
    if (copies[i] < 0) fail(report, errno == EBADF ? ERROR_INVALID_HANDLE : codeFromErrno(errno));
    if (opened) ::close(src);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(copies[i], i) < 0) fail(report, codeFromErrno(errno));
  }
  int keep[] = {0, 1, 2, report, gate, g_keeperReady};
  closeAllExcept(keep, 6);

  if (!keeperRecorded()) _exit(1);
  sendReport(report, kReportReady, getpid());
  char go = 0;
  ssize_t n;
  do {
    n = ::read(gate, &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) _exit(1);  // dropped without a resume
  ::close(gate);

  ::execve(program, argv, envp);
  fail(report, errno == ENOEXEC ? ERROR_BAD_EXE_FORMAT : codeFromErrno(errno));
}

}  // namespace platform::jobfiles
