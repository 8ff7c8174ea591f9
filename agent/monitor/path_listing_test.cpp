// The path listing of the file-event engine: directories with and without a
// trailing '/', the file-count limit, the name match, the depth limit, the
// deadline on a fixed clock, missing directories, links, and the time of a
// file whose birth lies after its modification. Oracles: statx and the
// system's error texts.
#include "agent/monitor/path_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "agent/monitor/file_event_seams.h"
#include "agent/monitor/monitor_test_util.h"
#include "platform/errors.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/temp_dir.h"

namespace listingtest {

using fe::ErrorRecord;
using fe::FileList;
using fe::ListingLimits;

ListingLimits limit(std::int32_t remaining) {
  ListingLimits l;
  l.remaining = remaining;
  return l;
}

std::set<std::string> names(const FileList& files) {
  std::set<std::string> out;
  for (const fe::FileEntry& f : files) out.insert(std::string(f.fileName()));
  return out;
}

void touch(const std::string& path, std::string_view content = "") {
  jxtest::writeFile(path, content);
}

TEST(PathListingTest, ATrailingSlashGetsNoSecondOne) {
  jxtest::TempDir dir;
  touch(dir.file("a.log"), "abc");
  for (const std::string& directory : {dir.path(), dir.path() + "/"}) {
    SCOPED_TRACE(directory);
    FileList files;
    ErrorRecord error;
    ListingLimits l = limit(10);
    EXPECT_EQ(fe::getPathAsFiles(directory, "*", files, nullptr, error, l), 9);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].fullPath, dir.file("a.log"));
    EXPECT_EQ(files[0].fileName(), "a.log");
    EXPECT_EQ(files[0].size, 3u);
    EXPECT_FALSE(files[0].directory);
  }
}

// Every file counts against the limit, matching or not.
TEST(PathListingTest, TheLimitCountsEveryFile) {
  jxtest::TempDir dir;
  for (int i = 0; i < 10000; ++i) touch(dir.file("f" + std::to_string(i)));
  touch(dir.file("match.txt"));
  ::mkdir(dir.file("sub").c_str(), 0755);  // directories do not count
  FileList files;
  ErrorRecord error;
  ListingLimits l = limit(10000);
  EXPECT_EQ(fe::getPathAsFiles(dir.path(), "match.txt", files, nullptr, error, l), -1);
  EXPECT_EQ(error.number, 2000121);
  ListingLimits more = limit(10001);
  files.clear();
  EXPECT_EQ(fe::q_PathAsFiles_r(dir.path(), "match.txt", files, true, error, more, 0, nullptr), 0);
  EXPECT_EQ(error.number, 0);
  EXPECT_EQ(names(files), std::set<std::string>{"match.txt"});
  // No limit at all.
  ListingLimits none;
  none.noLimit = true;
  files.clear();
  EXPECT_GE(fe::getPathAsFiles(dir.path(), "*", files, nullptr, error, none), 0);
  EXPECT_EQ(files.size(), 10001u);
}

TEST(PathListingTest, NamesMatchAsTheMaskSays) {
  jxtest::TempDir dir;
  for (const char* name : {"abc", "ac", "abbc", "ABC.LOG", "x.log", "X.Log", ".hidden",
                           "\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"}) {
    touch(dir.file(name));
  }
  const struct {
    const char* pattern;
    std::set<std::string> expected;
  } cases[] = {
      {"a?c", {"abc"}},
      {"A?C", {"abc"}},
      {"*.log", {"ABC.LOG", "x.log", "X.Log"}},
      {"X.LOG", {"x.log", "X.Log"}},
      {"*",
       {"abc", "ac", "abbc", "ABC.LOG", "x.log", "X.Log", ".hidden", "\xc3\xa9t\xc3\xa9",
        "\xc3\x89T\xc3\x89"}},
      {"a*c", {"abc", "ac", "abbc"}},
      // Only a to z fold: the UTF-8 letters are bytes as they are.
      {"\xc3\xa9*", {"\xc3\xa9t\xc3\xa9"}},
      {"*T\xc3\x89", {"\xc3\x89T\xc3\x89"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    FileList files;
    ErrorRecord error;
    ListingLimits l = limit(100);
    ASSERT_GE(fe::getPathAsFiles(dir.path(), c.pattern, files, nullptr, error, l), 0);
    EXPECT_EQ(names(files), c.expected);
  }
}

// a/x, a/sub/y, a/sub/deeper/z: files before those of subdirectories.
class PathListingTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(dir.file("sub").c_str(), 0755);
    ::mkdir(dir.file("sub/deeper").c_str(), 0755);
    touch(dir.file("x"));
    touch(dir.file("sub/y"));
    touch(dir.file("sub/deeper/z"));
  }
  std::vector<std::string> list(bool subdirectories, std::int32_t depth, bool* reached) {
    FileList files;
    ErrorRecord error;
    ListingLimits l = limit(100);
    EXPECT_GE(fe::q_PathAsFiles_r(dir.path(), "*", files, subdirectories, error, l, depth, reached),
              0);
    std::vector<std::string> out;
    for (const fe::FileEntry& f : files) out.push_back(f.fullPath.substr(dir.path().size() + 1));
    return out;
  }
  jxtest::TempDir dir;
};

