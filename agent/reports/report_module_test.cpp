#include "agent/reports/report_module.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "agent/base/message_file.h"
#include "agent/reports/report_entry.h"
#include "agent/reports/reports_test_util.h"
#include "platform/logon.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"
#include "tests/support/temp_dir.h"

namespace {

using reptest::Bytes;
using reptest::ModuleFixture;
using reptest::put32;
using reptest::putText;
using reptest::RepGet;
using reptest::Reply;
using reptest::repQuit;

// Lines of 48 characters and CR LF: two fill a block of 100.
std::string numberedLines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    std::string line = "line " + std::to_string(i);
    line.resize(48, '.');
    text += line + "\r\n";
  }
  return text;
}

// A file of ten such lines (five blocks of 100) in the fixture's directory: its path.
std::string fiveBlocks(ModuleFixture& f) {
  const std::string path = f.agent.dir.file("five.txt");
  jxtest::writeFile(path, numberedLines(10));
  return path;
}

std::string lineOf(const std::string& text, int number) {
  return text.substr(static_cast<std::size_t>(number - 1) * 50, 50);
}

// The REP_DATA the server expects, written field by field.
Bytes expectedData(std::int32_t repBlk, std::int64_t total, std::int64_t sent, std::int64_t records,
                   const std::string& data) {
  Bytes b = reptest::message("REP_DATA", 72);
  put32(b, 16, 4711);
  put32(b, 20, 815);
  put32(b, 24, 816);
  putText(b, 28, 8, "REP");
  put32(b, 36, repBlk);
  for (int i = 0; i < 8; ++i) {
    b[40 + i] = static_cast<std::uint8_t>(total >> (8 * i));
    b[48 + i] = static_cast<std::uint8_t>(sent >> (8 * i));
    b[56 + i] = static_cast<std::uint8_t>(records >> (8 * i));
  }
  put32(b, 64, 72);
  put32(b, 68, static_cast<std::int64_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Bytes expectedEnd(std::int32_t repBlk, std::int32_t number, const std::string& insert,
                  std::int64_t total, std::int64_t sent, std::int64_t records) {
  Bytes b = reptest::message("REP_END ", 320);
  put32(b, 16, 4711);
  put32(b, 20, 815);
  putText(b, 24, 8, "REP");
  put32(b, 32, repBlk);
  put32(b, 36, number);
  putText(b, 40, 256, insert);
  for (int i = 0; i < 8; ++i) {
    b[296 + i] = static_cast<std::uint8_t>(total >> (8 * i));
    b[304 + i] = static_cast<std::uint8_t>(sent >> (8 * i));
    b[312 + i] = static_cast<std::uint8_t>(records >> (8 * i));
  }
  return b;
}

// A code table that maps every code to itself but a-z to A-Z.
std::string upperCaseTable() {
  std::string table(512, '\0');
  for (int c = 0; c < 256; ++c) {
    table[c] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    table[256 + c] = 1;
  }
  return table;
}

TEST(ReportModuleTest, ThirdBlockOfFiveThenToTheEnd) {
  ModuleFixture f;
  const std::string text = numberedLines(10);
  const std::string path = fiveBlocks(f);
  RepGet get;
  get.file = "  " + path + "  ";
  get.repBlk = 3;
  get.erase = '1';
  const Reply data = f.send(get.bytes());
  EXPECT_EQ(data.bytes, expectedData(3, 500, 100, 6, lineOf(text, 5) + lineOf(text, 6)));
  EXPECT_EQ(data.route(true), "*SERVER/JXREPRTR");
  EXPECT_EQ(data.context.receiver.conversation, 31);
  EXPECT_EQ(data.route(false), "AGENT1/JXREPEX ");
  EXPECT_EQ(data.context.sender.conversation, 0);
  EXPECT_TRUE(f.module.isBusy());

  EXPECT_EQ(f.send(repQuit(4711, 4)).bytes,
            expectedData(4, 500, 200, 8, lineOf(text, 7) + lineOf(text, 8)));
  EXPECT_EQ(f.send(repQuit(4711, 5)).bytes,
            expectedData(5, 500, 300, 10, lineOf(text, 9) + lineOf(text, 10)));
  const Reply end = f.send(repQuit(4711, 6));
  EXPECT_EQ(end.bytes, expectedEnd(6, 0, "", 500, 300, 10));
  EXPECT_EQ(end.route(true), "*SERVER/JPEXEC_R");
  EXPECT_EQ(end.route(false), "/        ");
  EXPECT_FALSE(f.module.isBusy());
  EXPECT_EQ(::access(path.c_str(), F_OK), -1) << "erase '1' deletes the file";
  EXPECT_TRUE(f.agent.logged("29000 4711|" + path + "|"));
  EXPECT_TRUE(f.agent.logged("29001 4711|"));
}

TEST(ReportModuleTest, BlockBeyondTheEndAndEmptyFile) {
  ModuleFixture f;
  const std::string path = fiveBlocks(f);
  RepGet get;
  get.file = path;
  get.repBlk = 6;
  EXPECT_EQ(f.send(get.bytes()).bytes, expectedEnd(6, 0, "", 0, 0, 0));
  EXPECT_EQ(::access(path.c_str(), F_OK), 0) << "kept without erase";
  jxtest::writeFile(path, "");
  get.repBlk = 0;
  get.erase = '1';
  EXPECT_EQ(f.send(get.bytes()).bytes, expectedEnd(0, 0, "", 0, 0, 0));
  EXPECT_FALSE(f.module.isBusy());
  EXPECT_EQ(::access(path.c_str(), F_OK), -1);
}

// The block number comes from the server: the lowest one reads the first
// block as 0 does (the skip count is not run down below it).
TEST(ReportModuleTest, TheLowestBlockNumberReadsTheFirstBlock) {
  ModuleFixture f;
  const std::string text = numberedLines(10);
  const std::string path = fiveBlocks(f);
  RepGet get;
  get.file = path;
  get.repBlk = std::numeric_limits<std::int32_t>::min();
  EXPECT_EQ(f.send(get.bytes()).bytes,
            expectedData(get.repBlk, 500, 100, 2, lineOf(text, 1) + lineOf(text, 2)));
}

TEST(ReportModuleTest, BlockLimitGivesTheTruncationBlockThenEnd) {
  ModuleFixture f;
  const std::string text = numberedLines(10);
  const std::string path = fiveBlocks(f);
  RepGet get;
  get.file = path;
  get.maxBlock = 2;
  get.code = upperCaseTable();
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return s;
  };
  EXPECT_EQ(f.send(get.bytes()).bytes,
            expectedData(0, 500, 100, 2, upper(lineOf(text, 1) + lineOf(text, 2))));
  // 71 bytes are left behind the notice: the last line alone fits.
  EXPECT_EQ(
      f.send(repQuit(4711, 2)).bytes,
      expectedData(2, 500, 179, 2, "JX7:GLOBAL REPORT TRUNCATED\r\n" + upper(lineOf(text, 10))));
  EXPECT_EQ(f.send(repQuit(4711, 3)).bytes, expectedEnd(3, 29015, path + "|2|815|", 500, 179, 2));
  EXPECT_TRUE(f.agent.logged("29015 " + path + "|2|815|"));
  EXPECT_EQ(::access(path.c_str(), F_OK), 0);
}

struct BlockCase {
  const char* name;
  std::string content;
  std::int32_t blockSize;
  std::string match;
  std::int32_t maxRecords;
  std::vector<std::string> blocks;  // REP_DATA data, in order
  std::int32_t endNumber;           // the REP_END after them
};

TEST(ReportModuleTest, BlockTable) {
  const std::string line250(250, 'x');
  const std::string line99(99, 'y');
  const std::vector<BlockCase> cases = {
      {"two short lines", "a\r\nb\r\n", 100, "", 0, {"a\r\nb\r\n"}, 0},
      {"block size 0 is the largest", "a\r\nb\r\n", 0, "", 0, {"a\r\nb\r\n"}, 0},
      {"block size 1 too",
       std::string(9000, 'x'),
       1,
       "",
       0,
       {std::string(8192, 'x'), std::string(808, 'x') + "\r\n"},
       0},
      {"no final line end", "a\r\nb", 100, "", 0, {"a\r\nb\r\n"}, 0},
      {"LF alone ends a line", "a\nb\n", 100, "", 0, {"a\r\nb\r\n"}, 0},
      {"250-byte line",
       line250 + "\r\n",
       100,
       "",
       0,
       {line250.substr(0, 100), line250.substr(100, 100), line250.substr(200) + "\r\n"},
       0},
      {"99-byte line", line99 + "\r\nz\r\n", 100, "", 0, {line99, "\r\nz\r\n"}, 0},
      {"pattern", "error 1\r\nok\r\nError 2\r\n", 100, "*ERROR*", 0, {"error 1\r\nError 2\r\n"}, 0},
      {"pattern star alone", "a\r\nb\r\n", 100, "*", 0, {"a\r\nb\r\n"}, 0},
      {"record limit",
       "line 001\r\nline 002\r\nline 003\r\nline 004\r\nline 005\r\n",
       100,
       "",
       2,
       {"line 001\r\nline 002\r\nline 003\r\n"},
       29008},
      {"empty lines in a tight block",
       "ab\r\n\r\n\r\ncd\r\n",
       4,
       "",
       0,
       {"ab\r\n", "\r\n\r\n", "cd\r\n"},
       0},
      {"owed line end alone", "abc\r\nd\r\n", 4, "", 0, {"abc", "\r\n", "d\r\n"}, 0},
      {"owed line end before the next line",
       "abcdefg\r\nh\r\n",
       4,
       "",
       0,
       {"abcd", "efg", "\r\n", "h\r\n"},
       0},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleFixture f;
    const std::string path = f.agent.dir.file("r.txt");
    jxtest::writeFile(path, c.content);
    RepGet get;
    get.file = path;
    get.blockSize = c.blockSize;
    get.match = c.match;
    get.maxRecords = c.maxRecords;
    Reply reply = f.send(get.bytes());
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
      ASSERT_EQ(reply.name(), "REP_DATA") << "block " << i + 1;
      EXPECT_EQ(reply.data(), c.blocks[i]) << "block " << i + 1;
      reply = f.send(repQuit(4711, static_cast<std::int32_t>(i) + 2));
    }
    ASSERT_EQ(reply.name(), "REP_END ");
    EXPECT_EQ(reply.endNumber(), c.endNumber);
    if (c.endNumber == 29008) {
      EXPECT_EQ(reply.endInsert(), path + "|2|");
    }
    EXPECT_FALSE(f.module.isBusy());
  }
}

