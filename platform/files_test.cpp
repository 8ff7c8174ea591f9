#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "tests/support/killed_writer.h"
#include "tests/support/temp_dir.h"

namespace {

using jxtest::readFile;
using jxtest::writeFile;

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

int rewrite(const std::string& path, const std::string& text, mode_t mode,
            platform::ExistingMode existing = platform::ExistingMode::kKeep) {
  return platform::rewriteFile(path.c_str(), text.data(), text.size(), mode, existing);
}

class RewriteFileTest : public ::testing::Test {
 protected:
  jxtest::TempDir dir_;
  std::string path_ = dir_.file("status");
};

TEST_F(RewriteFileTest, ANewFileGetsExactlyTheGivenMode) {
  const mode_t mask = ::umask(077);
  EXPECT_EQ(rewrite(path_, "new\n", 0644), 0);
  ::umask(mask);
  EXPECT_EQ(readFile(path_), "new\n");
  EXPECT_EQ(statOf(path_).st_mode & 07777, 0644u);
  EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"status"});
}

TEST_F(RewriteFileTest, AnExistingFileKeepsItsModeAndOwner) {
  writeFile(path_, "old content that is longer\n");
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  const bool root = ::geteuid() == 0;
  // As root, an owner other than the writer must carry over.
  if (root) {
    ASSERT_EQ(::chown(path_.c_str(), 4321, 4322), 0);
  }
  const struct stat before = statOf(path_);
  EXPECT_EQ(rewrite(path_, "new\n", 0644), 0);
  const struct stat after = statOf(path_);
  EXPECT_EQ(readFile(path_), "new\n");
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  if (root) {
    EXPECT_EQ(after.st_uid, 4321u);
  }

  // A file that holds secrets takes the given mode, still with its owner.
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  EXPECT_EQ(rewrite(path_, "secret\n", 0600, platform::ExistingMode::kSet), 0);
  EXPECT_EQ(statOf(path_).st_mode & 07777, 0600u);
  EXPECT_EQ(statOf(path_).st_uid, before.st_uid);
  EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"status"});
}

TEST_F(RewriteFileTest, ASymlinkIsReplacedNeverWrittenThrough) {
  const std::string victim = dir_.file("victim");
  writeFile(victim, "victim\n");
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(victim.c_str(), path_.c_str()), 0);
  EXPECT_EQ(rewrite(path_, "new\n", 0640), 0);
  EXPECT_EQ(readFile(victim), "victim\n");
  EXPECT_EQ(statOf(victim).st_mode & 07777, 0644u);
  const struct stat st = statOf(path_);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(readFile(path_), "new\n");
}

TEST_F(RewriteFileTest, FailuresGiveTheSystemsCodesAndLeaveNothing) {
  EXPECT_EQ(rewrite(dir_.file("missing/status"), "x", 0600), platform::ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(rewrite(dir_.path() + "/", "x", 0600), platform::ERROR_INVALID_NAME);
  EXPECT_EQ(rewrite("", "x", 0600), platform::ERROR_INVALID_NAME);
  const std::string sub = dir_.file("sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  EXPECT_EQ(rewrite(sub, "x", 0600), platform::ERROR_ACCESS_DENIED);
  EXPECT_EQ(rewrite(path_ + std::string(300, 'n'), "x", 0600),
            platform::ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"sub"});
}

TEST_F(RewriteFileTest, AWriterKilledAnywhereLeavesTheOldOrTheNewContent) {
  const std::string before(5000, 'o');
  const std::string after(7000, 'n');
  const int killed = jxtest::killAtEachSystemCall(
      [&] {
        // A killed round may leave its temporary file: clear it for the next.
        for (const std::string& name : namesIn(dir_.path())) ::unlink(dir_.file(name).c_str());
        writeFile(path_, before);
      },
      [&] { return rewrite(path_, after, 0600) == 0; },
      [&](bool wasKilled) {
        const std::string text = readFile(path_);
        if (wasKilled) {
          EXPECT_TRUE(text == before || text == after) << text.size();
        } else {
          EXPECT_EQ(text, after);
          EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"status"});
        }
      });
  if (killed < 0) GTEST_SKIP() << "ptrace is not permitted here";
  EXPECT_GT(killed, 8);
}

