// sys::Thread runs a sys::Runnable on a system thread of its own, hands an
// exception that escapes the runnable to an UncaughtExceptionHandler, and lets
// its owner wait for the end with or without a time limit. The exit code is
// kept, so waiting again after the end returns it again.
#pragma once

#include <cstddef>
#include <cstdint>

class RuntimeException;

namespace sys {

class Runnable {
 public:
  virtual ~Runnable() = default;
  // The thread's body; its result is the thread's exit code.
  virtual unsigned int run() = 0;
  // True once the runnable was told to stop or has finished.
  virtual bool isStopped() = 0;
  // Asks the runnable to end; it notices in its own loop.
  virtual void stop() = 0;
};

// The calling thread's system id (gettid), kept per thread (and renewed in
// the child of a fork).
std::uint32_t currentThreadId() noexcept;

// An alternate signal stack for the calling thread, so that the crash handler
// still runs when the thread has used up its own stack. Installed only when
// the thread has none; removed again by the destructor.
class AlternateSignalStack {
 public:
  AlternateSignalStack() noexcept;
  ~AlternateSignalStack();
  AlternateSignalStack(const AlternateSignalStack&) = delete;
  AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;
  bool installed() const noexcept { return mapping_ != nullptr; }

 private:
  void* mapping_ = nullptr;
  std::size_t size_ = 0;
};

class Thread {
 public:
  class UncaughtExceptionHandler {
   public:
    virtual ~UncaughtExceptionHandler() = default;
    // Called on the failing thread with a description of it (its id, nothing to wait on).
    virtual void uncaughtException(const Thread& thread, RuntimeException& exception) = 0;
  };

  // Exit code of a thread whose runnable ended by an exception.
  static constexpr unsigned int kFailedExitCode = 0xFFFFFFFFu;
  // join() without a time limit.
  static constexpr int kInfinite = -1;

  Thread() noexcept = default;
  // A thread still running goes on without its object.
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Set before start(); not owned.
  void setUncaughtExceptionHandler(UncaughtExceptionHandler* handler) noexcept {
    handler_ = handler;
  }
  // Starts `runnable` (not owned) on a new system thread; a failure throws
  // sys::IOException with the system's code. The thread runs with the
  // agent's own identity, also when the caller impersonates a user.
  void start(Runnable* runnable);
  // Waits up to `milliseconds` (kInfinite: no limit) for the end and returns
  // the exit code. Time-out: sys::TimeoutException. Never started:
  // sys::IOException (87).
  unsigned int join(int milliseconds);
  unsigned int join();
  // Lets the system thread go: it finishes on its own, and join() still
  // reports its end.
  void close() noexcept;

  // The system's thread id (gettid); 0 before the start.
  std::uint32_t getId() const noexcept { return id_; }
  // True when the last run ended by an exception.
  bool isFailed() const noexcept;
  Runnable* getRunnable() const noexcept { return runnable_; }

 private:
  struct State;
  static void* threadProc(void* state);
  explicit Thread(std::uint32_t id) noexcept : id_(id) {}

  std::uint32_t id_ = 0;
  State* state_ = nullptr;
  Runnable* runnable_ = nullptr;
  UncaughtExceptionHandler* handler_ = nullptr;
};

}  // namespace sys