TEST_F(PathListingTreeTest, DepthLimits) {
  const struct {
    bool subdirectories;
    std::int32_t depth;
    std::vector<std::string> files;
    bool reached;
  } cases[] = {
      {true, 0, {"x", "sub/y", "sub/deeper/z"}, false},
      {false, 0, {"x"}, false},
      {true, 1, {"x"}, true},
      {false, 1, {"x"}, true},  // set also when subdirectories are not included
      {true, 2, {"x", "sub/y"}, true},
      {true, 3, {"x", "sub/y", "sub/deeper/z"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.depth) + (c.subdirectories ? " with" : " without"));
    bool reached = false;
    EXPECT_EQ(list(c.subdirectories, c.depth, &reached), c.files);
    EXPECT_EQ(reached, c.reached);
  }
}

// Links are files of their own; a link to a directory is never entered.
TEST_F(PathListingTreeTest, LinksAreFilesAndNeverEntered) {
  ASSERT_EQ(::symlink(dir.file("sub").c_str(), dir.file("to-sub").c_str()), 0);
  ASSERT_EQ(::symlink("x", dir.file("to-x").c_str()), 0);
  ASSERT_EQ(::symlink(".", dir.file("sub/loop").c_str()), 0);
  std::vector<std::string> files = list(true, 0, nullptr);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files,
            (std::vector<std::string>{"sub/deeper/z", "sub/loop", "sub/y", "to-sub", "to-x", "x"}));
  // The path an event names is followed.
  ErrorRecord error;
  EXPECT_TRUE(fe::isPathDirectory(dir.file("to-sub").c_str(), error));
  jxtest::writeFile(dir.file("x"), "12345");
  fe::FileEntry entry;
  ASSERT_TRUE(fe::materializeFile(entry, dir.file("to-x").c_str(), true, error));
  EXPECT_EQ(entry.size, 5u);
  EXPECT_FALSE(entry.directory);
}

TEST(PathListingTest, ADeadlineEndsTheListingBeforeTheNextEntry) {
  jxtest::FixedClock clock;
  jxtest::InstalledClock installed(clock);
  jxtest::TempDir dir;
  for (int i = 0; i < 5; ++i) touch(dir.file("f" + std::to_string(i)));
  int seen = 0;
  montest::Seams seams({{}, {}, [&](const char*) {
                          if (++seen == 3) clock.elapse(10000);
                        }});
  FileList files;
  ErrorRecord error;
  ListingLimits l = limit(100);
  l.deadline = fe::listingNow() + 10;
  EXPECT_EQ(fe::q_PathAsFiles_r(dir.path(), "*", files, true, error, l, 0, nullptr), -1);
  EXPECT_EQ(error.number, 2000227);
  EXPECT_EQ(seen, 3);
  // The entries before stay.
  EXPECT_EQ(files.size(), 2u);

  // A deadline one second later is not passed.
  seen = 0;
  files.clear();
  ListingLimits later = limit(100);
  later.deadline = fe::listingNow() + 11;
  EXPECT_EQ(fe::q_PathAsFiles_r(dir.path(), "*", files, true, error, later, 0, nullptr), 95);
}

TEST(PathListingTest, AStoppedListingEnds) {
  jxtest::TempDir dir;
  touch(dir.file("a"));
  std::atomic<bool> running{false};
  FileList files;
  ErrorRecord error;
  ListingLimits l = limit(100);
  l.running = &running;
  EXPECT_EQ(fe::getPathAsFiles(dir.path(), "*", files, nullptr, error, l), -1);
  EXPECT_EQ(error.number, platform::ERROR_OPERATION_ABORTED);
}

