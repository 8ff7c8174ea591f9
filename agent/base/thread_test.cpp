#include "agent/base/thread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <semaphore>
#include <string>
#include <thread>

#include "agent/base/critical_section.h"
#include "agent/base/exceptions.h"
#include "platform/thread_identity.h"
#include "tests/support/temp_dir.h"

namespace {

// ---- CriticalSection ------------------------------------------------------

TEST(CriticalSection, TheHolderMayEnterAgainOthersWait) {
  sys::CriticalSection section;
  std::binary_semaphore held(0), release(0), done(0);
  std::thread holder([&] {
    sys::Lock outer(section);
    {
      sys::Lock inner(section);  // re-entry by the same thread
      held.release();
      release.acquire();
    }
    // Still held once: other threads must keep waiting.
    done.release();
    release.acquire();
  });
  held.acquire();
  EXPECT_FALSE(section.tryEnter(0));
  release.release();
  done.acquire();
  EXPECT_FALSE(section.tryEnter(0));
  release.release();
  holder.join();
  EXPECT_TRUE(section.tryEnter(0));
  EXPECT_TRUE(section.tryEnter(0));  // recursive for the timed entry as well
  section.leave();
  section.leave();
}

TEST(CriticalSection, TimedEntryGivesUpOnALockHeldElsewhere) {
  sys::CriticalSection section;
  std::binary_semaphore held(0), release(0);
  std::thread holder([&] {
    sys::Lock lock(section);
    held.release();
    release.acquire();
  });
  held.acquire();
  EXPECT_FALSE(section.tryEnter(20));
  release.release();
  holder.join();
  EXPECT_TRUE(section.tryEnter(20));
  section.leave();
}

TEST(CriticalSection, ExcludesOtherThreads) {
  sys::CriticalSection section;
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < 100000; ++i) {
      sys::Lock lock(section);
      ++counter;
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 200000);
}

// ---- Thread ---------------------------------------------------------------

// Runs until released; then returns its code or throws what it was given.
class Gate : public sys::Runnable {
 public:
  unsigned int run() override {
    tid = static_cast<std::uint32_t>(::gettid());
    started.count_down();
    open.acquire();
    // Nothing of this object is touched after `stopped` is set: its owner may
    // be gone by then.
    const int f = failure;
    const unsigned int c = code;
    stopped = true;
    if (f == 1) throw sys::IOException(5, "io_read");
    if (f == 2) throw 42;
    return c;
  }
  bool isStopped() override { return stopped; }
  void stop() override { open.release(); }

  unsigned int code = 7;
  int failure = 0;
  std::atomic<std::uint32_t> tid{0};
  std::latch started{1};
  std::binary_semaphore open{0};
  std::atomic<bool> stopped{false};
};

class Recorder : public sys::Thread::UncaughtExceptionHandler {
 public:
  void uncaughtException(const sys::Thread& thread, RuntimeException& e) override {
    ++calls;
    threadId = thread.getId();
    text = e.what();
  }
  std::atomic<int> calls{0};
  std::uint32_t threadId = 0;
  std::string text;
};

TEST(Thread, ReturnsTheExitCodeAndKeepsIt) {
  Gate gate;
  gate.code = 42;
  sys::Thread thread;
  thread.start(&gate);
  gate.started.wait();
  EXPECT_NE(thread.getId(), 0u);
  EXPECT_EQ(thread.getId(), gate.tid.load());
  EXPECT_NE(thread.getId(), static_cast<std::uint32_t>(::gettid()));
  gate.stop();
  EXPECT_EQ(thread.join(), 42u);
  EXPECT_EQ(thread.join(0), 42u);  // again: the stored code
  EXPECT_FALSE(thread.isFailed());
}

TEST(Thread, JoinWithATimeLimitOnARunningThreadTimesOut) {
  Gate gate;
  sys::Thread thread;
  thread.start(&gate);
  try {
    thread.join(0);
    FAIL() << "no time-out";
  } catch (sys::IOException& e) {
    EXPECT_EQ(e.code(), 258);
    EXPECT_NE(dynamic_cast<sys::TimeoutException*>(&e), nullptr);
  }
  EXPECT_THROW(thread.join(10), sys::TimeoutException);
  gate.stop();
  EXPECT_EQ(thread.join(sys::Thread::kInfinite), 7u);
}

TEST(Thread, AnEscapingRuntimeExceptionReachesTheHandlerOnce) {
  Gate gate;
  gate.failure = 1;
  Recorder handler;
  sys::Thread thread;
  thread.setUncaughtExceptionHandler(&handler);
  thread.start(&gate);
  gate.stop();
  EXPECT_EQ(thread.join(), 0xFFFFFFFFu);
  EXPECT_TRUE(thread.isFailed());
  EXPECT_EQ(handler.calls.load(), 1);
  EXPECT_EQ(handler.threadId, thread.getId());
  EXPECT_EQ(handler.text, std::string(sys::IOException(5, "io_read").what()));
}

