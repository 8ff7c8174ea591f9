// Jobs and process starts, in both kinds of containment: a cgroup (root and
// a writable cgroup2 hierarchy) and the keeper's process tree alone.
#include "agent/base/job_object.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

#include "agent/base/io_error_test_util.h"
#include "agent/base/process.h"
#include "agent/base/process_builder.h"
#include "platform/job.h"
#include "platform/job_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using jxtest::ioErrorOf;

enum class Containment { kKeeper, kCgroup };

class JobTest : public ::testing::TestWithParam<Containment> {
 protected:
  void SetUp() override {
    std::string whyNot;
    if (!jxtest::setUpJobs(tmp_.file("jobs"), GetParam() == Containment::kCgroup, cgroupRoot_,
                           whyNot)) {
      GTEST_SKIP() << whyNot;
    }
  }
  void TearDown() override {
    // Every job is gone once its last handle closed and its keeper ended.
    if (DIR* dir = ::opendir(tmp_.file("jobs").c_str())) {
      while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        EXPECT_TRUE(name == "." || name == ".." || name == ".lock") << name;
      }
      ::closedir(dir);
    }
    if (!cgroupRoot_.empty()) {
      EXPECT_EQ(::rmdir(cgroupRoot_.c_str()), 0);
    }
  }

  tstring jobName(const char* leaf) const {
    return tstring(("Global\\JX7_Test_" + std::to_string(getpid()) + "_" + leaf).c_str());
  }
  std::string makeFifo(const char* leaf) const {
    std::string path = tmp_.file(leaf);
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
  }
  static sys::Process startShell(sys::JobObject& job, const std::string& command) {
    sys::ProcessBuilder builder;
    builder.setCommandLine(command.c_str());
    return builder.start(job, nullptr);
  }
  static void writeFifo(const std::string& path, const char* text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
    ::close(fd);
  }
  static std::string readFifo(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string text;
    char buf[64];
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0)
      text.append(buf, static_cast<std::size_t>(n));
    if (fd >= 0) ::close(fd);
    return text;
  }
  bool exists(const char* leaf) const { return ::access(tmp_.file(leaf).c_str(), F_OK) == 0; }

  jxtest::TempDir tmp_;
  std::string cgroupRoot_;
};

TEST_P(JobTest, ExitCodeOfAShellCommand) {
  sys::JobObject job(jobName("exit7"));
  EXPECT_EQ(job.isContained(), GetParam() == Containment::kCgroup);
  sys::Process p = startShell(job, "exit 7");
  EXPECT_TRUE(job.waitForCompletion());
  EXPECT_EQ(p.getExitCode(), 7);
  EXPECT_EQ(job.getExitCode(), 7);
  EXPECT_EQ(job.getActiveProcessCount(), 0);
}

TEST_P(JobTest, AKilledProcessEndsWith128PlusTheSignal) {
  sys::JobObject job(jobName("signal"));
  sys::Process p = startShell(job, "kill -TERM $$");
  EXPECT_TRUE(job.waitForCompletion());
  EXPECT_EQ(p.getExitCode(), 128 + SIGTERM);
}

TEST_P(JobTest, CompletionWaitsForTheLastDescendant) {
  std::string fifo = makeFifo("gate");
  std::string marker = tmp_.file("marker");
  sys::JobObject job(jobName("grandchild"));
  sys::Process p =
      startShell(job, "( read line < " + fifo + "; echo \"$line\" > " + marker + " ) & exit 3");
  ASSERT_TRUE(p.waitFor(sys::Process::kInfinite));
  EXPECT_EQ(p.getExitCode(), 3);
  // The grandchild still waits on the fifo: the job is not complete.
  EXPECT_FALSE(job.waitForCompletion(0));
  EXPECT_GE(job.getActiveProcessCount(), 1);
  writeFifo(fifo, "done\n");
  EXPECT_TRUE(job.waitForCompletion());
  EXPECT_EQ(jxtest::readFile(marker), "done\n");
  EXPECT_EQ(job.getExitCode(), 3);
  EXPECT_GE(job.getAccounting().totalProcesses, 2);
}

