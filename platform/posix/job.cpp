#include "platform/job.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/proc_table.h"

extern char** environ;

namespace platform {
namespace {

// ---------------------------------------------------------------------------
// Settings

std::mutex g_settingsLock;
std::string g_jobRoot;
std::string g_cgroupRoot;
bool g_cgroupRootSet = false;

// Files of a job directory.
constexpr const char* kHolder = "holder";           // shared-locked by every open handle
constexpr const char* kKeeperLock = "keeper.lock";  // locked by the running keeper
constexpr const char* kKeeper = "keeper";           // "<pid> <start ticks>" of the keeper
constexpr const char* kStatus = "status";           // the keeper's record
constexpr const char* kNote = "terminate";          // exit code asked for by a termination
constexpr const char* kCgroup = "cgroup";           // path of the job's cgroup
constexpr const char* kRootLock = ".lock";          // serialises creation and removal

// ---------------------------------------------------------------------------
// Small helpers that use no heap: the keeper and the job's process run them
// after fork.

struct Text {
  char data[768];
  std::size_t len = 0;
  Text& add(const char* s) noexcept {
    while (*s != '\0' && len + 1 < sizeof data) data[len++] = *s++;
    data[len] = '\0';
    return *this;
  }
  Text& add(std::int64_t v) noexcept {
    char digits[24];
    int n = 0;
    bool negative = v < 0;
    std::uint64_t u =
        negative ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (negative) digits[n++] = '-';
    while (n > 0 && len + 1 < sizeof data) data[len++] = digits[--n];
    data[len] = '\0';
    return *this;
  }
};

int retryClose(int fd) noexcept { return fd >= 0 ? ::close(fd) : 0; }

bool writeAll(int fd, const char* data, std::size_t len) noexcept {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// Replaces a file atomically: readers see the old or the new text, never a part.
bool writeFileAtomic(const char* path, const char* data, std::size_t len) noexcept {
  Text tmp;
  tmp.add(path).add(".tmp");
  int fd = ::open(tmp.data, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  ::fchmod(fd, 0644);  // readable by the job's own processes whatever the umask
  bool ok = writeAll(fd, data, len);
  ::close(fd);
  if (ok && ::rename(tmp.data, path) == 0) return true;
  ::unlink(tmp.data);
  return false;
}

bool parseInt(const char* p, std::int64_t& out) noexcept {
  while (*p == ' ') ++p;
  bool negative = *p == '-';
  if (negative) ++p;
  if (*p < '0' || *p > '9') return false;
  std::int64_t v = 0;
  while (*p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
  out = negative ? -v : v;
  return true;
}

// Closes every descriptor except those in `keep` (at most 8).
void closeAllExcept(const int* keep, int count) noexcept {
  int sorted[8];
  int n = 0;
  for (int i = 0; i < count && n < 8; ++i) {
    if (keep[i] >= 0) sorted[n++] = keep[i];
  }
  std::sort(sorted, sorted + n);
  unsigned from = 0;
  for (int i = 0; i < n; ++i) {
    unsigned fd = static_cast<unsigned>(sorted[i]);
    if (fd > from) syscall(SYS_close_range, from, fd - 1, 0);
    from = fd + 1;
  }
  syscall(SYS_close_range, from, ~0u, 0);
}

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

std::int64_t nowMillis() noexcept {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::int64_t monotonicMillis() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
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

// Messages on the start report pipe; each fits one atomic pipe write.
struct Report {
  std::int32_t kind;  // 'K' keeper runs, 'R' process ready, 'E' error
  std::int32_t value;
};
void sendReport(int fd, char kind, int value) noexcept {
  Report r{kind, value};
  writeAll(fd, reinterpret_cast<const char*>(&r), sizeof r);
}
// 1 message, 0 end of file, -1 error.
int readReport(int fd, Report& r) noexcept {
  std::size_t got = 0;
  while (got < sizeof r) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&r) + got, sizeof r - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return got == 0 ? 0 : -1;
    got += static_cast<std::size_t>(n);
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Job directory layout and bookkeeping

// A job name as a directory name: letters, digits, '_', '-' and '.' (not
// first) stay, every other byte becomes %XX.
bool escapeName(const std::string& name, std::string& out) {
  out.clear();
  static const char hex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '-' || (c == '.' && i != 0);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return !out.empty() && out.size() <= 200;
}

std::string pathIn(const std::string& dir, const char* leaf) { return dir + "/" + leaf; }

bool makeDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  std::size_t pos = 1;
  for (;;) {
    pos = path.find('/', pos);
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), mode) == 0) {
      ::chmod(part.c_str(), mode);  // whatever the umask
    } else if (errno != EEXIST) {
      return false;
    }
    if (pos == std::string::npos) return true;
    ++pos;
  }
}

// Takes an exclusive lock on a file when nobody else holds one; true when the
// file is free (or missing).
bool lockFree(const char* path) noexcept {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// Holds the job root's lock for a scope.
class RootLock {
 public:
  explicit RootLock(const char* path) noexcept {
    fd_ = ::open(path, O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0 && errno == EACCES) fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0) {
      ::fchmod(fd_, 0644);  // fails harmlessly on a file of another owner
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~RootLock() { retryClose(fd_); }
  bool held() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Job bookkeeping is the process's own business: a thread that acts as
// another user does it with the process's identity for the time of a call.
class AsProcess {
 public:
  AsProcess() {
    if (!threadIdentitySwitched()) return;
    saved_ = threadIdentity();
    switched_ = revertThreadIdentity().code == 0;
  }
  ~AsProcess() {
    if (switched_) setThreadIdentity(saved_);
  }
  AsProcess(const AsProcess&) = delete;
  AsProcess& operator=(const AsProcess&) = delete;

 private:
  Identity saved_;
  bool switched_ = false;
};

// Removes a job directory and its cgroup: the known files, then the directories.
void removeJobFiles(const char* dir, const char* cgroupDir) noexcept {
  static const char* const kFiles[] = {kStatus, kKeeper, kNote, kCgroup, kHolder, kKeeperLock};
  for (const char* leaf : kFiles) {
    for (int tmp = 0; tmp < 2; ++tmp) {
      Text p;
      p.add(dir).add("/").add(leaf);
      if (tmp != 0) p.add(".tmp");
      ::unlink(p.data);
    }
  }
  ::rmdir(dir);
  if (cgroupDir != nullptr && cgroupDir[0] != '\0') ::rmdir(cgroupDir);
}

// The keeper's pid when it still runs, with a pidfd on it; -1 otherwise.
int openKeeper(const std::string& dir, int& pid) {
  char text[64];
  pid = -1;
  if (readSmallFile(pathIn(dir, kKeeper).c_str(), text, sizeof text) <= 0) return -1;
  std::int64_t p = 0, ticks = 0;
  char* space = strchr(text, ' ');
  if (!parseInt(text, p) || space == nullptr || !parseInt(space + 1, ticks) || p <= 0) return -1;
  int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(p), 0));
  if (fd < 0) return -1;
  // The pidfd pins the process: if its start time matches, it is the keeper.
  if (processStartTicks(static_cast<int>(p)) != static_cast<std::uint64_t>(ticks)) {
    ::close(fd);
    return -1;
  }
  pid = static_cast<int>(p);
  return fd;
}

bool parseStatus(const char* text, JobStatus& st) {
  st = JobStatus{};
  st.started = true;
  for (const char* line = text; *line != '\0';) {
    const char* end = strchr(line, '\n');
    if (end == nullptr) end = line + strlen(line);
    const char* eq =
        static_cast<const char*>(memchr(line, '=', static_cast<std::size_t>(end - line)));
    if (eq != nullptr) {
      std::string key(line, static_cast<std::size_t>(eq - line));
      std::int64_t v = 0;
      if (key == "state") {
        st.ended = strncmp(eq + 1, "ended", 5) == 0;
      } else if (parseInt(eq + 1, v)) {
        if (key == "main")
          st.mainPid = static_cast<int>(v);
        else if (key == "exit")
          st.mainEnded = true, st.exitCode = static_cast<int>(v);
        else if (key == "mainuser")
          st.mainUserUs = v;
        else if (key == "mainkernel")
          st.mainKernelUs = v;
        else if (key == "user")
          st.userUs = v;
        else if (key == "kernel")
          st.kernelUs = v;
        else if (key == "reaped")
          st.reaped = static_cast<int>(v);
        else if (key == "end")
          st.endTime = v;
      }
    }
    line = *end == '\0' ? end : end + 1;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The start: everything the keeper and the process need, prepared before fork.

struct Plan {
  std::string dir, status, keeper, note, holder, keeperLock, rootLock;
  std::string cgroupDir, cgroupProcs, cgroupEvents;
  std::vector<std::string> candidates;  // program paths to try, in order
  bool programHasSlash = false;
  std::vector<std::string> argStore, envStore;
  std::vector<char*> argv, envp;
  std::string directory, requiredFile;
  int handles[3] = {-1, -1, -1};
  bool setIdentity = false;
  Identity identity;
  Identity own;  // the process's identity, for a start without one
};

std::int64_t microseconds(const timeval& tv) noexcept {
  return static_cast<std::int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

struct KeeperState {
  int mainPid = 0;
  bool mainEnded = false;
  int exitCode = -1;
  rusage mainUsage{};
  int reaped = 0;
  bool ended = false;
};

void writeStatus(const Plan& p, const KeeperState& k) noexcept {
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  Text t;
  t.add("state=").add(k.ended ? "ended" : "running").add("\n");
  t.add("main=").add(static_cast<std::int64_t>(k.mainPid)).add("\n");
  if (k.mainEnded) {
    t.add("exit=").add(static_cast<std::int64_t>(k.exitCode)).add("\n");
    t.add("mainuser=").add(microseconds(k.mainUsage.ru_utime)).add("\n");
    t.add("mainkernel=").add(microseconds(k.mainUsage.ru_stime)).add("\n");
  }
  t.add("user=").add(microseconds(children.ru_utime)).add("\n");
  t.add("kernel=").add(microseconds(children.ru_stime)).add("\n");
  t.add("reaped=").add(static_cast<std::int64_t>(k.reaped)).add("\n");
  if (k.ended) t.add("end=").add(nowMillis()).add("\n");
  writeFileAtomic(p.status.c_str(), t.data, t.len);
}

int exitCodeOf(const Plan& p, int status) noexcept {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  int sig = WTERMSIG(status);
  if (sig == SIGKILL) {
    char text[32];
    std::int64_t code = 0;
    if (readSmallFile(p.note.c_str(), text, sizeof text) > 0 && parseInt(text, code)) {
      return static_cast<int>(code);
    }
  }
  return 128 + sig;
}

// Waits until the cgroup holds no process (its "populated" turns 0).
void waitCgroupEmpty(const Plan& p) noexcept {
  if (p.cgroupEvents.empty()) return;
  int fd = ::open(p.cgroupEvents.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  for (;;) {
    char text[256];
    ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text[n] = '\0';
    const char* pop = strstr(text, "populated ");
    if (pop == nullptr || pop[10] != '1') break;
    pollfd pfd{fd, POLLPRI, 0};
    if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) break;
  }
  ::close(fd);
}

[[noreturn]] void childFail(int report, int code) noexcept {
  sendReport(report, 'E', code);
  _exit(127);
}

// The job's process: set-up in a fixed order, readiness, the gate, exec.
[[noreturn]] void runChild(const Plan& p, int report, int gate) noexcept {
  resetSignals();
  ::setsid();
  // The report and the gate must not sit where the standard handles go.
  if (report < 3) report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
  if (gate < 3) gate = ::fcntl(gate, F_DUPFD_CLOEXEC, 3);

  // Placement first, while the process may still write the cgroup.
  if (!p.cgroupProcs.empty()) {
    int fd = ::open(p.cgroupProcs.c_str(), O_WRONLY | O_CLOEXEC);
    Text pid;
    pid.add(static_cast<std::int64_t>(getpid()));
    if (fd < 0 || !writeAll(fd, pid.data, pid.len)) childFail(report, codeFromErrno(errno));
    ::close(fd);
  }

  // Identity: groups, group, user.
  const Identity& id = p.setIdentity ? p.identity : p.own;
  gid_t groups[256];
  long ngroups = syscall(SYS_getgroups, 256, groups);
  bool sameGroups = ngroups == static_cast<long>(id.groups.size()) &&
                    std::equal(id.groups.begin(), id.groups.end(), groups);
  if (!sameGroups && syscall(SYS_setgroups, id.groups.size(),
                             id.groups.empty() ? nullptr : id.groups.data()) != 0) {
    childFail(report, codeFromErrno(errno));
  }
  if (p.setIdentity) {
    if (syscall(SYS_setresgid, id.gid, id.gid, id.gid) != 0)
      childFail(report, codeFromErrno(errno));
    if (syscall(SYS_setresuid, id.uid, id.uid, id.uid) != 0)
      childFail(report, codeFromErrno(errno));
  } else {
    // A start from an impersonating thread: back to the process's own ids.
    syscall(SYS_setfsgid, getegid());
    syscall(SYS_setfsuid, geteuid());
  }

  if (!p.directory.empty() && ::chdir(p.directory.c_str()) != 0) {
    childFail(report, errno == ENOENT || errno == ENOTDIR ? ERROR_DIRECTORY : codeFromErrno(errno));
  }

  if (!p.requiredFile.empty() &&
      ::faccessat(AT_FDCWD, p.requiredFile.c_str(), R_OK, AT_EACCESS) != 0) {
    childFail(report, codeForPath(errno, p.requiredFile.c_str()));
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
    childFail(report, code);
  }

  // Standard handles: copies above 2 first, so that none overwrites another.
  int copies[3];
  for (int i = 0; i < 3; ++i) {
    int src = p.handles[i];
    bool opened = false;
    if (src < 0) {
      src = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      opened = true;
      if (src < 0) childFail(report, codeFromErrno(errno));
    }
    copies[i] = ::fcntl(src, F_DUPFD_CLOEXEC, 3);
    if (copies[i] < 0)
      childFail(report, errno == EBADF ? ERROR_INVALID_HANDLE : codeFromErrno(errno));
    if (opened) ::close(src);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(copies[i], i) < 0) childFail(report, codeFromErrno(errno));
  }
  int keep[] = {0, 1, 2, report, gate};
  closeAllExcept(keep, 5);

  sendReport(report, 'R', getpid());
  char go = 0;
  ssize_t n;
  do {
    n = ::read(gate, &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) _exit(1);  // dropped without a resume
  ::close(gate);

  ::execve(program, p.argv.data(), p.envp.data());
  childFail(report, errno == ENOEXEC ? ERROR_BAD_EXE_FORMAT : codeFromErrno(errno));
}

[[noreturn]] void keeperFinish(const Plan& p, KeeperState& k, int lock) noexcept {
  waitCgroupEmpty(p);
  k.ended = true;
  writeStatus(p, k);
  // The last one out removes the job. The keeper lets go of its lock first:
  // a handle closing meanwhile then either sees it free and removes the job,
  // or has already looked, and then this check finds the holder free.
  ::close(lock);
  RootLock root(p.rootLock.c_str());
  if (root.held() && lockFree(p.holder.c_str()) && lockFree(p.keeperLock.c_str())) {
    removeJobFiles(p.dir.c_str(), p.cgroupDir.c_str());
  }
  _exit(0);
}

// The keeper: detached from the caller, subreaper of the job's tree.
[[noreturn]] void runKeeper(const Plan& p, int report, int gate) noexcept {
  ::setsid();
  resetSignals();
  signal(SIGPIPE, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Forked from a thread that may act as another user: the keeper is the
  // process's own (its start already runs as the process, see AsProcess).
  syscall(SYS_setfsuid, geteuid());
  syscall(SYS_setfsgid, getegid());

  int lock = ::open(p.keeperLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    sendReport(report, 'E', codeFromErrno(errno));
    _exit(1);
  }
  // The job's standard handles stay until the process has its copies.
  int keep[] = {report, gate, lock, p.handles[0], p.handles[1], p.handles[2]};
  closeAllExcept(keep, 6);

  Text me;
  me.add(static_cast<std::int64_t>(getpid())).add(" ");
  me.add(static_cast<std::int64_t>(processStartTicks(getpid()))).add("\n");
  KeeperState k;
  if (!writeFileAtomic(p.keeper.c_str(), me.data, me.len)) {
    sendReport(report, 'E', codeFromErrno(errno));
    _exit(1);
  }
  writeStatus(p, k);
  sendReport(report, 'K', getpid());

  pid_t child = ::fork();
  if (child == 0) {
    ::close(lock);
    runChild(p, report, gate);
  }
  if (child < 0) {
    sendReport(report, 'E', codeFromErrno(errno));
    ::close(report);
    ::close(gate);
    keeperFinish(p, k, lock);
  }
  ::close(report);
  ::close(gate);
  // Holding the job's output would keep its readers from seeing the end.
  for (int fd : p.handles) {
    if (fd >= 0 && fd != lock) ::close(fd);
  }
  k.mainPid = child;
  writeStatus(p, k);

  for (;;) {
    int status = 0;
    rusage usage{};
    pid_t pid = ::wait4(-1, &status, 0, &usage);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;  // ECHILD: no descendant is left
    }
    ++k.reaped;
    if (pid == k.mainPid) {
      k.mainEnded = true;
      k.exitCode = exitCodeOf(p, status);
      k.mainUsage = usage;
    }
    writeStatus(p, k);
  }
  keeperFinish(p, k, lock);
}

std::string environmentValue(const std::vector<std::string>& env, const char* name) {
  std::size_t len = strlen(name);
  for (const std::string& e : env) {
    if (e.size() > len && e.compare(0, len, name) == 0 && e[len] == '=') return e.substr(len + 1);
  }
  return std::string();
}

void buildPlan(const Job& job, const StartRequest& r, Plan& p) {
  const std::string& dir = job.directory();
  p.dir = dir;
  p.status = pathIn(dir, kStatus);
  p.keeper = pathIn(dir, kKeeper);
  p.note = pathIn(dir, kNote);
  p.holder = pathIn(dir, kHolder);
  p.keeperLock = pathIn(dir, kKeeperLock);
  p.rootLock = pathIn(jobRoot(), kRootLock);
  p.cgroupDir = job.cgroup();
  if (!p.cgroupDir.empty()) {
    p.cgroupProcs = pathIn(p.cgroupDir, "cgroup.procs");
    p.cgroupEvents = pathIn(p.cgroupDir, "cgroup.events");
  }

  p.argStore = r.arguments;
  if (p.argStore.empty()) p.argStore.push_back(r.program);
  for (std::string& a : p.argStore) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  if (r.inheritEnvironment) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) p.envStore.emplace_back(*e);
  } else {
    p.envStore = r.environment;
  }
  for (std::string& e : p.envStore) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);

  p.programHasSlash = r.program.find('/') != std::string::npos;
  if (p.programHasSlash) {
    p.candidates.push_back(r.program);
  } else {
    std::string path = environmentValue(p.envStore, "PATH");
    if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
    std::size_t from = 0;
    for (;;) {
      std::size_t colon = path.find(':', from);
      std::string d =
          path.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
      p.candidates.push_back((d.empty() ? std::string(".") : d) + "/" + r.program);
      if (colon == std::string::npos) break;
      from = colon + 1;
    }
  }
  p.directory = r.directory;
  p.requiredFile = r.requiredFile;
  for (int i = 0; i < 3; ++i) p.handles[i] = r.standardHandles[i];
  p.setIdentity = r.setIdentity;
  p.identity = r.identity;
  p.own = processIdentity();
}

bool cgroupPopulated(const std::string& cgroupDir) {
  char text[256];
  if (readSmallFile(pathIn(cgroupDir, "cgroup.events").c_str(), text, sizeof text) <= 0)
    return false;
  const char* pop = strstr(text, "populated ");
  return pop != nullptr && pop[10] == '1';
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings

void setJobRoot(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_settingsLock);
  g_jobRoot = path;
}

std::string jobRoot() {
  std::lock_guard<std::mutex> lock(g_settingsLock);
  if (g_jobRoot.empty()) {
    g_jobRoot = geteuid() == 0 ? "/run/jx7/jobs" : "/tmp/jx7-jobs-" + std::to_string(geteuid());
  }
  return g_jobRoot;
}

void setCgroupRoot(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_settingsLock);
  g_cgroupRoot = path;
  g_cgroupRootSet = true;
}

std::string cgroupRoot() {
  {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    if (g_cgroupRootSet) return g_cgroupRoot;
  }
  std::string detected = detectCgroupRoot();
  std::lock_guard<std::mutex> lock(g_settingsLock);
  if (!g_cgroupRootSet) {
    g_cgroupRoot = detected;
    g_cgroupRootSet = true;
  }
  return g_cgroupRoot;
}

std::string detectCgroupRoot() {
  // The process's own cgroup in the unified hierarchy: the "0::" line.
  char text[4096];
  if (readSmallFile("/proc/self/cgroup", text, sizeof text) <= 0) return std::string();
  std::string own;
  for (const char* line = text; *line != '\0';) {
    const char* end = strchr(line, '\n');
    if (end == nullptr) end = line + strlen(line);
    if (strncmp(line, "0::", 3) == 0)
      own.assign(line + 3, static_cast<std::size_t>(end - line - 3));
    line = *end == '\0' ? end : end + 1;
  }
  if (own.empty()) return std::string();

  // cgroup2 mounts from mountinfo: "... root mountpoint ... - cgroup2 source options".
  FILE* f = fopen("/proc/self/mountinfo", "re");
  if (f == nullptr) return std::string();
  std::string result;
  char* line = nullptr;
  std::size_t cap = 0;
  while (result.empty() && getline(&line, &cap, f) > 0) {
    const char* dash = strstr(line, " - cgroup2 ");
    if (dash == nullptr) continue;
    char root[1024], mountPoint[1024];
    if (sscanf(line, "%*s %*s %*s %1023s %1023s", root, mountPoint) != 2) continue;
    std::string rel = own;
    std::string r(root);
    if (r != "/") {
      if (rel.compare(0, r.size(), r) != 0) continue;
      rel = rel.substr(r.size());
    }
    std::string base = std::string(mountPoint) + (rel == "/" ? "" : rel);
    std::string candidate = base + "/jx7.jobs";
    struct stat st;
    bool exists = ::stat(candidate.c_str(), &st) == 0;
    if (::access(exists ? candidate.c_str() : base.c_str(), W_OK) == 0) result = candidate;
  }
  free(line);
  fclose(f);
  return result;
}

// ---------------------------------------------------------------------------
// Job

Job::Job(Job&& other) noexcept
    : name_(std::move(other.name_)),
      directory_(std::move(other.directory_)),
      cgroup_(std::move(other.cgroup_)),
      lock_(other.lock_) {
  other.lock_ = -1;
}

Job& Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    close();
    name_ = std::move(other.name_);
    directory_ = std::move(other.directory_);
    cgroup_ = std::move(other.cgroup_);
    lock_ = other.lock_;
    other.lock_ = -1;
  }
  return *this;
}

