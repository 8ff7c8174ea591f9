// Timer keeps a list of TimerTasks and runs those that are due whenever its
// owner calls runDueTasks; it has no thread of its own. Times are whole
// seconds from an injectable clock. Tasks run on the calling thread with the
// timer's spin lock held, so a task must not schedule or cancel tasks on its
// own timer, and should be short.
#pragma once

#include <cstdint>

#include "agent/base/clock.h"
#include "agent/base/list.h"

class TimerTask {
 public:
  virtual ~TimerTask() = default;
  virtual void run() = 0;

  // After a run: a periodic task is due again a period later, a once-only
  // task never (until it is scheduled anew).
  void computeNextRun(std::int64_t now) noexcept;
  // The timer skips a cancelled task.
  void cancel() noexcept { cancelled_ = true; }
  bool isCancelled() const noexcept { return cancelled_; }

  std::int64_t period() const noexcept { return period_; }
  std::int64_t nextRun() const noexcept { return nextRun_; }
  std::int64_t lastRun() const noexcept { return lastRun_; }

 private:
  friend class Timer;
  std::int64_t period_ = 0;    // seconds; 0 runs once
  std::int64_t nextRun_ = -1;  // -1: not due again
  std::int64_t lastRun_ = 0;
  bool cancelled_ = false;
};

class Timer {
 public:
  explicit Timer(const sys::Clock& clock = sys::systemClock()) : clock_(clock) {}
  virtual ~Timer() = default;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Runs `task` (not owned) once, `delaySeconds` from now.
  void schedule(TimerTask* task, int delaySeconds);
  // Runs `task` at the next call and then every `periodSeconds`.
  void schedulePeriodic(TimerTask* task, int periodSeconds);
  // Runs `task` `delaySeconds` from now and then every `periodSeconds`
  // after each run; a task already listed gets the new times and stays
  // listed once.
  void scheduleRepeating(TimerTask* task, int delaySeconds, int periodSeconds);
  // Removes the task from the list; false when it is not in it.
  bool cancel(TimerTask* task);
  // Runs every task that is due, in list order; nothing while stopped.
  void runDueTasks();

  void setStopped(bool stopped);
  bool isStopped() const noexcept { return stopped_; }

 private:
  class SpinLock;

  const sys::Clock& clock_;
  bool stopped_ = false;
  std::int32_t spin_ = 0;  // 0 free, 1 held
  List<TimerTask*> tasks_;
};
