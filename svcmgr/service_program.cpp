#include "svcmgr/service_program.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "agent/base/clock.h"
#include "agent/base/version.h"
#include "jxcore.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/spawn.h"
#include "svcmgr/manager.h"
#include "svcmgr/process_control.h"

namespace svcmgr {
namespace {

bool g_consoleMode = false;

constexpr std::size_t kModulePathMax = 512;
constexpr int kKeyWaitMs = 5000;
constexpr int kStopPollMs = 100;
constexpr char kNetworkOnline[] = "network-online.target";

bool sameWord(const std::string& a, const char* b) { return ZUSTRNG_stricmp(a.c_str(), b) == 0; }

// Characters systemd allows in a unit name.
bool isUnitNameText(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == ':' || c == '_' || c == '.' || c == '-' || c == '@' || c == '\\';
    if (!ok) return false;
  }
  return true;
}

// One word of a unit's command line: '%' doubled (systemd's specifiers);
// quoted, with '\' and '"' escaped, when it holds a blank or a quote.
std::string unitWord(const std::string& word) {
  std::string out;
  bool quote = word.empty() || word.find_first_of(" \t\"'\\;") != std::string::npos;
  if (quote) out.push_back('"');
  for (char c : word) {
    if (c == '%') out.push_back('%');
    if (quote && (c == '\\' || c == '"')) out.push_back('\\');
    out.push_back(c);
  }
  if (quote) out.push_back('"');
  return out;
}

std::string unitFileName(const ServiceControl& ctl, const std::string& name) {
  return ctl.unitDirectory + "/" + ServiceName(name) + ".service";
}

// Network file systems: a service's program must be on a local disk.
bool onNetworkFileSystem(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x73757245:  // CODA
    case 0x5346414F:  // AFS
    case 0x00C36400:  // CEPH
    case 0x01021997:  // 9P
    case 0x47504653:  // GPFS
    case 0x0BD00BD0:  // LUSTRE
      return true;
    default:
      return false;
  }
}

// Runs systemctl with the arguments; its exit status (128 + signal when
// killed), -1 when it could not be started. `output` gets its standard
// output.
int runSystemctl(const ServiceControl& ctl, std::vector<std::string> args,
                 std::string* output = nullptr) {
  platform::SpawnRequest r;
  r.program = ctl.systemctl;
  r.arguments.push_back(ctl.systemctl);
  for (std::string& a : args) r.arguments.push_back(std::move(a));
  r.environment = ManagerEnvironment();
  int pipeFds[2] = {-1, -1};
  if (output != nullptr) {
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    r.standardHandles[1] = pipeFds[1];
  }
  platform::SpawnedProcess p;
  int code = platform::spawnProcess(r, p).code;
  if (pipeFds[1] >= 0) ::close(pipeFds[1]);
  if (code != 0) {
    if (pipeFds[0] >= 0) ::close(pipeFds[0]);
    return -1;
  }
  if (output != nullptr) {
    char buf[512];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      output->append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    while (!output->empty() && (output->back() == '\n' || output->back() == '\r')) {
      output->pop_back();
    }
  }
  platform::waitForProcessEnd(p.pidfd, -1);
  platform::ProcessExit exit;
  int rc = platform::reapProcess(p.pidfd, exit);
  ::close(p.pidfd);
  if (rc != 0) return -1;
  return exit.signaled ? 128 + exit.status : exit.status;
}

// The unit's state: "active", "inactive", "failed", ...; empty when the
// query failed.
std::string activeState(const ServiceControl& ctl, const std::string& unit) {
  std::string state;
  if (runSystemctl(ctl, {"show", "-p", "ActiveState", "--value", unit}, &state) != 0) return "";
  return state;
}

bool stopped(const std::string& state) { return state == "inactive" || state == "failed"; }

