// The job watcher with real jobs, watched by their job (every process) and
// by their process alone: many ends at once, registrations from several
// threads while others end, an end that comes before the announcement, a
// cancelled watch, the watcher stopped with jobs running, and a process that
// ends while another process of its job runs on.
#include "agent/jobs/job_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/job_object.h"
#include "agent/base/process_builder.h"
#include "agent/jobs/job_record.h"
#include "platform/job_test_util.h"
#include "tests/support/temp_dir.h"

namespace jobwatchertest {

// The posts of job ends, waited for.
class Posts {
 public:
  jp::JobWatcher::Poster poster() {
    return [this](std::int32_t number) {
      std::lock_guard<std::mutex> guard(lock_);
      ++counts_[number];
      changed_.notify_all();
      return true;
    };
  }
  // Waits (a minute at the most) until `total` posts came.
  bool waitFor(std::size_t total) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(60), [&] { return count() >= total; });
  }
  std::map<std::int32_t, int> counts() {
    std::lock_guard<std::mutex> guard(lock_);
    return counts_;
  }

 private:
  std::size_t count() const {
    std::size_t n = 0;
    for (const auto& [number, times] : counts_) n += static_cast<std::size_t>(times);
    return n;
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::int32_t, int> counts_;
};

// Held exclusively, the gate holds every job that takes it shared.
class Gate {
 public:
  explicit Gate(std::string path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ::flock(fd_, LOCK_EX);
  }
  ~Gate() { ::close(fd_); }
  void open() { ::flock(fd_, LOCK_UN); }
  // A command that waits for the gate.
  std::string pass() const { return "flock -s " + path_ + " true"; }

 private:
  std::string path_;
  int fd_ = -1;
};

class JobWatcherTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::string cgroup, whyNot;
    ASSERT_TRUE(jxtest::setUpJobs(dir_.file("jobs"), false, cgroup, whyNot)) << whyNot;
  }

  // A record whose job runs `command` (by its whole job or its process).
  std::shared_ptr<jp::JobRecord> start(std::int32_t number, const std::string& command) {
    const std::uint8_t header[jx7::kRequestHeaderSize] = {};
    auto record = std::make_shared<jp::JobRecord>(header, number, "WATCHED", "LOGT");
    record->useJobObject = GetParam();
    const std::string name =
        "Global\\JX7_Watch_" + std::to_string(::getpid()) + "_" + std::to_string(number);
    record->job = sys::JobObject(tstring(name.c_str()));
    sys::ProcessBuilder builder;
    builder.setCommandLine(tstring(command.c_str()));
    record->process = builder.startSuspended(record->job, nullptr);
    record->process.resume();
    return record;
  }

  jxtest::TempDir dir_;
  Posts posts_;
};

TEST_P(JobWatcherTest, ManyJobsEndingAtOnceAreEachPostedOnceWithTheirCodes) {
  jp::JobWatcher watcher;
  Gate gate(dir_.file("gate"));
  std::vector<std::shared_ptr<jp::JobRecord>> records;
  for (std::int32_t n = 1; n <= 24; ++n) {
    records.push_back(start(n, gate.pass() + "; exit " + std::to_string(n)));
    ASSERT_EQ(watcher.watch(records.back(), posts_.poster()), 0);
    EXPECT_FALSE(watcher.announce(*records.back()));  // held at the gate
  }
  EXPECT_EQ(watcher.watched(), 24u);
  gate.open();
  ASSERT_TRUE(posts_.waitFor(24));
  for (const auto& r : records) {
    EXPECT_EQ(posts_.counts()[r->number], 1) << r->number;
    EXPECT_TRUE(r->endSeen.load());
    EXPECT_EQ(r->exitCode, r->number);
    EXPECT_EQ(r->guardError, 0u);
    EXPECT_EQ(watcher.unwatch(*r, -1), jp::JobWatcher::Unwatched::kEnded);
  }
  EXPECT_EQ(watcher.watched(), 0u);
}

