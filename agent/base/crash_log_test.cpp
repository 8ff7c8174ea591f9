#include "agent/base/crash_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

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
