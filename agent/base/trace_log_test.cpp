#include "agent/base/trace_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/base/logger.h"
#include "agent/base/memory.h"
#include "agent/base/message_file.h"
#include "agent/base/trace_test_util.h"
#include "platform/event_log.h"
#include "tests/support/temp_dir.h"

namespace {

using jxtest::readFile;
using jxtest::writeFile;

const std::string kStamp = "20240305/140709.123 ";  // the fixed clock's prefix

class TraceLogTest : public ::testing::Test {
 protected:
  // A log without thread ids, so that its files are known byte for byte.
  bool open(TraceLog& log, const std::string& name, int options = TraceLog::kNumberedSet,
            long long size = 0, int generations = 3, const char* trigger = "") {
    return log.open(tstring(dir_.file(name).c_str()), options, size, generations, false,
                    tstring(trigger));
  }
  std::string read(const std::string& name) { return readFile(dir_.file(name)); }
  std::set<std::string> files() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  static std::string line(const std::string& text) { return kStamp + text + "\r\n"; }

  jxtest::TempDir dir_;
  jxtest::FixedClock clock_;
};

TEST_F(TraceLogTest, PrefixWithAndWithoutThreadId) {
  TraceLog log(clock_);
  ASSERT_TRUE(open(log, "t##.log"));
  EXPECT_EQ(log.trace("a %d", 1), 25);
  log.close();
  EXPECT_EQ(read("t00.log"), line("a 1"));

  ASSERT_TRUE(log.open(tstring(dir_.file("u.log").c_str()), 2, 0, 1, true, tstring()));
  log.trace("b");
  log.close();
  char id[16];
  std::snprintf(id, sizeof id, "%.8X ", static_cast<unsigned>(::gettid()));
  EXPECT_EQ(read("u.log"), id + line("b"));
  EXPECT_EQ(jxtest::fileMode(dir_.file("u.log")), 0600u);
}

TEST_F(TraceLogTest, LongTextGivesExactly1024Bytes) {
  TraceLog log(clock_);
  ASSERT_TRUE(log.open(tstring(dir_.file("t.log").c_str()), 2, 0, 1, true, tstring()));
  const std::string text(1100, 'x');
  EXPECT_EQ(log.trace("%s", text.c_str()), 1024);
  log.close();
  const std::string file = read("t.log");
  ASSERT_EQ(file.size(), 1024u);
  EXPECT_EQ(file.substr(1022), "\r\n");
  EXPECT_EQ(file.substr(29, 993), std::string(993, 'x'));
}

TEST_F(TraceLogTest, LineEndsInsideATextBecomeBlanks) {
  TraceLog log(clock_);
  ASSERT_TRUE(open(log, "t.log", 2, 0, 1));
  log.trace("a\r\n%s", "b\nc");
  log.close();
  EXPECT_EQ(read("t.log"), line("a  b c"));
}

// Lines of 30 bytes each (20 prefix, 8 text, CR LF); a limit of 100 bytes.
TEST_F(TraceLogTest, NumberedSetAfterOpensAndSizeSwitches) {
  std::filesystem::create_directory(dir_.file("t05.log"));  // a directory: never a generation
  writeFile(dir_.file("tAB.log"), "other");
  writeFile(dir_.file("T01.log"), "other case");
  writeFile(dir_.file("t001.log"), "three digits");
  writeFile(dir_.file("t07.log"), "old generation");

  TraceLog log(clock_);
  ASSERT_TRUE(open(log, "t##.log", 2, 100, 3));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("t07.log")));  // beyond the set: deleted
  for (int i = 1; i <= 4; ++i) log.trace("line-%03d", i);
  // Line 4 took the count from 90 to 120: it ended the file, then the switch came.
  EXPECT_EQ(log.getBytesWritten(), 0);
  log.trace("line-%03d", 5);
  log.close();
  EXPECT_EQ(read("t01.log"),
            line("line-001") + line("line-002") + line("line-003") + line("line-004"));
  EXPECT_EQ(read("t00.log"), line("line-005"));

  ASSERT_TRUE(open(log, "t##.log", 2, 100, 3));  // a new start of the same set
  log.trace("line-%03d", 6);
  log.close();
  EXPECT_EQ(read("t00.log"), line("line-006"));
  EXPECT_EQ(read("t01.log"), line("line-005"));
  EXPECT_EQ(read("t02.log").substr(0, 30), line("line-001"));

  ASSERT_TRUE(open(log, "t##.log", 2, 100, 3));
  log.close();
  EXPECT_EQ(read("t00.log"), "");
  EXPECT_EQ(read("t01.log"), line("line-006"));
  EXPECT_EQ(read("t02.log"), line("line-005"));
  EXPECT_EQ(files(), (std::set<std::string>{"t00.log", "t01.log", "t02.log", "t05.log", "tAB.log",
                                            "T01.log", "t001.log"}));
}

