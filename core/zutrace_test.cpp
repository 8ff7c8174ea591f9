#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/test_support.h"
#include "core/trace_output.h"
#include "core/trace_test_support.h"
#include "jxcore.h"
#include "tests/support/temp_dir.h"

namespace {

using jxtest::crlf;
using jxtest::kStamp;

// Bytes 0x00 to 0x27.
std::vector<unsigned char> forty() {
  std::vector<unsigned char> b(40);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i);
  return b;
}

class Trace : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int32_t h : handles_) EXPECT_EQ(ZUTRACE_Close(h), 1);
  }
  int32_t open(const std::string& name, int32_t keepOpen = 1) {
    int32_t h = ZUTRACE_OpenEx(name.c_str(), keepOpen);
    EXPECT_NE(h, 0);
    handles_.push_back(h);
    return h;
  }
  // A trace whose ring of 14336 bytes (blocks of 2048) is on.
  int32_t ring(const std::string& name, const char* trigger = "") {
    int32_t h = open(name);
    ZUTRACE_Options options{};
    options.ringSwitch = '0';
    std::strcpy(options.trigger, trigger);
    EXPECT_EQ(ZUTRACE_SetOptions(h, &options), 1);
    EXPECT_EQ(jxcore::setTraceRing(h, 14336), 1);
    return h;
  }
  std::string file(const char* name) const { return dir_.file(name); }

  jxtest::TempDir dir_;
  jxtest::FixedStamp stamp_;
  std::vector<int32_t> handles_;
};

TEST_F(Trace, TextLinesAndDumpsMatchTheGoldenFile) {
  int32_t h = open(file("trace.txt"));
  std::vector<unsigned char> bytes = forty();
  std::vector<unsigned char> zeros(64, 0);
  std::string mixed = "Hello, world!\n\x7f\x80\xff";
  std::string label(80, 'L');
  EXPECT_EQ(ZUTRACE_Text(h, "first line", -1), 1);
  EXPECT_EQ(ZUTRACE_Text(h, "abcdefgh", 5), 1);
  EXPECT_EQ(ZUTRACE_Trace(h, "forty", bytes.data(), 40), 1);
  EXPECT_EQ(ZUTRACE_Trace2(h, "zeros", zeros.data(), 64), 1);
  EXPECT_EQ(ZUTRACE_Trace2(h, label.c_str(), mixed.data(), static_cast<int32_t>(mixed.size())), 1);
  EXPECT_EQ(ZUTRACE_Text(h, "", 0), 1);
  std::string got = jxtest::readFile(file("trace.txt"));
  for (const void* a :
       {static_cast<const void*>(bytes.data()), static_cast<const void*>(zeros.data()),
        static_cast<const void*>(mixed.data())}) {
    got = jxtest::maskAddress(got, a);
  }
  EXPECT_EQ(got, jxtest::golden("trace_file.golden"));
}

TEST_F(Trace, UnreadableBytesShowAsQuestionMarks) {
  long page = sysconf(_SC_PAGESIZE);
  auto* area = static_cast<unsigned char*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  std::memset(area, 'A', page);
  ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
  int32_t h = open(file("trace.txt"));
  EXPECT_EQ(ZUTRACE_Trace2(h, "edge", area + page - 4, 8), 1);
  std::vector<std::string> lines = jxtest::lines(jxtest::readFile(file("trace.txt")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], std::string(32, ' ') + "00000000  41414141 00000000" + std::string(18, ' ') +
                          "  >AAAA????"
                          "<\r");
  munmap(area, 2 * page);
}

