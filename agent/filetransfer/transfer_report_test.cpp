#include "agent/filetransfer/transfer_report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/filetransfer/status_store.h"
#include "agent/filetransfer/store_test_util.h"
#include "tests/support/fixed_clock.h"

namespace transfer_report_test {

using fttest::blockLines;
using fttest::FakeSession;
using fttest::le;
using fttest::StoreContext;

// A session whose store holds one record for `source`, with its report.
class Transfer {
 public:
  Transfer(StoreContext& agent, const std::string& content = "x", std::int32_t id = 1000) {
    source = agent.dir.file("source" + std::to_string(id) + ".bin");
    jxtest::writeFile(source, content);
    session.id = id;
    session.store.open(agent.storePath(id).c_str(), session, true, false);
    session.store.build(sys::Path(source.c_str()), "", false, false);
    session.store.load();
  }
  ft::Report& report() { return session.store.report(); }
  // Generates into an FTXWRITE of `capacity` bytes; its body, empty for 0.
  std::vector<std::uint8_t> generate(std::int32_t lastId, std::int32_t blockSize, bool final,
                                     std::size_t capacity = 32768) {
    std::vector<std::uint8_t> content(capacity);
    ft::Report::fillBlockHeader(content.data(), session);
    const int n = report().generate(content.data(), content.size(), lastId, blockSize, final);
    content.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return content;
  }
  // Empties the queue the open left (the opening lines): a block with last
  // id 1, which the server is then taken to have.
  void sendOpeningLines() { EXPECT_EQ(le(generate(0, 32000, true), 24, 4), 1); }

  std::string source;
  FakeSession session;
};

std::string text300(char c) { return std::string(300, c); }

TEST(TransferReportTest, BlocksTakeWhatFitsAndTheRestWaits) {
  StoreContext agent;
  Transfer t(agent);
  t.sendOpeningLines();
  for (const char c : {'a', 'b', 'c'}) t.report().write(63001, text300(c).c_str(), 0);
  const std::vector<std::uint8_t> block = t.generate(7, 1000, false);
  ASSERT_EQ(block.size(), 696u);  // 32 + 2 x (32 + 300)
  EXPECT_EQ(std::string(block.begin(), block.begin() + 8), "FTXWRITE");
  EXPECT_EQ(le(block, 16, 4), 1000);
  EXPECT_EQ(block[20], 'C');
  EXPECT_EQ(le(block, 24, 4), 8);
  EXPECT_EQ(le(block, 28, 4), 2);
  const auto lines = blockLines(block);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].number, 63001);
  EXPECT_EQ(lines[0].text, text300('a'));
  EXPECT_EQ(lines[1].text, text300('b'));
  EXPECT_EQ(le(block, 32 + 20, 4), 64);
  EXPECT_EQ(le(block, 32 + 332 + 20, 4), 396);
  EXPECT_EQ(t.report().queuedLines(), 1u);
  t.session.store.close();
}

TEST(TransferReportTest, ALineLargerThanAnEmptyBlockStaysQueued) {
  StoreContext agent;
  Transfer t(agent);
  t.sendOpeningLines();
  t.report().write(63001, text300('a').c_str(), 0);
  const std::vector<std::uint8_t> block = t.generate(1, 200, false);
  ASSERT_EQ(block.size(), 32u);
  EXPECT_EQ(le(block, 28, 4), 0);
  EXPECT_EQ(block[20], 'C');
  EXPECT_EQ(t.report().queuedLines(), 1u);
  // No room for the fixed part: nothing at all.
  EXPECT_TRUE(t.generate(2, 16, true).empty());
  EXPECT_EQ(t.report().queuedLines(), 1u);
  t.session.store.close();
}

TEST(TransferReportTest, AnOlderLastIdGetsTheSameBlockAgain) {
  StoreContext agent;
  Transfer t(agent);
  t.report().write(63001, "first|", 0);
  const std::vector<std::uint8_t> block = t.generate(4, 32000, true);
  ASSERT_FALSE(block.empty());
  EXPECT_EQ(le(block, 24, 4), 5);
  t.report().write(63001, "second|", 0);
  EXPECT_EQ(t.generate(4, 0, true), block);  // not yet taken
  EXPECT_EQ(t.generate(3, 0, true), block);
  const std::vector<std::uint8_t> next = t.generate(5, 0, true);
  EXPECT_EQ(le(next, 24, 4), 6);
  const auto lines = blockLines(next);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "second|");
  t.session.store.close();
}