TEST(Thread, OtherExceptionsOnlyMarkTheThreadFailed) {
  Gate gate;
  gate.failure = 2;
  Recorder handler;
  sys::Thread thread;
  thread.setUncaughtExceptionHandler(&handler);
  thread.start(&gate);
  gate.stop();
  EXPECT_EQ(thread.join(), sys::Thread::kFailedExitCode);
  EXPECT_TRUE(thread.isFailed());
  EXPECT_EQ(handler.calls.load(), 0);
}

TEST(Thread, CanBeStartedAgainAfterTheEnd) {
  sys::Thread thread;
  EXPECT_THROW(thread.join(0), sys::IOException);  // never started
  Gate first;
  thread.start(&first);
  first.stop();
  EXPECT_EQ(thread.join(), 7u);
  Gate second;
  second.code = 8;
  thread.start(&second);
  EXPECT_EQ(thread.getRunnable(), &second);
  second.stop();
  EXPECT_EQ(thread.join(), 8u);
}

TEST(Thread, CloseAndDestructionLetTheThreadFinishOnItsOwn) {
  Gate closed;
  sys::Thread thread;
  thread.start(&closed);
  thread.close();
  closed.stop();
  EXPECT_EQ(thread.join(), 7u);  // the end is still reported after close

  Gate orphan;
  {
    sys::Thread shortLived;
    shortLived.start(&orphan);
  }
  orphan.stop();  // the thread ends after its object is gone
  while (!orphan.isStopped()) std::this_thread::yield();
}

// Reports the state of its thread's alternate signal stack and its id.
class SignalStackProbe : public sys::Runnable {
 public:
  unsigned int run() override {
    stack_t current;
    enabled = ::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
    idMatches = sys::currentThreadId() == static_cast<std::uint32_t>(::gettid());
    return 0;
  }
  bool isStopped() override { return true; }
  void stop() override {}
  bool enabled = false;
  bool idMatches = false;
};

TEST(Thread, RunsWithAnAlternateSignalStack) {
  SignalStackProbe probe;
  sys::Thread thread;
  thread.start(&probe);
  thread.join();
  EXPECT_TRUE(probe.enabled);
  EXPECT_TRUE(probe.idMatches);
}

// Reads a file and reports the identity its thread reaches files with.
class IdentityProbe : public sys::Runnable {
 public:
  explicit IdentityProbe(std::string path) : path_(std::move(path)) {}
  unsigned int run() override {
    identity = platform::threadIdentity();
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buffer[16] = {};
      content.assign(buffer, static_cast<std::size_t>(
                                 std::max<ssize_t>(0, ::read(fd, buffer, sizeof buffer))));
      ::close(fd);
    }
    return 0;
  }
  bool isStopped() override { return true; }
  void stop() override {}

  platform::Identity identity;
  std::string content;

 private:
  std::string path_;
};

TEST(Thread, StartsWithTheAgentsIdentityWhileItsCreatorImpersonates) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching identities needs root";
  jxtest::TempDir dir;
  const std::string secret = dir.file("secret");
  jxtest::writeFile(secret, "root only");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const platform::Identity own = platform::threadIdentity();

  IdentityProbe probe(secret);
  sys::Thread thread;
  {
    // What an impersonation does to the creating thread: another user's ids.
    const platform::Identity nobody{65534, 65534, {65534}};
    ASSERT_EQ(platform::setThreadIdentity(nobody).code, 0);
    struct Revert {
      ~Revert() { EXPECT_EQ(platform::revertThreadIdentity().code, 0); }
    } revert;
    ASSERT_EQ(platform::threadIdentity(), nobody);
    thread.start(&probe);
    thread.join();
    EXPECT_EQ(platform::threadIdentity(), nobody);  // the creator keeps its own
  }
  EXPECT_FALSE(thread.isFailed());
  EXPECT_EQ(probe.identity, own);
  EXPECT_EQ(probe.content, "root only");
  EXPECT_EQ(platform::threadIdentity(), own);

  // Started without an impersonation the thread is the agent too.
  IdentityProbe plain(secret);
  thread.start(&plain);
  thread.join();
  EXPECT_EQ(plain.identity, own);
}

TEST(Thread, CurrentThreadIdIsRenewedInAForkedChild) {
  const std::uint32_t parent = sys::currentThreadId();
  const pid_t child = ::fork();
  if (child == 0) _exit(sys::currentThreadId() == static_cast<std::uint32_t>(::gettid()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(parent, static_cast<std::uint32_t>(::gettid()));
}

}  // namespace
