// The second source of a local peer's owner, /proc/net/tcp and tcp6: its
// lines as the kernel writes them, tables fed to the reader (larger than its
// buffer, in pieces of any size, sockets on a link's ends that are no full
// socket, another network namespace's), and its answers against the
// kernel's own over netlink for real loopback links (IPv4, IPv6,
// IPv4-mapped, sockets of other owners, a peer closed before the accept),
// read once for a batch of queued links; and which addresses are this
// host's.
#include "agent/base/socket_table.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/base/inet_address.h"
#include "agent/base/socket.h"

namespace {

using sys::PeerCredentialsReader;

constexpr uid_t kHim = 54321;
constexpr uid_t kOther = 54322;

// Lines as the kernel of a little-endian host writes them (each 32-bit word
// of an address as the number it is in memory).
TEST(SocketTable, ReadsTheKernelsLayout) {
  if constexpr (std::endian::native != std::endian::little) {
    GTEST_SKIP() << "the lines below are a little-endian host's";
  }
  const std::string tail = " 1 0000000000000000 20 4 30 10 -1";
  const struct {
    const char* what;
    std::string line;
    bool parsed;
    const char* local = nullptr;  // address text, port
    int localPort = 0;
    const char* remote = nullptr;
    int remotePort = 0;
    unsigned state = 0;
    uid_t uid = 0;
    std::uint64_t inode = 0;
  } cases[] = {
      {"an IPv4 link",
       "   3: 0100007F:1F90 0200007F:A2C4 01 00000000:00000000 00:00000000 00000000  1000        "
       "0 123456" +
           tail,
       true, "127.0.0.1", 8080, "127.0.0.2", 41668, TCP_ESTABLISHED, 1000, 123456},
      {"an IPv6 link",
       "   0: 00000000000000000000000001000000:0016 B80D0120000000000000000001000000:C001 08 "
       "00000000:00000000 00:00000000 00000000 54321        0 99" +
           tail,
       true, "::1", 22, "2001:db8::1", 49153, TCP_CLOSE_WAIT, 54321, 99},
      {"an IPv4-mapped end",
       "  12: 0000000000000000FFFF00000100007F:1F90 0000000000000000FFFF00000100007F:0050 01 "
       "00000000:00000000 00:00000000 00000000     0        0 7" +
           tail,
       true, "127.0.0.1", 8080, "127.0.0.1", 80, TCP_ESTABLISHED, 0, 7},
      {"a time-wait entry",
       " 345: 0100007F:1F90 0100007F:A2C4 06 00000000:00000000 03:00001770 00000000     0        "
       "0 0 3 0000000000000000",
       true, "127.0.0.1", 8080, "127.0.0.1", 41668, TCP_TIME_WAIT, 0, 0},
      {"lower-case digits, the last field the inode",
       "1: 0100007f:1f90 0100007f:a2c4 01 0:0 0:0 0 65534 0 18446744073709551615", true,
       "127.0.0.1", 8080, "127.0.0.1", 41668, TCP_ESTABLISHED, 65534, 18446744073709551615u},
      {"the header",
       "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
       "timeout inode",
       false},
      {"an empty line", "", false},
      {"no inode",
       "   3: 0100007F:1F90 0200007F:A2C4 01 00000000:00000000 00:00000000 00000000  "
       "1000        0",
       false},
      {"a slot without its colon",
       "   3 0100007F:1F90 0200007F:A2C4 01 00000000:00000000 00:00000000 00000000  1000 0 1",
       false},
      {"an address of 7 digits",
       "   3: 100007F:1F90 0200007F:A2C4 01 00000000:00000000 00:00000000 00000000  1000 0 1",
       false},
      {"a port of 5 digits",
       "   3: 0100007F:01F90 0200007F:A2C4 01 00000000:00000000 00:00000000 00000000  1000 0 1",
       false},
      {"ends of two families",
       "   3: 0100007F:1F90 00000000000000000000000001000000:A2C4 01 0:0 0:0 0 1000 0 1", false},
      {"a state of three digits",
       "   3: 0100007F:1F90 0200007F:A2C4 001 00000000:00000000 00:00000000 00000000 1000 0 1",
       false},
      {"a uid that is no one (-1)", "   3: 0100007F:1F90 0200007F:A2C4 01 0:0 0:0 0 4294967295 0 1",
       false},
      {"a uid beyond 32 bits", "   3: 0100007F:1F90 0200007F:A2C4 01 0:0 0:0 0 4294967296 0 1",
       false},
      {"an inode beyond 64 bits",
       "   3: 0100007F:1F90 0200007F:A2C4 01 0:0 0:0 0 1000 0 18446744073709551616", false},
      {"a sign in the uid", "   3: 0100007F:1F90 0200007F:A2C4 01 0:0 0:0 0 -1000 0 1", false},
      {"a hex digit out of range", "   3: 0100007G:1F90 0200007F:A2C4 01 0:0 0:0 0 1000 0 1",
       false},
      {"an overlong line",
       "   3: 0100007F:1F90 0200007F:A2C4 01 0:0 0:0 0 1000 0 1" +
           std::string(sys::kMaxTableLine, ' '),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sys::TableSocket s;
    ASSERT_EQ(sys::parseTableLine(c.line, s), c.parsed);
    if (!c.parsed) continue;
    // The end the kernel means, from the address as written.
    const auto end = [](const char* text, int port) {
      sys::TcpEndpoint e;
      e.family = std::strchr(text, ':') != nullptr ? AF_INET6 : AF_INET;
      EXPECT_EQ(::inet_pton(e.family, text, e.address), 1) << text;
      e.port = htons(static_cast<std::uint16_t>(port));
      return e;
    };
    EXPECT_TRUE(s.local == end(c.local, c.localPort));
    EXPECT_TRUE(s.remote == end(c.remote, c.remotePort));
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.uid, c.uid);
    EXPECT_EQ(s.inode, c.inode);
  }
}

// --- the reader fed tables ---------------------------------------------------

// A table handed to the reader in pieces of `piece` bytes (the whole rest
// when 0); `files[1]` absent when `ipv6` is false, as on a kernel without it.
class FedTable : public sys::TableInput {
 public:
  FedTable(std::string tcp, std::string tcp6, std::size_t piece = 0, bool ipv6 = true)
      : files_{std::move(tcp), std::move(tcp6)}, piece_(piece), ipv6_(ipv6) {}
  int open(std::size_t file) override {
    if (file == 1 && !ipv6_) return ENOENT;
    open_ = &files_[file];
    at_ = 0;
    return 0;
  }
  long read(char* buffer, std::size_t room) override {
    std::size_t n = std::min(room, open_->size() - at_);
    if (piece_ != 0) n = std::min(n, piece_);
    std::memcpy(buffer, open_->data() + at_, n);
    at_ += n;
    return static_cast<long>(n);
  }
  void close() override { open_ = nullptr; }

