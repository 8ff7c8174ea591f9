#include "svcmgr/agent_listeners.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "agent/base/agent_command_line.h"
#include "agent/base/clock.h"
#include "agent/base/exceptions.h"
#include "agent/base/listen_sockets.h"
#include "agent/base/socket.h"
#include "agent/base/socket_table.h"
#include "platform/errors.h"
#include "svcmgr/process_control.h"
#include "svcmgr/service_program.h"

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

// A word of the command line after the program that names the agent (a
// wrapper's: "sh -c 'exec /opt/jx7/bin/jxagent -I a.ini'"); empty when none.
std::string agentNamedBy(const std::vector<std::string>& arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& text = arguments[i];
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find_first_of(" \t;&|()\"'`=", at);
      const std::string word = text.substr(at, end == std::string::npos ? end : end - at);
      // "jxagent" itself, or an agent program by its path ("jxagent.ini" is none).
      const std::string name = word.substr(word.rfind('/') + 1);
      if (name == "jxagent" || (isAgentName(word) && executableFile(word))) return word;
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return std::string();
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

// The process that holds the socket of that inode, owned by `uid`: its pid
// and program; false when none is found. Only processes of that user are
// looked through (a socket's owner is its maker's), each one's descriptors
// by their links ("socket:[N]").
bool socketHolder(std::uint64_t inode, uid_t uid, int& pid, std::string& program) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  bool found = false;
  while (!found) {
    const dirent* d = ::readdir(proc);
    if (d == nullptr) break;
    char* end = nullptr;
    const long number = std::strtol(d->d_name, &end, 10);
    if (number <= 0 || *end != '\0') continue;
    const std::string base = std::string("/proc/") + d->d_name;
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0 || st.st_uid != uid) continue;
    DIR* fds = ::opendir((base + "/fd").c_str());
    if (fds == nullptr) continue;
    while (const dirent* f = ::readdir(fds)) {
      char link[64];
      const std::string at = base + "/fd/" + f->d_name;
      const ssize_t n = ::readlink(at.c_str(), link, sizeof link);
      if (n > 0 && wanted.compare(0, std::string::npos, link, static_cast<std::size_t>(n)) == 0) {
        found = true;
        break;
      }
    }
    ::closedir(fds);
    if (found) {
      pid = static_cast<int>(number);
      char exe[PATH_MAX];
      const ssize_t n = ::readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
      program = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string();
    }
  }
  ::closedir(proc);
  return found;
}

// Each held socket is kept in systemd's descriptor store too, under a name
// of its place, so that a crash or restart of the manager leaves the port
// bound (service_program.h).
std::string storeName(const std::string& place) {
  std::string name = "agent-";
  for (const char c : place) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       c == '.' || c == '-';
    name.push_back(plain ? c : '_');
  }
  return name;
}

void hold(std::vector<HeldListener>& held, const std::string& place, int fd) {
  held.push_back({place, fd});
  StoreServiceDescriptor(fd, storeName(place));
}

// The socket closed, and gone from systemd's store.
void drop(const std::string& place, int fd) {
  RemoveStoredDescriptors(storeName(place));
  ::close(fd);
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
  if (found.program.empty() || !isAgentName(found.program)) {
    found.namedAgent = agentNamedBy(arguments);
    return found;
  }
  const std::string cwd = realPath(base);
  found.ini = jx7::agentIniPath(std::vector<std::string>(arguments.begin() + 1, arguments.end()),
                                found.program, cwd.empty() ? base : cwd);
  found.agent = !found.ini.empty();
  return found;
}

PortHolder FindPortHolder(const net::InetAddress& address, const SvcProcessEntry* known) {
  PortHolder holder;
  const auto port = static_cast<std::uint16_t>(address.getPort());
  std::vector<sys::TableSocket> listeners;
  const int error = sys::listPortListeners(port, listeners);
  if (error != 0) {
    holder.key = "?";
    holder.text = "another program (the kernel's socket table cannot be read: " +
                  platform::describeErrno(error) + ")";
    return holder;
  }
  // The listener in the way: on the same address, or on an any-address.
  const net::InetAddress local(address);
  sys::TcpEndpoint want{};
  if (local.getFamily() == AF_INET) {
    want = sys::tcpEndpoint(AF_INET,
                            &reinterpret_cast<const sockaddr_in*>(local.sockAddr())->sin_addr, 0);
  } else {
    want = sys::tcpEndpoint(AF_INET6,
                            &reinterpret_cast<const sockaddr_in6*>(local.sockAddr())->sin6_addr, 0);
  }
  const unsigned char none[16] = {};
  const bool wantAny = std::memcmp(want.address, none, sizeof none) == 0;
  const sys::TableSocket* in = nullptr;
  for (const sys::TableSocket& l : listeners) {
    const bool any = std::memcmp(l.local.address, none, sizeof none) == 0;
    if (wantAny || any ||
        (l.local.family == want.family &&
         std::memcmp(l.local.address, want.address, sizeof none) == 0)) {
      in = &l;
      break;
    }
  }
  if (in == nullptr) {
    holder.key = "-";
    holder.text = "a socket of another program that does not listen (its owner cannot be told)";
    return holder;
  }
  holder.uid = static_cast<long>(in->uid);
  holder.inode = in->inode;
  holder.key = std::to_string(in->uid) + ":" + std::to_string(in->inode);
  if (known != nullptr && known->portHolderKey == holder.key) {
    holder.text = known->portHolder;  // named already: its processes are not looked through again
    return holder;
  }
  holder.text = "uid " + std::to_string(in->uid);
  if (socketHolder(in->inode, in->uid, holder.pid, holder.program)) {
    holder.text += " (process id " + std::to_string(holder.pid) +
                   (holder.program.empty() ? std::string() : ", " + holder.program) + ")";
  } else {
    holder.text += " (its process cannot be told)";
  }
  return holder;
}

