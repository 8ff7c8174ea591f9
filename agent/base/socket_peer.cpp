// The peer credentials of sys::getPeerCredentials (socket.h): SO_PEERCRED for
// Unix-domain sockets; for TCP the owner of the mirror socket in the kernel's
// socket table, asked for by its exact address pair over sock_diag netlink.
// Only a socket of this host has that pair there, whatever address of the
// host it uses: a peer elsewhere has none, and the kernel's answer says so.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/base/socket.h"

namespace sys {
namespace {

// An endpoint as the socket table keys it: family, address bytes (4 or 16,
// the rest zero) and port in network byte order. IPv4-mapped IPv6 addresses
// are taken as IPv4: the kernel keeps such links in its IPv4 table.
struct Endpoint {
  int family = 0;
  unsigned char address[16] = {};
  std::uint16_t port = 0;
};

// Family, address bytes and port as they come; a mapped IPv6 address as IPv4.
Endpoint endpointFrom(int family, const void* address, std::uint16_t port) {
  Endpoint e;
  e.port = port;
  const auto* bytes = static_cast<const unsigned char*>(address);
  if (family == AF_INET) {
    e.family = AF_INET;
    std::memcpy(e.address, bytes, 4);
  } else if (IN6_IS_ADDR_V4MAPPED(static_cast<const in6_addr*>(address))) {
    e.family = AF_INET;
    std::memcpy(e.address, bytes + 12, 4);
  } else {
    e.family = AF_INET6;
    std::memcpy(e.address, bytes, 16);
  }
  return e;
}

bool endpointOf(const sockaddr_storage& s, Endpoint& out) {
  if (s.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(s);
    out = endpointFrom(AF_INET, &a.sin_addr, a.sin_port);
    return true;
  }
  if (s.ss_family != AF_INET6) return false;
  const auto& a = reinterpret_cast<const sockaddr_in6&>(s);
  out = endpointFrom(AF_INET6, &a.sin6_addr, a.sin6_port);
  return true;
}

bool operator==(const Endpoint& a, const Endpoint& b) {
  return a.family == b.family && a.port == b.port &&
         std::memcmp(a.address, b.address, sizeof a.address) == 0;
}

std::size_t addressLength(int family) { return family == AF_INET ? 4 : 16; }

// States of a full socket, which carries its owner. A listener, a socket in
// TIME_WAIT and a pending request are no peer of ours (and report uid 0).
// The kernel's numbering (<netinet/tcp.h>, global), not sys::TcpState's.
bool isConnectedState(unsigned state) {
  switch (state) {
    case ::TCP_ESTABLISHED:
    case ::TCP_FIN_WAIT1:
    case ::TCP_FIN_WAIT2:
    case ::TCP_CLOSE_WAIT:
    case ::TCP_LAST_ACK:
    case ::TCP_CLOSING:
      return true;
    default:
      return false;
  }
}

void putAddress(__be32 (&field)[4], const Endpoint& e) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, e.address, addressLength(e.family));
}

// The owner of the socket whose local end is `peer` and whose remote end is
// `self`: one exact lookup in the kernel's TCP table over the netlink socket
// `fd`, the question numbered `sequence`. The kernel answers within the send,
// so the receive never waits; an answer to an earlier question (of a call
// that gave up) is passed over. False, with `broken` set when the socket
// should not be asked again, when no socket of this host has that pair: a
// peer elsewhere has no mirror in this host's table.
bool tcpOwner(int fd, std::uint32_t sequence, const Endpoint& self, const Endpoint& peer,
              uid_t& uid, bool& broken) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence;
  inet_diag_req_v2& r = message.request;
  r.sdiag_family = static_cast<__u8>(self.family);
  r.sdiag_protocol = IPPROTO_TCP;
  r.idiag_states = ~0u;
  r.id.idiag_sport = peer.port;
  r.id.idiag_dport = self.port;
  putAddress(r.id.idiag_src, peer);
  putAddress(r.id.idiag_dst, self);
  r.id.idiag_cookie[0] = r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = ::sendto(fd, &message, sizeof message, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof message)) {
    broken = true;
    return false;
  }

  alignas(nlmsghdr) unsigned char answer[8192];
  const nlmsghdr* h = nullptr;
  for (;;) {
    do {
      n = ::recv(fd, answer, sizeof answer, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      broken = true;  // no answer, or answers lost (ENOBUFS): a fresh socket next time
      return false;
    }
    h = reinterpret_cast<const nlmsghdr*>(answer);
    if (!NLMSG_OK(h, static_cast<int>(n))) {
      broken = true;
      return false;
    }
    if (h->nlmsg_seq == sequence) break;
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return false;  // NLMSG_ERROR: no such socket
  }
  const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  // The lookup may fall back to a listener: take only the exact mirror. A
  // dual-stack socket of the peer shows its IPv4 addresses mapped. A mirror
  // that no process holds any more (inode 0: closed, the kernel finishing
  // it, in FIN_WAIT2 often as a time-wait entry that shows uid 0) has no
  // owner to name.
  if (!isConnectedState(m->idiag_state) || m->idiag_inode == 0 ||
      !(endpointFrom(m->idiag_family, m->id.idiag_src, m->id.idiag_sport) == peer) ||
      !(endpointFrom(m->idiag_family, m->id.idiag_dst, m->id.idiag_dport) == self)) {
    return false;
  }
  uid = static_cast<uid_t>(m->idiag_uid);
  return true;
}

// The two ends of a TCP socket, when it is one and connected.
bool tcpEnds(int socket, Endpoint& self, Endpoint& peer) {
  int protocol = 0;
  socklen_t length = sizeof protocol;
  if (::getsockopt(socket, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0 ||
      protocol != IPPROTO_TCP) {
    return false;
  }
  sockaddr_storage local{}, remote{};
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

}  // namespace

PeerCredentialsReader::~PeerCredentialsReader() {
  if (netlink_ >= 0) ::close(netlink_);
}

bool PeerCredentialsReader::read(int socket, PeerCredentials& out) {
  const int unix = unixPeer(socket, out);
  if (unix <= 0) return unix == 0;
  Endpoint self, peer;
  if (!tcpEnds(socket, self, peer)) return false;
  if (netlink_ < 0) {
    netlink_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (netlink_ < 0) return false;
  }
  uid_t uid = 0;
  bool broken = false;
  const bool found = tcpOwner(netlink_, ++sequence_, self, peer, uid, broken);
  if (broken) {
    ::close(netlink_);
    netlink_ = -1;
  }
  if (!found) return false;
  out = PeerCredentials();
  out.uid = uid;
  return true;
}

bool getPeerCredentials(int socket, PeerCredentials& out) {
  PeerCredentialsReader reader;
  return reader.read(socket, out);
}

}  // namespace sys
