// The budget of the lines peers cause, through the agent's log as the link
// layer uses it: lines written within a cause, on a clock the test moves.
#include "agent/base/peer_log_budget.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/inet_address.h"
#include "agent/base/journal.h"
#include "agent/base/logger.h"
#include "agent/base/record_buffer.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/temp_dir.h"

namespace {

using jx7::PeerCause;
using jx7::PeerLogBudget;
using jx7::PeerSender;

constexpr int kShare = PeerLogBudget::kLinesPerSender;
constexpr int kCap = PeerLogBudget::kLinesPerInterval;
constexpr std::int64_t kInterval = PeerLogBudget::kIntervalMillis;

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

PeerSender at(const char* text) { return PeerSender::address(net::InetAddress(tstring(text), 0)); }

class PeerLogBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.open(tstring(dir_.file("log##.txt").c_str()), TraceLog::kNumberedSet, 0, 2,
                          false, tstring()));
    log_.setPeerBudget(&budget_);
  }
  std::string text() {
    log_.flush();
    return jxtest::readFile(dir_.file("log00.txt"));
  }
  // `lines` numbered lines of `sender`, each naming its index.
  void lines(const PeerSender& sender, int lines, std::uint32_t number = 2001200) {
    PeerCause cause(sender);
    for (int i = 0; i < lines; ++i) {
      log_.log(number, (sender.text() + "#" + std::to_string(i) + "|").c_str());
    }
  }
  // The counts of all lines of counts in the log: the lines they stand for.
  std::uint64_t countedInLog() {
    const std::string log = text();
    std::uint64_t sum = 0;
    static const std::regex counts("U0200135[01] (\\d+)\\|");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), counts);
         it != std::sregex_iterator(); ++it) {
      sum += std::stoull((*it)[1]);
    }
    return sum;
  }

  jxtest::TempDir dir_;
  jxtest::FixedClock clock_;
  jx7::Logger log_{clock_};
  PeerLogBudget budget_{log_, &clock_};
};

TEST_F(PeerLogBudgetTest, ASendersFirstLinesAreWrittenTheRestCountedAtTheIntervalsEnd) {
  const PeerSender him = PeerSender::localUser(1001);
  lines(him, 50);
  // Another sender has a share of his own; what no peer causes is written.
  lines(PeerSender::localUser(1002), 3);
  for (int i = 0; i < 40; ++i) log_.trace("own line %d", i);
  std::string log = text();
  EXPECT_NE(log.find("local user 1001#0|"), std::string::npos);
  EXPECT_NE(log.find("local user 1001#" + std::to_string(kShare - 1) + "|"), std::string::npos);
  EXPECT_EQ(log.find("local user 1001#" + std::to_string(kShare) + "|"), std::string::npos);
  EXPECT_EQ(count(log, "local user 1002#"), 3);
  EXPECT_EQ(count(log, "own line "), 40);
  // Nothing is said before the interval ends.
  clock_.advanceMonotonic(kInterval - 1);
  budget_.endIntervals();
  EXPECT_EQ(count(text(), "U0200135"), 0);
  clock_.advanceMonotonic(1);
  budget_.endIntervals();
  log = text();
  EXPECT_NE(log.find("U02001350 " + std::to_string(50 - kShare) + "|local user 1001|10|"),
            std::string::npos)
      << log;
  EXPECT_EQ(count(log, "U02001350 "), 1);  // he alone had lines counted
  // A new interval: his first lines again.
  lines(him, 1);
  EXPECT_EQ(count(text(), "local user 1001#0|"), 2);
}

