#include "setup/run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>

#include "agent/base/version.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "setup/files_log.h"
#include "setup/install_dir.h"
#include "setup/payload.h"
#include "setup/placement.h"
#include "setup/reboot_ops.h"
#include "setup/registry_keys.h"
#include "setup/removal.h"
#include "setup/staging.h"

namespace setup {

namespace {

const char* ModeWord(int mode) {
  switch (mode) {
    case kInstallMode:
      return "install";
    case kRemoveMode:
      return "remove";
    default:
      return "forceremove";
  }
}

int64_t MonotonicMs() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The installer's named mutex: an advisory lock on a file beside the
// registry's root, held from the start of a run to its end.
class InstallerLock {
 public:
  ~InstallerLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // False when the lock could not be had within the limit.
  bool take(int timeoutMs, const std::function<void()>& onWait) {
    std::string root = platform::registry::root();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    const std::size_t slash = root.find_last_of('/');
    const std::string directory = slash == std::string::npos ? std::string(".")
                                  : slash == 0               ? "/"
                                                             : root.substr(0, slash);
    for (std::size_t p = directory.find('/', 1); p != std::string::npos;
         p = directory.find('/', p + 1)) {
      ::mkdir(directory.substr(0, p).c_str(), 0755);
    }
    ::mkdir(directory.c_str(), 0755);
    path_ = directory + "/" + kInstallerMutexName;
    const int64_t deadline = MonotonicMs() + timeoutMs;
    // flock has no time limit: try, and pause between tries.
    for (int pauseMs = 1;; pauseMs = pauseMs < 100 ? pauseMs * 2 : 100) {
      if (fd_ < 0) {
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) return false;
      }
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        // The file may have been removed while we waited (an uninstall
        // removes it under the lock): a lock on a file without its name
        // serialises nothing, so the name's file is locked anew.
        struct stat held, named;
        if (::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino && held.st_nlink > 0) {
          return true;
        }
        ::close(fd_);
        fd_ = -1;
      } else if (errno != EWOULDBLOCK && errno != EINTR) {
        return false;
      }
      if (onWait && pauseMs == 1) onWait();
      const int64_t left = deadline - MonotonicMs();
      if (left <= 0) return false;
      const int64_t pause = std::min<int64_t>(pauseMs, left);
      timespec ts{static_cast<time_t>(pause / 1000), static_cast<long>(pause % 1000) * 1000000};
      ::nanosleep(&ts, nullptr);
    }
  }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// The uninstaller of a legacy installation, told to forget this caller. It
// runs as a program with its words, never through a shell: identifiers may
// hold "&", "$", "(" and blanks.
void RunLegacyUninstaller(Installer& run) {
  std::string directory;
  if (!ReadRegistryString(Hive::kLocalMachine, kLegacyKey, kInstallDirValue, directory)) return;
  PrintMessage(run, kInfo,
               "Older version of ZRPKI installation found at %s. So, trying to remove the this "
               "callerID from older ZRPKI dependency list\n",
               directory.c_str());
  const std::string program = directory + "/uninstaller";
  const std::string remove = "remove";
  const std::string caller = "caller=" + run.options.callerId;
  char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(remove.c_str()),
                        const_cast<char*>(caller.c_str()), nullptr};
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    PrintMessage(run, kTrace, "Could not start %s: %s\n", program.c_str(), std::strerror(rc));
    return;
  }
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

int Finish(Installer& run, bool ok) {
  const bool install = run.options.mode == kInstallMode;
  const int code = !ok ? 3 : run.options.rebootStatus;
  if (code == 0) {
    PrintMessage(run, kInfo,
                 install ? "MVPKI Install Successful, return Value is 0\n\n\n"
                         : "MVPKI Remove Successful, return Value is 0\n\n\n");
  } else if (code == 1 && install) {
    PrintMessage(run, kError,
                 "Install successful, you need to reboot to cleanup, return value is %d\n\n\n",
                 code);
  } else if (install) {
    PrintMessage(run, kError, "Install unsuccessful, return value is %d\n\n\n", code);
  } else {
    PrintMessage(run, kError, "Remove unsuccessful, return value is %d\n\n\n", code);
  }
  return code;
}