TEST_P(JobTest, TerminateKillsTheWholeTree) {
  std::string fifo = makeFifo("pid");
  sys::JobObject job(jobName("kill"));
  sys::Process p = startShell(job, "sleep 1000 & echo $! > " + fifo + "; wait");
  int grandchild = std::atoi(readFifo(fifo).c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(::kill(grandchild, 0), 0);
  job.terminate(102);
  EXPECT_TRUE(job.waitForCompletion());
  EXPECT_EQ(p.getExitCode(), 102);
  EXPECT_EQ(::kill(grandchild, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_P(JobTest, ANameInUseIsRefusedUntilTheJobIsGone) {
  tstring name = jobName("reuse");
  std::string fifo = makeFifo("hold");
  {
    sys::JobObject first(name);
    EXPECT_EQ(ioErrorOf([&] { sys::JobObject second(name); }), 183);
    sys::Process p = startShell(first, "read x < " + fifo);
  }
  // Closed by its creator, the job still runs: the name stays taken.
  EXPECT_EQ(ioErrorOf([&] { sys::JobObject again(name); }), 183);
  {
    sys::JobObject opened = sys::JobObject::open(name);
    sys::Process p = opened.getProcess();
    EXPECT_EQ(p.getExitCode(), sys::STILL_ACTIVE);
    writeFifo(fifo, "x\n");
    EXPECT_TRUE(p.waitFor(sys::Process::kInfinite));
    EXPECT_EQ(p.getExitCode(), 0);
    EXPECT_TRUE(opened.waitForCompletion());
  }
  sys::JobObject reused(name);
  EXPECT_TRUE(reused.isOpen());
  EXPECT_EQ(ioErrorOf([&] { sys::JobObject::open(jobName("nosuchjob")); }), 2);
}

TEST_P(JobTest, MissingProgramsAndFilesFailBeforeTheStart) {
  struct Case {
    std::vector<std::string> argv;
    std::string requiredFile;
    std::string directory;
    int code;
  };
  std::vector<Case> cases = {
      {{tmp_.file("missing")}, "", "", 2},
      {{"jx7-no-such-program"}, "", "", 2},
      {{tmp_.file("nodir") + "/missing"}, "", "", 3},
      {{"/bin/sh", tmp_.file("job.sh")}, tmp_.file("job.sh"), "", 2},
      {{"/bin/sh", tmp_.file("nodir/job.sh")}, tmp_.file("nodir/job.sh"), "", 3},
      {{"/bin/true"}, "", tmp_.file("nodir"), 267},
      {{tmp_.path()}, "", "", 5},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    sys::JobObject job(jobName(("missing" + std::to_string(n++)).c_str()));
    sys::ProcessBuilder builder;
    for (const std::string& a : c.argv) builder.addArgument(a.c_str());
    builder.setRequiredFile(c.requiredFile.c_str());
    builder.setCurrentDirectory(c.directory.c_str());
    EXPECT_EQ(ioErrorOf([&] { builder.start(job, nullptr); }), c.code);
    // No process is left behind.
    EXPECT_TRUE(job.waitForCompletion());
    EXPECT_EQ(job.getActiveProcessCount(), 0);
  }
}

TEST_P(JobTest, AStartThatCannotPlaceItsProcessNeverRunsIt) {
  if (GetParam() != Containment::kCgroup) GTEST_SKIP() << "placement is the cgroup's";
  sys::JobObject job(jobName("placement"));
  ASSERT_TRUE(job.isContained());
  ASSERT_EQ(::rmdir(job.job().cgroup().c_str()), 0);
  sys::ProcessBuilder builder;
  builder.setCommandLine(("echo ran > " + tmp_.file("marker")).c_str());
  EXPECT_NE(ioErrorOf([&] { builder.start(job, nullptr); }), 0);
  EXPECT_TRUE(job.waitForCompletion());
  EXPECT_FALSE(exists("marker"));
}

TEST_P(JobTest, StandardHandlesAreThoseGivenOrDevNullAndNothingElse) {
  std::string out = tmp_.file("out");
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  int leak = ::open("/dev/zero", O_RDONLY);  // inheritable, yet not given
  ASSERT_GE(leak, 0);
  sys::JobObject job(jobName("handles"));
  sys::ProcessBuilder builder;
  // One line with the number, then the target when it still resolves (no
  // command substitution: its pipe would show among the shell's descriptors).
  builder.setCommandLine(
      "for f in /proc/$$/fd/*; do echo \"${f##*/}\"; readlink \"$f\"; done; exit 0");
  builder.setStandardOutput(fd);
  sys::Process p = builder.start(job, nullptr);
  ::close(fd);
  ::close(leak);
  ASSERT_TRUE(job.waitForCompletion());
  EXPECT_EQ(p.getExitCode(), 0);
  // An entry that no longer resolves is the shell's own listing of the directory.
  std::map<std::string, std::string> seen;
  std::istringstream lines(jxtest::readFile(out));
  std::string line, number;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
      number = line;
    } else if (!number.empty()) {
      seen[number] = line;
    }
  }
  std::map<std::string, std::string> expected = {
      {"0", "/dev/null"}, {"1", out}, {"2", "/dev/null"}};
  EXPECT_EQ(seen, expected);
}

TEST_P(JobTest, ASuspendedProcessRunsOnlyWhenResumed) {
  sys::JobObject job(jobName("suspended"));
  sys::ProcessBuilder builder;
  builder.setCommandLine(("echo ran > " + tmp_.file("marker")).c_str());
  sys::Process p = builder.startSuspended(job, nullptr);
  EXPECT_TRUE(p.isSuspended());
  EXPECT_EQ(p.getExitCode(), sys::STILL_ACTIVE);
  EXPECT_FALSE(exists("marker"));
  p.resume();
  EXPECT_TRUE(job.waitForCompletion());
  EXPECT_TRUE(exists("marker"));
  EXPECT_EQ(p.getExitCode(), 0);
}

TEST_P(JobTest, ATerminatedSuspendedProcessNeverRuns) {
  sys::JobObject job(jobName("dropped"));
  sys::ProcessBuilder builder;
  builder.setCommandLine(("echo ran > " + tmp_.file("marker")).c_str());
  sys::Process p = builder.startSuspended(job, nullptr);
  p.terminate(0);
  EXPECT_TRUE(job.waitForCompletion());
  EXPECT_EQ(p.getExitCode(), 0);
  EXPECT_FALSE(exists("marker"));
}

TEST_P(JobTest, OneStartPerJob) {
  sys::JobObject job(jobName("twice"));
  sys::Process p = startShell(job, "exit 0");
  EXPECT_EQ(ioErrorOf([&] { startShell(job, "exit 0"); }), 170);
  EXPECT_TRUE(job.waitForCompletion());
}

INSTANTIATE_TEST_SUITE_P(Containment, JobTest,
                         ::testing::Values(Containment::kKeeper, Containment::kCgroup),
                         [](const ::testing::TestParamInfo<Containment>& info) {
                           return info.param == Containment::kKeeper ? "Keeper" : "Cgroup";
                         });

}  // namespace