TEST_F(PeerLogBudgetTest, AnIPv6HostIsItsSlash64AnIPv4HostItsAddress) {
  // Two addresses of one /64 share a share; the next /64 and each IPv4
  // address (mapped or not) have their own.
  lines(at("2001:db8:1:2::10"), kShare / 2);
  lines(at("2001:db8:1:2:ffff::99"), kShare);
  lines(at("2001:db8:1:3::10"), kShare);
  lines(at("192.0.2.7"), kShare / 2);
  lines(at("::ffff:192.0.2.7"), kShare);
  lines(at("192.0.2.8"), kShare);
  clock_.advanceMonotonic(kInterval);
  budget_.endIntervals();
  const std::string log = text();
  EXPECT_NE(log.find("U02001350 " + std::to_string(kShare / 2) + "|2001:db8:1:2::/64|10|"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("U02001350 " + std::to_string(kShare / 2) + "|192.0.2.7|10|"),
            std::string::npos);
  EXPECT_EQ(count(log, "U02001350 "), 2);
  EXPECT_EQ(count(log, "2001:db8:1:3::/64#"), kShare);
  EXPECT_EQ(count(log, "192.0.2.8#"), kShare);
}

TEST_F(PeerLogBudgetTest, AllSendersTogetherHaveACapAndOneLineCountsWhatIsBeyondTheCountLines) {
  // 300 users of 5 lines each: within their shares, beyond the cap.
  constexpr int kUsers = 300;
  constexpr int kEach = 5;
  for (int u = 0; u < kUsers; ++u) lines(PeerSender::localUser(5000 + u), kEach);
  const std::string during = text();
  EXPECT_EQ(count(during, "- U02001200 "), kCap);
  clock_.advanceMonotonic(kInterval);
  budget_.endIntervals();
  const std::string log = text();
  // One line per sender whose lines were counted, as many as an interval
  // has; the rest in one line.
  EXPECT_EQ(count(log, "U02001350 "), PeerLogBudget::kCountLines);
  EXPECT_EQ(count(log, "U02001351 "), 1) << log;
  const int named = PeerLogBudget::kCountLines;
  const int counted = kUsers - kCap / kEach;
  EXPECT_NE(log.find("U02001351 " + std::to_string((counted - named) * kEach) + "|" +
                     std::to_string(counted - named) + "|10|" + std::to_string(kCap) + "|"),
            std::string::npos)
      << log;
  EXPECT_EQ(countedInLog(), static_cast<std::uint64_t>(kUsers * kEach - kCap));
}

TEST_F(PeerLogBudgetTest,
       ABurstEndingInsideItsIntervalIsCountedWithinTheIntervalAndOneTimerPeriod) {
  // The check timer's period; the burst lasts two seconds and ends, and no
  // further line comes.
  constexpr std::int64_t kPeriod = 1000;
  const std::int64_t start = clock_.monotonic;
  for (int i = 0; i < 20; ++i) {
    lines(at("198.51.100.4"), 10);
    clock_.advanceMonotonic(100);
  }
  std::int64_t said = -1;
  while (clock_.monotonic - start <= 3 * kInterval && said < 0) {
    clock_.advanceMonotonic(kPeriod);
    budget_.endIntervals();
    if (text().find("U02001350 ") != std::string::npos) said = clock_.monotonic - start;
  }
  ASSERT_GE(said, kInterval);
  EXPECT_LE(said, kInterval + kPeriod);
  EXPECT_NE(text().find("U02001350 " + std::to_string(200 - kShare) + "|198.51.100.4|10|"),
            std::string::npos);
}

TEST_F(PeerLogBudgetTest, ManySendersCostBoundedMemory) {
  // A /64 each (a host may hold many): 100,000 senders.
  char address[64];
  for (int i = 0; i < 100000; ++i) {
    std::snprintf(address, sizeof address, "2001:db8:%x:%x::1", i >> 16, i & 0xFFFF);
    lines(at(address), 1);
  }
  EXPECT_EQ(budget_.senders(), PeerLogBudget::kSenders);
  EXPECT_EQ(count(text(), "- U02001200 "), kCap);
  clock_.advanceMonotonic(kInterval);
  budget_.endIntervals();
  EXPECT_EQ(budget_.senders(), 0u);
  const std::string log = text();
  // Those followed are counted one by one, the rest together.
  constexpr int kNamed = PeerLogBudget::kCountLines;
  const int followed = static_cast<int>(PeerLogBudget::kSenders);
  EXPECT_NE(log.find("U02001351 " + std::to_string(100000 - kCap - kNamed) + "|at least " +
                     std::to_string(followed - kCap - kNamed + 1) + "|10|"),
            std::string::npos)
      << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  EXPECT_EQ(countedInLog(), static_cast<std::uint64_t>(100000 - kCap));
}

TEST_F(PeerLogBudgetTest, RefusedReportsHaveTheirOwnCountNamingTheLastJob) {
  const PeerSender him = PeerSender::localUser(1001);
  {
    PeerCause cause(him);
    for (int job = 1; job <= kShare + 7; ++job) {
      log_.log(PeerLogBudget::kReportRefused, (std::to_string(job) + "|local user 1001|").c_str());
    }
    log_.trace("free text of his");
  }
  EXPECT_EQ(count(text(), "U02001320 "), kShare);
  clock_.advanceMonotonic(kInterval);
  budget_.endIntervals();
  const std::string log = text();
  EXPECT_NE(log.find("U02001321 7|local user 1001|10|" + std::to_string(kShare + 7) + "|"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("U02001350 1|local user 1001|10|"), std::string::npos);
}

TEST_F(PeerLogBudgetTest, ANoticeIsHeldToTheCapNotToTheSendersShare) {
  const PeerSender him = PeerSender::localUser(1001);
  lines(him, kShare);
  EXPECT_FALSE(budget_.admit(him));
  EXPECT_TRUE(budget_.admitNotice(him));
  for (int u = 0; u < kCap; ++u) lines(PeerSender::localUser(7000 + u), 1);
  EXPECT_FALSE(budget_.admitNotice(him));
}

TEST_F(PeerLogBudgetTest, CausesNestAndFollowNoOtherThread) {
  const PeerSender him = at("203.0.113.9");
  {
    PeerCause cause(him);
    for (int i = 0; i < kShare; ++i) log_.trace("his %d", i);
    {
      // A cause without a sender lifts his (the budget's own lines, a
      // proven link's).
      PeerCause none{PeerSender{}};
      EXPECT_GT(log_.trace("not his"), 0);
    }
    EXPECT_EQ(log_.trace("his again"), 0);
    // Another thread has no cause of its own.
    std::thread([this] { EXPECT_GT(log_.trace("another thread"), 0); }).join();
  }
  EXPECT_FALSE(PeerCause::current().budgeted());
  EXPECT_EQ(text().find("his again"), std::string::npos);
}

// The bytes the log holds, and its lines.
struct Size {
  std::size_t bytes;
  int lines;
};

class PeerBytesTest : public PeerLogBudgetTest {
 protected:
  Size size() {
    const std::string log = text();
    return {log.size(), count(log, "\r\n")};
  }
  // A free text of `sender` that writes exactly `bytes` bytes (prefix, its
  // head and CR LF included): whether it was written.
  bool lineOf(const PeerSender& sender, std::size_t bytes) {
    constexpr std::size_t kFixed = 20 + 12 + 2;  // stamp, free text head, CR LF
    PeerCause cause(sender);
    return log_.trace("%s", std::string(bytes - kFixed, 'b').c_str()) != 0;
  }
};

constexpr std::size_t kHisBytes = PeerLogBudget::kBytesPerSender;
constexpr std::size_t kAllBytes = PeerLogBudget::kBytesPerInterval;

TEST_F(PeerBytesTest, ASendersLinesAreBoundedByTheirBytesToTheLimit) {
  const PeerSender him = PeerSender::localUser(1001);
  // Lines of 1,000 bytes: fewer than his share of lines, more than his bytes.
  const Size before = size();
  int written = 0;
  while (lineOf(him, 1000)) ++written;
  EXPECT_EQ(written, static_cast<int>(kHisBytes / 1000));
  // The rest of his bytes, to the byte: a line that needs one more is not
  // written, one that fits exactly is.
  const std::size_t left = kHisBytes - 1000 * static_cast<std::size_t>(written);
  EXPECT_FALSE(lineOf(him, left + 1));
  EXPECT_TRUE(lineOf(him, left));
  EXPECT_FALSE(lineOf(him, 34));
  EXPECT_EQ(size().bytes - before.bytes, kHisBytes);
  // Another sender has bytes of his own.
  EXPECT_TRUE(lineOf(PeerSender::localUser(1002), 1000));
  clock_.advanceMonotonic(kInterval);
  budget_.endIntervals();
  EXPECT_NE(text().find("U02001350 3|local user 1001|10|"), std::string::npos) << text();
  // A new interval: his bytes again.
  EXPECT_TRUE(lineOf(him, 1000));
}

TEST_F(PeerBytesTest, AllSendersTogetherAreBoundedByTheirBytesToTheLimit) {
  // Senders of two long lines each: within their shares of lines and bytes.
  const Size before = size();
  std::uint32_t uid = 5000;
  std::size_t total = 0;
  int refused = 0;
  for (; total + 1000 <= kAllBytes; ++uid) {
    for (int i = 0; i < 2 && total + 1000 <= kAllBytes; ++i) {
      ASSERT_TRUE(lineOf(PeerSender::localUser(uid), 1000));
      total += 1000;
    }
  }
  // The rest to the byte, then nothing more of anyone.
  const std::size_t left = kAllBytes - total;
  EXPECT_FALSE(lineOf(PeerSender::localUser(uid), left + 1));
  EXPECT_TRUE(lineOf(PeerSender::localUser(uid), left));
  for (int i = 0; i < 10; ++i) refused += lineOf(PeerSender::localUser(++uid), 34) ? 0 : 1;
  EXPECT_EQ(refused, 10);
  const Size after = size();
  EXPECT_EQ(after.bytes - before.bytes, kAllBytes);
  EXPECT_LE(after.lines - before.lines, kCap);
  // The count of all: one line per sender whose lines were counted.
  clock_.advanceMonotonic(kInterval);
  budget_.endIntervals();
  EXPECT_EQ(count(text(), "U02001350 1|"), 11) << text();
}

TEST_F(PeerBytesTest, TheTraceCopyTheForwardedLinesAndTheJournalGetNoMoreThanTheLog) {
  // Every copy of a line: the trace's, the lines forwarded to the server,
  // the journal's (warnings, in service mode).
  jx7::Logger trace(clock_);
  ASSERT_TRUE(trace.open(tstring(dir_.file("trace##.txt").c_str()), TraceLog::kNumberedSet, 0, 2,
                         false, tstring()));
  log_.setTraceLog(&trace);
  RecordBuffer forward(8192);
  log_.setForwardBuffer(&forward);
  log_.setForwardCap(0);
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0);
  jx7::Journal journal(clock_, pipe[1]);
  journal.setServiceMode(true);
  log_.setJournal(&journal);
  const Size before = size();
  {
    PeerCause cause(PeerSender::localUser(1001));
    for (int i = 0; i < 100; ++i)
      log_.trace(jx7::Priority::kWarning, "%04d%s", i, std::string(900, 'w').c_str());
  }
  const Size logged = {size().bytes - before.bytes, size().lines - before.lines};
  EXPECT_LE(logged.bytes, kHisBytes);
  EXPECT_EQ(logged.lines, static_cast<int>(kHisBytes / (20 + 12 + 904 + 2)));
  trace.flush();
  const std::string copied = jxtest::readFile(dir_.file("trace00.txt"));
  EXPECT_EQ(copied.size(), logged.bytes);
  EXPECT_EQ(static_cast<std::size_t>(log_.forwardedBytes()), logged.bytes);
  char said[65536];
  const ssize_t n = ::read(pipe[0], said, sizeof said);
  EXPECT_GT(n, 0);
  EXPECT_LE(static_cast<std::size_t>(n), logged.bytes);
  log_.setJournal(nullptr);
  log_.takeForwardBuffer();
  log_.setTraceLog(nullptr);
  ::close(pipe[0]);
  ::close(pipe[1]);
}

TEST_F(PeerBytesTest, APeersDumpShowsItsFirstBytesAndItsLengthAndIsChargedByItsRows) {
  // A frame's worth of bytes with no two equal rows.
  std::vector<unsigned char> frame(490000);
  for (std::size_t i = 0; i < frame.size(); ++i)
    frame[i] = static_cast<unsigned char>(i * 7 + i / 251);
  // The agent's own dump (no cause): whole.
  const Size start = size();
  ASSERT_GT(log_.dump("own frame", frame.data(), 4096), 0);
  const Size own = size();
  EXPECT_EQ(own.lines - start.lines, 1 + 4096 / 16);
  const std::string ownLog = text().substr(start.bytes);
  // His: the header names the whole length, a line says what is shown,
  // then the rows of the first bytes, as in the whole dump.
  const PeerSender him = at("198.51.100.9");
  {
    PeerCause cause(him);
    ASSERT_GT(log_.dump("his frame", frame.data(), static_cast<unsigned>(frame.size())), 0);
  }
  const Size his = size();
  const std::string hisLog = text().substr(own.bytes);
  constexpr unsigned kShown = PeerLogBudget::kDumpBytes;
  EXPECT_EQ(his.lines - own.lines, 2 + static_cast<int>(kShown / 16));
  EXPECT_LE(his.bytes - own.bytes, 2000u);
  EXPECT_NE(hisLog.find(", 00490000\r\n" + std::string(23, ' ') + "256 of 490000 bytes shown\r\n"),
            std::string::npos)
      << hisLog;
  const auto rows = [](const std::string& dump, std::size_t n) {
    const std::size_t first = dump.find("\r\n" + std::string(23, ' ') + "00000000");
    std::size_t end = first;
    for (std::size_t i = 0; i < n; ++i) end = dump.find("\r\n", end + 2);
    return dump.substr(first, end - first);
  };
  EXPECT_EQ(rows(hisLog, kShown / 16), rows(ownLog, kShown / 16));
  EXPECT_EQ(hisLog.find(std::string(23, ' ') + "00000100"), std::string::npos);
  // His next dumps: while his share holds a whole one; the rest of his
  // share takes lines, not a part of a dump.
  constexpr int kDumpLines = 2 + static_cast<int>(kShown / 16);
  int dumps = 1;
  {
    PeerCause cause(him);
    while (log_.dump("his frame", frame.data(), static_cast<unsigned>(frame.size())) > 0) ++dumps;
    EXPECT_GT(log_.trace("his line"), 0);
  }
  const Size after = size();
  EXPECT_LE(after.bytes - own.bytes, kHisBytes);
  EXPECT_LE(after.lines - own.lines, kShare);
  EXPECT_EQ(after.lines - own.lines, dumps * kDumpLines + 1);
  EXPECT_EQ(dumps, kShare / kDumpLines);
}

}  // namespace