TEST(ReportModuleTest, ServerErrorUnknownIdAndStop) {
  ModuleFixture f;
  const std::string path = fiveBlocks(f);
  RepGet get;
  get.file = path;
  ASSERT_EQ(f.send(get.bytes()).name(), "REP_DATA");
  const Reply end = f.send(repQuit(4711, 2, 12345, "server says no"));
  EXPECT_EQ(end.endNumber(), 12345);
  EXPECT_EQ(end.endInsert(), "server says no");
  EXPECT_EQ(f.module.count(), 0u);
  EXPECT_TRUE(f.agent.logged("12345 server says no"));

  const Reply unknown = f.send(repQuit(4711, 2));
  EXPECT_EQ(unknown.bytes, expectedEnd(2, 29005, "4711|", 0, 0, 0));

  get.id = 1;
  ASSERT_EQ(f.send(get.bytes()).name(), "REP_DATA");
  get.id = 2;
  ASSERT_EQ(f.send(get.bytes()).name(), "REP_DATA");
  std::unique_ptr<jx7::Module::TaskIterator> tasks(f.module.newTaskIterator());
  ASSERT_TRUE(tasks->hasNext());
  EXPECT_EQ(tasks->next(), 1);
  EXPECT_EQ(tasks->next(), 2);
  EXPECT_FALSE(tasks->hasNext());
  EXPECT_TRUE(f.send(reptest::message("REP_STOP", 48)).bytes.empty());
  EXPECT_EQ(f.module.count(), 0u);
  EXPECT_TRUE(f.agent.logged("29002 1|"));
  EXPECT_TRUE(f.agent.logged("29002 2|"));
}