 private:
  std::string files_[2];
  std::size_t piece_;
  bool ipv6_;
  const std::string* open_ = nullptr;
  std::size_t at_ = 0;
};

// The files named, opened anew at each read (another process's table:
// /proc/<pid>/net/tcp and tcp6).
class FilesTable : public sys::TableInput {
 public:
  explicit FilesTable(std::string directory) : directory_(std::move(directory)) {}
  ~FilesTable() override { close(); }
  int open(std::size_t file) override {
    fd_ = ::open((directory_ + (file == 0 ? "/tcp" : "/tcp6")).c_str(), O_RDONLY | O_CLOEXEC);
    return fd_ < 0 ? errno : 0;
  }
  long read(char* buffer, std::size_t room) override { return ::read(fd_, buffer, room); }
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string directory_;
  int fd_ = -1;
};

// An end from its address as written and its port.
sys::TcpEndpoint endOf(const char* text, int port) {
  sys::TcpEndpoint e;
  e.family = std::strchr(text, ':') != nullptr ? AF_INET6 : AF_INET;
  EXPECT_EQ(::inet_pton(e.family, text, e.address), 1) << text;
  e.port = htons(static_cast<std::uint16_t>(port));
  return e;
}

// One line as the kernel writes it (include/net/tcp.h, tcp_ipv4.c and
// tcp_ipv6.c): each 32-bit word of an address as the number it is in this
// host's memory, the line padded to 149 characters as tcp4's are.
std::string tableLine(int slot, const sys::TcpEndpoint& local, const sys::TcpEndpoint& remote,
                      unsigned state, uid_t uid, std::uint64_t inode) {
  const auto end = [](const sys::TcpEndpoint& e) {
    std::string text;
    for (int word = 0; word < (e.family == AF_INET ? 1 : 4); ++word) {
      std::uint32_t value;
      std::memcpy(&value, e.address + word * 4, 4);
      char hex[9];
      std::snprintf(hex, sizeof hex, "%08X", value);
      text += hex;
    }
    char port[6];
    std::snprintf(port, sizeof port, ":%04X", ntohs(e.port));
    return text + port;
  };
  char line[512];
  std::snprintf(line, sizeof line,
                "%4d: %s %s %02X 00000000:00000000 00:00000000 00000000 %5u        0 %llu 1 "
                "0000000000000000 20 4 30 10 -1",
                slot, end(local).c_str(), end(remote).c_str(), state, static_cast<unsigned>(uid),
                static_cast<unsigned long long>(inode));
  std::string text = line;
  if (text.size() < 149) text.append(149 - text.size(), ' ');
  return text + "\n";
}

const char kTableHeader[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";

// A table larger than the reader's buffer (64 KiB), the port's links before,
// across and after each of its edges, read whole and fed in every size of
// piece down to one byte, so that every line is cut between two reads
// somewhere: each link is there with its owner and inode, nothing else is.
TEST(SocketTable, ATableOfAnySizeFedInAnyPiecesIsReadWhole) {
  constexpr int kPort = 8080;
  struct Link {
    sys::TcpEndpoint local, remote;
    uid_t uid;
    std::uint64_t inode;
  };
  std::vector<Link> links;
  std::string tcp = kTableHeader;
  std::string tcp6 = kTableHeader;
  int slot = 0;
  // 1,200 sockets of other ports (about 180 KiB), a link of the port every
  // 97 lines, in either direction.
  for (int i = 0; i < 1200; ++i) {
    const bool v6 = i % 5 == 0;
    const char* address = v6 ? "2001:db8::7" : "127.0.0.1";
    if (i % 97 == 0) {
      Link link{endOf(address, i % 2 == 0 ? kPort : 40000 + i),
                endOf(v6 ? "2001:db8::9" : "127.0.0.2", i % 2 == 0 ? 40000 + i : kPort),
                static_cast<uid_t>(1000 + i), 500000u + static_cast<std::uint64_t>(i)};
      links.push_back(link);
      (v6 ? tcp6 : tcp) +=
          tableLine(slot++, link.local, link.remote, TCP_ESTABLISHED, link.uid, link.inode);
    }
    (v6 ? tcp6 : tcp) += tableLine(slot++, endOf(address, 20000 + i), endOf(address, 30000 + i),
                                   TCP_ESTABLISHED, 0, 9000u + static_cast<std::uint64_t>(i));
  }
  // The last line of the port's last.
  const Link last{endOf("127.0.0.1", kPort), endOf("127.0.0.3", 50000), 4242, 4242};
  links.push_back(last);
  tcp += tableLine(slot++, last.local, last.remote, TCP_CLOSE_WAIT, last.uid, last.inode);
  ASSERT_GT(tcp.size(), 2u * 64 * 1024);
  for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3},
                                  std::size_t{7}, std::size_t{148}, std::size_t{149},
                                  std::size_t{150}, std::size_t{4096}, std::size_t{65535}}) {
    SCOPED_TRACE(piece);
    FedTable fed(tcp, tcp6, piece);
    sys::SocketTable table;
    ASSERT_EQ(table.read(htons(kPort), fed), 0);
    for (const Link& link : links) {
      const sys::TableSocket* s = table.find(link.local, link.remote);
      ASSERT_NE(s, nullptr) << link.uid;
      EXPECT_EQ(s->uid, link.uid);
      EXPECT_EQ(s->inode, link.inode);
    }
    // Sockets of other ports are not kept.
    EXPECT_EQ(table.find(endOf("127.0.0.1", 20001), endOf("127.0.0.1", 30001)), nullptr);
  }
  // Without the second file (a kernel without IPv6) the first still reads.
  FedTable ipv4Only(tcp, "", 0, false);
  sys::SocketTable table;
  ASSERT_EQ(table.read(htons(kPort), ipv4Only), 0);
  EXPECT_NE(table.find(last.local, last.remote), nullptr);
}