TEST_F(Trace, DefaultFileIsTraceTxtInTemp) {
  const char* saved = std::getenv("TEMP");
  std::string keep = saved != nullptr ? saved : "";
  jxtest::writeFile(file("TRACE.TXT"), "older trace\n");
  for (std::string temp : {dir_.path(), dir_.path() + "/"}) {
    setenv("TEMP", temp.c_str(), 1);
    int32_t h = ZUTRACE_Open("");
    ASSERT_NE(h, 0);
    char name[256];
    EXPECT_EQ(ZUTRACE_GetFileName(h, name), static_cast<int32_t>(file("TRACE.TXT").size()));
    EXPECT_EQ(std::string(name), file("TRACE.TXT"));
    EXPECT_EQ(ZUTRACE_Text(h, "new", -1), 1);
    EXPECT_EQ(jxtest::readFile(file("TRACE.TXT")), std::string(kStamp) + "new\r\n");
    struct stat st;
    ASSERT_EQ(stat(file("TRACE.TXT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file is reopened later without following a link put in its place.
    ZUTRACE_DumpMemory(h, nullptr, nullptr);
    ASSERT_EQ(unlink(file("TRACE.TXT").c_str()), 0);
    jxtest::writeFile(file("other"), "");
    ASSERT_EQ(symlink(file("other").c_str(), file("TRACE.TXT").c_str()), 0);
    EXPECT_EQ(ZUTRACE_Text(h, "into the link", -1), 0);
    EXPECT_NE(ZUTRACE_GetLastError(h), 0);
    EXPECT_EQ(jxtest::readFile(file("other")), "");
    EXPECT_EQ(ZUTRACE_Close(h), 1);
  }
  if (saved != nullptr) {
    setenv("TEMP", keep.c_str(), 1);
  } else {
    unsetenv("TEMP");
  }
}

TEST_F(Trace, DefaultFileWithoutTempIsInAPerUserDirectory) {
  const char* saved = std::getenv("TEMP");
  std::string keep = saved != nullptr ? saved : "";
  unsetenv("TEMP");
  std::string dir = "/tmp/jx7-" + std::to_string(geteuid());
  int32_t h = ZUTRACE_Open(nullptr);
  ASSERT_NE(h, 0);
  char name[256];
  ZUTRACE_GetFileName(h, name);
  EXPECT_EQ(std::string(name), dir + "/TRACE.TXT");
  EXPECT_EQ(ZUTRACE_Text(h, "x", -1), 1);
  struct stat st;
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(ZUTRACE_Close(h), 1);
  unlink((dir + "/TRACE.TXT").c_str());
  rmdir(dir.c_str());
  if (saved != nullptr) setenv("TEMP", keep.c_str(), 1);
}

TEST_F(Trace, NamesTakeThePlaceholders) {
  std::string pattern = file("t_*PID_*USR_*PID.txt   ");
  int32_t h = open(pattern);
  char name[256];
  ZUTRACE_GetFileName(h, name);
  std::string pid = std::to_string(getpid());
  std::string user = getpwuid(geteuid())->pw_name;
  EXPECT_EQ(std::string(name), file(("t_" + pid + "_" + user + "_" + pid + ".txt").c_str()));
  EXPECT_EQ(ZUTRACE_Text(h, "x", -1), 1);
  EXPECT_EQ(jxtest::readFile(name), std::string(kStamp) + "x\r\n");
}

TEST_F(Trace, OpenDeletesAnOlderFileAndKeepsItsErrors) {
  jxtest::writeFile(file("old.txt"), "old content\n");
  int32_t h = open(file("old.txt"));
  EXPECT_EQ(jxtest::readFile(file("old.txt")), "");
  EXPECT_EQ(ZUTRACE_GetLastError(h), 0);
  // A file that can't be created: the handle stays usable, writes fail.
  int32_t bad = open(file("missing/dir/t.txt"));
  EXPECT_EQ(ZUTRACE_GetLastError(bad), 3);
  EXPECT_EQ(ZUTRACE_Text(bad, "x", -1), 0);
  EXPECT_EQ(ZUTRACE_GetLastError(bad), 3);
  // A name that does not fit the trace's 255 characters.
  int32_t longName = open(file(std::string(300, 'n').c_str()));
  EXPECT_EQ(ZUTRACE_GetLastError(longName), 206);
}

TEST_F(Trace, KeepOpenZeroWaitsForTheName) {
  int32_t h = open(file("later.txt"), 0);
  char name[256] = "junk";
  EXPECT_EQ(ZUTRACE_GetFileName(h, name), 0);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(ZUTRACE_Text(h, "lost", -1), 0);
  EXPECT_NE(ZUTRACE_GetLastError(h), 0);
  EXPECT_EQ(ZUTRACE_ReOpen(h, file("later.txt").c_str()), 1);
  EXPECT_EQ(ZUTRACE_Text(h, "kept", -1), 1);
  EXPECT_EQ(ZUTRACE_GetLastError(h), 0);
  EXPECT_EQ(jxtest::readFile(file("later.txt")), std::string(kStamp) + "kept\r\n");
}

TEST_F(Trace, ReOpenRenamesAndNeverReplaces) {
  int32_t h = open(file("a.txt"));
  ZUTRACE_Text(h, "one", -1);
  EXPECT_EQ(ZUTRACE_ReOpen(h, file("b.txt").c_str()), 1);
  EXPECT_EQ(ZUTRACE_GetLastError(h), 0);
  ZUTRACE_Text(h, "two", -1);
  EXPECT_EQ(access(file("a.txt").c_str(), F_OK), -1);
  EXPECT_EQ(jxtest::readFile(file("b.txt")),
            crlf({std::string(kStamp) + "one", std::string(kStamp) + "two"}));
  // The new name exists: nothing is replaced, the trace goes on in b.txt.
  jxtest::writeFile(file("c.txt"), "precious");
  EXPECT_EQ(ZUTRACE_ReOpen(h, file("c.txt").c_str()), 1);
  EXPECT_EQ(ZUTRACE_GetLastError(h), 183);
  ZUTRACE_Text(h, "three", -1);
  EXPECT_EQ(jxtest::readFile(file("c.txt")), "precious");
  char name[256];
  ZUTRACE_GetFileName(h, name);
  EXPECT_EQ(std::string(name), file("b.txt"));
  EXPECT_EQ(jxtest::lines(jxtest::readFile(file("b.txt"))).size(), 3u);
}

TEST_F(Trace, OptionsAndTheSimplifiedTrigger) {
  int32_t h = open(file("t.txt"));
  struct Case {
    const char* trigger;
    const char* stored;
  } cases[] = {{"a??b", "a?b"}, {"a?*b", "a*b"},  {"a*?b", "a*b"}, {"***x**", "*x*"},
               {"??*?", "*"},   {"ERR*", "ERR*"}, {"", ""}};
  for (const Case& c : cases) {
    ZUTRACE_Options in{};
    in.ringSize = 1000;
    in.userValue = 77;
    in.ringSwitch = '0';
    in.userChar = 'U';
    std::strcpy(in.trigger, c.trigger);
    ASSERT_EQ(ZUTRACE_SetOptions(h, &in), 1);
    ZUTRACE_Options out;
    std::memset(&out, 'z', sizeof out);
    ASSERT_EQ(ZUTRACE_GetOptions(h, &out), 1);
    EXPECT_EQ(out.ringSize, 67108864);
    EXPECT_EQ(out.userValue, 77);
    EXPECT_EQ(out.ringSwitch, '0');
    EXPECT_EQ(out.userChar, 'U');
    EXPECT_STREQ(out.trigger, c.stored) << c.trigger;
    EXPECT_EQ(out.trigger[sizeof out.trigger - 1], '\0');
  }
  // A trigger is kept to 255 characters.
  ZUTRACE_Options in{};
  std::memset(in.trigger, 'q', sizeof in.trigger - 1);
  ZUTRACE_SetOptions(h, &in);
  ZUTRACE_Options out;
  ZUTRACE_GetOptions(h, &out);
  EXPECT_EQ(std::strlen(out.trigger), 255u);
}

TEST_F(Trace, SwitchingTheRingOnClosesTheFile) {
  int32_t h = open(file("t.txt"));
  ZUTRACE_Text(h, "in the file", -1);
  ZUTRACE_Options options{};
  options.ringSize = 33554432;
  options.ringSwitch = '1';
  ASSERT_EQ(ZUTRACE_SetOptions(h, &options), 1);
  ZUTRACE_Text(h, "in the ring", -1);
  EXPECT_EQ(jxtest::lines(jxtest::readFile(file("t.txt"))).size(), 1u);
  ZUTRACE_DumpMemory(h, nullptr, nullptr);
  std::string all = jxtest::readFile(file("t.txt"));
  EXPECT_NE(all.find("Maxsize        : 33554432\r\n"), std::string::npos);
  EXPECT_NE(all.find(std::string(kStamp) + " in the ring\r\n"), std::string::npos);
}

TEST_F(Trace, TriggerIsFoundInTheRingOnly) {
  int32_t h = open(file("t.txt"));
  ZUTRACE_Options options{};
  options.ringSwitch = '0';
  std::strcpy(options.trigger, "ERR*");
  ZUTRACE_SetOptions(h, &options);
  ZUTRACE_Text(h, "ERROR in the file", -1);
  EXPECT_EQ(ZUTRACE_TriggerTextFound(h), 0);
  jxcore::setTraceRing(h, 14336);
  ZUTRACE_Text(h, "no ERROR", -1);
  EXPECT_EQ(ZUTRACE_TriggerTextFound(h), 0);
  ZUTRACE_Text(h, "ERROR 5", -1);
  EXPECT_EQ(ZUTRACE_TriggerTextFound(h), 1);
  EXPECT_EQ(ZUTRACE_TriggerTextFound(h), 0);
  // The length decides what is matched.
  ZUTRACE_Text(h, "ERXOR", 2);
  EXPECT_EQ(ZUTRACE_TriggerTextFound(h), 0);
  ZUTRACE_Text(h, "ERXOR", 3);
  EXPECT_EQ(ZUTRACE_TriggerTextFound(h), 0);
  ZUTRACE_Text(h, "ERRXOR", 3);
  EXPECT_EQ(ZUTRACE_TriggerTextFound(h), 1);
}

TEST_F(Trace, RingWriteOutMatchesTheGoldenFile) {
  int32_t h = ring(file("ring.txt"), "ERR*");
  std::vector<unsigned char> bytes = forty();
  std::vector<unsigned char> big(1500, 'A');
  EXPECT_EQ(ZUTRACE_Text(h, "hello ring", -1), 1);
  EXPECT_EQ(ZUTRACE_Text(h, "ERROR 5", -1), 1);
  EXPECT_EQ(ZUTRACE_Trace2(h, "bytes", bytes.data(), 40), 1);
  // Longer than the block size less 1024: cut to half a block.
  EXPECT_EQ(ZUTRACE_Trace2(h, "big", big.data(), 1500), 1);
  // A text too long for its block is cut the same way.
  EXPECT_EQ(ZUTRACE_Text(h, std::string(3000, 't').c_str(), -1), 1);
  EXPECT_EQ(ZUTRACE_TriggerTextFound(h), 1);
  EXPECT_EQ(access(file("ring.txt").c_str(), F_OK), 0);
  EXPECT_EQ(jxtest::readFile(file("ring.txt")), "");
  EXPECT_EQ(ZUTRACE_DumpMemory(h, nullptr, "caller text\nsecond line\n"), 0);
  std::string written = jxtest::readFile(file("ring.txt"));
  std::string got = jxtest::maskAddress(jxtest::maskAddress(written, bytes.data()), big.data());
  EXPECT_EQ(got, jxtest::golden("ring_writeout.golden"));
  // The ring is empty afterwards: a second write-out adds nothing.
  ZUTRACE_DumpMemory(h, nullptr, "again");
  EXPECT_EQ(jxtest::readFile(file("ring.txt")), written);
}

// The write-out's entry lines ("<stamp> <text>") in order.
std::vector<std::string> entryTexts(const std::string& writeOut, int* items) {
  std::vector<std::string> out;
  for (const std::string& line : jxtest::lines(writeOut)) {
    std::string head = std::string(kStamp) + " ";
    if (line.rfind(head + "Number of items: ", 0) == 0)
      *items = std::stoi(line.substr(head.size() + 17));
    if (line.rfind(head + "entry ", 0) == 0)
      out.push_back(line.substr(head.size(), line.size() - head.size() - 1));
  }
  return out;
}

TEST_F(Trace, RingKeepsTheNewestEntriesInOrder) {
  int32_t h = ring(file("ring.txt"));
  const int total = 500;
  for (int i = 0; i < total; ++i) {
    std::string text = "entry " + std::to_string(i) + std::string(static_cast<size_t>(i % 90), '.');
    ZUTRACE_Text(h, text.c_str(), -1);
  }
  ZUTRACE_DumpMemory(h, nullptr, nullptr);
  int items = -1;
  std::vector<std::string> texts = entryTexts(jxtest::readFile(file("ring.txt")), &items);
  ASSERT_GT(texts.size(), 50u);
  ASSERT_LT(texts.size(), 150u);
  EXPECT_EQ(static_cast<int>(texts.size()), items);
  int first = total - static_cast<int>(texts.size());
  for (size_t k = 0; k < texts.size(); ++k) {
    int i = first + static_cast<int>(k);
    EXPECT_EQ(texts[k],
              "entry " + std::to_string(i) + std::string(static_cast<size_t>(i % 90), '.'));
  }
}

TEST_F(Trace, CopyMemToClassCopiesTheEntries) {
  int32_t source = ring(file("source.txt"));
  for (int i = 0; i < 200; ++i)
    ZUTRACE_Text(source, ("entry " + std::to_string(i) + "x").c_str(), -1);
  std::vector<unsigned char> bytes = forty();
  ZUTRACE_Trace2(source, "bytes", bytes.data(), 40);
  int32_t target = ZUTRACE_Open(file("target.txt").c_str());
  ASSERT_NE(target, 0);
  EXPECT_EQ(ZUTRACE_CopyMemToClass(target, source), 0);
  // The source's memory is gone; the target writes out its own copy.
  ZUTRACE_DumpMemory(source, nullptr, nullptr);
  std::string fromSource = jxtest::readFile(file("source.txt"));
  ASSERT_EQ(ZUTRACE_Close(source), 1);
  handles_.erase(handles_.begin());
  ZUTRACE_DumpMemory(target, nullptr, nullptr);
  EXPECT_EQ(jxtest::readFile(file("target.txt")), fromSource);
  // Further entries go into the target's ring.
  ZUTRACE_Text(target, "after the copy", -1);
  ZUTRACE_DumpMemory(target, nullptr, nullptr);
  EXPECT_NE(jxtest::readFile(file("target.txt")).find(" after the copy\r\n"), std::string::npos);
  EXPECT_EQ(ZUTRACE_Close(target), 1);
  // A source whose ring is off changes nothing.
  int32_t plain = open(file("plain.txt"));
  int32_t other = open(file("other.txt"));
  EXPECT_EQ(ZUTRACE_CopyMemToClass(other, plain), 0);
  EXPECT_EQ(ZUTRACE_Text(other, "still a file", -1), 1);
  EXPECT_EQ(jxtest::lines(jxtest::readFile(file("other.txt"))).size(), 1u);
}

TEST_F(Trace, DumpMemoryWithTheRingOffWritesNothingButClosesTheFile) {
  int32_t h = open(file("t.txt"));
  ZUTRACE_Text(h, "one", -1);
  EXPECT_EQ(ZUTRACE_DumpMemory(h, file("elsewhere.txt").c_str(), "text"), 0);
  EXPECT_EQ(jxtest::readFile(file("t.txt")), std::string(kStamp) + "one\r\n");
  // Closed: the file can be moved away, and the next line opens it again.
  ASSERT_EQ(rename(file("t.txt").c_str(), file("moved.txt").c_str()), 0);
  ZUTRACE_Text(h, "two", -1);
  EXPECT_EQ(jxtest::readFile(file("t.txt")), std::string(kStamp) + "two\r\n");
  // A closed file takes the name given to the write-out.
  ZUTRACE_DumpMemory(h, nullptr, nullptr);
  ZUTRACE_DumpMemory(h, file("elsewhere.txt").c_str(), nullptr);
  char name[256];
  ZUTRACE_GetFileName(h, name);
  EXPECT_EQ(std::string(name), file("elsewhere.txt"));
}

TEST_F(Trace, UdpCallbacksSeeEveryBlockWhileFilesStayEmpty) {
  std::vector<unsigned char> bytes = forty();
  std::string written;
  {
    int32_t h = open(file("plain.txt"));
    ZUTRACE_Text(h, "line", -1);
    ZUTRACE_Trace2(h, "bytes", bytes.data(), 40);
    written = jxtest::readFile(file("plain.txt"));
  }
  jxtest::UdpRecorder recorder(false, true);
  int32_t h = open(file("quiet.txt"));
  ZUTRACE_Text(h, "line", -1);
  ZUTRACE_Trace2(h, "bytes", bytes.data(), 40);
  EXPECT_EQ(jxtest::readFile(file("quiet.txt")), "");
  EXPECT_EQ(recorder.joined(1), written);
  EXPECT_EQ(recorder.joined(0), "");
  EXPECT_EQ(recorder.blocks().size(), 3u + 2u + 3u);
  EXPECT_EQ(recorder.flushes(), std::vector<int32_t>({1, 1}));
  // In ring mode the lines still go to the callback.
  int32_t r = ring(file("ring.txt"));
  ZUTRACE_Text(r, "line", -1);
  EXPECT_EQ(recorder.joined(1), written + std::string(kStamp) + "line\r\n");
}

TEST_F(Trace, BadHandlesFail) {
  int32_t h = open(file("t.txt"));
  ASSERT_EQ(ZUTRACE_Close(h), 1);
  handles_.clear();
  ZUTRACE_Options options{};
  char name[256] = "x";
  for (int32_t bad : {0, h, 0x7FFFFF01}) {
    EXPECT_EQ(ZUTRACE_Close(bad), 0);
    EXPECT_EQ(ZUTRACE_Text(bad, "x", -1), 0);
    EXPECT_EQ(ZUTRACE_Trace(bad, "x", "abc", 3), 0);
    EXPECT_EQ(ZUTRACE_Trace2(bad, "x", "abc", 3), 0);
    EXPECT_EQ(ZUTRACE_ReOpen(bad, "x"), 0);
    EXPECT_EQ(ZUTRACE_SetOptions(bad, &options), 0);
    EXPECT_EQ(ZUTRACE_GetOptions(bad, &options), 0);
    EXPECT_EQ(ZUTRACE_GetFileName(bad, name), 0);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(ZUTRACE_GetLastError(bad), 0);
    EXPECT_EQ(ZUTRACE_TriggerTextFound(bad), 0);
    EXPECT_EQ(ZUTRACE_DumpMemory(bad, nullptr, nullptr), 0);
    EXPECT_EQ(ZUTRACE_CopyMemToClass(bad, bad), 0);
  }
}

}  // namespace
