#include "agent/base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "agent/base/exceptions.h"
#include "agent/base/io_error_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using jxtest::ioErrorOf;
using jxtest::readFile;
using jxtest::TempDir;
using jxtest::writeFile;

std::string readAll(sys::descriptor& d) {
  std::string out;
  char buf[7];
  for (std::int64_t n; (n = io_read(d, buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

TEST(OpenFile, FlagTableOnExistingAndMissingFiles) {
  // For each combination the agent uses: what opening an existing file holding
  // "hello" and a missing file gives. Result: an error code, or the contents
  // after writing "XY" at the position openFile left (empty: no write access).
  struct Case {
    int flags;
    int existingError;
    const char* existingAfter;
    int missingError;
    const char* missingAfter;
  } cases[] = {
      {0x40, 0, "", 2, nullptr},           // read an existing file
      {0x1000, 0, "XYllo", 2, nullptr},    // write an existing file
      {0x1001, 0, "helloXY", 0, "XY"},     // append, create when missing
      {0x1004, 0, "XY", 0, "XY"},          // create or replace
      {0x1040, 0, "XYllo", 2, nullptr},    // read and write an existing file
      {0x1042, 80, nullptr, 0, "XY"},      // a new file only
      {0x1044, 0, "XY", 0, "XY"},          // read and write, create or replace
      {0x1400, 0, "XY", 2, nullptr},       // truncate an existing file
      {0x21000, 0, "XYllo", 2, nullptr},   // inheritable forms
      {0x21004, 0, "XY", 0, "XY"},         //
      {0x31044, 0, "XY", 0, "XY"},         // inheritable and temporary
      {0x1406, 87, nullptr, 87, nullptr},  // truncate with create-always: no disposition
  };
  for (const Case& c : cases) {
    for (bool exists : {true, false}) {
      SCOPED_TRACE(testing::Message() << std::hex << "flags 0x" << c.flags << " exists " << exists);
      TempDir dir;
      const std::string path = dir.file("f");
      if (exists) writeFile(path, "hello");
      const int error = exists ? c.existingError : c.missingError;
      const char* after = exists ? c.existingAfter : c.missingAfter;
      sys::descriptor d;
      EXPECT_EQ(ioErrorOf([&] { d = sys::openFile(path.c_str(), c.flags); }), error);
      if (error != 0) {
        EXPECT_EQ(access(path.c_str(), F_OK) == 0, exists);  // nothing created or removed
        continue;
      }
      EXPECT_EQ(fcntl(static_cast<int>(d.handle), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      if ((c.flags & 0x1001) != 0) {
        EXPECT_EQ(io_write(d, "XY", 2), 2);
        EXPECT_EQ(readFile(path), after);
      } else {
        EXPECT_EQ(readAll(d), "hello");
      }
      io_close(d);
    }
  }
}

TEST(OpenFile, AppendWritesAtTheEndEvenAfterAnotherWriter) {
  TempDir dir;
  const std::string path = dir.file("log");
  writeFile(path, "abc");
  sys::descriptor a = sys::openFile(path.c_str(), 0x1001);
  sys::descriptor b = sys::openFile(path.c_str(), 0x1001);
  EXPECT_EQ(a.tell(), 3);
  io_write(a, "11", 2);
  io_write(b, "22", 2);  // b opened at 3, but never overwrites a's line
  io_write(a, "33", 2);
  EXPECT_EQ(readFile(path), "abc112233");
  EXPECT_EQ(a.tell(), 9);
  io_close(a);
  io_close(b);
}

TEST(OpenFile, ReadOnlyFilesAreNotWrittenEvenByRoot) {
  TempDir dir;
  const std::string path = dir.file("ro");
  writeFile(path, "keep");
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  for (int flags : {0x1000, 0x1001, 0x1004, 0x1040, 0x1044, 0x1400}) {
    EXPECT_EQ(ioErrorOf([&] { sys::openFile(path.c_str(), flags); }), 5) << std::hex << flags;
  }
  EXPECT_EQ(readFile(path), "keep");
  sys::descriptor d = sys::openFile(path.c_str(), 0x40);
  EXPECT_EQ(readAll(d), "keep");
  d.close();
}

TEST(OpenFile, RefusedPaths) {
  TempDir dir;
  EXPECT_EQ(ioErrorOf([&] { sys::openFile(dir.path().c_str(), 0x40); }), 5);  // a directory
  EXPECT_EQ(ioErrorOf([&] { sys::openFile(dir.file("no/such").c_str(), 0x1004); }), 3);
  for (const char* foreign :
       {"C:", "C:/x", "c:\\x", "C:x.txt", "z:..", "//server/share/x", "\\\\server\\x"}) {
    EXPECT_EQ(ioErrorOf([&] { sys::openFile(foreign, 0x1004); }), 3) << foreign;
  }
  EXPECT_FALSE(sys::isForeignPath("ab:c"));  // a Linux name with a colon
  EXPECT_FALSE(sys::isForeignPath("1:b"));
  EXPECT_FALSE(sys::isForeignPath("///tmp"));
  EXPECT_FALSE(sys::isForeignPath("/tmp/C:"));

  // A symbolic link is not followed with 0x100.
  ASSERT_EQ(symlink("target", dir.file("link").c_str()), 0);
  writeFile(dir.file("target"), "t");
  EXPECT_NE(ioErrorOf([&] { sys::openFile(dir.file("link").c_str(), 0x140); }), 0);
}

// Whatever no regular file is, is refused at once: a FIFO without a peer
// would block an ordinary open for reading or writing, a device would see it.
TEST(OpenFile, TheNonBlockingOpenTakesRegularFilesOnly) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(fifo.c_str(), dir.file("to-fifo").c_str()), 0);
  const int nb = sys::OPEN_REGULAR_NONBLOCKING;
  struct Case {
    std::string path;
    int flags;
  } refused[] = {
      {fifo, nb | 0x40},
      {fifo, nb | 0x1000},
      {fifo, nb | 0x1001},
      {fifo, nb | 0x1004},
      {dir.file("to-fifo"), nb | 0x40},
      {"/dev/null", nb | 0x40},
      {"/dev/null", nb | 0x1000},
      {dir.path(), nb | 0x40},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(ioErrorOf([&] { sys::openFile(c.path.c_str(), c.flags); }), 5)
        << c.path << std::hex << " 0x" << c.flags;
  }

  const std::string file = dir.file("plain");
  sys::descriptor w = sys::openFile(file.c_str(), nb | 0x1004);  // created
  EXPECT_EQ(fcntl(static_cast<int>(w.handle), F_GETFL) & O_NONBLOCK, 0);
  io_write(w, "data", 4);
  w.close();
  sys::descriptor r = sys::openFile(file.c_str(), nb | 0x40);
  EXPECT_EQ(readAll(r), "data");
  r.close();
  EXPECT_EQ(ioErrorOf([&] { sys::openFile(dir.file("none").c_str(), nb | 0x40); }), 2);
}

TEST(OpenFile, ACreateModeIsTheNewFilesModeWhateverTheUmask) {
  TempDir dir;
  const std::string path = dir.file("f");
  const mode_t mask = ::umask(077);
  sys::descriptor d = sys::openFile(path.c_str(), 0x1042, 0644);
  ::umask(mask);
  d.close();
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // An existing file keeps its mode.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  d = sys::openFile(path.c_str(), 0x1004, 0644);
  d.close();
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ioErrorOf([&] { sys::openFile(path.c_str(), 0x1042, 0644); }), 80);
}

TEST(OpenFile, DeleteOnCloseKeepsTheDataUntilClosed) {
  TempDir dir;
  const std::string path = dir.file("tmp");
  sys::descriptor d = sys::openFile(path.c_str(), 0x1044 | 0x10);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  io_write(d, "data", 4);
  d.seek(0, sys::FILE_BEGIN);
  EXPECT_EQ(readAll(d), "data");
  d.close();
}

TEST(Descriptor, ReadPastTheEndSeekTellAndDoubleClose) {
  TempDir dir;
  const std::string path = dir.file("f");
  writeFile(path, "0123456789");
  sys::descriptor d = sys::openFile(path.c_str(), 0x1040);
  char buf[16];
  EXPECT_EQ(io_read(d, buf, 4), 4);
  EXPECT_EQ(d.tell(), 4);
  d.seek(-3, sys::FILE_END);
  EXPECT_EQ(io_read(d, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "789");
  EXPECT_EQ(io_read(d, buf, sizeof buf), 0);  // the end is 0, not -1
  d.seek(20, sys::FILE_BEGIN);
  EXPECT_EQ(io_read(d, buf, sizeof buf), 0);
  d.seek(-18, sys::FILE_CURRENT);
  EXPECT_EQ(d.tell(), 2);
  EXPECT_EQ(ioErrorOf([&] { d.seek(-3, sys::FILE_CURRENT); }), 87);
  EXPECT_EQ(d.tell(), 2);  // unchanged by the failed seek
  io_write(d, "ab", 2);
  d.flush();
  EXPECT_EQ(readFile(path), "01ab456789");

  d.close();
  EXPECT_TRUE(d.isClosed());
  d.close();  // a no-op
  io_close(d);
  d.flush();
  EXPECT_EQ(ioErrorOf([&] { d.tell(); }), 6);
}

TEST(Descriptor, FailuresCarryCodeAndSource) {
  sys::descriptor d = sys::fileDescriptor(1 << 20);  // no such descriptor
  char c;
  try {
    io_read(d, &c, 1);
    FAIL();
  } catch (const sys::IOException& e) {
    EXPECT_EQ(e.code(), 6);
    EXPECT_STREQ(e.source(), "io_read");
  }
  try {
    io_close(d);
    FAIL();
  } catch (const sys::IOException& e) {
    EXPECT_EQ(e.code(), 6);
    EXPECT_STREQ(e.source(), "io_close");
  }
  EXPECT_TRUE(d.isClosed());

  sys::setLastError(997);
  EXPECT_THROW(sys::throwIOError(), sys::IOPendingException);
  sys::setLastError(5);
  EXPECT_EQ(ioErrorOf([] { sys::throwIOError(); }), 5);
}

TEST(Descriptor, WouldBlockIsPending) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  sys::descriptor r = sys::fileDescriptor(fds[0]);
  sys::descriptor w = sys::fileDescriptor(fds[1]);
  char buf[4096] = {};
  try {
    io_read(r, buf, 1);
    FAIL() << "read of an empty pipe returned";
  } catch (const sys::IOPendingException& e) {
    EXPECT_EQ(e.code(), 997);
  }
  // Fill the pipe: a partial write reports its bytes, the next one is pending.
  std::int64_t total = 0;
  EXPECT_THROW(for (;;) total += io_write(w, buf, sizeof buf), sys::IOPendingException);
  EXPECT_GT(total, 0);
  EXPECT_EQ(io_read(r, buf, 3), 3);  // a pipe has no positions: reads follow each other
  io_close(r);
  io_close(w);
}

TEST(File, AbsolutePathNameAndLength) {
  TempDir dir;
  const std::string big = dir.file("big");
  {
    sys::descriptor d = sys::openFile(big.c_str(), 0x1004);
    ASSERT_EQ(ftruncate(static_cast<int>(d.handle), 5LL << 30), 0);  // sparse, 5 GB
    d.close();
  }
  EXPECT_EQ(sys::File(big.c_str()).length(), 5LL << 30);
  EXPECT_EQ(sys::File(dir.file("missing").c_str()).length(), 0);
  EXPECT_EQ(sys::File(dir.path().c_str()).length(), 0);

  sys::File f((dir.path() + "/x/../y/./big//").c_str());
  EXPECT_EQ(std::string(f.getAbsolutePath().c_str()), dir.path() + "/y/big");
  EXPECT_STREQ(f.getName().c_str(), "big");
  EXPECT_STREQ(sys::File("/").getName().c_str(), "");
  EXPECT_STREQ(sys::File("/..").getAbsolutePath().c_str(), "/");

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(std::string(sys::fullPathName("a/b/../c").c_str()), std::string(cwd) + "/a/c");
  EXPECT_EQ(ioErrorOf([] { sys::fullPathName(""); }), 123);
}

// Settings name files relative to the agent's directory, whatever the
// working directory is.
TEST(FileTest, ResolvePathAgainstABase) {
  const struct {
    const char* path;
    const char* base;
    const char* resolved;
  } cases[] = {
      {"../Temp/", "/opt/jx7/bin", "/opt/jx7/Temp/"},
      {"JX.msl", "/opt/jx7/bin", "/opt/jx7/bin/JX.msl"},
      {"..\\Backup\\", "/opt/jx7/bin", "/opt/jx7/Backup/"},
      {".", "/opt/jx7/bin", "/opt/jx7/bin"},
      {"/var/log/a.log", "/opt/jx7/bin", "/var/log/a.log"},
      {"../../..", "/opt", "/"},
      {"", "/opt", ""},
      {"rel/x", "", "rel/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(sys::resolvePath(c.path, c.base).c_str()), c.resolved) << c.path;
  }
}

}  // namespace
