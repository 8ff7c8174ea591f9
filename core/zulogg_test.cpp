#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/test_support.h"
#include "core/trace_test_support.h"
#include "jxcore.h"
#include "tests/support/temp_dir.h"

namespace {

using jxtest::crlf;
using jxtest::kStamp;

using jxtest::stamped;

class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    jxtest::writeFile(dir_.file("JX.msl"), jxtest::messageLibrary());
    library_ = ZUHELP_Open(dir_.file("JX.msl").c_str(), ZUHELP_KEEP_ALL);
    ASSERT_NE(library_, 0);
  }
  void TearDown() override {
    for (int32_t h : handles_) EXPECT_EQ(ZULOGG_Close(h), 1);
    EXPECT_EQ(ZUHELP_Close(library_), 1);
  }
  int32_t open(const std::string& name, int32_t trace = 0) {
    int32_t h = ZULOGG_Open(name.c_str(), trace, library_);
    EXPECT_NE(h, 0) << name;
    if (h != 0) handles_.push_back(h);
    return h;
  }
  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string read(const std::string& name) const { return jxtest::readFile(file(name)); }
  // A node made by hand, as one the library gave out.
  static ZULOGG_Message* node(const std::string& text) {
    auto* m = static_cast<ZULOGG_Message*>(std::malloc(sizeof(ZULOGG_Message) + text.size() + 1));
    m->next = nullptr;
    std::memcpy(m->text, text.c_str(), text.size() + 1);
    return m;
  }

  jxtest::TempDir dir_;
  jxtest::FixedStamp stamp_;
  int32_t library_ = 0;
  std::vector<int32_t> handles_;
};

TEST_F(Log, LinesAndDumpsMatchTheGoldenFile) {
  int32_t h = open(file("log.txt"));
  std::vector<unsigned char> bytes(40);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
  std::vector<unsigned char> zeros(64, 0);
  std::string mixed = "Hello, world!\n\x7f\x80\xff";
  EXPECT_EQ(ZULOGG_Msg(h, 100, -1, "jxsvcmgr|"), 1);
  EXPECT_EQ(ZULOGG_Msg(h, 404, -1, "text"), 1);
  EXPECT_EQ(ZULOGG_Msg(h, 4242, 2, "x|yz"), 1);
  EXPECT_EQ(ZULOGG_Text(h, "free text", -1), 1);
  EXPECT_EQ(ZULOGG_Text(h, "abcdefgh", 3), 1);
  EXPECT_EQ(ZULOGG_Dump(h, "forty", bytes.data(), 40), 1);
  EXPECT_EQ(ZULOGG_Dump(h, "zeros", zeros.data(), 64), 1);
  EXPECT_EQ(ZULOGG_Dump(h, "mixed", mixed.data(), static_cast<int32_t>(mixed.size())), 1);
  EXPECT_EQ(ZULOGG_Dump(h, "none", bytes.data(), 0), 0);
  std::string got = read("log.txt");
  for (const void* a :
       {static_cast<const void*>(bytes.data()), static_cast<const void*>(zeros.data()),
        static_cast<const void*>(mixed.data())}) {
    got = jxtest::maskAddress(got, a);
  }
  EXPECT_EQ(got, jxtest::golden("log_file.golden"));
}

TEST_F(Log, DumpReportsUnreadableMemory) {
  long page = sysconf(_SC_PAGESIZE);
  auto* area = static_cast<unsigned char*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  std::memset(area, 0, page);
  ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
  int32_t h = open(file("log.txt"));
  // Two zero rows, then four readable bytes and twelve that are not: an
  // unreadable row is never folded, and nothing folds into it.
  EXPECT_EQ(ZULOGG_Dump(h, "edge", area + page - 36, 52), 1);
  char fault[16];
  std::snprintf(fault, sizeof fault, "%.8x",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(area + page)));
  EXPECT_EQ(jxtest::maskAddress(read("log.txt"), area + page - 36),
            crlf({stamped("U00009907 Dump of edge at <address>, 52 bytes:"),
                  stamped("          00000000= 00000000 00000000 00000000 00000000  "
                          ">................<"),
                  stamped("          00000020  00000000 00000000 00000000 00000000  "
                          ">....????????????"
                          "<"),
                  stamped("          00000030  00000000" + std::string(27, ' ') +
                          "  >????"
                          "<"),
                  stamped(std::string("U00009906 Unreadable memory at ") + fault)}));
  munmap(area, 2 * page);
}

