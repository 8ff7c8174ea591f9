// Whole runs of the installer on the built setup's payload (the real library
// set), each in a temporary install directory with a temporary registry root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto_thunks.h"
#include "mvpki_layout.h"
#include "platform/registry.h"
#include "setup/files_log.h"
#include "setup/payload.h"
#include "setup/reboot_ops.h"
#include "setup/registry_keys.h"
#include "setup/run.h"
#include "setup/setup_test_util.h"
#include "src/zrpki/loaders.h"

namespace {

namespace reg = platform::registry;
using setuptest::Exists;

const std::string kPlatform = MVPKI_PLATFORM_DIR;

std::string Registered(const char* key, const std::string& name) {
  std::string text;
  return reg::readString(reg::Hive::kLocalMachine, key, name, text) == 0 ? text : "<none>";
}

class InstallRunTest : public setuptest::SetupFixture {
 protected:
  InstallRunTest() {
    setup::Installer& run = newRun();
    EXPECT_EQ(setup::ReadEmbeddedFileTable(run, SETUP_PROGRAM, table_), 0);
    ::mkdir(path("expected").c_str(), 0700);
    for (std::size_t i = 0; i < table_.files.size(); ++i) {
      setup::EmbeddedFile entry = table_.files[i];
      entry.target = path("expected/" + std::to_string(i));
      EXPECT_TRUE(setup::ExtractEmbeddedFile(run, table_, entry));
    }
  }

  std::string inst() const { return path("inst/MVPKI"); }
  std::string installed(const std::string& name) const { return inst() + "/" + name; }

  // One run of the built program's payload with these words (and the test's
  // instdir), on its own console; `files` replaces the file operations.
  int Run(std::vector<std::string> words, setup::FileOps* files = nullptr) {
    setup::Installer& run = newRun();
    if (files != nullptr) run.settings.files = files;
    std::vector<std::string> args = {SETUP_PROGRAM};
    args.insert(args.end(), words.begin(), words.end());
    args.push_back("instdir=" + path("inst"));
    return setup::RunInstaller(run, args);
  }
  int Install(const std::string& caller, setup::FileOps* files = nullptr) {
    return Run({"install", "caller=" + caller, "verbose"}, files);
  }
  int Remove(const std::string& caller, setup::FileOps* files = nullptr) {
    return Run({"remove", "caller=" + caller, "verbose"}, files);
  }

