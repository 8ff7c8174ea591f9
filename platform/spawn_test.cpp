// Children started without a job: what the child gets (session, signals,
// identity, directory, descriptors, environment), read from /proc while it
// runs, and how starts fail.
#include "platform/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/job_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

std::string procText(int pid, const char* leaf) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + leaf, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value of a "Name:\tvalue" line of /proc/<pid>/status.
std::string statusField(int pid, const std::string& name) {
  std::istringstream in(procText(pid, "status"));
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, name.size() + 1, name + ":") == 0) {
      std::string v = line.substr(name.size() + 1);
      while (!v.empty() && (v.front() == '\t' || v.front() == ' ')) v.erase(0, 1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
      return v;
    }
  }
  return "?";
}

std::string linkOf(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// The start returns once the exec has begun, but the kernel sets up the new
// image's environment (what /proc/<pid>/environ shows) a moment later: wait
// until the child sits in its first read, which only the new image does. An
// ended child (or a /proc entry we may not read) ends the wait too.
void awaitFirstRead(int pid) {
  const std::string reading = std::to_string(SYS_read) + " ";
  for (;;) {
    std::string now = procText(pid, "syscall");
    if (now.empty() || now.rfind(reading, 0) == 0) return;
    std::this_thread::yield();
  }
}

// A `cat` that runs until its input pipe closes.
struct RunningCat {
  int input[2] = {-1, -1};
  platform::SpawnedProcess process;

  platform::SystemError start(platform::SpawnRequest r) {
    EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
    r.standardHandles[0] = input[0];
    platform::SystemError e = platform::spawnProcess(r, process);
    ::close(input[0]);
    if (e.code == 0) awaitFirstRead(process.pid);
    return e;
  }
  // Ends it and returns its exit.
  platform::ProcessExit finish() {
    ::close(input[1]);
    input[1] = -1;
    EXPECT_EQ(platform::waitForProcessEnd(process.pidfd, -1), 0);
    platform::ProcessExit exit;
    EXPECT_EQ(platform::reapProcess(process.pidfd, exit), 0);
    ::close(process.pidfd);
    return exit;
  }
  ~RunningCat() {
    if (input[1] >= 0) finish();
  }
};

platform::SpawnRequest catRequest() {
  platform::SpawnRequest r;
  r.program = "/bin/cat";
  r.environment = {"A=1", "PATH=/bin"};
  return r;
}

TEST(Spawn, TheChildHasItsOwnSessionDefaultSignalsAndOnlyItsDescriptors) {
  jxtest::TempDir dir;
  int extra = ::open(dir.file("extra").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(extra, 0);
  int leaked = ::fcntl(extra, F_DUPFD, 57);  // not close-on-exec
  ASSERT_GE(leaked, 57);

  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore {
  }, oldAction{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGUSR2, &ignore, &oldAction), 0);

  platform::SpawnRequest r = catRequest();
  r.directory = dir.path();
  r.extraHandle = extra;
  RunningCat cat;
  platform::SystemError e = cat.start(r);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGUSR2, &oldAction, nullptr);
  ASSERT_EQ(e.code, 0);
  int pid = cat.process.pid;

  EXPECT_EQ(getsid(pid), pid);
  EXPECT_EQ(statusField(pid, "SigBlk"), "0000000000000000");
  EXPECT_EQ(statusField(pid, "SigIgn"), "0000000000000000");
  EXPECT_EQ(linkOf("/proc/" + std::to_string(pid) + "/cwd"), dir.path());
  std::string env = procText(pid, "environ");
  EXPECT_EQ(env, std::string("A=1\0PATH=/bin\0", 14));

  std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
  EXPECT_EQ(linkOf(fds + "0"), linkOf("/proc/self/fd/" + std::to_string(cat.input[1])));
  EXPECT_EQ(linkOf(fds + "1"), "/dev/null");
  EXPECT_EQ(linkOf(fds + "2"), "/dev/null");
  EXPECT_EQ(linkOf(fds + "3"), dir.file("extra"));
  EXPECT_EQ(linkOf(fds + std::to_string(leaked)), "");
  EXPECT_EQ(fcntl(extra, F_GETFD), FD_CLOEXEC);  // the caller's copy is unchanged

  platform::ProcessExit exit = cat.finish();
  EXPECT_FALSE(exit.signaled);
  EXPECT_EQ(exit.status, 0);
  ::close(extra);
  ::close(leaked);
}