// Steps 4 to 12 of a run once its words are parsed; false when it failed.
bool Dispatch(Installer& run, const std::string& exePath) {
  InstallerOptions& options = run.options;
  if (options.verbose) {
    PrintMessage(run, kInfo, "Parameters: mode=%s, caller=%s, instdir=%s, verbose=%s\n",
                 ModeWord(options.mode), options.callerId.c_str(), options.instDir.c_str(), "true");
  }
  const std::string version = InstallerVersionText();
  run.installerVersion = VersionFromText(version);
  PrintMessage(run, kInfo, "This installer contains MVPKI Version %s\n", version.c_str());
  std::string directory;
  if (!ChooseInstallDir(run, directory)) {
    PrintMessage(run, kError, "Failed to determine installation directory\n");
    return false;
  }
  PrintMessage(run, kInfo, "Installation directory: %s\n", directory.c_str());
  if (!CheckDiskSpace(run, directory)) return false;
  // Nothing is read or changed where another user could steer it.
  if (!CheckInstallPath(run, directory, {})) return false;
  std::string existing;
  const int found = ReadExistingVersion(run, existing);
  if (found == 0) {
    PrintMessage(run, kError, "Existing installation of MVPKI found: Invalid version\n");
    if (options.mode != kInstallMode) return false;
  } else if (found == 2) {
    PrintMessage(run, kInfo, "Existing installation of MVPKI found: Version %s\n",
                 existing.c_str());
  }
  std::vector<std::string> files;
  if (!ReadInstalledFilesLog(run, directory, files)) {
    PrintMessage(run, kTrace, "Reading of files.dat file failed \n");
    return false;
  }
  EmbeddedFileTable table;
  if (ReadEmbeddedFileTable(run, exePath, table) != 0) return false;
  MergeFileLists(table, files);
  if (!CheckInstallPath(run, directory, files)) return false;
  RemoveTempFile(run, directory, files);
  if (options.mode != kInstallMode) return RemoveInstallation(run, directory, files);
  if (!InstallPayload(run, directory, table, files)) return false;
  if (options.rebootStatus == 0) RunLegacyUninstaller(run);
  return true;
}

}  // namespace

void MergeFileLists(const EmbeddedFileTable& table, std::vector<std::string>& files) {
  const std::size_t logged = files.size();
  for (const EmbeddedFile& file : table.files) {
    bool contained = false;
    for (std::size_t i = 0; i < logged && !contained; ++i) {
      contained = files[i].find(file.name) != std::string::npos;
    }
    if (!contained) files.push_back(file.name);
  }
}

bool FilesPresent(Installer& run, const std::string& installDir, const EmbeddedFileTable& table) {
  for (const EmbeddedFile& file : table.files) {
    const std::string path = installDir + "/" + file.name;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      const int code = platform::codeFromErrnoForPath(errno, path.c_str());
      PrintMessage(run, kInfo, "File %s is not present in existing installation.\n", path.c_str());
      PrintMessage(run, kError, "LAST ERROR is %d \n", code);
      return false;
    }
    PrintMessage(run, kTrace, "File %s is present in existing installation.\n", path.c_str());
  }
  return true;
}

