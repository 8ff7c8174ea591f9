// jxkeeper: the keeper of one job. The agent starts it with the job's plan on
// a descriptor, in a session of its own (its child, reaped through a pidfd);
// it becomes the subreaper of the job's tree, starts the job's process
// without copying its own memory (child::startChild) and records the job's
// life in the job directory until no process of the job is left. Nothing
// ties it to the agent: it outlives it, and a new agent finds it by the job's
// record.
//
// Built twice: jxkeeper, static, and jxkeeper-session (JX_KEEPER_SESSION),
// linked with PAM, which also holds the account's PAM session for the job's
// life: credentials and session are set up before the job's process starts
// (which takes the session's limits, groups and environment, as a process of
// cron or su does) and closed once no process of the job is left.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#ifdef JX_KEEPER_SESSION
#include <grp.h>
#include <security/pam_appl.h>
#endif

// The version of the agent's programs, which the keeper is one of.
#include "agent/base/version.h"
#include "platform/errors.h"
#include "platform/posix/child_setup.h"
#include "platform/posix/job_internal.h"
#include "platform/proc_table.h"

namespace platform::jobfiles {
namespace {

std::string pathIn(const std::string& dir, const char* leaf) { return dir + "/" + leaf; }

std::int64_t microseconds(const timeval& tv) noexcept {
  return static_cast<std::int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

std::int64_t nowMillis() noexcept {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

#ifdef JX_KEEPER_SESSION
// Nobody answers here: a module that asks for something fails.
int silentConversation(int count, const pam_message** messages, pam_response** responses, void*) {
  for (int i = 0; i < count; ++i) {
    const int style = messages[i]->msg_style;
    if (style == PAM_PROMPT_ECHO_OFF || style == PAM_PROMPT_ECHO_ON) return PAM_CONV_ERR;
  }
  *responses =
      static_cast<pam_response*>(calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  return *responses != nullptr ? PAM_SUCCESS : PAM_BUF_ERR;
}

// "NAME=value" of the session over the job's environment: a name the job
// has takes the session's value in its place, a new one goes first.
void takeEntry(std::vector<std::string>& environment, const char* entry) {
  const char* eq = std::strchr(entry, '=');
  if (eq == nullptr || eq == entry) return;
  const std::size_t name = static_cast<std::size_t>(eq - entry) + 1;
  for (std::string& e : environment) {
    if (e.compare(0, name, entry, name) == 0) {
      e = entry;
      return;
    }
  }
  environment.insert(environment.begin(), entry);
}
#endif

// A line "Name:\t<hex>" of /proc/self/status, or false.
bool statusMask(const char* text, const char* name, std::uint64_t& out) noexcept {
  const char* at = std::strstr(text, name);
  if (at == nullptr) return false;
  at += std::strlen(name);
  while (*at == '\t' || *at == ' ') ++at;
  std::uint64_t v = 0;
  int digits = 0;
  for (;; ++at, ++digits) {
    const char c = *at;
    if (c >= '0' && c <= '9') {
      v = v << 4 | static_cast<std::uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = v << 4 | static_cast<std::uint64_t>(c - 'a' + 10);
    } else {
      break;
    }
  }
  out = v;
  return digits > 0;
}

// The signals whose dispositions are not the default in this process: the
// ignored ones (set here or kept through the agent's exec) and the caught
// ones (a sanitizer's handlers). The job's process resets these alone; all
// of them when the kernel's list cannot be read.
std::uint64_t signalsNotDefault() noexcept {
  char text[4096];
  std::uint64_t ignored = 0, caught = 0;
  if (readSmallFile("/proc/self/status", text, sizeof text) <= 0 ||
      !statusMask(text, "\nSigIgn:", ignored) || !statusMask(text, "\nSigCgt:", caught)) {
    return ~std::uint64_t{0};
  }
  return ignored | caught;
}

// A POSIX access-control list as the kernel reads it from the
// "system.posix_acl_access" and "system.posix_acl_default" attributes: the
// version (2), then entries of tag (16 bits), permissions (16) and id (32),
// little-endian, in the order of their tags. This one gives the owner
// `ownerPerm` and the user `uid` `userPerm` (which the mask lets through),
// the owning group and everybody else nothing.
struct UserAcl {
  static constexpr std::size_t kEntries = 5;
  unsigned char bytes[4 + 8 * kEntries];

  UserAcl(uid_t uid, unsigned ownerPerm, unsigned userPerm) noexcept {
    constexpr std::uint32_t kNoId = 0xFFFFFFFFu;
    // ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_MASK, ACL_OTHER.
    const std::uint32_t entries[kEntries][3] = {{0x01, ownerPerm, kNoId},
                                                {0x02, userPerm, static_cast<std::uint32_t>(uid)},
                                                {0x04, 0, kNoId},
                                                {0x10, userPerm, kNoId},
                                                {0x20, 0, kNoId}};
    put(0, 2, 4);
    for (std::size_t i = 0; i < kEntries; ++i) {
      put(4 + 8 * i, entries[i][0], 2);
      put(6 + 8 * i, entries[i][1], 2);
      put(8 + 8 * i, entries[i][2], 4);
    }
  }

 private:
  void put(std::size_t at, std::uint32_t value, int width) noexcept {
    for (int k = 0; k < width; ++k) bytes[at + k] = static_cast<unsigned char>(value >> (8 * k));
  }
};

constexpr const char kAccessAcl[] = "system.posix_acl_access";
constexpr const char kDefaultAcl[] = "system.posix_acl_default";

bool setAcl(int fd, const char* which, const UserAcl& acl) noexcept {
  return ::fsetxattr(fd, which, acl.bytes, sizeof acl.bytes, 0) == 0;
}

// Whether the directory keeps out a process of its owning group that is not
// `user`: a file system may store an access-control list without checking
// it (a FUSE file system that does not announce them: the kernel then
// checks the mode alone, whose group bits carry the list's mask, the user's
// permission, to the whole group). Probed with the file-system identity of
// such a process: a lookup in the directory needs its search permission.
bool keepsTheGroupOut(int dir, gid_t group, uid_t user) noexcept {
  const auto lookUp = [](void* at) {
    struct stat st;
    return ::fstatat(*static_cast<int*>(at), ".probe", &st, AT_SYMLINK_NOFOLLOW) != 0 &&
           errno == EACCES;
  };
  bool denied = false;
  return asFileIdentity(user != 65534 ? 65534 : 65533, group, lookUp, &dir, denied) && denied;
}

class Keeper {
 public:
  explicit Keeper(KeeperPlan& plan)
      : p_(plan),
        status_(pathIn(plan.dir, kStatus)),
        note_(pathIn(plan.dir, kNote)),
        seen_(pathIn(plan.dir, kSeen)) {}

  [[noreturn]] void run() noexcept;

 private:
  // Returns 0 or the system's code.
  int writeStatus() noexcept;
  int exitCodeOf(int status) noexcept;
  void waitCgroupEmpty() noexcept;
  // Fills the job process's set-up (before the fork: the child uses no heap).
  void prepare(child::Plan& plan) noexcept;
  // The start fails with the errno of the keeper's own step.
  [[noreturn]] void fail(int err) noexcept {
    child::sendReport(p_.report, child::kFailed, err, child::kStepKeeper);
    _exit(1);
  }
  [[noreturn]] void finish() noexcept;
  // Lets the job's user alone enter the job's directory and read its status
  // and cgroup record, where the file system can grant that.
  void shareWithJob() noexcept;
  // The account's PAM session (the session keeper; a plan that asks for one
  // elsewhere fails the start).
  void openSession() noexcept;
  void closeSession() noexcept;
  // In the job's process, before its set-up: the job's first record, which
  // names it (a caller that has its id finds it there). 0 or an errno.
  static int recordStart(void* self) noexcept;

  KeeperPlan& p_;
  std::string status_, note_, seen_, cgroupProcs_;
  std::optional<child::ChildProgram> program_;  // once the environment is settled
#ifdef JX_KEEPER_SESSION
  pam_handle_t* pam_ = nullptr;
  bool credentials_ = false;
  bool session_ = false;
  // PAM's code of a failed step; the start fails with it.
  [[noreturn]] void failSession(child::Step step, int code) noexcept {
    closeSession();
    child::sendReport(p_.report, child::kFailed, code, step);
    _exit(1);
  }
#endif
  // The job's user reads its records (shareWithJob).
  bool shared_ = false;
  pid_t keeperPid_ = getpid();
  std::uint64_t startTicks_ = processStartTicks(getpid());
  int lock_ = -1;
  int null_ = -1;
  int mainPid_ = 0;
  bool mainEnded_ = false;
  int exitCode_ = -1;
  rusage mainUsage_{};
  int reaped_ = 0;
  // Of the reaped processes (their own reaped children included): page
  // faults from their usage, read and write calls from /proc before the reap.
  std::int64_t faults_ = 0;
  std::int64_t ioOperations_ = 0;
  bool ended_ = false;
};

int Keeper::writeStatus() noexcept {
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  Text t;
  t.add("state=").add(ended_ ? "ended" : "running").add("\n");
  // Who keeps the job: with its start time the id cannot be taken for another process's.
  t.add("keeper=").add(static_cast<std::int64_t>(keeperPid_)).add(" ");
  t.add(static_cast<std::int64_t>(startTicks_)).add("\n");
  t.add("main=").add(static_cast<std::int64_t>(mainPid_)).add("\n");
  // Whose job it is (whose reports the agent takes while it knows the job
  // by its record alone).
  t.add("uid=").add(static_cast<std::int64_t>(p_.setIdentity ? p_.identity.uid : p_.own.uid));
  t.add("\n");
  if (mainEnded_) {
    t.add("exit=").add(static_cast<std::int64_t>(exitCode_)).add("\n");
    t.add("mainuser=").add(microseconds(mainUsage_.ru_utime)).add("\n");
    t.add("mainkernel=").add(microseconds(mainUsage_.ru_stime)).add("\n");
  }
  t.add("user=").add(microseconds(children.ru_utime)).add("\n");
  t.add("kernel=").add(microseconds(children.ru_stime)).add("\n");
  t.add("reaped=").add(static_cast<std::int64_t>(reaped_)).add("\n");
  t.add("faults=").add(faults_).add("\n");
  t.add("io=").add(ioOperations_).add("\n");
  if (ended_) t.add("end=").add(nowMillis()).add("\n");
  return writeRecord(status_, t.data, t.len, shared_ ? kSharedRecordMode : kPrivateRecordMode);
}

int Keeper::exitCodeOf(int status) noexcept {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  int sig = WTERMSIG(status);
  if (sig == SIGKILL) {
    char text[32];
    std::int64_t code = 0;
    if (readSmallFile(note_.c_str(), text, sizeof text) > 0 && parseInt(text, code)) {
      return static_cast<int>(code);
    }
  }
  return 128 + sig;
}

// Waits until the cgroup holds no process (its "populated" turns 0).
void Keeper::waitCgroupEmpty() noexcept {
  if (p_.cgroupDir.empty()) return;
  int fd = ::open(pathIn(p_.cgroupDir, "cgroup.events").c_str(), O_RDONLY | O_CLOEXEC);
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

void Keeper::openSession() noexcept {
  if (p_.sessionUser.empty()) return;
#ifdef JX_KEEPER_SESSION
  static pam_conv conversation{silentConversation, nullptr};
  int rc = pam_start(p_.sessionService.c_str(), p_.sessionUser.c_str(), &conversation, &pam_);
  if (rc != PAM_SUCCESS) {
    pam_ = nullptr;
    failSession(child::kStepSession, rc);
  }
  // The account's groups first: modules such as pam_group add to them.
  if (::setgroups(p_.identity.groups.size(), p_.identity.groups.data()) != 0) {
    failSession(child::kStepCredentials, PAM_CRED_ERR);
  }
  rc = pam_setcred(pam_, PAM_ESTABLISH_CRED | PAM_SILENT);
  if (rc != PAM_SUCCESS) failSession(child::kStepCredentials, rc);
  credentials_ = true;
  // Limits (pam_limits) are set on this process: the job's inherits them.
  rc = pam_open_session(pam_, PAM_SILENT);
  if (rc != PAM_SUCCESS) failSession(child::kStepSession, rc);
  session_ = true;
  const int count = ::getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int n = ::getgroups(count, groups.data());
    if (n >= 0) {
      groups.resize(static_cast<std::size_t>(n));
      p_.identity.groups = std::move(groups);
    }
  }
  if (char** list = pam_getenvlist(pam_)) {
    for (char** e = list; *e != nullptr; ++e) {
      takeEntry(p_.environment, *e);
      std::free(*e);
    }
    std::free(list);
  }
#else
  // This keeper holds no sessions: the agent chose the wrong one.
  fail(EPROTONOSUPPORT);
#endif
}

void Keeper::closeSession() noexcept {
#ifdef JX_KEEPER_SESSION
  if (pam_ == nullptr) return;
  int rc = PAM_SUCCESS;
  if (session_) rc = pam_close_session(pam_, PAM_SILENT);
  if (credentials_) pam_setcred(pam_, PAM_DELETE_CRED | PAM_SILENT);
  pam_end(pam_, rc);
  pam_ = nullptr;
  session_ = credentials_ = false;
#endif
}

void Keeper::finish() noexcept {
  waitCgroupEmpty();
  // No process of the job is left: its session ends before the end is told.
  closeSession();
  ended_ = true;
  writeStatus();
  // The status stays until an agent has read it. When one already has and
  // holds no handle any more, the job is settled here. The keeper lets go of
  // its lock first: a handle closing meanwhile either sees it free and
  // removes the job, or has already looked, and then this check finds the
  // holder free.
  ::close(lock_);
  RootLock root(p_.rootLock.c_str());
  if (root.held() && ::access(seen_.c_str(), F_OK) == 0 &&
      lockFree(pathIn(p_.dir, kHolder).c_str()) && lockFree(pathIn(p_.dir, kKeeperLock).c_str())) {
    removeJobFiles(p_.dir.c_str(), p_.cgroupDir.c_str());
  }
  _exit(0);
}

// The job's processes read its status and cgroup record as the job's user
// (the job messenger's accounting). Granted to that user alone, never
// through a group others may share: access-control entries for the user's
// id, set on descriptors of what the agent made, give the user search
// permission on the directory (made private by the agent), and read
// permission on the cgroup record and, through the directory's default
// entries, on every status the keeper writes there (made 0640; the other
// files of the directory are made 0600, which lets the entry give nothing).
// Where the file system takes no such list, or keeps a member of the
// directory's group out no better than the mode's bits, everything stays
// root's alone (0700, 0600). A job of the directory's owner needs nothing.
void Keeper::shareWithJob() noexcept {
  const uid_t me = ::geteuid();
  const uid_t user = p_.setIdentity ? p_.identity.uid : p_.own.uid;
  if (user == me) return;
  const int dir = ::open(p_.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (dir < 0 || ::fstat(dir, &st) != 0 || st.st_uid != me) {
    if (dir >= 0) ::close(dir);
    return;
  }
  int record = -1;
  bool granted = setAcl(dir, kDefaultAcl, UserAcl(user, 06, 04)) &&
                 setAcl(dir, kAccessAcl, UserAcl(user, 07, 01)) &&
                 keepsTheGroupOut(dir, st.st_gid, user);
  if (granted && !p_.cgroupDir.empty()) {
    record = ::openat(dir, kCgroup, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat made;
    granted = record >= 0 && ::fstat(record, &made) == 0 && S_ISREG(made.st_mode) &&
              made.st_uid == me && setAcl(record, kAccessAcl, UserAcl(user, 06, 04));
  }
  if (granted) {
    shared_ = true;
  } else {
    // Nothing of a list stays that the file system may not check.
    if (record >= 0) {
      ::fremovexattr(record, kAccessAcl);
      ::fchmod(record, kPrivateRecordMode);
    }
    ::fremovexattr(dir, kDefaultAcl);
    ::fremovexattr(dir, kAccessAcl);
    ::fchmod(dir, kPrivateDirectoryMode);
  }
  if (record >= 0) ::close(record);
  ::close(dir);
}

void Keeper::prepare(child::Plan& plan) noexcept {
  program_->fill(plan);
  if (!p_.cgroupDir.empty()) {
    cgroupProcs_ = pathIn(p_.cgroupDir, "cgroup.procs");
    plan.cgroupProcs = cgroupProcs_.c_str();
  }
  child::setIdentity(plan, p_.setIdentity ? p_.identity : p_.own, p_.setIdentity);
  plan.resetSignals = signalsNotDefault();
  plan.directory = p_.directory.c_str();
  plan.requiredFile = p_.requiredFile.c_str();
  for (int i = 0; i < 3; ++i) plan.handles[i] = p_.handles[i];
}

int Keeper::recordStart(void* self) noexcept {
  Keeper& k = *static_cast<Keeper*>(self);
  // The memory is the keeper's, which waits until this process has gone its
  // own way: what is written here is what the keeper records next.
  k.mainPid_ = getpid();
  errno = 0;
  if (k.writeStatus() == 0) return 0;
  return errno != 0 ? errno : EIO;
}

void Keeper::run() noexcept {
  // An ignored SIGCHLD, inherited from the agent, would let the kernel reap
  // the job's processes before the keeper sees their status.
  signal(SIGCHLD, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  lock_ =
      ::open(pathIn(p_.dir, kKeeperLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_ < 0 || ::flock(lock_, LOCK_EX | LOCK_NB) != 0) fail(errno);
  // Whatever else the agent let through ends here; the job's standard
  // handles stay until its process has its copies.
  int keep[] = {p_.report, p_.gate, lock_, p_.handles[0], p_.handles[1], p_.handles[2]};
  child::closeAllExcept(keep, 6);
  // No file of the job may land on a standard descriptor.
  null_ = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3 && null_ >= 0; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) ::dup2(null_, fd);
  }

  // The job's process: it writes the job's first record naming itself, then
  // sets itself up, reports and waits at the gate (child_setup.cpp). This
  // thread waits meanwhile (the child shares its memory until the exec) and
  // holds the report's write end, so the agent sees the report close only
  // after the exec.
  shareWithJob();
  openSession();
  program_.emplace(p_.program, std::move(p_.arguments), std::move(p_.environment));
  child::Plan plan;
  prepare(plan);
  pid_t child = child::startChild(plan, p_.report, p_.gate, &Keeper::recordStart, this);
  if (child < 0) {
    // The process never runs; the start fails with the keeper's error.
    int err = errno;
    writeStatus();
    child::sendReport(p_.report, child::kFailed, err, child::kStepKeeper);
  } else {
    mainPid_ = child;
  }
  ::close(p_.report);
  ::close(p_.gate);
  // Holding the job's output would keep its readers from seeing the end.
  for (int fd : p_.handles) {
    if (fd < 0 || fd == lock_) continue;
    if (fd < 3 && null_ >= 0)
      ::dup2(null_, fd);
    else
      ::close(fd);
  }

  // Reaps until no descendant is left. The record is rewritten once for each
  // batch of ends while processes remain; finish() records the last batch.
  int flags = 0;
  for (;;) {
    // The ended process stays a zombie until wait4 below: its I/O counters
    // can be read only until then.
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT | flags) != 0) {
      if (errno == EINTR) continue;
      break;  // ECHILD: no descendant is left
    }
    if (info.si_pid == 0) {
      writeStatus();
      flags = 0;
      continue;
    }
    std::uint64_t io = 0;
    if (readIoOperations(info.si_pid, io)) ioOperations_ += static_cast<std::int64_t>(io);
    int status = 0;
    rusage usage{};
    pid_t pid;
    do {
      pid = ::wait4(info.si_pid, &status, 0, &usage);
    } while (pid < 0 && errno == EINTR);
    if (pid <= 0) continue;
    ++reaped_;
    faults_ += usage.ru_minflt + usage.ru_majflt;
    if (pid == mainPid_) {
      mainEnded_ = true;
      exitCode_ = exitCodeOf(status);
      mainUsage_ = usage;
    }
    flags = WNOHANG;
  }
  finish();
}

// Reads the whole plan from its descriptor.
bool readPlan(int fd, KeeperPlan& plan) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size <= 0 || st.st_size > (64 << 20)) return false;
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return decodePlan(bytes.data(), bytes.size(), plan);
}

}  // namespace
}  // namespace platform::jobfiles

int main(int argc, char** argv) {
  using namespace platform::jobfiles;
  // The agent starts it with every signal blocked.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Usage: jxkeeper <plan descriptor>. Only the agent's job code starts it.
#ifdef JX_KEEPER_SESSION
#define JX_KEEPER_NAME "jxkeeper-session"
#else
#define JX_KEEPER_NAME "jxkeeper"
#endif
  static const char kForms[] = "usage: " JX_KEEPER_NAME
                               " <plan descriptor>\n"
                               "       " JX_KEEPER_NAME " -h | --help | --version\n";
  static const char kUsage[] =
      "\nThe keeper of one job, started by the agent only (jxkeeper for a job of\n"
      "the agent's own user, jxkeeper-session for one that runs as a user,\n"
      "inside the user's PAM session): it reads the job's plan from the\n"
      "descriptor, starts the job's process, holds the job's processes\n"
      "together and records the job's end in the job's directory under the\n"
      "agent's job root, also when the agent has ended.\n"
      "Exit codes: 0 the job's end is recorded; 1 the job's process could not\n"
      "be started (the agent is told why); 2 a command line without a plan\n"
      "descriptor; 3 the plan cannot be read; 64 an unknown option.\n";
  const auto say = [](int fd, const char* text, std::size_t length) {
    ssize_t ignored = ::write(fd, text, length);
    (void)ignored;
  };
  const char* word = argc == 2 ? argv[1] : "";
  if (std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0) {
    say(1, kForms, sizeof kForms - 1);
    say(1, kUsage, sizeof kUsage - 1);
    return 0;
  }
  if (std::strcmp(word, "--version") == 0) {
    static const char kVersionLine[] = JX_KEEPER_NAME " version ";
    say(1, kVersionLine, sizeof kVersionLine - 1);
    say(1, jx7::kVersion, std::strlen(jx7::kVersion));
    const char* build = jx7::buildIdentity();
    if (*build != '\0') {
      say(1, " (", 2);
      say(1, build, std::strlen(build));
      say(1, ")", 1);
    }
    say(1, "\n", 1);
    return 0;
  }
  if (word[0] == '-') {
    static const char kUnknown[] = JX_KEEPER_NAME ": unknown option '";
    say(2, kUnknown, sizeof kUnknown - 1);
    say(2, word, std::strlen(word));
    say(2, "'\n", 2);
    say(2, kForms, sizeof kForms - 1);
    return 64;
  }
  char* end = nullptr;
  long planFd = argc == 2 ? strtol(argv[1], &end, 10) : -1;
  if (planFd < 0 || end == argv[1] || *end != '\0') {
    static const char kRefusal[] =
        JX_KEEPER_NAME ": the keeper of a job, started by the agent only\n";
    say(2, kRefusal, sizeof kRefusal - 1);
    return 2;
  }
  KeeperPlan plan;
  if (!readPlan(static_cast<int>(planFd), plan)) return 3;
  ::close(static_cast<int>(planFd));
  // Inherited without close-on-exec; the job's program must not keep them.
  for (int fd : {plan.report, plan.gate, plan.handles[0], plan.handles[1], plan.handles[2]}) {
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  // The agent started it as the leader of a session of its own (no terminal,
  // no process group of the agent's); a start by hand gets one here.
  if (::getsid(0) != ::getpid()) ::setsid();
  Keeper(plan).run();
}
