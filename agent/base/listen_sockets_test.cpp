// Where the agent listens and the listening sockets a service manager hands
// it: the addresses of each setting's form, the handed descriptors taken
// only when they are listening TCP sockets, and each matched to the address
// it is bound to as the kernel reports it.
#include "agent/base/listen_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/test_port.h"

namespace listen_sockets_test {

struct StackGuard {
  ~StackGuard() {
    net::setIPv6Only(false);
    net::setPreferredIPvStack(6);
  }
};

// A socket of the family bound to the address text and port (the system's
// own parser), listening or not; -1 when the host lacks the family.
int boundSocket(int family, const char* address, int port, int type = SOCK_STREAM,
                bool listening = true) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, address, &a.sin6_addr);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || (listening && type == SOCK_STREAM && ::listen(fd, 4) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ListenSockets, TheAddressesOfEachFormOfTheSettings) {
  StackGuard guard;
  jxtest::TempDir dir;
  const net::StackState stacks = net::stackState();
  if (!stacks.ipv4Available || !stacks.ipv6Available) GTEST_SKIP() << "needs both stacks";
  const int port = jxtest::reservePort();
  const std::string p = std::to_string(port);
  const std::string v4any = "0.0.0.0:" + p, v6any = "[::]:" + p;
  struct Case {
    std::string ini;
    std::vector<std::string> places;
  };
  const Case cases[] = {
      {"[TCP/IP]\nport=" + p + "\n", {v6any}},
      // IPv4 preferred: an IPv4 socket, which leaves IPv6 to others.
      {"[TCP/IP]\nport=" + p + "\nsetPreferredIPvStack=4\n", {v4any}},
      {"[TCP/IP]\nport=127.0.0.1:" + p + "\n", {"[::ffff:127.0.0.1]:" + p}},
      {"[TCP/IP]\nport=[::1]:" + p + "\n", {"[::1]:" + p}},
      // bindlocal counts beside a bind address that is no loopback one (an
      // IPv4 one held mapped, as every IPv4 literal).
      {"[TCP/IP]\nport=" + p + "\nbindaddr=0.0.0.0\nbindlocal=yes\n",
       {"[::ffff:0.0.0.0]:" + p, "[::ffff:127.0.0.1]:" + p, "[::1]:" + p}},
      {"[TCP/IP]\nport=" + p + "\nbindaddr=127.0.0.1\nbindlocal=yes\n",
       {"[::ffff:127.0.0.1]:" + p}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    jxtest::writeFile(dir.file("agent.ini"), c.ini);
    const IniFile ini = jx7::readAgentIni(dir.file("agent.ini"));
    jx7::applyStackSettings(ini);
    const jx7::ListenSettings s = jx7::readListenSettings(ini);
    EXPECT_EQ(s.port, port);
    std::vector<std::string> places;
    for (const tstring& text : jx7::listenTexts(s)) {
      places.push_back(jx7::addressPlace(jx7::listenAddress(text, s.port)));
    }
    EXPECT_EQ(places, c.places);
  }
}

TEST(ListenSockets, HandedDescriptorsAreTakenOnlyAsListeningTcpSockets) {
  StackGuard guard;
  const int port = jxtest::reservePort();
  const int wild = boundSocket(AF_INET6, "::", port);
  if (wild < 0) GTEST_SKIP() << "needs IPv6";
  const int idle =
      boundSocket(AF_INET, "127.0.0.1", jxtest::reservePort(), SOCK_STREAM, false);  // bound only
  ASSERT_GE(idle, 0);
  const int udp = boundSocket(AF_INET, "127.0.0.1", port, SOCK_DGRAM);
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  ::fcntl(wild, F_SETFD, 0);  // as a start hands it: not close-on-exec
  const std::string named = "0,x,," + std::to_string(wild) + "," + std::to_string(idle) + "," +
                            std::to_string(udp) + "," + std::to_string(pipeFds[0]) + ",999," +
                            std::to_string(wild) + ",-4";
  ::setenv(jx7::kListenFdsVariable, named.c_str(), 1);
  std::vector<int> handed = jx7::takeHandedListeners();
  EXPECT_EQ(handed, std::vector<int>{wild});
  EXPECT_EQ(::getenv(jx7::kListenFdsVariable), nullptr);
  EXPECT_EQ(::fcntl(wild, F_GETFD), FD_CLOEXEC);
  // The others are left as they were.
  for (int fd : {idle, udp, pipeFds[0]}) EXPECT_GE(::fcntl(fd, F_GETFD), 0) << fd;

  // Matched by the address it is bound to: the wildcard is no loopback.
  EXPECT_EQ(jx7::socketPlace(wild), "[::]:" + std::to_string(port));
  EXPECT_EQ(jx7::takeHandedListener(handed, net::InetAddress("::1", port)), -1);
  EXPECT_EQ(jx7::takeHandedListener(handed, net::InetAddress("::", port + 1)), -1);
  EXPECT_EQ(jx7::takeHandedListener(handed, jx7::listenAddress("", port)), wild);
  EXPECT_TRUE(handed.empty());
  EXPECT_EQ(jx7::takeHandedListener(handed, jx7::listenAddress("", port)), -1);

  ::unsetenv(jx7::kListenFdsVariable);
  EXPECT_TRUE(jx7::takeHandedListeners().empty());
  for (int fd : {wild, idle, udp, pipeFds[0], pipeFds[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace listen_sockets_test
