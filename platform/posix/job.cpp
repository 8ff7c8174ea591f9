// The agent's side of a job: its directory, handles, the keeper's start and
// what a watcher reads. The keeper itself is the program jxkeeper
// (job_keeper.cpp); the job's process is set up by child_setup.cpp. The
// keeper is started by a vfork-style clone that only takes a session, clears
// close-on-exec of what it inherits and executes it; it stays this process's
// child until it ends, its pidfd is kept here and it is reaped as soon as a
// job call sees it gone (reapKeepers).
#include "platform/job.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/logon.h"
#include "platform/posix/child_setup.h"
#include "platform/posix/job_internal.h"
#include "platform/proc_table.h"
#include "platform/trace_hook.h"

extern char** environ;

namespace platform {
namespace {

using namespace jobfiles;

// ---------------------------------------------------------------------------
// Settings

std::mutex g_jobSettingsLock;
std::string g_jobRoot;
// Of a private root: the directory it lies below (runtime directory or /tmp),
// which the user does not own (/tmp) or owns alone (the runtime directory);
// everything from there on is the user's own, 0700. Empty: not private.
std::string g_jobRootBase;
std::string g_cgroupRoot;
bool g_cgroupRootSet = false;
std::string g_keeperProgram;

int retryClose(int fd) noexcept { return fd >= 0 ? ::close(fd) : 0; }

std::int64_t jobMonotonicMillis() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// ---------------------------------------------------------------------------
// Keepers this process started: its children until they end. Each is reaped
// through its pidfd by the first job call that finds it ended, never by a
// wait for any child (the program's other children are not ours to reap).

std::mutex g_keepersLock;
std::vector<int> g_keeperPidfds;  // guarded by g_keepersLock

void addKeeper(int pidfd) {
  std::lock_guard<std::mutex> lock(g_keepersLock);
  g_keeperPidfds.push_back(pidfd);
}

// Reaps the keepers that have ended; one poll over those still running.
void reapKeepers() noexcept {
  std::lock_guard<std::mutex> lock(g_keepersLock);
  if (g_keeperPidfds.empty()) return;
  pollfd some[64];
  std::size_t i = 0;
  while (i < g_keeperPidfds.size()) {
    std::size_t n = std::min<std::size_t>(g_keeperPidfds.size() - i, 64);
    for (std::size_t k = 0; k < n; ++k) some[k] = pollfd{g_keeperPidfds[i + k], POLLIN, 0};
    if (::poll(some, n, 0) <= 0) {
      i += n;
      continue;
    }
    std::size_t kept = i;
    for (std::size_t k = 0; k < n; ++k) {
      int fd = g_keeperPidfds[i + k];
      if (some[k].revents == 0) {
        g_keeperPidfds[kept++] = fd;
        continue;
      }
      siginfo_t info{};
      // ECHILD: somebody else reaped it; either way it is gone.
      while (::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED | WNOHANG) < 0 &&
             errno == EINTR) {
      }
      ::close(fd);
    }
    g_keeperPidfds.erase(g_keeperPidfds.begin() + static_cast<std::ptrdiff_t>(kept),
                         g_keeperPidfds.begin() + static_cast<std::ptrdiff_t>(i + n));
    i = kept;
  }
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

// The job's cgroup below the cgroup root. Names are unique only within one
// job root, and agents with roots of their own may share the cgroup root
// (all started from one shell or test run): the leaf also carries a tag of
// the job root, so one agent's job never lands in, or removes, another's.
std::string cgroupLeaf(const std::string& escapedName, const std::string& root) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const unsigned char c : root) hash = (hash ^ c) * 1099511628211ull;
  char tag[24];
  std::snprintf(tag, sizeof tag, "@%016llx", static_cast<unsigned long long>(hash));
  return escapedName + tag;
}

bool makeDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  // There already for every job but the first: one look, not a mkdir per component.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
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

// $XDG_RUNTIME_DIR when it is this user's own: a directory (not a link) of
// this user with mode 0700; empty otherwise.
std::string usableRuntimeDirectory() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || dir[0] != '/') return std::string();
  struct stat st;
  if (::lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    return std::string();
  }
  std::string path(dir);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The job root must be this user's: in a root of someone else, that user
// could plant records and locks. Readers also accept root's.
SystemError checkRoot(const std::string& root, bool forReading);

// A shared root (not private): the users of its jobs enter it to reach
// their own job's directory, nobody but its owner lists it. A root that an
// earlier release made 0755 is closed here, on the descriptor of the
// directory checked to be this user's.
SystemError closeJobRoot(const std::string& root, std::string* cause) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  SystemError e;
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    e = lastError();
    *cause = describe(e.code, e.sysErrno);
  } else if (st.st_uid != ::geteuid()) {
    e = SystemError{ERROR_ACCESS_DENIED, EACCES};
    *cause = "it is no directory of this user";
  } else if ((st.st_mode & 066) != 0 && ::fchmod(fd, st.st_mode & 07777 & ~mode_t{066}) != 0) {
    e = lastError();
    *cause = describe(e.code, e.sysErrno);
  }
  if (fd >= 0) ::close(fd);
  return e;
}