SystemError Job::create(const std::string& name, Job& out) {
  AsProcess asProcess;
  out.close();
  std::string escaped;
  if (!escapeName(name, escaped)) {
    return SystemError{name.empty() ? ERROR_INVALID_NAME : ERROR_FILENAME_EXCED_RANGE, 0};
  }
  std::string root = jobRoot();
  if (!makeDirectories(root, 0755)) return lastError();
  RootLock rootLock(pathIn(root, kRootLock).c_str());
  if (!rootLock.held()) return lastError();

  std::string dir = pathIn(root, escaped.c_str());
  std::string cgroupBase = cgroupRoot();
  std::string cgroupDir = cgroupBase.empty() ? std::string() : pathIn(cgroupBase, escaped.c_str());
  if (::mkdir(dir.c_str(), 0755) != 0) {
    if (errno != EEXIST) return lastError();
    // A job of that name exists: taken over only when nobody holds it and its keeper ended.
    if (!lockFree(pathIn(dir, kHolder).c_str()) || !lockFree(pathIn(dir, kKeeperLock).c_str())) {
      return SystemError{ERROR_ALREADY_EXISTS, EEXIST};
    }
    char old[1024];
    long n = readSmallFile(pathIn(dir, kCgroup).c_str(), old, sizeof old);
    if (n > 0 && old[n - 1] == '\n') old[n - 1] = '\0';
    removeJobFiles(dir.c_str(), n > 0 ? old : nullptr);
    if (::mkdir(dir.c_str(), 0755) != 0) return lastError(ErrorContext::kJobName);
  }

  ::chmod(dir.c_str(), 0755);  // open by name for the job's own processes, whatever the umask
  int lock = ::open(pathIn(dir, kHolder).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (lock >= 0) ::fchmod(lock, 0644);
  if (lock < 0 || ::flock(lock, LOCK_SH) != 0) {
    SystemError e = lastError();
    retryClose(lock);
    removeJobFiles(dir.c_str(), nullptr);
    return e;
  }

  if (!cgroupDir.empty()) {
    bool made = makeDirectories(cgroupBase, 0755) &&
                (::mkdir(cgroupDir.c_str(), 0755) == 0 || errno == EEXIST);
    if (made && cgroupPopulated(cgroupDir)) {
      // Processes of an earlier job of that name are still contained there.
      ::close(lock);
      removeJobFiles(dir.c_str(), nullptr);
      return SystemError{ERROR_ALREADY_EXISTS, EEXIST};
    }
    std::string line = cgroupDir + "\n";
    if (!made || !writeFileAtomic(pathIn(dir, kCgroup).c_str(), line.data(), line.size())) {
      // No containment where the hierarchy refuses: the keeper still holds the tree.
      cgroupDir.clear();
    }
  }
  out.name_ = name;
  out.directory_ = dir;
  out.cgroup_ = cgroupDir;
  out.lock_ = lock;
  return SystemError{};
}

SystemError Job::open(const std::string& name, Job& out) {
  AsProcess asProcess;
  out.close();
  std::string escaped;
  if (!escapeName(name, escaped)) return SystemError{ERROR_FILE_NOT_FOUND, ENOENT};
  std::string root = jobRoot();
  RootLock rootLock(pathIn(root, kRootLock).c_str());
  std::string dir = pathIn(root, escaped.c_str());
  int lock = ::open(pathIn(dir, kHolder).c_str(), O_RDONLY | O_CLOEXEC);
  if (lock < 0) {
    int err = errno;
    return SystemError{err == ENOENT ? ERROR_FILE_NOT_FOUND : codeFromErrno(err), err};
  }
  if (::flock(lock, LOCK_SH) != 0) {
    SystemError e = lastError();
    ::close(lock);
    return e;
  }
  char text[1024];
  long n = readSmallFile(pathIn(dir, kCgroup).c_str(), text, sizeof text);
  std::string cgroupDir = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
  while (!cgroupDir.empty() && cgroupDir.back() == '\n') cgroupDir.pop_back();
  out.name_ = name;
  out.directory_ = dir;
  out.cgroup_ = cgroupDir;
  out.lock_ = lock;
  return SystemError{};
}

SystemError Job::duplicate(Job& out) const {
  if (!isOpen()) return SystemError{ERROR_INVALID_HANDLE, 0};
  return open(name_, out);
}

void Job::close() noexcept {
  if (lock_ < 0) return;
  AsProcess asProcess;
  ::close(lock_);
  lock_ = -1;
  RootLock root(pathIn(jobRoot(), kRootLock).c_str());
  if (root.held() && lockFree(pathIn(directory_, kHolder).c_str()) &&
      lockFree(pathIn(directory_, kKeeperLock).c_str())) {
    removeJobFiles(directory_.c_str(), cgroup_.c_str());
  }
}

SystemError Job::start(const StartRequest& request, SuspendedProcess& out) {
  AsProcess asProcess;
  out = SuspendedProcess{};
  if (!isOpen()) return SystemError{ERROR_INVALID_HANDLE, 0};
  struct stat st;
  if (::stat(pathIn(directory_, kStatus).c_str(), &st) == 0) return SystemError{ERROR_BUSY, 0};

  Plan plan;
  buildPlan(*this, request, plan);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return lastError();
  int gate[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate) != 0) {
    SystemError e = lastError();
    ::close(report[0]);
    ::close(report[1]);
    return e;
  }

  // A short-lived middle process lets the keeper go: it belongs to no one, so
  // this process never has to reap it.
  pid_t middle = ::fork();
  if (middle == 0) {
    pid_t keeper = ::fork();
    if (keeper != 0) _exit(keeper < 0 ? 1 : 0);
    runKeeper(plan, report[1], gate[1]);
  }
  SystemError forkError = middle < 0 ? lastError() : SystemError{};
  ::close(report[1]);
  ::close(gate[1]);
  int middleStatus = 0;
  while (middle > 0 && ::waitpid(middle, &middleStatus, 0) < 0 && errno == EINTR) {
  }
  if (middle < 0) {
    ::close(report[0]);
    ::close(gate[0]);
    return forkError;
  }

  int code = ERROR_NOT_ENOUGH_MEMORY;  // the keeper could not be forked
  int pid = -1;
  for (;;) {
    Report r;
    int got = readReport(report[0], r);
    if (got <= 0) break;
    if (r.kind == 'K')
      code = ERROR_IO_DEVICE;  // a keeper that ends without a word
    else if (r.kind == 'R') {
      pid = r.value;
      break;
    } else if (r.kind == 'E') {
      code = r.value;
      break;
    }
  }
  if (pid <= 0) {
    ::close(report[0]);
    ::close(gate[0]);
    return SystemError{code, 0};
  }
  out.pid = pid;
  out.gate = gate[0];
  out.report = report[0];
  return SystemError{};
}

