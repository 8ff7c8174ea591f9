// The session messages: what the builders write is read back by an
// independent reader (testdata/session_layout.py, Python struct from the
// layout tables), and agrees with the message table; the FTXQUIT reader
// never reads past a message, however its counts, positions and lengths
// lie (hostile messages written here at offsets spelt out).
#include "agent/filetransfer/session_messages.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/core/context_test_util.h"
#include "shared-c/msgconv.h"
#include "tests/support/temp_dir.h"

namespace sessionmsgtest {

constexpr ft::SessionIds kIds{7, 99, 4711};

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

void put(std::vector<std::uint8_t>& m, std::size_t at, std::int64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) m[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// An FTXQUIT of `size` bytes with the count given; records are the caller's.
std::vector<std::uint8_t> quit(std::size_t size, std::int32_t count) {
  std::vector<std::uint8_t> m(size, 0);
  const std::string head = "FTXQUIT 01";
  std::copy(head.begin(), head.end(), m.begin());
  put(m, 16, 4711, 4);
  put(m, 20, count, 4);
  return m;
}

// A record at `at`: file id, status 'A', and the three (dist, len) pairs.
void record(std::vector<std::uint8_t>& m, std::size_t at, std::int32_t id,
            std::array<std::int32_t, 6> parts = {}) {
  put(m, at, id, 4);
  m[at + 4] = 'A';
  const std::size_t fields[6] = {16, 20, 28, 32, 36, 40};
  for (int i = 0; i < 6; ++i) put(m, at + fields[i], parts[i], 4);
}

std::vector<ft::QuitRecordView> readAll(const std::vector<std::uint8_t>& m, bool* truncated) {
  // An exact-size copy: the sanitizer sees any read past the end.
  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[m.size()]);
  std::copy(m.begin(), m.end(), exact.get());
  ft::QuitReader reader({exact.get(), m.size()});
  std::vector<ft::QuitRecordView> out;
  ft::QuitRecordView v;
  while (reader.next(v)) {
    for (auto part : {v.fileName, v.insert, v.restartInfo}) {
      // Every byte of a part lies inside the message.
      volatile std::uint8_t sum = 0;
      for (std::uint8_t b : part) sum = static_cast<std::uint8_t>(sum + b);
      (void)sum;
    }
    out.push_back(v);
  }
  *truncated = reader.truncated();
  return out;
}

}  // namespace sessionmsgtest

using sessionmsgtest::kIds;

TEST(SessionMessages, LayoutsReadByAnIndependentReader) {
  jxtest::TempDir dir;
  auto write = [&](const std::string& name, std::span<const std::uint8_t> b) {
    jxtest::writeFile(dir.file(name), std::string(b.begin(), b.end()));
  };
  for (int count : {0, 1, 3}) {
    ft::QuitBuilder q(kIds);
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(q.add({.fileId = 100 + i, .status = 'C', .fileSize = 1000 * i}));
    }
    write("quit" + std::to_string(count) + ".bin", q.finish(true));
  }
  ft::QuitBuilder names(kIds);
  ASSERT_TRUE(names.add({.fileId = 1, .status = 'C', .fileName = "first/name/20bytes.a"}));
  ASSERT_TRUE(names.add({.fileId = 2, .status = 'A', .fileName = "secnd/name/20bytes.b"}));
  write("quit_names.bin", names.finish(false));

  ft::RestartPoint point{1234567890123, {}};
  for (int i = 0; i < 16; ++i) point.digest[i] = static_cast<std::uint8_t>(i);
  const std::vector<std::uint8_t> info = ft::buildRestartInfo(&point, nullptr);
  ft::QuitBuilder parts(kIds);
  ASSERT_TRUE(parts.add({.fileId = 5,
                         .status = 'E',
                         .messageId = 63009,
                         .fileName = "dir/a.txt",
                         .insert = "x|y|z|",
                         .restartInfo = info}));
  write("quit_parts.bin", parts.finish(true));

  for (std::size_t n : {std::size_t{1}, ft::kDataMaxPayload}) {
    std::vector<std::uint8_t> payload(n);
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    write("data" + std::to_string(n) + ".bin", ft::buildData(kIds, payload));
  }
  write("end.bin", ft::buildEnd(kIds, ft::kEndCancelled));
  write("endq.bin", ft::buildEndQ(kIds));

  const std::string command = "/usr/bin/python3 " + jxtest::sourceDir() +
                              "/agent/filetransfer/testdata/session_layout.py " + dir.path();
  EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(SessionMessages, BuiltMessagesConvertCleanlyThroughTheMessageTable) {
  const std::vector<std::uint8_t> info = ft::buildRestartInfo(nullptr, nullptr);
  ft::QuitBuilder q(kIds);
  ASSERT_TRUE(q.add({.fileId = 1, .status = 'C', .fileSize = 10, .fileName = "a/b"}));
  ASSERT_TRUE(q.add({.fileId = 2, .status = 'E', .messageId = 11, .insert = "why|"}));
  ASSERT_TRUE(q.add({.fileId = 3, .status = 'A', .fileName = "c", .restartInfo = info}));
  const auto quit = q.finish(true);
  std::vector<std::vector<std::uint8_t>> messages = {
      {quit.begin(), quit.end()},
      ft::buildData(kIds, sessionmsgtest::bytes("compressed")),
      ft::buildEnd(kIds, 0),
      ft::buildEndQ(kIds),
  };
  for (auto& m : messages) {
    SCOPED_TRACE(std::string(m.begin(), m.begin() + 8));
    MsgConvError error;
    EXPECT_EQ(ToLAN(m.data(), m.size(), nullptr, kMsgConvScratch, &error), kMsgConvDone);
    EXPECT_EQ(ToHOST(m.data(), m.size(), nullptr, kMsgConvScratch, &error), kMsgConvDone);
    EXPECT_TRUE(error.warnings.empty());
  }
}

