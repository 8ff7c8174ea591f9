// Threads, locks and thread-specific data over the built thread library.
#include "pki/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "pki/loaders.h"
#include "pki/time_values.h"
#include "pki/zrpki_test_util.h"
#include "thread_thunks.h"

namespace {

using zrpkitest::kVersion;
void* const kStatic = reinterpret_cast<void*>(-1);

TEST(ThreadsWithoutLibrary, EveryOperationFailsWithoutCallingAnything) {
  void* mutex = kStatic;
  int64_t key = -1;
  int64_t counter = 1;
  EXPECT_EQ(zrpkiex_mutex_lock(kVersion, &mutex), -1);
  EXPECT_EQ(mutex, kStatic);
  EXPECT_EQ(zrpkiex_thread_setspecific(kVersion, &key, &counter, nullptr), -1);
  EXPECT_EQ(zrpkiex_thread_getspecific(kVersion, 0), nullptr);
  EXPECT_EQ(zrpkiex_thread_self(kVersion), 0u);
  EXPECT_EQ(zrpkiex_thread_usleep(kVersion, 1, nullptr), -1);
  // The atomics need no library.
  EXPECT_EQ(zrpkiex_atomic_dec(kVersion, &counter), 0);
}

class Threads : public ::testing::Test {
 protected:
  zrpkitest::ThreadLibrary library_;
};

TEST_F(Threads, ManyThreadsLockingOneStaticMutexMakeItOnce) {
  constexpr int kThreads = 12, kRounds = 200;
  void* mutex = kStatic;
  std::atomic<int> ready{0}, inside{0};
  std::atomic<bool> overlapped{false};
  int total = 0;  // guarded by the mutex under test
  std::vector<void*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(zrpkiex_mutex_lock(kVersion, &mutex), 0);
        if (++inside != 1) overlapped = true;
        seen[t] = __atomic_load_n(&mutex, __ATOMIC_ACQUIRE);
        ++total;
        --inside;
        ASSERT_EQ(zrpkiex_mutex_unlock(kVersion, &mutex), 0);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(total, kThreads * kRounds);
  for (void* handle : seen) EXPECT_EQ(handle, mutex);
  EXPECT_NE(mutex, kStatic);
  EXPECT_EQ(zrpkiex_mutex_destroy(kVersion, &mutex), 0);
  EXPECT_EQ(mutex, nullptr);  // and ASan finds no second mutex left over
}

TEST_F(Threads, MutexAndConditionEdgeCases) {
  void* mutex = kStatic;
  void* cond = kStatic;
  EXPECT_EQ(zrpkiex_mutex_unlock(kVersion, &mutex), EINVAL);  // never locked: still -1
  EXPECT_EQ(zrpkiex_mutex_trylock(kVersion, &mutex), 0);      // made, then taken
  EXPECT_NE(mutex, kStatic);
  EXPECT_EQ(zrpkiex_mutex_trylock(kVersion, &mutex), EBUSY);
  EXPECT_EQ(zrpkiex_mutex_unlock(kVersion, &mutex), 0);
  EXPECT_EQ(zrpkiex_cond_signal(kVersion, &cond), 0);
  EXPECT_EQ(zrpkiex_cond_broadcast(kVersion, &cond), 0);
  EXPECT_EQ(cond, kStatic);
  EXPECT_EQ(zrpkiex_cond_destroy(kVersion, &cond, nullptr), 0);
  EXPECT_EQ(cond, nullptr);

  void* none = nullptr;
  void* unmade = kStatic;
  struct Case {
    const char* what;
    int result;
  };
  const Case cases[] = {
      {"mutex_init(null)", zrpkiex_mutex_init(kVersion, nullptr)},
      {"mutex_destroy(null)", zrpkiex_mutex_destroy(kVersion, nullptr)},
      {"mutex_destroy(&null)", zrpkiex_mutex_destroy(kVersion, &none)},
      {"mutex_unlock(null)", zrpkiex_mutex_unlock(kVersion, nullptr)},
      {"mutex_unlock(&null)", zrpkiex_mutex_unlock(kVersion, &none)},
      {"cond_init(null)", zrpkiex_cond_init(kVersion, nullptr)},
      {"cond_signal(&null)", zrpkiex_cond_signal(kVersion, &none)},
      {"cond_destroy(&null)", zrpkiex_cond_destroy(kVersion, &none, nullptr)},
      {"cond_wait(-1, -1)", zrpkiex_cond_wait(kVersion, &unmade, &unmade)},
      {"cond_wait(-1, null)", zrpkiex_cond_wait(kVersion, &unmade, nullptr)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, EINVAL) << c.what;
  EXPECT_EQ(unmade, kStatic);
  EXPECT_EQ(zrpkiex_mutex_destroy(kVersion, &mutex), 0);
}

TEST_F(Threads, AStaticConditionIsMadeAtItsFirstWait) {
  void* mutex = nullptr;
  void* cond = kStatic;
  ASSERT_EQ(zrpkiex_mutex_init(kVersion, &mutex), 0);
  ASSERT_EQ(zrpkiex_mutex_lock(kVersion, &mutex), 0);
  Zrpki_TimeSpec past{0, 0};  // long passed: the wait ends at once
  EXPECT_EQ(zrpkiex_cond_timedwait(kVersion, &cond, &mutex, &past), ETIMEDOUT);
  EXPECT_NE(cond, kStatic);
  EXPECT_NE(cond, nullptr);

  bool ready = false;
  std::thread waker([&] {
    EXPECT_EQ(zrpkiex_mutex_lock(kVersion, &mutex), 0);
    ready = true;
    EXPECT_EQ(zrpkiex_cond_signal(kVersion, &cond), 0);
    EXPECT_EQ(zrpkiex_mutex_unlock(kVersion, &mutex), 0);
  });
  while (!ready) ASSERT_EQ(zrpkiex_cond_wait(kVersion, &cond, &mutex), 0);
  EXPECT_EQ(zrpkiex_mutex_unlock(kVersion, &mutex), 0);
  waker.join();
  EXPECT_EQ(zrpkiex_mutexcond_destroy(kVersion, &mutex, &cond), 0);
  EXPECT_EQ(mutex, nullptr);
  EXPECT_EQ(cond, nullptr);

  EXPECT_EQ(zrpkiex_mutexcond_init(kVersion, &mutex, &cond), 0);
  EXPECT_EQ(zrpkiex_mutexcond_destroy(kVersion, &mutex, &cond), 0);
}

TEST_F(Threads, KeysGetDistinctIndexesAndValuesStayWithTheirThread) {
  int64_t keyA = -1, keyB = -1;
  int a = 1, b = 2;
  std::thread first(
      [&] { EXPECT_EQ(zrpkiex_thread_setspecific(kVersion, &keyA, &a, nullptr), 0); });
  std::thread second(
      [&] { EXPECT_EQ(zrpkiex_thread_setspecific(kVersion, &keyB, &b, nullptr), 0); });
  first.join();
  second.join();
  EXPECT_NE(keyA, -1);
  EXPECT_NE(keyB, -1);
  EXPECT_NE(keyA, keyB);
  EXPECT_EQ(zrpkiex_thread_getspecific(kVersion, keyA), nullptr);  // set on another thread

  // A null value for a key never set here changes nothing.
  EXPECT_EQ(zrpkiex_thread_setspecific(kVersion, &keyA, nullptr, nullptr), 0);
  EXPECT_EQ(zrpkiex_thread_getspecific(kVersion, keyA), nullptr);
  EXPECT_EQ(zrpkiex_thread_setspecific(kVersion, &keyA, &a, nullptr), 0);
  EXPECT_EQ(zrpkiex_thread_getspecific(kVersion, keyA), &a);
  EXPECT_EQ(zrpkiex_thread_getspecific(kVersion, -1), nullptr);
  EXPECT_EQ(zrpkiex_thread_setspecific(kVersion, &keyA, nullptr, nullptr), 0);
  EXPECT_EQ(zrpkiex_thread_getspecific(kVersion, keyA), nullptr);
  int64_t never = 0x7fffffff;  // an index nobody gave out
  EXPECT_EQ(zrpkiex_thread_setspecific(kVersion, &never, &a, nullptr), EINVAL);
  EXPECT_EQ(zrpkiex_thread_setspecific(kVersion, nullptr, &a, nullptr), EINVAL);
}

// Destructors run at thread exit; one of them sets another key's value,
// whose destructor runs too before the table goes.
std::vector<std::string> g_destroyed;  // written by the exiting thread only
int64_t g_keyFirst = -1, g_keySecond = -1;
int g_versionSeen = 0;

void destroySecond(int version, void* value) {
  g_versionSeen = version;
  g_destroyed.push_back(static_cast<const char*>(value));
}

void destroyFirst(int version, void* value) {
  g_destroyed.push_back(static_cast<const char*>(value));
  static char second[] = "second";
  EXPECT_EQ(zrpkiex_thread_setspecific(version, &g_keySecond, second, destroySecond), 0);
}

TEST_F(Threads, DestructorsRunAtThreadExitIncludingValuesSetByDestructors) {
  static char first[] = "first";
  zrpki_thread_set_destructor_version(170);
  std::thread worker(
      [] { EXPECT_EQ(zrpkiex_thread_setspecific(kVersion, &g_keyFirst, first, destroyFirst), 0); });
  worker.join();
  EXPECT_EQ(g_destroyed, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(g_versionSeen, 170);

  // The base module's last cleanup runs the calling thread's destructors.
  g_destroyed.clear();
  zrpki_thread_set_destructor_version(0);
  ASSERT_EQ(zrpkiex_thread_setspecific(kVersion, &g_keyFirst, first, destroyFirst), 0);
  zrpki_thread_data_cleanup(kVersion);
  EXPECT_EQ(g_destroyed, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(g_versionSeen, kVersion);
  EXPECT_EQ(zrpkiex_thread_getspecific(kVersion, g_keyFirst), nullptr);
}

Zrpki_TimeSpec g_request;
int recordSleep(int, const Zrpki_TimeSpec* request, Zrpki_TimeSpec* remaining) {
  g_request = *request;
  if (remaining != nullptr) *remaining = {1, 250000000};
  return EINTR;
}

TEST_F(Threads, SleepsAskTheLibraryForTheRightTime) {
  void* const real = mvpki_threadlib_interface[22];
  mvpki_threadlib_interface[22] = reinterpret_cast<void*>(recordSleep);
  uint32_t leftMicro = 0;
  EXPECT_EQ(zrpkiex_thread_usleep(kVersion, 2500000, &leftMicro), EINTR);
  EXPECT_EQ(g_request.sec, 2);
  EXPECT_EQ(g_request.nsec, 500000000);
  EXPECT_EQ(leftMicro, 1250000u);
  int64_t leftSeconds = 0;
  EXPECT_EQ(zrpkiex_thread_sleep(kVersion, 7, &leftSeconds), EINTR);
  EXPECT_EQ(g_request.sec, 7);
  EXPECT_EQ(g_request.nsec, 0);
  EXPECT_EQ(leftSeconds, 1);
  mvpki_threadlib_interface[22] = real;

  Zrpki_TimeSpec none{0, 0}, left{9, 9};
  EXPECT_EQ(zrpkiex_thread_nanosleep(kVersion, &none, &left), 0);
  EXPECT_EQ(left.sec, 0);
  EXPECT_EQ(left.nsec, 0);
  Zrpki_TimeSpec bad{0, 1000000000};
  EXPECT_EQ(zrpkiex_thread_nanosleep(kVersion, &bad, nullptr), EINVAL);
  EXPECT_EQ(zrpkiex_thread_sleep(kVersion, 0, nullptr), 0);
}

void* twice(void* arg) { return reinterpret_cast<void*>(2 * reinterpret_cast<intptr_t>(arg)); }

TEST_F(Threads, ThreadsAreMadeAndJoinedAndTheOtherOperationsAreEmpty) {
  uintptr_t thread = 0;
  ASSERT_EQ(zrpkiex_thread_create(kVersion, &thread, twice, reinterpret_cast<void*>(21)), 0);
  void* result = nullptr;
  ASSERT_EQ(zrpkiex_thread_op9(kVersion, thread, &result, nullptr), 0);
  EXPECT_EQ(reinterpret_cast<intptr_t>(result), 42);
  EXPECT_EQ(zrpkiex_thread_create(kVersion, nullptr, twice, nullptr), EINVAL);
  EXPECT_EQ(zrpkiex_thread_self(kVersion), static_cast<uint64_t>(pthread_self()));
  EXPECT_EQ(zrpkiex_thread_op20(kVersion, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(zrpkiex_thread_op21(kVersion, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(zrpkiex_thread_op24(kVersion, nullptr, nullptr, nullptr), -1);
  zrpkiex_thread_op19(kVersion, nullptr, nullptr, nullptr);
}

TEST(Atomics, EachIsOneInterlockedOperation) {
  int64_t counter = 1;
  EXPECT_EQ(zrpkiex_atomic_dec(kVersion, &counter), 0);
  EXPECT_EQ(zrpkiex_atomic_inc(kVersion, &counter), 1);
  EXPECT_EQ(zrpkiex_atomic_add(kVersion, &counter, 41), 42);
  EXPECT_EQ(zrpkiex_atomic_add(kVersion, &counter, -50), -8);
  int a = 0, b = 0, c = 0;
  void* slot = &a;
  EXPECT_EQ(zrpkiex_atomic_exchange(kVersion, &slot, &b), &a);
  EXPECT_EQ(zrpkiex_atomic_cas(kVersion, &slot, &a, &c), &b);  // not as expected: unchanged
  EXPECT_EQ(slot, &b);
  EXPECT_EQ(zrpkiex_atomic_cas(kVersion, &slot, &b, &c), &b);
  EXPECT_EQ(slot, &c);

  constexpr int kThreads = 8, kEach = 10000;
  int64_t shared = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) zrpkiex_atomic_inc(kVersion, &shared);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(shared, kThreads * kEach);
}

}  // namespace