SystemError Job::status(JobStatus& out) const {
  out = JobStatus{};
  if (directory_.empty()) return SystemError{ERROR_INVALID_HANDLE, 0};
  char text[1024];
  if (readSmallFile(pathIn(directory_, kStatus).c_str(), text, sizeof text) < 0) {
    // Never started: nothing runs in the job.
    out.ended = true;
    return SystemError{};
  }
  parseStatus(text, out);
  return SystemError{};
}

SystemError Job::wait(bool forMainProcess, int timeoutMs) const {
  if (directory_.empty()) return SystemError{ERROR_INVALID_HANDLE, 0};
  std::int64_t deadline = timeoutMs < 0 ? -1 : monotonicMillis() + timeoutMs;
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return lastError();
  ::inotify_add_watch(watch, directory_.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF);
  int keeperPid = -1;
  int keeper = openKeeper(directory_, keeperPid);
  SystemError result;
  for (;;) {
    JobStatus st;
    status(st);
    // The job is over when its keeper is gone (it has recorded the end and
    // settled the job's files by then); its process when that is recorded.
    if (keeper < 0 || (forMainProcess && st.mainEnded)) break;
    int wait = -1;
    if (deadline >= 0) {
      std::int64_t left = deadline - monotonicMillis();
      wait = left > 0 ? static_cast<int>(std::min<std::int64_t>(left, 1 << 30)) : 0;
    }
    pollfd fds[2] = {{watch, POLLIN, 0}, {keeper, POLLIN, 0}};
    int n = ::poll(fds, 2, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = lastError();
      break;
    }
    if (n == 0) {
      result = SystemError{WAIT_TIMEOUT, 0};
      break;
    }
    if (fds[1].revents != 0) {
      ::close(keeper);
      keeper = -1;
    }
    char events[4096];
    while (::read(watch, events, sizeof events) > 0) {
    }
  }
  retryClose(keeper);
  ::close(watch);
  return result;
}

