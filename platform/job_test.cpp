// The job directory's life: who holds a job, when its name is free again,
// and what another process sees when it opens the job by name; the keeper
// program: its plan, its cost to the caller, its start under load, the
// records it leaves and the sweep of old ones.
#include "platform/job.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include "platform/job_test_util.h"
#include "platform/logon.h"
#include "platform/posix/child_setup.h"
#include "platform/posix/job_internal.h"
#include "platform/proc_table.h"
#include "platform/trace_hook.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_user.h"

namespace {

using jxtest::useBuiltKeeper;

// Opens a job that ended with `exitCode` after one process and checks its record.
void openEnded(const char* name, int exitCode, platform::Job& job, platform::JobStatus& st) {
  ASSERT_EQ(platform::Job::open(name, job).code, 0);
  ASSERT_EQ(job.status(st).code, 0);
  EXPECT_TRUE(st.started && st.ended && st.mainEnded);
  EXPECT_EQ(st.exitCode, exitCode);
  EXPECT_EQ(st.reaped, 1);
  EXPECT_GT(st.endTime, 0);
}

class PlatformJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setJobRoot(tmp_.file("jobs"));
    platform::setCgroupRoot("");
    useBuiltKeeper();
  }
  bool present(const std::string& dir) const {
    struct stat st;
    return ::stat(dir.c_str(), &st) == 0;
  }
  jxtest::TempDir tmp_;
};

TEST_F(PlatformJobTest, NamesBecomeSafeDirectoryNames) {
  platform::Job job;
  ASSERT_EQ(platform::Job::create("Global\\JX7/../x y", job).code, 0);
  EXPECT_EQ(job.directory(), tmp_.file("jobs") + "/Global%5CJX7%2F..%2Fx%20y");
  EXPECT_EQ(platform::Job::create("", job).code, platform::ERROR_INVALID_NAME);
  EXPECT_EQ(platform::Job::create(std::string(300, 'a'), job).code,
            platform::ERROR_FILENAME_EXCED_RANGE);
}

// Each agent of a host has a root of its own by default; a root that lies
// in another (the default roots below /run/jx7/jobs, a job_root set to that
// directory) is no record of it: never swept, never taken by a job's name.
TEST_F(PlatformJobTest, EachOwnerHasARootOfItsOwnThatNoOtherRootTouches) {
  // Without a runtime directory of the session (the agent's tests run it).
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = runtime != nullptr ? runtime : "";
  ::unsetenv("XDG_RUNTIME_DIR");
  const std::string base = ::geteuid() == 0 ? std::string("/run/jx7/jobs")
                                            : "/tmp/jx7-jobs-" + std::to_string(::geteuid());
  const std::string separator = ::geteuid() == 0 ? "/" : "-";
  EXPECT_EQ(platform::defaultJobRoot("AGENT01"), base + separator + "AGENT01");
  EXPECT_EQ(platform::defaultJobRoot("../A B"), base + separator + "%2E.%2FA%20B");
  EXPECT_EQ(platform::defaultJobRoot(""), base);
  EXPECT_NE(platform::defaultJobRoot("AGENT01"), platform::defaultJobRoot("AGENT02"));
  if (runtime != nullptr) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);

  const std::string inner = tmp_.file("jobs/AGENT02");
  platform::setJobRoot(inner);
  platform::Job job;
  ASSERT_EQ(platform::Job::create("kept", job).code, 0);
  const std::string record = job.directory();
  platform::setJobRoot(tmp_.file("jobs"));
  timespec old[2];
  old[0].tv_sec = old[1].tv_sec = ::time(nullptr) - 30 * 86400;
  old[0].tv_nsec = old[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, inner.c_str(), old, 0), 0);
  int removed = -1;
  ASSERT_EQ(platform::sweepJobs(0, &removed).code, 0);
  EXPECT_EQ(removed, 0);
  EXPECT_TRUE(present(record));
  platform::Job named;
  EXPECT_EQ(platform::Job::create("AGENT02", named).code, platform::ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(present(record));
  platform::setJobRoot(inner);
  job.close();
  EXPECT_FALSE(present(record));
}

TEST_F(PlatformJobTest, TheLastHandleRemovesAJobThatNeverRan) {
  platform::Job first, second;
  ASSERT_EQ(platform::Job::create("held", first).code, 0);
  std::string dir = first.directory();
  ASSERT_EQ(platform::Job::open("held", second).code, 0);
  first.close();
  EXPECT_TRUE(present(dir));
  platform::JobStatus st;
  ASSERT_EQ(second.status(st).code, 0);
  EXPECT_FALSE(st.started);
  EXPECT_TRUE(st.ended);
  EXPECT_EQ(second.wait(false, -1).code, 0);
  second.close();
  EXPECT_FALSE(present(dir));
  EXPECT_EQ(platform::Job::open("held", second).code, platform::ERROR_FILE_NOT_FOUND);
}

TEST_F(PlatformJobTest, ARecordOutlivesItsKeeperUntilTheLastHandleCloses) {
  platform::Job job;
  ASSERT_EQ(platform::Job::create("record", job).code, 0);
  platform::StartRequest r;
  r.program = "/bin/sh";
  r.arguments = {"sh", "-c", "exit 5"};
  platform::SuspendedProcess p;
  ASSERT_EQ(job.start(r, p).code, 0);
  ASSERT_EQ(platform::resumeProcess(p).code, 0);
  ASSERT_EQ(job.wait(false, -1).code, 0);
  // A watcher that opens the job after its end still reads the result.
  platform::Job late;
  platform::JobStatus st;
  openEnded("record", 5, late, st);
  std::string dir = job.directory();
  job.close();
  late.close();
  EXPECT_FALSE(present(dir));
}

TEST_F(PlatformJobTest, AWaitRunsOutOnAJobThatStillRuns) {
  platform::Job job;
  ASSERT_EQ(platform::Job::create("running", job).code, 0);
  platform::StartRequest r;
  r.program = "sleep";  // found in PATH
  r.arguments = {"sleep", "1000"};
  platform::SuspendedProcess p;
  ASSERT_EQ(job.start(r, p).code, 0);
  ASSERT_EQ(platform::resumeProcess(p).code, 0);
  EXPECT_EQ(job.wait(false, 0).code, platform::WAIT_TIMEOUT);
  EXPECT_EQ(job.wait(true, 0).code, platform::WAIT_TIMEOUT);
  ASSERT_EQ(job.terminate(9).code, 0);
  ASSERT_EQ(job.wait(false, -1).code, 0);
  platform::JobStatus st;
  job.status(st);
  EXPECT_EQ(st.exitCode, 9);
}