TEST(SessionMessages, BuiltConfirmationsReadBack) {
  ft::RestartPoint delivered{4096, {}};
  ft::RestartPoint own{2048, {}};
  delivered.digest.fill(0xAB);
  own.digest.fill(0x11);
  const std::vector<std::uint8_t> info = ft::buildRestartInfo(&delivered, &own);
  ft::QuitBuilder q(kIds);
  ASSERT_TRUE(q.add({.fileId = -1, .status = 'C', .messageId = -1, .fileName = "dir"}));
  ASSERT_TRUE(q.add({.fileId = 9,
                     .status = 'A',
                     .fileSize = 1LL << 40,
                     .fileName = "dir/big",
                     .insert = "i|",
                     .restartInfo = info}));
  ASSERT_TRUE(q.add({.fileId = 10, .status = 'R'}));
  const auto m = q.finish(true);
  ft::QuitReader reader(m);
  ASSERT_TRUE(reader.valid());
  EXPECT_EQ(reader.transferId(), 4711);
  EXPECT_EQ(reader.count(), 3);
  EXPECT_TRUE(reader.last());
  ft::QuitRecordView v;
  ASSERT_TRUE(reader.next(v));
  EXPECT_EQ(v.fileId, -1);
  EXPECT_EQ(v.messageId, -1);
  EXPECT_EQ(std::string(v.fileName.begin(), v.fileName.end()), "dir");
  ASSERT_TRUE(reader.next(v));
  EXPECT_EQ(v.status, 'A');
  EXPECT_EQ(v.fileSize, 1LL << 40);
  EXPECT_EQ(std::string(v.insert.begin(), v.insert.end()), "i|");
  const auto slots = ft::readRestartInfo(v.restartInfo);
  ASSERT_TRUE(slots.has_value());
  EXPECT_EQ(slots->delivered, delivered);
  EXPECT_EQ(slots->own, own);
  ASSERT_TRUE(reader.next(v));
  EXPECT_EQ(v.status, 'R');
  EXPECT_TRUE(v.fileName.empty() && v.insert.empty() && v.restartInfo.empty());
  EXPECT_FALSE(reader.next(v));
  EXPECT_FALSE(reader.truncated());
}

TEST(SessionMessages, AConfirmationBeyondTheCapacityIsNotAdded) {
  ft::QuitBuilder q(kIds, 32 + 48 + 10);
  ASSERT_TRUE(q.add({.fileId = 1, .fileName = "0123456789"}));
  const std::vector<std::uint8_t> before(q.finish(false).begin(), q.finish(false).end());
  EXPECT_FALSE(q.add({.fileId = 2}));
  EXPECT_EQ(q.count(), 1);
  const auto after = q.finish(false);
  EXPECT_EQ(std::vector<std::uint8_t>(after.begin(), after.end()), before);
  q.clear();
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.finish(true).size(), 32u);
}