TEST(ChangeModeAndOwner, ReturnTheSystemsCodes) {
  jxtest::TempDir dir;
  const std::string file = dir.file("f");
  const std::string link = dir.file("l");
  writeFile(file, "x");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  EXPECT_EQ(platform::changeMode(link.c_str(), 0600), 0);
  EXPECT_EQ(statOf(file).st_mode & 07777, 0600u);
  EXPECT_EQ(platform::changeMode(link.c_str(), 0644, platform::Links::kNoFollow),
            platform::ERROR_NOT_SUPPORTED);
  EXPECT_EQ(statOf(file).st_mode & 07777, 0600u);
  EXPECT_EQ(platform::changeMode(file.c_str(), 0640, platform::Links::kNoFollow), 0);
  EXPECT_EQ(statOf(file).st_mode & 07777, 0640u);
  EXPECT_EQ(platform::changeMode(dir.file("none").c_str(), 0600), platform::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(platform::changeMode(dir.file("none/f").c_str(), 0600), platform::ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(platform::changeOwner(dir.file("none").c_str(), 0, 0), platform::ERROR_FILE_NOT_FOUND);
  if (::geteuid() != 0) {
    EXPECT_EQ(platform::changeOwner(file.c_str(), 0, static_cast<gid_t>(-1)),
              platform::ERROR_ACCESS_DENIED);
    return;
  }
  EXPECT_EQ(platform::changeOwner(link.c_str(), 4321, 4322, platform::Links::kNoFollow), 0);
  EXPECT_EQ(statOf(link).st_uid, 4321u);
  EXPECT_EQ(statOf(file).st_uid, 0u);
  EXPECT_EQ(platform::changeOwner(link.c_str(), 4323, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(statOf(file).st_uid, 4323u);
  EXPECT_EQ(statOf(file).st_gid, 0u);
}

// What a planted name does to the one log open: each case is refused with
// its errno and leaves what the name reaches as it was; the same open of a
// name nobody planted works, appends or empties as asked.
TEST(OpenLogFile, RefusesWhatIsNoRegularFileOfItsOwnAndTouchesNothing) {
  jxtest::TempDir dir;
  const std::string victim = dir.file("victim.conf");
  writeFile(victim, "keep me");
  const struct {
    const char* name;
    int error;
    bool needsRoot;
  } cases[] = {
      {"link", ELOOP, false},    // a symbolic link to the victim
      {"fifo", ENXIO, false},    // a FIFO nobody reads: never waited on
      {"dir", EISDIR, false},    // a directory
      {"other", EPERM, true},    // a file of another user
      {"second", EMLINK, false}  // a second name (hard link) of the victim
  };
  ASSERT_EQ(::symlink(victim.c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0666), 0);
  ASSERT_EQ(::mkdir(dir.file("dir").c_str(), 0777), 0);
  writeFile(dir.file("other"), "theirs");
  ASSERT_EQ(::link(victim.c_str(), dir.file("second").c_str()), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(dir.file("other").c_str(), 4321, 4321), 0);
  }
  for (const auto& c : cases) {
    if (c.needsRoot && !root) continue;
    for (const platform::LogFileOpen how :
         {platform::LogFileOpen::kFresh, platform::LogFileOpen::kAppend}) {
      errno = 0;
      EXPECT_EQ(platform::openLogFile(dir.file(c.name).c_str(), how, 0600), -1) << c.name;
      EXPECT_EQ(errno, c.error) << c.name;
    }
  }
  EXPECT_EQ(readFile(victim), "keep me");
  if (root) {
    EXPECT_EQ(readFile(dir.file("other")), "theirs");
  }
  EXPECT_NE(platform::logFileRefusal(ELOOP), nullptr);
  EXPECT_EQ(platform::logFileRefusal(ENOENT), nullptr);

  // Without the plant: made with exactly the mode, appended to, emptied.
  const std::string log = dir.file("log");
  ::umask(077);
  int fd = platform::openLogFile(log.c_str(), platform::LogFileOpen::kAppend, 0640);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(statOf(log).st_mode & 07777, 0640u);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & (O_NONBLOCK | O_APPEND | O_ACCMODE), O_APPEND | O_WRONLY);
  EXPECT_EQ(::write(fd, "a\r\n", 3), 3);
  ::close(fd);
  fd = platform::openLogFile(log.c_str(), platform::LogFileOpen::kAppend, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, "b\r\n", 3), 3);
  ::close(fd);
  EXPECT_EQ(readFile(log), "a\r\nb\r\n");
  fd = platform::openLogFile(log.c_str(), platform::LogFileOpen::kFresh, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(readFile(log), "");
  ::umask(022);
}

// Two programs given one log: the second is refused while the first writes
// it; the writer's own reopen of the same file takes the lock over.
TEST(OpenLogFile, AFileAnotherDescriptorWritesIsRefused) {
  jxtest::TempDir dir;
  const std::string log = dir.file("log");
  const int first = platform::openLogFile(log.c_str(), platform::LogFileOpen::kFresh, 0600);
  ASSERT_GE(first, 0);
  EXPECT_TRUE(platform::logFileInUse(log.c_str()));
  errno = 0;
  EXPECT_EQ(platform::openLogFile(log.c_str(), platform::LogFileOpen::kAppend, 0600), -1);
  EXPECT_EQ(errno, EBUSY);
  const int again = platform::openLogFile(log.c_str(), platform::LogFileOpen::kAppend, 0600, first);
  ASSERT_GE(again, 0);
  ::close(first);
  EXPECT_TRUE(platform::logFileInUse(log.c_str()));
  ::close(again);
  EXPECT_FALSE(platform::logFileInUse(log.c_str()));
  const int third = platform::openLogFile(log.c_str(), platform::LogFileOpen::kAppend, 0600);
  EXPECT_GE(third, 0);
  ::close(third);
}

TEST(DirectoryOpenToOthers, OnlyWhereOthersMayMoveOrPlantNames) {
  jxtest::TempDir dir;
  const struct {
    mode_t mode;
    uid_t owner;  // -1: this user
    bool open;
  } cases[] = {
      {0755, static_cast<uid_t>(-1), false},
      {0700, static_cast<uid_t>(-1), false},
      {0775, static_cast<uid_t>(-1), true},
      {0777, static_cast<uid_t>(-1), true},
      {01777, static_cast<uid_t>(-1), false},  // sticky: our files stay ours
      {0755, 4321, true},                      // its owner may do anything there
      {01777, 4321, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    if (c.owner != static_cast<uid_t>(-1) && ::geteuid() != 0) continue;
    const std::string d = dir.file("d" + std::to_string(n++));
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(d.c_str(), c.mode), 0);
    if (c.owner != static_cast<uid_t>(-1)) {
      ASSERT_EQ(::chown(d.c_str(), c.owner, c.owner), 0);
    }
    EXPECT_EQ(platform::directoryOpenToOthers(d.c_str()), c.open) << std::oct << c.mode;
  }
  EXPECT_FALSE(platform::directoryOpenToOthers(dir.file("none").c_str()));
}

}  // namespace