// The listeners of a port: only sockets in LISTEN with that local port, in
// either file, whatever else the table holds (links of the port, listeners
// of others).
TEST(SocketTable, TheListenersOfAPortAreItsListeningSocketsAlone) {
  constexpr int kPort = 4711;
  std::string tcp = kTableHeader, tcp6 = kTableHeader;
  tcp += tableLine(0, endOf("0.0.0.0", kPort), endOf("0.0.0.0", 0), TCP_LISTEN, 1001, 71);
  tcp += tableLine(1, endOf("127.0.0.1", kPort), endOf("127.0.0.1", 40000), TCP_ESTABLISHED, 0, 72);
  tcp += tableLine(2, endOf("0.0.0.0", kPort + 1), endOf("0.0.0.0", 0), TCP_LISTEN, 0, 73);
  tcp6 += tableLine(0, endOf("::1", kPort), endOf("::", 0), TCP_LISTEN, 0, 74);
  tcp6 += tableLine(1, endOf("::1", 40001), endOf("::1", kPort), TCP_SYN_SENT, 0, 75);
  for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{149}}) {
    SCOPED_TRACE(piece);
    FedTable fed(tcp, tcp6, piece);
    std::vector<sys::TableSocket> listeners;
    ASSERT_EQ(sys::readTableListeners(kPort, listeners, &fed), 0);
    ASSERT_EQ(listeners.size(), 2u);
    EXPECT_TRUE(listeners[0].local == endOf("0.0.0.0", kPort));
    EXPECT_EQ(listeners[0].uid, 1001u);
    EXPECT_EQ(listeners[0].inode, 71u);
    EXPECT_TRUE(listeners[1].local == endOf("::1", kPort));
    EXPECT_EQ(listeners[1].inode, 74u);
  }
  FedTable ipv4Only(tcp, "", 0, false);
  std::vector<sys::TableSocket> listeners;
  ASSERT_EQ(sys::readTableListeners(kPort, listeners, &ipv4Only), 0);
  EXPECT_EQ(listeners.size(), 1u);
}

// --- real links, the kernel as oracle --------------------------------------

