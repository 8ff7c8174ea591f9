// The peer credentials of sys::getPeerCredentials (socket.h): SO_PEERCRED for
// Unix-domain sockets; for TCP the owner of the mirror socket in the kernel's
// socket table, asked for by its exact address pair over sock_diag netlink,
// else (a unit or container that refuses netlink, a kernel without
// inet_diag) found in /proc/net/tcp and tcp6 (socket_table.h). Only a socket
// of this host has that pair there, whatever address of the host it uses: a
// peer elsewhere has none, and the kernel's answer says so.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <initializer_list>

#include "agent/base/socket.h"
#include "agent/base/socket_table.h"
#include "platform/errors.h"

namespace sys {
namespace {

bool endpointOf(const sockaddr_storage& s, TcpEndpoint& out) {
  if (s.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(s);
    out = tcpEndpoint(AF_INET, &a.sin_addr, a.sin_port);
    return true;
  }
  if (s.ss_family != AF_INET6) return false;
  const auto& a = reinterpret_cast<const sockaddr_in6&>(s);
  out = tcpEndpoint(AF_INET6, &a.sin6_addr, a.sin6_port);
  return true;
}

std::size_t addressLength(int family) { return family == AF_INET ? 4 : 16; }

void putAddress(__be32 (&field)[4], const TcpEndpoint& e) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, e.address, addressLength(e.family));
}

// Sends `request` (a netlink message of `size` bytes) to the kernel and
// receives its answer, numbered `sequence`, into `answer`: the kernel answers
// within the send, so the receive never waits; an answer to an earlier
// question (of a call that gave up) is passed over. Null, with `error` set,
// when the socket should not be asked again.
const nlmsghdr* askKernel(int fd, const void* request, std::size_t size, std::uint32_t sequence,
                          unsigned char (&answer)[8192], int& error) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = ::sendto(fd, request, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(size)) {
    error = n < 0 ? errno : EIO;
    return nullptr;
  }
  for (;;) {
    do {
      n = ::recv(fd, answer, sizeof answer, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      error = errno;  // no answer, or answers lost (ENOBUFS): a fresh socket next time
      return nullptr;
    }
    const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
    if (!NLMSG_OK(h, static_cast<int>(n))) {
      error = EIO;
      return nullptr;
    }
    if (h->nlmsg_seq == sequence) return h;
  }
}

// A question about TCP sockets of the family.
struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};
DiagRequest diagRequest(int family, std::uint16_t flags, std::uint32_t sequence) {
  DiagRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = flags;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = static_cast<__u8>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  return message;
}

// 0 when the kernel answers questions about TCP sockets on `fd`; else why
// not. A kernel without inet_diag answers a question about one socket as
// it answers one about a socket that is not there; a listing of no state
// tells the two apart at once (its end, or the error).
int tcpDiagRefusal(int fd, std::uint32_t sequence) {
  const DiagRequest message = diagRequest(AF_INET, NLM_F_REQUEST | NLM_F_DUMP, sequence);
  alignas(nlmsghdr) unsigned char answer[8192];
  int error = 0;
  const nlmsghdr* h = askKernel(fd, &message, sizeof message, sequence, answer, error);
  if (h == nullptr) return error;
  return sockDiagListingRefusal(h, h->nlmsg_len);
}