int PortRetrySeconds(const SvcSettings& s) {
  return std::min(s.restartDelaySeconds, kPortRetrySecondsMax);
}

void WaitForAgentPort(Manager& m, SvcProcessEntry& e, const PortHolder& holder) {
  const int delay = PortRetrySeconds(m.settings);
  if (holder.key != e.portHolderKey) {
    e.portHolderKey = holder.key;
    e.portHolder = holder.text;
    m.reportMsg(kPortTakenMessage,
                inserts({e.name, holder.place, holder.text, std::to_string(delay)}),
                Priority::kWarning);
  }
  ++e.portTries;
  e.startTick = sys::installedClock().monotonicMillis() + static_cast<std::int64_t>(delay) * 1000;
  if (e.startTick == 0) e.startTick = 1;
}

bool AgentPortTaken(Manager& m, SvcProcessEntry& e, PortHolder& holder, bool probe) {
  if (!e.agent || e.agentIni.empty()) return false;
  std::vector<Wanted> wanted;
  std::uint16_t port = 0;
  std::string why;
  if (!wantedListeners(e.agentIni, wanted, port, why)) return false;
  for (const Wanted& w : wanted) {
    bool held = false;
    for (const HeldListener& h : e.listeners) held = held || h.place == w.place;
    if (held) continue;
    if (probe) {
      const int fd = bindListener(w.address);
      if (fd >= 0) {
        // Free again: held at once where the start would hold it.
        if (e.logonUser.empty() || static_cast<int>(port) >= unprivilegedPortStart()) {
          m.logText("Process " + e.name + ": the service manager holds the listen socket " +
                    w.place + " of " + e.agentIni + " for the agent.");
          hold(e.listeners, w.place, fd);
        } else {
          ::close(fd);
        }
        continue;
      }
      if (errno != EADDRINUSE) continue;  // the start names it
    }
    PortHolder found = FindPortHolder(w.address, &e);
    // Without a bind that failed, only a listener proves another program holds it.
    if (!probe && found.uid < 0) continue;
    found.place = w.place;
    holder = found;
    return true;
  }
  return false;
}

void ReleaseAgentListeners(Manager& m, SvcProcessEntry& e, const std::string& why, bool stored) {
  for (HeldListener& h : e.listeners) {
    if (h.fd < 0) continue;
    m.logText("Process " + e.name + ": the listen socket " + h.place + " is closed: " + why + ".");
    if (stored) {
      ::close(h.fd);
    } else {
      drop(h.place, h.fd);
    }
  }
  e.listeners.clear();
}

void ReleaseIdleListeners(Manager& m) {
  for (const auto& p : m.list.entries) {
    SvcProcessEntry& e = *p;
    if (e.listeners.empty() || (!e.deleted() && (e.running() || e.startTick != 0))) continue;
    ReleaseAgentListeners(
        m, e,
        e.deleted() ? "the entry was deleted" : "the agent does not run and is not started again");
  }
}

std::vector<int> HoldAgentListeners(Manager& m, SvcProcessEntry& e, const AgentProgram& program,
                                    long logonUid, PortHolder* taken) {
  if (!program.agent) {
    e.agent = false;
    e.agentIni.clear();
    ReleaseAgentListeners(m, e, "the entry's program is no agent any more");
    if (!program.namedAgent.empty()) {
      m.reportText("Process " + e.name + ": its program " + program.program +
                       " is no agent, though its command line names " + program.namedAgent +
                       ": the service manager holds no listen socket for it (the agent's ini "
                       "file cannot be known), so its port is free while it is down. Start the "
                       "agent itself in the definition to have its port held.",
                   Priority::kWarning);
    }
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
      drop(h.place, h.fd);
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
      if (err == EADDRINUSE && taken != nullptr) {
        // Another program holds the port: the start waits for it.
        if (taken->key.empty()) {
          *taken = FindPortHolder(wanted[i].address, &e);
          taken->place = wanted[i].place;
        }
        continue;
      }
      m.logText(
          "Process " + e.name + ": the listen socket " + wanted[i].place + of +
          " cannot be held for the agent (" +
          platform::describe(platform::codeFromErrno(err, platform::ErrorContext::kSocket), err) +
          "): the agent binds it itself.");
      continue;
    }
    m.logText("Process " + e.name + ": the service manager holds the listen socket " +
              wanted[i].place + of + " for the agent.");
    hold(kept, wanted[i].place, fd);
  }
  e.listeners = std::move(kept);
  return heldDescriptors(e);
}