// A program that raised its soft descriptor limit to the hard one starts its
// children with the soft limit it was given (programs expect it: select(),
// loops that close every descriptor up to the limit).
TEST(Spawn, AChildStartsWithTheDescriptorLimitItsStarterWasGiven) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const std::string hard = std::to_string(before.rlim_max);
  {
    jxtest::RaisedDescriptorLimit limit(1024);
    if (!limit.ok()) GTEST_SKIP() << limit.whyNot;
    EXPECT_EQ(limit.raised.given, 1024u);
    EXPECT_EQ(limit.raised.error, 0);
    EXPECT_EQ(jxtest::openFilesLimit(getpid()), std::to_string(limit.raised.now) + " " + hard);
    EXPECT_GT(limit.raised.now, 1024u);
    RunningCat cat;
    ASSERT_EQ(cat.start(catRequest()).code, 0);
    EXPECT_EQ(jxtest::openFilesLimit(cat.process.pid), "1024 " + hard);
  }
  // The control: a program that raised nothing passes its own on.
  RunningCat cat;
  ASSERT_EQ(cat.start(catRequest()).code, 0);
  EXPECT_EQ(jxtest::openFilesLimit(cat.process.pid), jxtest::openFilesLimit(getpid()));
}

TEST(Spawn, PassedHandlesArriveInOrderFromFourOn) {
  jxtest::TempDir dir;
  // Sources at the very numbers the handles go to, crosswise: each must be
  // copied away before the other lands on it.
  int a = ::open(dir.file("a").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  int b = ::open(dir.file("b").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  int atFive = ::fcntl(a, F_DUPFD_CLOEXEC, 5);
  int atFour = -1;
  if (::fcntl(4, F_GETFD) < 0) atFour = ::fcntl(b, F_DUPFD_CLOEXEC, 4);
  const int second = atFour == 4 ? atFour : b;
  platform::SpawnRequest r = catRequest();
  r.passedHandles = {atFive, second};
  RunningCat cat;
  ASSERT_EQ(cat.start(r).code, 0);
  std::string fds = "/proc/" + std::to_string(cat.process.pid) + "/fd/";
  EXPECT_EQ(linkOf(fds + "3"), "");  // no extra handle
  EXPECT_EQ(linkOf(fds + "4"), dir.file("a"));
  EXPECT_EQ(linkOf(fds + "5"), dir.file("b"));
  EXPECT_EQ(linkOf(fds + "6"), "");
  EXPECT_EQ(fcntl(atFive, F_GETFD), FD_CLOEXEC);
  cat.finish();

  // More than the child may take: nothing starts.
  platform::SpawnRequest many = catRequest();
  many.passedHandles.assign(platform::kMaxPassedHandles + 1, a);
  platform::SpawnedProcess none;
  EXPECT_EQ(platform::spawnProcess(many, none).code, platform::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(none.pid, -1);
  for (int fd : {a, b, atFive, atFour}) {
    if (fd >= 0) ::close(fd);
  }
}

TEST(Spawn, RunsWithTheIdentityAskedFor) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  platform::SpawnRequest r = catRequest();
  r.setIdentity = true;
  r.identity.uid = 65534;
  r.identity.gid = 65534;
  r.identity.groups = {100, 65534};
  RunningCat cat;
  ASSERT_EQ(cat.start(r).code, 0);
  int pid = cat.process.pid;
  EXPECT_EQ(statusField(pid, "Uid"), "65534\t65534\t65534\t65534");
  EXPECT_EQ(statusField(pid, "Gid"), "65534\t65534\t65534\t65534");
  EXPECT_EQ(statusField(pid, "Groups"), "100 65534");
}

TEST(Spawn, ExitStatusesSignalsAndTimeOuts) {
  platform::SpawnRequest r;
  r.program = "sh";  // searched in PATH
  r.arguments = {"sh", "-c", "exit 7"};
  r.environment = {"PATH=/nonexistent:/bin"};
  platform::SpawnedProcess p;
  ASSERT_EQ(platform::spawnProcess(r, p).code, 0);
  ASSERT_EQ(platform::waitForProcessEnd(p.pidfd, -1), 0);
  platform::ProcessExit exit;
  ASSERT_EQ(platform::reapProcess(p.pidfd, exit), 0);
  EXPECT_FALSE(exit.signaled);
  EXPECT_EQ(exit.status, 7);
  EXPECT_EQ(platform::reapProcess(p.pidfd, exit), platform::ERROR_WAIT_NO_CHILDREN);
  ::close(p.pidfd);

  RunningCat cat;
  ASSERT_EQ(cat.start(catRequest()).code, 0);
  EXPECT_EQ(platform::waitForProcessEnd(cat.process.pidfd, 0), platform::WAIT_TIMEOUT);
  EXPECT_EQ(platform::reapProcess(cat.process.pidfd, exit), platform::kStillActive);
  EXPECT_EQ(platform::signalProcess(cat.process.pidfd, SIGTERM), 0);
  ASSERT_EQ(platform::waitForProcessEnd(cat.process.pidfd, -1), 0);
  ASSERT_EQ(platform::reapProcess(cat.process.pidfd, exit), 0);
  EXPECT_TRUE(exit.signaled);
  EXPECT_EQ(exit.status, SIGTERM);
  ::close(cat.input[1]);
  cat.input[1] = -1;
  ::close(cat.process.pidfd);
}

TEST(Spawn, FailedStartsComeBackAsCodes) {
  jxtest::TempDir dir;
  jxtest::writeFile(dir.file("data"), "no program");
  ::chmod(dir.file("data").c_str(), 0644);
  jxtest::writeFile(dir.file("junk"), "\x01\x02\x03 not a program");
  ::chmod(dir.file("junk").c_str(), 0755);
  struct Case {
    std::string program;
    std::string directory;
    int code;
  };
  const Case cases[] = {
      {dir.file("missing"), "", platform::ERROR_FILE_NOT_FOUND},
      {dir.file("none/missing"), "", platform::ERROR_PATH_NOT_FOUND},
      {"no-such-program-jx7", "", platform::ERROR_FILE_NOT_FOUND},
      {dir.file("data"), "", platform::ERROR_ACCESS_DENIED},
      {dir.path(), "", platform::ERROR_ACCESS_DENIED},
      {dir.file("junk"), "", platform::ERROR_BAD_EXE_FORMAT},
      {"/bin/true", dir.file("none"), platform::ERROR_DIRECTORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " in " + c.directory);
    platform::SpawnRequest r;
    r.program = c.program;
    r.directory = c.directory;
    r.environment = {"PATH=/bin"};
    platform::SpawnedProcess p;
    platform::SystemError e = platform::spawnProcess(r, p);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(p.pid, -1);
    EXPECT_EQ(p.pidfd, -1);
  }
}

// A child shares its starter's memory until its exec: starts from several
// threads at once, failing and succeeding, each come back with their own
// outcome.
TEST(Spawn, StartsFromSeveralThreadsAtOnceEachGetTheirOwnOutcome) {
  constexpr int kThreads = 6, kEach = 12;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kEach; ++i) {
        const bool fails = (i + t) % 3 == 0;
        platform::SpawnRequest r;
        r.program = fails ? "/nonexistent-jx7/missing" : "/bin/sh";
        if (!fails) r.arguments = {"sh", "-c", "exit " + std::to_string(i + t)};
        r.environment = {"PATH=/bin"};
        platform::SpawnedProcess p;
        const platform::SystemError e = platform::spawnProcess(r, p);
        if (fails) {
          if (e.code != platform::ERROR_PATH_NOT_FOUND || p.pid != -1) ++wrong;
          continue;
        }
        if (e.code != 0) {
          ++wrong;
          continue;
        }
        platform::ProcessExit exit;
        if (platform::waitForProcessEnd(p.pidfd, -1) != 0 ||
            platform::reapProcess(p.pidfd, exit) != 0 || exit.signaled || exit.status != i + t) {
          ++wrong;
        }
        ::close(p.pidfd);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
