#include "svcmgr/main_loop.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/base/clock.h"
#include "agent/base/socket.h"
#include "jxcore.h"
#include "platform/errors.h"
#include "platform/event_loop.h"
#include "platform/profile.h"
#include "svcmgr/agent_listeners.h"
#include "svcmgr/agent_takeover.h"
#include "svcmgr/definitions.h"
#include "svcmgr/instance_lock.h"
#include "svcmgr/process_control.h"
#include "svcmgr/self_restart.h"
#include "svcmgr/service_program.h"
#include "svcmgr/settings.h"
#include "svcmgr/tls.h"

namespace svcmgr {
namespace {

constexpr unsigned kStopMessage = 1;
constexpr unsigned kWakeMessage = 2;
constexpr unsigned kSignalMessage = 3;
constexpr int kPipeWaitHintMs = 2000;
constexpr int kListenBacklog = 64;
// Connections taken from a listener's backlog in one turn.
constexpr int kAcceptsPerTurn = 64;
// Out of descriptors: the listener rests this long (or until one closes).
constexpr int kAcceptPauseMs = 100;
// Refusals of connections are logged at most this often.
constexpr int kRefusalLogMs = 10000;
// The most one send hands the kernel at a time.
constexpr std::size_t kSendChunk = 256 * 1024;
// An error line of a program read this shortly before its end is the
// program's own reason of it (its last words are read at its end).
constexpr std::int64_t kOwnReasonWindowMs = 10000;

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::string who(const SvcProcessEntry& e) {
  return !e.secondName.empty() && e.secondName != e.name ? e.name + "/" + e.secondName : e.name;
}

std::int64_t loopNowTick() { return sys::installedClock().monotonicMillis(); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Whether bytes (or the peer's close) wait on the connection: a client the
// loop held up is served in the next turn, not taken for a silent one.
bool inputWaiting(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

// A level-triggered watch that only notes that its descriptor is ready; the
// run serves it in its turn.
struct Watch : platform::DescriptorHandler {
  platform::EventLoop* loop = nullptr;
  platform::WatchId id;
  int fd = -1;
  unsigned events = 0;
  bool ready = false;

  void onDescriptorReady(platform::WatchId, unsigned) override { ready = true; }
  bool start(platform::EventLoop& l, int descriptor, unsigned wanted = platform::kFdRead) {
    if (id.valid() && fd == descriptor && events == wanted) return true;
    stop();
    loop = &l;
    fd = descriptor;
    events = wanted;
    id = l.watchDescriptor(descriptor, *this, wanted);
    return id.valid();
  }
  void stop() {
    if (id.valid()) loop->unwatchDescriptor(id);
    id = {};
    fd = -1;
    events = 0;
    ready = false;
  }
  bool active() const { return id.valid(); }
  bool take() {
    bool r = ready;
    ready = false;
    return r;
  }
  ~Watch() override { stop(); }
};

// One connection on the Unix socket or TCP: its request, then its reply,
// then its end (each connection carries one request).
struct Client : ReplySink {
  enum class Phase { kHandshake, kRequest, kReply };

  int fd = -1;
  Watch watch;
  Phase phase = Phase::kRequest;
  bool tls = false;             // a TLS session over the TCP connection
  bool handshakeBegun = false;  // the handshake saw the client's bytes
  bool clientCertificate = false;
  std::vector<std::uint8_t> data;  // the request so far
  std::vector<std::uint8_t> out;   // the reply
  std::size_t sent = 0;
  bool replyCut = false;
  std::int64_t firstByteDeadline = 0;  // until the first byte
  std::int64_t deadline = 0;           // the request whole; a reply's next progress
  std::uint64_t order = 0;             // accept order: the oldest has the lowest
  uid_t peerUid = static_cast<uid_t>(-1);
  pid_t peerPid = 0;    // the Unix socket's peer process (SO_PEERCRED)
  std::string peerKey;  // whom the per-peer limit counts
  bool privileged = false;
  std::string peerName;  // for log lines
  bool localPeer = false;

  bool heardFrom() const { return !data.empty() || handshakeBegun; }
  bool queue(const void* bytes, std::size_t length) override {
    if (replyCut || out.size() + length > kReplyMax) {
      replyCut = true;
      return false;
    }
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    out.insert(out.end(), p, p + length);
    return true;
  }
};

// A listener with its table of connections.
struct Transport {
  Channel channel = Channel::kPipe;
  int fd = -1;
  Watch watch;
  std::vector<std::unique_ptr<Client>> clients;
  std::int64_t resumeAt = 0;  // out of descriptors: accepting rests until then
};

struct EntryWatches {
  int pid = 0;  // the run watched; a new one may reuse the descriptor numbers
  Watch process;
  Watch capture;
  bool captureEnded = false;
  Watch standardError;
};

// The current run, for SignalStop and WakeServiceManager.
std::mutex g_runMutex;
platform::EventLoop* g_loop = nullptr;
platform::TargetId g_target;

bool postToRun(unsigned message) noexcept {
  std::lock_guard<std::mutex> lock(g_runMutex);
  return g_loop != nullptr && g_loop->postMessage(g_target, message);
}

// Why a directory may not hold the Unix socket; empty when it may: it must
// be a directory (not a link to one) of the manager's user that no one else
// may write to, in a parent no one else can rename it in.
std::string unsafeSocketDirectory(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::string("cannot be read: ") + strerror(errno);
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  if (st.st_uid != ::geteuid()) return "owned by uid " + std::to_string(st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
  std::size_t slash = dir.find_last_of('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  struct stat up {};
  if (::stat(parent.c_str(), &up) == 0 && (up.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
      (up.st_mode & S_ISVTX) == 0) {
    return "in " + parent + ", which others may write to";
  }
  if (::stat(parent.c_str(), &up) == 0 && up.st_uid != 0 && up.st_uid != ::geteuid()) {
    return "in " + parent + ", which belongs to uid " + std::to_string(up.st_uid);
  }
  return std::string();
}

// What holds after every turn: a held port only for an agent that runs or
// will be started, the records of the running agents, the service's status.
void afterTurn(Manager& m) {
  ReleaseIdleListeners(m);
  RecordAgents(m);
  std::string status;
  for (const auto& p : m.list.entries) {
    const SvcProcessEntry& e = *p;
    if (e.deleted() || e.running()) continue;
    std::string line;
    if (e.gaveUp) {
      line = "Process " + e.name + " is not started again (restart_limit).";
    } else if (!e.portHolder.empty()) {
      line = "Process " + e.name + " waits for its port, held by " + e.portHolder + ".";
    }
    if (!line.empty()) status += (status.empty() ? "" : " ") + line;
  }
  if (status == m.serviceStatus) return;
  m.serviceStatus = status;
  ReportServiceText(status);
}

class Run : public platform::LoopTarget {
 public:
  Run(Manager& m, const RunOptions& o, platform::EventLoop& loop)
      : m_(m), options_(o), loop_(loop) {
    pipe_.channel = Channel::kPipe;
    tcp_.channel = Channel::kTcp;
  }
  ~Run() override;

  std::intptr_t onMessage(unsigned id, std::uintptr_t wparam, std::intptr_t) override {
    if (id == kStopMessage) stop_ = true;
    if (id == kSignalMessage) {
      int signo = static_cast<int>(wparam);
      m_.traceText("         Signal " + std::to_string(signo) + " received.");
      if (signo != SIGHUP || m_.consoleMode) {
        stop_ = true;
      } else {
        // logrotate: rename, then SIGHUP; the programs open theirs anew too.
        ReopenLogs(m_);
        PassReloadOn(m_);
      }
    }
    return 0;
  }

  bool openChannels();
  // The loop; a failure in it ends the run with a log line.
  void loop();
  void shutdown();

 private:
  bool tracingTcp() const { return m_.trace != 0 && m_.settings.traceTcp > '0'; }
  // False when the socket directory may not be used (the run does not start).
  bool openPipe();
  int bindPipe(const std::string& path, int& fd);
  void openTcp();
  void serveUdp();
  // Takes the connections waiting at the transport's listener.
  void acceptClients(Transport& t);
  void admit(Transport& t, int fd, const sockaddr_storage& from);
  void refuse(int fd, const std::string& peer, const std::string& why);
  // The next step of each connection whose descriptor is ready.
  void serveClients(Transport& t);
  void step(Transport& t, Client& c);
  void handshake(Transport& t, Client& c);
  // Reads what the client sent; serves the request once it is whole.
  void readRequest(Transport& t, Client& c);
  // Serves the request the client's data holds (or refuses it).
  void serveRequest(Transport& t, Client& c);
  // Sends what the socket takes of the reply; the end once it is all out.
  void sendReply(Transport& t, Client& c);
  void closeClient(Transport& t, Client& c);
  // A line on a client's connection, capped as its requests' lines are.
  void clientLog(const Client& c, const std::string& text) {
    RequestLogScope scope(m_, c.peerKey, c.privileged);
    m_.logText(text);
  }
  void dropClosed(Transport& t);
  void expireClients(Transport& t);
  void resumeAccepting(Transport& t);
  void serveProcessEnds();
  void processEnded(SvcProcessEntry& e, std::uint32_t exitCode);
  // Starts an entry that ended and tells the journal it runs again.
  void startAgain(SvcProcessEntry& e);
  void startPlanned();
  void turns();
  void syncProcessWatches();
  int nextTimeout() const;

  Manager& m_;
  const RunOptions& options_;
  platform::EventLoop& loop_;
  bool stop_ = false;

  Transport pipe_;
  ino_t pipeInode_ = 0;
  Transport tcp_;
  int udpFd_ = -1;
  Watch udpWatch_;
  std::uint64_t accepted_ = 0;
  // The owners of the clients' sockets (one netlink socket, or one read of
  // the /proc table for a batch of connections).
  sys::PeerCredentialsReader peerOwners_;
  std::int64_t refusalLoggedAt_ = -1;
  unsigned refusalsSinceLog_ = 0;

  TlsState tls_;

  std::unordered_map<const SvcProcessEntry*, std::unique_ptr<EntryWatches>> entries_;
  std::unordered_set<const SvcProcessEntry*> listed_;
};

Run::~Run() {
  for (auto& [e, w] : entries_) {
    w->process.stop();
    w->capture.stop();
    w->standardError.stop();
  }
}

// --- the Unix socket ---

int Run::bindPipe(const std::string& path, int& fd) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return platform::ERROR_FILENAME_EXCED_RANGE;
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  for (int attempt = 0; attempt < 2; ++attempt) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return platform::codeFromErrno(errno);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      // Open to every user, as the pipe was; requests carry the peer's uid.
      if (::chmod(path.c_str(), 0666) != 0 || ::listen(fd, kListenBacklog) != 0) {
        int code = platform::codeFromErrno(errno);
        ::unlink(path.c_str());
        closeFd(fd);
        return code;
      }
      return 0;
    }
    int err = errno;
    closeFd(fd);
    if (err != EADDRINUSE) return platform::codeFromErrno(err);
    // Something is at the path: a live listener means busy; a socket nobody
    // listens on is a leftover and goes; anything else is left alone.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || attempt > 0) {
      return platform::ERROR_PIPE_BUSY;
    }
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) return platform::codeFromErrno(errno);
    int rc = ::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int connectErr = errno;
    ::close(probe);
    if (rc == 0 || connectErr != ECONNREFUSED) return platform::ERROR_PIPE_BUSY;
    ::unlink(path.c_str());
  }
  return platform::ERROR_PIPE_BUSY;
}

bool Run::openPipe() {
  std::string dir = m_.settings.pipeDirectory;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) {
    // No place of the manager's own and none set: a path would be guessed.
    m_.reportText(
        "No socket directory is set ([GLOBAL] pipe_dir): the service manager does not "
        "start.",
        Priority::kError);
    return false;
  }
  // Made for the manager alone; others may reach the socket by its name
  // (it serves them the service name), not list or change what is there.
  if (::mkdir(dir.c_str(), 0711) == 0) ::chmod(dir.c_str(), 0711);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    std::string why = unsafeSocketDirectory(dir);
    if (!why.empty()) {
      m_.reportText("The socket directory " + dir + " is " + why +
                        ": the service manager does not use it and does not start.",
                    Priority::kError);
      return false;
    }
  }
  std::string path;
  int code = 0;
  int n = 0;
  for (; n < kPipeNames; ++n) {
    ReportServiceStatus(ServiceState::kStartPending, 0, kPipeWaitHintMs);
    path = dir + "/" + kPipeBaseName + "." + std::to_string(n);
    code = bindPipe(path, pipe_.fd);
    if (code != platform::ERROR_PIPE_BUSY) break;
  }
  if (pipe_.fd < 0) {
    m_.reportMsg(22013, inserts({path, std::to_string(code)}), Priority::kError);
    m_.reportText(platform::describe(code), Priority::kError);
    if (n == kPipeNames) {
      m_.reportMsg(22036, inserts({std::to_string(kPipeNames)}), Priority::kError);
    }
    return true;
  }
  if (::stat(path.c_str(), &st) == 0) pipeInode_ = st.st_ino;
  m_.pipePath = path;
  pipe_.watch.start(loop_, pipe_.fd);
  return true;
}

// --- TCP and UDP ---

// A socket of the type for IPv6 with IPv4 clients too, or IPv4 alone where
// the host has no IPv6.
int dualStackSocket(int type, int& family) {
  family = AF_INET6;
  int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    return fd;
  }
  family = AF_INET;
  return ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

bool bindAny(int fd, int family, int port) {
  if (family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

void Run::openTcp() {
  const SvcSettings& s = m_.settings;
  if (s.portFirst == 0) return;
  int family = 0;
  tcp_.fd = dualStackSocket(SOCK_STREAM, family);
  if (tcp_.fd < 0) {
    m_.logText("TCP socket: " + platform::describe(platform::codeFromErrno(errno), errno));
    return;
  }
  int on = 1;
  ::setsockopt(tcp_.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  bool bound = false;
  for (int port = s.portFirst; port <= s.portLast && !bound; ++port) {
    m_.servicePort = port;
    bound = bindAny(tcp_.fd, family, port);
  }
  if (!bound) m_.servicePort = s.portLast + 1;
  if (!bound || ::listen(tcp_.fd, kListenBacklog) != 0) {
    int err = errno;
    std::string ports = std::to_string(bound ? m_.servicePort : s.portFirst);
    if (!bound && s.portLast != s.portFirst) ports.append("-").append(std::to_string(s.portLast));
    m_.reportText(
        "TCP port " + ports + ": " +
            platform::describe(platform::codeFromErrno(err, platform::ErrorContext::kSocket), err),
        Priority::kError);
    closeFd(tcp_.fd);
    return;
  }
  m_.logMsg(22032, inserts({"TCP", std::to_string(m_.servicePort)}));
  m_.tcpUp = true;
  tcp_.watch.start(loop_, tcp_.fd);

  // The same port for UDP; without SO_REUSEADDR, so a taken port stays
  // taken.
  udpFd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (udpFd_ >= 0 && family == AF_INET6) {
    int off = 0;
    ::setsockopt(udpFd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (udpFd_ < 0 || !bindAny(udpFd_, family, m_.servicePort)) {
    int err = errno;
    m_.logText(
        "UDP port " + std::to_string(m_.servicePort) + ": " +
        platform::describe(platform::codeFromErrno(err, platform::ErrorContext::kSocket), err));
    closeFd(udpFd_);
    return;
  }
  m_.logMsg(22032, inserts({"UDP", std::to_string(m_.servicePort)}));
  m_.udpUp = true;
  udpWatch_.start(loop_, udpFd_);
}

bool Run::openChannels() {
  if (!openPipe()) return false;
  openTcp();
  if (tcp_.fd >= 0) StartTls(m_, tls_);
  return pipe_.fd >= 0 || tcp_.fd >= 0;
}

// --- connections ---

void Run::acceptClients(Transport& t) {
  const std::uint32_t tableReads = peerOwners_.tableReads();
  for (int i = 0;
       i < kAcceptsPerTurn && peerOwners_.tableReads() - tableReads < sys::kTableReadsPerBatch;
       ++i) {
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    int fd = ::accept4(t.fd, reinterpret_cast<sockaddr*>(&from), &fromLength,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      admit(t, fd, from);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // The listener stays ready while connections wait: it rests instead of
      // spinning until a descriptor is free again.
      t.watch.stop();
      t.resumeAt = loopNowTick() + kAcceptPauseMs;
      m_.traceText("         Out of descriptors: connections wait in the backlog.");
    }
    return;
  }
}

void Run::refuse(int fd, const std::string& peer, const std::string& why) {
  ::close(fd);
  ++refusalsSinceLog_;
  std::int64_t now = loopNowTick();
  if (refusalLoggedAt_ >= 0 && now - refusalLoggedAt_ < kRefusalLogMs) return;
  m_.logText("Connection from " + peer + " refused: " + why + " (" +
             std::to_string(refusalsSinceLog_) + " refused since the last such line).");
  refusalLoggedAt_ = now;
  refusalsSinceLog_ = 0;
}

void Run::admit(Transport& t, int fd, const sockaddr_storage& from) {
  auto c = std::make_unique<Client>();
  c->fd = fd;
  sys::PeerCredentials peer;
  bool known = peerOwners_.read(fd, peer);
  if (t.channel == Channel::kPipe) {
    c->localPeer = true;
    c->peerName = known ? "local uid " + std::to_string(peer.uid) : "an unknown local peer";
    if (known) c->peerPid = peer.pid;
  } else {
    c->peerName = addressText(from);
    c->localPeer = IsLocalPeerAddress(from);
    // The owner of a local client's socket is known from the kernel's table.
    known = known && c->localPeer;
  }
  if (known) {
    c->peerUid = peer.uid;
    c->peerKey = "uid " + std::to_string(peer.uid);
    c->privileged = peer.uid == 0 || peer.uid == ::geteuid();
  } else {
    c->peerKey = t.channel == Channel::kPipe ? std::string("an unknown local peer")
                                             : "address " + c->peerName;
  }
  if (!c->privileged) {
    int held = 0;
    for (const auto& other : t.clients) held += other->peerKey == c->peerKey ? 1 : 0;
    if (held >= kClientsPerPeer) {
      return refuse(fd, c->peerName, "it holds " + std::to_string(held) + " connections already");
    }
  }
  if (static_cast<int>(t.clients.size()) >= kClientSlots) {
    // A full table gives way to a newcomer at the expense of a connection
    // that has sent nothing, the oldest first; only root and the manager's
    // user take the place of one of theirs.
    Client* idle = nullptr;
    for (const auto& other : t.clients) {
      if (other->phase == Client::Phase::kReply || other->heardFrom() || inputWaiting(other->fd) ||
          (other->privileged && !c->privileged)) {
        continue;
      }
      if (idle == nullptr || (idle->privileged && !other->privileged) ||
          (idle->privileged == other->privileged && other->order < idle->order)) {
        idle = other.get();
      }
    }
    if (idle == nullptr) return refuse(fd, c->peerName, "every connection is busy");
    m_.traceText("         The silent connection of " + idle->peerName + " gives way to " +
                 c->peerName + ".");
    closeClient(t, *idle);
    dropClosed(t);
  }
  if (t.channel == Channel::kTcp && tracingTcp()) {
    m_.traceText("         TCP-Socket " + std::to_string(fd) + " accepted.");
  }
  if (t.channel == Channel::kTcp && tls_.on) {
    if (!TlsAccept(m_, tls_, fd)) {
      ::close(fd);
      return;
    }
    c->tls = true;
    c->phase = Client::Phase::kHandshake;
  }
  std::int64_t now = loopNowTick();
  c->firstByteDeadline = now + kFirstByteTimeoutMs;
  c->deadline = now + kRequestTimeoutMs;
  c->order = ++accepted_;
  c->watch.start(loop_, fd);
  t.clients.push_back(std::move(c));
}

void Run::serveClients(Transport& t) {
  // A step may close a connection; the table is tidied afterwards.
  for (std::size_t i = 0; i < t.clients.size(); ++i) {
    Client& c = *t.clients[i];
    if (c.fd >= 0 && c.watch.take()) step(t, c);
  }
  dropClosed(t);
}

void Run::step(Transport& t, Client& c) {
  switch (c.phase) {
    case Client::Phase::kHandshake:
      return handshake(t, c);
    case Client::Phase::kRequest:
      return readRequest(t, c);
    case Client::Phase::kReply:
      return sendReply(t, c);
  }
}

void Run::handshake(Transport& t, Client& c) {
  c.handshakeBegun = true;
  unsigned want = 0;
  switch (TlsHandshake(m_, c.fd, want, c.clientCertificate)) {
    case TlsStep::kWait:
      c.watch.start(loop_, c.fd, want);
      return;
    case TlsStep::kDone:
      // The request has its own time from here.
      c.phase = Client::Phase::kRequest;
      c.deadline = loopNowTick() + kRequestTimeoutMs;
      return readRequest(t, c);
    default:
      return closeClient(t, c);  // a failed handshake: no reply
  }
}

void Run::readRequest(Transport& t, Client& c) {
  std::uint8_t chunk[kRequestMax + 1];
  for (;;) {
    // One byte more than any request: a longer one shows itself.
    std::size_t room = kRequestMax + 1 - c.data.size();
    std::size_t got = 0;
    if (c.tls) {
      unsigned want = 0;
      TlsStep s = TlsRead(c.fd, chunk, room, got, want);
      if (s == TlsStep::kWait) {
        c.watch.start(loop_, c.fd, want);
        return;
      }
      if (s != TlsStep::kDone) return closeClient(t, c);
    } else {
      ssize_t n = ::recv(c.fd, chunk, room, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        c.watch.start(loop_, c.fd, platform::kFdRead);
        return;
      }
      if (n < 0) {
        if (tracingTcp() && t.channel == Channel::kTcp) {
          m_.traceText(
              "         Recv Error " +
              std::to_string(platform::codeFromErrno(errno, platform::ErrorContext::kSocket)) +
              " on Socket " + std::to_string(c.fd) + ".");
        }
        return closeClient(t, c);
      }
      if (n == 0) return closeClient(t, c);  // the peer closed before its request was whole
      got = static_cast<std::size_t>(n);
    }
    c.data.insert(c.data.end(), chunk, chunk + got);
    if (FrameRequest(c.data.data(), c.data.size()) != Framing::kMore) {
      return serveRequest(t, c);
    }
  }
}

void Run::serveRequest(Transport& t, Client& c) {
  Channel channel = t.channel;
  std::size_t stated = c.data.size() >= 2 ? le16(c.data.data()) : 0;
  std::size_t shown = std::min(c.data.size(), kRequestMax);
  if (tracingTcp() && channel == Channel::kTcp) {
    std::vector<std::uint8_t> copy(c.data.begin(), c.data.begin() + static_cast<long>(shown));
    MaskRequestPasswords(copy.data(), copy.size());
    std::string label = "Message on TCP-Socket " + std::to_string(c.fd);
    ZUTRACE_Trace(m_.trace, label.c_str(), copy.data(), static_cast<std::uint16_t>(copy.size()));
  }
  if (FrameRequest(c.data.data(), c.data.size()) != Framing::kWhole) {
    // Not the request it states, or longer than any: nothing is answered.
    m_.traceText("         Request of " + std::to_string(shown) + " bytes states a length of " +
                 std::to_string(stated) + ": not served.");
    return closeClient(t, c);
  }
  // With TLS on, the Unix socket serves other users the service name alone.
  if (channel == Channel::kPipe && tls_.on && c.peerUid != 0 && c.peerUid != geteuid() &&
      (stated < 4 || le16(c.data.data() + 2) != 5)) {
    m_.traceText("         TLS is on: only the service name is served to " + c.peerName + ".");
    return closeClient(t, c);
  }
  RequestContext ctx;
  ctx.channel = channel;
  ctx.reply = &c;
  ctx.tlsOn = tls_.on;
  ctx.tls = c.tls;
  ctx.clientCertificate = c.clientCertificate;
  ctx.peerUid = c.peerUid;
  ctx.peerPid = c.peerPid;
  ctx.peerName = c.peerName;
  ctx.localPeer = channel == Channel::kPipe || c.localPeer;
  ctx.servicePort = m_.servicePort;
  c.data.push_back(0);  // the request's texts end at the buffer's end at the latest
  ProcessCommand(m_, ctx, c.data.data(), stated);
  c.data.clear();
  if (c.replyCut) {
    clientLog(c, "The reply to " + c.peerName + " would pass " + std::to_string(kReplyMax) +
                     " bytes: it was cut after " + std::to_string(c.out.size()) + ".");
  }
  if (c.out.empty()) return closeClient(t, c);
  c.phase = Client::Phase::kReply;
  c.deadline = loopNowTick() + kRequestTimeoutMs;
  sendReply(t, c);
}

void Run::sendReply(Transport& t, Client& c) {
  bool progress = false;
  unsigned want = platform::kFdWrite;
  std::string failure;
  while (c.sent < c.out.size()) {
    std::size_t length = std::min(c.out.size() - c.sent, kSendChunk);
    if (c.tls) {
      std::size_t put = 0;
      TlsStep s = TlsWrite(c.fd, c.out.data() + c.sent, length, put, want);
      if (s == TlsStep::kWait) break;
      if (s != TlsStep::kDone) {
        failure = "the TLS session failed";
        break;
      }
      c.sent += put;
    } else {
      ssize_t n = ::send(c.fd, c.out.data() + c.sent, length, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        failure = platform::describe(
            platform::codeFromErrno(errno, platform::ErrorContext::kSocket), errno);
        break;
      }
      c.sent += static_cast<std::size_t>(n);
    }
    progress = true;
  }
  if (!failure.empty()) {
    clientLog(c, "The reply to " + c.peerName + " was cut after " + std::to_string(c.sent) +
                     " of " + std::to_string(c.out.size()) + " bytes: " + failure);
    return closeClient(t, c);
  }
  if (c.sent == c.out.size()) return closeClient(t, c);  // all out: the connection's end
  // A client that reads keeps its connection; one that stops is dropped.
  if (progress) c.deadline = loopNowTick() + kRequestTimeoutMs;
  c.watch.start(loop_, c.fd, want);
}

void Run::closeClient(Transport& t, Client& c) {
  if (c.fd < 0) return;
  c.watch.stop();
  if (t.channel == Channel::kTcp && tracingTcp()) {
    m_.traceText("         TCP-Socket " + std::to_string(c.fd) + " closed.");
  }
  if (c.tls) {
    TlsClose(tls_, c.fd);
  } else {
    ::close(c.fd);
  }
  c.fd = -1;
  c.out.clear();
  c.out.shrink_to_fit();
  // A descriptor is free again: a resting listener goes on.
  if (t.resumeAt != 0) resumeAccepting(t);
}

void Run::dropClosed(Transport& t) {
  t.clients.erase(std::remove_if(t.clients.begin(), t.clients.end(),
                                 [](const std::unique_ptr<Client>& c) { return c->fd < 0; }),
                  t.clients.end());
}

void Run::resumeAccepting(Transport& t) {
  t.resumeAt = 0;
  if (t.fd >= 0) t.watch.start(loop_, t.fd);
}

void Run::serveUdp() {
  if (!udpWatch_.take()) return;
  std::uint8_t datagram[kDatagramMax + 1];
  sockaddr_storage from{};
  socklen_t fromLength = sizeof from;
  ssize_t n = ::recvfrom(udpFd_, datagram, kDatagramMax, MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (n <= 0) return;
  std::size_t length = static_cast<std::size_t>(n);
  if (tracingTcp()) {
    std::vector<std::uint8_t> copy(datagram, datagram + length);
    MaskRequestPasswords(copy.data(), copy.size());
    ZUTRACE_Trace(m_.trace, "Message on UDP-Socket", copy.data(),
                  static_cast<std::uint16_t>(copy.size()));
  }
  if (!AcceptDatagram(datagram, length)) return;
  datagram[length] = 0;
  RequestContext ctx;
  ctx.channel = Channel::kUdp;
  ctx.peerName = addressText(from);
  ctx.localPeer = IsLocalPeerAddress(from);
  ctx.servicePort = m_.servicePort;
  ctx.tlsOn = tls_.on;
  ProcessCommand(m_, ctx, datagram, length);
}

void Run::expireClients(Transport& t) {
  std::int64_t now = loopNowTick();
  if (t.resumeAt != 0 && now >= t.resumeAt) resumeAccepting(t);
  for (const auto& p : t.clients) {
    Client& c = *p;
    if (c.phase == Client::Phase::kReply) {
      if (now < c.deadline) continue;
      clientLog(c, "The reply to " + c.peerName + " was cut after " + std::to_string(c.sent) +
                       " of " + std::to_string(c.out.size()) +
                       " bytes: the client read nothing for " +
                       std::to_string(kRequestTimeoutMs / 1000) + " seconds.");
      closeClient(t, c);
      continue;
    }
    bool silent = !c.heardFrom() && now >= c.firstByteDeadline;
    if ((!silent && now < c.deadline) || inputWaiting(c.fd)) continue;
    if (t.channel == Channel::kTcp && tracingTcp()) {
      m_.traceText(
          "         TCP-Socket " + std::to_string(c.fd) +
          (silent ? " sent nothing within " + std::to_string(kFirstByteTimeoutMs / 1000)
                  : " sent no whole request within " + std::to_string(kRequestTimeoutMs / 1000)) +
          " seconds.");
    }
    closeClient(t, c);
  }
  dropClosed(t);
}

// --- processes ---

void Run::syncProcessWatches() {
  // Entries removed from the list lose their watches.
  listed_.clear();
  for (const auto& p : m_.list.entries) listed_.insert(p.get());
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (listed_.count(it->first) == 0) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& p : m_.list.entries) {
    SvcProcessEntry& e = *p;
    auto& w = entries_[&e];
    if (!w) w = std::make_unique<EntryWatches>();
    if (w->pid != e.pid) {
      w->process.stop();
      w->capture.stop();
      w->captureEnded = false;
      w->standardError.stop();
      w->pid = e.pid;
    }
    if (e.pidfd < 0) {
      w->process.stop();
    } else if (w->process.fd != e.pidfd) {
      w->process.start(loop_, e.pidfd);
    }
    if (e.captureReadEnd < 0) {
      w->capture.stop();
      w->captureEnded = false;
    } else if (w->capture.fd != e.captureReadEnd && !w->captureEnded) {
      w->capture.start(loop_, e.captureReadEnd);
    }
    if (e.stderrReadEnd < 0) {
      w->standardError.stop();
    } else if (w->standardError.fd != e.stderrReadEnd) {
      w->standardError.start(loop_, e.stderrReadEnd);
    }
  }
}

void Run::serveProcessEnds() {
  // The front of the list (its last element) first.
  for (auto it = m_.list.entries.rbegin(); it != m_.list.entries.rend(); ++it) {
    SvcProcessEntry& e = **it;
    auto found = entries_.find(&e);
    if (found == entries_.end()) continue;
    EntryWatches& w = *found->second;
    if (w.capture.take()) {
      long n;
      do {
        n = ReadCapture(e);
      } while (n > 0);
      if (n == 0) {
        // The pipe's end: nothing more to wait for until the process ends.
        w.capture.stop();
        w.captureEnded = true;
      }
    }
    if (w.standardError.take() && ReadStandardError(m_, e) == 0) {
      // Closed by the program while it runs on: what it held is passed on.
      w.standardError.stop();
      CloseStandardError(m_, e);
    }
    if (!w.process.take()) continue;
    w.process.stop();
    w.capture.stop();
    w.standardError.stop();
    int pid = e.pid;
    std::uint32_t exitCode = 0;
    if (!CollectProcessEnd(e, exitCode)) continue;
    // The program's last words come before the lines of its end.
    CloseStandardError(m_, e);
    w.captureEnded = false;
    e.pid = pid;
    if (options_.onProcessEnd) options_.onProcessEnd(m_, e, exitCode);
    processEnded(e, exitCode);
  }
}

void Run::processEnded(SvcProcessEntry& e, std::uint32_t exitCode) {
  std::string pid = std::to_string(static_cast<unsigned>(e.pid));
  if (e.takenOver) {
    // The agent an earlier run left: the entry's own starts on its sockets.
    m_.logMsg(22012, inserts({who(e), pid}));
    const bool start = FinishTakeover(m_, e);
    e.pid = 0;
    if (start) {
      startAgain(e);
    } else {
      m_.toJournal(
          m_.messageText(22012, inserts({who(e), pid})) + " The service manager stopped it.",
          Priority::kInfo);
    }
    return;
  }
  m_.logMsg(22012, inserts({who(e), pid}));
  // The journal gets one line for the end: what ended the program and
  // whether, and when, it runs again.
  const bool crashed = e.endSignal != 0 && !e.stopRequested && exitCode != kTerminatedExitCode;
  // An agent whose port another program holds waits for it, however long
  // that takes, without counting against restart_limit; its 70 for any
  // other reason is tried again as a code that asks for it.
  PortHolder holder;
  const bool portTaken =
      e.agent && exitCode == kAgentListenExitCode && AgentPortTaken(m_, e, holder, false);
  const bool restartCode = exitCode == kRestartLaterExitCode ||
                           exitCode == kRestartLaterLongExitCode ||
                           exitCode == kRestartLaterShortExitCode ||
                           (e.agent && exitCode == kAgentListenExitCode && !portTaken);
  std::string ended;
  if (exitCode == kTerminatedExitCode) {
    m_.logMsg(22041, inserts({who(e), pid}));
    ended = m_.messageText(22041, inserts({who(e), pid}));
  } else {
    if (exitCode == kAccessViolationExitCode) m_.logMsg(22042, inserts({who(e), pid}));
    m_.logMsg(22022, inserts({who(e), std::to_string(exitCode)}));
    ended = m_.messageText(22022, inserts({who(e), std::to_string(exitCode)}));
  }
  e.pid = 0;
  // A program that said why it ends, at error level and just before its
  // end, has said the one error line of it: the manager's is a note.
  const bool saidWhy = e.errorLineMs >= 0 && loopNowTick() - e.errorLineMs <= kOwnReasonWindowMs;
  Priority priority = e.stopRequested                ? Priority::kInfo
                      : exitCode == 0 || restartCode ? Priority::kWarning
                      : saidWhy                      ? Priority::kNotice
                                                     : Priority::kError;
  RestartDecision decision = RestartDecision::kNone;
  const RestartCause cause = restartCode ? RestartCause::kExitCode : RestartCause::kSignal;
  if (portTaken) {
    m_.toJournal(ended, Priority::kNotice);
    WaitForAgentPort(m_, e, holder);
    return;
  }
  if (restartCode) {
    decision = ApplyRestartRule(m_, e, sys::installedClock().now(), loopNowTick(), cause);
  } else if (exitCode == kDeployExitCode) {
    m_.toJournal(ended + " It is started again at once, after its update.", Priority::kInfo);
    startAgain(e);
    if (!m_.selfRestart) {
      bool started = options_.restartServiceManager ? options_.restartServiceManager(m_, e)
                                                    : RestartServiceManager(m_, e);
      if (started) m_.selfRestart = true;
    } else {
      m_.logMsg(22053, "");
    }
    return;
  } else if (crashed) {
    // A crash or a kill from outside would leave the host without its
    // agent: such an end counts as a request to be restarted, soon, so
    // that the reports its jobs make meanwhile reach the next run.
    const char* abbrev = sigabbrev_np(e.endSignal);
    const std::string why =
        inserts({who(e), pid, std::to_string(e.endSignal),
                 abbrev != nullptr ? std::string("SIG") + abbrev : std::string("?")});
    m_.logMsg(kEndedBySignalMessage, why);
    ended = m_.messageText(kEndedBySignalMessage, why);
    priority = Priority::kError;
    decision = ApplyRestartRule(m_, e, sys::installedClock().now(), loopNowTick(), cause);
  }
  const auto counted = [](int n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  std::string next;
  if (decision == RestartDecision::kPlanned) {
    const int delay = RestartDelaySeconds(m_.settings, cause);
    next = "It is started again in " + counted(delay, "second", "seconds") + ".";
  } else if (decision == RestartDecision::kRefused) {
    e.gaveUp = true;
    next = "It is not started again: it was restarted " +
           counted(m_.settings.restartLimitCount, "time", "times") + " within " +
           counted(m_.settings.restartWindowMinutes, "minute", "minutes") +
           " ([GLOBAL] restart_limit).";
    priority = Priority::kError;
  } else if ((restartCode || crashed) && m_.settings.restartLimitCount == 0) {
    next = "It is not started again: [GLOBAL] restart_limit allows no restart.";
  } else if (e.stopRequested) {
    next = "The service manager stopped it.";
  } else {
    next = "It is not started again.";
  }
  m_.toJournal(ended + " " + next, priority);
}

void Run::startAgain(SvcProcessEntry& e) {
  if (StartManagedProcess(m_, e, m_.servicePort, nullptr)) {
    m_.toJournal(
        "Process " + e.name + " was started again (process id " + std::to_string(e.pid) + ").",
        Priority::kInfo);
  }
}

void Run::startPlanned() {
  std::int64_t now = loopNowTick();
  for (auto it = m_.list.entries.rbegin(); it != m_.list.entries.rend(); ++it) {
    SvcProcessEntry& e = **it;
    if (e.startTick == 0 || e.startTick > now) continue;
    // Cleared first: a start may plan the next try (an agent whose port is
    // taken).
    const bool again = e.restartPlanned;
    e.startTick = 0;
    e.restartPlanned = false;
    if (e.running()) continue;
    if (again) {
      startAgain(e);
    } else {
      StartManagedProcess(m_, e, m_.servicePort, nullptr);
    }
  }
}

int Run::nextTimeout() const {
  std::int64_t next = -1;
  auto consider = [&next](std::int64_t t) {
    if (t != 0 && (next < 0 || t < next)) next = t;
  };
  for (const auto& e : m_.list.entries) {
    consider(e->startTick);
    consider(e->killTick);
  }
  for (const Transport* t : {&pipe_, &tcp_}) {
    consider(t->resumeAt);
    for (const auto& c : t->clients) {
      if (c->phase != Client::Phase::kReply && !c->heardFrom()) consider(c->firstByteDeadline);
      consider(c->deadline);
    }
  }
  if (next < 0) return -1;
  return static_cast<int>(std::clamp<std::int64_t>(next - loopNowTick(), 0, 1 << 30));
}

void Run::loop() {
  try {
    turns();
  } catch (const std::exception& ex) {
    m_.reportText(std::string("The service manager's loop failed: ") + ex.what(), Priority::kError);
  }
}

void Run::turns() {
  for (;;) {
    syncProcessWatches();
    int timeout = nextTimeout();
    int served = loop_.runOnce(timeout);
    if (m_.trace != 0 && m_.settings.traceCmd > '0') {
      m_.traceText("         Loop turn (" + std::to_string(timeout) + " ms) served " +
                   std::to_string(served));
    }
    if (stop_) break;
    if (pipe_.fd >= 0) {
      if (pipe_.watch.take()) acceptClients(pipe_);
      serveClients(pipe_);
    }
    if (tcp_.fd >= 0) {
      if (tcp_.watch.take()) acceptClients(tcp_);
      if (udpFd_ >= 0) serveUdp();
      serveClients(tcp_);
    }
    serveProcessEnds();
    expireClients(pipe_);
    expireClients(tcp_);
    startPlanned();
    KillOverdueAgents(m_, loopNowTick());
    afterTurn(m_);
    m_.logRequestNotes();
    if (options_.onPass) options_.onPass(m_);
  }
}

void Run::shutdown() {
  for (Transport* t : {&pipe_, &tcp_}) {
    for (const auto& c : t->clients) {
      if (c->phase == Client::Phase::kReply && c->fd >= 0) {
        m_.logText("The reply to " + c->peerName + " was cut after " + std::to_string(c->sent) +
                   " of " + std::to_string(c->out.size()) + " bytes: the service manager stops.");
      }
      closeClient(*t, *c);
    }
    t->clients.clear();
    t->watch.stop();
  }
  if (pipe_.fd >= 0) {
    // The path is removed only while it is still this run's socket.
    struct stat st {};
    if (::stat(m_.pipePath.c_str(), &st) == 0 && st.st_ino == pipeInode_) {
      ::unlink(m_.pipePath.c_str());
    }
    closeFd(pipe_.fd);
  }
  udpWatch_.stop();
  closeFd(tcp_.fd);
  closeFd(udpFd_);
  StopTls(tls_);
  for (auto& [e, w] : entries_) {
    w->process.stop();
    w->capture.stop();
    w->standardError.stop();
  }
  m_.logRequestNotes(true);
  if (m_.selfRestart) WriteRestartState(m_);
  for (auto it = m_.list.entries.rbegin(); it != m_.list.entries.rend(); ++it) {
    if ((*it)->running() && !m_.selfRestart) StopManagedProcess(m_, **it, 'C', true);
  }
}

// The offsets and widths of the password fields of each request type.
struct PasswordField {
  std::uint16_t type;
  std::uint16_t offset;
  std::uint16_t width;
};
constexpr PasswordField kPasswordFields[] = {
    {3, 69, 17},   {18, 69, 17},  {4, 85, 17},  {6, 76, 17},   {19, 76, 17}, {9, 76, 17},
    {10, 76, 17},  {12, 76, 17},  {13, 76, 17}, {11, 140, 17}, {7, 880, 32}, {7, 976, 17},
    {20, 880, 32}, {20, 976, 17}, {15, 4, 17},  {15, 21, 17},
};

}  // namespace

void MaskRequestPasswords(std::uint8_t* request, std::size_t length) {
  if (length < 4) return;
  std::uint16_t type = le16(request + 2);
  for (const PasswordField& f : kPasswordFields) {
    if (f.type != type || f.offset >= length) continue;
    std::size_t width = std::min<std::size_t>(f.width, length - f.offset);
    memset(request + f.offset, 0, width);
  }
}

int RestartDelaySeconds(const SvcSettings& s, RestartCause cause) {
  return cause == RestartCause::kSignal
             ? std::min(s.restartDelaySeconds, kSignalRestartDelayMaxSeconds)
             : s.restartDelaySeconds;
}

RestartDecision ApplyRestartRule(Manager& m, SvcProcessEntry& e, std::int64_t nowSeconds,
                                 std::int64_t nowTick, RestartCause cause) {
  const SvcSettings& s = m.settings;
  if (s.restartLimitCount == 0) return RestartDecision::kNone;
  std::int64_t window = static_cast<std::int64_t>(s.restartWindowMinutes) * 60;
  std::int64_t since = nowSeconds - e.firstRestartTime;
  if (e.firstRestartTime != 0 && window != 0 && since <= window) {
    ++e.restartCount;
    if (e.restartCount > static_cast<std::uint32_t>(s.restartLimitCount)) {
      char span[32];
      snprintf(span, sizeof span, "%u:%.2u", static_cast<unsigned>(since / 60),
               static_cast<unsigned>(since % 60));
      m.logMsg(22039, inserts({e.name, span, std::to_string(e.restartCount - 1)}));
      e.firstRestartTime = 0;
      e.restartCount = 0;
      return RestartDecision::kRefused;
    }
  } else {
    e.firstRestartTime = nowSeconds;
    e.restartCount = 1;
  }
  const int delay = RestartDelaySeconds(s, cause);
  e.startTick = nowTick + static_cast<std::int64_t>(delay) * 1000;
  if (e.startTick == 0) e.startTick = 1;
  e.restartPlanned = true;
  m.logMsg(22038, inserts({e.name, std::to_string(delay)}));
  return RestartDecision::kPlanned;
}

Framing FrameRequest(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return Framing::kMore;
  std::size_t stated = le16(data);
  if (stated > kRequestMax || size > stated) return Framing::kRefused;
  return size == stated ? Framing::kWhole : Framing::kMore;
}

bool AcceptDatagram(const std::uint8_t* data, std::size_t size) {
  return size >= 4 && size <= kDatagramMax && le16(data) == size && le16(data + 2) == 16;
}

bool SendReply(const RequestContext& ctx, const void* data, std::size_t length) {
  if (ctx.channel == Channel::kUdp || ctx.reply == nullptr) return false;
  return ctx.reply->queue(data, length);
}

void SignalStop() noexcept { postToRun(kStopMessage); }

void WakeServiceManager() noexcept { postToRun(kWakeMessage); }

namespace {

// One manager per ini file: false (m.failures says why) when another run
// of it holds its lock, or the lock cannot be had.
bool takeInstanceLock(Manager& m, InstanceLock& lock, const ManagerPlaces& places) {
  if (m.lockDirectory.empty() && !places.why.empty()) {
    m.failures.push_back("jxsvcmgr: " + places.why +
                         ": the service manager has no place for its lock where no other user "
                         "could take it first, cannot make sure that it runs alone for " +
                         CanonicalIniPath(m.iniPath) + " and does not start.");
    return false;
  }
  const InstanceLock::Result result =
      m.lockDirectory.empty()
          ? lock.take(m.iniPath, places.lockDirectories, places.probedDirectories)
          : lock.take(m.iniPath, m.lockDirectory);
  switch (result) {
    case InstanceLock::Result::kHeld:
      m.instanceLock = &lock;
      return true;
    case InstanceLock::Result::kHeldByAnother:
      m.anotherRuns = true;
      m.failures.push_back(
          "jxsvcmgr: the service manager of " + lock.canonicalIni() + " runs already" +
          (lock.holder() != 0 ? " (process id " + std::to_string(lock.holder()) + ")"
                              : std::string()) +
          ": this one does not start and starts nothing (lock " + lock.path() + ").");
      return false;
    case InstanceLock::Result::kUnusable:
      break;
  }
  m.failures.push_back("jxsvcmgr: " + lock.why() +
                       ": the service manager cannot make sure that it runs alone for " +
                       lock.canonicalIni() + " and does not start.");
  return false;
}

}  // namespace

void RunServiceManager(Manager& m, const RunOptions& options) {
  // Before anything of the run: a second manager of the same ini file
  // writes nothing (no log rotated, no program started).
  if (m.iniPath.empty()) m.iniPath = replaceExtension(executablePath(m), "ini");
  const ManagerPlaces places = ChooseManagerPlaces(m.iniPath);
  InstanceLock lock;
  if (!takeInstanceLock(m, lock, places)) return;
  struct Release {
    Manager& m;
    ~Release() { m.instanceLock = nullptr; }
  } release{m};
  if (m.agentRecordsPath.empty())
    m.agentRecordsPath = replaceExtension(lock.path(), kAgentRecordsExtension);
  std::unique_ptr<platform::EventLoop> loop;
  try {
    loop = std::make_unique<platform::EventLoop>([] { return loopNowTick(); });
  } catch (const std::exception& ex) {
    OpenSettingsAndLog(m);
    m.logText(std::string("The service manager's loop could not be made: ") + ex.what());
    m.failures.push_back(std::string("jxsvcmgr: the service manager's loop could not be made: ") +
                         ex.what());
    CloseSettingsAndLog(m, true);
    return;
  }
  if (!m.reportStopPending) {
    m.reportStopPending = [](int hint) {
      ReportServiceStatus(ServiceState::kStopPending, 0, hint);
    };
  }
  Run run(m, options, *loop);
  platform::TargetId target = loop->addTarget(run);
  if (options.bridgeSignals) {
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) loop->bridgeSignal(signo, target, kSignalMessage);
  }
  {
    std::lock_guard<std::mutex> lock(g_runMutex);
    g_loop = loop.get();
    g_target = target;
  }

  // Pipes a self-restart's previous image left open: the capture pipes and
  // the programs' standard error (a descriptor named twice goes to neither).
  std::vector<InheritedCapture> inherited = TakeInheritedCaptures(kInheritedCaptureVariable);
  std::vector<InheritedCapture> inheritedStderr = TakeInheritedCaptures(kInheritedStderrVariable);
  for (auto& c : inherited) {
    for (auto& d : inheritedStderr) {
      if (c.fd == d.fd && c.fd >= 0) {
        ::close(c.fd);
        c.fd = d.fd = -1;
      }
    }
  }
  std::vector<int> inheritedListeners = TakeInheritedListeners();
  // The agents' sockets systemd kept while no manager ran (a crash, a restart).
  std::vector<int> storedListeners = TakeStoredDescriptors();
  auto adopt = [&] {
    AdoptInheritedCaptures(m, inherited, &SvcProcessEntry::captureReadEnd);
    AdoptInheritedCaptures(m, inheritedStderr, &SvcProcessEntry::stderrReadEnd);
    AdoptInheritedListeners(m, inheritedListeners, "of the run before the self-restart");
    AdoptInheritedListeners(m, storedListeners, "that systemd kept for the service");
  };
  OpenSettingsAndLog(m);
  bool served = false;
  if (ZUSYS_GetSafeMode() >= 1) {
    m.reportMsg(22043, "", Priority::kWarning);
    adopt();
  } else {
    // A settings file that exists but cannot be read (another user's), or a
    // setting that is refused, gives no start: its defaults would manage
    // nothing, or something else, while claiming to serve.
    if (m.refusals.empty()) {
      ReadProcessFileSettings(m);
      m.settings.pipeDirectory =
          platform::getProfileString(m.iniPath, "GLOBAL", "pipe_dir", places.socketDirectory);
      ExpandOwnDirectory(m.settings.pipeDirectory, m);
      bool restartState = ::access(m.settings.restartStateFile.c_str(), F_OK) == 0;
      ReadDefinitionFile(m);
      ReadStartList(m, !restartState);
      if (restartState) ReadRestartState(m);
    }
    adopt();
    // Agents an earlier run left running: taken over before anything binds
    // their ports.
    if (m.refusals.empty()) TakeOverLeftAgents(m);
    if (m.refusals.empty()) served = run.openChannels();
    if (served) {
      ReportServiceStatus(ServiceState::kRunning, 0, 0);
      m.reportMsg(22017, inserts({kSvcVersion}), Priority::kInfo);
      // Where a second run, and a client, finds this one.
      m.reportText("The service manager of " + lock.canonicalIni() + " holds its lock " +
                       lock.path() +
                       (m.pipePath.empty() ? std::string("; it has no Unix socket.")
                                           : "; its Unix socket is " + m.pipePath + "."),
                   Priority::kInfo);
      afterTurn(m);
      if (options.onReady) options.onReady(m);
      run.loop();
    } else if (!m.refusals.empty()) {
      m.failures = m.refusals;
    } else {
      m.failures.push_back("jxsvcmgr: no request channel could be opened (see the log " +
                           m.settings.logging + "); the service manager does not run.");
    }
    run.shutdown();
    // Its agents stopped, none is left to take over (a self-restart's next
    // image goes on with them).
    if (!m.selfRestart) RemoveAgentRecords(m);
    // Returns only when the exec failed.
    if (m.selfRestart && !m.arguments.empty()) ExecSelfRestart(m);
  }
  // The manager's copies of the agents' sockets close; systemd's store keeps
  // its own for the next start after a crash or a restart, and releases them
  // once the service is stopped: then the ports are free.
  for (const auto& e : m.list.entries) {
    ReleaseAgentListeners(m, *e, "the service manager ends", true);
  }
  {
    std::lock_guard<std::mutex> lock(g_runMutex);
    g_loop = nullptr;
    g_target = {};
  }
  loop->removeTarget(target);
  CloseSettingsAndLog(m, !served);
}

}  // namespace svcmgr