// Makes and checks the job root (prepareJobRoot). A private root: every
// directory below `base` is opened without following a link, made 0700
// where missing, and must be this user's; the root itself ends with mode
// 0700. Otherwise the directories are made as a job's start makes them, the
// root checked as it checks it and closed to others (closeJobRoot).
SystemError makeJobRoot(const std::string& root, const std::string& base, std::string* cause) {
  const uid_t me = ::geteuid();
  if (base.empty() || root.compare(0, base.size() + 1, base + "/") != 0) {
    if (!makeDirectories(root, 0755)) {
      const SystemError e = lastError();
      *cause = describe(e.code, e.sysErrno);
      return e;
    }
    const SystemError e = checkRoot(root, false);
    if (e.code != 0) {
      *cause = "it is no directory of this user";
      return e;
    }
    return closeJobRoot(root, cause);
  }
  int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    const SystemError e = lastError();
    *cause = describe(e.code, e.sysErrno);
    return e;
  }
  std::string at = base;
  for (std::size_t from = base.size() + 1; from <= root.size();) {
    std::size_t end = root.find('/', from);
    if (end == std::string::npos) end = root.size();
    const std::string part = root.substr(from, end - from);
    from = end + 1;
    if (part.empty()) continue;
    at += "/" + part;
    if (::mkdirat(dir, part.c_str(), 0700) == 0) {
      ::fchmodat(dir, part.c_str(), 0700, 0);  // whatever the umask
    }
    const int next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(dir);
    dir = next;
    struct stat st;
    if (dir < 0 || ::fstat(dir, &st) != 0) {
      *cause = err == ELOOP || err == ENOTDIR ? "'" + at + "' is a link or no directory"
                                              : describe(codeFromErrno(err), err);
      if (dir >= 0) ::close(dir);
      return SystemError{err == ELOOP || err == ENOTDIR ? ERROR_ACCESS_DENIED : codeFromErrno(err),
                         err};
    }
    if (st.st_uid != me) {
      *cause = "'" + at + "' belongs to another user (uid " + std::to_string(st.st_uid) + ")";
      ::close(dir);
      return SystemError{ERROR_ACCESS_DENIED, EACCES};
    }
    // A directory of this user's own: nobody else looks in.
    if ((st.st_mode & 077) != 0 && ::fchmod(dir, st.st_mode & 0700) != 0) {
      const SystemError e = lastError();
      *cause = describe(e.code, e.sysErrno);
      ::close(dir);
      return e;
    }
  }
  ::close(dir);
  return SystemError{};
}

SystemError checkRoot(const std::string& root, bool forReading) {
  struct stat link, st;
  if (::lstat(root.c_str(), &link) != 0 || ::stat(root.c_str(), &st) != 0) return lastError();
  uid_t me = ::geteuid();
  auto ours = [&](uid_t owner) { return owner == me || (forReading && owner == 0); };
  bool linkOk = !S_ISLNK(link.st_mode) || link.st_uid == me || link.st_uid == 0;
  if (S_ISDIR(st.st_mode) && ours(st.st_uid) && linkOk) return SystemError{};
  trace("The job root '%s' is not a directory of this user; it is not used.", root.c_str());
  return SystemError{ERROR_ACCESS_DENIED, EACCES};
}

// Job bookkeeping is the process's own business: a thread that acts as
// another user does it with the process's identity for the time of a call.
// A thread must never go on under the wrong identity: when the way back
// fails, the process ends through the crash path.
class AsProcess {
 public:
  AsProcess() {
    if (!threadIdentitySwitched()) return;
    saved_ = threadIdentity();
    error_ = revertThreadIdentity();
    switched_ = error_.code == 0;
  }
  ~AsProcess() {
    if (!switched_ || setThreadIdentity(saved_).code == 0) return;
    static const char kText[] = "The job code could not take on the thread's identity again.\n";
    trace("%s", kText);
    ssize_t ignored = ::write(STDERR_FILENO, kText, sizeof kText - 1);
    (void)ignored;
    std::abort();  // the crash handler records it
  }
  AsProcess(const AsProcess&) = delete;
  AsProcess& operator=(const AsProcess&) = delete;
  // The thread could not act as the process: nothing is done then.
  const SystemError& error() const noexcept { return error_; }
  bool ok() const noexcept { return error_.code == 0; }

 private:
  Identity saved_;
  SystemError error_;
  bool switched_ = false;
};

// Reads a record of the job directory: -1 when it is missing, else its
// length. Records are replaced whole (a rename), never written in place, so
// a read shorter than asked for has met the end.
long readRecord(const std::string& path, char* buffer, std::size_t size) noexcept {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  std::size_t got = 0;
  while (got + 1 < size) {
    const std::size_t want = size - 1 - got;
    ssize_t n = ::read(fd, buffer + got, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < want) break;
  }
  ::close(fd);
  buffer[got] = '\0';
  return static_cast<long>(got);
}

// Removes a job directory and its cgroup: the files every started job has by
// their names, the walk over it only when something else is left (a "seen"
// mark or termination note of another process, a rewrite's temporary, the
// record of the messenger's reports).
void removeJob(const std::string& dir, const std::string& cgroupDir, bool noted) noexcept {
  for (const char* leaf : {kStatus, kKeeperLock, kCgroup, kNote, kHolder}) {
    if ((leaf != kCgroup || !cgroupDir.empty()) && (leaf != kNote || noted)) {
      ::unlink(pathIn(dir, leaf).c_str());
    }
  }
  if (::rmdir(dir.c_str()) == 0) {
    if (!cgroupDir.empty()) ::rmdir(cgroupDir.c_str());
    return;
  }
  removeJobFiles(dir.c_str(), cgroupDir.c_str());
}

// The keeper's pid when it still runs, with a pidfd on it; -1 otherwise.
// `started` tells whether the record names a keeper at all.
int openKeeper(const std::string& dir, int& pid, bool* started = nullptr) {
  char text[1024];
  pid = -1;
  if (started != nullptr) *started = false;
  if (readRecord(pathIn(dir, kStatus), text, sizeof text) <= 0) return -1;
  const char* line = strstr(text, "keeper=");
  if (line == nullptr) return -1;
  if (started != nullptr) *started = true;
  std::int64_t p = 0, ticks = 0;
  const char* space = strchr(line, ' ');
  if (!parseInt(line + 7, p) || space == nullptr || !parseInt(space + 1, ticks) || p <= 0) {
    return -1;
  }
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
        else if (key == "faults")
          st.pageFaults = v;
        else if (key == "io")
          st.ioOperations = v;
        else if (key == "uid" && v >= 0)
          st.uid = v;
      }
    }
    line = *end == '\0' ? end : end + 1;
  }
  return true;
}

// Whether this process may enter a job's directory: only root and the job's
// user may read its records (another reader is refused, not shown a job
// without a status).
bool mayEnter(const std::string& dir) {
  return ::faccessat(AT_FDCWD, dir.c_str(), X_OK, AT_EACCESS) == 0;
}

bool cgroupPopulated(const std::string& cgroupDir) {
  char text[256];
  if (readSmallFile(pathIn(cgroupDir, "cgroup.events").c_str(), text, sizeof text) <= 0)
    return false;
  const char* pop = strstr(text, "populated ");
  return pop != nullptr && pop[10] == '1';
}

