// Whole runs of the installer on the built setup's payload (the real library
// set), each in a temporary install directory with a temporary registry root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include "pki/loaders.h"
#include "platform/registry.h"
#include "setup/files_log.h"
#include "setup/payload.h"
#include "setup/reboot_ops.h"
#include "setup/registry_keys.h"
#include "setup/run.h"
#include "setup/setup_test_util.h"
#include "tests/support/test_user.h"

namespace {

namespace reg = platform::registry;
using setuptest::Exists;

const std::string kPlatform = MVPKI_PLATFORM_DIR;

std::string Registered(const char* key, const std::string& name) {
  std::string text;
  return reg::readString(reg::Hive::kLocalMachine, key, name, text) == 0 ? text : "<none>";
}

// Set as a run's onLockWait: says when the run waits for the lock.
struct LockWaitSignal {
  std::mutex mutex;
  std::condition_variable waiting;
  bool isWaiting = false;

  std::function<void()> callback() {
    return [this] {
      std::lock_guard<std::mutex> lock(mutex);
      isWaiting = true;
      waiting.notify_all();
    };
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    waiting.wait(lock, [this] { return isWaiting; });
  }
};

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
  LockWaitSignal lockWait;
  setuptest::Capture secondOut, secondErr;
  setup::Installer second(settings());
  second.out = secondOut.stream();
  second.err = secondErr.stream();
  second.settings.onLockWait = lockWait.callback();
  int secondCode = -1;
  std::thread secondRun([&] {
    secondCode = setup::RunInstaller(
        second, {SETUP_PROGRAM, "install", "caller=App2", "instdir=" + path("inst"), "verbose"});
  });
  lockWait.wait();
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

// The lock file removed under the lock (as `uninstall --purge` removes it):
// the run that waited on it locks the file its name holds now, so that the
// next run waits for it in turn.
TEST_F(InstallRunTest, ALockFileRemovedUnderTheLockIsTakenAnewByTheWaitingRun) {
  const std::string lockPath = path("MV_MVPKI_Installer");
  const int held = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  LockWaitSignal lockWait;
  setup::Installer& run = newRun();
  run.settings.onLockWait = lockWait.callback();
  int code = -1;
  std::thread waiter([&] {
    code = setup::RunInstaller(
        run, {SETUP_PROGRAM, "install", "caller=App1", "instdir=" + path("inst"), "verbose"});
  });
  lockWait.wait();
  EXPECT_EQ(::unlink(lockPath.c_str()), 0);
  ::close(held);
  waiter.join();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(Exists(lockPath));
  ExpectPlaced();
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

// An install directory another user could steer: the run stops before it
// reads or changes anything there, and follows no link.
TEST_F(InstallRunTest, AnInstallPathAnotherUserCouldSteerStopsTheRunBeforeAnyChange) {
  const bool root = ::geteuid() == 0;
  const std::string top = path("inst"), elsewhere = path("elsewhere");
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string path, why;
    bool needsRoot;
  };
  auto dir = [](const std::string& p, mode_t mode) {
    ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  const std::string platform = inst() + "/MVPKI5";
  const Case cases[] = {
      {"a link as the install directory",
       [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), inst().c_str()), 0); }, inst(),
       "is a symbolic link", false},
      {"an install directory others may write", [&] { dir(inst(), 0777); }, inst(),
       "may be written by group or others", false},
      {"a parent others may write", [&] { ASSERT_EQ(::chmod(top.c_str(), 0777), 0); }, top,
       "may be written by group or others", false},
      {"a link as the staging tree",
       [&] {
         dir(inst(), 0755);
         ASSERT_EQ(::symlink(elsewhere.c_str(), (inst() + "/tmp").c_str()), 0);
       },
       inst() + "/tmp", "is a symbolic link", false},
      {"another user's install directory",
       [&] {
         dir(inst(), 0755);
         ASSERT_EQ(::chown(inst().c_str(), 65534, 65534), 0);
       },
       inst(), "belongs to uid 65534", true},
      {"another user's directory below it",
       [&] {
         dir(inst(), 0755);
         dir(platform, 0755);
         ASSERT_EQ(::chown(platform.c_str(), 65534, 65534), 0);
       },
       platform, "belongs to uid 65534", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && !root) continue;
    setuptest::CommandOutput({"/bin/rm", "-rf", top, elsewhere});
    dir(top, 0755);
    dir(elsewhere, 0777);
    c.prepare();
    EXPECT_EQ(Install("App1"), 3);
    EXPECT_TRUE(Logged("The installation path is not safe: " + c.path + " " + c.why +
                       "; nothing was changed\n"))
        << log();
    EXPECT_TRUE(Logged("Install unsuccessful, return value is 3"));
    EXPECT_EQ(Registered(setup::kMvpkiKey, "InstallDir"), "<none>");
    EXPECT_EQ(setuptest::CommandOutput({"/bin/ls", "-A", elsewhere}), "");
  }
  // A parent with the sticky bit (as /tmp) keeps others from swapping the
  // directory setup makes in it.
  setuptest::CommandOutput({"/bin/rm", "-rf", top});
  dir(top, 01777);
  ASSERT_EQ(Install("App1"), 0);
  ExpectPlaced();
  // A link planted below an installation stops its removal.
  const std::string lib = installed(kPlatform + "/lib");
  setuptest::CommandOutput({"/bin/cp", "-a", lib, path("expected-lib")});
  ASSERT_EQ(::rename(lib.c_str(), (elsewhere + "/lib").c_str()), 0);
  ASSERT_EQ(::symlink((elsewhere + "/lib").c_str(), lib.c_str()), 0);
  EXPECT_EQ(Remove("App1"), 3);
  EXPECT_TRUE(Logged("The installation path is not safe: " + lib + " is a symbolic link"));
  EXPECT_EQ(Registered(setup::kDependenciesKey, "App1"), "5.2.4");
  // Nothing was removed through it.
  EXPECT_EQ(setuptest::CommandOutput({"/bin/ls", elsewhere + "/lib"}),
            setuptest::CommandOutput({"/bin/ls", path("expected-lib")}));
}

}  // namespace