// [GLOBAL] allow_agentshell: a yes/no word (quoted, with a comment); any other
// text is off, its default (the start warns of it).
TEST(ReportModuleTest, TheShellSwitchReadsAYesNoWord) {
  const struct {
    const char* value;
    bool on;
  } cases[] = {{"on ; for the tests", true}, {"\"true\"", true}, {"2", false}, {"0", false}};
  for (const auto& c : cases) {
    ModuleFixture f(std::string("[GLOBAL]\nallow_agentshell=") + c.value + "\n");
    EXPECT_EQ(f.module.allowAgentShell(), c.on) << c.value;
  }
}

TEST(ReportModuleTest, RefusedFilesAnswerAtOnce) {
  ModuleFixture f("[GLOBAL]\nallow_agentshell=yes\n");
  EXPECT_TRUE(f.module.allowAgentShell());
  const std::string fifo = f.agent.dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  const std::string target = f.agent.dir.file("target.txt");
  jxtest::writeFile(target, "secret\r\n");
  const std::string link = f.agent.dir.file("link.txt");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // A FIFO without a writer, a device, a link (read as the agent) and a
  // missing file.
  for (const std::string& name :
       {fifo, std::string("/dev/zero"), link, f.agent.dir.file("missing")}) {
    SCOPED_TRACE(name);
    RepGet get;
    get.file = name;
    const Reply end = f.send(get.bytes());
    ASSERT_EQ(end.name(), "REP_END ");
    EXPECT_EQ(end.endNumber(), 29003);
    EXPECT_EQ(end.endInsert().rfind(name.substr(0, name.find_last_not_of(' ') + 1) + "|", 0), 0u)
        << end.endInsert();
  }
  EXPECT_FALSE(f.module.isBusy());
}

