#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/child_setup.h"

namespace platform {
namespace {

void closeQuietly(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

std::int64_t spawnMonotonicMillis() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

SystemError spawnProcess(const SpawnRequest& request, SpawnedProcess& out) {
  out = SpawnedProcess{};
  if (request.passedHandles.size() > static_cast<std::size_t>(kMaxPassedHandles)) {
    return SystemError{ERROR_INVALID_PARAMETER, EINVAL};
  }
  child::ChildProgram program(request.program, request.arguments, request.environment);
  Identity own = request.setIdentity ? Identity{} : processIdentity();
  const Identity& id = request.setIdentity ? request.identity : own;
  child::Plan plan;
  program.fill(plan);
  child::setIdentity(plan, id, request.setIdentity);
  plan.directory = request.directory.c_str();
  for (int i = 0; i < 3; ++i) plan.handles[i] = request.standardHandles[i];
  plan.extraHandle = request.extraHandle;
  plan.passedHandles = request.passedHandles.data();
  plan.passedCount = static_cast<int>(request.passedHandles.size());

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return lastError();
  // Returns once the child has executed its program or failed; the pidfd
  // comes with it.
  int pidfd = -1;
  pid_t pid = child::startChild(plan, report[1], -1, nullptr, nullptr, &pidfd);
  SystemError startError = pid < 0 ? lastError() : SystemError{};
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return startError;
  }
  SystemError pidfdError = pidfd < 0 ? SystemError{ERROR_NOT_ENOUGH_MEMORY, ENOMEM} : SystemError{};

  child::Report r{};
  int got = child::readReport(report[0], r);
  ::close(report[0]);
  if (got == 1 && r.kind == child::kFailed) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    closeQuietly(pidfd);
    return SystemError{child::childFailureCode(r, program), r.value};
  }
  if (pidfd < 0) {
    // Not to be watched: end it rather than lose it.
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return pidfdError;
  }
  out.pid = pid;
  out.pidfd = pidfd;
  return SystemError{};
}

int reapProcess(int pidfd, ProcessExit& out) {
  out = ProcessExit{};
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return codeFromErrno(errno);
  if (info.si_pid == 0) return kStillActive;
  out.signaled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
  out.status = info.si_status;
  return 0;
}

int waitForProcessEnd(int pidfd, int timeoutMs) {
  std::int64_t deadline = timeoutMs < 0 ? -1 : spawnMonotonicMillis() + timeoutMs;
  for (;;) {
    int wait = -1;
    if (deadline >= 0) {
      std::int64_t left = deadline - spawnMonotonicMillis();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd pfd{pidfd, POLLIN, 0};
    int n = ::poll(&pfd, 1, wait);
    if (n > 0) return (pfd.revents & POLLNVAL) != 0 ? ERROR_INVALID_HANDLE : 0;
    if (n == 0) return WAIT_TIMEOUT;
    if (errno != EINTR) return codeFromErrno(errno);
  }
}

int openProcessHandle(int pid, int& pidfd) {
  pidfd = pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
  if (pidfd >= 0) return 0;
  return pid <= 0 || errno == ESRCH ? ERROR_INVALID_PARAMETER : codeFromErrno(errno);
}

int signalProcess(int pidfd, int signal) {
  if (syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) != 0) return codeFromErrno(errno);
  return 0;
}

}  // namespace platform