// A TCP socket of `family` owned by `owner`: the kernel records the file
// system uid of the thread that makes a socket as its owner.
int socketOf(int family, uid_t owner) {
  ::setfsuid(owner);
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setfsuid(0);
  return fd;
}

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The address as written: IPv6 when it holds a colon.
Address address(const char* text, int port) {
  Address out;
  if (std::strchr(text, ':') != nullptr) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(out.storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::inet_pton(AF_INET6, text, &v6.sin6_addr), 1) << text;
    out.length = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(out.storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::inet_pton(AF_INET, text, &v4.sin_addr), 1) << text;
    out.length = sizeof v4;
  }
  return out;
}

// A listener on `text` (port chosen by the kernel; "::" dual-stack).
int listenOn(const char* text) {
  Address a = address(text, 0);
  const int fd = ::socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int off = 0;
  if (a.storage.ss_family == AF_INET6)
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd, a.get(), a.length) != 0 || ::listen(fd, 4096) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int portOf(int listener) {
  sockaddr_storage s{};
  socklen_t length = sizeof s;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&s), &length);
  return ntohs(s.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(s).sin_port
                                      : reinterpret_cast<sockaddr_in6&>(s).sin6_port);
}

// A connect of `owner`'s socket of `family` to `text`:`port`, in the listen
// queue once this returns (a loopback connect completes at once).
int connectAs(uid_t owner, int family, const char* text, int port) {
  const int fd = socketOf(family, owner);
  const Address to = address(text, port);
  EXPECT_EQ(::connect(fd, to.get(), to.length), 0) << text << " " << std::strerror(errno);
  return fd;
}

// The next connection of the listener; -1 when none comes within a minute.
int acceptOne(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 60000) != 1) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// A connect of `owner`'s socket to `to` from `from` (the address bytes of
// a socket's end, its port taken again), or from 127.0.0.1 and a port the
// kernel picks.
int connectFrom(uid_t owner, const Address& to, const Address* from = nullptr) {
  const int fd = socketOf(AF_INET, owner);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const Address any = address("127.0.0.1", 0);
  const Address& source = from != nullptr ? *from : any;
  EXPECT_EQ(::bind(fd, source.get(), source.length), 0) << std::strerror(errno);
  EXPECT_EQ(::connect(fd, to.get(), to.length), 0) << std::strerror(errno);
  return fd;
}

// The local end of a socket.
Address localEnd(int fd) {
  Address a;
  a.length = sizeof a.storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length);
  return a;
}

// Closes with a reset: nothing of the link stays behind, its ends are free.
void resetAndClose(int fd) {
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

// Waits until the listener's queue holds `count` connections (a connect
// returns before the kernel has made the listener's end of it).
bool queued(int listener, unsigned count) {
  for (int i = 0; i < 60000; ++i) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    if (info.tcpi_unacked >= count) return true;  // a listener's accept queue
    ::usleep(1000);
  }
  return false;
}

// What each source says of the link's peer: the owner, or -1 for none.
long ownerFrom(unsigned sources, int socket) {
  PeerCredentialsReader reader(sources);
  sys::PeerCredentials peer;
  return reader.read(socket, peer) ? static_cast<long>(peer.uid) : -1L;
}

bool netlinkWorks() {
  PeerCredentialsReader reader(PeerCredentialsReader::kNetlink);
  int netlinkError = 0;
  int tableError = 0;
  return reader.usable(netlinkError, tableError) == PeerCredentialsReader::kNetlink;
}

bool ipv6Loopback() {
  const int fd = listenOn("::1");
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

class PeerOwnersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "sockets of other owners are made by root";
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
  }
  int keep(int fd) { return fds_.emplace_back(fd); }
  std::vector<int> fds_;
};

TEST_F(PeerOwnersTest, TheTableNamesTheOwnerNetlinkNames) {
  const bool netlink = netlinkWorks();
  const bool ipv6 = ipv6Loopback();
  const struct {
    const char* what;
    const char* listen;   // the listener's address
    int clientFamily;     // the client's socket
    const char* connect;  // where it connects
  } routes[] = {
      {"IPv4", "127.0.0.1", AF_INET, "127.0.0.1"},
      {"IPv6", "::1", AF_INET6, "::1"},
      {"IPv4 to a dual-stack listener (mapped on its side)", "::", AF_INET, "127.0.0.1"},
      {"a dual-stack client over IPv4 (mapped on its side)", "127.0.0.1", AF_INET6,
       "::ffff:127.0.0.1"},
      {"both dual-stack", "::", AF_INET6, "::ffff:127.0.0.1"},
  };
  for (const auto& route : routes) {
    if (!ipv6 && (route.clientFamily == AF_INET6 || std::strchr(route.listen, ':'))) continue;
    SCOPED_TRACE(route.what);
    const int listener = keep(listenOn(route.listen));
    ASSERT_GE(listener, 0);
    const int port = portOf(listener);
    for (const uid_t owner : {uid_t{0}, kHim}) {
      SCOPED_TRACE(owner);
      const int client = keep(connectAs(owner, route.clientFamily, route.connect, port));
      const int accepted = keep(acceptOne(listener));
      ASSERT_GE(accepted, 0);
      EXPECT_EQ(ownerFrom(PeerCredentialsReader::kSocketTable, accepted), long{owner});
      // The other way: the accepted end is this process's (root's).
      EXPECT_EQ(ownerFrom(PeerCredentialsReader::kSocketTable, client), 0L);
      if (netlink) {
        EXPECT_EQ(ownerFrom(PeerCredentialsReader::kNetlink, accepted), long{owner});
        EXPECT_EQ(ownerFrom(PeerCredentialsReader::kNetlink, client), 0L);
      }
    }
    // Closed before it was accepted: the kernel still finishes the peer's
    // end (FIN_WAIT2, or a time-wait entry of uid 0), but no one owns it.
    ::close(connectAs(kHim, route.clientFamily, route.connect, port));
    const int accepted = keep(acceptOne(listener));
    pollfd p{accepted, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1);
    EXPECT_EQ(ownerFrom(PeerCredentialsReader::kSocketTable, accepted), -1L);
    if (netlink) {
      EXPECT_EQ(ownerFrom(PeerCredentialsReader::kNetlink, accepted), -1L);
    }
  }
}

