#include "svcmgr/self_restart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/errors.h"
#include "svcmgr/agent_listeners.h"
#include "svcmgr/deployment.h"
#include "svcmgr/instance_lock.h"
#include "svcmgr/main_loop.h"
#include "svcmgr/service_program.h"

extern char** environ;

namespace svcmgr {
namespace {

bool setCloseOnExec(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  flags = on ? flags | FD_CLOEXEC : flags & ~FD_CLOEXEC;
  return ::fcntl(fd, F_SETFD, flags) == 0;
}

// The command line as the log shows it: the words, quoted when they hold a
// blank.
std::string shownCommandLine(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& w : words) {
    if (!line.empty()) line.push_back(' ');
    line += w.empty() || w.find_first_of(" \t") != std::string::npos ? "\"" + w + "\"" : w;
  }
  return line;
}

}  // namespace

std::string InheritedCaptureText(const Manager& m, EntryPipe pipe) {
  std::string text;
  for (const auto& e : m.list.entries) {
    if (!e->running() || (*e).*pipe < 0) continue;
    if (!text.empty()) text.push_back(',');
    text += std::to_string(e->pid) + ":" + std::to_string((*e).*pipe);
  }
  return text;
}

void ExecSelfRestart(Manager& m) {
  std::string path = executablePath(m);
  std::vector<std::string> args = m.arguments;
  if (args.empty()) args.push_back(path);

  // The pipes' read ends stay open in the new image; every other
  // descriptor of the manager is close-on-exec.
  std::vector<int> kept;
  for (const auto& e : m.list.entries) {
    for (const HandedPipe& h : kHandedPipes) {
      int fd = (*e).*h.pipe;
      if (e->running() && fd >= 0 && setCloseOnExec(fd, false)) kept.push_back(fd);
    }
  }
  // The agents' listen sockets: their ports stay held across the exec.
  for (const auto& e : m.list.entries) {
    for (const HeldListener& h : e->listeners) {
      if (h.fd >= 0 && setCloseOnExec(h.fd, false)) kept.push_back(h.fd);
    }
  }
  // The run's locks too: the new image holds them on, no other run slips in.
  const bool lockKept = m.instanceLock != nullptr && m.instanceLock->keep(true);
  std::vector<std::string> env;
  for (char** v = environ; v != nullptr && *v != nullptr; ++v) {
    bool handed = false;
    for (const char* variable :
         {kInheritedLockVariable, kInheritedLocksVariable, kInheritedCaptureVariable,
          kInheritedStderrVariable, kInheritedListenersVariable}) {
      const std::size_t nameLength = strlen(variable);
      handed = handed || (strncmp(*v, variable, nameLength) == 0 && (*v)[nameLength] == '=');
    }
    if (!handed) env.emplace_back(*v);
  }
  for (const HandedPipe& h : kHandedPipes) {
    std::string pipes = InheritedCaptureText(m, h.pipe);
    if (!pipes.empty()) env.push_back(std::string(h.variable) + "=" + pipes);
  }
  if (std::string held = InheritedListenerText(m); !held.empty()) {
    env.push_back(std::string(kInheritedListenersVariable) + "=" + held);
  }
  if (lockKept) {
    for (const std::string& entry : m.instanceLock->environmentEntries()) env.push_back(entry);
  }

  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);

  m.logText("Self-restart: " + shownCommandLine(args));
  ReportServiceReloading();
  ::execve(path.c_str(), argv.data(), envp.data());

  int err = errno;
  for (int fd : kept) setCloseOnExec(fd, true);
  if (lockKept) m.instanceLock->keep(false);
  m.reportMsg(22049, std::to_string(static_cast<unsigned>(platform::codeFromErrno(err))) + "|",
              Priority::kError);
  m.reportText(shownCommandLine(args), Priority::kError);
  char cwd[4096];
  m.logText(::getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".");
}

std::vector<InheritedCapture> TakeInheritedCaptures(const char* variable) {
  std::vector<InheritedCapture> out;
  const char* text = ::getenv(variable);
  if (text == nullptr) return out;
  std::string value = text;
  ::unsetenv(variable);
  std::set<int> seen;
  std::size_t at = 0;
  while (at < value.size()) {
    std::size_t comma = value.find(',', at);
    if (comma == std::string::npos) comma = value.size();
    std::string pair = value.substr(at, comma - at);
    at = comma + 1;
    char* end = nullptr;
    long pid = strtol(pair.c_str(), &end, 10);
    if (end == nullptr || *end != ':') continue;
    char* fdEnd = nullptr;
    long fd = strtol(end + 1, &fdEnd, 10);
    if (*fdEnd != '\0' || pid <= 0 || pid > INT32_MAX || fd <= STDERR_FILENO || fd > INT32_MAX) {
      continue;
    }
    struct stat st {};
    int descriptor = static_cast<int>(fd);
    if (seen.count(descriptor) != 0 || ::fstat(descriptor, &st) != 0 || !S_ISFIFO(st.st_mode)) {
      continue;
    }
    seen.insert(descriptor);
    setCloseOnExec(descriptor, true);
    out.push_back({static_cast<int>(pid), descriptor});
  }
  return out;
}

void AdoptInheritedCaptures(Manager& m, std::vector<InheritedCapture>& inherited, EntryPipe pipe) {
  for (InheritedCapture& c : inherited) {
    if (c.fd < 0) continue;
    for (const auto& e : m.list.entries) {
      if (e->running() && e->pid == c.pid && (*e).*pipe < 0) {
        ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
        (*e).*pipe = c.fd;
        c.fd = -1;
        break;
      }
    }
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
  }
  inherited.clear();
}

bool RestartServiceManager(Manager& m, SvcProcessEntry& e) {
  if (!RunProcessDeployment(m, e)) return false;
  // The run ends as a self-restart: its processes keep running and the
  // program is executed again once the run is closed.
  SignalStop();
  return true;
}

}  // namespace svcmgr
