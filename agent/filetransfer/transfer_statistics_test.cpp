#include "agent/filetransfer/transfer_statistics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "agent/filetransfer/status_store.h"
#include "agent/filetransfer/store_test_util.h"
#include "tests/support/fixed_clock.h"

namespace transfer_statistics_test {

using fttest::FakeSession;
using fttest::le;
using fttest::StoreContext;
using Counter = ft::Statistic::Counter;

// FTXSTA as its layout gives it (offsets from the start of the message).
struct Ftxsta {
  explicit Ftxsta(const std::vector<std::uint8_t>& m) : bytes(m) {}
  std::int64_t at(std::size_t offset, std::size_t width) const { return le(bytes, offset, width); }
  std::string name() const { return std::string(bytes.begin(), bytes.begin() + 8); }
  std::string version() const { return std::string(bytes.begin() + 8, bytes.begin() + 10); }
  std::int64_t headerA() const { return at(10, 2); }
  std::int64_t headerB() const { return at(12, 4); }
  std::int64_t id() const { return at(16, 4); }
  std::int64_t filesTotal() const { return at(20, 4); }
  std::int64_t filesSent() const { return at(24, 4); }
  std::int64_t fileSize() const { return at(32, 8); }
  char status() const { return static_cast<char>(bytes.at(40)); }
  std::int64_t dirTotal() const { return at(44, 4); }
  std::int64_t sentSize() const { return at(48, 8); }
  std::int64_t count() const { return at(72, 4); }
  std::int64_t year() const { return at(80, 2); }
  std::int64_t second() const { return at(90, 2); }
  std::int64_t mslNo() const { return at(104, 4); }
  std::int64_t mslDist() const { return at(108, 4); }
  std::int64_t mslLen() const { return at(112, 4); }
  std::vector<std::uint8_t> bytes;
};

// A session with a store over three files and a directory, loaded.
class Transfer {
 public:
  explicit Transfer(StoreContext& agent, std::int32_t id = 1000) {
    root = agent.dir.file("src" + std::to_string(id));
    EXPECT_EQ(std::system(("mkdir -p " + root + "/sub").c_str()), 0);
    jxtest::writeFile(root + "/one", std::string(100, '1'));
    jxtest::writeFile(root + "/two", std::string(20, '2'));
    jxtest::writeFile(root + "/sub/three", std::string(3, '3'));
    session.id = id;
    session.a = 3;
    session.b = 77;
    session.directories = true;
    session.store.open(agent.storePath(id).c_str(), session, true, false);
    session.store.build(sys::Path(root.c_str()), "", true, true);
    session.store.load();
    session.store.statistic().initialize(session);
  }
  std::string root;
  FakeSession session;
};

TEST(TransferStatisticsTest, MessagesCountAndCarryTheText) {
  StoreContext agent;
  Transfer t(agent);
  ft::Statistic& statistic = t.session.store.statistic();
  EXPECT_EQ(statistic.state(), 'S');
  statistic.setState('R', 0, nullptr);

  const Ftxsta first(statistic.toMessage());
  ASSERT_EQ(first.bytes.size(), 120u);
  EXPECT_EQ(first.name(), "FTXSTA  ");
  EXPECT_EQ(first.version(), "01");
  EXPECT_EQ(first.headerA(), 3);
  EXPECT_EQ(first.headerB(), 77);
  EXPECT_EQ(first.id(), 1000);
  EXPECT_EQ(first.count(), 1);
  EXPECT_EQ(first.filesTotal(), 3);
  EXPECT_EQ(first.dirTotal(), 1);
  EXPECT_EQ(first.fileSize(), 123);
  EXPECT_EQ(first.status(), 'R');
  EXPECT_EQ(first.mslDist(), 0);
  EXPECT_EQ(first.mslLen(), 0);
  EXPECT_EQ(Ftxsta(statistic.toMessage()).count(), 2);

  statistic.setError(63025, "abc");
  EXPECT_EQ(statistic.getLength(), 124u);
  std::vector<std::uint8_t> buffer(200, 0xEE);
  ASSERT_EQ(statistic.toBytes(buffer.data(), buffer.size()), 124u);
  buffer.resize(124);
  const Ftxsta third(buffer);
  EXPECT_EQ(third.count(), 3);
  EXPECT_EQ(third.mslNo(), 63025);
  EXPECT_EQ(third.mslLen(), 4);
  EXPECT_EQ(third.mslDist(), 120);
  EXPECT_EQ(std::string(buffer.begin() + 120, buffer.end()), std::string("abc\0", 4));
  std::vector<std::uint8_t> small(123);
  EXPECT_THROW(statistic.toBytes(small.data(), small.size()), OutOfBoundsException);

  // A text longer than the area is cut to 1023 bytes and the NUL.
  statistic.setError(2000142, std::string(2000, 'x').c_str());
  const Ftxsta cut(statistic.toMessage());
  ASSERT_EQ(cut.bytes.size(), 120u + 1024u);
  EXPECT_EQ(cut.mslLen(), 1024);
  EXPECT_EQ(cut.bytes.back(), 0);
  EXPECT_EQ(cut.bytes[120 + 1022], 'x');
  statistic.setError(0, nullptr);
  EXPECT_EQ(statistic.getLength(), 120u);
  t.session.store.close();
}

TEST(TransferStatisticsTest, StatesStampTheEndTimeButRunning) {
  jxtest::FixedClock clock;  // 2024-03-05 14:07:09 UTC
  jxtest::InstalledClock installed(clock);
  StoreContext agent;
  Transfer t(agent);
  ft::Statistic& statistic = t.session.store.statistic();
  statistic.setState('R', 0, nullptr);
  EXPECT_EQ(Ftxsta(statistic.toMessage()).year(), 0);
  statistic.setState('E', 63025, "1000|");
  const Ftxsta failed(statistic.toMessage());
  EXPECT_EQ(failed.year(), 2024);
  EXPECT_EQ(failed.second(), 9);
  EXPECT_EQ(failed.status(), 'E');
  clock.advance(5000);
  statistic.setState('R', 0, nullptr);
  EXPECT_EQ(Ftxsta(statistic.toMessage()).second(), 9);
  t.session.store.close();
}

// The final message reports the confirmed sizes; the store keeps the sources'.
TEST(TransferStatisticsTest, FinalMessageCarriesTheDestinationSizes) {
  StoreContext agent;
  Transfer t(agent);
  ft::StatusStore& store = t.session.store;
  store.findRecord(0).setDestinationSize(10);
  store.findRecord(1).setDestinationSize(20);
  store.findRecord(3).setDestinationSize(3);
  store.statistic().set(Counter::kSentSize, 5000);
  store.statistic().setState('F', 0, nullptr);
  std::unique_ptr<jx7::LogicalPacket> packet(store.newStatisticMessage(true));
  ASSERT_TRUE(packet);
  EXPECT_STREQ(packet->serverName, "*SERVER");
  EXPECT_EQ(std::string(packet->routineName, 8), "JPEXEC_R");
  EXPECT_EQ(std::string(packet->callBackRoutineName, 7), "JXFTXEX");
  const Ftxsta final(std::vector<std::uint8_t>(packet->contentBytes(),
                                               packet->contentBytes() + packet->contentSize()));
  EXPECT_EQ(final.sentSize(), 33);
  EXPECT_EQ(final.fileSize(), 33);
  EXPECT_EQ(store.statistic().get(Counter::kFileSize), 123);
  EXPECT_EQ(store.statistic().get(Counter::kSentSize), 5000);
  store.close();
}

// Whatever the state, the task's FTXSTA says as sent what the partner
// confirmed, never the bytes read (those may not have arrived), counted as
// file_size counts the total, by the sources: a completed file whole (its
// destination may be longer: text with CR LF), a file under way up to the
// restart point the partner confirmed (not one it asked to have again, 'R').
// A finished transfer says the destination sizes in both.
TEST(TransferStatisticsTest, TheTaskSendsOnlyTheConfirmedSizes) {
  StoreContext agent;
  Transfer t(agent);
  FakeSession& s = t.session;
  ft::StatusStore& store = s.store;
  store.findRecord(0).setStatus('C');
  store.findRecord(0).setDestinationSize(130);
  const ft::RestartPoint point{15, {}};
  store.findRecord(1).setSourceRestart(point);
  store.findRecord(1).setDestinationRestart({19, {}});
  store.findRecord(3).setSourceRestart({2, {}});
  store.findRecord(3).setDestinationRestart({2, {}});
  store.findRecord(3).setStatus('R');
  store.statistic().set(Counter::kSentSize, 5000);
  s.finished = true;
  ft::StatisticTask task(s);
  using Sizes = std::pair<std::int64_t, std::int64_t>;  // sent_size, file_size
  const auto sent = [&](char state) {
    store.statistic().setState(state, 0, nullptr);
    task.run();
    const auto queued = agent.takeQueued();
    EXPECT_EQ(queued.size(), 1u);
    const Ftxsta m(queued.at(0));
    EXPECT_EQ(m.status(), state);
    return Sizes(m.sentSize(), m.fileSize());
  };
  for (const char state : {'R', 'E', 'C'}) {
    SCOPED_TRACE(state);
    EXPECT_EQ(sent(state), Sizes(100 + 15, 123));
  }
  EXPECT_EQ(sent('F'), Sizes(130, 130));
  // A point beyond the file (it grew while it was read) counts the file.
  store.findRecord(1).setSourceRestart({5000, {}});
  EXPECT_EQ(sent('R'), Sizes(100 + 20, 123));
  EXPECT_EQ(store.statistic().get(Counter::kSentSize), 5000);
  store.close();
}

TEST(TransferStatisticsTest, TaskCorrectsCancelledAndLogsFailureOnce) {
  StoreContext agent;
  Transfer t(agent);
  FakeSession& s = t.session;
  ft::StatisticTask task(s);
  // Rebuilt from the store and not yet started: nothing the server takes.
  task.run();
  EXPECT_TRUE(agent.takeQueued().empty());

  s.store.statistic().setState('C', 0, nullptr);
  task.run();
  s.finished = true;
  task.run();
  auto queued = agent.takeQueued();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(Ftxsta(queued[0]).status(), 'R');  // cancelled, but not yet finished
  EXPECT_EQ(Ftxsta(queued[1]).status(), 'C');
  EXPECT_EQ(s.store.statistic().state(), 'C');

  s.store.statistic().setState('E', 63025, "1000|");
  task.run();
  task.run();
  queued = agent.takeQueued();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(Ftxsta(queued[1]).status(), 'E');
  const std::string log = agent.logText();
  const std::size_t first = log.find("U00011409 1000");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("U00011409 1000", first + 1), std::string::npos);