void pause(int ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// A name the actions install and remove refuse; true after the message.
bool refusedName(const std::string& name, std::FILE* err) {
  if (name.size() > kInstallNameMax) {
    std::fprintf(err, "The Phrase \"%s\" is longer than 16 characters.\n", name.c_str());
    return true;
  }
  if (!name.empty() && (!isUnitNameText(name) || name.find_first_of("@\\") != std::string::npos)) {
    std::fprintf(err, "The Phrase \"%s\" holds characters a service name cannot have.\n",
                 name.c_str());
    return true;
  }
  return false;
}

// The protocol of a restart: stamped lines, flushed at once; none without
// a file.
class RestartProtocol {
 public:
  explicit RestartProtocol(const std::string& file)
      : f_(file.empty() ? nullptr : std::fopen(file.c_str(), "w")) {}
  ~RestartProtocol() {
    if (f_ != nullptr) std::fclose(f_);
  }
  void line(const std::string& text) {
    if (f_ == nullptr) return;
    SystemTime t = sys::installedClock().localTime();
    std::fprintf(f_, "%.4d%.2d%.2d/%.2d%.2d%.2d.%.3d - %s\n", t.year, t.month, t.day, t.hour,
                 t.minute, t.second, t.milliseconds, text.c_str());
    std::fflush(f_);
  }

 private:
  std::FILE* f_;
};

// "-i<ini>" or "-I<ini>": the ini file of the argument rule.
bool isIniArgument(const std::string& a) {
  return a.size() >= 2 && a[0] == '-' && (a[1] == 'i' || a[1] == 'I');
}

// "-in" to "-instal" in any case: a mistyped -install, not an ini file.
bool isInstallAbbreviation(const std::string& a) {
  static const char kInstall[] = "install";
  if (a.size() < 3 || a.size() > sizeof kInstall - 1 || a[0] != '-') return false;
  return ZUSTRNG_strnicmp(a.c_str() + 1, kInstall, a.size() - 1) == 0;
}

// A word of a command line as a shell reads it back: in single quotes when
// it is empty or holds anything but letters, digits and "-_./=:@%+,".
std::string shellWord(const std::string& word) {
  if (!word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                              "0123456789-_./=:@%+,") == std::string::npos) {
    return word;
  }
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Name and ini path from the arguments: "-i"/"-I" and the path, or a name;
// the last of each kind wins. `sawName`: some argument was a name.
void argumentRule(const std::vector<std::string>& args, std::size_t from, std::string& name,
                  std::string& ini, bool* sawName = nullptr) {
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (isIniArgument(a)) {
      ini = a.substr(2);
    } else {
      name = a;
      if (sawName != nullptr) *sawName = true;
    }
  }
}

// Without an action, from a terminal: the usage, then 5 seconds for a key
// that ends the program; true when one was pressed.
bool keyPressedAtStart(std::FILE* out, const std::string& executable) {
  if (!::isatty(STDIN_FILENO)) return false;
  // One key, not a line: the terminal leaves canonical mode before the
  // prompt shows.
  termios saved{};
  bool raw = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (raw) {
    termios t = saved;
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
  }
  PrintUsage(out, executable);
  std::fprintf(out, "\nPlease enter correct command.\nPress any key to terminate the program.\n");
  std::fflush(out);
  pollfd p{STDIN_FILENO, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, kKeyWaitMs);
  } while (rc < 0 && errno == EINTR);
  if (rc > 0) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    (void)n;  // the key itself does not matter
  }
  if (raw) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  return rc > 0;
}

// Sends one sd_notify datagram, with the descriptor `passed` (-1: none);
// true without NOTIFY_SOCKET or in console mode.
bool notifySystemd(const std::string& text, int passed = -1) {
  if (g_consoleMode) return true;
  const char* path = getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') return true;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::size_t n = strlen(path);
  if (n >= sizeof a.sun_path) return false;
  memcpy(a.sun_path, path, n);
  if (path[0] == '@') a.sun_path[0] = '\0';  // an abstract address
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  iovec part{const_cast<char*>(text.data()), text.size()};
  msghdr message{};
  message.msg_name = &a;
  message.msg_namelen = length;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (passed >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &passed, sizeof passed);
  }
  ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  ::close(fd);
  return sent == static_cast<ssize_t>(text.size());
}

}  // namespace

