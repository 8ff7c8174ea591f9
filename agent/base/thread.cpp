#include "agent/base/thread.h"

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "agent/base/exceptions.h"
#include "platform/errors.h"
#include "platform/thread_identity.h"
#include "platform/trace_hook.h"

namespace sys {
namespace {

thread_local std::uint32_t t_threadId = 0;

void forgetThreadId() noexcept { t_threadId = 0; }

}  // namespace

std::uint32_t currentThreadId() noexcept {
  if (t_threadId == 0) {
    // The child of a fork inherits the forking thread's cached id.
    static const bool registered = ::pthread_atfork(nullptr, nullptr, forgetThreadId) == 0;
    (void)registered;
    t_threadId = static_cast<std::uint32_t>(::gettid());
  }
  return t_threadId;
}

AlternateSignalStack::AlternateSignalStack() noexcept {
  stack_t current;
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const long minimum = ::sysconf(_SC_SIGSTKSZ);
  std::size_t size = 64 * 1024;
  if (minimum > 0 && static_cast<std::size_t>(minimum) * 4 > size) {
    size = (static_cast<std::size_t>(minimum) * 4 + page - 1) / page * page;
  }
  // One guard page below the stack: an overflow of the handler faults at once.
  void* mapping = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return;
  ::mprotect(mapping, page, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + page;
  stack.ss_size = size;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(mapping, size + page);
    return;
  }
  mapping_ = mapping;
  size_ = size + page;
}

AlternateSignalStack::~AlternateSignalStack() {
  if (mapping_ == nullptr) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
  ::munmap(mapping_, size_);
}

// Shared by the owner and the system thread; whichever lets go last frees it.
struct Thread::State {
  std::atomic<int> refs{2};
  pthread_t thread{};
  bool joinable = true;  // owner side: the system thread is still to be reaped
  Runnable* runnable = nullptr;
  UncaughtExceptionHandler* handler = nullptr;
  platform::StartIdentity identity;  // the creator's, taken at the start
  std::atomic<bool> failed{false};

  std::mutex mutex;
  std::condition_variable changed;
  std::uint32_t tid = 0;
  bool finished = false;
  unsigned int exitCode = 0;

  void unref() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  void finish(unsigned int code) {
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    exitCode = code;
    changed.notify_all();
  }
};

void* Thread::threadProc(void* arg) {
  auto* state = static_cast<State*>(arg);
  const auto tid = static_cast<std::uint32_t>(::gettid());
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->tid = tid;
    state->changed.notify_all();
  }
  AlternateSignalStack signalStack;
  unsigned int code = kFailedExitCode;
  try {
    // A creator that impersonates passes its identity on: the thread takes
    // the agent's own before its body runs, or does not run it.
    platform::SystemError e = platform::beginThreadIdentity(state->identity);
    if (e.code != 0) throw IOException(e.code, e.sysErrno, "RevertToSelf");
    code = state->runnable->run();
  } catch (abi::__forced_unwind&) {
    // pthread_exit from inside the runnable: record the end, let the unwinding go on.
    state->finish(kFailedExitCode);
    state->unref();
    throw;
  } catch (RuntimeException& e) {
    state->failed = true;
    if (state->handler != nullptr) {
      Thread description(tid);
      try {
        state->handler->uncaughtException(description, e);
      } catch (...) {
        platform::trace("Thread %u: the uncaught-exception handler failed.", tid);
      }
    }
  } catch (...) {
    state->failed = true;
  }
  state->finish(code);
  state->unref();
  return nullptr;
}

Thread::~Thread() {
  close();
  if (state_ != nullptr) state_->unref();
}

void Thread::start(Runnable* runnable) {
  runnable_ = runnable;
  close();
  if (state_ != nullptr) {
    state_->unref();
    state_ = nullptr;
  }
  auto* state = new State;
  state->runnable = runnable;
  state->handler = handler_;
  state->identity = platform::identityForNewThread();
  int rc = ::pthread_create(&state->thread, nullptr, threadProc, state);
  if (rc != 0) {
    delete state;
    throw IOException(platform::codeFromErrno(rc), rc, nullptr);
  }
  state_ = state;
  // The id is the new thread's own; it reports it before running the body.
  std::unique_lock<std::mutex> lock(state->mutex);
  state->changed.wait(lock, [state] { return state->tid != 0; });
  id_ = state->tid;
}

unsigned int Thread::join(int milliseconds) {
  if (state_ == nullptr) throw IOException(platform::ERROR_INVALID_PARAMETER);
  unsigned int code;
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    auto done = [this] { return state_->finished; };
    if (milliseconds < 0) {
      state_->changed.wait(lock, done);
    } else if (!state_->changed.wait_for(lock, std::chrono::milliseconds(milliseconds), done)) {
      throw TimeoutException();
    }
    code = state_->exitCode;
  }
  if (state_->joinable) {
    ::pthread_join(state_->thread, nullptr);
    state_->joinable = false;
  }
  return code;
}

unsigned int Thread::join() { return join(kInfinite); }

void Thread::close() noexcept {
  if (state_ != nullptr && state_->joinable) {
    ::pthread_detach(state_->thread);
    state_->joinable = false;
  }
}

bool Thread::isFailed() const noexcept { return state_ != nullptr && state_->failed.load(); }

}  // namespace sys
