#include "svcmgr/agent_listeners.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "agent/base/agent_command_line.h"
#include "agent/base/exceptions.h"
#include "agent/base/listen_sockets.h"
#include "agent/base/socket.h"
#include "platform/errors.h"
#include "svcmgr/process_control.h"

namespace svcmgr {
namespace {

// The agent's own backlog (its listen() on the socket sets it again).
constexpr int kAgentListenBacklog = 4096;
constexpr int kUnprivilegedPortDefault = 1024;

std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

std::string currentDirectory() {
  char cwd[PATH_MAX];
  return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string("/");
}

bool executableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// "jxagent", or "jxagent.<extension>".
bool isAgentName(const std::string& path) {
  const std::string name = path.substr(path.rfind('/') + 1);
  return name == "jxagent" || name.compare(0, 8, "jxagent.") == 0;
}

struct Wanted {
  std::string place;
  net::InetAddress address;
};

// Where the agent of that ini file listens, and its port; false (with why)
// when its settings cannot be read.
bool wantedListeners(const std::string& iniPath, std::vector<Wanted>& wanted, std::uint16_t& port,
                     std::string& why) {
  try {
    const IniFile ini = jx7::readAgentIni(iniPath);
    // The stacks as the agent sets them; the manager's own sockets do not
    // depend on them.
    jx7::applyStackSettings(ini);
    const jx7::ListenSettings settings = jx7::readListenSettings(ini);
    port = settings.port;
    for (const tstring& text : jx7::listenTexts(settings)) {
      const net::InetAddress address = jx7::listenAddress(text, settings.port);
      const std::string place = jx7::addressPlace(address);
      if (place.empty()) {
        why = "the address '" + std::string(text.c_str()) + "' is no IP address";
        return false;
      }
      wanted.push_back({place, address});
    }
    return true;
  } catch (RuntimeException& e) {
    why = e.what();
    return false;
  }
}

// Bound and listening, as the agent's own socket would be; -1 with errno.
// SO_REUSEADDR is set once it listens (its links inherit it, so that their
// TIME_WAIT leaves the port to the next bind), before only when the port
// cannot be had without it (such links of an earlier socket): until the
// socket listens, another socket with that option could bind the same
// address beside it.
int bindListener(const net::InetAddress& address) {
  const net::InetAddress local(address);
  const int fd = ::socket(local.getFamily(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (local.getFamily() == AF_INET6) {
    try {
      net::applyIPv6Only(fd);
    } catch (sys::IOException&) {
      // As the agent: a socket without the switch still serves its stack.
    }
  }
  int rc = ::bind(fd, local.sockAddr(), local.sockAddrLength());
  if (rc != 0 && errno == EADDRINUSE) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    rc = ::bind(fd, local.sockAddr(), local.sockAddrLength());
  }
  if (rc != 0 || ::listen(fd, kAgentListenBacklog) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return fd;
}

int unprivilegedPortStart() {
  std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int port = kUnprivilegedPortDefault;
  if (!(in >> port)) port = kUnprivilegedPortDefault;
  return port;
}

std::vector<int> heldDescriptors(const SvcProcessEntry& e) {
  std::vector<int> fds;
  for (const HeldListener& h : e.listeners) fds.push_back(h.fd);
  return fds;
}

}  // namespace

AgentProgram FindAgentProgram(const std::vector<std::string>& arguments,
                              const std::string& directory,
                              const std::vector<std::string>& environment) {
  AgentProgram found;
  if (arguments.empty() || arguments.front().empty()) return found;
  const std::string& word = arguments.front();
  const std::string base = directory.empty() ? currentDirectory() : directory;
  const auto inBase = [&base](const std::string& path) {
    return path[0] == '/' ? path : base + "/" + path;
  };
  std::string path;
  if (word.find('/') != std::string::npos) {
    path = inBase(word);
  } else {
    std::string search = "/usr/local/bin:/usr/bin:/bin";
    for (const std::string& v : environment) {
      if (v.compare(0, 5, "PATH=") == 0) search = v.substr(5);
    }
    std::size_t from = 0;
    for (;;) {
      const std::size_t colon = search.find(':', from);
      const std::string dir =
          search.substr(from, colon == std::string::npos ? colon : colon - from);
      const std::string candidate = inBase((dir.empty() ? std::string(".") : dir) + "/" + word);
      if (executableFile(candidate)) {
        path = candidate;
        break;
      }
      if (colon == std::string::npos) break;
      from = colon + 1;
    }
  }
  found.program = path.empty() ? std::string() : realPath(path);
  if (found.program.empty() || !isAgentName(found.program)) return found;
  const std::string cwd = realPath(base);
  found.ini = jx7::agentIniPath(std::vector<std::string>(arguments.begin() + 1, arguments.end()),
                                found.program, cwd.empty() ? base : cwd);
  found.agent = !found.ini.empty();
  return found;
}

void ReleaseAgentListeners(SvcProcessEntry& e) {
  for (HeldListener& h : e.listeners) {
    if (h.fd >= 0) ::close(h.fd);
  }
  e.listeners.clear();
}

std::vector<int> HoldAgentListeners(Manager& m, SvcProcessEntry& e, const AgentProgram& program,
                                    long logonUid) {
  if (!program.agent) {
    e.agent = false;
    e.agentIni.clear();
    ReleaseAgentListeners(e);
    return {};
  }
  e.agent = true;
  e.agentIni = program.ini;
  std::vector<Wanted> wanted;
  std::uint16_t port = 0;
  std::string why;
  if (!wantedListeners(program.ini, wanted, port, why)) {
    // The agent's start names the fault; what is held stays its own.
    m.traceText("         Process " + e.name + ": the listen sockets of " + program.ini +
                " cannot be named (" + why + ").");
    return heldDescriptors(e);
  }
  const std::string of = " of " + program.ini;
  std::vector<HeldListener> kept;
  std::vector<bool> have(wanted.size(), false);
  for (HeldListener& h : e.listeners) {
    bool still = false;
    for (std::size_t i = 0; i < wanted.size() && !still; ++i) {
      if (!have[i] && wanted[i].place == h.place) have[i] = still = true;
    }
    if (still) {
      kept.push_back(h);
    } else {
      m.logText("Process " + e.name + ": the listen socket " + h.place +
                " is closed: the agent's ini file " + program.ini + " no longer names it.");
      ::close(h.fd);
    }
  }
  e.listeners.clear();
  // A port the agent's user could not bind himself is his to fail on.
  const bool privileged = logonUid > 0 && static_cast<int>(port) < unprivilegedPortStart();
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (have[i]) continue;
    if (privileged) {
      m.logText("Process " + e.name + ": the listen socket " + wanted[i].place + of +
                " is not held for the agent: its user could not bind that port himself.");
      continue;
    }
    const int fd = bindListener(wanted[i].address);
    if (fd < 0) {
      const int err = errno;
      m.logText(
          "Process " + e.name + ": the listen socket " + wanted[i].place + of +
          " cannot be held for the agent (" +
          platform::describe(platform::codeFromErrno(err, platform::ErrorContext::kSocket), err) +
          "): the agent binds it itself.");
      continue;
    }
    m.logText("Process " + e.name + ": the service manager holds the listen socket " +
              wanted[i].place + of + " for the agent.");
    kept.push_back({wanted[i].place, fd});
  }
  e.listeners = std::move(kept);
  return heldDescriptors(e);
}

std::string InheritedListenerText(const Manager& m) {
  std::string text;
  for (const auto& e : m.list.entries) {
    for (const HeldListener& h : e->listeners) {
      if (h.fd < 0) continue;
      if (!text.empty()) text.push_back(',');
      text += std::to_string(h.fd);
    }
  }
  return text;
}

std::vector<int> TakeInheritedListeners() {
  return jx7::takeHandedListeners(kInheritedListenersVariable);
}

void AdoptInheritedListeners(Manager& m, std::vector<int>& inherited) {
  for (auto it = m.list.entries.rbegin(); it != m.list.entries.rend(); ++it) {
    SvcProcessEntry& e = **it;
    if (e.deleted()) continue;
    // Agents re-attached after the exec are known as such before their end.
    const AgentProgram program =
        FindAgentProgram(SplitCommandLine(e.commandLine), e.workingDirectory, ManagerEnvironment());
    if (!program.agent) continue;
    e.agent = true;
    e.agentIni = program.ini;
    std::vector<Wanted> wanted;
    std::uint16_t port = 0;
    std::string why;
    if (inherited.empty() || !wantedListeners(program.ini, wanted, port, why)) continue;
    for (const Wanted& w : wanted) {
      const int fd = jx7::takeHandedListener(inherited, w.address);
      if (fd >= 0) e.listeners.push_back({w.place, fd});
    }
  }
  // Of no agent of this run's: the port is free again.
  for (int fd : inherited) {
    m.logText("The listen socket " + jx7::socketPlace(fd) +
              " of the run before the self-restart is closed: no agent of this run listens there.");
    ::close(fd);
  }
  inherited.clear();
}

}  // namespace svcmgr