ServiceControl ServiceControlFromEnvironment() {
  ServiceControl ctl;
  if (const char* dir = getenv("JX7_SYSTEMD_UNIT_DIR"); dir != nullptr && *dir != '\0') {
    ctl.unitDirectory = dir;
  }
  ctl.systemdRunning = ::access("/run/systemd/system", F_OK) == 0;
  for (const char* variable : {"NOTIFY_SOCKET", "INVOCATION_ID"}) {
    const char* value = getenv(variable);
    if (value != nullptr && *value != '\0') ctl.startedBySystemd = true;
  }
  if (const char* prog = getenv("JX7_SYSTEMCTL"); prog != nullptr && *prog != '\0') {
    ctl.systemctl = prog;
    ctl.systemdRunning = true;
  }
  return ctl;
}

std::string ServiceName(const std::string& installName) {
  return installName.empty() ? std::string(kServiceBaseName)
                             : std::string(kServiceBaseName) + "." + installName;
}

std::string DisplayName(const std::string& installName) {
  return installName.empty() ? std::string(kServiceBaseName)
                             : std::string(kServiceBaseName) + " [" + installName + "]";
}

void SetConsoleMode(bool console) noexcept { g_consoleMode = console; }

bool ReportServiceStatus(ServiceState state, unsigned exitCode, int waitHintMs) {
  std::string extend =
      "EXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<long long>(waitHintMs) * 1000);
  std::string text;
  switch (state) {
    case ServiceState::kStartPending:
      text = extend;
      break;
    case ServiceState::kRunning:
      text = "READY=1";
      break;
    case ServiceState::kStopPending:
      text = "STOPPING=1\n" + extend;
      break;
    case ServiceState::kStopped:
      text = "STOPPING=1";
      if (exitCode != 0) text += "\nERRNO=" + std::to_string(exitCode);
      break;
  }
  return notifySystemd(text);
}

bool StoreServiceDescriptor(int fd, const std::string& name) {
  return notifySystemd("FDSTORE=1\nFDNAME=" + name, fd);
}

bool RemoveStoredDescriptors(const std::string& name) {
  return notifySystemd("FDSTOREREMOVE=1\nFDNAME=" + name);
}

std::vector<int> TakeStoredDescriptors() {
  std::vector<int> fds;
  const char* pid = getenv("LISTEN_PID");
  const char* count = getenv("LISTEN_FDS");
  const bool ours = pid != nullptr && count != nullptr &&
                    std::strtol(pid, nullptr, 10) == static_cast<long>(::getpid());
  const long n = ours ? std::strtol(count, nullptr, 10) : 0;
  for (long i = 0; i < n && i < kDescriptorStoreMax; ++i) {
    const int fd = kFirstStoredDescriptor + static_cast<int>(i);
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0) fds.push_back(fd);
  }
  // Named to this process alone: no program it starts sees them.
  for (const char* variable : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) unsetenv(variable);
  return fds;
}

bool ReportServiceText(const std::string& status) {
  // One line: a line feed would begin another assignment.
  std::string text = status;
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return notifySystemd("STATUS=" + text);
}

bool ReportServiceReloading() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  long long usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  return notifySystemd("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

std::string DocumentationUri(const std::string& executable) {
  // The installation's README: <prefix>/share/jx7 beside <prefix>/bin.
  std::string dir = executable.substr(0, executable.rfind('/') + 1);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::size_t slash = dir.rfind('/');
  std::string prefix = slash == std::string::npos ? std::string() : dir.substr(0, slash);
  std::string path = prefix + "/share/jx7/README.md";
  std::string uri = "file:";
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 std::strchr("/-._~", c) != nullptr;
    if (plain) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 15]);
    }
  }
  return uri;
}