// The cgroup a job directory names, or "".
std::string recordedCgroup(const std::string& dir) {
  char text[1024];
  long n = readRecord(pathIn(dir, kCgroup), text, sizeof text);
  std::string cgroupDir = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
  while (!cgroupDir.empty() && cgroupDir.back() == '\n') cgroupDir.pop_back();
  return cgroupDir;
}

// The exit code a termination asks for, read by the keeper when the process
// it reaps was killed.
SystemError writeNote(const std::string& dir, int exitCode) {
  Text code;
  code.add(static_cast<std::int64_t>(exitCode)).add("\n");
  int rc = writeRecord(pathIn(dir, kNote), code.data, code.len, kPrivateRecordMode);
  return SystemError{rc, rc != 0 ? errno : 0};
}

// A record of a job directory just made (under the root's lock, so nobody
// reads it meanwhile): written in place, private until the keeper gives it
// to the job's user. 0 or the system's code.
int writeNewRecord(const std::string& path, const char* data, std::size_t len) noexcept {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  kPrivateRecordMode);
  if (fd < 0) return codeFromErrno(errno);
  int rc = 0;
  if (!child::writeAll(fd, data, len)) rc = codeFromErrno(errno);
  ::close(fd);
  if (rc != 0) ::unlink(path.c_str());
  return rc;
}

// ---------------------------------------------------------------------------
// The start: everything the keeper and the process need, prepared here.

std::vector<std::string> environmentCopy() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

void buildPlan(const Job& job, const StartRequest& r, KeeperPlan& p) {
  p.dir = job.directory();
  p.rootLock = pathIn(jobRoot(), kRootLock);
  p.cgroupDir = job.cgroup();
  p.arguments = r.arguments;
  if (p.arguments.empty()) p.arguments.push_back(r.program);
  p.environment = r.inheritEnvironment ? environmentCopy() : r.environment;
  // The job's processes find their job under this root.
  std::string rootEntry = std::string(kJobRootVariable) + "=";
  std::erase_if(p.environment, [&](const std::string& e) { return e.starts_with(rootEntry); });
  p.environment.push_back(rootEntry + jobRoot());
  p.program = r.program;
  p.directory = r.directory;
  p.requiredFile = r.requiredFile;
  for (int i = 0; i < 3; ++i) p.handles[i] = r.standardHandles[i];
  p.setIdentity = r.setIdentity;
  p.identity = r.identity;
  p.own = processIdentity();
  if (r.setIdentity && !r.sessionUser.empty()) {
    p.sessionService = r.sessionService;
    p.sessionUser = r.sessionUser;
  }
}

// The keeper's start, shared with its child until the exec.
struct KeeperStart {
  const char* program;
  char* const* argv;
  char* const* envp;
  const int* inherit;
  int count;
  int err;  // written by the child when its exec failed
};

// In the child (async-signal-safe calls only): the descriptor limit the
// agent was given, a session of its own, the
// inherited descriptors without close-on-exec (in its own descriptor table),
// the exec. Signals stay blocked through it; the keeper unblocks them.
int keeperChild(void* data) {
  KeeperStart& k = *static_cast<KeeperStart*>(data);
  // The keeper and the job's processes start with the limit the agent was given.
  child::restoreDescriptorLimit();
  ::setsid();
  for (int i = 0; i < k.count; ++i) {
    if (k.inherit[i] >= 0 && ::fcntl(k.inherit[i], F_SETFD, 0) != 0) {
      k.err = errno;
      _exit(127);
    }
  }
  ::execve(k.program, k.argv, k.envp);
  k.err = errno;
  _exit(127);
}

// Starts the keeper program with the plan on `planFd` and the descriptors of
// `inherit` kept at their numbers, as the leader of a new session: no
// terminal, and no signal to the agent's process group reaches it. The
// child shares this process's memory until its exec (child::cloneVfork):
// nothing is copied and no stack is mapped for it. Returns 0 or the errno of
// the failure; on success `pidfd` holds a pidfd of the keeper.
int spawnKeeper(const std::string& program, int planFd, const int* inherit, int count, pid_t& pid,
                int& pidfd) {
  std::string planArg = std::to_string(planFd);
  char* argv[] = {const_cast<char*>("jxkeeper"), planArg.data(), nullptr};
  // The keeper gets a copy of the environment (its sanitizer options, in a
  // checked build): another thread may change the original meanwhile.
  std::vector<std::string> environment = environmentCopy();
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  KeeperStart k{program.c_str(), argv, envp.data(), inherit, count, 0};
  pid = child::cloneVfork(keeperChild, &k, &pidfd);
  if (pid < 0) return errno;
  if (k.err != 0) {
    // It ended without its exec: reaped here.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    pidfd = -1;
    pid = -1;
    return k.err;
  }
  return 0;
}