// Threads register jobs while the watcher reads the ends of others; an end
// seen before the announcement is never posted before it: the announcement
// says it came, or the watcher posts it after.
TEST_P(JobWatcherTest, JobsRegisteredFromSeveralThreadsWhileOthersEnd) {
  jp::JobWatcher watcher;
  std::mutex lock;
  std::vector<std::shared_ptr<jp::JobRecord>> records;
  int announcedEnds = 0;
  std::size_t earlyPosts = 0;
  auto worker = [&](std::int32_t first) {
    for (std::int32_t n = first; n < first + 6; ++n) {
      auto record = start(n, "exit " + std::to_string(n % 7));
      ASSERT_EQ(watcher.watch(record, posts_.poster()), 0);
      std::lock_guard<std::mutex> guard(lock);
      // Not announced yet: no post of it may have come.
      earlyPosts += static_cast<std::size_t>(posts_.counts().count(n));
      if (watcher.announce(*record)) ++announcedEnds;
      records.push_back(record);
    }
  };
  std::vector<std::thread> threads;
  for (std::int32_t t = 0; t < 4; ++t) threads.emplace_back(worker, 100 + t * 10);
  for (auto& t : threads) t.join();
  EXPECT_EQ(earlyPosts, 0u);
  ASSERT_TRUE(posts_.waitFor(24u - static_cast<std::size_t>(announcedEnds)));
  const std::map<std::int32_t, int> counts = posts_.counts();
  for (const auto& r : records) {
    EXPECT_TRUE(r->endSeen.load()) << r->number;
    EXPECT_EQ(r->exitCode, r->number % 7) << r->number;
  }
  for (const auto& r : records) watcher.unwatch(*r, -1);
  // Each end went out once: posted, or said by the announcement.
  EXPECT_EQ(counts.size() + static_cast<std::size_t>(announcedEnds), 24u);
  for (const auto& [number, times] : counts) EXPECT_EQ(times, 1) << number;
  EXPECT_EQ(watcher.watched(), 0u);
}

// A cancelled watch posts nothing, and the job runs on to its end; a job
// watched after it is still reported.
TEST_P(JobWatcherTest, ACancelledWatchPostsNothingAndTheJobRunsOn) {
  jp::JobWatcher watcher;
  Gate gate(dir_.file("gate"));
  auto cancelled = start(1, gate.pass() + "; exit 4");
  ASSERT_EQ(watcher.watch(cancelled, posts_.poster()), 0);
  EXPECT_FALSE(watcher.announce(*cancelled));
  EXPECT_EQ(watcher.unwatch(*cancelled, -1), jp::JobWatcher::Unwatched::kCancelled);
  EXPECT_EQ(cancelled->watchId, 0u);
  gate.open();
  ASSERT_TRUE(cancelled->job.waitForCompletion());
  EXPECT_EQ(cancelled->job.getExitCode(), 4);
  auto next = start(2, "exit 5");
  ASSERT_EQ(watcher.watch(next, posts_.poster()), 0);
  if (!watcher.announce(*next)) {
    ASSERT_TRUE(posts_.waitFor(1));
  }
  EXPECT_EQ(posts_.counts().count(1), 0u);
  EXPECT_FALSE(cancelled->endSeen.load());
  EXPECT_EQ(next->exitCode, 5);
}

// The agent's shutdown: the watcher stops at once with jobs running, which
// run on and keep their ends for a later reader.
TEST_P(JobWatcherTest, StoppingWithJobsRunningLeavesThemRunning) {
  Gate gate(dir_.file("gate"));
  std::vector<std::shared_ptr<jp::JobRecord>> records;
  {
    jp::JobWatcher watcher;
    for (std::int32_t n = 1; n <= 3; ++n) {
      records.push_back(start(n, gate.pass() + "; exit " + std::to_string(n + 10)));
      ASSERT_EQ(watcher.watch(records.back(), posts_.poster()), 0);
      watcher.announce(*records.back());
    }
  }
  gate.open();
  for (const auto& r : records) {
    ASSERT_TRUE(r->job.waitForCompletion());
    EXPECT_EQ(r->job.getExitCode(), r->number + 10);
    EXPECT_FALSE(r->endSeen.load());
  }
  EXPECT_TRUE(posts_.counts().empty());
}

// Watched by its process, a job ends when that process does, though another
// process of the job still runs; watched by its job, it ends with the last.
TEST_P(JobWatcherTest, AProcessEndsWhileAnotherProcessOfItsJobRunsOn) {
  jp::JobWatcher watcher;
  Gate gate(dir_.file("gate"));
  const std::string marker = dir_.file("last");
  auto record = start(1, "(" + gate.pass() + "; echo done > " + marker + ") & exit 6");
  ASSERT_EQ(watcher.watch(record, posts_.poster()), 0);
  if (!GetParam()) {
    if (!watcher.announce(*record)) {
      ASSERT_TRUE(posts_.waitFor(1));
    }
    EXPECT_FALSE(std::filesystem::exists(marker));  // the other process waits at the gate
    EXPECT_EQ(record->exitCode, 6);
    gate.open();
    EXPECT_TRUE(record->job.waitForCompletion());
    return;
  }
  EXPECT_FALSE(watcher.announce(*record));
  gate.open();
  ASSERT_TRUE(posts_.waitFor(1));
  EXPECT_TRUE(std::filesystem::exists(marker));  // the last process ended first
  EXPECT_EQ(record->exitCode, 6);
}

INSTANTIATE_TEST_SUITE_P(Watch, JobWatcherTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ByJob" : "ByProcess";
                         });

}  // namespace jobwatchertest