std::string UnitFileText(const std::string& executable, const std::string& installName,
                         const std::string& iniFile, const std::string& depend) {
  // The default installation's ini file alone is the service's command line
  // too (ServiceProgramMain); units of earlier releases give an empty name
  // before it, which still reads the same.
  std::string exec = unitWord(executable);
  if (!installName.empty()) exec += " " + installName;
  if (!iniFile.empty()) exec += " " + unitWord("-i" + iniFile);

  std::string units;
  std::size_t at = 0;
  while (at <= depend.size()) {
    std::size_t semi = depend.find(';', at);
    if (semi == std::string::npos) semi = depend.size();
    std::string one = depend.substr(at, semi - at);
    std::size_t b = one.find_first_not_of(" \t"), e = one.find_last_not_of(" \t");
    one = b == std::string::npos ? std::string() : one.substr(b, e - b + 1);
    if (isUnitNameText(one)) {
      std::size_t dot = one.rfind('.');
      std::string suffix = dot == std::string::npos ? std::string() : one.substr(dot);
      if (suffix != ".service" && suffix != ".target" && suffix != ".socket" &&
          suffix != ".mount") {
        one += ".service";
      }
      units += (units.empty() ? "" : " ") + one;
    }
    at = semi + 1;
  }

  // Agents reach their servers over the network: the manager starts once it is up.
  std::string after = units;
  if ((" " + units + " ").find(std::string(" ") + kNetworkOnline + " ") == std::string::npos) {
    after = kNetworkOnline + (units.empty() ? "" : " " + units);
  }
  std::string documentation;
  for (char c : DocumentationUri(executable)) {
    if (c == '%') documentation.push_back('%');  // systemd's specifiers
    documentation.push_back(c);
  }
  std::string text = "[Unit]\nDescription=" + DisplayName(installName) +
                     "\nDocumentation=" + documentation + "\nWants=" + kNetworkOnline +
                     "\nAfter=" + after + "\n";
  if (!units.empty()) text += "Requires=" + units + "\n";
  text += "\n[Service]\nType=notify\nExecStart=" + exec +
          "\n# SIGHUP opens the log anew (logrotate: rename, then reload).\n"
          "ExecReload=/bin/kill -HUP $MAINPID"
          "\n# A manager that crashed, or whose start could not serve, comes back; not one\n"
          "# that found another manager of its ini file running.\n"
          "Restart=on-failure\nRestartPreventExitStatus=" +
          std::to_string(kAnotherRunsExitCode) +
          "\n"
          "# Agents raise their soft descriptor limit to this hard one for their links;\n"
          "# the programs they start get the soft one back.\nLimitNOFILE=1024:524288\n"
          "# The agents' listening sockets outlive a crash or restart of the manager here.\n"
          "FileDescriptorStoreMax=" +
          std::to_string(kDescriptorStoreMax) +
          "\n"
          "# The manager stops its processes itself; its agents make their job cgroups below "
          "its own.\nKillMode=process\nDelegate=yes\n\n[Install]\nWantedBy=multi-user.target\n";
  return text;
}

void PrintUsage(std::FILE* out, const std::string& executable) {
  std::size_t slash = executable.rfind('/');
  std::string file = slash == std::string::npos ? executable : executable.substr(slash + 1);
  std::fprintf(out, "%s:\n\n", kServiceBaseName);
  std::fprintf(out, "%s -command\n", file.c_str());
  std::fprintf(out, "    -install [name] [-ifile]  Install the program as Service\n");
  std::fprintf(out, "    -remove  [name]           Remove the program from the Service Manager\n");
  std::fprintf(out,
               "    -console [name] [-ifile]  Run the service manager in this window (also "
               "-debug)\n");
  std::fprintf(out,
               "    -restart [name] [file]    Stop and start the installed service, "
               "protocol into file\n");
  std::fprintf(out, "    -help, -h, --help         Show this screen\n");
  std::fprintf(out, "    -v, -version, --version   Show the version information\n");
}