// The plan as an in-memory file the keeper reads.
int planDescriptor(const KeeperPlan& plan) {
  std::string bytes = encodePlan(plan);
  int fd = static_cast<int>(syscall(SYS_memfd_create, "jx7-keeper-plan", MFD_CLOEXEC));
  if (fd < 0) return -1;
  if (!child::writeAll(fd, bytes.data(), bytes.size())) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

std::string defaultKeeperProgram() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::string();  // no guess: the start fails with 126
  std::string path(self, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + "jxkeeper";
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings

namespace {

// The job root and, of a private one, its base (g_jobRootBase).
void currentJobRoot(std::string* root, std::string* base) {
  std::lock_guard<std::mutex> lock(g_jobSettingsLock);
  if (g_jobRoot.empty()) g_jobRoot = defaultJobRoot(std::string());
  *root = g_jobRoot;
  *base = g_jobRootBase;
}

}  // namespace

void setJobRoot(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_jobSettingsLock);
  g_jobRoot = path;
  g_jobRootBase.clear();
}

void setDefaultJobRoot(const std::string& owner) {
  const std::string root = defaultJobRoot(owner);
  std::lock_guard<std::mutex> lock(g_jobSettingsLock);
  g_jobRoot = root;
  g_jobRootBase.clear();
  if (::geteuid() == 0) return;
  const std::string runtime = usableRuntimeDirectory();
  g_jobRootBase = !runtime.empty() && root.compare(0, runtime.size() + 1, runtime + "/") == 0
                      ? runtime
                      : "/tmp";
}

SystemError prepareJobRoot(std::string* failure) {
  std::string root;
  std::string base;
  currentJobRoot(&root, &base);
  std::string cause;
  const SystemError e = makeJobRoot(root, base, &cause);
  if (e.code != 0 && failure != nullptr) {
    *failure = "The job root '" + root + "' cannot be used: " + cause +
               (base.empty() ? std::string(".")
                             : "; [GLOBAL] job_root may name a directory of this agent's own.");
  }
  return e;
}

std::string jobRoot() {
  std::string root;
  std::string base;
  currentJobRoot(&root, &base);
  return root;
}

namespace {

// What the probe of the job root's modes saw: empty while they held.
std::string modesNotKept(int dir, const std::string& path) {
  struct stat st;
  const auto mode = [](const struct stat& s) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(s.st_mode & 07777));
    return std::string(text);
  };
  const int record =
      ::openat(dir, kStatus, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (record < 0) return std::string();
  std::string seen;
  const auto readByAnother = [](void* at) {
    const int fd = ::open(static_cast<const std::string*>(at)->c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  };
  const std::string file = path + "/" + kStatus;
  bool read = false;
  if (::fchmod(dir, kPrivateDirectoryMode) != 0 || ::fchmod(record, kPrivateRecordMode) != 0) {
    // Modes it cannot set: nothing to say of them.
  } else if (asFileIdentity(65534, 65534, readByAnother, const_cast<std::string*>(&file), read)) {
    if (read) seen = "uid 65534 reads a file made with mode 0600 there";
  } else if (::fstat(dir, &st) == 0 && (st.st_mode & 07777) != kPrivateDirectoryMode) {
    seen = "a directory made with mode 0700 shows mode " + mode(st);
  } else if (::fstat(record, &st) == 0 && (st.st_mode & 07777) != kPrivateRecordMode) {
    seen = "a file made with mode 0600 shows mode " + mode(st);
  }
  ::close(record);
  ::unlinkat(dir, kStatus, 0);
  return seen;
}

}  // namespace

bool jobRootKeepsRecordsPrivate(std::string* seen) {
  const std::string root = jobRoot();
  const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return true;
  // A name nobody holds, made here; no job's name starts with a dot.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name;
  int probe = -1;
  for (int tries = 0; tries < 4 && probe < 0; ++tries) {
    unsigned char random[8];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) break;
    name = ".modes-";
    for (unsigned char byte : random) {
      name += kDigits[byte >> 4];
      name += kDigits[byte & 15];
    }
    if (::mkdirat(dir, name.c_str(), kPrivateDirectoryMode) == 0) {
      probe = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } else if (errno != EEXIST) {
      break;
    }
  }
  std::string what;
  if (probe >= 0) {
    what = modesNotKept(probe, root + "/" + name);
    ::close(probe);
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
  }
  ::close(dir);
  if (what.empty()) return true;
  if (seen != nullptr) *seen = what;
  return false;
}

std::string defaultJobRoot(const std::string& owner) {
  std::string escaped;
  const bool named = escapeName(owner, escaped);
  // Root's roots share /run/jx7/jobs, which only root can write. Another
  // user's lie where nobody else can reach: the session's runtime
  // directory; else below /tmp, a root of its own is safer than a directory
  // in another's (a user could make that one first and swap what lies in
  // it), and it is checked before any job (prepareJobRoot).
  if (::geteuid() == 0) return named ? "/run/jx7/jobs/" + escaped : "/run/jx7/jobs";
  const std::string runtime = usableRuntimeDirectory();
  if (!runtime.empty()) return runtime + (named ? "/jx7/jobs/" + escaped : "/jx7/jobs");
  const std::string base = "/tmp/jx7-jobs-" + std::to_string(::geteuid());
  return named ? base + "-" + escaped : base;
}

void setCgroupRoot(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_jobSettingsLock);
  g_cgroupRoot = path;
  g_cgroupRootSet = true;
}

std::string cgroupRoot() {
  {
    std::lock_guard<std::mutex> lock(g_jobSettingsLock);
    if (g_cgroupRootSet) return g_cgroupRoot;
  }
  std::string detected = detectCgroupRoot();
  std::lock_guard<std::mutex> lock(g_jobSettingsLock);
  if (!g_cgroupRootSet) {
    g_cgroupRoot = detected;
    g_cgroupRootSet = true;
  }
  return g_cgroupRoot;
}

void setKeeperProgram(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_jobSettingsLock);
  g_keeperProgram = path;
}

std::string sessionKeeperProgram() { return keeperProgram() + "-session"; }

