// The job directory's life: who holds a job, when its name is free again,
// and what another process sees when it opens the job by name.
#include "platform/job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace {

class PlatformJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setJobRoot(tmp_.file("jobs"));
    platform::setCgroupRoot("");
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
  ASSERT_EQ(platform::Job::open("record", late).code, 0);
  platform::JobStatus st;
  ASSERT_EQ(late.status(st).code, 0);
  EXPECT_TRUE(st.started && st.ended && st.mainEnded);
  EXPECT_EQ(st.exitCode, 5);
  EXPECT_EQ(st.reaped, 1);
  EXPECT_GT(st.endTime, 0);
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

}  // namespace