SystemError Job::terminate(int exitCode) const {
  AsProcess asProcess;
  if (directory_.empty()) return SystemError{ERROR_INVALID_HANDLE, 0};
  Text code;
  code.add(static_cast<std::int64_t>(exitCode)).add("\n");
  if (!writeFileAtomic(pathIn(directory_, kNote).c_str(), code.data, code.len)) return lastError();
  if (!cgroup_.empty()) {
    int fd = ::open(pathIn(cgroup_, "cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      writeAll(fd, "1", 1);
      ::close(fd);
    }
  }
  // The keeper's tree: everything the cgroup may not hold, and all of the
  // job without one. Repeated until a pass finds nothing left to kill.
  int keeperPid = -1;
  int keeper = openKeeper(directory_, keeperPid);
  if (keeper < 0) return SystemError{};
  std::vector<ProcStat> tree;
  for (int pass = 0; pass < 1000; ++pass) {
    listDescendants(keeperPid, tree);
    if (!cgroup_.empty()) {
      std::vector<int> contained;
      processIds(contained);
      for (int pid : contained) {
        ProcStat st;
        if (readProcStat(pid, st)) tree.push_back(st);
      }
    }
    if (tree.empty()) break;
    for (const ProcStat& st : tree) ::kill(st.pid, SIGKILL);
  }
  ::close(keeper);
  return SystemError{};
}

SystemError Job::terminateMain(int exitCode) const {
  AsProcess asProcess;
  JobStatus st;
  status(st);
  if (st.mainPid <= 0 || st.mainEnded) return SystemError{};
  int fd = static_cast<int>(syscall(SYS_pidfd_open, st.mainPid, 0));
  if (fd < 0) return SystemError{};
  Text code;
  code.add(static_cast<std::int64_t>(exitCode)).add("\n");
  SystemError result;
  status(st);
  if (!st.mainEnded) {
    if (!writeFileAtomic(pathIn(directory_, kNote).c_str(), code.data, code.len) ||
        syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) != 0) {
      result = lastError();
    }
  }
  ::close(fd);
  return result;
}

