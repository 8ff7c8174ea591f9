// Guard threads: a guard that ended leaves its thread to the next one; a
// join waits for the guard, not the thread; a guard that throws gives up
// its thread.
#include "agent/jobs/guard_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "agent/base/exceptions.h"

namespace guardthreadtest {

class Gate : public sys::Runnable {
 public:
  explicit Gate(unsigned int code, bool throws = false) : code_(code), throws_(throws) {}
  unsigned int run() override {
    std::unique_lock<std::mutex> guard(lock_);
    opened_.wait(guard, [this] { return open_; });
    id = sys::currentThreadId();
    if (throws_) throw std::runtime_error("guard failed");
    return code_;
  }
  bool isStopped() override { return false; }
  void stop() override {}
  void open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    opened_.notify_all();
  }
  std::atomic<std::uint32_t> id{0};

 private:
  std::mutex lock_;
  std::condition_variable opened_;
  bool open_ = false;
  unsigned int code_;
  bool throws_;
};

TEST(GuardThread, AnEndedGuardsThreadRunsTheNextOne) {
  Gate first(7), second(8), failing(9, true), after(10);
  jp::GuardThread a, b, c, d;
  a.start(&first);
  EXPECT_THROW(a.join(0), sys::TimeoutException);  // the guard still runs
  first.open();
  EXPECT_EQ(a.join(sys::Thread::kInfinite), 7u);
  EXPECT_EQ(first.id.load(), a.getId());
  const std::size_t idle = jp::idleGuardThreads();
  b.start(&second);
  second.open();
  EXPECT_EQ(b.join(sys::Thread::kInfinite), 8u);
  // Only this test's guards use the pool here: the thread came back idle.
  EXPECT_GE(idle, 1u);
  EXPECT_EQ(b.getId(), a.getId());
  EXPECT_EQ(second.id.load(), a.getId());
  c.start(&failing);
  failing.open();
  EXPECT_EQ(c.join(sys::Thread::kInfinite), sys::Thread::kFailedExitCode);
  // The failed guard's thread is not used again.
  d.start(&after);
  after.open();
  EXPECT_EQ(d.join(sys::Thread::kInfinite), 10u);
  EXPECT_NE(d.getId(), c.getId());
  jp::GuardThread never;
  EXPECT_THROW(never.join(0), sys::IOException);
}

}  // namespace guardthreadtest
