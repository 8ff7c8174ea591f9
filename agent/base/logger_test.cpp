#include "agent/base/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agent/base/message_file.h"
#include "agent/base/record_buffer.h"
#include "agent/base/trace_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using jxtest::readFile;

const std::string kStamp = "20240305/140709.123 ";

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    jxtest::writeFile(dir_.file("JX.msl"),
                      "02000000EIAgent &01 started, version &02.\n"
                      "02000047EITrace options: $01\n" +
                          std::string("02000100EI") + std::string(2000, 'm') + "\n");
    messages_.load(tstring(dir_.file("JX.msl").c_str()), "E", jx7::MessageFile::kFull);
  }
  bool open(jx7::Logger& log, const char* name, long long size = 0, bool threadId = false) {
    return log.open(tstring(dir_.file(name).c_str()), TraceLog::kNumberedSet, size, 2, threadId,
                    tstring());
  }
  std::string read(const char* name) { return readFile(dir_.file(name)); }
  static std::string free(const std::string& text) {
    return kStamp + "-           " + text + "\r\n";
  }

  jxtest::TempDir dir_;
  jxtest::FixedClock clock_;
  jx7::MessageFile messages_;
};

TEST_F(LoggerTest, NumberedAndFreeTextLines) {
  jx7::Logger log(clock_);
  EXPECT_EQ(log.log(2000000, "a|b"), 0);  // not open: nothing
  ASSERT_TRUE(open(log, "log##.txt"));
  EXPECT_EQ(log.log(2000059), 34);  // no message file yet
  log.setMessageFile(&messages_);
  log.log(2000000, "A1|12.2\r\n|");
  log.log(2000047, "x|y|", 3);
  log.log(2000059, "x|y");
  EXPECT_EQ(log.trace("%s=%d", "free", 5), 20 + 12 + 6 + 2);
  log.close();
  EXPECT_EQ(read("log00.txt"), kStamp + "- U02000059 \r\n" + kStamp +
                                   "- U02000000 Agent A1 started, version 12.2  .\r\n" + kStamp +
                                   "- U02000047 Trace options: x|y\r\n" + kStamp +
                                   "- U02000059 x|y\r\n" + free("free=5"));
}

TEST_F(LoggerTest, LinesAreAtMost1023Bytes) {
  jx7::Logger log(clock_);
  ASSERT_TRUE(open(log, "log.txt", 0, true));
  const std::string text(2000, 'f');
  EXPECT_EQ(log.trace("%s", text.c_str()), 1023);
  log.setMessageFile(&messages_);
  EXPECT_EQ(log.log(2000100), 1023);
  log.close();
  const std::string file = read("log.txt");
  ASSERT_EQ(file.size(), 2046u);
  EXPECT_EQ(file.substr(1021, 2), "\r\n");
  EXPECT_EQ(file.substr(2044, 2), "\r\n");
}

TEST_F(LoggerTest, LogLinesAreCopiedIntoTheTraceWithTheThreadId) {
  jx7::Logger log(clock_);
  jx7::Logger trace(clock_);
  ASSERT_TRUE(open(log, "log.txt"));
  ASSERT_TRUE(open(trace, "trace.txt", 0, true));
  log.setTraceLog(&trace);
  log.log(2000059);
  trace.close();
  log.log(2000059);  // a closed trace gets nothing
  log.close();
  char id[16];
  std::snprintf(id, sizeof id, "%.8X ", static_cast<unsigned>(::gettid()));
  const std::string line = kStamp + "- U02000059 \r\n";
  EXPECT_EQ(read("trace.txt"), id + line);
  EXPECT_EQ(read("log.txt"), line + line);
}

class Observer : public jx7::LogSwitchObserver {
 public:
  explicit Observer(jx7::Logger& log) : log_(log) {}
  // Switches like the kernel module: the new file has no size limit of its own.
  void onLogSwitch() override {
    ++calls;
    log_.setOptions(TraceLog::kNumberedSet, 0, tstring());
  }
  int calls = 0;

 private:
  jx7::Logger& log_;
};

TEST_F(LoggerTest, ForwardBufferAndSwitchBySize) {
  jx7::Logger log(clock_);
  ASSERT_TRUE(open(log, "log##.txt", 100));  // LogMaxSize 100
  Observer observer(log);
  log.setSwitchObserver(&observer);
  log.setSwitchSize(60);
  for (int i = 0; i < 4; ++i) log.trace("%d", i);  // 35 bytes each; no forward buffer
  EXPECT_EQ(observer.calls, 0);
  EXPECT_EQ(log.getBytesWritten(), 35);  // one switch by the log's own limit

  RecordBuffer forward(8192);
  log.setForwardBuffer(&forward);
  log.trace("a");
  EXPECT_EQ(observer.calls, 1);  // 70 bytes >= 60
  EXPECT_EQ(log.getBytesWritten(), 0);
  EXPECT_EQ(log.getSize(), 0);
  log.setSwitchSize(0);
  for (int i = 0; i < 5; ++i) log.trace("b");  // no limit of its own any more
  EXPECT_EQ(log.getBytesWritten(), 175);
  EXPECT_EQ(observer.calls, 1);

  char area[256];
  const long long n = log.readForwardedLines(area, sizeof area);
  EXPECT_EQ(std::string(area, static_cast<size_t>(n)),
            free("a") + free("b") + free("b") + free("b") + free("b") + free("b"));
  EXPECT_EQ(log.takeForwardBuffer(), &forward);
  log.close();
}

