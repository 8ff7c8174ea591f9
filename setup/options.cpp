// The command line, the message log and the discovery report.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>

#include "setup/installer.h"
#include "setup/registry_keys.h"

namespace setup {

namespace {

std::string EnvironmentOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

std::string OwnPath() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof path)) return "setup";
  return std::string(path, static_cast<std::size_t>(n));
}

// Appends to the log only when it is a regular file of our own with one
// name: a symbolic link is never followed, and a file that another user put
// in the shared temporary directory, or a second name of another file, is
// never written.
void AppendToLog(const std::string& path, const std::string& text) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      st.st_nlink == 1) {
    if ((st.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
    WriteAll(fd, text.data(), text.size());
  }
  ::close(fd);
}

bool StartsWith(const std::string& word, std::string_view prefix) {
  return word.compare(0, prefix.size(), prefix) == 0;
}

bool IsCallerCharacter(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  for (char allowed : std::string_view(" -_[]()*&$")) {
    if (c == allowed) return true;
  }
  return false;
}

// The rules of one word; false after printing its error.
bool ParseWord(Installer& run, const std::vector<std::string>& args, std::size_t index) {
  InstallerOptions& options = run.options;
  const std::string& word = args[index];
  if (word == "discover") {
    if (index + 1 == args.size()) return true;
    PrintMessage(run, kError, "Discover must be the last option \n");
    return false;
  }
  if (word == "install" || word == "remove" || word == "forceremove") {
    if (options.mode != kNoMode) {
      PrintMessage(run, kError, "Installation mode may be specified only once\n");
      return false;
    }
    options.mode = word == "install"  ? kInstallMode
                   : word == "remove" ? kRemoveMode
                                      : kForceRemoveMode;
    return true;
  }
  if (StartsWith(word, "caller")) {
    if (word.size() > 6 && word[6] == '=') options.callerId = word.substr(7);
    const std::string& caller = options.callerId;
    if (caller.empty()) {
      PrintMessage(run, kError, "Parameter expected for caller\n");
      return false;
    }
    if (caller.front() == ' ' || caller.back() == ' ') {
      PrintMessage(run, kError, "Caller should not start or end with space\n");
      return false;
    }
    for (char c : caller) {
      if (!IsCallerCharacter(c)) {
        PrintMessage(run, kError, "Caller contains non supported characters \n");
        return false;
      }
    }
    if (caller.size() > 255) {
      PrintMessage(run, kError, "Caller cannot contain more than 255 characters\n");
      return false;
    }
    return true;
  }
  if (StartsWith(word, "instdir")) {
    if (word.size() > 7 && word[7] == '=') options.instDir = word.substr(8);
    if (options.instDir.empty()) {
      PrintMessage(run, kError, "Parameter expected for instdir\n");
      return false;
    }
    return true;
  }
  if (StartsWith(word, "env")) {
    if (options.envMode != 0) {
      PrintMessage(run, kError, "Environment variable setting mode may be specified only once\n");
      return false;
    }
    const std::string value = word.size() > 3 && word[3] == '=' ? word.substr(4) : std::string();
    if (word.size() <= 3 || word[3] != '=' ||
        (value != "none" && value != "user" && value != "all")) {
      PrintMessage(run, kError, "Invalid parameter for env\n");
      return false;
    }
    options.envMode = value == "none" ? 0 : value == "user" ? 1 : 2;
    return true;
  }
  if (word == "verbose" || word == "veryverbose") return true;
  PrintMessage(run, kError, "Unexpected command-line parameter: %s\n", word.c_str());
  return false;
}

}  // namespace

Settings Settings::fromEnvironment() {
  Settings settings;
  settings.logDirectory = EnvironmentOr("TMPDIR", "/tmp");
  settings.pendingOpsFile = EnvironmentOr("MVPKI_PENDING_OPS", "/var/lib/mvpki/pending-ops");
  settings.unitDirectory = EnvironmentOr("MVPKI_UNIT_DIR", "/etc/systemd/system");
  settings.programPath = OwnPath();
  return settings;
}

