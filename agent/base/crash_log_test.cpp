#include "agent/base/crash_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/buffer.h"
#include "agent/base/crash_hook.h"
#include "agent/base/exceptions.h"
#include "agent/base/memory.h"
#include "agent/base/thread.h"
#include "tests/support/temp_dir.h"

namespace {

class CallRingTest : public ::testing::Test {
 protected:
  void SetUp() override { initCrashHandler(dir_.path().c_str(), true); }
  void TearDown() override { shutdownCrashHandler(); }

  std::string protocol() {
    const std::string path = dir_.file("protocol.txt");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    writeStackProtocol(fd);
    ::close(fd);
    return jxtest::readFile(path);
  }

  // The protocol line of a name recorded by this thread.
  static std::string line(const std::string& name) {
    char head[64];
    std::snprintf(head, sizeof head, "\t0x%.8x\t%016llX\t", static_cast<unsigned>(::gettid()),
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(name.c_str())));
    return head + name.substr(0, 63) + "\r\n";
  }

  jxtest::TempDir dir_;
};

const std::string kHead = "\r\nStack protocoll:\r\n\r\n\t   Thread-ID\tAddress\t\tFunction\r\n";
const std::string kOld = "\t ... old stack protocoll\r\n";
const std::string kEnd = "\r\n\r\n";

std::vector<std::string> names(int n) {
  std::vector<std::string> v;
  for (int i = 1; i <= n; ++i) v.push_back("jx7::Name" + std::to_string(i));
  return v;
}

TEST_F(CallRingTest, WrappedRingShowsTheLast64NamesNewestFirst) {
  const std::vector<std::string> v = names(70);
  for (const std::string& name : v) traceFunctionEntry(name.c_str());
  std::string expected = kHead;
  for (int i = 70; i >= 65; --i) expected += line(v[i - 1]);  // slots 5..0
  expected += kOld;
  for (int i = 64; i >= 7; --i) expected += line(v[i - 1]);  // slots 63..6
  EXPECT_EQ(protocol(), expected + kEnd);
}

TEST_F(CallRingTest, FullRingHasNoOldPart) {
  const std::vector<std::string> v = names(64);
  for (const std::string& name : v) traceFunctionEntry(name.c_str());
  std::string expected = kHead;
  for (int i = 64; i >= 1; --i) expected += line(v[i - 1]);
  EXPECT_EQ(protocol(), expected + kEnd);
}

TEST_F(CallRingTest, LongNameIsCutTo63Characters) {
  const std::string name(100, 'n');
  EXPECT_EQ(traceFunctionEntry(name.c_str()), 0);
  EXPECT_EQ(protocol(), kHead + line(name) + kEnd);
}

TEST_F(CallRingTest, NothingIsRecordedAfterShutdown) {
  shutdownCrashHandler();
  static const char kName[] = "jx7::Recorded";
  traceFunctionEntry(kName);
  EXPECT_EQ(protocol(), kHead + kEnd);
}

TEST_F(CallRingTest, ThreadsRecordTheirOwnIds) {
  std::vector<std::thread> threads;
  std::vector<unsigned> ids(4);
  static const char kName[] = "worker";
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&ids, t] {
      ids[t] = static_cast<unsigned>(::gettid());
      for (int i = 0; i < 1000; ++i) traceFunctionEntry(kName);
    });
  }
  for (std::thread& t : threads) t.join();
  const std::string text = protocol();
  // 64 whole entries, each naming one of the threads.
  int entries = 0;
  for (std::size_t pos = text.find("\t0x"); pos != std::string::npos;
       pos = text.find("\t0x", pos + 1)) {
    const unsigned id = std::stoul(text.substr(pos + 3, 8), nullptr, 16);
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end());
    EXPECT_EQ(text.compare(text.find('\r', pos) - 6, 6, kName), 0);
    ++entries;
  }
  EXPECT_EQ(entries, 64);
}

TEST_F(CallRingTest, FourCallbackPlaces) {
  auto callback = [] {};
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(addCrashCallback(callback));
  EXPECT_FALSE(addCrashCallback(callback));
}

}  // namespace

namespace crash {

using jxtest::readFile;

// The one crash log in a directory, with its name's number.
std::string crashLog(const std::string& dir, long long* number = nullptr) {
  std::string found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("crash_", 0) == 0 && name.size() > 10 &&
        name.compare(name.size() - 4, 4, ".log") == 0) {
      EXPECT_TRUE(found.empty()) << "two crash logs";
      found = entry.path().string();
      if (number != nullptr) *number = std::stoll(name.substr(6, name.size() - 10));
    }
  }
  return found.empty() ? std::string() : readFile(found);
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
  jxtest::TempDir dir_;
};