SystemError Job::processIds(std::vector<int>& out) const {
  out.clear();
  if (directory_.empty()) return SystemError{ERROR_INVALID_HANDLE, 0};
  if (!cgroup_.empty()) {
    FILE* f = fopen(pathIn(cgroup_, "cgroup.procs").c_str(), "re");
    if (f != nullptr) {
      int pid;
      while (fscanf(f, "%d", &pid) == 1) out.push_back(pid);
      fclose(f);
      return SystemError{};
    }
  }
  int keeperPid = -1;
  int keeper = openKeeper(directory_, keeperPid);
  if (keeper < 0) return SystemError{};
  std::vector<ProcStat> tree;
  listDescendants(keeperPid, tree);
  for (const ProcStat& st : tree) out.push_back(st.pid);
  ::close(keeper);
  return SystemError{};
}

SystemError Job::accounting(JobAccounting& out) const {
  out = JobAccounting{};
  JobStatus st;
  SystemError e = status(st);
  if (e.code != 0) return e;
  std::vector<int> pids;
  if (!st.ended) processIds(pids);
  out.activeProcesses = static_cast<int>(pids.size());
  out.totalProcesses = st.reaped + out.activeProcesses;
  out.userUs = st.userUs;
  out.kernelUs = st.kernelUs;
  for (int pid : pids) {
    ProcStat ps;
    if (!readProcStat(pid, ps)) continue;
    out.userUs += ticksToMicroseconds(ps.utime + ps.cutime);
    out.kernelUs += ticksToMicroseconds(ps.stime + ps.cstime);
  }
  return SystemError{};
}

SystemError resumeProcess(SuspendedProcess& process) {
  if (process.gate < 0) return SystemError{ERROR_INVALID_HANDLE, 0};
  char go = 'g';
  ssize_t sent;
  do {
    sent = ::send(process.gate, &go, 1, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  ::close(process.gate);
  process.gate = -1;
  SystemError result;
  if (sent != 1) result = SystemError{ERROR_INVALID_HANDLE, 0};  // the process is gone
  Report r;
  // End of file: the exec succeeded (the report pipe closes with it).
  if (readReport(process.report, r) == 1 && r.kind == 'E') result = SystemError{r.value, 0};
  retryClose(process.report);
  process.report = -1;
  return result;
}

void abandonProcess(SuspendedProcess& process) noexcept {
  retryClose(process.gate);
  retryClose(process.report);
  process = SuspendedProcess{};
}

}  // namespace platform