AgentProgram AgentProgramOf(const SvcProcessEntry& e) {
  return FindAgentProgram(SplitCommandLine(e.commandLine), e.workingDirectory,
                          ManagerEnvironment());
}

std::vector<std::string> TakeListenersFrom(SvcProcessEntry& e, int pid, int pidfd, int& refused) {
  refused = 0;
  std::vector<Wanted> wanted;
  std::uint16_t port = 0;
  std::string why;
  std::vector<std::string> places;
  if (!wantedListeners(e.agentIni, wanted, port, why)) return places;
  // Its descriptors' links, then the descriptors: both need ptrace access.
  const auto withheld = [&refused](int error) {
    if (error != EPERM && error != EACCES) return false;
    refused = error;
    return true;
  };
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (fds == nullptr) {
    withheld(errno);
    return places;
  }
  while (const dirent* f = ::readdir(fds)) {
    char* end = nullptr;
    const long number = std::strtol(f->d_name, &end, 10);
    if (number < 0 || *end != '\0' || f->d_name[0] == '\0') continue;
    char link[64];
    const ssize_t n = ::readlink((dir + "/" + f->d_name).c_str(), link, sizeof link);
    if (n < 0 && withheld(errno)) break;
    if (n <= 8 || std::strncmp(link, "socket:[", 8) != 0) continue;
    // The same socket, not a copy: the port stays bound whoever closes theirs.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, static_cast<int>(number), 0));
    if (fd < 0) {
      if (withheld(errno)) break;
      continue;
    }
    int listening = 0;
    socklen_t length = sizeof listening;
    const std::string place = jx7::socketPlace(fd);
    bool keep = false;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0) {
      for (const Wanted& w : wanted) keep = keep || w.place == place;
      for (const HeldListener& h : e.listeners) keep = keep && h.place != place;
    }
    if (!keep) {
      ::close(fd);
      continue;
    }
    hold(e.listeners, place, fd);
    places.push_back(place);
  }
  ::closedir(fds);
  return places;
}

void ListenAgain(Manager& m, SvcProcessEntry& e) {
  std::vector<HeldListener> kept;
  for (const HeldListener& h : e.listeners) {
    int listening = 0;
    socklen_t length = sizeof listening;
    if (::getsockopt(h.fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0) {
      kept.push_back(h);
      continue;
    }
    // Shut down by the process it was taken from (an earlier release's agent
    // did so at its end): still bound, but another socket with SO_REUSEADDR
    // may have taken the port meanwhile; then the start binds anew and finds
    // the holder.
    if (::listen(h.fd, kAgentListenBacklog) == 0) {
      m.logText("Process " + e.name + ": the listen socket " + h.place +
                " was shut down by the agent it was taken from; it listens again.");
      kept.push_back(h);
      continue;
    }
    m.logText("Process " + e.name + ": the listen socket " + h.place +
              " was shut down by the agent it was taken from and cannot listen again (" +
              platform::describeErrno(errno) + "): it is closed.");
    drop(h.place, h.fd);
  }
  e.listeners = std::move(kept);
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

void AdoptInheritedListeners(Manager& m, std::vector<int>& inherited, const std::string& from) {
  for (auto it = m.list.entries.rbegin(); it != m.list.entries.rend(); ++it) {
    SvcProcessEntry& e = **it;
    if (e.deleted()) continue;
    // Agents re-attached after the exec are known as such before their end.
    const AgentProgram program = AgentProgramOf(e);
    if (!program.agent) continue;
    e.agent = true;
    e.agentIni = program.ini;
    std::vector<Wanted> wanted;
    std::uint16_t port = 0;
    std::string why;
    if (inherited.empty() || !wantedListeners(program.ini, wanted, port, why)) continue;
    for (const Wanted& w : wanted) {
      const int fd = jx7::takeHandedListener(inherited, w.address);
      if (fd >= 0) hold(e.listeners, w.place, fd);
    }
  }
  // Of no agent of this run's: the port is free again.
  for (int fd : inherited) {
    const std::string place = jx7::socketPlace(fd);
    m.logText("The listen socket " + place + " " + from +
              " is closed: no agent of this run listens there.");
    drop(place, fd);
  }
  inherited.clear();
}

}  // namespace svcmgr
