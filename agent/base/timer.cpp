#include "agent/base/timer.h"

#include <atomic>

// The spin flag guards the task list and the tasks' schedule fields. It is
// released on every way out, also when a task throws.
class Timer::SpinLock {
 public:
  explicit SpinLock(std::int32_t& flag) : flag_(flag) {
    std::int32_t expected = 0;
    while (!flag_.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
      expected = 0;
      __builtin_ia32_pause();
    }
  }
  ~SpinLock() { flag_.exchange(0, std::memory_order_release); }
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

 private:
  std::atomic_ref<std::int32_t> flag_;
};

void TimerTask::computeNextRun(std::int64_t now) noexcept {
  if (period_ != 0) {
    lastRun_ = now;
    nextRun_ = now + period_;
  } else {
    nextRun_ = -1;
  }
}

void Timer::schedule(TimerTask* task, int delaySeconds) {
  SpinLock lock(spin_);
  task->period_ = 0;
  task->lastRun_ = 0;
  task->nextRun_ = clock_.now() + delaySeconds;
  tasks_.append(task);
}

void Timer::schedulePeriodic(TimerTask* task, int periodSeconds) {
  SpinLock lock(spin_);
  task->period_ = periodSeconds;
  task->lastRun_ = 0;
  task->nextRun_ = clock_.now();
  tasks_.append(task);
}

void Timer::scheduleRepeating(TimerTask* task, int delaySeconds, int periodSeconds) {
  SpinLock lock(spin_);
  task->period_ = periodSeconds;
  task->lastRun_ = 0;
  task->nextRun_ = clock_.now() + delaySeconds;
  for (TimerTask* listed : tasks_) {
    if (listed == task) return;
  }
  tasks_.append(task);
}

bool Timer::cancel(TimerTask* task) {
  SpinLock lock(spin_);
  for (auto prev = tasks_.beforeBegin(), it = tasks_.begin(); it != tasks_.end(); prev = it, ++it) {
    if (*it == task) {
      tasks_.eraseAfter(prev);
      return true;
    }
  }
  return false;
}

void Timer::runDueTasks() {
  SpinLock lock(spin_);
  if (stopped_) return;
  const std::int64_t now = clock_.now();
  for (TimerTask* task : tasks_) {
    if (task->cancelled_ || task->nextRun_ == -1 || task->nextRun_ > now) continue;
    task->run();
    task->computeNextRun(now);
  }
}

void Timer::setStopped(bool stopped) {
  SpinLock lock(spin_);
  stopped_ = stopped;
}