TEST_F(LoggerTest, SwitchByDays) {
  jx7::Logger log(clock_);
  ASSERT_TRUE(open(log, "log##.txt"));
  Observer observer(log);
  log.setSwitchObserver(&observer);
  log.setSwitchDays(1);
  const long long start = log.getLastSwitchTime();
  EXPECT_EQ(start, 1709647629123LL + 11644473600000LL);
  clock_.advance(jx7::Logger::kDayMillis + 1);
  log.trace("no forward buffer: no test");
  EXPECT_EQ(observer.calls, 0);
  RecordBuffer forward(8192);
  log.setForwardBuffer(&forward);
  clock_.millis -= 1;
  log.trace("exactly one day");
  EXPECT_EQ(observer.calls, 0);
  clock_.advance(1);
  log.trace("one day and a millisecond");
  EXPECT_EQ(observer.calls, 1);
  EXPECT_EQ(log.getLastSwitchTime(), start + jx7::Logger::kDayMillis + 1);
  log.takeForwardBuffer();
  log.close();
}

TEST_F(LoggerTest, ReadForwardedLinesOnlyWhatFits) {
  jx7::Logger log(clock_);
  ASSERT_TRUE(open(log, "log.txt", 0));
  RecordBuffer forward(8192);
  log.setForwardBuffer(&forward);
  char area[64];
  EXPECT_EQ(log.readForwardedLines(area, sizeof area), 0);  // nothing forwarded yet
  log.close();
  ASSERT_EQ(forward.append("123456789", 9), 9);
  jx7::Logger reader(clock_);
  reader.setForwardBuffer(&forward);
  ASSERT_EQ(forward.append("abc", 3), 3);
  EXPECT_EQ(reader.readForwardedLines(area, 2), 0);  // no room for a byte and CR LF
  EXPECT_EQ(reader.readForwardedLines(area, 11), 11);
  EXPECT_EQ(std::string(area, 11), "123456789\r\n");  // "abc" waits for the next area
  EXPECT_EQ(reader.readForwardedLines(area, 11), 5);
  EXPECT_EQ(std::string(area, 5), "abc\r\n");
}

// A line longer than the area is split, its parts coming first, and never
// holds the lines behind it.
TEST(ForwardedLines, LongLinesAreSplit) {
  struct Case {
    std::size_t room;
    std::vector<std::string> reads;  // what each call moves
  };
  const Case cases[] = {
      {10, {"12345678\r\n", "9\r\nabc\r\n", ""}},
      {6, {"1234\r\n", "5678\r\n", "9\r\n", "abc\r\n", ""}},
      {3,
       {"1\r\n", "2\r\n", "3\r\n", "4\r\n", "5\r\n", "6\r\n", "7\r\n", "8\r\n", "9\r\n", "a\r\n",
        "b\r\n", "c\r\n", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    jxtest::FixedClock clock;
    jx7::Logger reader(clock);
    RecordBuffer forward(8192);
    reader.setForwardBuffer(&forward);
    ASSERT_EQ(forward.append("123456789", 9), 9);
    ASSERT_EQ(forward.append("abc", 3), 3);
    std::vector<char> area(c.room);
    for (const std::string& expected : c.reads) {
      const long long n = reader.readForwardedLines(area.data(), c.room);
      EXPECT_EQ(std::string(area.data(), static_cast<std::size_t>(n)), expected);
    }
    reader.takeForwardBuffer();
  }
}

// Past its cap the forward buffer drops its oldest lines; a marker line
// saying how many comes before the lines kept.
TEST_F(LoggerTest, ForwardBufferCapDropsTheOldestLines) {
  jx7::Logger log(clock_);
  ASSERT_TRUE(open(log, "log.txt"));
  RecordBuffer forward(8192);
  log.setForwardBuffer(&forward);
  log.setForwardCap(3 * 33);  // three lines of 33 bytes without CR LF
  for (const char* text : {"0", "1", "2", "3", "4"}) log.trace("%s", text);
  EXPECT_EQ(forward.getSize(), 3u);
  char area[512];
  long long n = log.readForwardedLines(area, sizeof area);
  EXPECT_EQ(std::string(area, static_cast<std::size_t>(n)),
            free("2 log lines were dropped from the full forward buffer") + free("2") + free("3") +
                free("4"));
  log.trace("5");  // the marker is given once
  n = log.readForwardedLines(area, sizeof area);
  EXPECT_EQ(std::string(area, static_cast<std::size_t>(n)), free("5"));

  log.setForwardCap(20);  // a line longer than the cap is dropped too
  log.trace("6");
  n = log.readForwardedLines(area, 10);  // the marker is cut to a small area
  EXPECT_EQ(std::string(area, static_cast<std::size_t>(n)), kStamp.substr(0, 8) + "\r\n");
  EXPECT_EQ(log.readForwardedLines(area, sizeof area), 0);
  EXPECT_EQ(log.takeForwardBuffer(), &forward);
  log.close();
}

TEST(AgentLog, ClosedWithoutAgentContext) {
  EXPECT_FALSE(jx7::agentLog().isOpen());
  EXPECT_EQ(jx7::agentLog().log(2000000, "x"), 0);
}

}  // namespace