std::string Installer::logPath() const {
  return settings.logDirectory.empty() ? std::string()
                                       : settings.logDirectory + "/mvpki_install.log";
}

void PrintMessage(Installer& run, int level, const char* format, ...) {
  const InstallerOptions& options = run.options;
  bool console = false;
  bool file = false;
  FILE* stream = run.out;
  switch (level) {
    case kInfo:
      console = file = options.verbose;
      break;
    case kError:
      console = options.verbose || run.errorsToTerminal;
      file = true;
      stream = run.err;
      break;
    default:
      console = file = options.veryVerbose;
      break;
  }
  if (!console && !file) return;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  if (console && stream != nullptr) {
    std::fputs("[MVPKI] ", stream);
    std::fputs(text.c_str(), stream);
    std::fflush(stream);
  }
  if (file && !run.settings.logDirectory.empty()) AppendToLog(run.logPath(), text);
}

void DeleteLogFile(Installer& run) {
  if (!run.settings.logDirectory.empty()) ::unlink(run.logPath().c_str());
}

ParseResult ParseCommandLine(Installer& run, const std::vector<std::string>& args) {
  InstallerOptions& options = run.options;
  if (args.size() <= 1) {
    const bool verbose = options.verbose;
    options.verbose = true;
    PrintMessage(run, kInfo, " Number of arguments are not sufficient \n");
    options.verbose = verbose;
    return ParseResult::kFailed;
  }
  std::vector<std::string> words(args);
  if (words.back() == "discover") {
    options.verbose = true;
    Discover(run);
    options.verbose = false;
    words.pop_back();
    if (words.size() == 1) return ParseResult::kDiscoverOnly;
  }
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "verbose") options.verbose = true;
    if (words[i] == "veryverbose") options.verbose = options.veryVerbose = true;
  }
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (!ParseWord(run, words, i)) return ParseResult::kFailed;
  }
  if (options.mode == kNoMode) {
    PrintMessage(run, kError, "Installation mode not specified\n");
    return ParseResult::kFailed;
  }
  if (options.callerId.empty()) {
    PrintMessage(run, kError, "CallerID not specified\n");
    return ParseResult::kFailed;
  }
  return ParseResult::kParsed;
}

std::vector<std::string> UsageLines(const std::string& argv0) {
  const std::size_t slash = argv0.find_last_of("/\\");
  const std::string name = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
  return {"Usage: " + name + " <install|remove> caller=<CallerID> [options...]\n",
          "where: CallerID is the parent application that is installing MVPKI, CallerID only "
          "accepts alpha-numeric values\n",
          "options:\n",
          "       instdir=path   to set installation directory path (absolute)\n",
          "       verbose        to enable output of diagnoses messages\n",
          "       discover   \t discover existing installation.\n",
          "                      discover must be the last option if used.\n",
          "       veryverbose    verbose, and the trace messages too\n",
          "       env=none|user|all  accepted, without effect\n",
          "forceremove does what remove does.\n",
          name + " apply-pending carries out the operations pending until the reboot.\n",
          name + " --help (-h) shows this text, " + name + " --version the version.\n"};
}

void PrintUsage(Installer& run, const std::string& argv0) {
  for (const std::string& line : UsageLines(argv0)) PrintMessage(run, kError, "%s", line.c_str());
}

void Discover(Installer& run) {
  std::string version;
  if (!ReadRegistryString(Hive::kLocalMachine, kMvpkiKey, kVersionValue, version)) {
    PrintMessage(run, kInfo,
                 "Unable to discover MVPKI installations/No MVPKI installations found \n");
    return;
  }
  PrintMessage(run, kInfo, "\n\n------------Starting Discovery-------------\n\n");
  PrintMessage(run, kInfo, "MVPKI version currently installed is %s \n", version.c_str());
  std::string directory;
  ReadRegistryString(Hive::kLocalMachine, kMvpkiKey, kInstallDirValue, directory);
  PrintMessage(run, kInfo, "MVPKI is currently installed in %s \n", directory.c_str());
  PrintMessage(run, kInfo, "\n\n-------------Discovery Complete-----------\n\n");
}

}  // namespace setup
