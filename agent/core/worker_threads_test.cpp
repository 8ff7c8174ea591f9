#include "agent/core/worker_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/core/context_test_util.h"

namespace {

using namespace jx7;

TEST(WorkerThreadsTest, WorkRunsOffTheCallerAndCompletesOnTheLoop) {
  WorkerThreads workers(2);
  jxtest::TestLoop loop;
  workers.setPoster(loop.poster());
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id resolverThread, poolThread, completionThread;
  ASSERT_TRUE(workers.resolve([&] { resolverThread = std::this_thread::get_id(); },
                              [&] { completionThread = std::this_thread::get_id(); }));
  ASSERT_TRUE(loop.waitFor(1));
  EXPECT_NE(resolverThread, caller);
  EXPECT_EQ(completionThread, std::thread::id());
  loop.runAll();
  EXPECT_EQ(completionThread, caller);

  // Both completions are awaited: the work's own ends before its completion is posted.
  ASSERT_TRUE(workers.submit([&] { poolThread = std::this_thread::get_id(); }, [] {}));
  ResolvedName answer;
  ASSERT_TRUE(workers.resolveName("127.0.0.1", [&](ResolvedName& a) { answer = a; }));
  ASSERT_TRUE(loop.waitFor(2));
  loop.runAll();
  EXPECT_NE(poolThread, caller);
  EXPECT_NE(poolThread, std::thread::id());
  ASSERT_EQ(answer.addresses.count(), 1u);
  EXPECT_STREQ(answer.addresses.at(0).toStringAsIpAddress().c_str(), "127.0.0.1");
  EXPECT_TRUE(answer.error.empty());

  ASSERT_TRUE(workers.resolveName("no.such.name.invalid", [&](ResolvedName& a) { answer = a; }));
  ASSERT_TRUE(loop.waitFor(1));
  loop.runAll();
  EXPECT_EQ(answer.addresses.count(), 0u);
  EXPECT_FALSE(answer.error.empty());
}

TEST(WorkerThreadsTest, PoolRunsSeveralAtOnce) {
  WorkerThreads workers(3);
  jxtest::TestLoop loop;
  workers.setPoster(loop.poster());
  // Three pieces of work that each wait until all three run.
  std::mutex lock;
  std::condition_variable all;
  int running = 0;
  std::atomic<int> met{0};
  for (int i = 0; i < 3; ++i) {
    workers.submit(
        [&] {
          std::unique_lock<std::mutex> guard(lock);
          ++running;
          all.notify_all();
          if (all.wait_for(guard, std::chrono::seconds(60), [&] { return running == 3; })) ++met;
        },
        [] {});
  }
  ASSERT_TRUE(loop.waitFor(3));
  EXPECT_EQ(met.load(), 3);
}

TEST(WorkerThreadsTest, TasksSubmittedAtOnceToAWarmPoolEachGetAThread) {
  constexpr int kTasks = 4;
  WorkerThreads workers(kTasks);
  jxtest::TestLoop loop;
  workers.setPoster(loop.poster());
  // One thread exists and waits: the tasks below must not all count on it.
  workers.submit([] {}, [] {});
  ASSERT_TRUE(loop.waitFor(1));
  for (int round = 0; round < 20; ++round) {
    struct Meeting {
      std::mutex lock;
      std::condition_variable all;
      int running = 0;
      std::atomic<int> met{0};
    };
    auto meeting = std::make_shared<Meeting>();
    for (int i = 0; i < kTasks; ++i) {
      workers.submit(
          [meeting] {
            std::unique_lock<std::mutex> guard(meeting->lock);
            ++meeting->running;
            meeting->all.notify_all();
            if (meeting->all.wait_for(guard, std::chrono::seconds(60),
                                      [&] { return meeting->running == kTasks; })) {
              ++meeting->met;
            }
          },
          [] {});
    }
    ASSERT_TRUE(loop.waitFor(1 + kTasks * (round + 1))) << "round " << round;
    ASSERT_EQ(meeting->met.load(), kTasks) << "round " << round;
  }
}

TEST(WorkerThreadsTest, CompletionsWaitForAPosterAndStopEndsEverything) {
  WorkerThreads workers;
  std::atomic<int> done{0};
  std::mutex lock;
  std::condition_variable finished;
  bool worked = false;
  workers.submit(
      [&] {
        std::lock_guard<std::mutex> guard(lock);
        worked = true;
        finished.notify_all();
      },
      [&] { ++done; });
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(finished.wait_for(guard, std::chrono::seconds(60), [&] { return worked; }));
  }
  // The completion is held (or about to be): a poster set now gets it.
  jxtest::TestLoop loop;
  workers.setPoster(loop.poster());
  ASSERT_TRUE(loop.waitFor(1));
  loop.runAll();
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(workers.runHeldCompletions(), 0u);

  workers.stop();
  EXPECT_FALSE(workers.submit([] {}, [] {}));
  EXPECT_FALSE(workers.resolve([] {}, [] {}));
  EXPECT_FALSE(workers.post([] {}));
}

TEST(WorkerThreadsTest, PostHandsACompletionToTheLoopFromAnyThread) {
  WorkerThreads workers;
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ranOn;
  // Without a poster it is held for the loop.
  std::thread([&] {
    EXPECT_TRUE(workers.post([&] { ranOn = std::this_thread::get_id(); }));
  }).join();
  EXPECT_EQ(workers.runHeldCompletions(), 1u);
  EXPECT_EQ(ranOn, caller);
  jxtest::TestLoop loop;
  workers.setPoster(loop.poster());
  int done = 0;
  std::thread([&] { workers.post([&] { ++done; }); }).join();
  ASSERT_TRUE(loop.waitFor(1));
  EXPECT_EQ(done, 0);
  loop.runAll();
  EXPECT_EQ(done, 1);
}

}  // namespace
