#include "agent/jobs/guard_thread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "agent/base/exceptions.h"
#include "platform/errors.h"

namespace jp {

// One runnable's run: its end, for join.
struct GuardThread::Run {
  sys::Runnable* runnable = nullptr;
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  unsigned int code = sys::Thread::kFailedExitCode;

  void finish(unsigned int result) {
    std::lock_guard<std::mutex> guard(lock);
    done = true;
    code = result;
    ended.notify_all();
  }
};

namespace {

// A pooled thread: runs its run, then waits idle for the next.
class PooledThread : public sys::Runnable {
 public:
  explicit PooledThread(std::shared_ptr<GuardThread::Run> first) : next_(std::move(first)) {}
  unsigned int run() override;
  bool isStopped() override { return false; }
  void stop() override {}

  sys::Thread thread;
  std::shared_ptr<GuardThread::Run> next_;  // under the pool's lock
};

// Never destroyed: idle threads may still wait on it while the process ends.
struct Pool {
  std::mutex lock;
  std::condition_variable assigned;
  std::vector<PooledThread*> idle;
};
Pool& pool() {
  static auto* p = new Pool;
  return *p;
}

unsigned int PooledThread::run() {
  Pool& p = pool();
  for (;;) {
    std::shared_ptr<GuardThread::Run> current;
    {
      std::unique_lock<std::mutex> guard(p.lock);
      current = std::move(next_);
    }
    unsigned int code = sys::Thread::kFailedExitCode;
    bool failed = false;
    try {
      code = current->runnable->run();
    } catch (...) {
      failed = true;  // this thread is not used again
    }
    if (!failed) {
      // Idle before the join returns: the start after it finds this thread.
      std::lock_guard<std::mutex> guard(p.lock);
      p.idle.push_back(this);
    }
    current->finish(code);
    current.reset();
    if (failed) break;
    std::unique_lock<std::mutex> guard(p.lock);
    const bool taken = p.assigned.wait_for(guard, std::chrono::milliseconds(GuardThread::kIdleMs),
                                           [this] { return next_ != nullptr; });
    if (!taken) {
      std::erase(p.idle, this);
      break;
    }
  }
  // The thread's object goes with it: nobody joins a pooled thread.
  thread.close();
  delete this;
  return 0;
}

}  // namespace

void GuardThread::start(sys::Runnable* runnable) {
  auto run = std::make_shared<Run>();
  run->runnable = runnable;
  Pool& p = pool();
  {
    std::lock_guard<std::mutex> guard(p.lock);
    if (!p.idle.empty()) {
      PooledThread* idle = p.idle.back();
      p.idle.pop_back();
      idle->next_ = run;
      run_ = run;
      id_ = idle->thread.getId();
      p.assigned.notify_all();
      return;
    }
  }
  auto* pooled = new PooledThread(run);
  // The id is known once start returns; the thread may end (and free
  // itself) only after its run, which cannot end before it starts.
  std::uint32_t id = 0;
  try {
    std::lock_guard<std::mutex> guard(p.lock);  // the run waits for the id below
    pooled->thread.start(pooled);
    id = pooled->thread.getId();
  } catch (...) {
    delete pooled;
    throw;
  }
  run_ = run;
  id_ = id;
}

unsigned int GuardThread::join(int milliseconds) {
  if (run_ == nullptr) throw sys::IOException(platform::ERROR_INVALID_PARAMETER);
  std::unique_lock<std::mutex> guard(run_->lock);
  auto done = [this] { return run_->done; };
  if (milliseconds < 0) {
    run_->ended.wait(guard, done);
  } else if (!run_->ended.wait_for(guard, std::chrono::milliseconds(milliseconds), done)) {
    throw sys::TimeoutException();
  }
  return run_->code;
}

std::size_t idleGuardThreads() {
  Pool& p = pool();
  std::lock_guard<std::mutex> guard(p.lock);
  return p.idle.size();
}

}  // namespace jp