TEST_F(Log, DumpHeadCutsALongLabel) {
  int32_t h = open(file("log.txt"));
  std::string label(200, 'l');
  ZULOGG_Dump(h, label.c_str(), "abc", 3);
  // "|" + 16 hex digits + "|3|" leave 127 - 20 characters of the label.
  std::string head = jxtest::lines(jxtest::maskAddress(read("log.txt"), "abc"))[0];
  EXPECT_EQ(head,
            stamped("U00009907 Dump of " + std::string(107, 'l') + " at <address>, 3 bytes:\r"));
}

TEST_F(Log, MessageStackMatchesTheGoldenFile) {
  int32_t h = open(file("log.txt"));
  ZULOGG_Text(h, "before the stack", -1);
  EXPECT_EQ(ZULOGG_UseMsg(h, 1), 1);
  ZULOGG_Msg(h, 100, -1, "one");
  ZULOGG_Text(h, "two", -1);
  ZULOGG_Msg(h, 403, -1, "");
  ZULOGG_Text(h, "", 0);
  ZULOGG_Msg(h, 9905, -1, "7|");  // never stacked
  char buffer[512];
  int32_t n = ZULOGG_GetMsgStack(h, buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer), jxtest::golden("log_stack.golden"));
  EXPECT_EQ(n, static_cast<int32_t>(std::strlen(buffer)));
  EXPECT_EQ(ZULOGG_GetMsgStackSize(h), static_cast<uint32_t>(n - 3));
  // The caller takes the lines oldest first.
  ZULOGG_Message* m = ZULOGG_GetMsg(h);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(std::string(m->text), stamped("U00000100 Server one started"));
  EXPECT_EQ(ZULOGG_GetMsgStackSize(h), static_cast<uint32_t>(n - 3));
  EXPECT_EQ(ZULOGG_FreeMsg(h, m), 1);
  EXPECT_EQ(ZULOGG_GetMsgStackSize(h), static_cast<uint32_t>(n - 3) - 50);
}

TEST_F(Log, MessageStackJoinsWhatFits) {
  int32_t h = open("DUMMY:");
  EXPECT_EQ(ZULOGG_GetMsgStack(h, nullptr, 0), 0);
  ZULOGG_PutMsg(h, node("efghij"));
  ZULOGG_PutMsg(h, node("abcd"));
  char buffer[16];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(ZULOGG_GetMsgStack(h, buffer, 10), 11);
  EXPECT_EQ(std::string(buffer, 6), std::string("abcd\n\0", 6));
  EXPECT_EQ(ZULOGG_GetMsgStack(h, buffer, 12), 11);
  EXPECT_STREQ(buffer, "abcd\nefghij");
  EXPECT_EQ(ZULOGG_GetMsgStack(h, nullptr, 0), 11);
  // Nothing was counted for these: the total stays at 0 when they are freed.
  EXPECT_EQ(ZULOGG_GetMsgStackSize(h), 0u);
  EXPECT_EQ(ZULOGG_FreeMsg(h, ZULOGG_GetMsg(h)), 1);
  EXPECT_EQ(ZULOGG_GetMsgStackSize(h), 0u);
}

TEST_F(Log, AppendMsgStampsLinesWithoutAStamp) {
  int32_t h = open("DUMMY:");
  EXPECT_EQ(ZULOGG_AppendMsg(h, node("20240101/000000.000 - stamped")), 1);
  EXPECT_EQ(ZULOGG_AppendMsg(h, node("1234567a text")), 1);
  EXPECT_EQ(ZULOGG_AppendMsg(h, node("short")), 1);
  EXPECT_EQ(ZULOGG_PutMsg(h, node("12345678 first")), 1);
  std::vector<std::string> texts;
  while (ZULOGG_Message* m = ZULOGG_GetMsg(h)) {
    texts.push_back(m->text);
    ZULOGG_FreeMsg(h, m);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"12345678 first", "20240101/000000.000 - stamped",
                                             stamped("1234567a text"), stamped("short")}));
}

TEST_F(Log, LostWritesAreReportedOnceAFileWorks) {
  int32_t h = open(file("full.log"));
  {
    // Writes fail as on a full disk: no file may grow (EFBIG, SIGXFSZ ignored).
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
    struct rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
    EXPECT_EQ(ZULOGG_Msg(h, 100, -1, "a"), 0);
    EXPECT_EQ(ZULOGG_Text(h, "b", -1), 0);
    EXPECT_EQ(ZULOGG_Msg(h, 100, -1, "c"), 0);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_EQ(sigaction(SIGXFSZ, &old, nullptr), 0);
  }
  EXPECT_EQ(read("full.log"), "");
  // The new name exists: the rename fails and a new file is made of it.
  jxtest::writeFile(file("good.log"), "old");
  EXPECT_EQ(ZULOGG_ReOpen(h, file("good.log").c_str()), 0);
  EXPECT_EQ(ZULOGG_Msg(h, 100, -1, "d"), 1);
  EXPECT_EQ(ZULOGG_Text(h, "e", -1), 1);
  EXPECT_EQ(read("good.log"), jxtest::golden("log_lost_writes.golden"));
}

