// The exported classes, used as a program linked against the shared library
// uses them; the private members are reached by their exported names.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cstring>
#include <ctime>

#include "jxcore.h"

namespace {

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Reads the clock until it has moved on, so that every stretch is non-empty.
double tick() {
  double t = now();
  while (now() == t) {
  }
  return now();
}

// The clock readings just before and just after a call.
struct Around {
  double before, after;
};
template <typename F>
Around around(F call) {
  double before = now();
  call();
  return {before, now()};
}

// A stopwatch result must lie between the stretches measured just inside and
// just outside its calls; the clock moves on between the calls.
TEST(MVClock, SuspendedStretchesDoNotCount) {
  MVClock clock;
  double result = 0;
  Around start = around([&] { clock.Start(); });
  tick();
  Around suspend = around([&] { clock.Suspend(); });
  tick();
  Around resume = around([&] { clock.Resume(); });
  tick();
  Around stop = around([&] { result = clock.Stop(); });
  EXPECT_GE(result, (suspend.before - start.after) + (stop.before - resume.after) - 1e-9);
  EXPECT_LE(result, (suspend.after - start.before) + (stop.after - resume.before) + 1e-9);
  EXPECT_GT(result, 0.0);
}

TEST(MVClock, SecondSuspendCountsTheFirstStretchAgain) {
  MVClock clock;
  double result = 0;
  Around start = around([&] { clock.Start(); });
  tick();
  Around first = around([&] { clock.Suspend(); });
  tick();
  Around second = around([&] { clock.Suspend(); });
  Around stop = around([&] { result = clock.Stop(); });
  double least = first.before + second.before + stop.before - 3 * start.after;
  double most = first.after + second.after + stop.after - 3 * start.before;
  EXPECT_GE(result, least - 1e-9);
  EXPECT_LE(result, most + 1e-9);
}

TEST(MVClock, StopWithoutStartMeasuresFromTickZero) {
  MVClock clock;
  double before = now();
  double result = clock.Stop();
  EXPECT_GE(result, before - 1e-9);
  EXPECT_LE(result, now() + 1e-9);
  MVClock copy;
  copy = clock;
  copy.Start();
  EXPECT_LT(copy.Stop(), result);
}

_MVStat get(MVStatistic& s, int32_t slot, int32_t flag = 0) {
  _MVStat out;
  std::memset(&out, 0x5A, sizeof out);
  s.Get(slot, &out, flag);
  return out;
}

TEST(MVStatistic, SumsCarryNanoseconds) {
  MVStatistic s(5);
  int64_t before = std::time(nullptr);
  s.Add(0, 0.4);
  s.Add(0, 0.4);
  _MVStat slot = get(s, 0);
  EXPECT_EQ(slot.count, 2);
  EXPECT_EQ(slot.sum.seconds, 0);
  EXPECT_EQ(slot.sum.nanoseconds, 800000000);
  s.Add(0, 0.4);
  slot = get(s, 0);
  EXPECT_EQ(slot.sum.seconds, 1);
  EXPECT_EQ(slot.sum.nanoseconds, 200000000);
  EXPECT_GE(slot.time, before);
  EXPECT_LE(slot.time, static_cast<int64_t>(std::time(nullptr)));
  s.Add(5, 1.0);
  s.Add(-1, 1.0);
  for (int i = 1; i < 5; ++i) EXPECT_EQ(get(s, i).count, 0);
  s.Cleanup();
  EXPECT_EQ(get(s, 0).count, 0);
  EXPECT_EQ(get(s, 0).sum.nanoseconds, 0);
}

TEST(MVStatistic, SmallestAndLargest) {
  MVStatistic s(1);
  for (double d : {2.5, 0.25, 7.125, 3.0}) s.Add(0, d);
  _MVStat slot = get(s, 0);
  EXPECT_EQ(slot.smallest.seconds, 0);
  EXPECT_EQ(slot.smallest.nanoseconds, 250000000);
  EXPECT_EQ(slot.largest.seconds, 7);
  EXPECT_EQ(slot.largest.nanoseconds, 125000000);
  EXPECT_EQ(slot.sum.seconds, 12);
  EXPECT_EQ(slot.sum.nanoseconds, 875000000);
}

TEST(MVStatistic, TotalsOverSlots) {
  MVStatistic s(3);
  s.Add(0, 1.0);
  s.Add(1, 0.5);
  s.Add(1, 4.0);
  s.Add(2, 9.0);
  _MVStat all = get(s, -1, 0);
  EXPECT_EQ(all.count, 4);
  EXPECT_EQ(all.sum.seconds, 14);
  EXPECT_EQ(all.sum.nanoseconds, 500000000);
  EXPECT_EQ(all.smallest.nanoseconds, 500000000);
  EXPECT_EQ(all.largest.seconds, 9);
  EXPECT_EQ(all.time, 0);
  _MVStat withoutTwo = get(s, 7, 1);
  EXPECT_EQ(withoutTwo.count, 3);
  EXPECT_EQ(withoutTwo.sum.seconds, 5);
  EXPECT_EQ(withoutTwo.largest.seconds, 4);

  // An empty slot 0 keeps its zero smallest in the total.
  MVStatistic t(2);
  t.Add(1, 3.0);
  _MVStat total = get(t, -1);
  EXPECT_EQ(total.smallest.seconds, 0);
  EXPECT_EQ(total.smallest.nanoseconds, 0);
  EXPECT_EQ(total.largest.seconds, 3);

  for (int32_t n : {0, -4}) {
    MVStatistic none(n);
    none.Add(0, 1.0);
    _MVStat cleared = get(none, -1);
    EXPECT_EQ(cleared.count, 0);
    EXPECT_EQ(cleared.largest.seconds, 0);
    EXPECT_EQ(cleared.time, 0);
  }
}

TEST(MVStatistic, CopiesOwnTheirSlots) {
  MVStatistic a(2);
  a.Add(1, 1.5);
  MVStatistic b(7);
  b = a;
  a.Add(1, 1.5);
  EXPECT_EQ(get(b, 1).count, 1);
  EXPECT_EQ(get(a, 1).count, 2);
  b.Add(6, 1.0);  // b has a's two slots now
  EXPECT_EQ(get(b, -1).count, 1);
  MVStatistic c(a);
  a.Cleanup();
  EXPECT_EQ(get(c, 1).count, 2);
  c = c;
  EXPECT_EQ(get(c, 1).count, 2);
  MVStatistic empty(0);
  c = empty;
  EXPECT_EQ(get(c, -1).count, 0);
}

// The private conversions, called through their exported (mangled) names as
// a program that binds to them does.
TEST(MVStatistic, ExportedConversions) {
  using SetTime = void (*)(MVStatistic*, _mvTime*, double);
  using GetTime = double (*)(MVStatistic*, const _mvTime*);
  auto set = reinterpret_cast<SetTime>(dlsym(RTLD_DEFAULT, "_ZN11MVStatistic7SetTimeEP7_mvTimed"));
  auto add = reinterpret_cast<SetTime>(dlsym(RTLD_DEFAULT, "_ZN11MVStatistic7AddTimeEP7_mvTimed"));
  auto get = reinterpret_cast<GetTime>(dlsym(RTLD_DEFAULT, "_ZN11MVStatistic7GetTimeEPK7_mvTime"));
  ASSERT_NE(set, nullptr);
  ASSERT_NE(add, nullptr);
  ASSERT_NE(get, nullptr);
  MVStatistic s(1);
  _mvTime t;
  set(&s, &t, 2.75);
  EXPECT_EQ(t.seconds, 2);
  EXPECT_EQ(t.nanoseconds, 750000000);
  add(&s, &t, 1.5);
  EXPECT_EQ(t.seconds, 4);
  EXPECT_EQ(t.nanoseconds, 250000000);
  EXPECT_DOUBLE_EQ(get(&s, &t), 4.25);
  set(&s, &t, 1e12);  // held within 32 bits
  EXPECT_EQ(t.seconds, INT32_MAX);
}

}  // namespace
