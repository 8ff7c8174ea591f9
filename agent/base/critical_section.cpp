#include "agent/base/critical_section.h"

#include <time.h>

#include <cerrno>

#include "agent/base/exceptions.h"
#include "platform/errors.h"

namespace sys {

CriticalSection::CriticalSection() {
  pthread_mutexattr_t attr;
  int rc = ::pthread_mutexattr_init(&attr);
  if (rc == 0) {
    rc = ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0) rc = ::pthread_mutex_init(&mutex_, &attr);
    ::pthread_mutexattr_destroy(&attr);
  }
  if (rc != 0) throw IOException(platform::codeFromErrno(rc), rc, nullptr);
}

CriticalSection::~CriticalSection() { ::pthread_mutex_destroy(&mutex_); }

bool CriticalSection::tryEnter(int milliseconds) noexcept {
  if (milliseconds <= 0) return ::pthread_mutex_trylock(&mutex_) == 0;
  timespec deadline;
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  int rc;
  do {
    rc = ::pthread_mutex_clocklock(&mutex_, CLOCK_MONOTONIC, &deadline);
  } while (rc == EINTR);
  return rc == 0;
}

}  // namespace sys