TEST_F(TraceLogTest, GenerationStepMovesUpAndDeletesSurplus) {
  for (const char* name : {"trace00.txt", "trace01.txt", "trace02.txt"}) {
    writeFile(dir_.file(name), name);
  }
  TraceLog log(clock_);
  ASSERT_TRUE(open(log, "trace##.txt", 2, 0, 3));
  log.close();
  EXPECT_EQ(read("trace01.txt"), "trace00.txt");
  EXPECT_EQ(read("trace02.txt"), "trace01.txt");
  EXPECT_EQ(read("trace00.txt"), "");

  ASSERT_TRUE(open(log, "trace##.txt", 2, 0, 1));
  log.close();
  EXPECT_EQ(files(), std::set<std::string>{"trace00.txt"});
}

TEST_F(TraceLogTest, OnlyTheFirstHashesNumberAndAtMost100Generations) {
  TraceLog log(clock_);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(open(log, "a##b##.log", 2, 0, 150));
    log.close();
  }
  EXPECT_EQ(files(), (std::set<std::string>{"a00b##.log", "a01b##.log", "a02b##.log"}));
  for (int i = 3; i <= 100; ++i) {
    char name[24];
    std::snprintf(name, sizeof name, "a%02db##.log", i);
    writeFile(dir_.file(name), std::to_string(i));
  }
  ASSERT_TRUE(open(log, "a##b##.log", 2, 0, 150));
  log.close();
  // 100 generations at most: 99 is the last and goes; 98 takes its place.
  EXPECT_EQ(read("a99b##.log"), "98");
  EXPECT_EQ(read("a100b##.log"), "100");  // three digits: no generation, left alone
  EXPECT_EQ(files().size(), 101u);
}

TEST_F(TraceLogTest, WithoutHashesASizeSwitchReplacesTheFile) {
  TraceLog log(clock_);
  ASSERT_TRUE(open(log, "single.log", 2, 50, 3));
  log.trace("line-%03d", 1);
  log.trace("line-%03d", 2);  // 60 bytes: switch
  log.trace("line-%03d", 3);
  log.close();
  EXPECT_EQ(read("single.log"), line("line-003"));
  EXPECT_EQ(files(), std::set<std::string>{"single.log"});
}

TEST_F(TraceLogTest, MemoryTraceHoldsLinesUntilClose) {
  TraceLog log(clock_);
  ASSERT_TRUE(open(log, "m##.log", 2 | 8, 1, 2));
  EXPECT_TRUE(log.hasMemoryTrace());
  std::string lines;
  for (int i = 1; i <= 20; ++i) {
    EXPECT_EQ(log.trace("line-%03d", i), 30);
    lines += line("line-" + std::string(i < 10 ? "00" : "0") + std::to_string(i));
  }
  log.dump("d", "\x01\x02", 2);
  EXPECT_EQ(read("m00.log"), "");
  EXPECT_EQ(log.getBytesWritten(), 0);  // no size switch with a memory trace

  ASSERT_TRUE(log.flushMemoryTrace(tstring(dir_.file("flush.log").c_str())));
  log.close();
  const std::string dumpHead = kStamp + "DUMP: d" + std::string(53, ' ') + "- 0x";
  std::string flushed = read("flush.log");
  ASSERT_GT(flushed.size(), lines.size());
  EXPECT_EQ(flushed.substr(0, lines.size()), lines);
  EXPECT_EQ(flushed.substr(lines.size(), dumpHead.size()), dumpHead);
  EXPECT_NE(flushed.find("00000000   0102"), std::string::npos);

  const std::string file = read("m00.log");
  const std::string head = line(" - Memory trace will be written out.");
  const std::string tail = line(" - Memory trace completed.");
  EXPECT_EQ(file.substr(0, head.size()), head);
  EXPECT_EQ(file.substr(head.size(), lines.size()), lines);
  EXPECT_EQ(file.substr(head.size() + lines.size()), flushed.substr(lines.size()) + tail);
}

