// One run of setup: its options, its message log, the versions it found and
// the settings that tie it to the machine (the log's directory, the default
// install directory, the file of operations pending until reboot, the unit
// directory, the free-space probe and the file operations; tests point them
// at temporary places). Every operation of the installer takes the run.
#pragma once

#include <sys/statvfs.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "setup/file_ops.h"

namespace setup {

// Message levels of PrintMessage.
enum Level { kInfo = 0, kError = 1, kTrace = 2 };

// Modes of InstallerOptions::mode.
enum Mode { kNoMode = 0, kInstallMode = 1, kRemoveMode = 2, kForceRemoveMode = 3 };

struct InstallerOptions {
  int mode = kNoMode;
  std::string callerId;
  std::string instDir;
  bool verbose = false;
  bool veryVerbose = false;
  int envMode = 0;  // 0 none, 1 user, 2 all: checked, without effect
  // 0 nothing pending; 1 done, a reboot cleans up; 2 a replacement waits for
  // the next reboot.
  int rebootStatus = 0;
};

struct Settings {
  std::string logDirectory;  // $TMPDIR, else /tmp; empty: no log file
  std::string defaultInstallDir = "/opt/MV/SC/MVPKI";
  std::string pendingOpsFile;        // $MVPKI_PENDING_OPS, else /var/lib/mvpki/pending-ops
  std::string unitDirectory;         // $MVPKI_UNIT_DIR, else /etc/systemd/system
  std::string programPath;           // the running program: the boot-time command
  int lockTimeoutMs = 60000;         // the wait for another run
  std::function<void()> onLockWait;  // called once when another run holds the lock
  std::function<int(const char*, struct statvfs*)> statFileSystem = ::statvfs;
  FileOps* files = &systemFileOps();

  static Settings fromEnvironment();
};

class Installer {
 public:
  explicit Installer(Settings settings = Settings::fromEnvironment())
      : settings(std::move(settings)) {}

  InstallerOptions options;
  Settings settings;
  FILE* out = stdout;  // the console: standard output and error
  FILE* err = stderr;
  // Standard error is a terminal: someone reads it, so errors (the usage
  // among them) go there without "verbose" too.
  bool errorsToTerminal = false;
  int existingVersion = -1;  // the registered "Version" as a number
  int installerVersion = -1;

  FileOps& files() { return *settings.files; }
  std::string logPath() const;
};

// Routes one message: info to standard output and the log when verbose;
// error to standard error when verbose or errorsToTerminal and always to the
// log; trace to
// standard output and the log when very verbose. The console line starts
// with "[MVPKI] ". Never fails: a log that cannot be opened safely loses the
// message.
void PrintMessage(Installer& run, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Deletes the log file (a symbolic link there is removed, not followed).
void DeleteLogFile(Installer& run);

enum class ParseResult {
  kFailed,        // one message was printed
  kParsed,        // the options are filled
  kDiscoverOnly,  // "discover" alone: the report was printed, the run ends with 0
};

// args[0] is the program's name; the words follow.
ParseResult ParseCommandLine(Installer& run, const std::vector<std::string>& args);

// The usage text's lines, naming argv0 after its last '/' or '\'.
std::vector<std::string> UsageLines(const std::string& argv0);
// The usage text at error level.
void PrintUsage(Installer& run, const std::string& argv0);

// The report of "discover": the registered version and directory.
void Discover(Installer& run);

}  // namespace setup