// A log is created anew: what its name held goes, and only the file made
// now is written; a link's target or a file with another name elsewhere
// (anyone's) is neither emptied nor written.
TEST_F(Log, OpenCreatesTheLogAnewAndNeverWritesWhatItsNameHeld) {
  jxtest::writeFile(file("old.log"), "last run\n");
  jxtest::writeFile(file("victim"), "victim's\n");
  ASSERT_EQ(symlink(file("victim").c_str(), file("link.log").c_str()), 0);
  ASSERT_EQ(link(file("victim").c_str(), file("hard.log").c_str()), 0);
  for (const char* name : {"old.log", "link.log", "hard.log"}) {
    int32_t h = open(file(name));
    EXPECT_EQ(ZULOGG_Text(h, "this run", -1), 1);
    EXPECT_EQ(read(name), crlf({stamped("this run")})) << name;
  }
  EXPECT_EQ(read("victim"), "victim's\n");
}

TEST_F(Log, ConsoleDummyAndNoName) {
  // "CON:" is the standard output, which closing the log leaves open.
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  int out = ::open(file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out, 0);
  dup2(out, STDOUT_FILENO);
  int32_t con = ZULOGG_Open("CON:", 0, library_);
  EXPECT_EQ(ZULOGG_Msg(con, 300, -1, ""), 1);
  EXPECT_EQ(ZULOGG_Close(con), 1);
  EXPECT_EQ(write(STDOUT_FILENO, "x", 1), 1);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(out);
  EXPECT_EQ(read("stdout"), crlf({stamped("U00000300 nur deutsch")}) + "x");
  // The names are exact: "con:" is a file.
  int32_t lower = open(file("con:"));
  EXPECT_EQ(ZULOGG_Text(lower, "in a file", -1), 1);
  EXPECT_EQ(read("con:"), crlf({stamped("in a file")}));
  // "DUMMY:" and no name write nowhere, but still feed stack, trace and attached output.
  int32_t trace = ZUTRACE_Open(file("trace.txt").c_str());
  for (const char* name : {"DUMMY:", static_cast<const char*>(nullptr)}) {
    int32_t h = ZULOGG_Open(name, trace, library_);
    ASSERT_NE(h, 0);
    handles_.push_back(h);
    int attached = ::open(file("attached").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(ZULOGG_Attach2(h, attached), 1);
    ZULOGG_UseMsg(h, 1);
    EXPECT_EQ(ZULOGG_Msg(h, 300, -1, ""), 0);
    EXPECT_EQ(ZULOGG_Text(h, "t", -1), 0);
    EXPECT_EQ(read("attached"), crlf({stamped("U00000300 nur deutsch"), stamped("t")}));
    EXPECT_EQ(ZULOGG_GetMsgStack(h, nullptr, 0), 2 * 22 + 21 + 1 + 1);
    close(attached);
  }
  EXPECT_EQ(jxtest::readFile(file("trace.txt")),
            crlf({stamped("U00000300 nur deutsch"), stamped("t"), stamped("U00000300 nur deutsch"),
                  stamped("t")}));
  EXPECT_EQ(ZUTRACE_Close(trace), 1);
  // A file that can't be created.
  EXPECT_EQ(ZULOGG_Open(file("missing/log.txt").c_str(), 0, 0), 0);
}

TEST_F(Log, AttachedOutputIsDroppedWhenItFails) {
  int32_t h = open(file("log.txt"));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(ZULOGG_Attach(h, fds[1]), 1);
  EXPECT_EQ(ZULOGG_Attach2(h, fds[1]), 0);
  ZULOGG_Msg(h, 300, -1, "");
  ZULOGG_Text(h, "text", -1);
  char buffer[256];
  ssize_t n = ::read(fds[0], buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0),
            crlf({stamped("U00000300 nur deutsch"), stamped("text")}));
  close(fds[0]);
  close(fds[1]);
  // A descriptor that can't be written: dropped at the first line.
  int readOnly = ::open(file("log.txt").c_str(), O_RDONLY);
  int32_t other = open(file("other.txt"));
  EXPECT_EQ(ZULOGG_Attach(other, readOnly), 1);
  EXPECT_EQ(ZULOGG_Msg(other, 300, -1, ""), 1);
  EXPECT_EQ(ZULOGG_Attach(other, readOnly), 1);
  EXPECT_EQ(ZULOGG_Text(other, "x", -1), 1);
  EXPECT_EQ(ZULOGG_Attach(other, readOnly), 1);
  close(readOnly);
}