// The owner of the socket whose local end is `peer` and whose remote end is
// `self`: one exact lookup in the kernel's TCP table over the netlink socket
// `fd`, the question numbered `sequence`. False, with `error` set when the
// socket should not be asked again, when no socket of this host has that
// pair: a peer elsewhere has no mirror in this host's table.
bool tcpOwner(int fd, std::uint32_t sequence, const TcpEndpoint& self, const TcpEndpoint& peer,
              uid_t& uid, int& error) {
  DiagRequest message = diagRequest(self.family, NLM_F_REQUEST, sequence);
  inet_diag_req_v2& r = message.request;
  r.idiag_states = ~0u;
  r.id.idiag_sport = peer.port;
  r.id.idiag_dport = self.port;
  putAddress(r.id.idiag_src, peer);
  putAddress(r.id.idiag_dst, self);
  r.id.idiag_cookie[0] = r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  alignas(nlmsghdr) unsigned char answer[8192];
  const nlmsghdr* h = askKernel(fd, &message, sizeof message, sequence, answer, error);
  if (h == nullptr) return false;
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return false;  // NLMSG_ERROR: no such socket
  }
  const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  // The lookup may fall back to a listener: take only the exact mirror. A
  // dual-stack socket of the peer shows its IPv4 addresses mapped. A mirror
  // that no process holds any more (inode 0: closed, the kernel finishing
  // it, in FIN_WAIT2 often as a time-wait entry that shows uid 0) has no
  // owner to name.
  if (!isConnectedTcpState(m->idiag_state) || m->idiag_inode == 0 ||
      !(tcpEndpoint(m->idiag_family, m->id.idiag_src, m->id.idiag_sport) == peer) ||
      !(tcpEndpoint(m->idiag_family, m->id.idiag_dst, m->id.idiag_dport) == self)) {
    return false;
  }
  uid = static_cast<uid_t>(m->idiag_uid);
  return true;
}

// The two ends of a TCP socket, when it is one and connected, and the
// peer's address as the kernel gives it.
bool tcpEnds(int socket, TcpEndpoint& self, TcpEndpoint& peer, sockaddr_storage& remote) {
  int protocol = 0;
  socklen_t length = sizeof protocol;
  if (::getsockopt(socket, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0 ||
      protocol != IPPROTO_TCP) {
    return false;
  }
  sockaddr_storage local{};
  socklen_t localLength = sizeof local, remoteLength = sizeof remote;
  return ::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
         ::getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &remoteLength) == 0 &&
         endpointOf(local, self) && endpointOf(remote, peer) && self.family == peer.family;
}

// SO_PEERCRED of a Unix-domain socket; 0 when it is one and named its peer,
// 1 when it is no Unix-domain socket, -1 when it cannot tell.
int unixPeer(int socket, PeerCredentials& out) {
  int domain = 0;
  socklen_t length = sizeof domain;
  if (::getsockopt(socket, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) return -1;
  if (domain == AF_INET || domain == AF_INET6) return 1;
  if (domain != AF_UNIX) return -1;
  ucred cred{};
  length = sizeof cred;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return -1;
  if (cred.uid == static_cast<uid_t>(-1)) return -1;  // not connected
  out.pid = cred.pid;
  out.uid = cred.uid;
  out.gid = cred.gid;
  return 0;
}

// isAddressOfThisHost (socket.h) of an address as the kernel gives it.
bool addressOfThisHost(const sockaddr_storage& a) {
  TcpEndpoint e;
  if (!endpointOf(a, e)) return false;
  if (e.family == AF_INET && e.address[0] == 127) return true;
  if (e.family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(reinterpret_cast<const in6_addr*>(e.address))) {
    return true;
  }
  // The kernel routes an address of its own to itself: a datagram socket
  // connected there takes that very address for its own end (another host's
  // gets an address of the interface towards it). No packet is sent.
  sockaddr_storage target{};
  socklen_t length = 0;
  if (e.family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(target);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(9);
    std::memcpy(&v4.sin_addr, e.address, 4);
    length = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(target);
    v6 = reinterpret_cast<const sockaddr_in6&>(a);  // its scope (a link-local address)
    v6.sin6_port = htons(9);
    length = sizeof v6;
  }
  const int probe = ::socket(e.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  sockaddr_storage own{};
  socklen_t ownLength = sizeof own;
  TcpEndpoint ownEnd;
  const bool local = ::connect(probe, reinterpret_cast<sockaddr*>(&target), length) == 0 &&
                     ::getsockname(probe, reinterpret_cast<sockaddr*>(&own), &ownLength) == 0 &&
                     endpointOf(own, ownEnd) && ownEnd.family == e.family &&
                     std::memcmp(ownEnd.address, e.address, sizeof e.address) == 0;
  ::close(probe);
  return local;
}

// The listeners of `port` (host order) of the family, added to `out`, from
// one listing over the netlink socket `fd`: the kernel walks its listen
// table for that port alone. False when the listing was refused or broke
// off (the table's files answer then).
bool listenersOverNetlink(int fd, int family, std::uint16_t port, std::uint32_t sequence,
                          std::vector<TableSocket>& out) {
  DiagRequest message = diagRequest(family, NLM_F_REQUEST | NLM_F_DUMP, sequence);
  message.request.idiag_states = 1u << ::TCP_LISTEN;
  message.request.id.idiag_sport = htons(port);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof message)) return false;
  alignas(nlmsghdr) unsigned char answer[16384];
  for (;;) {
    // The kernel fills each part within the receive; the wait only bounds it.
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 2000) != 1) return false;
    do {
      n = ::recv(fd, answer, sizeof answer, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    int left = static_cast<int>(n);
    for (const auto* h = reinterpret_cast<const nlmsghdr*>(answer); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != sequence) continue;
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return false;  // NLMSG_ERROR: refused
      }
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->idiag_state != ::TCP_LISTEN || m->id.idiag_sport != htons(port) ||
          out.size() >= kMaxListeners) {
        continue;
      }
      TableSocket s;
      s.local = tcpEndpoint(m->idiag_family, m->id.idiag_src, m->id.idiag_sport);
      s.remote = tcpEndpoint(m->idiag_family, m->id.idiag_dst, m->id.idiag_dport);
      s.state = m->idiag_state;
      s.uid = static_cast<uid_t>(m->idiag_uid);
      s.inode = m->idiag_inode;
      out.push_back(s);
    }
  }
}

