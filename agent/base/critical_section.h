// sys::CriticalSection, the agent's one lock type, and sys::Lock, its scope
// guard. The lock is recursive: the thread that holds it may enter again
// (trace listeners and log observers are called with their lock held).
#pragma once

#include <pthread.h>

namespace sys {

class CriticalSection {
 public:
  CriticalSection();
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void enter() noexcept { ::pthread_mutex_lock(&mutex_); }
  void leave() noexcept { ::pthread_mutex_unlock(&mutex_); }
  // Enters unless another thread holds the lock for longer than `milliseconds`
  // (0 tries once). For the crash path, which must not wait forever on a lock
  // that the crashed thread may hold.
  bool tryEnter(int milliseconds) noexcept;

 private:
  pthread_mutex_t mutex_;
};

class Lock {
 public:
  explicit Lock(CriticalSection& section) noexcept : section_(section) { section_.enter(); }
  ~Lock() { section_.leave(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  CriticalSection& section_;
};

}  // namespace sys
