#include "agent/base/crash_log.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/buffer.h"
#include "agent/base/crash_hook.h"
#include "agent/base/exceptions.h"
#include "agent/base/memory.h"
#include "agent/base/thread.h"
#include "agent/base/version.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_user.h"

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

const std::string kHead = "\r\nStack protocol:\r\n\r\n\t   Thread-ID\tAddress\t\tFunction\r\n";
const std::string kOld = "\t ... old stack protocol\r\n";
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

// The crash logs of a directory by name.
std::vector<std::string> crashLogNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("crash_", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".log") {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The one crash log in a directory, and its name.
std::string crashLog(const std::string& dir, std::string* name = nullptr) {
  const std::vector<std::string> names = crashLogNames(dir);
  EXPECT_EQ(names.size(), 1u);
  if (names.empty()) return std::string();
  if (name != nullptr) *name = names[0];
  return readFile(dir + "/" + names[0]);
}

// The entry lines of the stack of the crashing thread (after its title).
std::vector<std::string> stackLines(const std::string& log) {
  std::vector<std::string> lines;
  const std::size_t title = log.find("\r\nStack of the crashing thread ");
  if (title == std::string::npos) return lines;
  std::istringstream in(log.substr(log.find('\n', title + 2) + 1));
  for (std::string l; std::getline(in, l) && l.rfind("\t#", 0) == 0;) lines.push_back(l);
  return lines;
}

// The address a stack line shows.
std::uintptr_t stackAddress(const std::string& line) {
  const std::size_t tab = line.find('\t', 1);
  return static_cast<std::uintptr_t>(std::stoull(line.substr(tab + 1, 16), nullptr, 16));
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
  std::string name;
  const std::string log = crashLog(dir_.path(), &name);
  // Named by the local time of the crash, as its first line gives it.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      name, m, std::regex(R"(crash_(\d{4})-(\d\d)-(\d\d)_(\d\d)-(\d\d)-(\d\d)\.(\d{3})\.log)")))
      << name;
  EXPECT_EQ(log.rfind("Crash time " + m[3].str() + "/" + m[2].str() + "/" + m[1].str() + " " +
                          m[4].str() + ":" + m[5].str() + ":" + m[6].str() + "." +
                          std::to_string(std::stoi(m[7].str())) + "\r\n",
                      0),
            0u)
      << log.substr(0, 40);
  EXPECT_EQ(std::filesystem::status(dir_.file(name)).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_NE(log.find("\r\nVersion: 12.2.0+build.1034, " + jx7::buildDate() + "-" +
                     jx7::buildTime() + "\r\n\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("\r\nProcess is native type.\r\nSystem version: "), std::string::npos);
  EXPECT_NE(log.find("\r\nException information, code 0xC0000005 - SIGSEGV: Segmentation fault, "
                     "SEGV_ACCERR: invalid permissions for mapped object\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\r\nProcess "), std::string::npos);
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

TEST_F(CrashTest, RaisedSignalsGiveTheirCodesAndSender) {
  const std::string sent = ", SI_TKILL: sent by tkill or tgkill (process ";
  const struct {
    int signal;
    std::string code;
  } cases[] = {
      {SIGSEGV, "0xC0000005 - SIGSEGV: Segmentation fault" + sent},
      {SIGBUS, "0xC0000006 - SIGBUS: Bus error" + sent},
      {SIGILL, "0xC000001D - SIGILL: Illegal instruction" + sent},
      {SIGTRAP, "0x80000003 - SIGTRAP: Trace/breakpoint trap" + sent},
      {SIGABRT, "0x40000015 - SIGABRT: Aborted" + sent},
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
    EXPECT_NE(log.find("Exception information, code " + c.code), std::string::npos) << log;
    EXPECT_NE(log.find(", user " + std::to_string(::getuid()) + ")\r\n"), std::string::npos);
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
  EXPECT_NE(log.find("Exception information, code 0xC0000017 - ENOMEM: Cannot allocate memory "
                     "(an allocation failed)\r\nReason: Unable to allocate memory "),
            std::string::npos)
      << log;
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

volatile int* g_faultAt = nullptr;

__attribute__((noinline)) void faultInWorker() { *g_faultAt = 1; }

class FaultingWorker : public sys::Runnable {
 public:
  unsigned int run() override {
    faultInWorker();
    return 0;
  }
  bool isStopped() override { return false; }
  void stop() override {}
};

// The stack listed is the crashing thread's own, read from the interrupted
// instruction on, even while another thread (here the main thread, as the
// agent's event loop) last recorded the names in the ring and sits in a wait.
TEST_F(CrashTest, StackIsTheCrashingThreadsFromTheFaultOn) {
  static const char kHandler[] = "jx7::CrsFrame::OnReceive";
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  g_faultAt = static_cast<volatile int*>(page);
  EXPECT_EXIT(
      {
        initCrashHandler(dir_.path().c_str(), true);
        traceFunctionEntry(kHandler);
        FaultingWorker worker;
        sys::Thread thread;
        thread.start(&worker);
        thread.join();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  ::munmap(page, 4096);
  const std::string log = crashLog(dir_.path());
  const std::size_t current = log.find("Current thread ");
  ASSERT_NE(current, std::string::npos);
  const std::string tid = log.substr(current + 15, log.find('\r', current) - current - 15);
  EXPECT_NE(log.find("\r\nStack of the crashing thread " + tid + ":\r\n"), std::string::npos);
  // The main thread's name is in the ring, with its own (other) id.
  EXPECT_NE(log.find(kHandler), std::string::npos);
  const std::vector<std::string> stack = stackLines(log);
  ASSERT_FALSE(stack.empty()) << log;
  // The first frame is the faulting instruction, in the faulting function.
  const std::size_t rip = log.find("rip=");
  ASSERT_NE(rip, std::string::npos);
  const auto ripValue =
      static_cast<std::uintptr_t>(std::stoull(log.substr(rip + 4, 16), nullptr, 16));
  EXPECT_EQ(stackAddress(stack[0]), ripValue) << stack[0];
  const auto function = reinterpret_cast<std::uintptr_t>(&faultInWorker);
  EXPECT_GE(ripValue, function);
  EXPECT_LT(ripValue, function + 256);
  EXPECT_EQ(stack[0].rfind("\t#0\t", 0), 0u);
  // Each frame names its file and the offset in it, for addr2line.
  char exe[PATH_MAX] = {};
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  EXPECT_NE(stack[0].find(std::string(exe) + " +0x"), std::string::npos) << stack[0];
  // A worker's stack is short; the main thread's (in the test runner) is not.
  EXPECT_LT(stack.size(), 16u) << log;
}

int g_callbackCalls = 0;
bool g_crashingInCallback = false;
int g_callbackFd = -1;
std::string g_callbackPath;

// A callback adds to the crash file while it runs; two crashes within the
// same millisecond never share a file.
TEST_F(CrashTest, CallbacksWriteIntoTheCrashFile) {
  initCrashHandler(dir_.path().c_str(), true);
  ASSERT_TRUE(addCrashCallback([] {
    g_callbackFd = crashLogDescriptor();
    g_callbackPath = crashLogPath() != nullptr ? crashLogPath() : "";
    const ssize_t n = ::write(g_callbackFd, "\r\nfrom the callback", 19);
    (void)n;
  }));
  const sys::CrashInfoWriter writer = sys::setCrashInfoWriter(nullptr);
  sys::setCrashInfoWriter(writer);
  ASSERT_NE(writer, nullptr);
  writer(sys::kStatusNoMemory, "first");
  const std::string firstPath = g_callbackPath;
  writer(sys::kStatusNoMemory, "second");
  shutdownCrashHandler();
  EXPECT_EQ(crashLogDescriptor(), -1);
  EXPECT_EQ(crashLogPath(), nullptr);
  EXPECT_GE(g_callbackFd, 0);
  const std::vector<std::string> names = crashLogNames(dir_.path());
  ASSERT_EQ(names.size(), 2u);
  for (const std::string& name : names) {
    const std::string log = readFile(dir_.file(name));
    EXPECT_EQ(log.substr(log.size() - 19), "\r\nfrom the callback");
  }
  EXPECT_EQ(firstPath.substr(0, dir_.path().size() + 7), dir_.path() + "/crash_");
  EXPECT_NE(readFile(firstPath).find("Reason: first\r\n"), std::string::npos);
}

// The kernel's core pattern (core(5)).
std::string corePattern() {
  std::string pattern = readFile("/proc/sys/kernel/core_pattern");
  while (!pattern.empty() && (pattern.back() == '\n' || pattern.back() == ' ')) pattern.pop_back();
  return pattern.empty() ? "core" : pattern;
}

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
  std::string name;
  const std::string log = crashLog(dir_.path(), &name);
  const std::string last = log.substr(log.rfind("\r\n", log.size() - 3) + 2);
  if (before.rlim_max == 0) {
    EXPECT_EQ(last, "Unable to write a core dump, the core file size limit is 0.\r\n");
  } else if (corePattern()[0] == '|') {
    EXPECT_EQ(last.rfind("Core dump is handed by the system to '", 0), 0u) << last;
  } else if (corePattern()[0] != '/') {
    // Where the crash files go, in a directory named after this crash's file.
    EXPECT_EQ(last.rfind("Core dump is written by the system to '" + dir_.path() + "/" +
                             name.substr(0, name.size() - 4) + ".core/",
                         0),
              0u)
        << last;
  }
  // Written by a writer that did not end the process: nothing moved. The
  // core's directory is made with the crash file (its line says it is
  // there), private and empty.
  EXPECT_EQ(crashLogNames(dir_.path()).size(), 1u);
  const bool coreDirectory =
      before.rlim_max != 0 && corePattern()[0] != '|' && corePattern()[0] != '/';
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                          std::filesystem::directory_iterator()),
            coreDirectory ? 2 : 1);
  if (coreDirectory) {
    struct stat st {};
    const std::string core = dir_.file(name.substr(0, name.size() - 4) + ".core");
    ASSERT_EQ(::lstat(core.c_str(), &st), 0) << core;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(std::filesystem::is_empty(core));
  }
}

// A fault with dumps on, its crash files in `dir` behind `prefix` (a small
// core: its place is what counts here); standard error must match `line`.
// `ready`, run in the crashing process just before its fault, waits for
// what the crash needs (false: the process ends without a crash).
void crashWithDumps(const std::string& dir, const std::string& prefix, const std::string& line,
                    const std::function<bool()>& ready = {}) {
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  EXPECT_EXIT(
      {
        rlimit small;
        small.rlim_cur = small.rlim_max = 1 << 20;
        ::setrlimit(RLIMIT_CORE, &small);
        initCrashHandler(dir.c_str(), false, prefix.c_str());
        if (ready && !ready()) ::_exit(4);
        *static_cast<volatile int*>(page) = 1;
      },
      ::testing::KilledBySignal(SIGSEGV), line);
  ::munmap(page, 4096);
}

// A crash with dumps on: the core goes where the crash file says, beside it
// (not into the working directory), and standard error names both.
TEST_F(CrashTest, ACoreDumpGoesBesideTheCrashFileWhichNamesIt) {
  const std::string pattern = corePattern();
  if (pattern[0] == '|' || pattern[0] == '/') {
    GTEST_SKIP() << "the system's core pattern sends cores elsewhere: " << pattern;
  }
  crashWithDumps(dir_.path(), "second_",
                 "base_test: The program crashed \\(SIGSEGV: Segmentation fault, SEGV_ACCERR: "
                 "invalid permissions for mapped object\\); crash file '.*/second_crash_.*\\.log'; "
                 "core dump '.*/second_crash_.*\\.core/.*'\\.");
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 2u);
  // The agent of another ini file than its program's names its crash files after it.
  ASSERT_EQ(files[0].rfind("second_crash_", 0), 0u) << files[0];
  ASSERT_EQ(files[1], files[0].substr(0, files[0].size() - 5) + ".log") << files[1];
  const std::string log = readFile(dir_.file(files[1]));
  const std::string line = "\r\nCore dump is written by the system to '";
  const std::size_t at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  const std::size_t start = at + line.size();
  const std::string core = log.substr(start, log.find("'.\r\n", start) - start);
  EXPECT_EQ(core.rfind(dir_.file(files[0]) + "/", 0), 0u) << core;
  struct stat st {};
  EXPECT_EQ(::stat(core.c_str(), &st), 0) << core << ": the kernel wrote no core there";
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// The crash directory as /tmp is: others may write it (sticky). A user who
// foresees the names of the next crash plants links there where its core's
// directory will be: the crash's own directory is never a name that was
// there before, so the kernel's core goes neither through his link (into
// root's private directory, over the file there) nor anywhere else, and
// both lines say why. The same crash in the same directory without the
// plant writes its core into its own new directory.
class PlantedCoreDirectoryTest : public jxtest::UserTestBase {
 protected:
  void SetUp() override {
    UserTestBase::SetUp();
    if (IsSkipped()) return;
    const std::string pattern = corePattern();
    if (pattern[0] == '|' || pattern[0] == '/') {
      GTEST_SKIP() << "the system's core pattern sends cores elsewhere: " << pattern;
    }
    GTEST_FLAG_SET(death_test_style, "fast");
    ASSERT_EQ(::chmod(shared_.path().c_str(), 01777), 0);
    ASSERT_EQ(::chmod(rootOnly_.path().c_str(), 0700), 0);
    jxtest::writeFile(rootOnly_.file("core"), "root's own core\n");
  }

  static std::int64_t nowMillis() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
  }

  // The user's links, made by him, at the core directories of every
  // millisecond from now on, kept `ahead` seconds before the clock until
  // stopPlanting(). After each round the planter says up to when it has
  // planted; plant() returns once the names up to now are there.
  void plant(const std::string& prefix, int ahead) {
    const std::int64_t first = nowMillis();
    int says[2];
    ASSERT_EQ(::pipe2(says, O_CLOEXEC), 0);
    planter_ = ::fork();
    ASSERT_GE(planter_, 0);
    if (planter_ != 0) {
      ::close(says[1]);
      planted_ = says[0];
      ASSERT_TRUE(plantedUpTo(nowMillis())) << "the planter ended";
      return;
    }
    ::close(says[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user_.gid(), user_.gid(), user_.gid()) != 0 ||
        ::setresuid(user_.uid(), user_.uid(), user_.uid()) != 0) {
      ::_exit(2);
    }
    // A full pipe (nobody asks any more) drops the news, not the planting.
    ::fcntl(says[1], F_SETFL, O_NONBLOCK);
    std::int64_t next = first;
    for (;;) {
      const std::int64_t until = nowMillis() + ahead * 1000LL;
      for (; next < until; ++next) {
        const std::time_t at = next / 1000;
        std::tm local{};
        ::localtime_r(&at, &local);
        char name[128];
        std::snprintf(name, sizeof name, "%s/%scrash_%04d-%02d-%02d_%02d-%02d-%02d.%03d.core",
                      shared_.path().c_str(), prefix.c_str(), local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                      static_cast<int>(next % 1000));
        if (::symlink(rootOnly_.path().c_str(), name) != 0 && errno != EEXIST) ::_exit(3);
      }
      const ssize_t told = ::write(says[1], &next, sizeof next);
      (void)told;
      // The parent's stop ends the wait; otherwise a look at the clock again.
      ::usleep(100000);
    }
  }

  // Waits until the planter has planted every name before `millis`; false
  // when it ended first.
  bool plantedUpTo(std::int64_t millis) const {
    std::int64_t horizon = 0;
    while (horizon < millis) {
      const ssize_t got = ::read(planted_, &horizon, sizeof horizon);
      if (got != static_cast<ssize_t>(sizeof horizon)) {
        if (got < 0 && errno == EINTR) continue;
        return false;
      }
    }
    return true;
  }

  // Ends the planter; it must have planted all along.
  void stopPlanting() {
    if (planted_ >= 0) ::close(planted_);
    planted_ = -1;
    if (planter_ <= 0) return;
    ::kill(planter_, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(planter_, &status, 0), planter_);
    planter_ = -1;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }

  void TearDown() override {
    stopPlanting();
    UserTestBase::TearDown();
  }

  // The crash file behind `prefix` and what it says.
  std::string crashFile(const std::string& prefix, std::string* name) {
    for (const auto& entry : std::filesystem::directory_iterator(shared_.path())) {
      const std::string found = entry.path().filename().string();
      if (found.rfind(prefix + "crash_", 0) == 0 && found.size() > 4 &&
          found.substr(found.size() - 4) == ".log") {
        *name = found;
        struct stat st {};
        EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        return readFile(entry.path().string());
      }
    }
    ADD_FAILURE() << "no crash file " << prefix << "crash_*.log";
    return std::string();
  }

  jxtest::TempDir shared_;
  jxtest::TempDir rootOnly_;
  pid_t planter_ = -1;
  int planted_ = -1;  // what the planter says: up to when it has planted
};

TEST_F(PlantedCoreDirectoryTest, APlantedNameIsRefusedAndTheSameCrashWithoutItDumps) {
  // Without the plant: its own new directory, and the core in it.
  crashWithDumps(
      shared_.path(), "clean_",
      "base_test: The program crashed \\(SIGSEGV: .*\\); crash file '.*/clean_crash_.*\\.log'; "
      "core dump '.*/clean_crash_.*\\.core/.*'\\.");
  std::string name;
  std::string log = crashFile("clean_", &name);
  const std::string core = shared_.file(name.substr(0, name.size() - 4) + ".core");
  struct stat st {};
  ASSERT_EQ(::lstat(core.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_FALSE(std::filesystem::is_empty(core)) << "the kernel wrote no core in " << core;

  // With it: refused, and said so; the user's link and root's directory
  // untouched. The crash comes once the names of the next seconds are there.
  plant("planted_", 4);
  crashWithDumps(
      shared_.path(), "planted_",
      "base_test: The program crashed \\(SIGSEGV: .*\\); crash file "
      "'.*/planted_crash_.*\\.log'; no core dump: the directory '.*/planted_crash_.*\\.core' is "
      "not used, it was there before the crash, the agent did not make it\\.",
      [this] { return plantedUpTo(nowMillis() + 2000); });
  stopPlanting();
  log = crashFile("planted_", &name);
  EXPECT_NE(log.find("\r\nCore dump not written: the directory '" + shared_.path() + "/" +
                     name.substr(0, name.size() - 4) +
                     ".core' is not used, it was there before the crash, the agent did not make "
                     "it.\r\n"),
            std::string::npos)
      << log.substr(log.size() > 600 ? log.size() - 600 : 0);
  const std::string link = shared_.file(name.substr(0, name.size() - 4) + ".core");
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(st.st_uid, user_.uid());
  const std::string rootsCore = readFile(rootOnly_.file("core"));
  EXPECT_TRUE(rootsCore == "root's own core\n")
      << "root's file replaced by " << rootsCore.size() << " bytes";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(rootOnly_.path()),
                          std::filesystem::directory_iterator()),
            1);
}

// A crash directory the process cannot make files in is told at the start
// (the agent warns); one still to be made is judged by the directory above.
TEST(CrashDirectory, OneTheProcessCannotWriteIsTold) {
  if (::geteuid() != 0) GTEST_SKIP() << "the check runs as nobody: needs root";
  jxtest::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("open").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir.file("open").c_str(), 0777), 0);
  const struct {
    std::string directory;
    int problem;
  } cases[] = {{dir.path(), EACCES},
               {dir.file("missing/below"), EACCES},
               {dir.file("open"), 0},
               {dir.file("open/missing/below"), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    EXPECT_EXIT(
        {
          if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(100);
          }
          initCrashHandler(c.directory.c_str(), true);
          ::_exit(crashDirectoryProblem());
        },
        ::testing::ExitedWithCode(c.problem), "");
  }
  initCrashHandler(dir.path().c_str(), true);
  EXPECT_EQ(crashDirectoryProblem(), 0);  // root
  EXPECT_EQ(std::string(crashDirectory()), dir.path());
  shutdownCrashHandler();
}

}  // namespace crash