// Runs of the built program as a process: its console as a user sees it.
namespace setup_program_test {

struct Outcome {
  int code = -1;
  std::string out, err;
};

// Runs `setup` with the words in `env` (added to none), standard error on
// a terminal or into a file; as `uid`/`gid` through setpriv when given.
Outcome RunProgram(const std::string& program, const std::vector<std::string>& words,
                   const std::vector<std::string>& env, bool terminal, const jxtest::TempDir& dir,
                   uid_t uid = 0, gid_t gid = 0) {
  Outcome outcome;
  std::vector<std::string> argv;
  if (uid != 0) {
    argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
            "--clear-groups"};
  }
  argv.push_back(program);
  argv.insert(argv.end(), words.begin(), words.end());
  std::vector<char*> args, envp;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> environment(env);
  environment.push_back("PATH=/usr/bin:/bin");
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string outFile = dir.file("program.out"), errFile = dir.file("program.err");
  int master = -1;
  std::string slave;
  if (terminal) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    slave = ::ptsname(master);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0666);
  posix_spawn_file_actions_addopen(&actions, 2, terminal ? slave.c_str() : errFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 0666);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0);
  if (rc != 0) return outcome;
  // The terminal is read while the program runs (its buffer is small); it
  // ends when the program's last descriptor on it closes.
  if (terminal) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(master, buffer, sizeof buffer)) > 0) outcome.err.append(buffer, n);
    ::close(master);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.out = jxtest::readFile(outFile);
  if (!terminal) outcome.err = jxtest::readFile(errFile);
  // A terminal ends its lines with CR LF.
  for (std::size_t at; (at = outcome.err.find("\r\n")) != std::string::npos;) {
    outcome.err.erase(at, 1);
  }
  return outcome;
}