TEST(KeeperPlan, ComesBackAsItWasAndRefusesACutCopy) {
  platform::jobfiles::KeeperPlan plan;
  plan.dir = "/run/jx7/jobs/a%20b";
  plan.rootLock = "/run/jx7/jobs/.lock";
  plan.cgroupDir = "/sys/fs/cgroup/jx7.jobs/a%20b";
  plan.program = "env";
  plan.arguments = {"env", std::string("with\0nul", 8), ""};
  plan.environment = {"A=1", "PATH=/bin"};
  plan.directory = "/tmp";
  plan.requiredFile = "/tmp/job.sh";
  plan.handles[1] = 7;
  plan.report = 9;
  plan.gate = 10;
  plan.setIdentity = true;
  plan.identity = platform::Identity{1001, 1002, {4, 27, 1002}};
  plan.own = platform::Identity{0, 0, {}};
  plan.sessionService = "jx7agent";
  plan.sessionUser = "someone";
  std::string bytes = platform::jobfiles::encodePlan(plan);
  platform::jobfiles::KeeperPlan back;
  ASSERT_TRUE(platform::jobfiles::decodePlan(bytes.data(), bytes.size(), back));
  EXPECT_EQ(back.dir, plan.dir);
  EXPECT_EQ(back.rootLock, plan.rootLock);
  EXPECT_EQ(back.cgroupDir, plan.cgroupDir);
  EXPECT_EQ(back.program, plan.program);
  EXPECT_EQ(back.arguments, plan.arguments);
  EXPECT_EQ(back.environment, plan.environment);
  EXPECT_EQ(back.directory, plan.directory);
  EXPECT_EQ(back.requiredFile, plan.requiredFile);
  EXPECT_EQ(back.handles[0], -1);
  EXPECT_EQ(back.handles[1], 7);
  EXPECT_EQ(back.report, 9);
  EXPECT_EQ(back.gate, 10);
  EXPECT_TRUE(back.setIdentity);
  EXPECT_EQ(back.identity, plan.identity);
  EXPECT_EQ(back.own, plan.own);
  EXPECT_EQ(back.sessionService, plan.sessionService);
  EXPECT_EQ(back.sessionUser, plan.sessionUser);
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_FALSE(platform::jobfiles::decodePlan(bytes.data(), cut, back)) << cut;
  }
  bytes += 'x';
  EXPECT_FALSE(platform::jobfiles::decodePlan(bytes.data(), bytes.size(), back));
}

// A record's numbers as the keeper writes them, and what no keeper writes:
// a number beyond 64 bits is no number (the field is passed over), never
// wrapped into another.
TEST(JobRecord, NumbersBeyond64BitsAreNone) {
  const struct {
    const char* text;
    bool read;
    std::int64_t value;
  } cases[] = {
      {"4711", true, 4711},
      {"  -7\n", true, -7},
      {"12x", true, 12},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"99999999999999999999", false, 0},
      {"18446744073709551626", false, 0},  // 2^64 + 10: wrapped, 10
      {"-", false, 0},
      {"x1", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::int64_t value = 0;
    EXPECT_EQ(platform::jobfiles::parseInt(c.text, value), c.read);
    EXPECT_EQ(value, c.value);
  }
}

enum class Containment { kKeeper, kCgroup };

// Fails the test (ending the program) when the work it guards hangs.
class Watchdog {
 public:
  explicit Watchdog(int seconds)
      : thread_([this, seconds] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_.wait_for(lock, std::chrono::seconds(seconds), [this] { return over_; })) {
            fprintf(stderr, "watchdog: the test hangs\n");
            std::_Exit(1);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      over_ = true;
    }
    done_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool over_ = false;
  std::thread thread_;
};

// Jobs with the built keeper, contained by the keeper alone or also by a
// cgroup (root and a writable cgroup2 hierarchy).
class KeeperFixture : public ::testing::Test {
 protected:
  void SetUp() override { contain(Containment::kKeeper); }
  void contain(Containment containment) {
    std::string whyNot;
    if (!jxtest::setUpJobs(tmp_.file("jobs"), containment == Containment::kCgroup, cgroupRoot_,
                           whyNot)) {
      GTEST_SKIP() << whyNot;
    }
  }
  void TearDown() override {
    // Every job's cgroup went with its record.
    if (!cgroupRoot_.empty() && ::rmdir(cgroupRoot_.c_str()) != 0) {
      EXPECT_EQ(errno, ENOENT) << cgroupRoot_;
    }
  }

  static bool present(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }
  // Starts `sh -c command` in a new job and lets it run (as `user` when one
  // is given).
  static void startShell(platform::Job& job, const std::string& name, const std::string& command,
                         int input = -1, const platform::Identity* user = nullptr) {
    ASSERT_EQ(platform::Job::create(name, job).code, 0);
    platform::StartRequest r;
    r.program = "/bin/sh";
    r.arguments = {"sh", "-c", command};
    r.standardHandles[0] = input;
    if (user != nullptr) {
      r.setIdentity = true;
      r.identity = *user;
    }
    platform::SuspendedProcess p;
    ASSERT_EQ(job.start(r, p).code, 0);
    ASSERT_EQ(platform::resumeProcess(p).code, 0);
  }
  // The keeper's id from the job's record ("keeper=<pid> <start>").
  static int keeperPid(const std::string& dir) {
    char text[1024];
    if (platform::readSmallFile((dir + "/status").c_str(), text, sizeof text) <= 0) return -1;
    const char* line = strstr(text, "keeper=");
    return line == nullptr ? -1 : std::atoi(line + 7);
  }
  // Waits for a process of any parent to end.
  static void waitGone(int pid) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return;  // already gone
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(fd);
  }
  // The keeper of a job ends with nobody holding the job.
  static std::string leaveEnded(const std::string& name, const std::string& command) {
    platform::Job job;
    startShell(job, name, command);
    std::string dir = job.directory();
    int keeper = keeperPid(dir);
    job.close();
    waitGone(keeper);
    return dir;
  }
  // Reads a job's status once, which lets its last handle remove it.
  static void readAndClose(const std::string& name) {
    platform::Job job;
    ASSERT_EQ(platform::Job::open(name, job).code, 0);
    ASSERT_EQ(job.wait(false, -1).code, 0);
    platform::JobStatus st;
    job.status(st);
    EXPECT_TRUE(st.ended);
  }
  static int childCount() {
    std::vector<int> pids;
    platform::listProcessIds(pids);
    int n = 0;
    for (int pid : pids) {
      platform::ProcStat st;
      if (platform::readProcStat(pid, st) && st.ppid == getpid()) ++n;
    }
    return n;
  }
  bool rootEmpty() const {
    DIR* dir = ::opendir(tmp_.file("jobs").c_str());
    if (dir == nullptr) return true;
    bool empty = true;
    while (dirent* e = ::readdir(dir)) {
      std::string n = e->d_name;
      empty = empty && (n == "." || n == ".." || n == ".lock");
    }
    ::closedir(dir);
    return empty;
  }

  jxtest::TempDir tmp_;
  std::string cgroupRoot_;
};