  // Every payload file in place with the payload's bytes and its mode.
  void ExpectPlaced() {
    for (std::size_t i = 0; i < table_.files.size(); ++i) {
      const std::string file = installed(table_.files[i].name);
      SCOPED_TRACE(file);
      ASSERT_TRUE(Exists(file));
      EXPECT_EQ(jxtest::readFile(file), jxtest::readFile(path("expected/" + std::to_string(i))));
      struct stat st;
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      const bool library = file.size() > 3 && file.substr(file.size() - 3) == ".so";
      EXPECT_EQ(st.st_mode & 07777, library ? 0755u : 0644u);
    }
  }
  std::string FilesLog() const { return jxtest::readFile(setup::FilesLogPath(inst())); }
  std::string TableLines() const {
    std::string lines;
    for (const auto& file : table_.files) lines += file.name + "\n";
    return lines;
  }
  // Inode and modification time of every installed payload file.
  std::map<std::string, std::pair<ino_t, int64_t>> Stamps() const {
    std::map<std::string, std::pair<ino_t, int64_t>> stamps;
    for (const auto& file : table_.files) {
      struct stat st {};
      ::stat(installed(file.name).c_str(), &st);
      stamps[file.name] = {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
    }
    return stamps;
  }
  // Gives every installed payload file its own old content.
  void MarkOld() {
    for (std::size_t i = 0; i < table_.files.size(); ++i) {
      jxtest::writeFile(installed(table_.files[i].name), "old " + std::to_string(i));
    }
  }
  void ExpectOld() {
    for (std::size_t i = 0; i < table_.files.size(); ++i) {
      EXPECT_EQ(jxtest::readFile(installed(table_.files[i].name)), "old " + std::to_string(i));
    }
  }
  std::vector<setup::PendingOperation> Pending() {
    std::vector<setup::PendingOperation> operations;
    if (Exists(path("var/pending-ops"))) {
      EXPECT_TRUE(
          setup::ParsePendingOperations(jxtest::readFile(path("var/pending-ops")), operations));
    }
    return operations;
  }
  bool Logged(const std::string& text) const { return log().find(text) != std::string::npos; }

  setup::EmbeddedFileTable table_;
};

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string Hex(const unsigned char* bytes, unsigned size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

TEST_F(InstallRunTest, FreshInstallPlacesTheSetWhichTheBindingThenLoads) {
  ASSERT_EQ(table_.files.size() >= 5, true);
  EXPECT_EQ(Install("App1"), 0);
  EXPECT_TRUE(EndsWith(out(), "[MVPKI] MVPKI Install Successful, return Value is 0\n\n\n"))
      << out();
  ExpectPlaced();
  EXPECT_EQ(Registered(setup::kMvpkiKey, "InstallDir"), inst());
  EXPECT_EQ(Registered(setup::kMvpkiKey, "Version"), "5.2.4");
  EXPECT_EQ(Registered(setup::kDependenciesKey, "App1"), "5.2.4");
  EXPECT_EQ(FilesLog(), TableLines());
  EXPECT_FALSE(Exists(inst() + "/tmp"));
  EXPECT_FALSE(Exists(inst() + "/RebootRequired"));

  // The PKI library's binding finds the set through "InstallDir" alone.
  const char* home = std::getenv(MVPKI_HOME_ENV);
  const std::string savedHome = home != nullptr ? home : "";
  ::unsetenv(MVPKI_HOME_ENV);
  ASSERT_EQ(mvopenssl_crypto_init(0, nullptr), 1);
  EVP_MD_CTX* ctx = mvopenssl_EVP_MD_CTX_new();
  unsigned char digest[32];
  unsigned size = 0;
  EXPECT_EQ(mvopenssl_EVP_DigestInit(ctx, mvopenssl_EVP_sha256()), 1);
  EXPECT_EQ(mvopenssl_EVP_DigestUpdate(ctx, "abc", 3), 1);
  EXPECT_EQ(mvopenssl_EVP_DigestFinal_ex(ctx, digest, &size), 1);
  mvopenssl_EVP_MD_CTX_free(ctx);
  EXPECT_EQ(mvopenssl_crypto_cleanup(), 1);
  if (home != nullptr) ::setenv(MVPKI_HOME_ENV, savedHome.c_str(), 1);
  EXPECT_EQ(Hex(digest, size), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(InstallRunTest, SecondCallerOfTheSameVersionTouchesNoFile) {
  ASSERT_EQ(Install("App1"), 0);
  const auto stamps = Stamps();
  // A stale line shows that the log is written again.
  jxtest::writeFile(setup::FilesLogPath(inst()), TableLines() + kPlatform + "/lib/stale.so\n");
  EXPECT_EQ(Install("App2"), 0);
  EXPECT_EQ(Stamps(), stamps);
  EXPECT_EQ(FilesLog(), TableLines());
  EXPECT_EQ(Registered(setup::kDependenciesKey, "App2"), "5.2.4");
  EXPECT_EQ(Registered(setup::kDependenciesKey, "App1"), "5.2.4");
}

TEST_F(InstallRunTest, AHigherRegisteredVersionKeepsItsFiles) {
  ASSERT_EQ(Install("App1"), 0);
  MarkOld();
  ASSERT_EQ(reg::writeString(reg::Hive::kLocalMachine, setup::kMvpkiKey, "Version", "5.10.0"), 0);
  EXPECT_EQ(Install("App2"), 0);
  ExpectOld();
  EXPECT_TRUE(Logged("Existing Version is higher than installing Version\n"));
  EXPECT_EQ(Registered(setup::kMvpkiKey, "Version"), "5.10.0");
  EXPECT_EQ(Registered(setup::kDependenciesKey, "App2"), "5.2.4");
  EXPECT_EQ(FilesLog(), TableLines());
}

TEST_F(InstallRunTest, AMissingPayloadFileMakesAReinstall) {
  ASSERT_EQ(Install("App1"), 0);
  const std::string missing = installed(table_.files[1].name);
  ASSERT_EQ(::unlink(missing.c_str()), 0);
  EXPECT_EQ(Install("App2"), 0);
  ExpectPlaced();
  EXPECT_TRUE(Logged("File " + missing + " is not present in existing installation.\n" +
                     "LAST ERROR is 2 \n"));
}

TEST_F(InstallRunTest, UpgradeRetiresWhatOnlyTheOldLogNamesAndDeletesLeftoverBackups) {
  ASSERT_EQ(Install("App1"), 0);
  MarkOld();
  const std::string retired = kPlatform + "/lib/libretired.so";
  jxtest::writeFile(installed(retired), "retired");
  jxtest::writeFile(setup::FilesLogPath(inst()), TableLines() + retired + "\n");
  const std::string leftover = installed(kPlatform + "/lib/pk.1234.tmp");
  jxtest::writeFile(leftover, "");
  ASSERT_EQ(reg::writeString(reg::Hive::kLocalMachine, setup::kMvpkiKey, "Version", "5.2.3"), 0);
  EXPECT_EQ(Install("App1"), 0);
  ExpectPlaced();
  EXPECT_FALSE(Exists(installed(retired)));
  EXPECT_FALSE(Exists(leftover));
  EXPECT_EQ(FilesLog(), TableLines());
  EXPECT_EQ(Registered(setup::kMvpkiKey, "Version"), "5.2.4");
}

TEST_F(InstallRunTest, ADestinationThatCannotMoveToItsBackupRollsEverythingBack) {
  ASSERT_EQ(Install("App1"), 0);
  MarkOld();
  ASSERT_EQ(reg::writeString(reg::Hive::kLocalMachine, setup::kMvpkiKey, "Version", "5.2.3"), 0);
  const std::string locked = installed(table_.files[2].name);
  setuptest::FailingFiles files;
  files.failRename = [&](const std::string& from, const std::string&) {
    return from == locked ? EBUSY : 0;
  };
  EXPECT_EQ(Install("App1", &files), 3);
  ExpectOld();
  EXPECT_TRUE(Logged("Failed to move " + locked + "  to "));
  EXPECT_TRUE(Logged(" [7]\n"));
  EXPECT_TRUE(EndsWith(err(), "[MVPKI] Install unsuccessful, return value is 3\n\n\n")) << err();
  EXPECT_EQ(Registered(setup::kMvpkiKey, "Version"), "5.2.3");
  EXPECT_FALSE(Exists(inst() + "/tmp"));
  for (const char* dir : {"/lib", "/mvpki/log"}) {
    for (const auto& name : {std::string("pk.")}) {
      const std::string listing =
          setuptest::CommandOutput({"/bin/ls", inst() + "/" + kPlatform + dir});
      EXPECT_EQ(listing.find(name), std::string::npos) << listing;
    }
  }
}

TEST_F(InstallRunTest, ABackupThatCannotBeDeletedIsScheduledAndTheRunEndsWith1) {
  ASSERT_EQ(Install("App1"), 0);
  MarkOld();
  ASSERT_EQ(reg::writeString(reg::Hive::kLocalMachine, setup::kMvpkiKey, "Version", "5.2.3"), 0);
  const std::string libDir = inst() + "/" + kPlatform + "/lib/";
  const std::string busyName = libDir + "pk.";
  std::string busy;
  setuptest::FailingFiles files;
  // The backup of the first library is in use.
  files.failRename = [&](const std::string& from, const std::string& to) {
    if (from == installed(table_.files[0].name)) busy = to;
    return 0;
  };
  files.failUnlink = [&](const std::string& p) { return p == busy ? EBUSY : 0; };
  EXPECT_EQ(Install("App1", &files), 1);
  ExpectPlaced();
  EXPECT_TRUE(EndsWith(
      err(), "[MVPKI] Install successful, you need to reboot to cleanup, return value is 1\n\n\n"))
      << err();
  EXPECT_TRUE(Exists(inst() + "/RebootRequired"));
  EXPECT_EQ(busy.substr(0, busyName.size()), busyName);
  EXPECT_EQ(jxtest::readFile(busy), "old 0");
  EXPECT_EQ(Pending(),
            (std::vector<setup::PendingOperation>{{busy, ""}, {inst() + "/RebootRequired", ""}}));
}

TEST_F(InstallRunTest, APendingMarkerInTheStagingTreeSchedulesAndEndsWith2) {
  const std::string stagedLib = inst() + "/tmp/" + kPlatform + "/lib";
  ASSERT_EQ(setuptest::CommandOutput({"/bin/mkdir", "-p", stagedLib}), "");
  jxtest::writeFile(stagedLib + "/RebootRequired", "");
  EXPECT_EQ(Install("App1"), 2);
  EXPECT_TRUE(EndsWith(err(), "[MVPKI] Install unsuccessful, return value is 2\n\n\n")) << err();
  const auto pending = Pending();
  ASSERT_FALSE(pending.empty());
  EXPECT_EQ(pending[0].destination, stagedLib + "/" + MVPKI_LIB_FILE);
  // Nothing was placed: a placement now would move stale staged files.
  EXPECT_FALSE(Exists(installed(table_.files[0].name)));
  EXPECT_EQ(Registered(setup::kMvpkiKey, "Version"), "<none>");

  // The reboot carries the replacements out; the next run installs.
  EXPECT_EQ(setup::SetupMain(newRun(), {SETUP_PROGRAM, "apply-pending"}), 0);
  EXPECT_EQ(Install("App1"), 0);
  ExpectPlaced();
}

TEST_F(InstallRunTest, ACorruptStreamLeavesNoneOfItsDirectorysTemporaryFiles) {
  // A copy of the program whose second library stream is damaged.
  std::string bytes = jxtest::readFile(SETUP_PROGRAM);
  const int64_t from = table_.files[1].offset;
  const int64_t to = table_.files[2].offset;
  for (int64_t i = from + (to - from) / 2; i < from + (to - from) / 2 + 64; ++i) bytes[i] ^= 0x5a;
  const std::string program = path("damaged");
  jxtest::writeFile(program, bytes);
  setup::Installer& run = newRun();
  EXPECT_EQ(
      setup::RunInstaller(run, {program, "install", "caller=App1", "instdir=" + path("inst")}), 3);
  EXPECT_TRUE(Logged("Failed to decompress "));
  const std::string stagedLib = inst() + "/tmp/" + kPlatform + "/lib";
  EXPECT_EQ(setuptest::CommandOutput({"/bin/ls", "-A", stagedLib}), "");
  EXPECT_FALSE(Exists(installed(table_.files[0].name)));
}

TEST_F(InstallRunTest, AFilesLogWithAnIllegalPathStopsTheRunBeforeAnyChange) {
  for (const std::string& line :
       {kPlatform + "/../../../etc/passwd", std::string("/etc/passwd"), kPlatform + "//lib/x"}) {
    SCOPED_TRACE(line);
    ASSERT_EQ(Install("App1"), 0);
    jxtest::writeFile(setup::FilesLogPath(inst()), TableLines() + "  " + line + " more\n");
    const auto stamps = Stamps();
    EXPECT_EQ(Remove("App1"), 3);
    EXPECT_TRUE(
        Logged("The installed files log contains an illegal path. This file may have been "
               "altered with malicious intent. Exiting.\n"));
    EXPECT_EQ(Stamps(), stamps);
    EXPECT_EQ(Registered(setup::kDependenciesKey, "App1"), "5.2.4");
    jxtest::writeFile(setup::FilesLogPath(inst()), TableLines());
  }
}

TEST_F(InstallRunTest, AMissingFilesLogStopsARegisteredInstallationOnly) {
  ASSERT_EQ(Install("App1"), 0);
  ASSERT_EQ(::unlink(setup::FilesLogPath(inst()).c_str()), 0);
  EXPECT_EQ(Install("App2"), 3);
  EXPECT_TRUE(Logged("Unable to open installed files log file: " + setup::FilesLogPath(inst()) +
                     "\nMVPKI files seem to have been deleted without cleaning the "
                     "Registry....Installation will not proceed.\n"));
  EXPECT_EQ(Registered(setup::kDependenciesKey, "App2"), "<none>");
  // The legacy version has no log.
  ASSERT_EQ(reg::writeString(reg::Hive::kLocalMachine, setup::kMvpkiKey, "Version", "2.3.3"), 0);
  EXPECT_EQ(Install("App2"), 0);
  EXPECT_EQ(FilesLog(), TableLines());
}

TEST_F(InstallRunTest, RemovalKeepsTheSetUntilTheLastCallerGoes) {
  ASSERT_EQ(Install("App1"), 0);
  ASSERT_EQ(Install("App2"), 0);
  EXPECT_EQ(Remove("App1"), 0);
  EXPECT_TRUE(Logged("There are 1 remaining dependencies, so nothing will be removed.\n"));
  ExpectPlaced();
  EXPECT_EQ(Registered(setup::kDependenciesKey, "App1"), "<none>");

  EXPECT_EQ(Remove("Nobody"), 3);
  EXPECT_TRUE(Logged("Removal requested by Nobody which is not in dependency list.\n"));
  ExpectPlaced();

  EXPECT_EQ(Remove("App2"), 0);
  EXPECT_TRUE(EndsWith(out(), "[MVPKI] MVPKI Remove Successful, return Value is 0\n\n\n")) << out();
  EXPECT_EQ(setup::CountRegistryValues(reg::Hive::kLocalMachine, setup::kMvpkiKey), -1);
  EXPECT_FALSE(Exists(inst()));
  EXPECT_FALSE(Exists(path("inst")));  // the emptied parent goes too
  EXPECT_EQ(Remove("App2"), 3);
  EXPECT_TRUE(Logged("Removal requested by App2, but there appears to be no installation.\n"));
}

TEST_F(InstallRunTest, ALegacyRegistrationBlocksThisAndLaterRemovals) {
  ASSERT_EQ(Install("App1"), 0);
  const std::string legacy = std::string("Installer\\Products\\") + setup::kLegacyProductCode;
  ASSERT_EQ(reg::writeString(reg::Hive::kClassesRoot, legacy, "ProductName", "ZRPKI"), 0);
  EXPECT_EQ(Remove("App1"), 3);
  EXPECT_EQ(Registered(setup::kMvpkiKey, "DisabledOld"), "1");
  EXPECT_EQ(Registered(setup::kDependenciesKey, "App1"), "<none>");
  ExpectPlaced();
  ASSERT_EQ(Install("App2"), 0);
  EXPECT_EQ(Remove("App2"), 3);
  EXPECT_TRUE(Logged("Found 'DisabledOld' value under the ZRPKI registry key."));
  ExpectPlaced();
}

TEST_F(InstallRunTest, AForeignFileKeepsTheInstallDirectory) {
  ASSERT_EQ(Install("App1"), 0);
  jxtest::writeFile(inst() + "/notes.txt", "mine");
  EXPECT_EQ(Remove("App1"), 0);
  EXPECT_TRUE(Logged("Failed to remove directory " + inst() +
                     ", may be other installation OR user files are present. considering it as "
                     "non-fatal. Please check them manually\n"));
  EXPECT_EQ(jxtest::readFile(inst() + "/notes.txt"), "mine");
  EXPECT_FALSE(Exists(inst() + "/MVPKI5"));
  EXPECT_TRUE(Pending().empty());
}

TEST_F(InstallRunTest, AnUndeletableFileIsRenamedAndScheduledAndTheRunEndsWith1) {
  ASSERT_EQ(Install("App1"), 0);
  const std::string locked = installed(table_.files[0].name);
  setuptest::FailingFiles files;
  files.failUnlink = [&](const std::string& p) { return p == locked ? EBUSY : 0; };
  EXPECT_EQ(Remove("App1", &files), 1);
  EXPECT_TRUE(EndsWith(err(), "[MVPKI] Remove unsuccessful, return value is 1\n\n\n")) << err();
  const auto pending = Pending();
  ASSERT_FALSE(pending.empty());
  const std::string renamed = pending[0].source;
  EXPECT_EQ(renamed.substr(0, inst().size() + 4), inst() + "/old");
  EXPECT_TRUE(Logged("Successfully renamed " + locked + " to " + renamed +
                     ", scheduling removal of " + renamed + "\n"));
  EXPECT_FALSE(Exists(locked));
  EXPECT_EQ(setup::CountRegistryValues(reg::Hive::kLocalMachine, setup::kMvpkiKey), -1);

  // The reboot takes the rest.
  EXPECT_EQ(setup::SetupMain(newRun(), {SETUP_PROGRAM, "apply-pending"}), 0);
  EXPECT_FALSE(Exists(inst()));
}

// File operations that hold the first rename until the test lets it go.
class GatedFiles : public setup::FileOps {
 public:
  int rename(const std::string& from, const std::string& to) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!entered_) {
      entered_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    }
    lock.unlock();
    return FileOps::rename(from, to);
  }
  void waitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

TEST_F(InstallRunTest, ASecondRunWaitsForTheFirstOrGivesUpAtItsLimit) {
  GatedFiles gate;
  setuptest::Capture firstOut, firstErr;
  setup::Installer first(settings());
  first.out = firstOut.stream();
  first.err = firstErr.stream();
  first.settings.files = &gate;
  int firstCode = -1;
  std::thread firstRun([&] {
    firstCode = setup::RunInstaller(
        first, {SETUP_PROGRAM, "install", "caller=App1", "instdir=" + path("inst"), "verbose"});
  });
  gate.waitEntered();  // the first run holds the lock and is placing files

  // With a short limit the second run gives up, leaving the first run's log.
  setup::Installer& impatient = newRun();
  impatient.settings.lockTimeoutMs = 50;
  EXPECT_EQ(setup::RunInstaller(impatient, {SETUP_PROGRAM, "install", "caller=App2",
                                            "instdir=" + path("inst"), "verbose"}),
            3);
  EXPECT_NE(err().find("MV_MVPKI_Installer"), std::string::npos);
  EXPECT_EQ(log().substr(0, 38), "Parameters: mode=install, caller=App1,");
  EXPECT_EQ(log().find("App2"), std::string::npos);

  // A patient second run waits until the first is done.
  std::mutex mutex;
  std::condition_variable waiting;
  bool isWaiting = false;
  setuptest::Capture secondOut, secondErr;
  setup::Installer second(settings());
  second.out = secondOut.stream();
  second.err = secondErr.stream();
  second.settings.onLockWait = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    isWaiting = true;
    waiting.notify_all();
  };
  int secondCode = -1;
  std::thread secondRun([&] {
    secondCode = setup::RunInstaller(
        second, {SETUP_PROGRAM, "install", "caller=App2", "instdir=" + path("inst"), "verbose"});
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    waiting.wait(lock, [&] { return isWaiting; });
  }
  EXPECT_EQ(log().find("App2"), std::string::npos);
  gate.release();
  firstRun.join();
  secondRun.join();
  EXPECT_EQ(firstCode, 0);
  EXPECT_EQ(secondCode, 0);
  ExpectPlaced();
  EXPECT_EQ(Registered(setup::kDependenciesKey, "App1"), "5.2.4");
  EXPECT_EQ(Registered(setup::kDependenciesKey, "App2"), "5.2.4");
  EXPECT_NE(firstOut.text().find("MVPKI Install Successful"), std::string::npos);
}

TEST_F(InstallRunTest, TheLegacyUninstallerGetsTheCallerAsOneWordWithoutAShell) {
  const std::string legacy = path("legacy");
  ::mkdir(legacy.c_str(), 0755);
  const std::string record = path("record");
  jxtest::writeFile(
      legacy + "/uninstaller",
      "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record + "'; done\n");
  ASSERT_EQ(::chmod((legacy + "/uninstaller").c_str(), 0755), 0);
  ASSERT_EQ(reg::writeString(reg::Hive::kLocalMachine, setup::kLegacyKey, "InstallDir", legacy), 0);
  EXPECT_EQ(Install("x & touch pwned"), 0);
  EXPECT_EQ(jxtest::readFile(record), "remove\ncaller=x & touch pwned\n");
  EXPECT_TRUE(Logged("Older version of ZRPKI installation found at " + legacy + "."));
  EXPECT_FALSE(Exists("pwned"));
  EXPECT_FALSE(Exists(path("pwned")));
  EXPECT_FALSE(Exists(legacy + "/pwned"));
}

}  // namespace
