#include "setup/reboot_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "setup/run.h"
#include "setup/setup_test_util.h"

namespace {

using setup::PendingOperation;
using setuptest::Exists;

class RebootOpsTest : public setuptest::SetupFixture {
 protected:
  std::vector<PendingOperation> Pending() {
    std::vector<PendingOperation> operations;
    const std::string file = path("var/pending-ops");
    if (!Exists(file)) return operations;
    EXPECT_TRUE(setup::ParsePendingOperations(jxtest::readFile(file), operations));
    return operations;
  }
  int ApplyPending(setup::Installer& run) {
    return setup::SetupMain(run, {"/usr/sbin/mvpki-setup", "apply-pending"});
  }
};

TEST_F(RebootOpsTest, ADeletionWithoutMarkerIsOneRequestAndNoFile) {
  const std::string victim = path("victim");
  jxtest::writeFile(victim, "x");
  ASSERT_TRUE(setup::ScheduleAtReboot(newRun(), victim, "", "", false));
  EXPECT_EQ(Pending(), (std::vector<PendingOperation>{{victim, ""}}));
  EXPECT_TRUE(Exists(victim));
  EXPECT_FALSE(Exists(path("RebootRequired")));
  struct stat st;
  ASSERT_EQ(::stat(path("var/pending-ops").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(RebootOpsTest, TwoRequestsWithOneMarkerLeaveOneMarkerDeletedTwice) {
  const std::string marker = path("RebootRequired");
  setup::Installer& run = newRun();
  ASSERT_TRUE(setup::ScheduleAtReboot(run, path("a.new"), path("a"), marker, false));
  ASSERT_TRUE(setup::ScheduleAtReboot(run, path("dir"), "", marker, true));
  EXPECT_TRUE(Exists(marker));
  EXPECT_EQ(Pending(),
            (std::vector<PendingOperation>{
                {path("a.new"), path("a")}, {marker, ""}, {path("dir"), ""}, {marker, ""}}));
}

TEST_F(RebootOpsTest, ApplyPendingRenamesAndDeletesInOrder) {
  const std::string marker = path("RebootRequired");
  jxtest::writeFile(path("lib.new"), "new");
  jxtest::writeFile(path("lib"), "old");
  jxtest::writeFile(path("displaced"), "gone");
  ::mkdir(path("emptydir").c_str(), 0755);
  setup::Installer& run = newRun();
  ASSERT_TRUE(setup::ScheduleAtReboot(run, path("lib.new"), path("lib"), marker, false));
  ASSERT_TRUE(setup::ScheduleAtReboot(run, path("displaced"), "", "", false));
  ASSERT_TRUE(setup::ScheduleAtReboot(run, path("emptydir"), "", marker, true));
  ASSERT_TRUE(setup::ScheduleAtReboot(run, path("never-there"), "", "", false));

  EXPECT_EQ(ApplyPending(newRun()), 0);
  EXPECT_EQ(jxtest::readFile(path("lib")), "new");
  EXPECT_FALSE(Exists(path("lib.new")));
  EXPECT_FALSE(Exists(path("displaced")));
  EXPECT_FALSE(Exists(path("emptydir")));
  EXPECT_FALSE(Exists(marker));
  EXPECT_FALSE(Exists(path("var/pending-ops")));
  EXPECT_EQ(ApplyPending(newRun()), 0);  // nothing pending
}

TEST_F(RebootOpsTest, TheProgramAppliesPendingOperationsAndLeavesFullDirectories) {
  const std::string marker = path("RebootRequired");
  jxtest::writeFile(path("a.new"), "new");
  ::mkdir(path("full").c_str(), 0755);
  jxtest::writeFile(path("full/user-file"), "mine");
  setup::Installer& run = newRun();
  ASSERT_TRUE(setup::ScheduleAtReboot(run, path("a.new"), path("a"), marker, false));
  ASSERT_TRUE(setup::ScheduleAtReboot(run, path("full"), "", marker, true));
  int status = -1;
  setuptest::CommandOutput({"/usr/bin/env", "MVPKI_PENDING_OPS=" + path("var/pending-ops"),
                            "TMPDIR=" + path("tmp"), SETUP_PROGRAM, "apply-pending"},
                           &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(jxtest::readFile(path("a")), "new");
  EXPECT_EQ(jxtest::readFile(path("full/user-file")), "mine");
  EXPECT_FALSE(Exists(marker));
  EXPECT_FALSE(Exists(path("var/pending-ops")));
}

TEST_F(RebootOpsTest, ARequestThatStillFailsStaysPendingWithTheRestAndExits3) {
  const std::string marker = path("RebootRequired");
  for (const char* name : {"one.new", "one", "two.new", "two"}) jxtest::writeFile(path(name), name);
  setup::Installer& run = newRun();
  ASSERT_TRUE(setup::ScheduleAtReboot(run, path("one.new"), path("one"), marker, false));
  ASSERT_TRUE(setup::ScheduleAtReboot(run, path("two.new"), path("two"), marker, false));

  setuptest::FailingFiles busy;
  busy.failRename = [&](const std::string& from, const std::string&) {
    return from == path("two.new") ? EBUSY : 0;
  };
  setup::Installer& blocked = newRun();
  blocked.settings.files = &busy;
  EXPECT_EQ(ApplyPending(blocked), 3);
  EXPECT_EQ(jxtest::readFile(path("one")), "one.new");
  EXPECT_EQ(jxtest::readFile(path("two")), "two");
  EXPECT_FALSE(Exists(marker));  // its first deletion came before the failure
  EXPECT_EQ(Pending(),
            (std::vector<PendingOperation>{{path("two.new"), path("two")}, {marker, ""}}));
  EXPECT_NE(err().find("[MVPKI] Failed to rename " + path("two.new") + " to " + path("two")),
            std::string::npos);

  EXPECT_EQ(ApplyPending(newRun()), 0);
  EXPECT_EQ(jxtest::readFile(path("two")), "two.new");
  EXPECT_FALSE(Exists(path("var/pending-ops")));
}

TEST_F(RebootOpsTest, TheFirstRequestWritesABootUnitThatRunsApplyPending) {
  setup::Installer& run = newRun();
  run.settings.programPath = "/opt/my setup/setup$1%";
  ASSERT_TRUE(setup::ScheduleAtReboot(run, path("x"), "", "", false));
  const std::string unit = jxtest::readFile(path("units/mvpki-pending-ops.service"));
  EXPECT_NE(unit.find("\nExecStart=\"/opt/my setup/setup$$1%%\" apply-pending\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nEnvironment=\"MVPKI_PENDING_OPS=" + path("var/pending-ops") + "\"\n"),
            std::string::npos);
  EXPECT_NE(unit.find("\nType=oneshot\n"), std::string::npos);
  EXPECT_NE(unit.find("\nWantedBy=sysinit.target\n"), std::string::npos);
  char target[256] = {};
  ASSERT_GT(::readlink(path("units/sysinit.target.wants/mvpki-pending-ops.service").c_str(), target,
                       sizeof target - 1),
            0);
  EXPECT_STREQ(target, "../mvpki-pending-ops.service");
}

TEST(PendingFormatTest, PathsRoundTripAndBadLinesAreRefused) {
  const std::vector<PendingOperation> operations = {
      {"/a b/c%d", "/e\tf\ng"}, {"/plain", ""}, {"/x\x7f", "/y"}};
  const std::string text = setup::FormatPendingOperations(operations);
  EXPECT_EQ(text.substr(0, text.find('\n')), "rename /a%20b/c%25d /e%09f%0Ag");
  std::vector<PendingOperation> back;
  ASSERT_TRUE(setup::ParsePendingOperations(text, back));
  EXPECT_EQ(back, operations);
  for (const char* bad : {"move /a /b\n", "delete\n", "delete /a /b\n", "rename /a\n",
                          "delete /a%2\n", "delete /a%zz\n", "delete \n"}) {
    EXPECT_FALSE(setup::ParsePendingOperations(bad, back)) << bad;
  }
}

}  // namespace