TEST_F(Log, LinesGoToTheTrace) {
  int32_t trace = ZUTRACE_Open(file("trace.txt").c_str());
  int32_t h = open(file("log.txt"), trace);
  ZULOGG_Msg(h, 300, -1, "");
  ZULOGG_Text(h, "abcdef", 3);
  EXPECT_EQ(ZULOGG_Trace(h, 0), 1);
  ZULOGG_Text(h, "not traced", -1);
  EXPECT_EQ(ZULOGG_Trace(h, trace), 1);
  ZULOGG_Msg(h, 404, -1, "c");
  EXPECT_EQ(jxtest::readFile(file("trace.txt")),
            crlf({stamped("U00000300 nur deutsch"), stamped("abc"), stamped("console c")}));
  EXPECT_EQ(ZUTRACE_Close(trace), 1);
}

TEST_F(Log, UdpCallbacksSeeTheLogBlocks) {
  jxtest::UdpRecorder recorder(true, false);
  int32_t h = open(file("log.txt"));
  EXPECT_EQ(ZULOGG_Msg(h, 300, -1, ""), 1);
  EXPECT_EQ(ZULOGG_Text(h, "free", -1), 1);
  EXPECT_EQ(read("log.txt"), "");
  EXPECT_EQ(recorder.joined(0), crlf({stamped("U00000300 nur deutsch"), stamped("free")}));
  EXPECT_EQ(recorder.blocks().size(), 1u + 3u);
  EXPECT_EQ(recorder.flushes(), std::vector<int32_t>({0, 0}));
}

TEST_F(Log, ReOpenMovesTheLog) {
  int32_t h = open(file("a.log"));
  ZULOGG_Text(h, "one", -1);
  EXPECT_EQ(ZULOGG_ReOpen(h, file("b.log").c_str()), 0);
  ZULOGG_Text(h, "two", -1);
  EXPECT_EQ(access(file("a.log").c_str(), F_OK), -1);
  EXPECT_EQ(read("b.log"), crlf({stamped("one"), stamped("two")}));
  // A log that writes nowhere stays so.
  int32_t dummy = open("DUMMY:");
  EXPECT_EQ(ZULOGG_ReOpen(dummy, file("c.log").c_str()), 0);
  EXPECT_EQ(access(file("c.log").c_str(), F_OK), -1);
  // A file that can't be created: the log then writes nowhere.
  EXPECT_EQ(ZULOGG_ReOpen(h, file("missing/d.log").c_str()), 0);
  EXPECT_EQ(ZULOGG_Text(h, "three", -1), 0);
  EXPECT_EQ(read("b.log"), crlf({stamped("one"), stamped("two")}));
}

TEST_F(Log, ReOpenOfTheConsoleLeavesTheStandardOutputOpen) {
  int32_t h = open("CON:");
  EXPECT_EQ(ZULOGG_ReOpen(h, file("e.log").c_str()), 0);
  ZULOGG_Text(h, "in e", -1);
  EXPECT_EQ(read("e.log"), crlf({stamped("in e")}));
  EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1);
}

class Reorg : public ::testing::Test {
 protected:
  std::string file(const std::string& name) const { return dir_.file(name); }
  // The generations present: name -> content.
  std::vector<std::string> present(const std::string& pattern, int count) const {
    std::vector<std::string> out;
    for (int g = 0; g < count; ++g) {
      char name[64];
      std::snprintf(name, sizeof name, pattern.c_str(), g);
      if (access(file(name).c_str(), F_OK) == 0)
        out.push_back(std::string(name) + "=" + jxtest::readFile(file(name)));
    }
    return out;
  }
  int32_t reorg(std::string& name, int32_t generations) {
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    int32_t r = ZULOGG_Reorg(buffer.data(), generations);
    name = buffer.data();
    return r;
  }
  jxtest::TempDir dir_;
};

TEST_F(Reorg, ShiftsTheGenerations) {
  for (int g = 0; g < 4; ++g)
    jxtest::writeFile(file("LOG0" + std::to_string(g) + ".TXT"), std::to_string(g));
  std::string name = file("LOG##.TXT");
  EXPECT_EQ(reorg(name, 3), 1);
  EXPECT_EQ(name, file("LOG00.TXT"));
  EXPECT_EQ(present("LOG%.2d.TXT", 5),
            (std::vector<std::string>{"LOG01.TXT=0", "LOG02.TXT=1", "LOG03.TXT=2"}));
}

