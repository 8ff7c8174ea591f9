// What a job tells its own processes and its readers: the job root in the
// environment, the page faults and I/O calls its keeper records of what it
// reaps, and a read-only open that waits on no lock of the job root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "platform/job.h"
#include "platform/job_test_util.h"
#include "platform/proc_table.h"
#include "tests/support/temp_dir.h"

namespace {

class JobCountersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setJobRoot(tmp_.file("jobs"));
    platform::setCgroupRoot("");
    jxtest::useBuiltKeeper();
  }
  // Runs `script` by /bin/sh in the job `name` until the job ends.
  void run(const char* name, const std::string& script, platform::Job& job) {
    ASSERT_EQ(platform::Job::create(name, job).code, 0);
    platform::StartRequest r;
    r.program = "/bin/sh";
    r.arguments = {"sh", "-c", script};
    platform::SuspendedProcess p;
    ASSERT_EQ(job.start(r, p).code, 0);
    ASSERT_EQ(platform::resumeProcess(p).code, 0);
    ASSERT_EQ(job.wait(false, -1).code, 0);
  }
  jxtest::TempDir tmp_;
};

TEST_F(JobCountersTest, TheJobsProcessesLearnTheJobRoot) {
  platform::Job job;
  std::string out = tmp_.file("root.txt");
  run("root", "printf %s \"$JX7_JOB_ROOT\" >" + out, job);
  EXPECT_EQ(jxtest::readFile(out), tmp_.file("jobs"));
}

TEST_F(JobCountersTest, TheKeeperCountsFaultsAndCallsOfWhatItReaps) {
  platform::Job job;
  // Three processes: the shell, and two that read and write through calls of their own.
  std::string in = tmp_.file("in.txt");
  jxtest::writeFile(in, std::string(64 * 1024, 'x'));
  run("counted",
      "dd if=" + in + " of=/dev/null bs=512 2>/dev/null & wait; cat " + in + " >/dev/null & wait",
      job);
  platform::JobStatus st;
  ASSERT_EQ(job.status(st).code, 0);
  EXPECT_EQ(st.reaped, 1);  // the shell reaped its own children
  // dd alone makes 128 reads and 128 writes of 512 bytes.
  EXPECT_GE(st.ioOperations, 256);
  EXPECT_GT(st.pageFaults, 0);
  platform::JobAccounting a;
  ASSERT_EQ(job.accounting(a).code, 0);
  EXPECT_EQ(a.ioOperations, st.ioOperations);
  EXPECT_EQ(a.pageFaults, st.pageFaults);
}

TEST_F(JobCountersTest, RunningProcessesAddTheirOwnCounters) {
  platform::ProcStat self;
  ASSERT_TRUE(platform::readProcStat(getpid(), self));
  EXPECT_GT(self.faults, 0u);
  EXPECT_GT(self.residentPages, 0u);
  std::uint64_t before = 0, after = 0;
  ASSERT_TRUE(platform::readIoOperations(getpid(), before));
  char byte;
  int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::read(fd, &byte, 1), 1);
  ::close(fd);
  ASSERT_TRUE(platform::readIoOperations(getpid(), after));
  // Our read and the read of the first look.
  EXPECT_GE(after, before + 2);
}

TEST_F(JobCountersTest, AReaderWaitsOnNoLockOfTheRoot) {
  platform::Job job;
  run("reader", "exit 3", job);
  // Whoever holds the root's lock (a stopped reader of the old kind, an
  // agent mid-creation) does not stall a read-only open.
  int lock = ::open((tmp_.file("jobs") + "/.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  platform::Job reader;
  ASSERT_EQ(platform::Job::openForReading("reader", reader).code, 0);
  platform::JobStatus st;
  ASSERT_EQ(reader.status(st).code, 0);
  EXPECT_TRUE(st.mainEnded);
  EXPECT_EQ(st.exitCode, 3);
  std::string dir = reader.directory();
  reader.close();  // takes no lock either
  ::close(lock);
  EXPECT_EQ(::access((dir + "/status").c_str(), F_OK), 0);
  EXPECT_EQ(platform::Job::openForReading("none", reader).code, platform::ERROR_FILE_NOT_FOUND);
}

}  // namespace