std::string keeperProgram() {
  std::lock_guard<std::mutex> lock(g_jobSettingsLock);
  if (g_keeperProgram.empty()) g_keeperProgram = defaultKeeperProgram();
  return g_keeperProgram;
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

struct Job::Shared {
  std::string directory;
  std::string cgroup;
  std::string rootLock;
  int holder = -1;  // shared lock on the holder file: the hold of this process's handles
  std::mutex lock;  // guards what follows
  int keeper = -1;  // pidfd of the running (or ended, not yet reaped) keeper
  int keeperPid = -1;
  bool keeperKnown = false;  // the keeper (or that it is gone) is known
  bool keeperChild = false;  // started here: this process reaps it
  bool keeperGone = false;   // it has ended: its lock is free
  bool reaped = false;       // a child keeper was reaped
  bool ended = false;        // the ended status, read once: it never changes again
  JobStatus endStatus;
  bool seen = false;       // the ended status was read here (or the start failed after it)
  bool unstarted = false;  // created here and not started: there is no status
  bool noted = false;      // a termination note was written here

  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  // The last handle of this process: the hold ends. A job that never started,
  // or whose ended status was read, is removed once its keeper is gone and no
  // other process holds it; one whose end was read but cannot go yet gets
  // its "seen" mark, so that the last holder or the keeper removes it.
  ~Shared();
};

Job::Shared::~Shared() {
  if (keeper >= 0 && !keeperGone) {
    // A keeper seen gone now frees its lock without a look at the lock file.
    pollfd p{keeper, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      keeperGone = true;
      siginfo_t info{};
      int rc = 0;
      while (keeperChild &&
             (rc = ::waitid(P_PIDFD, static_cast<id_t>(keeper), &info, WEXITED | WNOHANG)) < 0 &&
             errno == EINTR) {
      }
      reaped = reaped || (keeperChild && (rc < 0 || info.si_pid != 0));
    }
  }
  if (keeper >= 0) {
    // A keeper that is this process's child and still runs is reaped later.
    if (keeperChild && !reaped) {
      addKeeper(keeper);
    } else {
      ::close(keeper);
    }
  }
  if (holder < 0) return;  // a reader's handle holds nothing
  AsProcess asProcess;
  RootLock root(rootLock.c_str());
  struct stat st;
  bool settled = seen || unstarted || ::stat(pathIn(directory, kStatus).c_str(), &st) != 0 ||
                 ::stat(pathIn(directory, kSeen).c_str(), &st) == 0;
  // Our shared lock turned exclusive: nobody else holds the job (a refusal
  // drops ours, which goes now anyway).
  bool alone = root.held() && ::flock(holder, LOCK_EX | LOCK_NB) == 0;
  if (alone && settled && (keeperGone || lockFree(pathIn(directory, kKeeperLock).c_str()))) {
    removeJob(directory, cgroup, noted);
  } else if (seen && root.held()) {
    int fd =
        ::open(pathIn(directory, kSeen).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
  }
  ::close(holder);
}

Job::Job(Job&& other) noexcept
    : name_(std::move(other.name_)),
      directory_(std::move(other.directory_)),
      cgroup_(std::move(other.cgroup_)),
      shared_(std::move(other.shared_)) {
  other.directory_.clear();
}

Job& Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    close();
    name_ = std::move(other.name_);
    directory_ = std::move(other.directory_);
    cgroup_ = std::move(other.cgroup_);
    shared_ = std::move(other.shared_);
    other.directory_.clear();
  }
  return *this;
}

SystemError Job::create(const std::string& name, Job& out) {
  out.close();
  AsProcess asProcess;
  if (!asProcess.ok()) return asProcess.error();
  std::string escaped;
  if (!escapeName(name, escaped)) {
    return SystemError{name.empty() ? ERROR_INVALID_NAME : ERROR_FILENAME_EXCED_RANGE, 0};
  }
  std::string root;
  std::string base;
  currentJobRoot(&root, &base);
  SystemError e;
  // There for every job but the first: one look when it is a directory of ours.
  struct stat rootSt;
  if (::lstat(root.c_str(), &rootSt) != 0 || !S_ISDIR(rootSt.st_mode) ||
      rootSt.st_uid != ::geteuid()) {
    std::string cause;
    e = makeJobRoot(root, base, &cause);
    if (e.code != 0) {
      trace("The job root '%s' cannot be used: %s.", root.c_str(), cause.c_str());
      return e;
    }
  }
  RootLock rootLock(pathIn(root, kRootLock).c_str());
  if (!rootLock.held()) return lastError();

  std::string dir = pathIn(root, escaped.c_str());
  std::string cgroupBase = cgroupRoot();
  std::string cgroupDir =
      cgroupBase.empty() ? std::string() : pathIn(cgroupBase, cgroupLeaf(escaped, root).c_str());
  // Private until the keeper lets the job's user in (shareWithJob).
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno != EEXIST) return lastError();
    // A job of that name exists: taken over only when nobody holds it and its
    // keeper ended; another owner's job root of that name never.
    struct stat inner;
    if (::lstat(pathIn(dir, kRootLock).c_str(), &inner) == 0 ||
        !lockFree(pathIn(dir, kHolder).c_str()) || !lockFree(pathIn(dir, kKeeperLock).c_str())) {
      return SystemError{ERROR_ALREADY_EXISTS, EEXIST};
    }
    std::string old = recordedCgroup(dir);
    removeJobFiles(dir.c_str(), old.c_str());
    if (::mkdir(dir.c_str(), 0700) != 0) return lastError(ErrorContext::kJobName);
  }

  int lock =
      ::open(pathIn(dir, kHolder).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0 || ::flock(lock, LOCK_SH) != 0) {
    e = lastError();
    retryClose(lock);
    removeJobFiles(dir.c_str(), nullptr);
    return e;
  }

  if (!cgroupDir.empty()) {
    bool fresh = false;
    bool made = makeDirectories(cgroupBase, 0755) &&
                ((fresh = ::mkdir(cgroupDir.c_str(), 0755) == 0) || errno == EEXIST);
    if (made && !fresh && cgroupPopulated(cgroupDir)) {
      // Processes of an earlier job of that name are still contained there.
      ::close(lock);
      removeJobFiles(dir.c_str(), nullptr);
      return SystemError{ERROR_ALREADY_EXISTS, EEXIST};
    }
    std::string line = cgroupDir + "\n";
    if (!made || writeNewRecord(pathIn(dir, kCgroup), line.data(), line.size()) != 0) {
      // No containment where the hierarchy refuses: the keeper still holds the tree.
      cgroupDir.clear();
    }
  }
  auto shared = std::make_shared<Shared>();
  shared->directory = dir;
  shared->cgroup = cgroupDir;
  shared->rootLock = pathIn(root, kRootLock);
  shared->holder = lock;
  shared->unstarted = true;
  out.name_ = name;
  out.directory_ = dir;
  out.cgroup_ = cgroupDir;
  out.shared_ = std::move(shared);
  return SystemError{};
}