TEST(TransferReportTest, APartBlockWaitsForTheNextCall) {
  StoreContext agent;
  Transfer t(agent);
  t.report().write(63001, "one|", 0);
  EXPECT_TRUE(t.generate(0, 32000, false).empty());  // saved
  EXPECT_TRUE(t.report().hasSavedBlock());
  t.report().write(63001, "two|", 0);
  const std::vector<std::uint8_t> block = t.generate(0, 0, false);
  const auto lines = blockLines(block);
  ASSERT_GE(lines.size(), 3u);  // the opening lines, one, two
  EXPECT_EQ(lines[lines.size() - 2].text, "one|");
  EXPECT_EQ(lines.back().text, "two|");
  EXPECT_FALSE(t.report().hasSavedBlock());
  // Not connected: nothing, and the queue stays.
  t.report().write(63001, "three|", 0);
  agent.context->connected = false;
  EXPECT_TRUE(t.generate(1, 0, true).empty());
  EXPECT_EQ(t.report().queuedLines(), 1u);
  t.session.store.close();
}

// The file holds every line; a reload queues all of them again and the block
// that empties the queue says the report is complete.
TEST(TransferReportTest, ReloadQueuesEveryLineAndEndsWithE) {
  StoreContext agent;
  {
    Transfer t(agent);
    t.sendOpeningLines();
    t.report().write(63001, "a|", 0);
    t.report().write(63002, nullptr, 0);
    t.session.store.close();
  }
  const fttest::ReportFile file = fttest::readReportFile(agent.reportPath(1000));
  EXPECT_EQ(file.magic, 0xCAFEBABE);
  EXPECT_EQ(file.version, 3);
  EXPECT_EQ(file.id, 1000);
  EXPECT_EQ(file.dataOffset, 32);
  EXPECT_EQ(file.status, 0);
  std::int64_t bytes = 0;
  for (const auto& line : file.lines) bytes += 4 + 32 + static_cast<std::int64_t>(line.text.size());
  EXPECT_EQ(file.dataLength, bytes);
  const std::vector<fttest::ReportLine> expected = {
      {11124, "/src/*.txt|"},
      {11125, agent.dir.file("source1000.bin") + "|"},
      {11126, "1|"},
      {63001, "a|"},
      {63002, ""},
  };
  ASSERT_EQ(file.lines.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(file.lines[i].number, expected[i].number) << i;
    EXPECT_EQ(file.lines[i].text, expected[i].text) << i;
  }

  FakeSession again;
  again.store.open(agent.storePath(1000).c_str(), again, false, true);
  again.store.load();
  EXPECT_EQ(fttest::readReportFile(agent.reportPath(1000)).status, 1);
  std::vector<std::uint8_t> content(32768);
  ft::Report::fillBlockHeader(content.data(), again);
  const int n = again.store.report().generate(content.data(), 100, 0, 100, false);
  ASSERT_GT(n, 0);
  content.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(content[20], 'C');  // more lines wait
  std::vector<std::uint8_t> rest(32768);
  ft::Report::fillBlockHeader(rest.data(), again);
  const int m = again.store.report().generate(rest.data(), rest.size(), 1, 32000, true);
  ASSERT_GT(m, 0);
  rest.resize(static_cast<std::size_t>(m));
  EXPECT_EQ(rest[20], 'E');
  auto lines = blockLines(content);
  for (const auto& line : blockLines(rest)) lines.push_back(line);
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i].text, expected[i].text);
  // A later line goes behind the reloaded ones.
  again.store.report().write(63003, nullptr, 1);
  again.store.close();
  const fttest::ReportFile after = fttest::readReportFile(agent.reportPath(1000));
  ASSERT_EQ(after.lines.size(), expected.size() + 1);
  EXPECT_EQ(after.lines.back().number, 63003);
  EXPECT_EQ(after.status, 1);
}

TEST(TransferReportTest, SuppressedLinesAreNotStoredButSetTheStatus) {
  StoreContext agent;
  Transfer t(agent);
  const std::size_t before = fttest::readReportFile(agent.reportPath(1000)).lines.size();
  t.session.suppressed = true;
  t.report().write(63001, "hidden|", 1);
  fttest::ReportFile file = fttest::readReportFile(agent.reportPath(1000));
  EXPECT_EQ(file.lines.size(), before);
  EXPECT_EQ(file.status, 1);
  t.report().write(t.session.store.findRecord(0));
  file = fttest::readReportFile(agent.reportPath(1000));
  EXPECT_EQ(file.lines.size(), before);
  EXPECT_EQ(file.status, 0);
  t.session.store.close();
}

