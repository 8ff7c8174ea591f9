#include "agent/core/worker_threads.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/base/logger.h"
#include "agent/base/peer_log_budget.h"
#include "agent/base/thread.h"

namespace jx7 {
namespace {

// Work handed on, and its completion, keep the cause of the thread that
// handed them on: what they log for a peer is still that peer's.
std::function<void()> withCause(std::function<void()> f) {
  const PeerSender& cause = PeerCause::current();
  if (!f || !cause.budgeted()) return f;
  return [f = std::move(f), cause] {
    const PeerCause scope(cause);
    f();
  };
}

}  // namespace

// What the queues and the completions share; completions may still be
// handed to the loop after the WorkerThreads object is gone.
struct WorkerThreads::Shared {
  std::mutex lock;
  LoopPoster poster;
  std::vector<std::function<void()>> held;
  bool stopped = false;
};

// A queue of pieces of work served by a fixed number of threads.
class WorkerThreads::Queue {
 public:
  struct Task {
    std::function<void()> work;
    std::function<void()> done;
  };

  Queue(WorkerThreads& owner, std::size_t threads) : owner_(owner), limit_(threads) {}
  ~Queue() { stop(); }

  bool put(Task task) {
    std::unique_lock<std::mutex> guard(lock_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
    // An idle thread already woken for an earlier task is not free for this
    // one: grow while the queue holds more tasks than threads wait for them.
    if (tasks_.size() > idle_ && threads_.size() < limit_) {
      auto runner = std::make_unique<Runner>(*this);
      auto thread = std::make_unique<sys::Thread>();
      thread->start(runner.get());
      runners_.push_back(std::move(runner));
      threads_.push_back(std::move(thread));
    } else {
      wake_.notify_one();
    }
    return true;
  }

  void stop() {
    {
      std::unique_lock<std::mutex> guard(lock_);
      stopping_ = true;
      tasks_.clear();
      wake_.notify_all();
    }
    for (auto& thread : threads_) thread->join();
    threads_.clear();
    runners_.clear();
  }

 private:
  class Runner : public sys::Runnable {
   public:
    explicit Runner(Queue& queue) : queue_(queue) {}
    unsigned int run() override {
      queue_.serve();
      return 0;
    }
    bool isStopped() override { return false; }
    void stop() override {}

   private:
    Queue& queue_;
  };

  void serve() {
    for (;;) {
      Task task;
      {
        std::unique_lock<std::mutex> guard(lock_);
        ++idle_;
        wake_.wait(guard, [this] { return stopping_ || !tasks_.empty(); });
        --idle_;
        if (stopping_) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      try {
        if (task.work) task.work();
      } catch (RuntimeException& e) {
        agentLog().trace("Worker thread: a task failed: %s", e.what());
      } catch (std::exception& e) {
        agentLog().trace("Worker thread: a task failed: %s", e.what());
      }
      if (task.done) owner_.complete(std::move(task.done));
    }
  }

  WorkerThreads& owner_;
  const std::size_t limit_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Runner>> runners_;
  std::vector<std::unique_ptr<sys::Thread>> threads_;
};

WorkerThreads::WorkerThreads(std::size_t poolThreads)
    : shared_(std::make_shared<Shared>()),
      resolver_(std::make_unique<Queue>(*this, 1)),
      pool_(std::make_unique<Queue>(*this, poolThreads == 0 ? 1 : poolThreads)) {}

WorkerThreads::~WorkerThreads() { stop(); }

void WorkerThreads::setPoster(LoopPoster poster) {
  std::vector<std::function<void()>> held;
  LoopPoster target;
  {
    std::lock_guard<std::mutex> guard(shared_->lock);
    shared_->poster = std::move(poster);
    if (!shared_->poster) return;
    held.swap(shared_->held);
    target = shared_->poster;
  }
  for (auto& done : held) target(std::move(done));
}

bool WorkerThreads::resolve(std::function<void()> work, std::function<void()> done) {
  return resolver_->put({withCause(std::move(work)), withCause(std::move(done))});
}

bool WorkerThreads::resolveName(const tstring& host, std::function<void(ResolvedName&)> done) {
  auto answer = std::make_shared<ResolvedName>();
  answer->host = host;
  return resolve(
      [answer] {
        try {
          answer->addresses = net::InetAddress::getAllByName(answer->host);
          if (answer->addresses.count() == 0) answer->error = "no usable address";
        } catch (RuntimeException& e) {
          answer->error = e.what();
        }
      },
      [answer, done = std::move(done)] { done(*answer); });
}

bool WorkerThreads::submit(std::function<void()> work, std::function<void()> done) {
  return pool_->put({withCause(std::move(work)), withCause(std::move(done))});
}

bool WorkerThreads::post(std::function<void()> done) {
  {
    std::lock_guard<std::mutex> guard(shared_->lock);
    if (shared_->stopped) return false;
  }
  complete(withCause(std::move(done)));
  return true;
}

void WorkerThreads::stop() {
  {
    std::lock_guard<std::mutex> guard(shared_->lock);
    shared_->stopped = true;
    shared_->held.clear();
  }
  resolver_->stop();
  pool_->stop();
}

std::size_t WorkerThreads::runHeldCompletions() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard<std::mutex> guard(shared_->lock);
    held.swap(shared_->held);
  }
  for (auto& done : held) done();
  return held.size();
}

void WorkerThreads::complete(std::function<void()> done) {
  LoopPoster target;
  {
    std::lock_guard<std::mutex> guard(shared_->lock);
    if (shared_->stopped) return;
    if (!shared_->poster) {
      shared_->held.push_back(std::move(done));
      return;
    }
    target = shared_->poster;
  }
  target(std::move(done));
}

}  // namespace jx7
