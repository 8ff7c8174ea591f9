#include "setup/placement.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "mvpki_layout.h"
#include "setup/setup_test_util.h"
#include "setup/staging.h"

namespace {

using setuptest::Exists;

const std::string kLib = MVPKI_PLATFORM_DIR "/lib/";

class PlacementTest : public setuptest::SetupFixture {
 protected:
  std::string inst() const { return path("inst"); }
  std::string name(int i) const { return kLib + "f" + std::to_string(i) + ".so"; }
  std::string destination(int i) const { return inst() + "/" + name(i); }
  std::string source(int i) const { return inst() + "/tmp/" + name(i); }
};

TEST_F(PlacementTest, EachStateEndsInPlacementOrInACompleteRollBack) {
  const struct {
    const char* what;
    bool oldFiles;
    std::vector<bool> staged;
    const char* failing;  // "src1": the source of file 1 cannot move; "dst1": its destination
    bool ok;
    const char* error;               // the end of the failure line
    std::vector<const char*> after;  // contents afterwards, "-" for none
  } cases[] = {
      {"fresh: 1", false, {true, true, true}, "", true, "", {"new 0", "new 1", "new 2"}},
      {"fresh, one absent: 2", false, {true, false, true}, "", true, "", {"new 0", "-", "new 2"}},
      {"upgrade: 6", true, {true, true, true}, "", true, "", {"new 0", "new 1", "new 2"}},
      {"retired: 6", true, {true, false, true}, "", true, "", {"new 0", "-", "new 2"}},
      {"3", false, {true, true, true}, "src1", false, " [3]\n", {"-", "-", "-"}},
      {"4", true, {true, true, true}, "src1", false, " [4]\n", {"old 0", "old 1", "old 2"}},
      {"7", true, {true, true, true}, "dst1", false, " [7]\n", {"old 0", "old 1", "old 2"}},
      {"8", true, {true, false, true}, "dst1", false, " [8]\n", {"old 0", "old 1", "old 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setuptest::CommandOutput({"/bin/rm", "-rf", inst(), path("tmp/mvpki_install.log")});
    ASSERT_EQ(setuptest::CommandOutput(
                  {"/bin/mkdir", "-p", inst() + "/tmp/" + kLib, inst() + "/" + kLib}),
              "");
    std::vector<std::string> list;
    for (int i = 0; i < 3; ++i) {
      list.push_back(name(i));
      if (c.oldFiles) jxtest::writeFile(destination(i), "old " + std::to_string(i));
      if (c.staged[i]) jxtest::writeFile(source(i), "new " + std::to_string(i));
    }
    setuptest::FailingFiles files;
    const std::string failing = c.failing;
    files.failRename = [&](const std::string& from, const std::string&) {
      return (failing == "src1" && from == source(1)) ||
                     (failing == "dst1" && from == destination(1))
                 ? EBUSY
                 : 0;
    };
    setup::Installer& run = newRun();
    run.settings.files = &files;
    EXPECT_EQ(setup::PlaceStagedFiles(run, inst(), list), c.ok);
    const std::string text = log();
    if (!c.ok) {
      EXPECT_NE(text.find(std::string(c.error)), std::string::npos) << text;
      EXPECT_EQ(text.find("Failed to move "), 0u) << text;
    } else {
      EXPECT_EQ(text, "");
    }
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Exists(destination(i)) ? jxtest::readFile(destination(i)) : "-", c.after[i]) << i;
    }
    EXPECT_EQ(setuptest::CommandOutput({"/bin/ls", "-A", inst() + "/" + kLib + "/"}).find("pk."),
              std::string::npos);
    EXPECT_FALSE(Exists(inst() + "/tmp"));
    EXPECT_EQ(run.options.rebootStatus, 0);
  }
}

TEST_F(PlacementTest, LeftoverBackupsAreDeletedAndDirectoriesKept) {
  ASSERT_EQ(setuptest::CommandOutput({"/bin/mkdir", "-p", inst() + "/" + kLib + "pk.dir"}), "");
  for (const char* file : {"pk.1.tmp", "pk.2.tmp", "keep.so", "xpk.3"}) {
    jxtest::writeFile(inst() + "/" + kLib + file, "");
  }
  setup::RemoveTempFile(newRun(), inst(), {name(0), name(1), "toplevel"});
  EXPECT_EQ(setuptest::CommandOutput({"/bin/ls", "-A", inst() + "/" + kLib}),
            "keep.so\npk.dir\nxpk.3\n");
}

}  // namespace