  s.marked = true;
  task.run();
  EXPECT_TRUE(agent.takeQueued().empty());
  s.store.close();
}

// A reloaded store keeps its counters, shows 'S' until the next state and
// remembers the state it held.
TEST(TransferStatisticsTest, ReloadKeepsTheCounters) {
  StoreContext agent;
  {
    Transfer t(agent);
    ft::Statistic& statistic = t.session.store.statistic();
    statistic.set(Counter::kFilesSent, 2);
    statistic.add(Counter::kSentSize, 120);
    statistic.add(Counter::kSentSize, 3);
    statistic.setState('F', 0, nullptr);
    t.session.store.close();
  }
  FakeSession again;
  again.a = 9;
  again.store.open(agent.storePath(1000).c_str(), again, false, true);
  again.store.load();
  const ft::Statistic& statistic = again.store.statistic();
  EXPECT_EQ(again.store.storedState(), 'F');
  EXPECT_EQ(statistic.state(), 'S');
  EXPECT_EQ(statistic.get(Counter::kFilesSent), 2);
  EXPECT_EQ(statistic.get(Counter::kSentSize), 123);
  EXPECT_EQ(statistic.get(Counter::kFilesTotal), 3);
  const Ftxsta message(again.store.statistic().toMessage());
  EXPECT_EQ(message.headerA(), 9);
  EXPECT_EQ(message.headerB(), 77);  // kept: the new session has none
  again.store.close();
}