TEST_F(Reorg, SkipsGapsAndClampsToTheDigits) {
  jxtest::writeFile(file("LOG00.TXT"), "0");
  jxtest::writeFile(file("LOG02.TXT"), "2");
  std::string name = file("LOG##.TXT");
  EXPECT_EQ(reorg(name, 3), 1);
  EXPECT_EQ(present("LOG%.2d.TXT", 5), (std::vector<std::string>{"LOG01.TXT=0", "LOG03.TXT=2"}));
  // Two digits hold generations up to 99.
  for (const char* g : {"L00", "L98", "L99"}) jxtest::writeFile(file(g), g + 1);
  name = file("L##");
  EXPECT_EQ(reorg(name, 150), 1);
  EXPECT_EQ(name, file("L00"));
  EXPECT_EQ(present("L%.2d", 101), (std::vector<std::string>{"L01=00", "L99=98"}));
  EXPECT_EQ(access(file("L100").c_str(), F_OK), -1);
  // Eight '#': seven digits, the eighth stays.
  name = file("X########");
  EXPECT_EQ(reorg(name, 1), 1);
  EXPECT_EQ(name, file("X0000000#"));
}

TEST_F(Reorg, NeverReplacesAFile) {
  for (int g = 0; g < 3; ++g)
    jxtest::writeFile(file("LOG0" + std::to_string(g) + ".TXT"), std::to_string(g));
  // The oldest generation can't be deleted: nothing moves.
  ASSERT_EQ(mkdir(file("LOG03.TXT").c_str(), 0700), 0);
  jxtest::writeFile(file("LOG03.TXT/keep"), "k");
  std::string name = file("LOG##.TXT");
  EXPECT_EQ(reorg(name, 3), 1);
  EXPECT_EQ(present("LOG%.2d.TXT", 3),
            (std::vector<std::string>{"LOG00.TXT=0", "LOG01.TXT=1", "LOG02.TXT=2"}));
}

TEST_F(Reorg, AProcessMarkerStopsIt) {
  std::string pid = std::to_string(getpid());
  jxtest::writeFile(file("LOG00.TXT"), "0");
  jxtest::writeFile(file("LOG00.TXT." + pid), "");
  std::string name = file("LOG##.TXT");
  EXPECT_EQ(reorg(name, 3), 0);
  EXPECT_EQ(present("LOG%.2d.TXT", 3), (std::vector<std::string>{"LOG00.TXT=0"}));
  // Without "##" only the marker counts.
  name = file("plain.log");
  EXPECT_EQ(reorg(name, 3), 1);
  jxtest::writeFile(file("plain.log." + pid), "");
  EXPECT_EQ(reorg(name, 3), 0);
  for (std::string special : {"CON:", "DUMMY:", ""}) EXPECT_EQ(reorg(special, 3), 1);
  EXPECT_EQ(ZULOGG_Reorg(nullptr, 3), 1);
}

TEST_F(Reorg, PlaceholdersStayInTheCallersName) {
  std::string pid = std::to_string(getpid());
  jxtest::writeFile(file("t" + pid + "_00.log"), "0");
  std::string name = file("t*PID_##.log");
  EXPECT_EQ(reorg(name, 2), 1);
  EXPECT_EQ(name, file("t*PID_00.log"));
  EXPECT_EQ(jxtest::readFile(file("t" + pid + "_01.log")), "0");
}

TEST_F(Log, BadHandlesFail) {
  int32_t h = open("DUMMY:");
  ASSERT_EQ(ZULOGG_Close(h), 1);
  handles_.clear();
  for (int32_t bad : {0, h, library_}) {
    EXPECT_EQ(ZULOGG_Close(bad), 0);
    EXPECT_EQ(ZULOGG_Msg(bad, 1, -1, ""), 0);
    EXPECT_EQ(ZULOGG_Text(bad, "x", -1), 0);
    EXPECT_EQ(ZULOGG_Attach(bad, 1), 0);
    EXPECT_EQ(ZULOGG_UseMsg(bad, 1), 0);
    EXPECT_EQ(ZULOGG_Trace(bad, 1), 0);
    EXPECT_EQ(ZULOGG_GetMsg(bad), nullptr);
    EXPECT_EQ(ZULOGG_GetMsgStack(bad, nullptr, 0), 0);
    EXPECT_EQ(ZULOGG_GetMsgStackSize(bad), 0u);
    EXPECT_EQ(ZULOGG_Dump(bad, "x", "abc", 3), 0);
    EXPECT_EQ(ZULOGG_ReOpen(bad, "x"), 0);
  }
}

}  // namespace
