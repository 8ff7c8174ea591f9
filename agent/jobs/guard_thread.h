// jp::GuardThread, the thread a job's guard runs on: a system thread kept
// idle for a while after its guard ended, so that the next job's guard
// takes it instead of a new thread (creating one, with its alternate signal
// stack, cost a job start several system calls and a wait until it ran).
//
// Threads: start, join and getId belong to the loop thread; the guard runs
// on its pooled thread.
#pragma once

#include <cstdint>
#include <memory>

#include "agent/base/thread.h"

namespace jp {

class GuardThread {
 public:
  // How long a thread whose guard ended waits for the next one.
  static constexpr int kIdleMs = 10000;

  GuardThread() noexcept = default;
  // A guard still running goes on without its object.
  ~GuardThread() = default;
  GuardThread(const GuardThread&) = delete;
  GuardThread& operator=(const GuardThread&) = delete;

  // Runs `runnable` (not owned; it must outlive the run) on an idle pooled
  // thread or a new one. A thread that cannot be made throws sys::IOException.
  void start(sys::Runnable* runnable);
  // Waits up to `milliseconds` (sys::Thread::kInfinite: no limit) for the
  // runnable's end; its result. Time-out: sys::TimeoutException. Never
  // started: sys::IOException (87).
  unsigned int join(int milliseconds);
  // The system id of the thread that runs it; 0 before the start.
  std::uint32_t getId() const noexcept { return id_; }

  struct Run;

 private:
  std::shared_ptr<Run> run_;
  std::uint32_t id_ = 0;
};

// Threads of the pool now idle (tests).
std::size_t idleGuardThreads();

}  // namespace jp