// A store whose text length says more than its area holds: the message
// carries the area, cut, its last byte the NUL; nothing past it is read.
TEST(TransferStatisticsTest, StoredTextLongerThanItsArea) {
  StoreContext agent;
  {
    Transfer t(agent);
    t.session.store.close();
  }
  std::string bytes = jxtest::readFile(agent.storePath(1000));
  for (int i = 0; i < 4; ++i) bytes[1056 + 112 + i] = static_cast<char>((2000 >> (8 * i)) & 0xFF);
  bytes.replace(1176, 1024, std::string(1024, 'y'));
  jxtest::writeFile(agent.storePath(1000), bytes);
  FakeSession again;
  again.store.open(agent.storePath(1000).c_str(), again, false, true);
  again.store.load();
  EXPECT_EQ(again.store.statistic().getLength(), 120u + 1024u);
  const Ftxsta message(again.store.statistic().toMessage());
  ASSERT_EQ(message.bytes.size(), 120u + 1024u);
  EXPECT_EQ(message.mslLen(), 1024);
  EXPECT_EQ(message.mslDist(), 120);
  EXPECT_EQ(message.bytes[120 + 1022], 'y');
  EXPECT_EQ(message.bytes.back(), 0);
  again.store.close();
}

}  // namespace transfer_statistics_test
