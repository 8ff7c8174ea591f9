#include "agent/base/crash_hook.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace sys {
namespace {
std::atomic<CrashInfoWriter> g_writer{nullptr};
std::atomic<CrashEndAction> g_endAction{nullptr};
}  // namespace

CrashEndAction setCrashEndAction(CrashEndAction action) { return g_endAction.exchange(action); }

CrashInfoWriter setCrashInfoWriter(CrashInfoWriter writer) { return g_writer.exchange(writer); }

void crash(unsigned int exceptionCode, const char* description) {
  if (CrashInfoWriter writer = g_writer.load()) writer(exceptionCode, description);
  // The reason also goes to standard error, without touching the heap.
  if (description != nullptr) {
    ssize_t ignored = ::write(STDERR_FILENO, description, std::strlen(description));
    ignored = ::write(STDERR_FILENO, "\n", 1);
    (void)ignored;
  }
  // Default action, so a crash handler on SIGABRT does not record it twice.
  ::signal(SIGABRT, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGABRT);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  if (CrashEndAction action = g_endAction.load()) action();
  std::abort();
}

}  // namespace sys