TEST(TransferReportTest, RecordLines) {
  StoreContext agent;
  Transfer t(agent, std::string(2048, 'z'));
  ft::StatusStore& store = t.session.store;
  const ft::StatusRecord r = store.findRecord(0);
  struct Case {
    char status;
    std::int64_t destinationSize;
    std::int32_t seconds;
    const char* name;
    bool text;
    std::int32_t number;
    std::string line;
  };
  const std::string src = t.source;
  const Case cases[] = {
      {'C', 2048, 45, "dst.bin", false, 11133, "dst.bin|2048|0|" + src + "|00:00:45|"},
      {'C', 2048, 3723, nullptr, true, 11133, "dst.bin|2048|12|" + src + "|01:02:03|"},
      {'E', 10, 360000, nullptr, false, 11134, "dst.bin|10|0|" + src + "|100:00:00|"},
      {'E', 0, 0, nullptr, true, 11134, "dst.bin|0|0|" + src + "|00:00:00|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    r.setStatus(c.status);
    r.setDestinationSize(c.destinationSize);
    r.setRecords(12);
    r.setSourceTime(1000000);
    r.setDestinationTime(c.seconds == 0 ? 0 : 1000000 + c.seconds);
    if (c.name != nullptr) store.writeDestinationName(r, c.name, 0);
    const ft::Report::Line line = t.report().formatRecord(r, c.text);
    EXPECT_EQ(line.number, c.number);
    EXPECT_EQ(std::string(line.text.c_str()), c.line);
  }
  // A failed record without data counts no records.
  EXPECT_EQ(r.records(), 0);

  // The record's line and its message with the insert.
  t.sendOpeningLines();
  r.setStatus('E');
  r.setMessageNumber(63025);
  store.writeMessageInsert(r, "1000|reason|", 0);
  store.reportRecord(r);
  const std::vector<std::uint8_t> block = t.generate(1, 32000, true);
  const auto lines = blockLines(block);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].number, 11134);
  EXPECT_EQ(lines[1].number, 63025);
  EXPECT_EQ(lines[1].text, "1000|reason|");
  EXPECT_NE(r.destinationTime(), 0);
  t.session.store.close();
}

TEST(TransferReportTest, MissingNamesInRecordLines) {
  StoreContext agent;
  // The message library has the text that stands for a missing name.
  const std::string msl = agent.dir.file("ft.msl");
  jxtest::writeFile(msl, "00063015EI(no name)\n");
  agent.context->messages.load(tstring(msl.c_str()), "E", jx7::MessageFile::kFull);
  Transfer t(agent);
  const ft::StatusRecord r = t.session.store.findRecord(0);
  r.setStatus('C');
  EXPECT_EQ(std::string(t.report().formatRecord(r, false).text.c_str()),
            "(no name)|0|0|" + t.source + "|00:00:00|");
  t.session.store.close();
}

// Once at first, then periodically; the task sends only what waits or is due.
TEST(TransferReportTest, TaskAndSchedule) {
  jxtest::FixedClock clock;
  jxtest::InstalledClock installed(clock);
  StoreContext agent(60);
  Transfer t(agent);
  FakeSession& s = t.session;
  ft::ReportTask& task = *t.report().task();
  // Before the server's first request nothing is sent.
  task.run();
  EXPECT_TRUE(agent.takeQueued().empty());
  t.report().write(63001, "one|", 0);
  EXPECT_TRUE(t.generate(0, 32000, false).empty());  // the server's request: saved
  s.store.statistic().setState('C', 0, nullptr);
  task.run();  // a saved block and the transfer not running: sent
  auto queued = agent.takeQueued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(blockLines(queued[0]).back().text, "one|");

  // Scheduled on the module timer: periodic runs at the next call.
  t.report().write(63001, "two|", 0);
  s.active = false;
  t.report().scheduleNextReport(true);
  clock.elapse(60000);
  s.timer.runDueTasks();
  queued = agent.takeQueued();
  ASSERT_EQ(queued.size(), 1u);
  // The server has not confirmed the block before: it comes again.
  EXPECT_EQ(blockLines(queued[0]).back().text, "one|");
  s.lastId = 1;
  t.report().scheduleNextReport(false);
  s.timer.runDueTasks();
  EXPECT_TRUE(agent.takeQueued().empty());  // once, 60 seconds from now
  clock.elapse(60000);
  s.timer.runDueTasks();
  queued = agent.takeQueued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(blockLines(queued[0]).back().text, "two|");
  clock.elapse(60000);
  s.timer.runDueTasks();
  EXPECT_TRUE(agent.takeQueued().empty());
  s.store.close();
  EXPECT_FALSE(s.timer.cancel(&task));  // the close took it off
}

// A session thread that reschedules while the loop's timer runs the report
// task: the two locks are never taken in opposite order.
TEST(TransferReportTest, ReschedulingWhileTheTimerRunsTheTask) {
  jxtest::FixedClock clock;
  jxtest::InstalledClock installed(clock);
  StoreContext agent(1);
  Transfer t(agent);
  FakeSession& s = t.session;
  t.generate(0, 32000, true);
  s.active = false;
  std::atomic<bool> done{false};
  std::thread session([&] {
    for (int i = 0; i < 2000; ++i) {
      t.report().write(63001, "line|", 0);
      t.report().scheduleNextReport(i % 2 == 0);
    }
    done = true;
  });
  while (!done) {
    clock.elapse(1000);
    s.timer.runDueTasks();
  }
  session.join();
  agent.takeQueued();
  s.store.close();
}

}  // namespace transfer_report_test