TEST_F(TraceLogTest, MemoryTraceWithoutSizeLimitAndSetOptionsWritesItOut) {
  TraceLog log(clock_);
  ASSERT_TRUE(open(log, "m##.log", 2 | 8, 1, 2));
  log.trace("in memory");
  // Memory trace off: it is written out, then deleted; the next generation follows.
  ASSERT_TRUE(log.setOptions(2, 0, tstring()));
  EXPECT_FALSE(log.hasMemoryTrace());
  log.trace("on disk");
  log.close();
  EXPECT_EQ(read("m01.log"), line(" - Memory trace will be written out.") + line("in memory") +
                                 line("- Memory trace completed.") +
                                 line(" - Memory trace deleted."));
  EXPECT_EQ(read("m00.log"), line("on disk"));
}

TEST(MemoryRing, BlockCounts) {
  EXPECT_EQ(TraceLog::MemoryRing::blocksFor(0), 3u);
  EXPECT_EQ(TraceLog::MemoryRing::blocksFor(1048576), 3u);
  EXPECT_EQ(TraceLog::MemoryRing::blocksFor(4194304), 3u);
  EXPECT_EQ(TraceLog::MemoryRing::blocksFor(6291456 - 1), 3u);
  EXPECT_EQ(TraceLog::MemoryRing::blocksFor(6291456), 4u);
  EXPECT_EQ(TraceLog::MemoryRing::blocksFor(10485760), 6u);
  TraceLog::MemoryRing ring(10485760);
  EXPECT_EQ(ring.blockCount(), 6u);
}

TEST_F(TraceLogTest, FullRingRecyclesItsOldestBlockWithoutLosingRecords) {
  TraceLog::MemoryRing ring(1);  // 3 blocks of 2 MB; two records of 1 MB fill one
  constexpr std::uint32_t kPayload = 1000000;
  for (int record = 1; record <= 8; ++record) {
    unsigned char* place = ring.allocate(kPayload, '1');
    ASSERT_NE(place, nullptr) << record;
    std::memset(place, 'a' + record, kPayload);
  }
  EXPECT_EQ(ring.allocate(TraceLog::MemoryRing::kBlockSize, '1'), nullptr);  // never fits
  TraceLog target(clock_);
  ASSERT_TRUE(open(target, "ring.log", 2, 0, 1));
  {
    sys::Lock lock(target.criticalSection());
    ring.writeTo(target, true);
  }
  target.close();
  const std::string file = read("ring.log");
  ASSERT_EQ(file.size(), 6 * kPayload);
  std::string order;
  for (std::size_t i = 0; i < file.size(); i += kPayload) order += file[i];
  EXPECT_EQ(order, "defghi");  // records 3 to 8: the oldest block went, nothing between
}

TEST_F(TraceLogTest, HexRowsFoldRepeatedRows) {
  TraceLog log(clock_);
  ASSERT_TRUE(open(log, "d.log", 2, 0, 1));
  unsigned char data[48] = {};
  {
    sys::Lock lock(log.criticalSection());
    std::memcpy(data + 32, "ABCDEFGH", 8);
    log.writeHexRows(data, 40);
    std::memset(data, 0, sizeof data);
    log.writeHexRows(data, 48);
    const char text[] = "0123456789abcdef\x7f\x1f!";
    log.writeHexRows(text, 19);
  }
  log.close();
  // 23 blanks, offset, mark, 2 blanks, the hex part padded to 36, " >", the characters, "<".
  auto row = [](const char* offset, char mark, std::string hex, const std::string& chars) {
    hex.resize(36, ' ');
    return std::string(23, ' ') + offset + mark + "  " + hex + " >" + chars + "<\r\n";
  };
  const std::string zeros = "00000000 00000000 00000000 00000000";
  const std::string dots(16, '.');
  EXPECT_EQ(read("d.log"),
            row("00000000", '=', zeros, dots) +  // rows 0 and 1 of 40 bytes
                row("00000020", ' ', "41424344 45464748", "ABCDEFGH") +
                row("00000000", '=', zeros, dots) +  // 48 zero bytes
                row("00000020", ' ', zeros, dots) +
                row("00000000", ' ', "30313233 34353637 38396162 63646566", "0123456789abcdef") +
                row("00000010", ' ', "7F1F21", "..!"));
}

