#include "setup/staging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "setup/payload.h"
#include "setup/reboot_ops.h"
#include "setup/setup_test_util.h"

namespace {

using setuptest::Exists;

class StagingTest : public setuptest::SetupFixture {
 protected:
  // A payload of `names` (each file holds its own name) on a small program.
  setup::EmbeddedFileTable Payload(const std::vector<std::string>& names) {
    std::vector<setup::PayloadFile> files;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string file = path("content" + std::to_string(i));
      jxtest::writeFile(file, names[i]);
      files.push_back({names[i], file});
    }
    std::string error;
    EXPECT_TRUE(setup::WritePayload("/usr/bin/true", path("packed"), files, error)) << error;
    setup::EmbeddedFileTable table;
    EXPECT_EQ(setup::ReadEmbeddedFileTable(newRun(), path("packed"), table), 0);
    return table;
  }
};

TEST_F(StagingTest, CreateDirectoryPathResults) {
  jxtest::writeFile(path("file"), "");
  const struct {
    std::string path;
    int result;
  } cases[] = {
      {"", 1},          {dir_.path(), 0},  {path("a/b//c/"), 0},
      {path("a/b"), 0}, {path("file"), 2}, {path("file/sub"), 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(setup::CreateDirectoryPath(newRun(), c.path), c.result) << c.path;
  }
  struct stat st;
  ASSERT_EQ(::stat(path("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(StagingTest, SubdirectoriesAreStagedBeforeTheFilesBesideThem) {
  const auto table = Payload({"a/b/one.so", "a/two.cfg", "three", "a/b/four"});
  setup::Installer& run = newRun();
  run.options.verbose = run.options.veryVerbose = true;
  ASSERT_TRUE(setup::StageTree(run, path("stage"), table, table.files));
  std::string order;
  for (std::size_t at = log().find("Installing "); at != std::string::npos;
       at = log().find("Installing ", at + 1)) {
    order += log().substr(at + 11, log().find('\n', at) - at - 11) + ",";
  }
  EXPECT_EQ(order, "one.so,four,two.cfg,three,");
  for (const char* name : {"a/b/one.so", "a/two.cfg", "three", "a/b/four"}) {
    EXPECT_EQ(jxtest::readFile(path(std::string("stage/") + name)), name);
  }
  struct stat st;
  ASSERT_EQ(::stat(path("stage/a/b/one.so").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(path("stage/a/two.cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(setuptest::CommandOutput({"/bin/ls", "-A", path("stage/a")}), "b\ntwo.cfg\n");
  EXPECT_EQ(run.options.rebootStatus, 0);
}

TEST_F(StagingTest, AnOccupiedNameIsDisplacedOrLeftToTheReboot) {
  const struct {
    const char* what;
    bool displacedBusy;     // the displaced old file cannot be deleted
    bool destinationStuck;  // the old file cannot be moved away
    int rebootStatus;
    std::size_t pending;
    const char* staged;  // the staged name's content now
  } cases[] = {
      {"replaced", false, false, 0, 0, "lib/x.so"},
      {"old file in use", true, false, 1, 1, "lib/x.so"},
      {"old file stuck", false, true, 2, 4, "old"},
  };
  const auto table = Payload({"lib/x.so"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setuptest::CommandOutput({"/bin/rm", "-rf", path("stage"), path("var")});
    ASSERT_EQ(setup::CreateDirectoryPath(newRun(), path("stage/lib")), 0);
    const std::string staged = path("stage/lib/x.so");
    jxtest::writeFile(staged, "old");
    ASSERT_EQ(::chmod(staged.c_str(), 0444), 0);  // read-only is no obstacle
    setuptest::FailingFiles files;
    files.failUnlink = [&](const std::string& p) {
      return c.displacedBusy && p.find("/stage/lib/old") != std::string::npos ? EBUSY : 0;
    };
    files.failRename = [&](const std::string& from, const std::string&) {
      return c.destinationStuck && from == staged ? EBUSY : 0;
    };
    setup::Installer& run = newRun();
    run.settings.files = &files;
    EXPECT_TRUE(setup::StageTree(run, path("stage"), table, table.files));
    EXPECT_EQ(run.options.rebootStatus, c.rebootStatus);
    EXPECT_EQ(jxtest::readFile(staged), c.staged);
    std::vector<setup::PendingOperation> pending;
    if (Exists(path("var/pending-ops"))) {
      ASSERT_TRUE(
          setup::ParsePendingOperations(jxtest::readFile(path("var/pending-ops")), pending));
    }
    EXPECT_EQ(pending.size(), c.pending);
    if (c.destinationStuck) {
      // The old file goes, then the staged one takes its name.
      ASSERT_EQ(pending.size(), 4u);
      EXPECT_EQ(pending[0], (setup::PendingOperation{staged, ""}));
      EXPECT_EQ(pending[2].destination, staged);
      EXPECT_TRUE(Exists(path("stage/lib/RebootRequired")));
    }
  }
}

TEST(RelativePathTest, OnlyNamesThatStayBelowTheirDirectory) {
  for (const char* name : {"", "/a", "a/", "a//b", "..", "a/../b", "a..b"}) {
    EXPECT_FALSE(setup::IsSafeRelativePath(name)) << name;
  }
  for (const char* name : {"a", "a/b", "MVPKI5/Linux/x86_64/64/lib/libmvpki.so", ".a/b."}) {
    EXPECT_TRUE(setup::IsSafeRelativePath(name)) << name;
  }
}

}  // namespace