TEST(PathListingTest, MissingDirectoriesGiveTheSystemsError) {
  jxtest::TempDir dir;
  // The listing's code, and the directory test's (a missing last name is 2).
  const struct {
    std::string path;
    int code;
    int testCode;
  } cases[] = {
      {dir.file("missing"), platform::ERROR_PATH_NOT_FOUND, platform::ERROR_FILE_NOT_FOUND},
      {dir.file("missing/deeper"), platform::ERROR_PATH_NOT_FOUND, platform::ERROR_PATH_NOT_FOUND},
      {"C:/windows", platform::ERROR_PATH_NOT_FOUND, platform::ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FileList files;
    ErrorRecord error;
    ListingLimits l = limit(100);
    EXPECT_LT(fe::q_PathAsFiles_r(c.path, "*", files, true, error, l, 0, nullptr), 0);
    EXPECT_EQ(error.number, c.code);
    EXPECT_STREQ(error.text, platform::errorText(c.code));
    EXPECT_FALSE(fe::isPathDirectory(c.path.c_str(), error));
    EXPECT_EQ(error.number, c.testCode);
  }
  ErrorRecord error;
  EXPECT_FALSE(fe::isPathDirectory(nullptr, error));
  EXPECT_EQ(error.number, 0);
  touch(dir.file("file"));
  EXPECT_FALSE(fe::isPathDirectory(dir.file("file").c_str(), error));
  EXPECT_EQ(error.number, 0);
}

// The later of birth and modification: a file set back with utime keeps
// its birth time.
TEST(PathListingTest, ABirthAfterTheModificationIsTheFilesTime) {
  jxtest::TempDir dir;
  const std::string path = dir.file("copied");
  touch(path, "x");
  struct utimbuf times {};
  times.actime = times.modtime = 946684800;  // 2000-01-01
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
  struct statx sx {};
  ASSERT_EQ(::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx), 0);
  if ((sx.stx_mask & STATX_BTIME) == 0) GTEST_SKIP() << "no birth times on this file system";
  ASSERT_EQ(sx.stx_mtime.tv_sec, 946684800);
  fe::FileEntry entry;
  ErrorRecord error;
  ASSERT_TRUE(fe::materializeFile(entry, path.c_str(), true, error));
  EXPECT_EQ(entry.modified, sx.stx_btime.tv_sec);
  FileList files;
  ListingLimits l = limit(10);
  ASSERT_GE(fe::getPathAsFiles(dir.path(), "*", files, nullptr, error, l), 0);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].modified, sx.stx_btime.tv_sec);
  // A modification after the birth is the time.
  times.actime = times.modtime = sx.stx_btime.tv_sec + 1000;
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
  ASSERT_TRUE(fe::materializeFile(entry, path.c_str(), true, error));
  EXPECT_EQ(entry.modified, sx.stx_btime.tv_sec + 1000);
}

TEST(PathListingTest, MaterializedNames) {
  jxtest::TempDir dir;
  ::mkdir(dir.file("d").c_str(), 0755);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const struct {
    std::string path;
    std::string full;
    std::string name;  // "-": none
  } cases[] = {
      {dir.file("d"), dir.file("d"), "d"},
      {dir.file("d") + "/", dir.file("d") + "/", "-"},
      {dir.file("d/./x/../*.log"), dir.file("d/*.log"), "*.log"},
      {dir.path() + "\\d\\a?.txt", dir.file("d/a?.txt"), "a?.txt"},
      {"rel/x", std::string(cwd) + "/rel/x", "x"},
      {"/", "/", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fe::FileEntry entry;
    ErrorRecord error;
    ASSERT_TRUE(fe::materializeFile(entry, c.path.c_str(), false, error)) << error.text;
    EXPECT_EQ(entry.fullPath, c.full);
    EXPECT_EQ(c.name == "-" ? std::string("-") : std::string(entry.fileName()), c.name);
  }
  fe::FileEntry entry;
  ErrorRecord error;
  EXPECT_FALSE(fe::materializeFile(entry, "", false, error));
  EXPECT_NE(error.number, 0);
  EXPECT_TRUE(entry.fullPath.empty());
  EXPECT_FALSE(fe::materializeFile(entry, dir.file("none").c_str(), true, error));
  EXPECT_EQ(error.number, 2000123);
  EXPECT_EQ(std::string(error.text).rfind("isPathDirectory()|" + dir.file("none") + "|2|", 0), 0u)
      << error.text;
  ASSERT_TRUE(fe::materializeFile(entry, nullptr, false, error));
  EXPECT_EQ(entry.fullPath, cwd);
}

TEST(PathListingTest, LongSystemTextsAreCut) {
  char buffer[256];
  EXPECT_STREQ(fe::get_sys_error_text_r(platform::ERROR_FILE_NOT_FOUND, buffer),
               platform::errorText(platform::ERROR_FILE_NOT_FOUND));
  ErrorRecord error;
  fe::setError(error, 1, std::string(400, 'x').c_str());
  EXPECT_EQ(std::strlen(error.text), 255u);
}

}  // namespace listingtest