TEST_F(TraceLogTest, DumpHeadersCutLongTitles) {
  TraceLog log(clock_);
  ASSERT_TRUE(open(log, "d.log", 2, 0, 1));
  const std::string title(60, 't');
  const char data[] = "x";
  char address[24];
  std::snprintf(address, sizeof address, "%016llX",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(data)));
  const std::string row =
      std::string(23, ' ') + "00000000   78                                   >x<\r\n";
  const std::string head1 =
      kStamp + "DUMP: " + title.substr(0, 49) + "...- 0x" + address + ", 00000001\r\n";
  EXPECT_EQ(log.dump(title.c_str(), data, 1), static_cast<int>(head1.size() + row.size()));
  log.dump(nullptr, data, 1);
  log.traceData("short", data, 1);
  log.close();
  const std::string head2 =
      kStamp + "DUMP: " + std::string(53, ' ') + "- 0x" + address + ", 00000001\r\n";
  const std::string head3 = kStamp + "- U00009909 TRACE: short" + std::string(49, ' ') + "- 0x" +
                            address + ", 00000001\r\n";
  EXPECT_EQ(read("d.log"), head1 + row + head2 + row + head3 + row);
}

class Listener : public TraceLog::TraceListener {
 public:
  void onTraceClosed() override { ++calls; }
  int calls = 0;
};

TEST_F(TraceLogTest, TriggerMatchClosesTheLog) {
  TraceLog log(clock_);
  ASSERT_TRUE(open(log, "t.log", 2, 0, 1, "*ERROR*"));
  Listener listener;
  log.setTraceListener(&listener);
  EXPECT_EQ(log.getTriggerMode(), 'S');
  log.trace("fine");
  EXPECT_EQ(log.trace("an ERROR here"), -1);
  EXPECT_EQ(listener.calls, 1);
  EXPECT_FALSE(log.isOpen());
  EXPECT_EQ(log.trace("later"), 0);
  EXPECT_EQ(read("t.log"),
            line("fine") + line("an ERROR here") +
                line("- TRACE file will be closed due to the match of the trace trigger string."));
}

TEST_F(TraceLogTest, TriggerWithoutStarsOrStoredOnlyNeverMatches) {
  TraceLog log(clock_);
  ASSERT_TRUE(open(log, "t.log", 2, 0, 1, "ERROR"));
  EXPECT_EQ(log.trace("ERROR"), 30 - 3);  // the prefix is part of the line
  log.setTriggerString(tstring("*ERROR*"), true);
  EXPECT_EQ(log.getTriggerMode(), 'R');
  EXPECT_GT(log.trace("ERROR"), 0);
  log.setTriggerString(tstring("*ER?OR*"), false);
  EXPECT_EQ(log.trace("ERR"), 25);
  EXPECT_EQ(log.trace("xERROR"), -1);
  log.setTriggerString(tstring(), false);
  EXPECT_EQ(log.getTriggerMode(), 0);
}

TEST_F(TraceLogTest, MemoryTraceIsWrittenOutWhenTheTriggerCloses) {
  TraceLog log(clock_);
  ASSERT_TRUE(open(log, "t.log", 2 | 8, 1, 1, "*stop*"));
  log.trace("kept");
  EXPECT_EQ(log.trace("stop"), -1);
  EXPECT_EQ(read("t.log"),
            line("- TRACE file will be closed due to the match of the trace trigger string.") +
                line(" - Memory trace will be written out.") + line("kept") + line("stop") +
                line("- Memory trace completed.") + line(" - Memory trace deleted."));
}

TEST_F(TraceLogTest, DumpMemoryTraceNeedsAnOpenTarget) {
  TraceLog log(clock_);
  TraceLog target(clock_);
  ASSERT_TRUE(open(log, "a.log", 2 | 8, 1, 1));
  log.trace("held");
  EXPECT_FALSE(log.dumpMemoryTrace(&target));
  EXPECT_FALSE(log.dumpMemoryTrace(nullptr));
  ASSERT_TRUE(open(target, "b.log", 2, 0, 1));
  EXPECT_TRUE(log.dumpMemoryTrace(&target));
  EXPECT_TRUE(log.dumpMemoryTrace(&target));  // kept
  target.close();
  EXPECT_EQ(read("b.log"), line("held") + line("held"));
}

