#include "setup/install_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "setup/registry_keys.h"
#include "setup/setup_test_util.h"

namespace {

namespace reg = platform::registry;

class InstallDirTest : public setuptest::SetupFixture {
 protected:
  setup::Installer& Run(int mode, const std::string& instDir) {
    setup::Installer& run = newRun();
    ::unlink(path("tmp/mvpki_install.log").c_str());
    run.options.mode = mode;
    run.options.instDir = instDir;
    run.options.verbose = true;
    return run;
  }
};

TEST_F(InstallDirTest, RegisteredDirectoryWinsOverInstdir) {
  ASSERT_EQ(
      reg::writeString(reg::Hive::kLocalMachine, setup::kMvpkiKey, "InstallDir", "/srv/MVPKI"), 0);
  std::string directory;
  ASSERT_TRUE(setup::ChooseInstallDir(Run(setup::kInstallMode, "/apps"), directory));
  EXPECT_EQ(directory, "/srv/MVPKI");
  EXPECT_EQ(log(),
            "WARNING!! - Using install directory as specified in registry,MVPKI will treat this "
            "as an upgrade\n");
  ASSERT_TRUE(setup::ChooseInstallDir(Run(setup::kRemoveMode, "/apps"), directory));
  EXPECT_EQ(directory, "/srv/MVPKI");
  EXPECT_EQ(log(), "");

  // A registered empty directory chooses none.
  ASSERT_EQ(reg::writeString(reg::Hive::kLocalMachine, setup::kMvpkiKey, "InstallDir", ""), 0);
  EXPECT_FALSE(setup::ChooseInstallDir(Run(setup::kRemoveMode, ""), directory));
}

TEST_F(InstallDirTest, InstdirAndTheDefault) {
  const struct {
    const char* instDir;
    bool ok;
    const char* directory;
    const char* message;
  } cases[] = {
      {"/apps", true, "/apps/MVPKI", "Using user specified install directory\n"},
      {"/", true, "//MVPKI", "Using user specified install directory\n"},
      {"", true, "/opt/MV/SC/MVPKI", "Using default installation directory\n"},
      {"apps", false, "", "Incorrect Install Directory specified\n"},
      {"./apps", false, "", "Incorrect Install Directory specified\n"},
      {"/apps/../etc", false, "", "Incorrect Install Directory specified\n"},
      {"/apps/..", false, "", "Incorrect Install Directory specified\n"},
      {"C:\\Apps", false, "", "Incorrect Install Directory specified\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.instDir);
    std::string directory;
    setup::Installer& run = Run(setup::kInstallMode, c.instDir);
    EXPECT_EQ(setup::ChooseInstallDir(run, directory), c.ok);
    if (c.ok) {
      EXPECT_EQ(directory, c.directory);
    }
    EXPECT_EQ(log(), c.message);
    EXPECT_EQ(c.ok ? out() : err(), "[MVPKI] " + std::string(c.message));
  }
}

TEST_F(InstallDirTest, FreeSpaceThresholdWithAnInjectedProbe) {
  const struct {
    unsigned long freeBlocks;
    unsigned long blockSize;
    bool ok;
    const char* message;
  } cases[] = {
      {17408000 / 512, 512, false, "Insufficient Disk space\n"},
      {17408001, 1, true, "Disk space is available\n"},
      {17408000, 1, false, "Insufficient Disk space\n"},
      {0, 4096, false, "Insufficient Disk space\n"},
  };
  for (const auto& c : cases) {
    setup::Installer& run = Run(setup::kInstallMode, "");
    std::vector<std::string> asked;
    run.settings.statFileSystem = [&](const char* p, struct statvfs* fs) {
      asked.push_back(p);
      *fs = {};
      fs->f_bfree = c.freeBlocks;
      fs->f_bavail = 0;  // the caller's quota does not count
      fs->f_frsize = c.blockSize;
      return 0;
    };
    EXPECT_EQ(setup::CheckDiskSpace(run, "/x/MVPKI"), c.ok);
    EXPECT_EQ(log(), "Checking for Permissions\n" + std::string(c.message));
    EXPECT_EQ(asked, std::vector<std::string>{"/x/MVPKI"});
  }
}

TEST_F(InstallDirTest, FreeSpaceOfTheNearestExistingParent) {
  setup::Installer& run = Run(setup::kInstallMode, "");
  std::vector<std::string> asked;
  run.settings.statFileSystem = [&](const char* p, struct statvfs* fs) {
    asked.push_back(p);
    return ::statvfs(p, fs);
  };
  // The real file system of the test directory is assumed to have 17 MB free.
  EXPECT_TRUE(setup::CheckDiskSpace(run, path("a/b/MVPKI")));
  EXPECT_EQ(asked,
            (std::vector<std::string>{path("a/b/MVPKI"), path("a/b"), path("a"), dir_.path()}));

  setup::Installer& denied = Run(setup::kInstallMode, "");
  denied.settings.statFileSystem = [](const char*, struct statvfs*) {
    errno = EACCES;
    return -1;
  };
  EXPECT_FALSE(setup::CheckDiskSpace(denied, "/x/MVPKI"));
  EXPECT_EQ(log(), "Checking for Permissions\nBad permissions\n");
}

TEST_F(InstallDirTest, RemovalModesSkipTheCheck) {
  for (int mode : {setup::kRemoveMode, setup::kForceRemoveMode}) {
    setup::Installer& run = Run(mode, "");
    int calls = 0;
    run.settings.statFileSystem = [&](const char*, struct statvfs*) {
      ++calls;
      errno = EACCES;
      return -1;
    };
    EXPECT_TRUE(setup::CheckDiskSpace(run, "/x/MVPKI"));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(log(), "Checking for Permissions\n");
  }
}

}  // namespace