// The listeners of a port as netlink lists them and as the table shows
// them: the kernel's own sockets, with their owner and inode; a link of
// the port is none.
TEST_F(PeerOwnersTest, TheListenersOfAPortComeFromBothSources) {
  for (const char* address : {"127.0.0.1", "::"}) {
    if (std::strchr(address, ':') != nullptr && !ipv6Loopback()) continue;
    SCOPED_TRACE(address);
    const int listener = keep(listenOn(address));
    ASSERT_GE(listener, 0);
    const int port = portOf(listener);
    keep(connectAs(0, AF_INET, "127.0.0.1", port));
    keep(acceptOne(listener));
    struct stat st {};
    ASSERT_EQ(::fstat(listener, &st), 0);
    std::vector<sys::TableSocket> listed, read;
    ASSERT_EQ(sys::listPortListeners(static_cast<std::uint16_t>(port), listed), 0);
    ASSERT_EQ(sys::readTableListeners(static_cast<std::uint16_t>(port), read), 0);
    for (const auto* list : {&listed, &read}) {
      ASSERT_EQ(list->size(), 1u);
      EXPECT_EQ((*list)[0].inode, st.st_ino);
      EXPECT_EQ((*list)[0].uid, ::geteuid());
      EXPECT_TRUE((*list)[0].local == endOf(address, port));
    }
  }
}

TEST_F(PeerOwnersTest, TheTableNamesAProcessOfAnotherUser) {
  const int listener = keep(listenOn("127.0.0.1"));
  ASSERT_GE(listener, 0);
  const Address to = address("127.0.0.1", portOf(listener));
  int alive[2];  // closed when the child ends
  ASSERT_EQ(::pipe2(alive, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here: the test process has threads.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kOther, kOther, kOther) != 0 ||
        ::setresuid(kOther, kOther, kOther) != 0) {
      _exit(2);
    }
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 || ::connect(s, to.get(), to.length) != 0) _exit(3);
    char c;
    _exit(::read(s, &c, 1) == 0 ? 0 : 4);  // until the test closes its end
  }
  ::close(alive[1]);
  pollfd events[2] = {{listener, POLLIN, 0}, {alive[0], POLLIN, 0}};
  ASSERT_GE(::poll(events, 2, 60000), 1);
  ::close(alive[0]);
  const int accepted = (events[0].revents & POLLIN) != 0 ? acceptOne(listener) : -1;
  if (accepted >= 0) {
    EXPECT_EQ(ownerFrom(PeerCredentialsReader::kSocketTable, accepted), long{kOther});
    if (netlinkWorks()) {
      EXPECT_EQ(ownerFrom(PeerCredentialsReader::kNetlink, accepted), long{kOther});
    }
    ::close(accepted);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_GE(accepted, 0);
}

