#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