SystemError Job::open(const std::string& name, Job& out) {
  out.close();
  AsProcess asProcess;
  if (!asProcess.ok()) return asProcess.error();
  std::string escaped;
  if (!escapeName(name, escaped)) return SystemError{ERROR_FILE_NOT_FOUND, ENOENT};
  std::string root = jobRoot();
  SystemError e = checkRoot(root, true);
  if (e.code != 0) return e.sysErrno == ENOENT ? SystemError{ERROR_FILE_NOT_FOUND, ENOENT} : e;
  // Another user cannot take the root's lock and needs none: it holds nothing.
  RootLock rootLock(pathIn(root, kRootLock).c_str());
  std::string dir = pathIn(root, escaped.c_str());
  int lock = ::open(pathIn(dir, kHolder).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (lock < 0) {
    int err = errno;
    // A reader of another user: the job is there, its holder is not for it.
    if (err != EACCES) {
      return SystemError{err == ENOENT ? ERROR_FILE_NOT_FOUND : codeFromErrno(err), err};
    }
    if (!mayEnter(dir)) return SystemError{ERROR_ACCESS_DENIED, EACCES};
  } else if (::flock(lock, LOCK_SH) != 0) {
    e = lastError();
    ::close(lock);
    return e;
  }
  auto shared = std::make_shared<Shared>();
  shared->directory = dir;
  shared->cgroup = recordedCgroup(dir);
  shared->rootLock = pathIn(root, kRootLock);
  shared->holder = lock;
  out.name_ = name;
  out.directory_ = dir;
  out.cgroup_ = shared->cgroup;
  out.shared_ = std::move(shared);
  return SystemError{};
}

SystemError Job::openForReading(const std::string& name, Job& out) {
  out.close();
  std::string escaped;
  if (!escapeName(name, escaped)) return SystemError{ERROR_FILE_NOT_FOUND, ENOENT};
  std::string root = jobRoot();
  SystemError e = checkRoot(root, true);
  if (e.code != 0) return e.sysErrno == ENOENT ? SystemError{ERROR_FILE_NOT_FOUND, ENOENT} : e;
  std::string dir = pathIn(root, escaped.c_str());
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return lastError(ErrorContext::kJobName);
  if (!mayEnter(dir)) return SystemError{ERROR_ACCESS_DENIED, EACCES};
  auto shared = std::make_shared<Shared>();
  shared->directory = dir;
  shared->cgroup = recordedCgroup(dir);
  shared->rootLock = pathIn(root, kRootLock);
  shared->holder = -1;  // holds nothing: close() and status() leave the job alone
  out.name_ = name;
  out.directory_ = dir;
  out.cgroup_ = shared->cgroup;
  out.shared_ = std::move(shared);
  return SystemError{};
}

SystemError Job::duplicate(Job& out) const {
  if (!isOpen()) return SystemError{ERROR_INVALID_HANDLE, 0};
  if (&out == this) return SystemError{};
  out.close();
  out.name_ = name_;
  out.directory_ = directory_;
  out.cgroup_ = cgroup_;
  out.shared_ = shared_;
  return SystemError{};
}

void Job::close() noexcept {
  if (directory_.empty()) return;
  directory_.clear();
  // The last handle of this process settles the job (Shared's destructor).
  shared_.reset();
  reapKeepers();
}

void Job::discard() noexcept {
  if (directory_.empty()) return;
  Shared& s = *shared_;
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.holder >= 0) s.seen = true;  // a reader of another user marks nothing
}

// The keeper's pidfd (kept for the handles' life), or -1 when none runs:
// looked up in the record once, unless the job has not started yet.
int Job::keeper(int* pid, bool check) const {
  Shared& s = *shared_;
  if (check) {
    int fd = -1;
    {
      std::lock_guard<std::mutex> guard(s.lock);
      if (s.keeperKnown && !s.keeperGone) fd = s.keeper;
    }
    // A keeper that is not this process's child may have gone and its id
    // been taken by another process: only a live keeper's id is used.
    pollfd p{fd, POLLIN, 0};
    if (fd >= 0 && ::poll(&p, 1, 0) > 0) keeperEnded();
  }
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.keeperKnown) {
    bool started = false;
    int keeperPid = -1;
    s.keeper = openKeeper(directory_, keeperPid, &started);
    s.keeperPid = keeperPid;
    if (s.keeper >= 0) {
      s.keeperKnown = true;
    } else if (started) {
      s.keeperKnown = s.keeperGone = true;
    }
  }
  if (pid != nullptr) *pid = s.keeperPid;
  return s.keeperGone ? -1 : s.keeper;
}

// The keeper's pidfd reported its end: reaped when it is this process's child.
void Job::keeperEnded() const noexcept {
  Shared& s = *shared_;
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.keeperGone) return;
  s.keeperGone = true;
  if (s.keeperChild && s.keeper >= 0) {
    siginfo_t info{};
    // ECHILD: somebody else reaped it; either way it is gone.
    int rc;
    while ((rc = ::waitid(P_PIDFD, static_cast<id_t>(s.keeper), &info, WEXITED | WNOHANG)) < 0 &&
           errno == EINTR) {
    }
    s.reaped = rc < 0 || info.si_pid != 0;
  }
}