TEST_F(TraceLogTest, TimestampedFileNameCountsMillisecondsSince1601) {
  TraceLog log(clock_);
  std::filesystem::create_directory(dir_.file("sub"));
  ASSERT_TRUE(open(log, "sub/x##.txt", 2, 0, 1));
  // 1709647629123 ms after 1970 plus 11644473600000 ms from 1601 to 1970.
  EXPECT_EQ(std::string(log.timestampedFileName().c_str()), dir_.file("sub/T13354121229123.log"));
}

std::vector<std::string> g_events;
void collectEvent(const platform::Event& event) { g_events.push_back(event.text); }

TEST_F(TraceLogTest, OpenFailureGoesToTheEventLog) {
  g_events.clear();
  platform::setEventSink(collectEvent);
  TraceLog log(clock_);
  std::filesystem::create_directory(dir_.file("dir"));
  EXPECT_FALSE(log.open(tstring(dir_.file("dir").c_str()), 2, 0, 1, true, tstring()));
  platform::setEventSink(nullptr);
  EXPECT_FALSE(log.isOpen());
  EXPECT_EQ(log.trace("x"), 0);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0], "Unable to open Log file '" + dir_.file("dir") +
                             "', reason: '5 - EISDIR: Is a directory'.");
}

// logrotate moves the file away and sends SIGHUP: the log goes on under its
// name; a file still in place is appended to.
TEST_F(TraceLogTest, ReopenFileWritesOnUnderTheName) {
  TraceLog log(clock_);
  ASSERT_TRUE(open(log, "r##.log", TraceLog::kNumberedSet, 0, 1));
  log.trace("a");
  ASSERT_EQ(std::rename(dir_.file("r00.log").c_str(), dir_.file("r00.log.1").c_str()), 0);
  log.trace("b");  // still into the moved file
  EXPECT_EQ(std::string(log.filePath().c_str()), dir_.file("r00.log"));
  ASSERT_TRUE(log.reopenFile());
  log.trace("c");
  ASSERT_TRUE(log.reopenFile());
  log.trace("d");
  log.close();
  EXPECT_EQ(read("r00.log.1"), line("a") + line("b"));
  EXPECT_EQ(read("r00.log"), line("c") + line("d"));
  EXPECT_EQ(jxtest::fileMode(dir_.file("r00.log")), 0600u);
  EXPECT_FALSE(log.reopenFile());  // closed
}

// A switch to the next file (a set of one file, which is replaced) finds a
// link planted at the name: refused, the link's target not emptied.
TEST_F(TraceLogTest, ASwitchDoesNotEmptyWhatALinkAtTheNameReaches) {
  TraceLog log(clock_);
  ASSERT_TRUE(open(log, "one.log", TraceLog::kNumberedSet, 0, 1));
  log.trace("a");
  const std::string victim = dir_.file("victim");
  jxtest::writeFile(victim, "keep");
  ASSERT_EQ(std::rename(dir_.file("one.log").c_str(), dir_.file("one.log.1").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), dir_.file("one.log").c_str()), 0);
  EXPECT_FALSE(log.switchFile());  // as for any file it cannot open: the log is closed
  EXPECT_FALSE(log.isOpen());
  EXPECT_EQ(read("victim"), "keep");
  EXPECT_EQ(read("one.log.1"), line("a"));
}

// Two logs given one set (two agents of one installation): the second is
// refused before it moves a generation of the first's.
TEST_F(TraceLogTest, ASetThatAnotherLogWritesIsNeitherMovedNorWritten) {
  TraceLog first(clock_);
  ASSERT_TRUE(open(first, "s##.log", TraceLog::kNumberedSet, 0, 3));
  first.trace("a");
  TraceLog second(clock_);
  EXPECT_FALSE(open(second, "s##.log", TraceLog::kNumberedSet, 0, 3));
  EXPECT_EQ(std::string(second.openFailure().c_str()),
            "Unable to open Log file '" + dir_.file("s00.log") +
                "', reason: 'another program writes it'.");
  EXPECT_EQ(files(), std::set<std::string>{"s00.log"});
  first.trace("b");
  first.close();
  EXPECT_EQ(read("s00.log"), line("a") + line("b"));
  // Once it is closed, the set is free.
  EXPECT_TRUE(open(second, "s##.log", TraceLog::kNumberedSet, 0, 3));
  EXPECT_EQ(files(), (std::set<std::string>{"s00.log", "s01.log"}));
}