bool InstallPayload(Installer& run, const std::string& installDir, const EmbeddedFileTable& table,
                    const std::vector<std::string>& files) {
  bool place = true;
  if (run.existingVersion != -1 && run.existingVersion >= run.installerVersion) {
    if (run.existingVersion > run.installerVersion) {
      PrintMessage(run, kError, "Existing Version is higher than installing Version\n");
      place = false;
    } else {
      place = !FilesPresent(run, installDir, table);
    }
  }
  if (place) {
    const bool staged = StageTree(run, installDir + "/" + kStagingName, table, table.files);
    RetireLegacyMsiRegistration(run);
    if (!staged) {
      PrintMessage(run, kError,
                   "Unable to move files from temporary location to install "
                   "directory....installation aborted\n");
      return false;
    }
    if (run.options.rebootStatus == 2) {
      // A staged file waits for the reboot: placing now would move a stale
      // staged file into place, or retire the installed one without a
      // successor. The run ends with 2 and is repeated after the reboot.
      PrintMessage(run, kError, "Staged files wait for the next reboot; nothing was placed.\n");
      return true;
    }
    PrintMessage(run, kInfo, "Moving from tmp to MVPKI\n");
    if (!PlaceStagedFiles(run, installDir, files)) return false;
    if (!SetInstallDirValue(run, installDir)) {
      PrintMessage(run, kError, "Failed to set registry InstallDir value.\n");
      return false;
    }
    if (!SetVersionValue(run, InstallerVersionText())) {
      PrintMessage(run, kError, "Failed to set Existing Version value.\n");
      return false;
    }
  }
  if (!WriteInstalledFilesLog(run, installDir, table)) {
    PrintMessage(run, kError, "Failed to update the installed files log.\n");
    return false;
  }
  if (!AddDependency(run)) {
    PrintMessage(run, kError, "Failed to add dependency on MVPKI\n");
    return false;
  }
  return true;
}

// Whether the words parse, found out before the run makes anything (the
// lock file, the log; the last run's log stays): a command line that does
// not parse is said with the usage on the console alone.
bool CommandLineParses(const Installer& run, const std::vector<std::string>& args) {
  Installer check = run;
  check.settings.logDirectory.clear();
  check.errorsToTerminal = true;
  std::vector<std::string> words(args);
  // "discover" reads the registry: the run does that, under the lock.
  if (words.size() > 1 && words.back() == "discover") {
    words.pop_back();
    if (words.size() == 1) return true;
  }
  if (ParseCommandLine(check, words) != ParseResult::kFailed) return true;
  PrintUsage(check, args.empty() ? std::string("setup") : args[0]);
  return false;
}

int RunInstaller(Installer& run, const std::vector<std::string>& args) {
  if (!CommandLineParses(run, args)) return kUsageExitCode;
  InstallerLock lock;
  if (!lock.take(run.settings.lockTimeoutMs, run.settings.onLockWait)) {
    // The log belongs to the run that holds the lock: only the console hears.
    if (run.err != nullptr) {
      std::fprintf(run.err, "[MVPKI] Another run of setup holds %s; giving up\n",
                   lock.path().c_str());
      std::fflush(run.err);
    }
    return 3;
  }
  DeleteLogFile(run);
  PrintMessage(run, kInfo, "-------Starting MVPKI Install/Remove------\n");
  // The words parse (checked above); "discover" reports here.
  const ParseResult parsed = ParseCommandLine(run, args);
  if (parsed == ParseResult::kFailed) return kUsageExitCode;
  if (parsed == ParseResult::kDiscoverOnly) return 0;
  return Finish(run, Dispatch(run, args[0]));
}

int SetupMain(Installer& run, const std::vector<std::string>& args) {
  // Asked for by a user: answered on standard output, without a run (no
  // lock, the last run's log kept).
  if (args.size() == 2 && (args[1] == "--help" || args[1] == "-help" || args[1] == "-h")) {
    for (const std::string& line : UsageLines(args[0])) std::fputs(line.c_str(), run.out);
    return 0;
  }
  if (args.size() == 2 && (args[1] == "--version" || args[1] == "-version")) {
    // The library set's version, and the build that made this program.
    const char* build = jx7::buildIdentity();
    std::fprintf(run.out, *build != '\0' ? "setup version %s (%s)\n" : "setup version %s\n",
                 InstallerVersionText().c_str(), build);
    return 0;
  }
  if (args.size() == 2 && args[1] == kApplyPendingWord) {
    // At boot nobody reads the console: errors go to the journal.
    run.options.verbose = true;
    return ApplyPendingOperations(run);
  }
  return RunInstaller(run, args);
}

}  // namespace setup