bool InstallService(const ServiceControl& ctl, const std::string& name, const std::string& ini,
                    const std::string& executable, std::FILE* out, std::FILE* err) {
  if (refusedName(name, err)) return false;
  if (executable.empty() || executable.size() > kModulePathMax) return false;
  if (executable.find_first_of("\r\n") != std::string::npos ||
      ini.find_first_of("\r\n") != std::string::npos) {
    std::fprintf(err, "A path with a line end cannot go into a unit file.\n");
    return false;
  }
  if (executable[0] != '/' || onNetworkFileSystem(executable)) {
    std::fprintf(err, "The program \"%s\" must installed on a local hard disk.\n",
                 unitWord(executable).c_str());
    return false;
  }
  // systemd starts services in "/": a relative ini file is made absolute
  // here, where it was meant.
  std::string iniFile = ini;
  if (!iniFile.empty() && iniFile[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) {
      iniFile = std::string(cwd) + (cwd[1] != '\0' ? "/" : "") + iniFile;
    }
  }
  std::string iniUsed = iniFile.empty() ? replaceExtension(executable, "ini") : iniFile;
  std::string depend = platform::getProfileString(iniUsed, "GLOBAL", "depend", "");
  if (depend.size() > 511) depend.resize(511);
  std::string file = unitFileName(ctl, name);
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) {
    // An install never replaces a unit: it may be another installation's,
    // or edited by hand.
    std::string again = name.empty() ? std::string("-remove") : "-remove " + name;
    std::fprintf(err,
                 "The unit file %s exists already (File exists): the service \"%s\" is "
                 "installed. Remove it first (jxsvcmgr %s), then install it again.\n",
                 file.c_str(), ServiceName(name).c_str(), again.c_str());
    return false;
  }
  std::string text = UnitFileText(executable, name, iniFile, depend);
  const int code = platform::rewriteFile(file.c_str(), text.data(), text.size(), 0644);
  if (code != 0) {
    std::fprintf(err, "The unit file %s could not be written: %s.\n", file.c_str(),
                 platform::describe(code).c_str());
    return false;
  }
  if (!ctl.systemdRunning) {
    std::fprintf(out, "systemd is not running on this host: %s was written, not enabled.\n",
                 file.c_str());
  } else {
    int rc = runSystemctl(ctl, {"daemon-reload"});
    if (rc == 0) rc = runSystemctl(ctl, {"enable", ServiceName(name) + ".service"});
    if (rc < 0) {
      std::fprintf(out, "%s could not be started: \"%s\" is not enabled.\n", ctl.systemctl.c_str(),
                   ServiceName(name).c_str());
    } else if (rc != 0) {
      std::fprintf(out, "systemctl could not enable \"%s\" (exit code %d).\n",
                   ServiceName(name).c_str(), rc);
    }
  }
  std::fprintf(out, "\"INSTALL\" successful done !\n");
  return true;
}

bool RemoveService(const ServiceControl& ctl, const std::string& name, std::FILE* out,
                   std::FILE* err) {
  if (refusedName(name, err)) return false;
  const std::string service = ServiceName(name);
  const std::string file = unitFileName(ctl, name);
  const auto notRemoved = [&](int errnum) {
    if (errnum == ENOENT) {
      std::fprintf(err,
                   "The service \"%s\" is not installed: its unit file %s does not exist (%s).\n",
                   service.c_str(), file.c_str(), std::strerror(errnum));
    } else {
      std::fprintf(err, "The unit file %s of the service \"%s\" could not be deleted: %s.\n",
                   file.c_str(), service.c_str(), std::strerror(errnum));
    }
    return false;
  };
  if (!ctl.systemdRunning) {
    // Nothing runs or is enabled without systemd; a unit file written then
    // goes.
    if (::unlink(file.c_str()) != 0) return notRemoved(errno);
    std::fprintf(out, "systemd is not running on this host: %s was deleted.\n", file.c_str());
    std::fprintf(out, "\"REMOVE\" successful done !\n");
    return true;
  }
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return notRemoved(errno);
  std::string unit = service + ".service";
  std::string state = activeState(ctl, unit);
  if (!state.empty() && !stopped(state) && state != "deactivating") {
    runSystemctl(ctl, {"stop", "--no-block", unit});
  }
  while (!state.empty() && !stopped(state)) {
    pause(kStopPollMs);
    state = activeState(ctl, unit);
  }
  runSystemctl(ctl, {"disable", unit});
  if (::unlink(file.c_str()) != 0) return notRemoved(errno);
  runSystemctl(ctl, {"daemon-reload"});
  std::fprintf(out, "\"REMOVE\" successful done !\n");
  return true;
}

