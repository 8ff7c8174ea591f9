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
#include "svcmgr/definitions.h"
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
constexpr int kListenBacklog = 5;

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::string who(const SvcProcessEntry& e) {
  return !e.secondName.empty() && e.secondName != e.name ? e.name + "/" + e.secondName : e.name;
}

std::int64_t nowTick() { return sys::installedClock().monotonicMillis(); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Whether bytes (or the peer's close) wait on the connection: a client the
// loop held up behind a slow TLS handshake is served in the next turn, not
// taken for a silent one.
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
  bool ready = false;

  void onDescriptorReady(platform::WatchId, unsigned) override { ready = true; }
  bool start(platform::EventLoop& l, int descriptor) {
    stop();
    loop = &l;
    fd = descriptor;
    id = l.watchDescriptor(descriptor, *this, platform::kFdRead);
    return id.valid();
  }
  void stop() {
    if (id.valid()) loop->unwatchDescriptor(id);
    id = {};
    fd = -1;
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

// A connection whose request is being read.
struct Client {
  int fd = -1;
  Watch watch;
  std::vector<std::uint8_t> data;
  std::int64_t deadline = 0;
  uid_t peerUid = static_cast<uid_t>(-1);
  std::string peerName;  // for log lines
  bool localPeer = false;
  bool tls = false;  // a TLS session over the TCP connection
};

struct EntryWatches {
  int pid = 0;  // the run watched; a new one may reuse the descriptor numbers
  Watch process;
  Watch capture;
  bool captureEnded = false;
};

// The current run, for SignalStop and WakeServiceManager.
std::mutex g_runMutex;
platform::EventLoop* g_loop = nullptr;
platform::TargetId g_target;

bool postToRun(unsigned message) noexcept {
  std::lock_guard<std::mutex> lock(g_runMutex);
  return g_loop != nullptr && g_loop->postMessage(g_target, message);
}

class Run : public platform::LoopTarget {
 public:
  Run(Manager& m, const RunOptions& o, platform::EventLoop& loop)
      : m_(m), options_(o), loop_(loop) {}
  ~Run() override;

  std::intptr_t onMessage(unsigned id, std::uintptr_t wparam, std::intptr_t) override {
    if (id == kStopMessage) stop_ = true;
    if (id == kSignalMessage) {
      int signo = static_cast<int>(wparam);
      if (signo != SIGHUP || m_.consoleMode) stop_ = true;
      m_.traceText("         Signal " + std::to_string(signo) + " received.");
    }
    return 0;
  }

  bool openChannels();
  // The loop; a failure in it ends the run with a log line.
  void loop();
  void shutdown();

 private:
  bool tracingTcp() const { return m_.trace != 0 && m_.settings.traceTcp > '0'; }
  void openPipe();
  int bindPipe(const std::string& path, int& fd);
  void openTcp();
  void servePipe();
  void serveSockets();
  void watchListener();
  // Reads what the client sent; true when the connection is finished (served
  // or refused) and must be closed.
  bool readRequest(Client& c, Channel channel);
  // A TLS client's turn: handshake and request at once.
  bool readTlsRequest(Client& c);
  // Serves the request the client's data holds (or refuses it).
  void serveRequest(Client& c, Channel channel, bool clientCertificate);
  void closeClient(Client& c, Channel channel);
  void serveProcessEnds();
  void processEnded(SvcProcessEntry& e, std::uint32_t exitCode);
  void expireClients();
  void startPlanned();
  void turns();
  void syncProcessWatches();
  int nextTimeout() const;

  Manager& m_;
  const RunOptions& options_;
  platform::EventLoop& loop_;
  bool stop_ = false;

  int pipeFd_ = -1;
  ino_t pipeInode_ = 0;
  Watch pipeWatch_;
  Client pipeClient_;

  int tcpFd_ = -1, udpFd_ = -1;
  Watch tcpWatch_, udpWatch_;
  Client slots_[kClientSlots];

  TlsState tls_;

  std::unordered_map<const SvcProcessEntry*, std::unique_ptr<EntryWatches>> entries_;
  std::unordered_set<const SvcProcessEntry*> listed_;
};

Run::~Run() {
  for (auto& [e, w] : entries_) {
    w->process.stop();
    w->capture.stop();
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

void Run::openPipe() {
  std::string dir = m_.settings.pipeDirectory;
  ::mkdir(dir.c_str(), 0755);
  std::string path;
  int code = 0;
  int n = 0;
  for (; n < kPipeNames; ++n) {
    ReportServiceStatus(ServiceState::kStartPending, 0, kPipeWaitHintMs);
    path = dir + "/" + kPipeBaseName + "." + std::to_string(n);
    code = bindPipe(path, pipeFd_);
    if (code != platform::ERROR_PIPE_BUSY) break;
  }
  if (pipeFd_ < 0) {
    m_.logMsg(22013, inserts({path, std::to_string(code)}));
    m_.logText(platform::describe(code));
    if (n == kPipeNames) m_.logMsg(22036, inserts({std::to_string(kPipeNames)}));
    return;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) pipeInode_ = st.st_ino;
  m_.pipePath = path;
  pipeWatch_.start(loop_, pipeFd_);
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
  tcpFd_ = dualStackSocket(SOCK_STREAM, family);
  if (tcpFd_ < 0) {
    m_.logText("TCP socket: " + platform::describe(platform::codeFromErrno(errno), errno));
    return;
  }
  int on = 1;
  ::setsockopt(tcpFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  bool bound = false;
  for (int port = s.portFirst; port <= s.portLast && !bound; ++port) {
    m_.servicePort = port;
    bound = bindAny(tcpFd_, family, port);
  }
  if (!bound) m_.servicePort = s.portLast + 1;
  if (!bound || ::listen(tcpFd_, kListenBacklog) != 0) {
    int err = errno;
    std::string ports = std::to_string(bound ? m_.servicePort : s.portFirst);
    if (!bound && s.portLast != s.portFirst) ports.append("-").append(std::to_string(s.portLast));
    m_.logText(
        "TCP port " + ports + ": " +
        platform::describe(platform::codeFromErrno(err, platform::ErrorContext::kSocket), err));
    closeFd(tcpFd_);
    return;
  }
  m_.logMsg(22032, inserts({"TCP", std::to_string(m_.servicePort)}));
  m_.tcpUp = true;
  tcpWatch_.start(loop_, tcpFd_);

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
  openPipe();
  openTcp();
  if (tcpFd_ >= 0) StartTls(m_, tls_);
  return pipeFd_ >= 0 || tcpFd_ >= 0;
}

// --- requests ---

bool Run::readRequest(Client& c, Channel channel) {
  std::uint8_t chunk[kRequestMax + 1];
  std::size_t room = kRequestMax + 1 - c.data.size();
  ssize_t n;
  do {
    n = ::recv(c.fd, chunk, room, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    if (tracingTcp() && channel == Channel::kTcp) {
      m_.traceText("         Recv Error " +
                   std::to_string(platform::codeFromErrno(errno, platform::ErrorContext::kSocket)) +
                   " on Socket " + std::to_string(c.fd) + ".");
    }
    return true;
  }
  if (n == 0) return true;  // the peer closed before its request was whole
  c.data.insert(c.data.end(), chunk, chunk + n);
  if (c.data.size() < 2) return false;
  std::size_t stated = le16(c.data.data());
  if (c.data.size() < stated && stated <= kRequestMax) return false;
  serveRequest(c, channel, false);
  return true;
}

bool Run::readTlsRequest(Client& c) {
  std::uint8_t buffer[kRequestMax];
  bool clientCertificate = false;
  long n = TlsReceive(m_, c.fd, buffer, sizeof buffer, clientCertificate);
  if (n <= 0) return true;  // a failed handshake or nothing read: no reply
  c.data.assign(buffer, buffer + n);
  serveRequest(c, Channel::kTcp, clientCertificate);
  return true;
}

void Run::serveRequest(Client& c, Channel channel, bool clientCertificate) {
  std::size_t stated = c.data.size() >= 2 ? le16(c.data.data()) : 0;
  std::size_t shown = std::min(c.data.size(), kRequestMax);
  if (tracingTcp() && channel == Channel::kTcp) {
    std::vector<std::uint8_t> copy(c.data.begin(), c.data.begin() + static_cast<long>(shown));
    MaskRequestPasswords(copy.data(), copy.size());
    std::string label = "Message on TCP-Socket " + std::to_string(c.fd);
    ZUTRACE_Trace(m_.trace, label.c_str(), copy.data(), static_cast<std::uint16_t>(copy.size()));
  }
  if (stated != c.data.size() || stated > kRequestMax) {
    // Not the request it states, or longer than any: nothing is answered.
    m_.traceText("         Request of " + std::to_string(shown) + " bytes states a length of " +
                 std::to_string(stated) + ": not served.");
    return;
  }
  // With TLS on, the Unix socket serves other users the service name alone.
  if (channel == Channel::kPipe && tls_.on && c.peerUid != 0 && c.peerUid != geteuid() &&
      (stated < 4 || le16(c.data.data() + 2) != 5)) {
    m_.traceText("         TLS is on: only the service name is served to " + c.peerName + ".");
    return;
  }
  RequestContext ctx;
  ctx.channel = channel;
  ctx.fd = c.fd;
  ctx.tlsOn = tls_.on;
  ctx.tls = c.tls;
  ctx.clientCertificate = clientCertificate;
  ctx.peerUid = c.peerUid;
  ctx.peerName = c.peerName;
  ctx.localPeer = channel == Channel::kPipe || c.localPeer;
  ctx.servicePort = m_.servicePort;
  c.data.push_back(0);  // the request's texts end at the buffer's end at the latest
  ProcessCommand(m_, ctx, c.data.data(), stated);
}

void Run::closeClient(Client& c, Channel channel) {
  c.watch.stop();
  if (channel == Channel::kTcp && tracingTcp()) {
    m_.traceText("         TCP-Socket " + std::to_string(c.fd) + " closed.");
  }
  if (c.tls) {
    TlsClose(tls_, c.fd);
    c.fd = -1;
  } else {
    closeFd(c.fd);
  }
  c.tls = false;
  c.data.clear();
  c.deadline = 0;
  c.peerUid = static_cast<uid_t>(-1);
  c.peerName.clear();
  c.localPeer = false;
}

void Run::servePipe() {
  if (pipeClient_.fd >= 0) {
    if (pipeClient_.watch.take() && readRequest(pipeClient_, Channel::kPipe)) {
      closeClient(pipeClient_, Channel::kPipe);
      pipeWatch_.start(loop_, pipeFd_);
    }
    return;
  }
  if (!pipeWatch_.take()) return;
  int fd = ::accept4(pipeFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  // One connection at a time, as the one-instance pipe: the others wait in
  // the backlog.
  pipeWatch_.stop();
  pipeClient_.fd = fd;
  pipeClient_.deadline = nowTick() + kRequestTimeoutMs;
  sys::PeerCredentials peer;
  if (sys::getPeerCredentials(fd, peer)) pipeClient_.peerUid = peer.uid;
  pipeClient_.peerName = pipeClient_.peerUid == static_cast<uid_t>(-1)
                             ? std::string("an unknown local peer")
                             : "local uid " + std::to_string(pipeClient_.peerUid);
  pipeClient_.watch.start(loop_, fd);
}

void Run::serveSockets() {
  if (tcpWatch_.take()) {
    for (Client& c : slots_) {
      if (c.fd >= 0) continue;
      sockaddr_storage from{};
      socklen_t fromLength = sizeof from;
      c.fd = ::accept4(tcpFd_, reinterpret_cast<sockaddr*>(&from), &fromLength,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c.fd < 0) break;
      c.peerName = addressText(from);
      c.localPeer = IsLocalPeerAddress(from);
      if (tracingTcp()) m_.traceText("         TCP-Socket " + std::to_string(c.fd) + " accepted.");
      if (tls_.on && !TlsAccept(m_, tls_, c.fd)) {
        closeFd(c.fd);
        break;
      }
      c.tls = tls_.on;
      c.deadline = nowTick() + kRequestTimeoutMs;
      c.watch.start(loop_, c.fd);
      break;
    }
  }
  if (udpWatch_.take()) {
    std::uint8_t datagram[kDatagramMax + 1];
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = ::recvfrom(udpFd_, datagram, kDatagramMax, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n > 0) {
      if (tracingTcp()) {
        std::vector<std::uint8_t> copy(datagram, datagram + n);
        MaskRequestPasswords(copy.data(), copy.size());
        ZUTRACE_Trace(m_.trace, "Message on UDP-Socket", copy.data(),
                      static_cast<std::uint16_t>(copy.size()));
      }
      std::size_t length = static_cast<std::size_t>(n);
      if (length >= 4 && le16(datagram) == length && le16(datagram + 2) == 16) {
        datagram[length] = 0;
        RequestContext ctx;
        ctx.channel = Channel::kUdp;
        ctx.peerName = addressText(from);
        ctx.localPeer = IsLocalPeerAddress(from);
        ctx.servicePort = m_.servicePort;
        ctx.tlsOn = tls_.on;
        ProcessCommand(m_, ctx, datagram, length);
      }
    }
  }
  for (Client& c : slots_) {
    if (c.fd >= 0 && c.watch.take() &&
        (c.tls ? readTlsRequest(c) : readRequest(c, Channel::kTcp))) {
      closeClient(c, Channel::kTcp);
    }
  }
  watchListener();
}

void Run::watchListener() {
  // A full set of slots leaves new connections in the backlog.
  if (tcpFd_ < 0) return;
  bool freeSlot =
      std::any_of(std::begin(slots_), std::end(slots_), [](const Client& c) { return c.fd < 0; });
  if (freeSlot && !tcpWatch_.active()) tcpWatch_.start(loop_, tcpFd_);
  if (!freeSlot && tcpWatch_.active()) tcpWatch_.stop();
}

void Run::expireClients() {
  std::int64_t now = nowTick();
  if (pipeClient_.fd >= 0 && now >= pipeClient_.deadline && !inputWaiting(pipeClient_.fd)) {
    closeClient(pipeClient_, Channel::kPipe);
    pipeWatch_.start(loop_, pipeFd_);
  }
  for (Client& c : slots_) {
    if (c.fd >= 0 && now >= c.deadline && !inputWaiting(c.fd)) {
      if (tracingTcp()) {
        m_.traceText("         TCP-Socket " + std::to_string(c.fd) +
                     " sent no whole request within 5 seconds.");
      }
      closeClient(c, Channel::kTcp);
    }
  }
  watchListener();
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
    if (!w.process.take()) continue;
    w.process.stop();
    w.capture.stop();
    int pid = e.pid;
    std::uint32_t exitCode = 0;
    if (!CollectProcessEnd(e, exitCode)) continue;
    w.captureEnded = false;
    e.pid = pid;
    if (options_.onProcessEnd) options_.onProcessEnd(m_, e, exitCode);
    processEnded(e, exitCode);
  }
}

void Run::processEnded(SvcProcessEntry& e, std::uint32_t exitCode) {
  std::string pid = std::to_string(static_cast<unsigned>(e.pid));
  m_.logMsg(22012, inserts({who(e), pid}));
  if (exitCode == kTerminatedExitCode) {
    m_.logMsg(22041, inserts({who(e), pid}));
  } else if (exitCode == kAccessViolationExitCode) {
    m_.logMsg(22042, inserts({who(e), pid}));
  } else {
    m_.logMsg(22022, inserts({who(e), std::to_string(exitCode)}));
  }
  e.pid = 0;
  if (exitCode == kRestartLaterExitCode || exitCode == kRestartLaterLongExitCode ||
      exitCode == kRestartLaterShortExitCode) {
    ApplyRestartRule(m_, e, sys::installedClock().now(), nowTick());
  } else if (exitCode == kDeployExitCode) {
    StartManagedProcess(m_, e, m_.servicePort, nullptr);
    if (!m_.selfRestart) {
      bool started = options_.restartServiceManager ? options_.restartServiceManager(m_, e)
                                                    : RestartServiceManager(m_, e);
      if (started) m_.selfRestart = true;
    } else {
      m_.logMsg(22053, "");
    }
  }
}

void Run::startPlanned() {
  std::int64_t now = nowTick();
  for (auto it = m_.list.entries.rbegin(); it != m_.list.entries.rend(); ++it) {
    SvcProcessEntry& e = **it;
    if (e.startTick == 0 || e.startTick > now) continue;
    if (!e.running()) StartManagedProcess(m_, e, m_.servicePort, nullptr);
    e.startTick = 0;
  }
}

int Run::nextTimeout() const {
  std::int64_t next = -1;
  auto consider = [&next](std::int64_t t) {
    if (t != 0 && (next < 0 || t < next)) next = t;
  };
  for (const auto& e : m_.list.entries) consider(e->startTick);
  if (pipeClient_.fd >= 0) consider(pipeClient_.deadline);
  for (const Client& c : slots_) {
    if (c.fd >= 0) consider(c.deadline);
  }
  if (next < 0) return -1;
  return static_cast<int>(std::clamp<std::int64_t>(next - nowTick(), 0, 1 << 30));
}

void Run::loop() {
  try {
    turns();
  } catch (const std::exception& ex) {
    m_.logText(std::string("The service manager's loop failed: ") + ex.what());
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
    if (pipeFd_ >= 0) servePipe();
    if (tcpFd_ >= 0) serveSockets();
    serveProcessEnds();
    expireClients();
    startPlanned();
    if (options_.onPass) options_.onPass(m_);
  }
}

void Run::shutdown() {
  if (pipeClient_.fd >= 0) closeClient(pipeClient_, Channel::kPipe);
  pipeWatch_.stop();
  if (pipeFd_ >= 0) {
    // The path is removed only while it is still this run's socket.
    struct stat st {};
    if (::stat(m_.pipePath.c_str(), &st) == 0 && st.st_ino == pipeInode_) {
      ::unlink(m_.pipePath.c_str());
    }
    closeFd(pipeFd_);
  }
  for (Client& c : slots_) {
    if (c.fd >= 0) closeClient(c, Channel::kTcp);
  }
  tcpWatch_.stop();
  udpWatch_.stop();
  closeFd(tcpFd_);
  closeFd(udpFd_);
  StopTls(tls_);
  for (auto& [e, w] : entries_) {
    w->process.stop();
    w->capture.stop();
  }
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

RestartDecision ApplyRestartRule(Manager& m, SvcProcessEntry& e, std::int64_t nowSeconds,
                                 std::int64_t nowTick) {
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
  e.startTick = nowTick + static_cast<std::int64_t>(s.restartDelaySeconds) * 1000;
  if (e.startTick == 0) e.startTick = 1;
  m.logMsg(22038, inserts({e.name, std::to_string(s.restartDelaySeconds)}));
  return RestartDecision::kPlanned;
}

bool SendReply(const RequestContext& ctx, const void* data, std::size_t length) {
  if (ctx.channel == Channel::kUdp || ctx.fd < 0) return false;
  if (ctx.tls) return TlsSend(ctx.fd, data, length);
  const char* p = static_cast<const char*>(data);
  std::size_t sent = 0;
  while (sent < length) {
    ssize_t n = ::send(ctx.fd, p + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void SignalStop() noexcept { postToRun(kStopMessage); }

void WakeServiceManager() noexcept { postToRun(kWakeMessage); }

void RunServiceManager(Manager& m, const RunOptions& options) {
  std::unique_ptr<platform::EventLoop> loop;
  try {
    loop = std::make_unique<platform::EventLoop>([] { return nowTick(); });
  } catch (const std::exception& ex) {
    OpenSettingsAndLog(m);
    m.logText(std::string("The service manager's loop could not be made: ") + ex.what());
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

  // Capture pipes a self-restart's previous image left open.
  std::vector<InheritedCapture> inherited = TakeInheritedCaptures();
  OpenSettingsAndLog(m);
  bool served = false;
  if (ZUSYS_GetSafeMode() >= 1) {
    m.logMsg(22043, "");
    AdoptInheritedCaptures(m, inherited);
  } else {
    ReadProcessFileSettings(m);
    std::string defaultDir =
        geteuid() == 0 ? std::string("/run/jx7") : "/tmp/jx7-" + std::to_string(geteuid());
    m.settings.pipeDirectory =
        platform::getProfileString(m.iniPath, "GLOBAL", "pipe_dir", defaultDir);
    ExpandOwnDirectory(m.settings.pipeDirectory, m);
    bool restartState = ::access(m.settings.restartStateFile.c_str(), F_OK) == 0;
    ReadDefinitionFile(m);
    ReadStartList(m, !restartState);
    if (restartState) ReadRestartState(m);
    AdoptInheritedCaptures(m, inherited);
    served = run.openChannels();
    if (served) {
      ReportServiceStatus(ServiceState::kRunning, 0, 0);
      m.logMsg(22017, inserts({kSvcVersion}));
      if (options.onReady) options.onReady(m);
      run.loop();
    }
    run.shutdown();
    // Returns only when the exec failed.
    if (m.selfRestart && !m.arguments.empty()) ExecSelfRestart(m);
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