SystemError Job::start(const StartRequest& request, SuspendedProcess& out) {
  out = SuspendedProcess{};
  if (!isOpen() || shared_->holder < 0) return SystemError{ERROR_INVALID_HANDLE, 0};
  AsProcess asProcess;
  if (!asProcess.ok()) return asProcess.error();
  Shared& shared = *shared_;
  struct stat st;
  {
    // One start per job: a job made here and not started has no status to look for.
    std::lock_guard<std::mutex> guard(shared.lock);
    if (!shared.unstarted && ::stat(pathIn(directory_, kStatus).c_str(), &st) == 0) {
      return SystemError{ERROR_BUSY, 0};
    }
    shared.unstarted = false;
  }
  for (int fd : request.standardHandles) {
    if (fd >= 0 && ::fcntl(fd, F_GETFD) < 0) return SystemError{ERROR_INVALID_HANDLE, EBADF};
  }

  reapKeepers();
  KeeperPlan plan;
  buildPlan(*this, request, plan);
  std::string keeper = plan.sessionUser.empty() ? keeperProgram() : sessionKeeperProgram();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return lastError();
  int gate[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate) != 0) {
    SystemError e = lastError();
    ::close(report[0]);
    ::close(report[1]);
    return e;
  }
  plan.report = report[1];
  plan.gate = gate[1];
  int planFd = planDescriptor(plan);
  int rc = planFd < 0 ? errno : 0;
  pid_t launcher = -1;
  int keeperFd = -1;
  if (rc == 0) {
    int inherit[] = {planFd, report[1], gate[1], plan.handles[0], plan.handles[1], plan.handles[2]};
    rc = spawnKeeper(keeper, planFd, inherit, 6, launcher, keeperFd);
  }
  retryClose(planFd);
  ::close(report[1]);
  ::close(gate[1]);
  if (rc != 0) {
    trace("The job keeper '%s' cannot be run: %s.", keeper.c_str(), strerror(rc));
    ::close(report[0]);
    ::close(gate[0]);
    // A keeper that is missing or cannot be executed has a code of its own.
    bool program = planFd >= 0 && (rc == ENOENT || rc == EACCES || rc == ENOEXEC || rc == ENOTDIR ||
                                   rc == ELOOP || rc == ENAMETOOLONG);
    return SystemError{program ? ERROR_MOD_NOT_FOUND : codeFromErrno(rc), rc};
  }
  int code = ERROR_IO_DEVICE;  // a keeper that ends without a word
  int sysErrno = 0;            // the errno the child's step failed with, for its words
  int pid = -1;
  child::Report r{};
  if (child::readReport(report[0], r) > 0) {
    if (r.kind == child::kReady) pid = r.value;
    if (r.kind == child::kFailed) {
      code = child::childFailureCode(r, request.program.c_str(), request.requiredFile.c_str());
      // The keeper could not open the account's session: PAM's words for the
      // log, which the logon that takes the note adds (the job code links no PAM).
      if (r.step == child::kStepCredentials || r.step == child::kStepSession) {
        noteLogonFailure(r.step == child::kStepSession ? "pam_open_session" : "pam_setcred",
                         r.value, std::string());
      } else {
        // A missing working directory reads "ENOENT", not the code's "ENOTDIR".
        sysErrno = r.value;
      }
    }
  }
  if (pid <= 0) {
    // The keeper has ended or is about to: reaped here.
    int launcherStatus = 0;
    while (::waitpid(launcher, &launcherStatus, 0) < 0 && errno == EINTR) {
    }
    retryClose(keeperFd);
    if (code == ERROR_IO_DEVICE) {
      trace("The job keeper '%s' ended without a report (status %d).", keeper.c_str(),
            launcherStatus);
    }
    // The caller has the outcome: once the keeper is gone, the record goes
    // with the last handle.
    std::lock_guard<std::mutex> guard(shared.lock);
    shared.keeperKnown = shared.keeperGone = true;
    shared.seen = true;
    ::close(report[0]);
    ::close(gate[0]);
    return SystemError{code, sysErrno};
  }
  // The keeper runs on as this process's child: its handles wait on its
  // pidfd, and it is reaped once it has ended.
  if (keeperFd >= 0) {
    std::lock_guard<std::mutex> guard(shared.lock);
    shared.keeper = keeperFd;
    shared.keeperPid = launcher;
    shared.keeperChild = true;
    shared.keeperKnown = true;
  }
  out.pid = pid;
  out.gate = gate[0];
  out.report = report[0];
  return SystemError{};
}

SystemError Job::status(JobStatus& out) const {
  out = JobStatus{};
  if (directory_.empty()) return SystemError{ERROR_INVALID_HANDLE, 0};
  Shared& s = *shared_;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.ended) {
      out = s.endStatus;
      return SystemError{};
    }
  }
  char text[1024];
  if (readRecord(pathIn(directory_, kStatus), text, sizeof text) < 0) {
    // Never started: nothing runs in the job.
    out.ended = true;
    return SystemError{};
  }
  parseStatus(text, out);
  if (out.ended) {
    // The keeper's last word: kept, and the read is what lets the job go.
    std::lock_guard<std::mutex> guard(s.lock);
    s.ended = true;
    s.endStatus = out;
    if (s.holder >= 0) s.seen = true;  // a reader of another user marks nothing
  }
  return SystemError{};
}

SystemError Job::wait(bool forMainProcess, int timeoutMs) const {
  if (directory_.empty()) return SystemError{ERROR_INVALID_HANDLE, 0};
  std::int64_t deadline = timeoutMs < 0 ? -1 : jobMonotonicMillis() + timeoutMs;
  auto left = [deadline] {
    if (deadline < 0) return -1;
    std::int64_t rest = deadline - jobMonotonicMillis();
    return rest > 0 ? static_cast<int>(std::min<std::int64_t>(rest, 1 << 30)) : 0;
  };
  SystemError result;
  if (!forMainProcess) {
    // The job is over when its keeper is gone (it has recorded the end by
    // then): its pidfd tells, no record is read.
    if (int fd = keeper(nullptr, false); fd >= 0) {
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, left());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) result = lastError();
        if (n == 0) result = SystemError{WAIT_TIMEOUT, 0};
        if (n > 0) keeperEnded();
        break;
      }
    }
    if (result.code == 0) {
      // The end, read once (and kept): as any read of it, it lets the job go.
      JobStatus st;
      status(st);
    }
    reapKeepers();
    return result;
  }
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return lastError();
  ::inotify_add_watch(watch, directory_.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF);
  int keeper = this->keeper(nullptr, false);
  for (;;) {
    JobStatus st;
    status(st);
    // The process is over when its end is recorded, or when the keeper is gone.
    if (keeper < 0 || st.mainEnded) break;
    pollfd fds[2] = {{watch, POLLIN, 0}, {keeper, POLLIN, 0}};
    int n = ::poll(fds, 2, left());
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
      keeperEnded();
      keeper = -1;
    }
    char events[4096];
    while (::read(watch, events, sizeof events) > 0) {
    }
  }
  ::close(watch);
  reapKeepers();
  return result;
}