// A batch of accepts reads the table once for every link queued before the
// read; a link that came after it costs one more; the next batch reads anew.
TEST_F(PeerOwnersTest, OneReadOfTheTableAnswersABatchOfQueuedLinks) {
  const int listener = keep(listenOn("127.0.0.1"));
  ASSERT_GE(listener, 0);
  const int port = portOf(listener);
  constexpr int kQueued = 300;
  for (int i = 0; i < kQueued; ++i)
    keep(connectAs(i % 3 == 0 ? 0 : kHim + i % 3, AF_INET, "127.0.0.1", port));
  ASSERT_TRUE(queued(listener, kQueued));
  PeerCredentialsReader reader(PeerCredentialsReader::kSocketTable);
  const std::uint32_t before = reader.tableReads();
  for (int i = 0; i < kQueued; ++i) {
    const int accepted = keep(acceptOne(listener));
    sys::PeerCredentials peer;
    ASSERT_TRUE(reader.read(accepted, peer)) << i;
    EXPECT_EQ(peer.uid, i % 3 == 0 ? 0 : kHim + i % 3) << i;
  }
  EXPECT_EQ(reader.tableReads() - before, 1u);

  // One that came after the read.
  keep(connectAs(kHim, AF_INET, "127.0.0.1", port));
  int accepted = keep(acceptOne(listener));
  sys::PeerCredentials late;
  ASSERT_TRUE(reader.read(accepted, late));
  EXPECT_EQ(late.uid, kHim);
  EXPECT_EQ(reader.tableReads() - before, 2u);

  // A waiting end is taken once: root's link from a source port, waiting
  // when the table was read, accepted, then reset; his new link from the
  // same port (the same ends, another link) is his, not root's.
  const Address to = address("127.0.0.1", port);
  keep(connectAs(kHim, AF_INET, "127.0.0.1", port));  // ahead of root's in the queue
  const int roots = connectFrom(0, to);
  const Address rootsEnd = localEnd(roots);
  ASSERT_TRUE(queued(listener, 2));
  const std::uint32_t batch = reader.tableReads();
  accepted = keep(acceptOne(listener));
  ASSERT_TRUE(reader.read(accepted, late));
  EXPECT_EQ(late.uid, kHim);
  const int rootsAccepted = acceptOne(listener);
  ASSERT_TRUE(reader.read(rootsAccepted, late));
  EXPECT_EQ(late.uid, 0u);
  EXPECT_EQ(reader.tableReads() - batch, 1u);
  resetAndClose(roots);
  ::close(rootsAccepted);
  keep(connectFrom(kHim, to, &rootsEnd));
  accepted = keep(acceptOne(listener));
  ASSERT_TRUE(reader.read(accepted, late));
  EXPECT_EQ(late.uid, kHim);
  EXPECT_EQ(reader.tableReads() - batch, 2u);
}

// Root's link reset while it waited in the queue, after a read showed it:
// asked for once accepted (it has no peer any more), it drops what the
// table showed, so that his link from the same port later is his.
TEST_F(PeerOwnersTest, ALinkResetInTheQueueLeavesItsEndsToNoOne) {
  const int listener = keep(listenOn("127.0.0.1"));
  ASSERT_GE(listener, 0);
  const Address to = address("127.0.0.1", portOf(listener));
  keep(connectAs(kOther, AF_INET, "127.0.0.1", portOf(listener)));  // ahead of root's
  const int roots = connectFrom(0, to);
  const Address rootsEnd = localEnd(roots);
  ASSERT_TRUE(queued(listener, 2));
  PeerCredentialsReader reader(PeerCredentialsReader::kSocketTable);
  sys::PeerCredentials peer;
  ASSERT_TRUE(reader.read(keep(acceptOne(listener)), peer));  // the table read, root's queued
  EXPECT_EQ(peer.uid, kOther);
  resetAndClose(roots);
  const int gone = keep(acceptOne(listener));
  ASSERT_GE(gone, 0);
  EXPECT_FALSE(reader.read(gone, peer));
  // His link from root's port.
  keep(connectFrom(kHim, to, &rootsEnd));
  ASSERT_TRUE(reader.read(keep(acceptOne(listener)), peer));
  EXPECT_EQ(peer.uid, kHim);
}

// Links closed before their accept, queued: a batch of accepts as the
// agent's loop takes them (a batch ends after its second read). A read
// that began after a link's own end was there answers it for good, so a
// queue of closed links costs a few reads, not two for every batch.
TEST_F(PeerOwnersTest, LinksClosedBeforeTheirAcceptCostAFewReads) {
  const int listener = keep(listenOn("127.0.0.1"));
  ASSERT_GE(listener, 0);
  constexpr unsigned kClosed = 300;
  for (unsigned i = 0; i < kClosed; ++i)
    ::close(connectAs(kHim, AF_INET, "127.0.0.1", portOf(listener)));
  ASSERT_TRUE(queued(listener, kClosed));
  PeerCredentialsReader reader(PeerCredentialsReader::kSocketTable);
  const std::uint32_t before = reader.tableReads();
  unsigned taken = 0;
  while (taken < kClosed) {
    const std::uint32_t batch = reader.tableReads();
    for (int i = 0;
         i < 64 && taken < kClosed && reader.tableReads() - batch < sys::kTableReadsPerBatch;
         ++i, ++taken) {
      const int accepted = keep(acceptOne(listener));
      sys::PeerCredentials peer;
      EXPECT_FALSE(reader.read(accepted, peer)) << taken << " " << peer.uid;
    }
  }
  EXPECT_LE(reader.tableReads() - before, 3u);
}

// The ends of an accepted link as the table keys them.
struct LinkEnds {
  sys::TcpEndpoint self, peer;
  std::uint64_t inode = 0;
};
LinkEnds endsOf(int accepted) {
  LinkEnds ends;
  sockaddr_in local{}, remote{};
  socklen_t length = sizeof local;
  EXPECT_EQ(::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &length), 0);
  length = sizeof remote;
  EXPECT_EQ(::getpeername(accepted, reinterpret_cast<sockaddr*>(&remote), &length), 0);
  ends.self = sys::tcpEndpoint(AF_INET, &local.sin_addr, local.sin_port);
  ends.peer = sys::tcpEndpoint(AF_INET, &remote.sin_addr, remote.sin_port);
  struct stat st {};
  EXPECT_EQ(::fstat(accepted, &st), 0);
  ends.inode = st.st_ino;
  return ends;
}