TEST(SessionMessages, AnFtxQuitReaderStopsAtTheFirstRecordThatDoesNotFit) {
  using sessionmsgtest::quit;
  using sessionmsgtest::record;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> message;
    std::size_t read;
    bool truncated;
  };
  std::vector<Case> cases;
  {
    // Three announced, two there.
    auto m = quit(32 + 2 * 48, 3);
    record(m, 32, 1);
    record(m, 80, 2);
    cases.push_back({"count beyond the records", m, 2, true});
  }
  {
    auto m = quit(32 + 48 + 4, 1);
    record(m, 32, 1, {80, 5, 0, 0, 0, 0});  // the name runs one byte past the end
    cases.push_back({"name past the end", m, 0, true});
  }
  {
    auto m = quit(32 + 48 + 4, 1);
    record(m, 32, 1, {0, 0, -8, 4, 0, 0});
    cases.push_back({"negative position", m, 0, true});
  }
  {
    auto m = quit(32 + 48 + 4, 1);
    record(m, 32, 1, {0, 0, 0, 0, 80, -1});
    cases.push_back({"negative length", m, 0, true});
  }
  {
    auto m = quit(32 + 48, 1);
    record(m, 32, 1, {0x7FFFFFF0, 0x7FFFFFF0, 0, 0, 0, 0});
    cases.push_back({"position and length that overflow 32 bits", m, 0, true});
  }
  {
    // A first record whose parts claim the whole rest: the second record's
    // fixed part would begin past the end.
    auto m = quit(32 + 48 + 48, 2);
    record(m, 32, 1, {32, 48, 32, 48, 0, 0});
    record(m, 80, 2);
    cases.push_back({"parts that swallow the next record", m, 1, true});
  }
  cases.push_back({"negative count", quit(32 + 48, -1), 0, true});
  cases.push_back({"huge count, no records", quit(32, 0x7FFFFFFF), 0, true});
  cases.push_back({"count 0", quit(32 + 48, 0), 0, false});
  {
    auto m = quit(32 + 48 + 3, 1);
    record(m, 32, 1, {0x7FFFFFFF, 0, 1000000, 0, -5, 0});  // zero lengths lie anywhere
    cases.push_back({"absent parts", m, 1, false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool truncated = false;
    const auto read = sessionmsgtest::readAll(c.message, &truncated);
    EXPECT_EQ(read.size(), c.read);
    EXPECT_EQ(truncated, c.truncated);
  }
  // A message shorter than its fixed part has no records at all.
  const auto cutShort = quit(31, 1);
  ft::QuitReader shortOne(cutShort);
  ft::QuitRecordView v;
  EXPECT_FALSE(shortOne.valid());
  EXPECT_FALSE(shortOne.next(v));
}

TEST(SessionMessages, TheFtxQuitThatDoesNotFitIsLogged) {
  jxtest::AgentContextFixture fixture;
  auto m = sessionmsgtest::quit(32 + 48, 2);
  sessionmsgtest::record(m, 32, 1);
  bool truncated = false;
  EXPECT_EQ(sessionmsgtest::readAll(m, &truncated).size(), 1u);
  EXPECT_TRUE(fixture.logged("Transfer 4711: FTXQUIT of 80 bytes, record 2 of 2 does not fit"));
}

TEST(SessionMessages, RestartInfoSlots) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool valid;
    bool delivered;
    bool own;
  };
  std::vector<std::uint8_t> full(1 + 24 + 1 + 24, 0);
  full[0] = 24;
  full[25] = 24;
  std::vector<std::uint8_t> secondOnly(1 + 1 + 24, 0);
  secondOnly[1] = 24;
  std::vector<std::uint8_t> wrongLength(1 + 16 + 1, 0);
  wrongLength[0] = 16;
  std::vector<std::uint8_t> cut(full.begin(), full.end() - 1);
  const Case cases[] = {
      {"both", full, true, true, true},
      {"none", {0, 0}, true, false, false},
      {"second only", secondOnly, true, false, true},
      {"a slot of 16", wrongLength, false, false, false},
      {"cut", cut, false, false, false},
      {"one length byte", {0}, false, false, false},
      {"empty", {}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto info = ft::readRestartInfo(c.bytes);
    ASSERT_EQ(info.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(info->delivered.has_value(), c.delivered);
    EXPECT_EQ(info->own.has_value(), c.own);
  }
}

TEST(SessionMessages, DataEndAndEndQReaders) {
  std::vector<std::uint8_t> payload(ft::kDataMaxPayload + 1, 1);
  EXPECT_THROW(ft::buildData(kIds, {payload.data(), 0}), OutOfBoundsException);
  EXPECT_THROW(ft::buildData(kIds, payload), OutOfBoundsException);
  std::vector<std::uint8_t> tooSmall(19);
  EXPECT_THROW(ft::writeDataHeader(tooSmall, kIds), OutOfBoundsException);

  const auto data = ft::buildData(kIds, sessionmsgtest::bytes("abc"));
  const auto read = ft::readData(data);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->transferId, 4711);
  EXPECT_EQ(std::string(read->payload.begin(), read->payload.end()), "abc");
  EXPECT_FALSE(ft::readData({data.data(), 20}).has_value());
  std::vector<std::uint8_t> oversized(ft::kDataMaxSize + 1, 0);
  EXPECT_FALSE(ft::readData(oversized).has_value());

  const auto end = ft::buildEnd(kIds, ft::kEndCancelled);
  ASSERT_TRUE(ft::readEnd(end).has_value());
  EXPECT_EQ(ft::readEnd(end)->number, 11424);
  EXPECT_EQ(ft::readEnd({end.data(), 24})->transferId, 4711);
  EXPECT_FALSE(ft::readEnd({end.data(), 23}).has_value());
  const auto endq = ft::buildEndQ(kIds);
  EXPECT_EQ(ft::readEndQ(endq), 4711);
  EXPECT_FALSE(ft::readEndQ({endq.data(), 19}).has_value());
}
