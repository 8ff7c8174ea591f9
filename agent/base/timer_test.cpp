#include "agent/base/timer.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

class ManualClock : public sys::Clock {
 public:
  std::int64_t now() const override { return time; }
  std::int64_t time = 1700000000;
};

class CountingTask : public TimerTask {
 public:
  void run() override {
    ++runs;
    if (fail) throw std::runtime_error("task failed");
  }
  int runs = 0;
  bool fail = false;
};

TEST(Timer, OnceOnlyTaskRunsOnceWhenDue) {
  ManualClock clock;
  Timer timer(clock);
  CountingTask now, later;
  timer.schedule(&now, 0);
  timer.schedule(&later, 5);
  timer.runDueTasks();
  EXPECT_EQ(now.runs, 1);
  EXPECT_EQ(later.runs, 0);
  EXPECT_EQ(now.nextRun(), -1);
  clock.time += 4;
  timer.runDueTasks();
  EXPECT_EQ(later.runs, 0);
  clock.time += 1;
  timer.runDueTasks();
  clock.time += 1000;
  timer.runDueTasks();
  EXPECT_EQ(now.runs, 1);
  EXPECT_EQ(later.runs, 1);
}

TEST(Timer, PeriodicTaskRunsAtTheFirstCallAfterEachPeriod) {
  ManualClock clock;
  const std::int64_t t = clock.time;
  Timer timer(clock);
  CountingTask task;
  timer.schedulePeriodic(&task, 30);
  struct Step {
    std::int64_t at;
    int runs;
  } steps[] = {{0, 1}, {29, 1}, {30, 2}, {45, 2}, {61, 3}, {90, 3}, {91, 4}};
  for (const auto& s : steps) {
    clock.time = t + s.at;
    timer.runDueTasks();
    EXPECT_EQ(task.runs, s.runs) << "at T+" << s.at;
  }
  EXPECT_EQ(task.lastRun(), t + 91);
  EXPECT_EQ(task.nextRun(), t + 121);
}

TEST(Timer, RepeatingTaskScheduledAgainIsListedOnce) {
  ManualClock clock;
  const std::int64_t t = clock.time;
  Timer timer(clock);
  CountingTask task;
  timer.scheduleRepeating(&task, 100, 86400);
  timer.scheduleRepeating(&task, 50, 86400);  // a later connect: new time, same entry
  EXPECT_EQ(task.nextRun(), t + 50);
  clock.time = t + 49;
  timer.runDueTasks();
  EXPECT_EQ(task.runs, 0);
  clock.time = t + 50;
  timer.runDueTasks();
  EXPECT_EQ(task.runs, 1);  // once, though scheduled twice
  EXPECT_EQ(task.nextRun(), t + 50 + 86400);
  EXPECT_TRUE(timer.cancel(&task));
  EXPECT_FALSE(timer.cancel(&task));
}

TEST(Timer, CancelRemovesOnlyScheduledTasks) {
  ManualClock clock;
  Timer timer(clock);
  CountingTask scheduled, stranger;
  timer.schedule(&scheduled, 0);
  EXPECT_FALSE(timer.cancel(&stranger));
  EXPECT_TRUE(timer.cancel(&scheduled));
  EXPECT_FALSE(timer.cancel(&scheduled));
  timer.runDueTasks();
  EXPECT_EQ(scheduled.runs, 0);

  CountingTask flagged;
  timer.schedulePeriodic(&flagged, 1);
  flagged.cancel();
  timer.runDueTasks();
  EXPECT_EQ(flagged.runs, 0);
}

TEST(Timer, StoppedTimerRunsNothingAndKeepsTheSchedule) {
  ManualClock clock;
  Timer timer(clock);
  CountingTask task;
  timer.schedulePeriodic(&task, 10);
  timer.setStopped(true);
  clock.time += 100;
  timer.runDueTasks();
  EXPECT_EQ(task.runs, 0);
  EXPECT_EQ(task.nextRun(), clock.time - 100);
  timer.setStopped(false);
  timer.runDueTasks();
  EXPECT_EQ(task.runs, 1);
}

TEST(Timer, AFailingTaskLeavesTheTimerUsable) {
  ManualClock clock;
  Timer timer(clock);
  CountingTask task;
  task.fail = true;
  timer.schedule(&task, 0);
  EXPECT_THROW(timer.runDueTasks(), std::runtime_error);
  EXPECT_TRUE(timer.cancel(&task));  // the lock was released
}

}  // namespace
