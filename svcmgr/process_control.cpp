#include "svcmgr/process_control.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "agent/base/clock.h"
#include "agent/base/exceptions.h"
#include "agent/base/listen_sockets.h"
#include "agent/base/principal.h"
#include "agent/base/process.h"
#include "platform/errors.h"
#include "platform/logon.h"
#include "svcmgr/agent_listeners.h"

extern char** environ;

namespace svcmgr {
namespace {

constexpr int kStopWaitHintMs = 20400;
// logonUser's code for a LOGON user the account databases do not know.
constexpr int kNoSuchUser = -1;

std::vector<std::string> userEnvironment(const platform::Account& a) {
  const char* path = a.uid == 0 ? "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                                : "/usr/local/bin:/usr/bin:/bin:/usr/games";
  return {"HOME=" + a.home, "USER=" + a.name, "LOGNAME=" + a.name,
          "SHELL=" + (a.shell.empty() ? std::string("/bin/sh") : a.shell),
          std::string("PATH=") + path};
}

// Logs on the entry's user (root only) and fills the request's identity and
// environment; 0 or the code. The working copy of the password and the
// token are gone when it returns.
int logonUser(const Manager& m, const SvcProcessEntry& e, platform::SpawnRequest& r) {
  if (geteuid() != 0) return platform::ERROR_PRIVILEGE_NOT_HELD;
  std::string name = e.logonDomain.empty() || e.logonDomain == "."
                         ? e.logonUser
                         : e.logonDomain + "\\" + e.logonUser;
  sys::UserPrincipal user{tstring(name.c_str())};
  std::string password = e.logonPassword;
  int code = 0;
  try {
    user.logon(password.c_str(), 0, nullptr);
  } catch (const sys::IOException& ex) {
    code = ex.code() > 0 ? ex.code() : platform::ERROR_LOGON_FAILURE;
  } catch (const RuntimeException&) {
    code = platform::ERROR_LOGON_FAILURE;
  }
  platform::wipe(password);
  if (code == platform::ERROR_LOGON_FAILURE) {
    // Windows names an unknown user and a wrong password alike; Linux tells
    // them apart, and so does the line that says what to correct.
    try {
      sys::UserPrincipal(tstring(name.c_str())).lookupSid();
    } catch (const sys::IOException& ex) {
      if (ex.code() == platform::ERROR_NONE_MAPPED) return kNoSuchUser;
    }
  }
  if (code != 0) return code;
  m.logMsg(22021, inserts({e.logonUser, e.logonDomain}));
  const platform::Account& a = *user.getToken();
  r.setIdentity = true;
  r.identity.uid = a.uid;
  r.identity.gid = a.gid;
  r.identity.groups = a.groups;
  r.environment = userEnvironment(a);
  user.release();
  return 0;
}

void closeQuietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads of a program's standard error (4 KiB each) in one turn of the
// loop, and at its end.
constexpr int kStderrReadsPerTurn = 16;
constexpr int kStderrReadsAtEnd = 4;

// Lines of a program's standard error into the log, and to the manager's
// standard error in service mode, each after the program's name; a line's
// priority prefix ("<3>") stays at the start of the journal's line and is
// no part of the log's.
void passOn(const Manager& m, SvcProcessEntry& e, const std::vector<std::string>& lines,
            std::int64_t nowMs) {
  for (const std::string& line : lines) {
    char level = 0;
    m.logText(e.name + ": " + line.substr(PriorityPrefix(line, level)));
    m.relayToJournal(e.name, line);
    if (level >= '0' && level <= '3') e.errorLineMs = nowMs;
  }
}

// A system text within a sentence: without its closing period.
std::string sentence(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string hex(unsigned long value) {
  char text[24];
  snprintf(text, sizeof text, "%lX", value);
  return text;
}

}  // namespace

std::vector<std::string> ManagerEnvironment() {
  std::vector<std::string> env;
  // Sockets are named to a program by the start that hands them, never by
  // what the manager inherited.
  const std::string handed = std::string(jx7::kListenFdsVariable) + "=";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (strncmp(*e, "NOTIFY_SOCKET=", 14) != 0 && strncmp(*e, handed.c_str(), handed.size()) != 0) {
      env.emplace_back(*e);
    }
  }
  return env;
}

std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> words;
  std::size_t i = 0, n = line.size();
  for (;;) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    std::string word;
    bool quoted = false;
    while (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      if (line[i] == '\\') {
        std::size_t run = 0;
        while (i < n && line[i] == '\\') ++run, ++i;
        if (i < n && line[i] == '"') {
          word.append(run / 2, '\\');
          if (run % 2 == 1) {
            word.push_back('"');
            ++i;
          }
        } else {
          word.append(run, '\\');
        }
      } else if (line[i] == '"') {
        quoted = !quoted;
        ++i;
      } else {
        word.push_back(line[i++]);
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

std::string BuildCommandLine(const std::string& command, int port, bool capture) {
  std::string line = command;
  std::size_t at = line.find("-svc%port%");
  if (at == std::string::npos) at = line.find("-SVC%PORT%");
  if (at != std::string::npos) line.replace(at, 10, "-svc" + std::to_string(port));
  if (capture) line += " -$$l" + hex(static_cast<unsigned long>(getpid())) + "\\3";
  return line;
}

bool StartManagedProcess(Manager& m, SvcProcessEntry& e, int port, const char* variant) {
  e.startTick = 0;
  e.restartPlanned = false;
  if (e.running()) return true;
  // An agent waiting for its port starts once the port is free; until then
  // each try is a bind, and a line only when someone else holds it.
  PortHolder taken;
  if (!e.portHolder.empty() && AgentPortTaken(m, e, taken, true)) {
    WaitForAgentPort(m, e, taken);
    return false;
  }
  int capture[2] = {-1, -1};
  if (e.captureLineLimit != 0) {
    if (::pipe2(capture, O_CLOEXEC) == 0) {
      ::fcntl(capture[0], F_SETFL, O_NONBLOCK);
      m.logMsg(22016, inserts({e.name}));
    } else {
      int err = errno;
      m.logText("No output capture for " + e.name + ": " +
                platform::describe(platform::codeFromErrno(err), err));
      capture[0] = capture[1] = -1;
    }
  }
  // Standard error goes to the manager, which passes it on line by line.
  int standardError[2] = {-1, -1};
  if (::pipe2(standardError, O_CLOEXEC) == 0) {
    ::fcntl(standardError[0], F_SETFL, O_NONBLOCK);
  } else {
    int err = errno;
    m.logText("Standard error of " + e.name +
              " goes nowhere: " + platform::describe(platform::codeFromErrno(err), err));
    standardError[0] = standardError[1] = -1;
  }
  m.logMsg(22004, inserts({e.name}));

  std::string command = e.commandLine;
  if (variant != nullptr && variant[0] != '\0') {
    const SvcStartVariant* chosen = nullptr;
    for (const SvcStartVariant& v : e.startVariants) {
      if (v.variantName == variant) {
        chosen = &v;
        break;
      }
    }
    if (chosen == nullptr) {
      m.logMsg(22037, inserts({variant}));
      for (int* fds : {capture, standardError}) {
        closeQuietly(fds[0]);
        closeQuietly(fds[1]);
      }
      return false;
    }
    command = chosen->variantCommand;
  }
  m.logMsg(22005, inserts({command}));
  if (!e.workingDirectory.empty()) m.logMsg(22006, inserts({e.workingDirectory}));

  platform::SpawnRequest r;
  r.arguments = SplitCommandLine(BuildCommandLine(command, port, capture[1] >= 0));
  r.directory = e.workingDirectory;
  r.extraHandle = capture[1];
  r.standardHandles[2] = standardError[1];
  int code = 0;
  // What failed, for the one line that names it with the system's reason
  // and what to correct.
  std::string why;
  const std::string& file = m.settings.definitionFile;
  const std::string definition =
      "its definition (DEFINE " + e.name + (file.empty() ? "" : " in " + file) + ")";
  if (r.arguments.empty()) {
    code = platform::ERROR_INVALID_PARAMETER;
    why = "Process " + e.name + " has no command line to start: give " + definition + " one.";
  } else {
    r.program = r.arguments.front();
    if (e.logonUser.empty()) {
      r.environment = ManagerEnvironment();
    } else {
      code = logonUser(m, e, r);
      if (code == kNoSuchUser) {
        code = platform::ERROR_LOGON_FAILURE;
        why = "Process " + e.name + ": its LOGON user " + e.logonUser +
              " does not exist on this host (no such user): correct the LOGON option of " +
              definition + ".";
      } else if (code != 0) {
        why = "Process " + e.name + ": its LOGON user " + e.logonUser +
              " could not be logged on (" + sentence(platform::describe(code)) +
              "): check the LOGON option of " + definition + ".";
      }
    }
  }
  if (code == 0) {
    // The agent's listen sockets: held by the manager, handed to each start.
    const AgentProgram program = FindAgentProgram(r.arguments, r.directory, r.environment);
    r.passedHandles = HoldAgentListeners(
        m, e, program, r.setIdentity ? static_cast<long>(r.identity.uid) : -1, &taken);
    if (!taken.key.empty()) {
      // Another program holds the port: the agent would end at once.
      for (int* fds : {capture, standardError}) {
        closeQuietly(fds[0]);
        closeQuietly(fds[1]);
      }
      WaitForAgentPort(m, e, taken);
      return false;
    }
    if (!r.passedHandles.empty()) {
      std::string named;
      for (std::size_t i = 0; i < r.passedHandles.size(); ++i) {
        named += (i == 0 ? "" : ",") + std::to_string(platform::kFirstPassedHandle + i);
      }
      r.environment.push_back(std::string(jx7::kListenFdsVariable) + "=" + named);
    }
  }
  platform::SpawnedProcess p;
  if (code == 0) {
    const platform::SystemError spawned = platform::spawnProcess(r, p);
    code = spawned.code;
    const std::string reason = sentence(platform::describe(code, spawned.sysErrno));
    if (code == platform::ERROR_DIRECTORY) {
      why = "Process " + e.name + ": its working directory " + e.workingDirectory +
            " cannot be used (" + reason + "): correct " + definition + ".";
    } else if (code != 0) {
      why = "Process " + e.name + ": its program " + r.program + " cannot be run (" + reason +
            "): correct " + definition + ".";
    }
  }
  closeQuietly(capture[1]);
  closeQuietly(standardError[1]);
  if (code != 0) {
    closeQuietly(capture[0]);
    closeQuietly(standardError[0]);
    // One line for the journal; the numbered line with the code for the log.
    m.logMsg(22008, inserts({e.name, std::to_string(static_cast<unsigned>(code))}));
    m.reportText(why, Priority::kError);
    return false;
  }

  e.secondName.clear();
  e.pid = p.pid;
  e.pidfd = p.pidfd;
  e.creationTime = sys::Process::getStartTime(static_cast<std::uint32_t>(p.pid));
  e.killedByManager = false;
  e.stopRequested = false;
  e.endSignal = 0;
  e.errorLineMs = -1;
  e.captureReadEnd = capture[0];
  if (e.stderrReadEnd >= 0) ::close(e.stderrReadEnd);
  e.stderrReadEnd = standardError[0];
  e.stderrLines.clear();
  e.startTime = sys::installedClock().localTime();
  m.logMsg(22007, inserts({e.name, std::to_string(p.pid)}));
  if (!e.portHolder.empty()) {
    m.reportMsg(kPortFreeMessage, inserts({e.name, std::to_string(e.portTries)}), Priority::kInfo);
    e.portHolder.clear();
    e.portHolderKey.clear();
    e.portTries = 0;
  }
  e.gaveUp = false;
  return true;
}

int StopManagedProcess(Manager& m, SvcProcessEntry& e, char mode, bool wait) {
  if (!e.running()) return 0;
  int signal = SIGTERM;
  e.stopRequested = true;
  if (mode == 'A') {
    signal = SIGKILL;
    e.killedByManager = true;
  } else if (mode != 'S') {
    mode = 'C';
  }
  int rc = platform::signalProcess(e.pidfd, signal);
  std::string who =
      !e.secondName.empty() && e.secondName != e.name ? e.name + "/" + e.secondName : e.name;
  m.logMsg(22010, inserts({who, std::to_string(e.pid), std::string(1, mode)}));
  if (!wait) return rc == 0 ? 1 : 0;

  if (m.reportStopPending) m.reportStopPending(kStopWaitHintMs);
  std::uint32_t exitCode = 0;
  if (platform::waitForProcessEnd(e.pidfd, m.stopWaitMs) != 0 || !CollectProcessEnd(e, exitCode)) {
    return StopManagedProcess(m, e, 'A', false);
  }
  CloseStandardError(m, e);
  m.logMsg(22022, e.name + "|" + std::to_string(exitCode));
  m.toJournal(m.messageText(22022, inserts({e.name, std::to_string(exitCode)})) +
                  " The service manager stopped it.",
              Priority::kInfo);
  e.capture.clear();
  return 1;
}

namespace {

// Whether the process catches, blocks or ignores the signal (its main
// thread, as /proc/<pid>/status shows the masks); false when unknown.
bool takesSignal(int pid, int signo) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const unsigned long long bit = 1ULL << (signo - 1);
  for (std::string line; std::getline(status, line);) {
    for (const char* mask : {"SigBlk:", "SigIgn:", "SigCgt:"}) {
      if (line.compare(0, strlen(mask), mask) == 0 &&
          (std::strtoull(line.c_str() + strlen(mask), nullptr, 16) & bit) != 0) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

void PassReloadOn(const Manager& m) {
  for (const auto& p : m.list.entries) {
    const SvcProcessEntry& e = *p;
    if (!e.running()) continue;
    std::string who = e.name + " (process id " + std::to_string(e.pid) + ")";
    if (!takesSignal(e.pid, SIGHUP)) {
      m.logText("SIGHUP is not passed on to " + who + ": it would end the program.");
    } else if (int code = platform::signalProcess(e.pidfd, SIGHUP); code == 0) {
      m.logText("SIGHUP passed on to " + who + ".");
    } else {
      m.logText("SIGHUP could not be passed on to " + who + ": " + platform::describe(code));
    }
  }
}

long ReadCapture(SvcProcessEntry& e) {
  if (e.captureReadEnd < 0) return 0;
  char chunk[CaptureReader::kReadSize];
  ssize_t n;
  do {
    n = ::read(e.captureReadEnd, chunk, sizeof chunk);
  } while (n < 0 && errno == EINTR);
  if (n > 0) e.capture.feed(chunk, static_cast<std::size_t>(n), e.captureLineLimit);
  if (n < 0) return errno == EAGAIN ? -1 : 0;
  return static_cast<long>(n);
}

void CloseCapture(SvcProcessEntry& e) {
  while (ReadCapture(e) > 0) {
  }
  closeQuietly(e.captureReadEnd);
}

long ReadStandardError(const Manager& m, SvcProcessEntry& e) {
  if (e.stderrReadEnd < 0) return 0;
  char chunk[4096];
  long total = 0;
  // A program that writes without pause gets its share of the loop, no
  // more: the rest waits for the next turn.
  for (int i = 0; i < kStderrReadsPerTurn; ++i) {
    ssize_t n;
    do {
      n = ::read(e.stderrReadEnd, chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return 0;
    if (n < 0) return total > 0 ? total : -1;
    const std::int64_t nowMs = sys::installedClock().monotonicMillis();
    passOn(m, e, e.stderrLines.feed(chunk, static_cast<std::size_t>(n), nowMs), nowMs);
    total += n;
  }
  return total;
}

void CloseStandardError(const Manager& m, SvcProcessEntry& e) {
  if (e.stderrReadEnd < 0) return;
  // What the program wrote before its end; a descendant that holds the pipe
  // and writes on does not hold the manager here.
  for (int i = 0; i < kStderrReadsAtEnd && ReadStandardError(m, e) > 0; ++i) {
  }
  const std::int64_t nowMs = sys::installedClock().monotonicMillis();
  passOn(m, e, e.stderrLines.finish(nowMs), nowMs);
  closeQuietly(e.stderrReadEnd);
  e.stderrLines.clear();
}

bool CollectProcessEnd(SvcProcessEntry& e, std::uint32_t& exitCode) {
  if (!e.running() || platform::waitForProcessEnd(e.pidfd, 0) != 0) return false;
  platform::ProcessExit exit;
  // A process re-attached from another run of the manager may not be its
  // child: its code cannot be had and counts as 0.
  bool reaped = platform::reapProcess(e.pidfd, exit) == 0;
  exitCode = reaped ? ExitCodeOf(e, exit) : 0;
  e.endSignal = reaped && exit.signaled ? exit.status : 0;
  closeQuietly(e.pidfd);
  CloseCapture(e);
  return true;
}

std::uint32_t ExitCodeOf(const SvcProcessEntry& e, const platform::ProcessExit& exit) {
  if (!exit.signaled) return static_cast<std::uint32_t>(exit.status);
  if (exit.status == SIGKILL && e.killedByManager) return kTerminatedExitCode;
  if (exit.status == SIGSEGV) return kAccessViolationExitCode;
  return 128u + static_cast<std::uint32_t>(exit.status);
}

}  // namespace svcmgr
