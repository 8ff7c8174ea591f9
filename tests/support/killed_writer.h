// Crash tests of writers: a piece of work runs in a child process that is
// stopped at one of its system calls and killed there, once for each call it
// makes, so that a test can check every state the work leaves behind.
#pragma once

#include <functional>

namespace jxtest {

// For stop = 0, 1, 2, ...: runs `prepare`, then `work` in a forked child that
// is killed at its stop-th system call (ptrace), then `check(killed)`; the
// last round lets the child run to its end (`work` must return true there)
// and calls `check(false)`. Stops early when the test has a failure. Returns
// the rounds in which the child was killed, or -1 when tracing is not
// permitted here (the caller skips). The child only runs `work` and _exits.
int killAtEachSystemCall(const std::function<void()>& prepare, const std::function<bool()>& work,
                         const std::function<void(bool killed)>& check);

}  // namespace jxtest
