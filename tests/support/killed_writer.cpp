#include "tests/support/killed_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace jxtest {
namespace {

constexpr int kNoTracing = 77;
enum class Round { kKilled, kFinished, kNoTracing };

Round runOnce(const std::function<bool()>& work, int stop) {
  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return Round::kFinished;
  }
  if (child == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(kNoTracing);
    ::raise(SIGSTOP);
    _exit(work() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoTracing) return Round::kNoTracing;
  ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_EXITKILL);
  for (int i = 0; i < stop; ++i) {
    if (::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr) != 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return Round::kNoTracing;
    }
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "the work failed";
      return Round::kFinished;
    }
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return Round::kKilled;
}

}  // namespace

int killAtEachSystemCall(const std::function<void()>& prepare, const std::function<bool()>& work,
                         const std::function<void(bool killed)>& check) {
  for (int stop = 0;; ++stop) {
    prepare();
    const Round round = runOnce(work, stop);
    if (round == Round::kNoTracing) return -1;
    check(round == Round::kKilled);
    if (round == Round::kFinished || ::testing::Test::HasFailure()) return stop;
  }
}

}  // namespace jxtest