// A socket of uid 0 on the link's very ends that is no full socket (a
// time-wait entry, a listener, a pending request; the kernel shows them
// with uid 0) names no owner, however it shows its inode: alone the peer's
// owner is unknown, beside the peer's own socket that one names him.
TEST(PeerOwners, OnlyAConnectedSocketNamesTheOwner) {
  const int listener = listenOn("127.0.0.1");
  ASSERT_GE(listener, 0);
  const int client = connectAs(::geteuid(), AF_INET, "127.0.0.1", portOf(listener));
  const int accepted = acceptOne(listener);
  ASSERT_GE(accepted, 0);
  const LinkEnds ends = endsOf(accepted);
  const std::string ours =
      kTableHeader + tableLine(0, ends.self, ends.peer, TCP_ESTABLISHED, 0, ends.inode);
  const struct {
    const char* what;
    unsigned state;
  } others[] = {{"time-wait", TCP_TIME_WAIT},
                {"listener", TCP_LISTEN},
                {"pending request", TCP_SYN_RECV},
                {"closed", TCP_CLOSE},
                {"connecting", TCP_SYN_SENT}};
  for (const auto& other : others) {
    SCOPED_TRACE(other.what);
    const std::string stale = tableLine(1, ends.peer, ends.self, other.state, 0, 777);
    const std::string his = tableLine(2, ends.peer, ends.self, TCP_ESTABLISHED, kHim, 778);
    sys::PeerCredentials peer;
    PeerCredentialsReader alone(PeerCredentialsReader::kSocketTable,
                                std::make_unique<FedTable>(ours + stale, kTableHeader));
    EXPECT_FALSE(alone.read(accepted, peer)) << peer.uid;
    for (const std::string& table : {ours + stale + his, ours + his + stale}) {
      PeerCredentialsReader beside(PeerCredentialsReader::kSocketTable,
                                   std::make_unique<FedTable>(table, kTableHeader));
      ASSERT_TRUE(beside.read(accepted, peer));
      EXPECT_EQ(peer.uid, kHim);
    }
  }
  // The control: his full socket alone names him.
  sys::PeerCredentials peer;
  PeerCredentialsReader control(
      PeerCredentialsReader::kSocketTable,
      std::make_unique<FedTable>(
          ours + tableLine(2, ends.peer, ends.self, TCP_ESTABLISHED, kHim, 778), kTableHeader));
  ASSERT_TRUE(control.read(accepted, peer));
  EXPECT_EQ(peer.uid, kHim);
  for (int fd : {listener, client, accepted}) ::close(fd);
}