bool RestartService(const ServiceControl& ctl, const std::string& name, const std::string& logFile,
                    std::FILE* err) {
  RestartProtocol log(logFile);
  const std::string service = ServiceName(name);
  const std::string unit = service + ".service";
  // What went wrong: on standard error whether or not a protocol is written.
  const auto failed = [&](const std::string& why) {
    std::fprintf(err, "The service \"%s\" %s.\n", service.c_str(), why.c_str());
    return false;
  };
  const auto ended = [&](const char* verb, int rc) {
    return rc < 0
               ? ctl.systemctl + " could not be run"
               : "systemctl " + std::string(verb) + " ended with exit code " + std::to_string(rc);
  };
  if (!ctl.systemdRunning) {
    log.line("OpenSCManager error " + std::to_string(platform::ERROR_DATABASE_DOES_NOT_EXIST) +
             ".");
    return failed("cannot be restarted: systemd is not running on this host");
  }
  log.line("OpenSCManager done.");
  std::string load;
  int rc = runSystemctl(ctl, {"show", "-p", "LoadState", "--value", unit}, &load);
  if (rc != 0 || load != "loaded") {
    log.line("OpenService '" + service + "' error " +
             std::to_string(platform::ERROR_SERVICE_DOES_NOT_EXIST) + ".");
    return failed(rc != 0 ? "cannot be restarted: " + ended("show", rc)
                          : "is not installed: systemd has no unit " + unit + " (LoadState " +
                                (load.empty() ? std::string("empty") : load) + ")");
  }
  log.line("Open Service '" + service + "' done.");
  rc = runSystemctl(ctl, {"stop", "--no-block", unit});
  if (rc != 0) {
    log.line("Service_Control_Stop error " + std::to_string(rc < 0 ? 2 : rc) + ".");
    return failed("could not be stopped: " + ended("stop", rc));
  }
  log.line("Service_Control_Stop done.");
  for (;;) {
    std::string state = activeState(ctl, unit);
    if (state.empty()) {
      return failed(
          "was asked to stop, but its state cannot be read (systemctl show failed): "
          "it was not started again");
    }
    if (stopped(state)) break;
    log.line("Wait for service stop.");
    pause(kStopPollMs);
  }
  // Waits for the start's end (the unit's READY=1, or its failure): a start
  // that is only queued says nothing of whether the manager runs again.
  rc = runSystemctl(ctl, {"start", unit});
  log.line(rc == 0 ? std::string("Service_Control_Start done.")
                   : "Service_Control_Start error " + std::to_string(rc < 0 ? 2 : rc) + ".");
  if (rc != 0) return failed("was stopped but could not be started: " + ended("start", rc));
  return true;
}

std::string InstallationName(const std::string& word) {
  // The service's own name as systemctl shows it, with or without ".service".
  std::string name = word;
  const std::string suffix = ".service";
  if (name.size() > suffix.size() &&
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    name.resize(name.size() - suffix.size());
  }
  const std::string base = kServiceBaseName;
  if (name == base) return std::string();
  if (name.size() > base.size() + 1 && name.compare(0, base.size() + 1, base + ".") == 0) {
    return name.substr(base.size() + 1);
  }
  return word;
}