// Errors that pass: the same question may be answered later.
bool passingNetlinkError(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

int listPortListeners(std::uint16_t port, std::vector<TableSocket>& out) {
  out.clear();
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd >= 0) {
    std::uint32_t sequence = 0;
    bool listed = true;
    for (const int family : {AF_INET, AF_INET6}) {
      listed = listed && listenersOverNetlink(fd, family, port, ++sequence, out);
    }
    ::close(fd);
    if (listed) return 0;
    out.clear();
  }
  return readTableListeners(port, out);
}

int sockDiagListingRefusal(const void* answer, std::size_t length) {
  const auto* h = static_cast<const nlmsghdr*>(answer);
  if (length > INT_MAX || !NLMSG_OK(h, static_cast<int>(length))) return EPROTO;
  if (h->nlmsg_type == NLMSG_DONE) return 0;
  if (h->nlmsg_type != NLMSG_ERROR || h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
  // An error is a negative errno; any other number (INT_MIN, which has no
  // positive counterpart, included) is no answer.
  int code = 0;
  std::memcpy(&code, NLMSG_DATA(h), sizeof code);
  return code < 0 && code > -4096 ? -code : EPROTO;
}

PeerCredentialsReader::PeerCredentialsReader(unsigned sources)
    : sources_(sources), table_(std::make_unique<SocketTable>()) {}

PeerCredentialsReader::PeerCredentialsReader(unsigned sources, std::unique_ptr<TableInput> table)
    : sources_(sources), table_(std::make_unique<SocketTable>()), tableInput_(std::move(table)) {}

int PeerCredentialsReader::readTable(std::uint16_t port) {
  return tableInput_ != nullptr ? table_->read(port, *tableInput_) : table_->read(port);
}

PeerCredentialsReader::~PeerCredentialsReader() {
  if (netlink_ >= 0) ::close(netlink_);
}

bool PeerCredentialsReader::openNetlink() {
  if ((sources_ & kNetlink) == 0) {
    netlinkError_ = EPERM;
    return false;
  }
  if (netlink_ >= 0) return true;
  if (netlinkRefused_) return false;
  netlink_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  netlinkError_ = netlink_ < 0 ? errno : tcpDiagRefusal(netlink_, ++sequence_);
  if (netlinkError_ == 0) return true;
  if (netlink_ >= 0) ::close(netlink_);
  netlink_ = -1;
  netlinkRefused_ = !passingNetlinkError(netlinkError_);
  return false;
}

PeerCredentialsReader::Answer PeerCredentialsReader::askNetlink(const TcpEndpoint& self,
                                                                const TcpEndpoint& peer,
                                                                uid_t& uid) {
  if (!openNetlink()) return Answer::kCannotTell;
  int error = 0;
  if (tcpOwner(netlink_, ++sequence_, self, peer, uid, error)) return Answer::kOwner;
  if (error == 0) return Answer::kNoOwner;
  ::close(netlink_);
  netlink_ = -1;
  return Answer::kCannotTell;
}

PeerCredentialsReader::Answer PeerCredentialsReader::askTable(int socket, const TcpEndpoint& self,
                                                              const TcpEndpoint& peer, uid_t& uid) {
  if ((sources_ & kSocketTable) == 0) return Answer::kCannotTell;
  struct stat own {};
  if (::fstat(socket, &own) != 0) return Answer::kCannotTell;
  // The kernel writes the table bucket by bucket, not at one instant: a
  // read shows a peer's socket as it is only when it began after the
  // peer's connect, which was done before our end was made. A read answers
  // the links whose own ends it shows, accepted (our inode) or still
  // waiting in the queue (no inode yet): a peer's socket it shows connected
  // and held names their owner; that there is none counts when their own
  // ends were there in the read before too. Else the link gets a read of
  // its own. One read thus answers every link queued before it. A waiting
  // end is taken once: another socket with the same ends later is another
  // link, whose peer's socket may be another's (a link that left the queue
  // unasked, reset, drops the table: see read()).
  const auto sameLink = [&](const TableSocket* end) {
    return end != nullptr && (end->inode == own.st_ino || end->inode == 0);
  };
  const auto ownEnd = [&]() -> TableSocket* {
    TableSocket* ours = table_->find(self, peer);
    return table_->port() == self.port && sameLink(ours) ? ours : nullptr;
  };
  const auto heldMirror = [&]() -> const TableSocket* {
    const TableSocket* mirror = table_->find(peer, self);
    return mirror != nullptr && mirror->inode != 0 ? mirror : nullptr;
  };
  TableSocket* ours = ownEnd();
  const TableSocket* mirror = ours != nullptr ? heldMirror() : nullptr;
  const bool answered =
      ours != nullptr && (mirror != nullptr || sameLink(table_->findBefore(self, peer)));
  if (!answered) {
    // Our own end missing from a table read now: the table does not show
    // this host's sockets (another network namespace's).
    if (readTable(self.port) != 0 || (ours = ownEnd()) == nullptr) return Answer::kCannotTell;
    mirror = heldMirror();
  }
  ours->inode = own.st_ino;
  // No mirror, or one that no process holds any more (closed before the
  // accept): no owner to name.
  if (mirror == nullptr) return Answer::kNoOwner;
  uid = mirror->uid;
  return Answer::kOwner;
}

bool PeerCredentialsReader::read(int socket, PeerCredentials& out) {
  const int unix = unixPeer(socket, out);
  if (unix <= 0) return unix == 0;
  TcpEndpoint self, peer;
  sockaddr_storage remote{};
  if (!tcpEnds(socket, self, peer, remote)) {
    // A link reset while it waited to be accepted: what the table showed of
    // its ends is no one's any more, and another link may take them.
    table_->forget();
    return false;
  }
  uid_t uid = 0;
  Answer answer = askNetlink(self, peer, uid);
  // A peer at no address of this host has no socket in its table.
  if (answer == Answer::kCannotTell && addressOfThisHost(remote)) {
    answer = askTable(socket, self, peer, uid);
  }
  if (answer != Answer::kOwner) return false;
  out = PeerCredentials();
  out.uid = uid;
  return true;
}

unsigned PeerCredentialsReader::usable(int& netlinkError, int& tableError) {
  netlinkError = tableError = 0;
  if (openNetlink()) return kNetlink;
  netlinkError = netlinkError_;
  if ((sources_ & kSocketTable) == 0) {
    tableError = EPERM;
    return 0;
  }
  tableError = readTable(0);
  if (tableError == 0) tableError = tableNamesUs();
  return tableError == 0 ? static_cast<unsigned>(kSocketTable) : 0u;
}

// A table that reads may still be of another network namespace (a /proc
// that is not this process's): it names no peer here then. A loopback link
// of our own, asked for as every link is, must come back as ours. 0 when
// it does, else kTableNotOurs or kTableUnproven.
int PeerCredentialsReader::tableNamesUs() {
  const auto close = [](std::initializer_list<int> fds) {
    for (const int fd : fds)
      if (fd >= 0) ::close(fd);
  };
  for (const int family : {AF_INET, AF_INET6}) {
    sockaddr_storage at{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(at);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof v4;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(at);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      length = sizeof v6;
    }
    const int listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_storage own{};
    socklen_t ownLength = sizeof own;
    TcpEndpoint clientEnd;
    int accepted = -1;
    if (listener >= 0 && client >= 0 &&
        ::bind(listener, reinterpret_cast<sockaddr*>(&at), length) == 0 &&
        ::listen(listener, 4) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length) == 0 &&
        (::connect(client, reinterpret_cast<sockaddr*>(&at), length) == 0 ||
         errno == EINPROGRESS) &&
        ::getsockname(client, reinterpret_cast<sockaddr*>(&own), &ownLength) == 0 &&
        endpointOf(own, clientEnd)) {
      // Loopback completes the connect at once; the wait only bounds it.
      // Another's connect that reached the listener first is closed unasked.
      for (int turn = 0; accepted < 0 && turn < 16; ++turn) {
        pollfd ready{listener, POLLIN, 0};
        if (::poll(&ready, 1, 5000) != 1) break;
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const int fd =
            ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &fromLength, SOCK_CLOEXEC);
        if (fd < 0) continue;
        TcpEndpoint fromEnd;
        if (endpointOf(from, fromEnd) && fromEnd == clientEnd) {
          accepted = fd;
        } else {
          ::close(fd);
        }
      }
    }
    if (accepted < 0) {
      close({listener, client});
      continue;
    }
    TcpEndpoint self, peer;
    sockaddr_storage remote{};
    uid_t uid = 0;
    const bool named = tcpEnds(accepted, self, peer, remote) &&
                       askTable(accepted, self, peer, uid) == Answer::kOwner && uid == ::geteuid();
    close({listener, client, accepted});
    // What the probe showed is no one's link.
    table_->forget();
    return named ? 0 : kTableNotOurs;
  }
  return kTableUnproven;
}

std::string PeerCredentialsReader::describeSourceError(int error) {
  if (error == kTableNotOurs)
    return "they do not show this agent's own loopback link: another network namespace's";
  if (error == kTableUnproven) return "no loopback link can be made to check them";
  return platform::describeErrno(error);
}

std::uint32_t PeerCredentialsReader::tableReads() const noexcept { return table_->reads(); }

bool getPeerCredentials(int socket, PeerCredentials& out) {
  PeerCredentialsReader reader;
  return reader.read(socket, out);
}

bool isAddressOfThisHost(const net::InetAddress& address) {
  sockaddr_storage a{};
  std::memcpy(&a, address.sockAddr(), std::min<std::size_t>(address.sockAddrLength(), sizeof a));
  return addressOfThisHost(a);
}

}  // namespace sys