// The start names the table as a source only when it names this process's
// own links: a table that reads but is another network namespace's (or
// shows none of this host's sockets) is none, and read() names no one from
// it either; this process's own table is one.
TEST(PeerOwners, TheStartTakesOnlyATableThatShowsThisHostsSockets) {
  const auto check = [](std::unique_ptr<sys::TableInput> input, bool ours) {
    PeerCredentialsReader reader(PeerCredentialsReader::kSocketTable, std::move(input));
    int netlinkError = 0;
    int tableError = 0;
    const unsigned source = reader.usable(netlinkError, tableError);
    EXPECT_EQ(source, ours ? PeerCredentialsReader::kSocketTable : 0u);
    EXPECT_EQ(tableError, ours ? 0 : PeerCredentialsReader::kTableNotOurs);
    const int listener = listenOn("127.0.0.1");
    ASSERT_GE(listener, 0);
    const int client = connectAs(::geteuid(), AF_INET, "127.0.0.1", portOf(listener));
    const int accepted = acceptOne(listener);
    sys::PeerCredentials peer;
    EXPECT_EQ(reader.read(accepted, peer), ours);
    if (ours) {
      EXPECT_EQ(peer.uid, ::geteuid());
    }
    for (int fd : {listener, client, accepted}) ::close(fd);
  };
  {
    SCOPED_TRACE("a table of others' sockets");
    std::string others = kTableHeader;
    for (int i = 0; i < 50; ++i) {
      others += tableLine(i, endOf("127.0.0.1", 20000 + i), endOf("127.0.0.1", 30000 + i),
                          TCP_ESTABLISHED, 0, 9000u + static_cast<std::uint64_t>(i));
    }
    check(std::make_unique<FedTable>(others, kTableHeader), false);
  }
  {
    SCOPED_TRACE("this process's own table");
    check(std::make_unique<FilesTable>("/proc/" + std::to_string(::getpid()) + "/net"), true);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
  // A process in a network namespace of its own: its table reads, and shows
  // none of this namespace's sockets.
  int ready[2], hold[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here: the test process has threads.
    ::close(hold[1]);
    char c = ::unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
    ::write(ready[1], &c, 1);
    ::read(hold[0], &c, 1);  // until the test closes its end
    _exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char c = 0;
  const bool entered = ::read(ready[0], &c, 1) == 1 && c == 'y';
  ::close(ready[0]);
  if (entered) {
    SCOPED_TRACE("another network namespace's table");
    check(std::make_unique<FilesTable>("/proc/" + std::to_string(child) + "/net"), false);
  }
  ::close(hold[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (!entered) GTEST_SKIP() << "no network namespace could be made here";
}

// The first answer of the kernel to a listing over sock_diag: its end, an
// error of the errno range, or anything else (INT_MIN included) as no
// answer.
TEST(PeerOwners, TheKernelsAnswerToAListing) {
  const struct {
    std::uint16_t type;
    std::int32_t error;
    int refusal;
  } cases[] = {
      {NLMSG_DONE, 0, 0},           {NLMSG_ERROR, -ENOENT, ENOENT},
      {NLMSG_ERROR, -EPERM, EPERM}, {NLMSG_ERROR, -4095, 4095},
      {NLMSG_ERROR, -4096, EPROTO}, {NLMSG_ERROR, INT32_MIN, EPROTO},
      {NLMSG_ERROR, 0, EPROTO},  // an acknowledgement lists nothing
      {NLMSG_ERROR, 5, EPROTO},     {SOCK_DIAG_BY_FAMILY, 0, EPROTO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // nlmsghdr (16 bytes: length, type, flags, sequence, pid), then the
    // error and the request it answers (another 16).
    unsigned char answer[36] = {};
    const std::uint32_t length = sizeof answer;
    std::memcpy(answer, &length, 4);
    std::memcpy(answer + 4, &c.type, 2);
    std::memcpy(answer + 16, &c.error, 4);
    EXPECT_EQ(sys::sockDiagListingRefusal(answer, sizeof answer), c.refusal);
  }
  // Shorter than its header says, or than an error needs.
  unsigned char cut[20] = {};
  const std::uint32_t says = 36;
  const std::uint16_t error = NLMSG_ERROR;
  std::memcpy(cut, &says, 4);
  std::memcpy(cut + 4, &error, 2);
  EXPECT_EQ(sys::sockDiagListingRefusal(cut, sizeof cut), EPROTO);
  const std::uint32_t short20 = 20;
  std::memcpy(cut, &short20, 4);
  EXPECT_EQ(sys::sockDiagListingRefusal(cut, sizeof cut), EPROTO);
}

TEST(PeerOwners, NoSourceNamesNoOne) {
  PeerCredentialsReader none(0);
  int netlinkError = 0;
  int tableError = 0;
  EXPECT_EQ(none.usable(netlinkError, tableError), 0u);
  EXPECT_NE(netlinkError, 0);
  EXPECT_NE(tableError, 0);
  const int listener = listenOn("127.0.0.1");
  ASSERT_GE(listener, 0);
  const int client = connectAs(::geteuid(), AF_INET, "127.0.0.1", portOf(listener));
  const int accepted = acceptOne(listener);
  sys::PeerCredentials peer;
  EXPECT_FALSE(none.read(accepted, peer));
  EXPECT_EQ(peer.uid, static_cast<uid_t>(-1));
  PeerCredentialsReader table(PeerCredentialsReader::kSocketTable);
  EXPECT_EQ(table.usable(netlinkError, tableError), PeerCredentialsReader::kSocketTable);
  EXPECT_EQ(tableError, 0);
  for (int fd : {listener, client, accepted}) ::close(fd);
}

// The host's own addresses, as its interfaces list them (getifaddrs), and
// the whole loopback range; an address of the subnet that no interface has,
// and others elsewhere, are not.
TEST(PeerOwners, AddressesOfThisHost) {
  std::vector<std::string> own;
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const int family = i->ifa_addr->sa_family;
    if (family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text,
                  sizeof text);
    } else if (family == AF_INET6 &&
               !IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr)) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text,
                  sizeof text);
    }
    if (text[0] != '\0') own.emplace_back(text);
  }
  ::freeifaddrs(list);
  for (const std::string& a : own) {
    EXPECT_TRUE(sys::isAddressOfThisHost(net::InetAddress(a.c_str(), 4711))) << a;
  }
  for (const char* a : {"127.0.0.1", "127.0.0.2", "127.255.1.9", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(sys::isAddressOfThisHost(net::InetAddress(a, 4711))) << a;
  }
  if (ipv6Loopback()) {
    EXPECT_TRUE(sys::isAddressOfThisHost(net::InetAddress("::1", 4711)));
  }
  for (const char* a :
       {"192.0.2.254", "198.51.100.7", "203.0.113.1", "2001:db8::7", "10.254.0.7"}) {
    bool listed = false;
    for (const std::string& o : own) listed = listed || o == a;
    if (!listed) {
      EXPECT_FALSE(sys::isAddressOfThisHost(net::InetAddress(a, 4711))) << a;
    }
  }
}

}  // namespace