// After a rotation whoever may write the log's directory may put something
// under the name: a link (even to a file of the agent's own), a FIFO or a
// file of another user is refused and the old file written on; once a file
// of the agent's own is there again it is taken.
TEST_F(TraceLogTest, ReopenFileTakesOnlyTheAgentsOwnFile) {
  TraceLog log(clock_);
  ASSERT_TRUE(open(log, "h##.log", TraceLog::kNumberedSet, 0, 1));
  const std::string name = dir_.file("h00.log");
  const std::string victim = dir_.file("victim");
  jxtest::writeFile(victim, "");
  log.trace("a");
  ASSERT_EQ(std::rename(name.c_str(), (name + ".1").c_str()), 0);
  struct Case {
    const char* what;
    std::function<bool()> plant;
  };
  std::vector<Case> cases = {
      {"link", [&] { return ::symlink(victim.c_str(), name.c_str()) == 0; }},
      {"fifo", [&] { return ::mkfifo(name.c_str(), 0600) == 0; }},
  };
  // A file of another user needs root to be made.
  if (::geteuid() == 0) {
    cases.push_back({"another user's file", [&] {
                       jxtest::writeFile(name, "");
                       return ::chown(name.c_str(), 65534, 65534) == 0;
                     }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.plant());
    tstring refusal;
    EXPECT_FALSE(log.reopenFile(&refusal));
    EXPECT_FALSE(refusal.empty());
    log.trace("%s", c.what);
    ASSERT_EQ(std::remove(name.c_str()), 0);
  }
  EXPECT_EQ(read("victim"), "");
  ASSERT_TRUE(log.reopenFile());
  log.trace("z");
  log.close();
  EXPECT_EQ(read("h00.log.1"), line("a") + line("link") + line("fifo") +
                                   (::geteuid() == 0 ? line("another user's file") : ""));
  EXPECT_EQ(read("h00.log"), line("z"));
}

// A log whose writes fail until `full` is cleared (a full disk).
class FullDiskLog : public jx7::Logger {
 public:
  explicit FullDiskLog(const sys::Clock& clock) : jx7::Logger(clock) {}
  // Writes fail; with g_partial the first half of each gets out.
  void fill() {
    g_real = file_.writeOp;
    file_.writeOp = [](sys::descriptor& d, void* data, std::size_t length,
                       sys::IOState* state) -> std::int64_t {
      return g_partial ? g_real(d, data, length / 2, state) : -1;
    };
  }
  void free() { file_.writeOp = g_real; }
  static inline bool g_partial = false;
  static inline sys::descriptor::Operation g_real = nullptr;
};

TEST_F(TraceLogTest, LostLinesAreCountedAndReportedOnceWritingWorks) {
  jx7::MessageFile texts;
  writeFile(dir_.file("t.msl"), "02001283EI&01 lines could not be written to this log.\n");
  texts.load(tstring(dir_.file("t.msl").c_str()), "E", jx7::MessageFile::kFull);
  FullDiskLog log(clock_);
  ASSERT_TRUE(open(log, "f.log", 2, 0, 1));
  log.setMessageFile(&texts);
  log.trace("before");
  log.fill();
  log.trace("lost 1");
  log.log(2000000, "lost 2|");
  EXPECT_EQ(log.lostLines(), 2u);
  log.free();
  log.trace("after");
  EXPECT_EQ(log.lostLines(), 0u);
  log.fill();
  FullDiskLog::g_partial = true;  // half a line gets out
  log.trace("half");
  FullDiskLog::g_partial = false;
  log.free();
  log.trace("whole");
  log.close();
  const std::string half = line("-           half");
  EXPECT_EQ(read("f.log"), line("-           before") +
                               line("- U02001283 2 lines could not be written to this log.") +
                               line("-           after") + half.substr(0, half.size() / 2) +
                               "\r\n" +
                               line("- U02001283 1 lines could not be written to this log.") +
                               line("-           whole"));
}

TEST_F(TraceLogTest, MemoryTraceIsLimited) {
  TraceLog log(clock_);
  log.setMemoryTraceLimit(4194304);
  ASSERT_TRUE(open(log, "m.log", 2 | 8, 1LL << 40, 1));
  log.close();
  EXPECT_EQ(read("m.log"), line("- Memory trace of 1099511627776 bytes limited to 4194304 bytes.") +
                               line(" - Memory trace will be written out.") +
                               line(" - Memory trace completed."));
}

// The heap of the C run-time, counting the memory trace's blocks (the only
// requests of exactly a block's size) that are alive at once.
class BlockCountingHeap {
 public:
  BlockCountingHeap() { previous_ = sys::heap::setAllocator(&kCounting); }
  ~BlockCountingHeap() { sys::heap::setAllocator(previous_); }
  std::size_t live() {
    std::lock_guard<std::mutex> guard(lock_);
    return live_.size();
  }
  // Most alive at once, and made, since the last restart().
  std::size_t peak() {
    std::lock_guard<std::mutex> guard(lock_);
    return peak_;
  }
  std::size_t made() {
    std::lock_guard<std::mutex> guard(lock_);
    return made_;
  }
  void restart() {
    std::lock_guard<std::mutex> guard(lock_);
    peak_ = live_.size();
    made_ = 0;
  }

 private:
  static void note(void* block, std::size_t bytes) {
    if (block == nullptr || bytes != TraceLog::MemoryRing::kBlockSize) return;
    std::lock_guard<std::mutex> guard(lock_);
    live_.insert(block);
    ++made_;
    peak_ = std::max(peak_, live_.size());
  }
  static void forget(void* block) {
    std::lock_guard<std::mutex> guard(lock_);
    live_.erase(block);
  }
  static void* allocate(std::size_t bytes) {
    void* block = std::malloc(bytes);
    note(block, bytes);
    return block;
  }
  static void* reallocate(void* block, std::size_t bytes) {
    forget(block);
    void* moved = std::realloc(block, bytes);
    note(moved, bytes);
    return moved;
  }
  static void release(void* block) {
    forget(block);
    std::free(block);
  }
  static constexpr sys::heap::Allocator kCounting{allocate, reallocate, release};
  static inline std::mutex lock_;
  static inline std::set<void*> live_;
  static inline std::size_t peak_ = 0;
  static inline std::size_t made_ = 0;
  const sys::heap::Allocator* previous_ = nullptr;
};

// A TRCSET that asks for a memory trace again replaces the ring: the old
// one's lines are written out, and its blocks go before the new ones are
// made (two rings of up to 512 MB each would otherwise be held at once);
// the same number of blocks is reused.
TEST_F(TraceLogTest, ANewMemoryTraceNeverHoldsTheOldRingBesideIt) {
  BlockCountingHeap heap;
  TraceLog log(clock_);
  ASSERT_TRUE(open(log, "m##.log", 2 | 8, 10 << 20, 4));
  log.trace("first");
  ASSERT_EQ(heap.live(), 6u);

  heap.restart();
  ASSERT_TRUE(log.setOptions(2 | 8, 20 << 20, tstring()));
  EXPECT_EQ(heap.live(), 11u);
  EXPECT_EQ(heap.peak(), 11u);  // not 6 + 11
  log.trace("second");

  heap.restart();
  ASSERT_TRUE(log.setOptions(2 | 8, (20 << 20) + 1, tstring()));
  EXPECT_EQ(heap.made(), 0u);
  EXPECT_EQ(heap.live(), 11u);
  log.trace("third");
  // What TRCGET reports.
  EXPECT_TRUE(log.hasMemoryTrace());
  EXPECT_EQ(log.getSize(), (20 << 20) + 1);

  heap.restart();
  ASSERT_TRUE(log.setOptions(2 | 8, 1, tstring()));
  EXPECT_EQ(heap.peak(), 11u);
  EXPECT_EQ(heap.live(), 3u);
  log.close();
  EXPECT_EQ(heap.live(), 0u);
  // Each ring's lines once, in the generation it was written out into.
  const auto written = [](const std::string& text) {
    return line(" - Memory trace will be written out.") + line(text) +
           line("- Memory trace completed.");
  };
  EXPECT_EQ(read("m03.log"), written("first"));
  EXPECT_EQ(read("m02.log"), written("second"));
  EXPECT_EQ(read("m01.log"), written("third"));
  EXPECT_EQ(read("m00.log"),
            line(" - Memory trace will be written out.") + line(" - Memory trace completed."));
}

}  // namespace