int ServiceProgramMain(const std::vector<std::string>& args, const ProgramHooks& hooks,
                       std::FILE* out, std::FILE* err) {
  const std::string& exe = hooks.executable;
  if (args.size() >= 2 && !args[1].empty() && (args[1][0] == '-' || args[1][0] == '/')) {
    std::string action = args[1].substr(1);
    // The long forms users type elsewhere.
    if (args[1] == "--help" || args[1] == "--version") action.erase(0, 1);
    std::string name, ini;
    if (sameWord(action, "install")) {
      argumentRule(args, 2, name, ini);
      if (!name.empty()) {
        std::fprintf(out, "\"%s [%s]\" install as Service ...\n", kServiceBaseName, name.c_str());
      } else {
        std::fprintf(out, "\"%s\" install as Service ...\n", kServiceBaseName);
      }
      std::fflush(out);
      return InstallService(hooks.control, name, ini, exe, out, err) ? 0 : kActionFailedExitCode;
    }
    if (sameWord(action, "remove")) {
      if (args.size() > 2) name = InstallationName(args[2]);
      if (!name.empty()) {
        std::fprintf(out, "\"%s [%s]\" remove from Service Manager ...\n", kServiceBaseName,
                     name.c_str());
      } else {
        std::fprintf(out, "\"%s\" remove from Service Manager ...\n", kServiceBaseName);
      }
      std::fflush(out);
      return RemoveService(hooks.control, name, out, err) ? 0 : kActionFailedExitCode;
    }
    if (sameWord(action, "restart")) {
      if (args.size() > 2) name = InstallationName(args[2]);
      std::string logFile = args.size() > 3 ? args[3] : std::string();
      return RestartService(hooks.control, name, logFile, err) ? 0 : kActionFailedExitCode;
    }
    if (sameWord(action, "debug") || sameWord(action, "console")) {
      SetConsoleMode(true);
      argumentRule(args, 2, name, ini);
      if (hooks.runService != nullptr) hooks.runService(name, ini, true);
      return 0;
    }
    if (sameWord(action, "?") || sameWord(action, "h") || sameWord(action, "help")) {
      // Asked for: not an error.
      PrintUsage(out, exe);
      return 0;
    }
    if (sameWord(action, "v") || sameWord(action, "version")) {
      std::fprintf(out, "jxsvcmgr version %s\n", jx7::versionWithBuild(kSvcVersion).c_str());
      return 0;
    }
    if (!isIniArgument(args[1]) || isInstallAbbreviation(args[1])) {
      std::fprintf(err, "jxsvcmgr: unknown option '%s'\n", args[1].c_str());
      PrintUsage(err, exe);
      std::fprintf(err, "\nPlease enter correct command.\n");
      return kUsageExitCode;
    }
    // Else the service's command line that begins with its ini file: only
    // systemd starts it so (the unit -install writes). Typed by hand it is
    // no action: a usage error, as any option that is none.
    if (!hooks.control.startedBySystemd) {
      std::string words;
      for (std::size_t i = 1; i < args.size(); ++i) words += " " + shellWord(args[i]);
      std::fprintf(err,
                   "jxsvcmgr: %s is the service's command line, which systemd alone starts: try "
                   "it in this window with jxsvcmgr -console%s, or install it with jxsvcmgr "
                   "-install%s.\n",
                   shellWord(args[1]).c_str(), words.c_str(), words.c_str());
      PrintUsage(err, exe);
      std::fprintf(err, "\nPlease enter correct command.\n");
      return kUsageExitCode;
    }
  }

  // The service.
  if (keyPressedAtStart(out, exe)) return 1;
  if (!hooks.control.startedBySystemd) {
    // As a service program started from a console: no service controller
    // to reach, so nothing runs and nothing is written. The hint names the
    // command lines that take the same name and ini file.
    std::string words;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (!args[i].empty()) words += " " + shellWord(args[i]);
    }
    if (!::isatty(STDIN_FILENO)) {
      PrintUsage(out, exe);
      std::fprintf(out, "\nPlease enter correct command.\n");
    }
    std::fprintf(out,
                 "\nNot started by systemd: the service does not run here. Install it with "
                 "jxsvcmgr -install%s, or try it in this window with jxsvcmgr -console%s.\n",
                 words.c_str(), words.c_str());
    return 0;
  }
  std::string name, ini;
  bool sawName = false;
  argumentRule(args, 1, name, ini, &sawName);
  // The first argument names the installation, unless it is the ini file.
  if (!sawName) {
    name.clear();
  } else if (!isIniArgument(args[1])) {
    name = args[1];
  }
  if (hooks.runService != nullptr) hooks.runService(name, ini, false);
  return 0;
}

}  // namespace svcmgr