// Private places for the program's registry, log and pending operations.
std::vector<std::string> PrivatePlaces(const jxtest::TempDir& dir) {
  for (const char* sub : {"tmp", "var", "units"}) ::mkdir(dir.file(sub).c_str(), 0700);
  return {"JX_REGISTRY_ROOT=" + dir.file("reg/root"), "TMPDIR=" + dir.file("tmp"),
          "MVPKI_PENDING_OPS=" + dir.file("var/pending-ops"),
          "MVPKI_UNIT_DIR=" + dir.file("units")};
}

const char kUsageHead[] = "[MVPKI] Usage: setup <install|remove> caller=<CallerID> [options...]\n";

// What a user sees at a terminal: the usage after an unknown word or no
// words, and the errors of a failing run; a captured standard error keeps
// the quiet. --help is no error: the usage on standard output, exit 0.
TEST(SetupProgram, ATerminalShowsTheUsageAndTheErrors) {
  jxtest::TempDir dir;
  const std::vector<std::string> env = PrivatePlaces(dir);
  Outcome unknown = RunProgram(SETUP_PROGRAM, {"--hepl"}, env, true, dir);
  EXPECT_EQ(unknown.code, 64);
  EXPECT_EQ(unknown.err.rfind("[MVPKI] Unexpected command-line parameter: --hepl\n", 0), 0u)
      << unknown.err;
  EXPECT_NE(unknown.err.find(kUsageHead), std::string::npos) << unknown.err;
  Outcome help = RunProgram(SETUP_PROGRAM, {"--help"}, env, true, dir);
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("Usage: setup <install|remove> caller=<CallerID> [options...]\n", 0), 0u)
      << help.out;
  Outcome none = RunProgram(SETUP_PROGRAM, {}, env, true, dir);
  EXPECT_EQ(none.code, 64);
  EXPECT_EQ(none.out, "[MVPKI]  Number of arguments are not sufficient \n");
  EXPECT_EQ(none.err.rfind(kUsageHead, 0), 0u) << none.err;
  Outcome failing =
      RunProgram(SETUP_PROGRAM, {"install", "caller=App1", "instdir=relative"}, env, true, dir);
  EXPECT_EQ(failing.code, 3);
  EXPECT_EQ(failing.err,
            "[MVPKI] Incorrect Install Directory specified\n"
            "[MVPKI] Failed to determine installation directory\n"
            "[MVPKI] Install unsuccessful, return value is 3\n\n\n")
      << failing.err;
  // The log keeps them as ever.
  EXPECT_NE(jxtest::readFile(dir.file("tmp/mvpki_install.log"))
                .find("Incorrect Install Directory specified\n"),
            std::string::npos);
  Outcome quiet =
      RunProgram(SETUP_PROGRAM, {"install", "caller=App1", "instdir=relative"}, env, false, dir);
  EXPECT_EQ(quiet.code, 3);
  EXPECT_EQ(quiet.err, "");
  // A command line that does not parse is said, with the usage, also where
  // standard error is no terminal (a caller's log, the journal).
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"--bogus"}, std::vector<std::string>{"caller=App1"}}) {
    SCOPED_TRACE(words[0]);
    Outcome captured = RunProgram(SETUP_PROGRAM, words, env, false, dir);
    EXPECT_EQ(captured.code, 64);
    EXPECT_EQ(captured.err.rfind(words[0] == "--bogus"
                                     ? "[MVPKI] Unexpected command-line parameter: --bogus\n"
                                     : "[MVPKI] Installation mode not specified\n",
                                 0),
              0u)
        << captured.err;
    EXPECT_NE(captured.err.find(kUsageHead), std::string::npos) << captured.err;
    EXPECT_EQ(captured.out, "");
  }
}