SystemError Job::terminate(int exitCode) const {
  AsProcess asProcess;
  if (!asProcess.ok()) return asProcess.error();
  if (directory_.empty()) return SystemError{ERROR_INVALID_HANDLE, 0};
  SystemError noted = writeNote(directory_, exitCode);
  if (noted.code != 0) return noted;
  {
    std::lock_guard<std::mutex> guard(shared_->lock);
    shared_->noted = true;
  }
  if (!cgroup_.empty()) {
    int fd = ::open(pathIn(cgroup_, "cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      child::writeAll(fd, "1", 1);
      ::close(fd);
    }
  }
  // The keeper's tree: everything the cgroup may not hold, and all of the
  // job without one. Repeated until a pass finds nothing left to kill.
  int keeperPid = -1;
  if (keeper(&keeperPid, true) < 0) return SystemError{};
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
  return SystemError{};
}

SystemError Job::terminateMain(int exitCode) const {
  AsProcess asProcess;
  if (!asProcess.ok()) return asProcess.error();
  JobStatus st;
  status(st);
  if (st.mainPid <= 0 || st.mainEnded) return SystemError{};
  int fd = static_cast<int>(syscall(SYS_pidfd_open, st.mainPid, 0));
  if (fd < 0) return SystemError{};
  SystemError result;
  status(st);
  if (!st.mainEnded) {
    result = writeNote(directory_, exitCode);
    if (result.code == 0) {
      std::lock_guard<std::mutex> guard(shared_->lock);
      shared_->noted = true;
    }
    // A process that ended meanwhile (ESRCH) is no failure: it is gone.
    if (result.code == 0 && syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) != 0 &&
        errno != ESRCH) {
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
  if (keeper(&keeperPid, true) < 0) return SystemError{};
  std::vector<ProcStat> tree;
  listDescendants(keeperPid, tree);
  for (const ProcStat& st : tree) out.push_back(st.pid);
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
  out.pageFaults = st.pageFaults;
  out.ioOperations = st.ioOperations;
  for (int pid : pids) {
    ProcStat ps;
    if (!readProcStat(pid, ps)) continue;
    out.userUs += ticksToMicroseconds(ps.utime + ps.cutime);
    out.kernelUs += ticksToMicroseconds(ps.stime + ps.cstime);
    out.pageFaults += static_cast<std::int64_t>(ps.faults + ps.childFaults);
    std::uint64_t io = 0;
    if (readIoOperations(pid, io)) out.ioOperations += static_cast<std::int64_t>(io);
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
  child::Report r{};
  // End of file: the exec succeeded (the report pipe closes with it).
  if (child::readReport(process.report, r) == 1 && r.kind == child::kFailed) {
    result = SystemError{child::childFailureCode(r, "", nullptr), r.value};
  }
  retryClose(process.report);
  process.report = -1;
  return result;
}

void abandonProcess(SuspendedProcess& process) noexcept {
  retryClose(process.gate);
  retryClose(process.report);
  process = SuspendedProcess{};
}

SystemError sweepJobs(std::int64_t maxAgeSeconds, int* removed) {
  if (removed != nullptr) *removed = 0;
  AsProcess asProcess;
  if (!asProcess.ok()) return asProcess.error();
  std::string root = jobRoot();
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) return errno == ENOENT ? SystemError{} : lastError();
  SystemError e = checkRoot(root, false);
  if (e.code != 0) return e;
  RootLock rootLock(pathIn(root, kRootLock).c_str());
  if (!rootLock.held()) return lastError();
  std::vector<std::string> names;
  if (DIR* d = ::opendir(root.c_str())) {
    while (dirent* entry = ::readdir(d)) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    ::closedir(d);
  } else {
    return lastError();
  }
  time_t now = ::time(nullptr);
  for (const std::string& name : names) {
    std::string dir = pathIn(root, name.c_str());
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    // Another owner's job root (the default roots lie below /run/jx7/jobs).
    struct stat inner;
    if (::lstat(pathIn(dir, kRootLock).c_str(), &inner) == 0) continue;
    // Age of the record: its last status, or the directory of a job never started.
    struct stat status;
    time_t changed =
        ::stat(pathIn(dir, kStatus).c_str(), &status) == 0 ? status.st_mtime : st.st_mtime;
    if (now - changed <= maxAgeSeconds) continue;
    if (!lockFree(pathIn(dir, kHolder).c_str()) || !lockFree(pathIn(dir, kKeeperLock).c_str())) {
      continue;
    }
    std::string cgroupDir = recordedCgroup(dir);
    if (!cgroupDir.empty() && cgroupPopulated(cgroupDir)) continue;
    trace("Removing the stale job record '%s'.", dir.c_str());
    removeJobFiles(dir.c_str(), cgroupDir.c_str());
    if (removed != nullptr && ::lstat(dir.c_str(), &st) != 0) ++*removed;
  }
  return SystemError{};
}

SystemError Job::openReportRecord(bool create, int& fd) const {
  fd = -1;
  if (directory_.empty()) return SystemError{ERROR_INVALID_HANDLE, 0};
  AsProcess asProcess;
  if (!asProcess.ok()) return asProcess.error();
  const uid_t me = ::geteuid();
  const int dir = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return lastError(ErrorContext::kJobName);
  struct stat st;
  if (::fstat(dir, &st) != 0 || st.st_uid != me) {
    ::close(dir);
    return SystemError{ERROR_ACCESS_DENIED, EACCES};
  }
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int file = ::openat(dir, kReports, kFlags);
  if (file < 0 && errno == ENOENT && create) {
    // Made private here, never taken over from a name another could have set.
    file = ::openat(dir, kReports, kFlags | O_CREAT | O_EXCL, kPrivateRecordMode);
    if (file < 0 && errno == EEXIST) file = ::openat(dir, kReports, kFlags);
  }
  const int err = errno;
  ::close(dir);
  if (file < 0) {
    if (err == ELOOP || err == ENXIO || err == EISDIR) return SystemError{ERROR_ACCESS_DENIED, err};
    return SystemError{codeFromErrno(err), err};
  }
  // Only the agent's user writes there: anything else is no record of ours.
  if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me || st.st_nlink != 1 ||
      ((st.st_mode & 077) != 0 && ::fchmod(file, kPrivateRecordMode) != 0)) {
    ::close(file);
    return SystemError{ERROR_ACCESS_DENIED, EACCES};
  }
  fd = file;
  return SystemError{};
}

int Job::keeperDescriptor() const {
  if (directory_.empty()) return -1;
  return keeper(nullptr, false);
}

}  // namespace platform