TEST_F(CrashTest, FaultLeavesCrashLogWithCodeAndRingNewestFirst) {
  static const char kFirst[] = "jx7::AgentContext::start";
  static const char kSecond[] = "jx7::Modules::dispatch";
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  EXPECT_EXIT(
      {
        initCrashHandler(dir_.path().c_str(), true);
        traceFunctionEntry(kFirst);
        traceFunctionEntry(kSecond);
        *static_cast<volatile int*>(page) = 1;
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  long long number = 0;
  const std::string log = crashLog(dir_.path(), &number);
  EXPECT_EQ(number % 10000, 0);  // whole milliseconds
  EXPECT_EQ(log.rfind("Crash time ", 0), 0u);
  EXPECT_NE(log.find("\r\nVersion: 12.2.0+build.1034, 2018-06-13-20:56:23\r\n\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("\r\nProcess is native type.\r\nSystem version: "), std::string::npos);
  EXPECT_NE(log.find("\r\nException information, code 0xC0000005 - The thread tried to read "
                     "from or write to a virtual address for which it does not have the "
                     "appropriate access.\r\n"),
            std::string::npos);
  char parameters[80];
  std::snprintf(parameters, sizeof parameters, "Number of parameters 2\r\n%016llX %016llX ", 1ULL,
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(page)));
  EXPECT_NE(log.find(parameters), std::string::npos);  // a write, at the page
  const std::size_t first = log.find(kFirst);
  const std::size_t second = log.find(kSecond);
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(second, first);
  EXPECT_EQ(log.substr(log.size() - 40), "\r\n\r\nWrite minidump option is turned off.");
  ::munmap(page, 4096);
}

TEST_F(CrashTest, RaisedSignalsGiveTheirCodes) {
  const struct {
    int signal;
    const char* code;
  } cases[] = {
      {SIGSEGV, "0xC0000005"},
      {SIGBUS, "0xC0000006"},
      {SIGILL, "0xC000001D"},
      {SIGTRAP, "0x80000003"},
      {SIGABRT, "0x40000015 - an Unknown exception type\r\n"},
  };
  for (const auto& c : cases) {
    jxtest::TempDir dir;
    EXPECT_EXIT(
        {
          initCrashHandler(dir.path().c_str(), true);
          ::raise(c.signal);
        },
        ::testing::KilledBySignal(c.signal), "");
    const std::string log = crashLog(dir.path());
    EXPECT_NE(log.find(std::string("Exception information, code ") + c.code), std::string::npos)
        << c.signal;
    EXPECT_NE(log.find("Number of parameters 0\r\n"), std::string::npos);
  }
}

const sys::heap::Allocator kFailing{[](std::size_t) -> void* { return nullptr; },
                                    [](void*, std::size_t) -> void* { return nullptr; },
                                    [](void*) {}};

TEST_F(CrashTest, OutOfMemoryStepRecordsNoMemory) {
  EXPECT_EXIT(
      {
        initCrashHandler(dir_.path().c_str(), true);
        sys::heap::setAllocator(&kFailing);
        Buffer buffer;
      },
      ::testing::KilledBySignal(SIGABRT), "Unable to allocate memory");
  const std::string log = crashLog(dir_.path());
  EXPECT_NE(log.find("Exception information, code 0xC0000017 - a No Memory\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("Exception flags\t0x00000001\r\n"), std::string::npos);
}

void throwEscaped() { throw RuntimeException("escaped"); }

TEST_F(CrashTest, UncaughtExceptionIsRecorded) {
  EXPECT_EXIT(
      {
        initCrashHandler(dir_.path().c_str(), true);
        // Nothing catches it: the way out of a noexcept function is std::terminate.
        []() noexcept { throwEscaped(); }();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_NE(crashLog(dir_.path()).find("code 0xE06D7363 - "), std::string::npos);
}

// Recurses until the stack is gone; the volatile frame keeps every call.
int recurse(int depth) {
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  if (depth < 0) return 0;  // never: the depth only grows
  return recurse(depth + 1) + frame[0];
}

class Overflow : public sys::Runnable {
 public:
  unsigned int run() override { return static_cast<unsigned int>(recurse(0)); }
  bool isStopped() override { return false; }
  void stop() override {}
};

TEST_F(CrashTest, StackOverflowOfAThreadIsWrittenFromItsSignalStack) {
  EXPECT_EXIT(
      {
        initCrashHandler(dir_.path().c_str(), true);
        Overflow overflow;
        sys::Thread thread;
        thread.start(&overflow);
        thread.join();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_NE(crashLog(dir_.path()).find("code 0xC0000005 - "), std::string::npos);
}

int g_callbackCalls = 0;
bool g_crashingInCallback = false;

TEST_F(CrashTest, WithDumpsTheSystemWritesTheCoreAndCallbacksRun) {
  rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &before), 0);
  initCrashHandler(dir_.path().c_str(), false);
  ASSERT_TRUE(addCrashCallback([] {
    ++g_callbackCalls;
    g_crashingInCallback = crashInProgress();
  }));
  // The writer the out-of-memory step calls, run without ending the process.
  const sys::CrashInfoWriter writer = sys::setCrashInfoWriter(nullptr);
  sys::setCrashInfoWriter(writer);
  ASSERT_NE(writer, nullptr);
  writer(sys::kStatusNoMemory, "test");
  shutdownCrashHandler();
  ::setrlimit(RLIMIT_CORE, &before);
  EXPECT_EQ(g_callbackCalls, 1);
  EXPECT_TRUE(g_crashingInCallback);
  EXPECT_FALSE(crashInProgress());
  const std::string log = crashLog(dir_.path());
  const bool allowed = before.rlim_max != 0;
  EXPECT_EQ(log.substr(log.size() - (allowed ? 37 : 63)),
            allowed ? "Core dump is written by the system.\r\n"
                    : "Unable to write a core dump, the core file size limit is 0.\r\n");
}

}  // namespace crash
