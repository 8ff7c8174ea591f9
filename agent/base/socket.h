// TCP sockets of the agent: create, connect, options, addresses and close, and
// the socket side of sys::descriptor (socketRead, socketWrite, socketClose),
// through which io_read and io_write serve sockets. A socket is a plain
// system handle (int, -1 when none), opened close-on-exec; its owner closes it.
//
// Failures throw sys::IOException with the system's socket code (10035,
// 10054, 10061, ...) and no source. Sends never raise SIGPIPE: writing to a
// closed peer is an IOException (10054), not the end of the process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "agent/base/descriptor.h"
#include "agent/base/inet_address.h"
#include "agent/base/socket_table.h"

namespace net {

// On an IPv6 socket, when both stacks exist: IPV6_V6ONLY := the stacks' IPv6-only switch.
void applyIPv6Only(int socket);

}  // namespace net

namespace sys {

// A blocking TCP socket connected to the address (normalised first; the
// socket is of its family). The socket is closed again when the connect fails.
int openSocket(const net::InetAddress& address);
// Connects to the address (a copy, normalised). True when connected; false
// when a non-blocking connect is in progress (the socket turns writable when
// it ends; SO_ERROR then tells how).
bool connect(int socket, const net::InetAddress& address);

// getpeername / getsockname as an address (an IPv4 one normalised) with an
// empty host name.
net::InetAddress getRemoteAddress(int socket);
net::InetAddress getLocalAddress(int socket);

// SOL_SOCKET options as 32-bit integers.
int getSocketOption(int socket, int option);
void setSocketOption(int socket, int option, int value);
// IPPROTO_TCP options as 32-bit integers: TCP_NODELAY, and the keep-alive
// time, interval and count (TCP_KEEPIDLE, TCP_KEEPINTVL in seconds, TCP_KEEPCNT)
// that apply once SO_KEEPALIVE is on.
int getTcpOption(int socket, int option);
void setTcpOption(int socket, int option, int value);
// The bytes a receive would take now (FIONREAD).
int availableBytes(int socket);
// Ends both directions of the link (the peer reads end of file); the handle
// stays open until closed.
void shutdownSocket(int socket);

// Who holds the other end of a link, as the kernel tells it.
struct PeerCredentials {
  pid_t pid = 0;                       // 0 when the kernel does not tell (TCP)
  uid_t uid = static_cast<uid_t>(-1);  // the owner of the peer's socket
  gid_t gid = static_cast<gid_t>(-1);  // -1 when the kernel does not tell (TCP)
};
// The peer of a Unix-domain socket (SO_PEERCRED: the process that connected
// or made the pair), or of a TCP link whose other end is a socket on this
// host (a loopback address or one of the host's own): the owner of that
// socket from the kernel's socket table (sock_diag over netlink, else
// /proc/net/tcp and tcp6). False when the kernel cannot name the owner (a
// remote peer, a socket that is gone, a table that cannot be read); callers
// refuse what needs it then, and never take such a peer for root.
bool getPeerCredentials(int socket, PeerCredentials& out);
// The same for an accept loop that asks for every link it takes: one netlink
// socket kept open (a socket made per question costs more than the
// question), and where netlink cannot be used, one read of the /proc table
// for every link that was queued before it (a read per link would make a
// flood of queued connects cost its square). One owner thread; the netlink
// descriptor is opened at the first question that needs it and closed with
// the reader.
inline constexpr std::uint32_t kTableReadsPerBatch = 2;
class PeerCredentialsReader {
 public:
  // The sources of a TCP peer's owner, asked in this order.
  enum Source : unsigned { kNetlink = 1, kSocketTable = 2 };
  explicit PeerCredentialsReader(unsigned sources = kNetlink | kSocketTable);
  // The same with the table read from `table` instead of the kernel's files.
  PeerCredentialsReader(unsigned sources, std::unique_ptr<TableInput> table);
  ~PeerCredentialsReader();
  PeerCredentialsReader(const PeerCredentialsReader&) = delete;
  PeerCredentialsReader& operator=(const PeerCredentialsReader&) = delete;
  // Every link accepted is asked for (one that is gone included), so that
  // what a read showed of a link waiting in the queue is taken by that
  // link alone.
  bool read(int socket, PeerCredentials& out);
  // The source that names a local peer's owner now, as read() would ask it
  // (kNetlink, kSocketTable, or 0 for none), with the errno of each source
  // that cannot be used (0 for one not tried): for the line at start. The
  // table counts only when read() names this process as the owner of a
  // link of its own over loopback: a table that reads may be another
  // network namespace's (kTableNotOurs then; kTableUnproven when no such
  // link can be made).
  static constexpr int kTableNotOurs = -1;
  static constexpr int kTableUnproven = -2;
  unsigned usable(int& netlinkError, int& tableError);
  // What a source's error from usable() means, for a line: the errno's
  // name and text, or why a table that reads names no one here.
  static std::string describeSourceError(int error);
  // Reads of the /proc table so far: an accept loop ends its batch after
  // kTableReadsPerBatch of them (the rest of the queue waits for the next
  // turn), so that links trickling in cost one read each at most twice a turn.
  std::uint32_t tableReads() const noexcept;

 private:
  enum class Answer { kOwner, kNoOwner, kCannotTell };
  bool openNetlink();
  Answer askNetlink(const TcpEndpoint& self, const TcpEndpoint& peer, uid_t& uid);
  Answer askTable(int socket, const TcpEndpoint& self, const TcpEndpoint& peer, uid_t& uid);
  int readTable(std::uint16_t port);
  int tableNamesUs();

  unsigned sources_;
  int netlink_ = -1;
  int netlinkError_ = 0;         // why the last open failed
  bool netlinkRefused_ = false;  // for good: the table answers from then on
  std::uint32_t sequence_ = 0;
  std::unique_ptr<SocketTable> table_;
  std::unique_ptr<TableInput> tableInput_;  // null: the kernel's files
};
// What the kernel's first answer (`length` bytes) to a listing of its TCP
// sockets over sock_diag says: 0 when it lists them, else the errno it
// refuses with (EPROTO for an answer that is none, or an error number out of
// the errno range).
int sockDiagListingRefusal(const void* answer, std::size_t length);
// True when `address` is one of this host's (a loopback address, any of
// 127.0.0.0/8, or an address of one of its interfaces), as the kernel's
// routes tell it: a peer there is a socket of this host, whether or not its
// owner could be named.
bool isAddressOfThisHost(const net::InetAddress& address);
// Blocking or non-blocking mode (the FIONBIO switch of other systems).
void configureBlocking(int socket, bool blocking);

// Nothing for -1; closes, and the handle becomes -1 in any case.
void closeSocket(int& socket);
// Throws IOException for errno as a socket error.
[[noreturn]] void throwLastError();

// A socket descriptor over the handle: the three socket operations, a zeroed state.
descriptor socketDescriptor(int socket) noexcept;

// One receive: the bytes received (0 when the peer closed), or -1 with the
// last error set (10035 when nothing is there on a non-blocking socket).
std::int64_t socketRead(descriptor& d, void* buffer, std::size_t length, IOState* state);
// One send: the bytes sent (a non-blocking socket may take fewer), or -1.
std::int64_t socketWrite(descriptor& d, void* buffer, std::size_t length, IOState* state);
// Closes the handle: 0, or -1 with the last error set.
std::int64_t socketClose(descriptor& d, void* buffer, std::size_t length, IOState* state);

}  // namespace sys
