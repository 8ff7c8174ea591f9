#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/log_files.h"
#include "jxcore.h"
#include "tests/support/temp_dir.h"

namespace {

std::string fixture(const char* name) { return jxtest::sourceDir() + "/core/testdata/" + name; }

// Reads every record of the file: the records, then "END" for -1 or the code.
std::vector<std::string> readAll(const std::string& name, int32_t flags, int32_t length) {
  std::vector<std::string> out;
  char text[256];
  ZUFILE_Object* f = nullptr;
  int32_t code = ZUFILE_Open(name.c_str(), flags, &f, text);
  if (code != 0) return {"open " + std::to_string(code)};
  std::string buffer(static_cast<size_t>(length) + 1, '#');
  for (;;) {
    int32_t count = -5;
    code = ZUFILE_ReadRecord(f, buffer.data(), length, &count, text);
    if (code != 0) {
      out.push_back(code == -1 ? "END" : "code " + std::to_string(code));
      break;
    }
    std::string r(buffer.data(), count);
    // With a NUL behind each record it is part of what the record shows.
    if ((flags & ZUFILE_NUL_END) != 0) r += buffer[count] == '\0' ? "|0" : "|missing NUL";
    out.push_back(r);
  }
  EXPECT_EQ(ZUFILE_Close(f, text), 0);
  return out;
}

using Lines = std::vector<std::string>;

TEST(RecordFile, RecordSplitsByFlag) {
  struct Case {
    const char* file;
    int32_t flags, length;
    Lines want;
  } cases[] = {
      {"records_mixed.txt", 1 | 4, 10, {"ab", "cd", "e", "END"}},
      {"records_mixed.txt", 0, 10, {"ab", "cd", "e", "END"}},  // a final CR is removed
      {"records_mixed.txt", 1, 2, {"ab", "cd", "e", "END"}},   // CR LF after a full record
      {"records_mixed.txt", 1, 1, {"a", "b", "c", "d", "e", "END"}},
      {"records_long.txt", 1 | 8, 3, {"ab|0", "cd|0", "ef|0", "xy|0", "END"}},
      {"records_long.txt", 1, 4, {"abcd", "ef", "xy", "END"}},
      {"records_long.txt", 1, 6, {"abcdef", "xy", "END"}},
      {"records_long.txt", 1 | 8, 7, {"abcdef|0", "xy|0", "END"}},
      {"records_cr.txt", 1 | 4, 2, {"ab", "cd", "", "", "x", "END"}},
      {"records_cr.txt", 1 | 4, 80, {"ab", "cd", "", "", "x", "END"}},
      {"records_cr.txt", 1, 80, {"ab\r", "cd", "", "", "x", "END"}},
      {"records_cr.txt", 1, 2, {"ab", "", "cd", "", "", "x", "END"}},
      {"records_mixed.txt", 8, 1, {"code 87"}},
      {"records_mixed.txt", 1, 0, {"code 87"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readAll(fixture(c.file), c.flags, c.length), c.want)
        << c.file << " flags " << c.flags << " length " << c.length;
  }
}

TEST(RecordFile, LinesAcrossBufferFills) {
  jxtest::TempDir dir;
  std::string content;
  Lines want;
  for (int i = 0; i < 120; ++i) {
    std::string line(700 + i * 3, static_cast<char>('a' + i % 26));
    content += line + (i % 2 == 0 ? "\r\n" : "\n");
    want.push_back(line);
  }
  want.push_back("END");
  jxtest::writeFile(dir.file("big"), content);
  EXPECT_EQ(readAll(dir.file("big"), ZUFILE_DROP_CR, 2000), want);
}

TEST(RecordFile, WritesRecordsWithTheChosenLineEnd) {
  jxtest::TempDir dir;
  struct Case {
    int32_t flags;
    const char* want;
  } cases[] = {
      {2, "a\r\nbc\r\n\r\n"}, {2 | 16, "a\r\nbc\r\n\r\n"},      {2 | 32, "a\nbc\n\n"},
      {2 | 64, "abc"},        {2 | 32 | 16, "a\r\nbc\r\n\r\n"}, {2 | 64 | 32, "a\nbc\n\n"}};
  char text[256];
  for (const Case& c : cases) {
    std::string name = dir.file("w" + std::to_string(c.flags));
    ZUFILE_Object* f;
    ASSERT_EQ(ZUFILE_Open(name.c_str(), c.flags, &f, text), 0);
    for (const char* r : {"a", "bc", ""}) {
      EXPECT_EQ(ZUFILE_WriteRecord(f, r, static_cast<int32_t>(std::strlen(r)), text), 0);
    }
    EXPECT_EQ(ZUFILE_Close(f, text), 0);
    EXPECT_EQ(jxtest::readFile(name), c.want) << c.flags;
  }
}

TEST(RecordFile, LargeRecordsKeepTheirOrder) {
  jxtest::TempDir dir;
  const std::string name = dir.file("large");
  char text[256];
  ZUFILE_Object* f;
  ASSERT_EQ(ZUFILE_Open(name.c_str(), ZUFILE_WRITE | ZUFILE_LF, &f, text), 0);
  std::string want;
  for (size_t n : {10u, 40000u, 5u, 32767u, 32766u, 1u, 70000u}) {
    std::string r(n, static_cast<char>('a' + n % 26));
    ASSERT_EQ(ZUFILE_WriteRecord(f, r.data(), static_cast<int32_t>(n), text), 0);
    want += r + "\n";
  }
  EXPECT_EQ(ZUFILE_Close(f, text), 0);
  EXPECT_EQ(jxtest::readFile(name), want);
}

TEST(RecordFile, OpenAndHandleErrors) {
  jxtest::TempDir dir;
  char text[256];
  ZUFILE_Object* f = reinterpret_cast<ZUFILE_Object*>(1);
  EXPECT_EQ(ZUFILE_Open(fixture("records_long.txt").c_str(), 3, &f, text), 87);
  EXPECT_STREQ(text, "EINVAL: Invalid argument");
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(ZUFILE_Open(dir.file("missing").c_str(), 0, &f, text), 2);
  EXPECT_STREQ(text, "ENOENT: No such file or directory");
  EXPECT_EQ(ZUFILE_Open(dir.file("no/dir/file").c_str(), 2, &f, text), 3);
  EXPECT_EQ(ZUFILE_Open(dir.path().c_str(), 1, &f, text), 5);
  EXPECT_EQ(ZUFILE_Open("C:\\temp\\x.txt", 1, &f, text), 3);

  ASSERT_EQ(ZUFILE_Open(fixture("records_long.txt").c_str(), 0, &f, text), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(ZUFILE_WriteRecord(f, "x", 1, text), 5);
  EXPECT_EQ(ZUFILE_Close(f, text), 0);
  // The object is gone: a second close or a read through the stale pointer
  // fails cleanly.
  int32_t count;
  char buf[8];
  EXPECT_EQ(ZUFILE_Close(f, text), 6);
  EXPECT_STREQ(text, "EBADF: Bad file descriptor");
  EXPECT_EQ(ZUFILE_ReadRecord(f, buf, 8, &count, text), 6);
  EXPECT_EQ(ZUFILE_WriteRecord(f, "x", 1, text), 6);
  EXPECT_EQ(ZUFILE_Close(nullptr, text), 6);
  int notAFile = 0;
  EXPECT_EQ(ZUFILE_Close(reinterpret_cast<ZUFILE_Object*>(&notAFile), text), 6);

  ASSERT_EQ(ZUFILE_Open(dir.file("w").c_str(), 2, &f, text), 0);
  EXPECT_EQ(ZUFILE_ReadRecord(f, buf, 8, &count, text), 5);
  EXPECT_EQ(ZUFILE_WriteRecord(f, "x", -1, text), 87);
  EXPECT_EQ(ZUFILE_Close(f, text), 0);
}

TEST(WholeFile, ReadWriteAndSize) {
  jxtest::TempDir dir;
  const std::string name = dir.file("f");
  char text[256];
  EXPECT_EQ(ZUFILE_WriteFile(name.c_str(), "hello", 5, 0, text), 0);
  EXPECT_EQ(ZUFILE_WriteFile(name.c_str(), "hello", 5, 0, text), 80);
  EXPECT_STREQ(text, "EEXIST: File exists");
  EXPECT_EQ(ZUFILE_WriteFile(name.c_str(), " world", 6, 2, text), 0);
  EXPECT_EQ(jxtest::readFile(name), "hello world");
  EXPECT_EQ(ZUFILE_WriteFile(name.c_str(), "new", 3, 1, text), 0);
  EXPECT_EQ(jxtest::readFile(name), "new");
  EXPECT_EQ(ZUFILE_WriteFile(dir.file("x/y").c_str(), "a", 1, 1, text), 3);
  EXPECT_EQ(ZUFILE_WriteFile(name.c_str(), "a", -1, 1, text), 87);

  char buf[16] = {};
  int32_t size = 0;
  EXPECT_EQ(ZUFILE_ReadFile(fixture("records_long.txt").c_str(), buf, 4, &size, text), 0);
  EXPECT_EQ(std::string(buf), "abcd");
  EXPECT_EQ(size, 10);  // read only in part
  EXPECT_EQ(ZUFILE_ReadFile(fixture("records_long.txt").c_str(), buf, 16, &size, text), 0);
  EXPECT_EQ(std::string(buf, 10), "abcdef\nxy\n");
  EXPECT_EQ(ZUFILE_ReadFile(dir.file("none").c_str(), buf, 16, &size, text), 2);

  EXPECT_EQ(ZUFILE_GetFileSize(fixture("records_mixed.txt").c_str(), &size, text), 0);
  EXPECT_EQ(size, 8);
  EXPECT_EQ(ZUFILE_GetFileSize(dir.file("none").c_str(), &size, text), 2);
  EXPECT_STREQ(text, "ENOENT: No such file or directory");
  // Above 2 GB the size reads -1 (a sparse file takes no room).
  int fd = ::open(name.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 3LL << 30), 0);
  ::close(fd);
  EXPECT_EQ(ZUFILE_GetFileSize(name.c_str(), &size, text), 0);
  EXPECT_EQ(size, -1);
  EXPECT_EQ(ZUFILE_ReadFile(name.c_str(), buf, 4, &size, text), 0);
  EXPECT_EQ(size, -1);
}

// A log's or trace's name in a directory others may write: whatever they put
// there, only a file made now, an empty one of the program's own user with
// one name, or the very file it wrote before is opened, checked on the
// descriptor; nothing else is written or waited on.
TEST(OwnFile, OnlyTheProgramsOwnRegularFileIsOpened) {
  jxtest::TempDir dir;
  const std::string victim = dir.file("victim");
  jxtest::writeFile(victim, "victim's\n");
  struct stat before;
  jxtest::writeFile(dir.file("written"), "kept\n");
  ASSERT_EQ(::stat(dir.file("written").c_str(), &before), 0);
  int reader = -1;  // a FIFO's reader, so that its open would not fail by itself
  const struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* why;  // empty: opened
  } cases[] = {
      {"missing", [](const std::string&) {}, ""},
      {"empty", [](const std::string& p) { jxtest::writeFile(p, ""); }, ""},
      {"written", [](const std::string&) {}, ""},
      {"own", [](const std::string& p) { jxtest::writeFile(p, "data\n"); },
       "it holds data already"},
      {"link", [&](const std::string& p) { ASSERT_EQ(::symlink(victim.c_str(), p.c_str()), 0); },
       "it is a symbolic link"},
      {"dangling", [&](const std::string& p) { ASSERT_EQ(::symlink("nowhere", p.c_str()), 0); },
       "it is a symbolic link"},
      {"hard", [&](const std::string& p) { ASSERT_EQ(::link(victim.c_str(), p.c_str()), 0); },
       "it has 2 names (hard links)"},
      {"fifo",
       [&](const std::string& p) {
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         reader = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
       },
       "it is no regular file"},
      {"lonely-fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "No such device or address"},
      {"dir", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
       "Is a directory"},
      {"others",
       [](const std::string& p) {
         jxtest::writeFile(p, "");
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       "it is a file of uid 65534"},
  };
  for (const Case& c : cases) {
    const std::string name = c.name;
    if (name == "others" && ::geteuid() != 0) continue;  // needs root to chown
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    c.make(path);
    int fd = -1;
    struct stat st;
    std::string why;
    const int32_t code =
        jxcore::openOwnFile(path.c_str(), jxcore::OwnFile::kNewOrEmpty, &fd, &st, &why, &before);
    EXPECT_EQ(why, c.why);
    if (c.why[0] == '\0') {
      ASSERT_EQ(code, 0);
      EXPECT_EQ(::write(fd, "line\n", 5), 5);
      ::close(fd);
      if (name == "missing") {
        EXPECT_EQ(st.st_mode & 0777, 0600u);
      }
      EXPECT_EQ(jxtest::readFile(path), name == "written" ? "kept\nline\n" : "line\n");
    } else {
      EXPECT_NE(code, 0);
      EXPECT_EQ(fd, -1);
    }
    if (reader >= 0) ::close(reader);
    reader = -1;
  }
  EXPECT_EQ(jxtest::readFile(victim), "victim's\n");
  EXPECT_EQ(jxtest::readFile(dir.file("own")), "data\n");

  // A log created anew takes no file that is there at all.
  int fd = -1;
  struct stat st;
  std::string why;
  EXPECT_NE(jxcore::openOwnFile(dir.file("empty").c_str(), jxcore::OwnFile::kNew, &fd, &st, &why),
            0);
  EXPECT_EQ(why, "File exists");
}

// SIGHUP after a rotation: the same file goes on, a renamed one gives way to a
// new one at the name, and what may not be opened leaves the old file.
TEST(OwnFile, FollowNameSwitchesOnlyToAFileOfItsOwn) {
  jxtest::TempDir dir;
  const std::string name = dir.file("run.log");
  int fd = -1;
  struct stat st;
  ASSERT_EQ(jxcore::openOwnFile(name.c_str(), jxcore::OwnFile::kNew, &fd, &st), 0);
  EXPECT_EQ(::write(fd, "first\n", 6), 6);
  const int first = fd;
  std::string why;
  EXPECT_EQ(jxcore::followName(name, fd, &why), jxcore::NameFollowed::kSame);
  EXPECT_EQ(fd, first);
  ASSERT_EQ(::rename(name.c_str(), (name + ".1").c_str()), 0);
  ASSERT_EQ(::symlink((name + ".1").c_str(), name.c_str()), 0);
  EXPECT_EQ(jxcore::followName(name, fd, &why), jxcore::NameFollowed::kRefused);
  EXPECT_EQ(why, "it is a symbolic link");
  EXPECT_EQ(::write(fd, "old\n", 4), 4);
  ASSERT_EQ(::unlink(name.c_str()), 0);
  EXPECT_EQ(jxcore::followName(name, fd, &why), jxcore::NameFollowed::kSwitched);
  EXPECT_EQ(::write(fd, "new\n", 4), 4);
  ::close(fd);
  EXPECT_EQ(jxtest::readFile(name + ".1"), "first\nold\n");
  EXPECT_EQ(jxtest::readFile(name), "new\n");
}

}  // namespace