class KeeperTest : public KeeperFixture, public ::testing::WithParamInterface<Containment> {
 protected:
  void SetUp() override { contain(GetParam()); }
};

TEST_P(KeeperTest, AJobThatEndedUnwatchedIsReadLaterByNameThenGone) {
  std::string dir = leaveEnded("unwatched", "exit 5");
  ASSERT_TRUE(present(dir));  // nobody has read its end yet
  platform::Job later;
  platform::JobStatus st;
  openEnded("unwatched", 5, later, st);
  EXPECT_GT(st.mainUserUs + st.mainKernelUs, 0);
  EXPECT_GE(st.userUs + st.kernelUs, st.mainUserUs + st.mainKernelUs);
  later.close();
  EXPECT_FALSE(present(dir));
  EXPECT_TRUE(rootEmpty());
}

// Agents with job roots of their own may share the cgroup root: a job name
// used under both roots is two jobs, and the end of one leaves the other
// contained.
TEST_P(KeeperTest, OneNameUnderTwoJobRootsIsTwoJobs) {
  int first[2], second[2];
  ASSERT_EQ(::pipe2(first, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(second, O_CLOEXEC), 0);
  platform::Job mine, theirs;
  startShell(mine, "same", "read x", first[0]);
  platform::setJobRoot(tmp_.file("other-jobs"));
  startShell(theirs, "same", "read x", second[0]);
  platform::setJobRoot(tmp_.file("jobs"));
  ::close(first[0]);
  ::close(second[0]);
  if (GetParam() == Containment::kCgroup) {
    ASSERT_FALSE(mine.cgroup().empty());
    ASSERT_FALSE(theirs.cgroup().empty());
    EXPECT_NE(mine.cgroup(), theirs.cgroup());
  }

  ::close(first[1]);  // the first job reads its end of input and ends
  ASSERT_EQ(mine.wait(false, -1).code, 0);
  platform::JobStatus st;
  mine.status(st);
  EXPECT_TRUE(st.ended);
  mine.close();
  EXPECT_TRUE(rootEmpty());
  if (!theirs.cgroup().empty()) {
    char procs[256];
    EXPECT_GT(
        platform::readSmallFile((theirs.cgroup() + "/cgroup.procs").c_str(), procs, sizeof procs),
        0);
  }
  theirs.status(st);
  EXPECT_FALSE(st.ended);

  ::close(second[1]);
  ASSERT_EQ(theirs.wait(false, -1).code, 0);
  theirs.status(st);
  EXPECT_TRUE(st.ended);
  theirs.close();
}

TEST_P(KeeperTest, TheSweepRemovesOnlyOldRecordsNobodyHolds) {
  constexpr std::int64_t kDay = 86400;
  auto age = [](const std::string& dir, std::int64_t seconds) {
    timespec old[2];
    old[0].tv_sec = old[1].tv_sec = ::time(nullptr) - seconds;
    old[0].tv_nsec = old[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/status").c_str(), old, 0), 0);
  };
  std::string old = leaveEnded("old", "exit 1");
  std::string oldCgroup = GetParam() == Containment::kCgroup ? cgroupRoot_ + "/old" : "";
  std::string fresh = leaveEnded("fresh", "exit 2");
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  platform::Job running;
  startShell(running, "running", "read x", input[0]);
  ::close(input[0]);
  std::string runningDir = running.directory();
  running.close();  // only its keeper holds it
  platform::Job held;
  startShell(held, "held", "exit 3");
  waitGone(keeperPid(held.directory()));
  for (const std::string& dir : {old, runningDir, held.directory()}) age(dir, 8 * kDay);
  age(fresh, 6 * kDay);

  int removed = -1;
  ASSERT_EQ(platform::sweepJobs(7 * kDay, &removed).code, 0);
  EXPECT_EQ(removed, 1);
  EXPECT_FALSE(present(old));
  if (!oldCgroup.empty()) {
    EXPECT_FALSE(present(oldCgroup));
  }
  EXPECT_TRUE(present(fresh));
  EXPECT_TRUE(present(runningDir));
  EXPECT_TRUE(present(held.directory()));

  ::close(input[1]);
  int keeper = keeperPid(runningDir);
  waitGone(keeper);
  held.close();
  for (const char* name : {"fresh", "running", "held"}) readAndClose(name);
  EXPECT_TRUE(rootEmpty());
}

TEST_F(KeeperFixture, AMissingOrNonExecutableKeeperFailsClearlyAndLeavesNoProcess) {
  std::string script = tmp_.file("not-executable");
  jxtest::writeFile(script, "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod(script.c_str(), 0644), 0);
  struct Case {
    std::string keeper;
    int sysErrno;
  };
  const Case cases[] = {{tmp_.file("no-keeper"), ENOENT}, {script, EACCES}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keeper);
    platform::setKeeperProgram(c.keeper);
    platform::Job job;
    ASSERT_EQ(platform::Job::create("nokeeper", job).code, 0);
    platform::StartRequest r;
    r.program = "/bin/true";
    platform::SuspendedProcess p;
    platform::SystemError e = job.start(r, p);
    EXPECT_EQ(e.code, platform::ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(e.sysErrno, c.sysErrno);
    EXPECT_EQ(p.pid, -1);
    EXPECT_EQ(childCount(), 0);
    std::string dir = job.directory();
    job.close();
    EXPECT_FALSE(present(dir));
  }
}

// A working directory that cannot be entered is 267, and the errno the
// keeper's child met comes with it: a missing one reads "ENOENT", not the
// code's "ENOTDIR".
TEST_F(KeeperFixture, AWorkingDirectoryThatCannotBeEnteredKeepsItsErrno) {
  jxtest::writeFile(tmp_.file("a-file"), "");
  const struct {
    std::string directory;
    int sysErrno;
    const char* words;
  } cases[] = {
      {tmp_.file("missing"), ENOENT, "ENOENT: No such file or directory"},
      {tmp_.file("a-file"), ENOTDIR, "ENOTDIR: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    platform::Job job;
    ASSERT_EQ(platform::Job::create("nodir", job).code, 0);
    platform::StartRequest r;
    r.program = "/bin/true";
    r.directory = c.directory;
    platform::SuspendedProcess p;
    const platform::SystemError e = job.start(r, p);
    EXPECT_EQ(e.code, platform::ERROR_DIRECTORY);
    EXPECT_EQ(e.sysErrno, c.sysErrno);
    EXPECT_EQ(platform::describe(e.code, e.sysErrno), c.words);
    job.close();
  }
}

// The keeper is the starter's child, in a session and process group of its
// own (nothing sent to the starter's group reaches it), and it is reaped
// once its job has ended: no zombie is left behind.
TEST_F(KeeperFixture, TheKeeperHasASessionOfItsOwnAndIsReapedAfterItsJob) {
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  platform::Job job;
  startShell(job, "session", "read x", input[0]);
  ::close(input[0]);
  int keeper = keeperPid(job.directory());
  ASSERT_GT(keeper, 0);
  platform::ProcStat st;
  ASSERT_TRUE(platform::readProcStat(keeper, st));
  EXPECT_EQ(st.ppid, getpid());
  EXPECT_EQ(::getsid(keeper), keeper);
  EXPECT_NE(::getpgid(keeper), ::getpgid(0));
  ::close(input[1]);
  ASSERT_EQ(job.wait(false, -1).code, 0);
  EXPECT_EQ(childCount(), 0);
}

// The keeper and the job's processes start with the soft descriptor limit
// the agent was given, not the one it raised itself to.
TEST_F(KeeperFixture, TheKeeperAndTheJobStartWithTheDescriptorLimitTheAgentWasGiven) {
  jxtest::RaisedDescriptorLimit limit(1024);
  if (!limit.ok()) GTEST_SKIP() << limit.whyNot;
  const std::string hard = std::to_string(limit.raised.hard);
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  const std::string seen = tmp_.file("limits");
  platform::Job job;
  startShell(job, "limits", "cat /proc/self/limits > " + seen + "; read x", input[0]);
  ::close(input[0]);
  const int keeper = keeperPid(job.directory());
  ASSERT_GT(keeper, 0);
  EXPECT_EQ(jxtest::openFilesLimit(keeper), "1024 " + hard);
  ::close(input[1]);
  ASSERT_EQ(job.wait(false, -1).code, 0);
  EXPECT_EQ(jxtest::openFilesLimitIn(jxtest::readFile(seen)), "1024 " + hard);
}

// A start with a session user runs the session keeper: the account's PAM
// session is open before the job's process starts (its variables reach the
// job) and closed once the job has ended; a session the service refuses
// fails the start as a failed logon, PAM's words noted, nothing left running.
TEST_F(KeeperFixture, TheSessionKeeperHoldsTheAccountsPamSessionForTheJobsLife) {
  if (geteuid() != 0) GTEST_SKIP() << "a PAM service of the test's own needs root";
  const std::string service = "jx7-keeper-test-" + std::to_string(getpid());
  const std::string pamFile = "/etc/pam.d/" + service;
  const std::string sessions = tmp_.file("sessions"), env = tmp_.file("env.conf");
  jxtest::writeFile(tmp_.file("record.sh"), "echo \"$PAM_TYPE $PAM_USER\" >> " + sessions + "\n");
  jxtest::writeFile(env, "JX_SESSION_VALUE DEFAULT=from-session\n");
  struct RemoveService {
    std::string path;
    ~RemoveService() { ::unlink(path.c_str()); }
  } removeService{pamFile};
  auto start = [&](const std::string& name, const std::string& command, platform::Job& job) {
    EXPECT_EQ(platform::Job::create(name, job).code, 0);
    platform::StartRequest r;
    r.program = "/bin/sh";
    r.arguments = {"sh", "-c", command};
    r.environment = {"PATH=/usr/bin:/bin", "JX_SESSION_VALUE=the-agents"};
    r.setIdentity = true;
    r.identity = platform::Identity{0, 0, {}};
    r.sessionService = service;
    r.sessionUser = "root";
    platform::SuspendedProcess p;
    platform::SystemError e = job.start(r, p);
    if (e.code == 0) {
      EXPECT_EQ(platform::resumeProcess(p).code, 0);
    }
    return e.code;
  };

  jxtest::writeFile(
      pamFile, "session required pam_env.so readenv=0 user_readenv=0 conffile=" + env +
                   "\nsession required pam_exec.so quiet /bin/sh " + tmp_.file("record.sh") + "\n");
  const std::string out = tmp_.file("out");
  {
    platform::Job job;
    ASSERT_EQ(start("pam-open", "echo \"$JX_SESSION_VALUE\" > " + out, job), 0);
    ASSERT_EQ(job.wait(false, -1).code, 0);
    platform::JobStatus st;
    ASSERT_EQ(job.status(st).code, 0);
    EXPECT_EQ(st.exitCode, 0);
  }
  EXPECT_EQ(jxtest::readFile(out), "from-session\n");
  // The session's end is written before the job's.
  EXPECT_EQ(jxtest::readFile(sessions), "open_session root\nclose_session root\n");

  jxtest::writeFile(pamFile, "session required pam_deny.so\n");
  platform::LogonFailure stale;
  platform::takeLogonFailure(stale);
  {
    platform::Job job;
    EXPECT_EQ(start("pam-refused", "echo ran > " + out, job), platform::ERROR_LOGON_FAILURE);
    platform::LogonFailure failure;
    ASSERT_TRUE(platform::takeLogonFailure(failure));
    EXPECT_EQ(failure.call, "pam_open_session");
    EXPECT_NE(failure.pamCode, 0);
    EXPECT_FALSE(failure.text.empty());
    EXPECT_EQ(childCount(), 0);
  }
  EXPECT_EQ(jxtest::readFile(out), "from-session\n");
  EXPECT_TRUE(rootEmpty());
}

TEST_F(KeeperFixture, TheKeeperDoesNotCarryTheCallersMemory) {
  constexpr std::size_t kSize = 256u << 20;
  char* buffer = static_cast<char*>(
      ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(buffer, MAP_FAILED);
  memset(buffer, 1, kSize);
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  platform::Job job;
  startShell(job, "memory", "read x", input[0]);
  ::close(input[0]);
  int keeper = keeperPid(job.directory());
  ASSERT_GT(keeper, 0);
  // Kilobytes of a field of smaps_rollup.
  auto field = [](int pid, const char* name) -> long {
    char text[4096];
    std::string path = "/proc/" + std::to_string(pid) + "/smaps_rollup";
    if (platform::readSmallFile(path.c_str(), text, sizeof text) <= 0) return -1;
    const char* at = strstr(text, name);
    return at == nullptr ? -1 : std::atol(at + strlen(name));
  };
  long rss = field(keeper, "\nRss:");
  long dirty = field(keeper, "\nPrivate_Dirty:");
  memset(buffer, 2, kSize);
  long rssAfter = field(keeper, "\nRss:");
  long dirtyAfter = field(keeper, "\nPrivate_Dirty:");
  ::munmap(buffer, kSize);
  ASSERT_GT(rss, 0);
  ASSERT_GT(dirty, 0);
  constexpr long kBufferKb = static_cast<long>(kSize >> 10);
  EXPECT_LT(rss, kBufferKb / 4);
  EXPECT_LT(dirty, kBufferKb / 4);
  EXPECT_LT(rssAfter - rss, 4096);
  EXPECT_LT(dirtyAfter - dirty, 4096);
  ::close(input[1]);
  ASSERT_EQ(job.wait(false, -1).code, 0);
}

TEST_F(KeeperFixture, JobsStartAndEndWhileOtherThreadsAllocateAndTrace) {
  std::atomic<bool> stop{false};
  static std::mutex sinkLock;
  static std::size_t traced = 0;
  platform::TraceSink previous = platform::setTraceSink([](const char*, std::size_t length) {
    std::lock_guard<std::mutex> lock(sinkLock);
    traced += length;
  });
  std::vector<std::thread> noise;
  for (int t = 0; t < 8; ++t) {
    noise.emplace_back([&stop, t] {
      // Lowest priority: they run whenever the jobs leave a core idle,
      // without starving the job processes on a small machine.
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
      for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        std::vector<std::string> blocks;
        for (int k = 0; k < 32; ++k)
          blocks.emplace_back(static_cast<std::size_t>(16 + (i * 7 + k * 13) % 900), 'x');
        platform::trace("noise %d %d", t, i);
      }
    });
  }
  {
    Watchdog watchdog(240);
    for (int i = 0; i < 200; ++i) {
      platform::Job job;
      startShell(job, "load" + std::to_string(i), "exit " + std::to_string(i));
      ASSERT_EQ(job.wait(false, -1).code, 0);
      platform::JobStatus st;
      ASSERT_EQ(job.status(st).code, 0);
      ASSERT_EQ(st.exitCode, i) << i;
    }
  }
  stop = true;
  for (std::thread& t : noise) t.join();
  platform::setTraceSink(previous);
  EXPECT_TRUE(rootEmpty());
}

// Handles of one job in a process share one hold: the job stays while any of
// them is open (another open of the holder cannot lock it), the end read
// through one is read for all, and the last to close removes the job.
TEST_P(KeeperTest, HandlesOfOneProcessShareTheirHoldAndTheLastSettlesTheJob) {
  platform::Job job, copy;
  startShell(job, "shared", "exit 7");
  ASSERT_EQ(job.duplicate(copy).code, 0);
  const std::string dir = job.directory();
  const std::string cgroup = job.cgroup();
  ASSERT_EQ(copy.wait(false, -1).code, 0);
  platform::JobStatus st;
  ASSERT_EQ(job.status(st).code, 0);
  EXPECT_TRUE(st.ended && st.mainEnded);
  EXPECT_EQ(st.exitCode, 7);
  job.close();
  ASSERT_TRUE(present(dir));
  int holder = ::open((dir + "/holder").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  EXPECT_NE(::flock(holder, LOCK_EX | LOCK_NB), 0);  // still held
  ::close(holder);
  ASSERT_EQ(copy.status(st).code, 0);  // kept: the record is not read again
  EXPECT_EQ(st.exitCode, 7);
  copy.close();
  EXPECT_FALSE(present(dir));
  if (!cgroup.empty()) {
    EXPECT_FALSE(present(cgroup));
  }
  EXPECT_TRUE(rootEmpty());
}

// An end read here while another process (here: a handle of its own) still
// holds the job leaves the job with its "seen" mark; that holder's close then
// removes it without reading the end itself.
TEST_P(KeeperTest, AnEndReadWhileAnotherHoldsIsMarkedForTheLastHolder) {
  platform::Job job, other;
  startShell(job, "marked", "exit 3");
  const std::string dir = job.directory();
  ASSERT_EQ(platform::Job::open("marked", other).code, 0);
  ASSERT_EQ(job.wait(false, -1).code, 0);
  platform::JobStatus st;
  ASSERT_EQ(job.status(st).code, 0);
  EXPECT_EQ(st.exitCode, 3);
  EXPECT_FALSE(present(dir + "/seen"));  // written only when the job cannot go yet
  job.close();
  EXPECT_TRUE(present(dir + "/seen"));
  other.close();
  EXPECT_FALSE(present(dir));
  EXPECT_TRUE(rootEmpty());
}

// The agent that started a job is killed while it holds the job open: the
// job runs on, and a new agent opens it by name, finds its keeper, waits for
// its end, reads it and removes the record.
TEST_P(KeeperTest, AJobHeldByAKilledAgentIsTakenOverByTheNext) {
  int input[2], started[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
  pid_t agent = ::fork();
  if (agent == 0) {
    platform::Job job;
    platform::StartRequest r;
    r.program = "/bin/sh";
    r.arguments = {"sh", "-c", "read x; exit 6"};
    r.standardHandles[0] = input[0];
    platform::SuspendedProcess p;
    char ok = platform::Job::create("takeover", job).code == 0 && job.start(r, p).code == 0 &&
                      platform::resumeProcess(p).code == 0
                  ? 'y'
                  : 'n';
    if (::write(started[1], &ok, 1) != 1) std::_Exit(1);
    for (;;) ::pause();  // holds the job until it is killed
  }
  ASSERT_GT(agent, 0);
  Watchdog watchdog(120);
  ::close(input[0]);
  ::close(started[1]);
  char ok = 0;
  ASSERT_EQ(::read(started[0], &ok, 1), 1);
  ::close(started[0]);
  ASSERT_EQ(ok, 'y');
  ASSERT_EQ(::kill(agent, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(agent, &status, 0), agent);

  platform::Job job;
  ASSERT_EQ(platform::Job::open("takeover", job).code, 0);
  const std::string dir = job.directory();
  EXPECT_EQ(job.wait(false, 0).code, platform::WAIT_TIMEOUT);  // its keeper runs on
  platform::JobStatus st;
  ASSERT_EQ(job.status(st).code, 0);
  EXPECT_TRUE(st.started && !st.ended);
  ASSERT_EQ(::write(input[1], "\n", 1), 1);
  ::close(input[1]);
  ASSERT_EQ(job.wait(false, -1).code, 0);
  ASSERT_EQ(job.status(st).code, 0);
  EXPECT_TRUE(st.ended && st.mainEnded);
  EXPECT_EQ(st.exitCode, 6);
  job.close();
  EXPECT_FALSE(present(dir));
  EXPECT_TRUE(rootEmpty());
}

// The root's lock file stays open in a process; a child made by fork() must
// take the lock on a file of its own, else it would share its parent's lock
// (a flock belongs to the open file, which fork() shares).
TEST_F(KeeperFixture, AForkedChildTakesTheRootsLockAgainstItsParent) {
  platform::Job job;
  ASSERT_EQ(platform::Job::create("forked", job).code, 0);  // the root's lock file is open now
  const std::string lockPath = tmp_.file("jobs") + "/.lock";
  int held[2], release[2];
  ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(release[1]);  // the parent's close must end the read below
    platform::jobfiles::RootLock lock(lockPath.c_str());
    char c = lock.held() ? 'y' : 'n';
    if (::write(held[1], &c, 1) != 1) std::_Exit(1);
    while (::read(release[0], &c, 1) < 0 && errno == EINTR) {
    }
    std::_Exit(0);
  }
  ASSERT_GT(child, 0);
  Watchdog watchdog(60);
  char c = 0;
  ASSERT_EQ(::read(held[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  // Every descriptor of this process on the lock file finds it taken.
  int found = 0;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(fds)) {
      char link[4096];
      std::string entry = std::string("/proc/self/fd/") + e->d_name;
      ssize_t n = ::readlink(entry.c_str(), link, sizeof link - 1);
      if (n <= 0 || std::string(link, static_cast<std::size_t>(n)) != lockPath) continue;
      ++found;
      EXPECT_NE(::flock(std::atoi(e->d_name), LOCK_EX | LOCK_NB), 0) << e->d_name;
    }
    ::closedir(fds);
  }
  EXPECT_GT(found, 0);
  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(held[0]);
  ::close(held[1]);
  ::close(release[0]);
  job.close();
  EXPECT_TRUE(rootEmpty());
}

// In a child: takes on `identity` whole; false when it cannot.
bool become(const platform::Identity& identity) {
  return ::setgroups(identity.groups.size(), identity.groups.data()) == 0 &&
         ::setresgid(identity.gid, identity.gid, identity.gid) == 0 &&
         ::setresuid(identity.uid, identity.uid, identity.uid) == 0;
}

// What a process of `identity` gets from `probe`, run in a child of its own
// (nothing of the test's stays open there).
template <typename Probe>
std::string asUser(const platform::Identity& identity, Probe probe) {
  int result[2];
  if (::pipe2(result, O_CLOEXEC) != 0) return "no pipe";
  pid_t child = ::fork();
  if (child == 0) {
    int keep[] = {0, 1, 2, result[1]};
    platform::child::closeAllExcept(keep, 4);
    if (!become(identity)) std::_Exit(10);
    const std::string text = probe();
    if (::write(result[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      std::_Exit(11);
    }
    std::_Exit(0);
  }
  ::close(result[1]);
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(result[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(result[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    text += " (exit status " + std::to_string(status) + ")";
  return text;
}

// The access-control list the attribute `which` of `path` holds, read from
// the kernel's layout (version 2, then per entry a 16-bit tag, 16-bit
// permissions and a 32-bit id, little-endian) as "tag:id:rwx" words; "" when
// there is none.
std::string aclText(const std::string& path, const char* which) {
  unsigned char bytes[256];
  const ssize_t n = ::getxattr(path.c_str(), which, bytes, sizeof bytes);
  if (n < 0) return errno == ENODATA || errno == EOPNOTSUPP ? "" : std::strerror(errno);
  const auto at = [&](std::size_t i, int width) {
    std::uint32_t v = 0;
    for (int k = width - 1; k >= 0; --k) v = v << 8 | bytes[i + static_cast<std::size_t>(k)];
    return v;
  };
  if (n < 4 || at(0, 4) != 2 || (n - 4) % 8 != 0) return "bad list";
  std::string text;
  for (std::size_t i = 4; i < static_cast<std::size_t>(n); i += 8) {
    const std::uint32_t tag = at(i, 2), perm = at(i + 2, 2), id = at(i + 4, 4);
    const char* name = tag == 0x01   ? "user:"
                       : tag == 0x02 ? "user:"
                       : tag == 0x04 ? "group:"
                       : tag == 0x08 ? "group:"
                       : tag == 0x10 ? "mask:"
                       : tag == 0x20 ? "other:"
                                     : "?:";
    text += (text.empty() ? "" : " ") + std::string(name) +
            (tag == 0x02 || tag == 0x08 ? std::to_string(id) : "") + ":" + (perm & 4 ? "r" : "-") +
            (perm & 2 ? "w" : "-") + (perm & 1 ? "x" : "-");
  }
  return text;
}

// A job's records are read by root and by the job's own processes (its
// user, as the job messenger reads them), by nobody else: no other user
// lists the job root, enters a job's directory or reads its status, not
// even one whose primary group is the job user's (a group two accounts may
// share: access-control entries name the user, never a group). The job's
// user (the one other user who may open anything of a job) locks
// everything of its job it can open: no start or end waits for it, and it
// still opens its job by name.
TEST_P(KeeperTest, AJobsRecordsAreRootsAndItsUsersWhoHoldsNothingTheAgentWaitsOn) {
  std::string why = jxtest::TestUser::unavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  jxtest::TestUser user;
  user.create();
  const platform::Identity jobsUser{user.uid(), user.gid(), {user.gid(), user.groupId()}};
  const platform::Identity stranger{65534, 65534, {65534}};
  const platform::Identity groupmate{65534, user.gid(), {user.gid(), user.groupId()}};
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  platform::Job mine, roots;
  startShell(mine, "mine", "read x", input[0], &jobsUser);
  startShell(roots, "roots", "read x", input[0]);
  ::close(input[0]);
  const std::string root = tmp_.file("jobs");

  // Who may do what, as the kernel sees it: root's, and the job's user's
  // through entries of his own; root's job gives nobody anything.
  struct stat st;
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  const bool contained = GetParam() == Containment::kCgroup;
  const std::string his = std::to_string(user.uid());
  for (const platform::Job* job : {&mine, &roots}) {
    const bool shared = job == &mine;
    const std::string& dir = job->directory();
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(std::make_tuple(st.st_uid, st.st_gid, st.st_mode & 07777),
              std::make_tuple(0u, ::getegid(), shared ? 0710u : 0700u))
        << dir;
    EXPECT_EQ(aclText(dir, "system.posix_acl_access"),
              shared ? "user::rwx user:" + his + ":--x group::--- mask::--x other::---" : "")
        << dir;
    for (const std::string leaf : {"status", "holder", "keeper.lock", "cgroup"}) {
      if (leaf == "cgroup" && !contained) continue;
      const std::string path = dir + "/" + leaf;
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
      const bool read = shared && (leaf == "status" || leaf == "cgroup");
      EXPECT_EQ(std::make_tuple(st.st_uid, st.st_gid, st.st_mode & 07777),
                std::make_tuple(0u, ::getegid(), read ? 0640u : 0600u))
          << path;
      EXPECT_EQ(aclText(path, "system.posix_acl_access"),
                read ? "user::rw- user:" + his + ":r-- group::--- mask::r-- other::---" : "")
          << path;
    }
  }

  // What each reads: "d" when the root lists, then per job "o" when it opens
  // the job and reads a running job with its process, "5" when it is refused
  // (access denied), and "r" when its status file opens.
  const std::pair<const char*, std::string> jobs[] = {{"mine", mine.directory() + "/status"},
                                                      {"roots", roots.directory() + "/status"}};
  const auto probe = [&] {
    std::string seen;
    DIR* d = ::opendir(root.c_str());
    seen += d != nullptr ? "d" : "-";
    if (d != nullptr) ::closedir(d);
    for (const auto& [name, statusFile] : jobs) {
      seen += std::string(" ") + name + ":";
      platform::Job job;
      platform::SystemError e = platform::Job::openForReading(name, job);
      platform::JobStatus status;
      platform::JobAccounting accounting;
      if (e.code == 0 && job.status(status).code == 0 && job.accounting(accounting).code == 0 &&
          status.started && !status.ended && status.mainPid > 0 &&
          accounting.activeProcesses >= 1) {
        seen += "o";
      } else {
        seen += std::to_string(e.code);
      }
      platform::Job held;
      seen += std::to_string(platform::Job::open(name, held).code);
      const int fd = ::open(statusFile.c_str(), O_RDONLY | O_CLOEXEC);
      seen += fd >= 0 ? "r" : "-";
      if (fd >= 0) ::close(fd);
    }
    return seen;
  };
  EXPECT_EQ(asUser(jobsUser, probe), "- mine:o0r roots:55-");
  EXPECT_EQ(asUser(stranger, probe), "- mine:55- roots:55-");
  EXPECT_EQ(asUser(groupmate, probe), "- mine:55- roots:55-");

  int ready[2], release[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const std::string mineDir = mine.directory();
  pid_t other = ::fork();
  if (other == 0) {
    // A process of its own: nothing of the test's (its job handles, the
    // jobs' input) stays open here.
    int keep[] = {0, 1, 2, ready[1], release[0]};
    platform::child::closeAllExcept(keep, 5);
    if (!become(jobsUser)) std::_Exit(10);
    // Every file and directory it can open, locked as hard as it can: those
    // of its job by their names (it lists no directory of the job's), and
    // what it can list.
    std::vector<std::string> paths = {root, mineDir};
    for (const char* leaf : {"status", "cgroup", "holder", "keeper.lock", "terminate", "seen"}) {
      paths.push_back(mineDir + "/" + leaf);
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
      int fd = ::open(paths[i].c_str(), O_RDONLY | O_NONBLOCK);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) ::flock(fd, LOCK_SH | LOCK_NB);
      if (DIR* d = ::opendir(paths[i].c_str())) {
        while (dirent* e = ::readdir(d)) {
          if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            paths.push_back(paths[i] + "/" + e->d_name);
        }
        ::closedir(d);
      }
    }
    platform::Job job;
    platform::JobStatus status;
    bool opened = platform::Job::open("mine", job).code == 0 && job.status(status).code == 0 &&
                  status.started && !status.ended;
    char answer = opened ? 'o' : 'x';
    if (::write(ready[1], &answer, 1) != 1) std::_Exit(11);
    char c;
    while (::read(release[0], &c, 1) < 0 && errno == EINTR) {
    }
    std::_Exit(0);
  }
  ASSERT_GT(other, 0);
  Watchdog watchdog(120);
  ::close(ready[1]);
  ::close(release[0]);
  char answer = 0;
  EXPECT_EQ(::read(ready[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'o');
  {
    platform::Job job;
    startShell(job, "another", "exit 4");
    ASSERT_EQ(job.wait(false, -1).code, 0);
    platform::JobStatus status;
    job.status(status);
    EXPECT_EQ(status.exitCode, 4);
    std::string dir = job.directory();
    job.close();
    EXPECT_FALSE(present(dir));
    ::close(input[1]);
    for (platform::Job* ended : {&mine, &roots}) {
      ASSERT_EQ(ended->wait(false, -1).code, 0);
      ASSERT_EQ(ended->status(status).code, 0);
      EXPECT_TRUE(status.ended && status.mainEnded);
      EXPECT_EQ(status.exitCode, 1);  // `read` at the end of its input
      ended->close();
    }
  }
  ::close(release[1]);
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(rootEmpty());
}

// A job root where no entry can grant the job's user alone what the job
// reads: ramfs keeps no access-control lists; a FUSE file system (bindfs
// over this one) stores them but checks the mode alone, whose group bits
// would carry the user's permission to everyone of the directory's group.
// There the records stay root's alone (0700, 0600, no list), read neither
// by the job's own process nor by anyone of its group, and the job runs and
// ends as anywhere.
TEST_F(KeeperFixture, WhereNoEntryCanGrantTheUserAloneTheRecordsStayRootsAndTheJobRuns) {
  std::string why = jxtest::TestUser::unavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  jxtest::TestUser user;
  user.create();
  const platform::Identity jobsUser{user.uid(), user.gid(), {user.gid()}};
  const platform::Identity groupmate{65534, ::getegid(), {::getegid(), user.gid()}};
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  const bool bindfs = std::system("command -v bindfs >/dev/null 2>&1") == 0;
  for (const std::string kind : {"ramfs", "bindfs"}) {
    SCOPED_TRACE(kind);
    const std::string mnt = tmp_.file(kind);
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    int mounted = -1;
    if (kind == "ramfs") {
      mounted = ::mount("ramfs", mnt.c_str(), "ramfs", 0, nullptr);
    } else if (bindfs) {
      const std::string under = tmp_.file("under");
      ASSERT_EQ(::mkdir(under.c_str(), 0755), 0);
      mounted = std::system(("bindfs '" + under + "' '" + mnt + "' 2>/dev/null").c_str());
    }
    if (mounted != 0) {
      std::fprintf(stderr, "%s cannot be mounted here: not tried\n", kind.c_str());
      continue;
    }
    struct Unmount {
      std::string path;
      ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mnt};
    ASSERT_EQ(::chmod(mnt.c_str(), 0755), 0);
    platform::setJobRoot(mnt + "/jobs");
    const std::string dir = mnt + "/jobs/mine";
    // The job's own process tries its status: 4 when it may not.
    platform::Job job;
    startShell(job, "mine", "cat " + dir + "/status >/dev/null 2>&1 && exit 3; read x; exit 4", -1,
               &jobsUser);
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(aclText(dir, "system.posix_acl_access"), "");
    EXPECT_EQ(aclText(dir, "system.posix_acl_default"), "");
    ASSERT_EQ(::stat((dir + "/status").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const auto reads = [&] {
      const int fd = ::open((dir + "/status").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      return std::string(fd >= 0 ? "read" : "refused");
    };
    EXPECT_EQ(asUser(jobsUser, reads), "refused");
    EXPECT_EQ(asUser(groupmate, reads), "refused");
    ASSERT_EQ(job.wait(false, -1).code, 0);
    platform::JobStatus status;
    ASSERT_EQ(job.status(status).code, 0);
    EXPECT_TRUE(status.ended);
    EXPECT_EQ(status.exitCode, 4);
    EXPECT_EQ(status.uid, static_cast<std::int64_t>(user.uid()));
    job.close();
  }
  platform::setJobRoot(tmp_.file("jobs"));
}

// A job root on a file system that ignores modes: bindfs --perms=a+rX shows
// and grants everyone read and search of what the keeper leaves root's
// alone (0700, 0600). The probe finds it, as root by reading as another
// account, and without that privilege (as a user whose root lies there) by
// the modes shown; a plain directory, ramfs and bindfs without --perms keep
// the modes, and it finds nothing there. What it says is what another
// account meets: a stranger reads a job's status exactly where it found the
// root open. The probe leaves nothing in the root.
TEST_F(KeeperFixture, AJobRootWhoseFileSystemIgnoresModesIsFound) {
  std::string why = jxtest::TestUser::unavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  if (std::system("command -v bindfs >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "bindfs is missing (scripts/setup-deps installs it)";
  }
  jxtest::TestUser user;
  user.create();
  const platform::Identity stranger{user.uid(), user.gid(), {user.gid()}};
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  const struct {
    const char* kind;
    const char* options;
    const char* seenByRoot;
    const char* seenByUser;
  } cases[] = {
      {"directory", "", "", ""},
      {"ramfs", "", "", ""},
      {"bindfs", "", "", ""},
      {"bindfs", "--perms=a+rX", "uid 65534 reads a file made with mode 0600 there",
       "a directory made with mode 0700 shows mode 0755"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.options);
    const std::string mnt = tmp_.file("modes" + std::to_string(++n));
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    if (std::string(c.kind) == "ramfs") {
      ASSERT_EQ(::mount("ramfs", mnt.c_str(), "ramfs", 0, nullptr), 0) << std::strerror(errno);
    } else if (std::string(c.kind) == "bindfs") {
      const std::string under = mnt + "-under";
      ASSERT_EQ(::mkdir(under.c_str(), 0755), 0);
      ASSERT_EQ(std::system(("bindfs " + std::string(c.options) + " '" + under + "' '" + mnt +
                             "' 2>/dev/null")
                                .c_str()),
                0);
    }
    struct Unmount {
      std::string path;
      bool mounted;
      ~Unmount() {
        if (mounted) ::umount2(path.c_str(), MNT_DETACH);
      }
    } unmount{mnt, std::string(c.kind) != "directory"};
    ASSERT_EQ(::chmod(mnt.c_str(), 0755), 0);
    const std::string root = mnt + "/jobs";
    platform::setJobRoot(root);
    ASSERT_EQ(platform::prepareJobRoot(nullptr).code, 0);
    std::string seen;
    EXPECT_EQ(platform::jobRootKeepsRecordsPrivate(&seen), *c.seenByRoot == '\0');
    EXPECT_EQ(seen, c.seenByRoot);
    // Nothing of the probe stays.
    DIR* d = ::opendir(root.c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> left;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        left.push_back(e->d_name);
      }
    }
    ::closedir(d);
    EXPECT_TRUE(left.empty()) << left.front();
    // A job's record, root's alone, as another account meets it.
    platform::Job job;
    startShell(job, "mine", "exit 3");
    ASSERT_EQ(job.wait(false, -1).code, 0);
    const std::string status = root + "/mine/status";
    const auto reads = [&] {
      const int fd = ::open(status.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      return std::string(fd >= 0 ? "read" : "refused");
    };
    EXPECT_EQ(asUser(stranger, reads), *c.seenByRoot == '\0' ? "refused" : "read");
    job.close();
    // A root of the user's own there, probed without the privilege to read
    // as another: the modes shown tell.
    const std::string his = mnt + "/his";
    ASSERT_EQ(::mkdir(his.c_str(), 0700), 0);
    ASSERT_EQ(::chown(his.c_str(), user.uid(), user.gid()), 0);
    EXPECT_EQ(asUser(stranger,
                     [&] {
                       platform::setJobRoot(his);
                       std::string what;
                       return std::to_string(platform::jobRootKeepsRecordsPrivate(&what)) + ":" +
                              what;
                     }),
              std::string(*c.seenByUser == '\0' ? "1:" : "0:") + c.seenByUser);
  }
  platform::setJobRoot(tmp_.file("jobs"));
}

TEST_F(KeeperFixture, AnAgentThatIgnoresChildSignalsStillGetsExitCodes) {
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  platform::Job job;
  startShell(job, "nochld", "exit 7");
  ASSERT_EQ(job.wait(false, -1).code, 0);
  platform::JobStatus st;
  job.status(st);
  ::sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_TRUE(st.mainEnded);
  EXPECT_EQ(st.exitCode, 7);
}

// The keeper ignores a few signals of its own and keeps those the agent
// ignores through its exec; the job's process starts with none ignored.
TEST_F(KeeperFixture, AJobsProcessStartsWithNoSignalIgnored) {
  struct sigaction ignore {
  }, previousUsr2{}, previousTerm{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &previousUsr2), 0);
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &previousTerm), 0);
  std::string out = tmp_.file("signals");
  platform::Job job;
  startShell(job, "signals", "grep '^SigIgn:' /proc/self/status > " + out);
  ::sigaction(SIGUSR2, &previousUsr2, nullptr);
  ::sigaction(SIGTERM, &previousTerm, nullptr);
  ASSERT_EQ(job.wait(false, -1).code, 0);
  platform::JobStatus st;
  job.status(st);
  EXPECT_EQ(st.exitCode, 0);
  EXPECT_EQ(jxtest::readFile(out), "SigIgn:\t0000000000000000\n");
}

// A job root that an earlier release made open to every user (0755) is
// closed at the start: its users still enter it, nobody else lists it.
TEST_F(PlatformJobTest, AnOpenJobRootIsClosedWhenItIsPrepared) {
  const std::string root = tmp_.file("jobs");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  std::string failure;
  ASSERT_EQ(platform::prepareJobRoot(&failure).code, 0) << failure;
  struct stat st;
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  // A root made now is made so.
  ASSERT_EQ(::rmdir(root.c_str()), 0);
  ASSERT_EQ(platform::prepareJobRoot(&failure).code, 0) << failure;
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
}

TEST_F(KeeperFixture, AJobRootOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a directory away needs root";
  std::string theirs = tmp_.file("theirs");
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  platform::setJobRoot(theirs);
  platform::Job job;
  EXPECT_EQ(platform::Job::create("x", job).code, platform::ERROR_ACCESS_DENIED);
  EXPECT_EQ(platform::sweepJobs(0).code, platform::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(present(theirs + "/.lock"));
}

INSTANTIATE_TEST_SUITE_P(Containment, KeeperTest,
                         ::testing::Values(Containment::kKeeper, Containment::kCgroup),
                         [](const ::testing::TestParamInfo<Containment>& info) {
                           return info.param == Containment::kKeeper ? "Keeper" : "Cgroup";
                         });

}  // namespace