// A command line that does not parse makes nothing: neither the lock file
// (nor its directory) nor a log; the last run's log stays. Beside them, a
// command line that parses takes the lock and starts its own log.
TEST(SetupProgram, ACommandLineThatDoesNotParseMakesNothing) {
  const std::vector<std::vector<std::string>> usageErrors = {
      {},
      {"--bogus"},
      {"install", "caller=App1", "--bogus"},
      {"caller=App1"},                          // no mode
      {"install"},                              // no caller
      {"install", "caller="},                   // a missing value
      {"install", "caller=App1", "instdir="},   // a missing value
      {"install", "caller=App1", "env=bogus"},  // a value of no meaning
      {"install", "remove", "caller=App1"},     // two modes
      {"discover", "install", "caller=App1"},   // discover not last
      {"bogus", "discover"},                    // discover last, a word before it wrong
      {"apply-pending", "now"},                 // a bad command
      {"--help", "install"},
  };
  for (const std::vector<std::string>& words : usageErrors) {
    std::string shown;
    for (const std::string& word : words) shown += " " + word;
    SCOPED_TRACE(shown);
    jxtest::TempDir dir;
    const std::vector<std::string> env = PrivatePlaces(dir);
    jxtest::writeFile(dir.file("tmp/mvpki_install.log"), "the last run\n");
    Outcome o = RunProgram(SETUP_PROGRAM, words, env, false, dir);
    EXPECT_EQ(o.code, 64) << o.out << o.err;
    EXPECT_NE(o.err.find(kUsageHead), std::string::npos) << o.err;
    EXPECT_FALSE(Exists(dir.file("reg")));
    EXPECT_EQ(jxtest::readFile(dir.file("tmp/mvpki_install.log")), "the last run\n");
    EXPECT_EQ(setuptest::CommandOutput({"/bin/ls", "-A", dir.file("tmp")}), "mvpki_install.log\n");
  }
  // The control: words that parse (the run then fails on its directory).
  jxtest::TempDir dir;
  const std::vector<std::string> env = PrivatePlaces(dir);
  jxtest::writeFile(dir.file("tmp/mvpki_install.log"), "the last run\n");
  Outcome o =
      RunProgram(SETUP_PROGRAM, {"install", "caller=App1", "instdir=relative"}, env, false, dir);
  EXPECT_EQ(o.code, 3) << o.out << o.err;
  EXPECT_TRUE(Exists(dir.file("reg/MV_MVPKI_Installer")));
  EXPECT_NE(jxtest::readFile(dir.file("tmp/mvpki_install.log")), "the last run\n");
}

class SetupUserTest : public jxtest::UserTestBase {};

// setup run by an ordinary user: a directory of a third user, or one others
// may write, in its install path stops it before anything changes.
TEST_F(SetupUserTest, AnotherUsersOrAnOpenInstallDirectoryIsRefused) {
  jxtest::TempDir dir;
  ASSERT_EQ(::chown(dir.path().c_str(), user_.uid(), user_.gid()), 0);
  const std::string program = jxtest::runnableCopy(SETUP_PROGRAM, dir);
  const std::vector<std::string> env = PrivatePlaces(dir);
  for (const char* sub : {"tmp", "var", "units"}) {
    ASSERT_EQ(::chown(dir.file(sub).c_str(), user_.uid(), user_.gid()), 0);
  }
  const std::string top = dir.file("inst"), inst = top + "/MVPKI";
  struct Case {
    uid_t owner;
    mode_t mode;
    std::string why;
  };
  const Case cases[] = {
      {65534, 0755, "belongs to uid 65534"},
      {user_.uid(), 0777, "may be written by group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    setuptest::CommandOutput({"/bin/rm", "-rf", top});
    ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
    ASSERT_EQ(::chown(top.c_str(), user_.uid(), user_.gid()), 0);
    ASSERT_EQ(::mkdir(inst.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(inst.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(inst.c_str(), c.owner, c.owner), 0);
    Outcome o = RunProgram(program, {"install", "caller=App1", "instdir=" + top}, env, false, dir,
                           user_.uid(), user_.gid());
    EXPECT_EQ(o.code, 3) << o.out << o.err;
    const std::string log = jxtest::readFile(dir.file("tmp/mvpki_install.log"));
    EXPECT_NE(log.find("The installation path is not safe: " + inst + " " + c.why +
                       "; nothing was changed\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(setuptest::CommandOutput({"/bin/ls", "-A", inst}), "");
  }
}

}  // namespace setup_program_test
