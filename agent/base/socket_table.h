// The kernel's TCP socket table as /proc/net/tcp and /proc/net/tcp6 show it:
// the second source of a local peer's owner (socket_peer.cpp), for hosts and
// units where the table cannot be asked over netlink. A line names a socket's
// two ends, its state, its owner and its inode (0 when no process holds it).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace sys {

// An end of a TCP socket as the kernel's tables key it: family, address
// bytes (4 or 16, the rest zero) and port in network byte order. An
// IPv4-mapped IPv6 address is taken as IPv4: a dual-stack socket's link over
// IPv4 is the same link.
struct TcpEndpoint {
  int family = 0;
  unsigned char address[16] = {};
  std::uint16_t port = 0;
};
// Family (AF_INET, AF_INET6), address bytes and port as they come; a mapped
// IPv6 address as IPv4.
TcpEndpoint tcpEndpoint(int family, const void* address, std::uint16_t port);
bool operator==(const TcpEndpoint& a, const TcpEndpoint& b);

// States of a full socket, which carries its owner. A listener, a socket in
// TIME_WAIT and a pending request are no peer of ours (and show uid 0).
bool isConnectedTcpState(unsigned state);

// One socket of the table.
struct TableSocket {
  TcpEndpoint local;
  TcpEndpoint remote;
  unsigned state = 0;
  uid_t uid = 0;
  std::uint64_t inode = 0;
};

// One line of either file, without its line end: false for the header, a
// line longer than kMaxTableLine and anything not in the kernel's layout.
inline constexpr std::size_t kMaxTableLine = 512;
bool parseTableLine(std::string_view line, TableSocket& out);

// The files, in the order they are read; an IPv4 link may sit in either
// (a dual-stack socket's is in the second). A kernel without IPv6 has no
// second file.
inline constexpr const char* kTableFiles[2] = {"/proc/net/tcp", "/proc/net/tcp6"};

// Where a read of the table takes its bytes: the kernel's files, or (tests,
// fuzzing) bytes handed over in pieces of any size, through the same reader.
class TableInput {
 public:
  virtual ~TableInput() = default;
  // Opens kTableFiles[file]: 0, or the errno (ENOENT: a kernel without it).
  virtual int open(std::size_t file) = 0;
  // Up to `room` more bytes of the open file: how many, 0 at its end, or -1
  // with errno set.
  virtual long read(char* buffer, std::size_t room) = 0;
  virtual void close() = 0;
};

// What the last read of the table kept, and the read before it: the
// connected sockets that have a given port at either end (the links of one
// listen port, both their ends), at most kMaxKept of them. One owner thread.
class SocketTable {
 public:
  static constexpr std::size_t kMaxKept = 65536;
  // Reads both files anew: 0, or the errno of the first file that could
  // not be read (nothing is kept then).
  int read(std::uint16_t port);
  // The same from `input`.
  int read(std::uint16_t port, TableInput& input);
  // Keeps nothing (as before the first read).
  void forget();
  // The kept socket with these ends; null when none.
  TableSocket* find(const TcpEndpoint& local, const TcpEndpoint& remote);
  // The same in the read before the last (of the same port).
  const TableSocket* findBefore(const TcpEndpoint& local, const TcpEndpoint& remote) const;
  // The port of the last read; 0 when nothing is kept.
  std::uint16_t port() const noexcept { return port_; }
  // Reads so far, failed ones included.
  std::uint32_t reads() const noexcept { return reads_; }

 private:
  int readFile(TableInput& input, std::size_t file);
  std::vector<TableSocket> kept_;
  std::vector<TableSocket> before_;  // the read before, sorted alike
  std::uint16_t port_ = 0;
  std::uint32_t reads_ = 0;
};

// The listening sockets whose local port is `port` (host byte order):
// 0 and at most kMaxListeners of them, else the errno of a file that could
// not be read (none kept). From `input` when given, else the kernel's
// files.
inline constexpr std::size_t kMaxListeners = 256;
int readTableListeners(std::uint16_t port, std::vector<TableSocket>& out,
                       TableInput* input = nullptr);
// The same, asked over sock_diag netlink first (only the listeners of the
// port come back), the kernel's files where netlink is refused.
int listPortListeners(std::uint16_t port, std::vector<TableSocket>& out);

}  // namespace sys