TEST(ReportModuleTest, OtherMessagesAreUnknown) {
  ModuleFixture f;
  const Reply reply = f.send(reptest::message("EXQUERY ", 48));
  EXPECT_EQ(reply.quitt(), "NK");
  EXPECT_EQ(reply.quittNumber(), 7);
  // The refused names while an update is pending.
  EXPECT_TRUE(f.module.isRefused(reinterpret_cast<const std::uint8_t*>("REP_GET "), 8));
  EXPECT_TRUE(f.module.isRefused(reinterpret_cast<const std::uint8_t*>("PRCWRITE"), 8));
  EXPECT_FALSE(f.module.isRefused(reinterpret_cast<const std::uint8_t*>("REP_QUIT"), 8));
}

// A logon that waits until the test lets it end, refused then.
class GateAuthenticator : public platform::Authenticator {
 public:
  int authenticate(const char*, const char*, platform::LogonKind) override {
    std::unique_lock<std::mutex> guard(lock_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(guard, [this] { return open_; });
    return 1326;
  }
  bool waitEntered() {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(60), [this] { return entered_; });
  }
  void open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

TEST(ReportModuleTest, LoopAnswersWhileALogonWaits) {
  ModuleFixture f;
  GateAuthenticator gate;
  platform::setAuthenticator(&gate);
  // Whatever the test does, the logon ends before the worker threads stop.
  struct Restore {
    GateAuthenticator& gate;
    ~Restore() {
      gate.open();
      platform::setAuthenticator(nullptr);
    }
  } restore{gate};
  RepGet user;
  user.file = f.agent.dir.file("any.txt");
  user.login = "nobody";
  user.password = "0000000016" + std::string(16, 'x');
  EXPECT_TRUE(f.send(user.bytes()).bytes.empty());
  ASSERT_TRUE(gate.waitEntered());
  // The logon waits on a worker thread; the module answers the next request at once.
  RepGet other;
  other.id = 9;
  other.file = fiveBlocks(f);
  EXPECT_EQ(f.send(other.bytes()).name(), "REP_DATA");
  EXPECT_TRUE(f.module.isBusy());
  gate.open();
  const Reply end = f.queued();
  EXPECT_EQ(end.name(), "REP_END ");
  EXPECT_EQ(end.endNumber(), 29003);
  EXPECT_EQ(end.endInsert().rfind(user.file + "|1326|", 0), 0u) << end.endInsert();
  EXPECT_EQ(f.module.count(), 1u);
}

// The message library has a text for every number the module logs.
TEST(ReportModuleTest, MessageLibraryTexts) {
  jx7::MessageFile messages;
  messages.load((jxtest::sourceDir() + "/agent/core/JX.msl").c_str(), "E", jx7::MessageFile::kFull);
  for (std::uint32_t number :
       {29000u, 29001u, 29002u, 29003u, 29004u, 29005u, 29006u, 29008u, 29015u, 63070u, 2000147u,
        2000217u, 2000218u, 2000220u, 2000221u, 2000223u, 2000224u}) {
    EXPECT_NE(messages.find(number).text, nullptr) << number;
  }
}

// The reader's last-lines form, on its own.
struct TailCase {
  const char* name;
  std::string content;
  int room;
  std::string expected;
};

TEST(ReportEntryTest, LastLines) {
  const std::vector<TailCase> cases = {
      {"short last lines", "first\r\nl2\r\nline 3\r\nl4\r\n", 50, "l2\r\nline 3\r\nl4\r\n"},
      {"as many as fit", "aaaa\r\nbbbbbbbbbb\r\ncc\r\ndd\r\n", 12, "cc\r\ndd\r\n"},
      {"a last line without line end is not taken", "x\r\nyy\r\nzz", 50, "yy\r\n"},
      {"a last line longer than the room", "x\r\n" + std::string(40, 'q') + "\r\n", 20,
       std::string(18, 'q') + "\r\n"},
      {"two bytes", "ab", 50, "\r\n"},
      {"three bytes", "a\r\n", 50, "\r\n"},
  };
  for (const TailCase& c : cases) {
    SCOPED_TRACE(c.name);
    jxtest::AgentContextFixture agent;
    const std::string path = agent.dir.file("t.txt");
    jxtest::writeFile(path, c.content);
    RepGet get;
    get.file = path;
    const Bytes request = get.bytes();
    const msg::View view = msg::View::message(request, msg::REP_GET::kRow);
    rep::ReportEntry entry;
    entry.open(tstring(path.c_str()), view, nullptr);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(c.room) + 8, 0xEE);
    const int n = entry.readRepFileLast(out.data(), c.room);
    EXPECT_EQ(std::string(out.begin(), out.begin() + n), c.expected);
    EXPECT_EQ(out[static_cast<std::size_t>(c.room)], 0xEE) << "wrote past the room";
    entry.close();
    EXPECT_EQ(entry.readRepFileLast(out.data(), c.room), 0) << "closed";
  }
}

}  // namespace
