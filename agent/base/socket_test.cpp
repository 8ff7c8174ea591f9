#include "agent/base/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "agent/base/exceptions.h"
#include "agent/base/server_socket.h"
#include "tests/support/test_user.h"

namespace {

using net::InetAddress;

// The code of the IOException that `f` throws, or 0 when it throws none.
template <class F>
int codeOf(F&& f) {
  try {
    f();
  } catch (const sys::IOException& e) {
    return e.code();
  }
  return 0;
}

// A listener on the loopback address of the stacks, a client connected to it
// and the accepted end, all closed at the end.
struct Link {
  net::ServerSocket server;
  int client = -1;
  int accepted = -1;

  Link() {
    server.bind(InetAddress(InetAddress::loopbackText(0), 0));
    client = sys::openSocket(sys::getLocalAddress(server.getSocket()));
    accepted = server.accept();
  }
  ~Link() {
    sys::closeSocket(client);
    sys::closeSocket(accepted);
  }
};

std::string readExactly(sys::descriptor& d, std::size_t n) {
  std::string out;
  char buf[64];
  while (out.size() < n) {
    const std::int64_t got = io_read(d, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

void waitFor(int socket, short events) {
  pollfd p{socket, events, 0};
  ASSERT_EQ(poll(&p, 1, -1), 1);
}

TEST(Socket, ConnectAcceptAndTransferOverLoopback) {
  Link link;
  ASSERT_GE(link.client, 0);
  ASSERT_GE(link.accepted, 0);

  const InetAddress listening = sys::getLocalAddress(link.server.getSocket());
  EXPECT_NE(listening.getPort(), 0);
  EXPECT_TRUE(listening.isLoopbackAddress(0));
  const InetAddress peer = sys::getRemoteAddress(link.client);
  EXPECT_EQ(peer.getPort(), listening.getPort());
  EXPECT_TRUE(peer.getHostName().empty());
  const InetAddress clientSide = sys::getLocalAddress(link.client);
  EXPECT_EQ(sys::getRemoteAddress(link.accepted).getPort(), clientSide.getPort());
  EXPECT_TRUE(sys::getRemoteAddress(link.accepted).sameAddress(clientSide));

  sys::descriptor out = sys::socketDescriptor(link.client);
  sys::descriptor in = sys::socketDescriptor(link.accepted);
  EXPECT_EQ(io_write(out, "hello", 5), 5);
  EXPECT_EQ(readExactly(in, 5), "hello");

  io_close(out);
  EXPECT_TRUE(out.isClosed());
  link.client = -1;
  char c;
  EXPECT_EQ(io_read(in, &c, 1), 0);  // the peer closed
}

TEST(Socket, DualStackListenerServesIPv4Clients) {
  const net::StackState st = net::stackState();
  if (!st.ipv4Available || !st.ipv6Available) GTEST_SKIP() << "needs both IP stacks";
  net::ServerSocket server;
  int v6only = -1;
  socklen_t len = sizeof v6only;
  ASSERT_EQ(getsockopt(server.getSocket(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
  EXPECT_EQ(v6only, 0);
  server.bind(InetAddress("127.0.0.1", 0));  // held as ::FFFF:127.0.0.1

  // A plain IPv4 client, made without the code under test.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port =
      htons(static_cast<std::uint16_t>(sys::getLocalAddress(server.getSocket()).getPort()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  int accepted = server.accept();
  EXPECT_GE(accepted, 0);
  const InetAddress remote = sys::getRemoteAddress(accepted);
  EXPECT_EQ(remote.getFamily(), AF_INET6);
  EXPECT_STREQ(remote.toStringAsIpAddress().c_str(), "127.0.0.1");
  sys::closeSocket(accepted);
  sys::closeSocket(client);
}

TEST(Socket, IPv6LoopbackWhenConfigured) {
  net::ServerSocket server;
  try {
    server.bind(InetAddress("::1", 0));
  } catch (const sys::IOException& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  int client =
      sys::openSocket(InetAddress("::1", sys::getLocalAddress(server.getSocket()).getPort()));
  int accepted = server.accept();
  EXPECT_STREQ(sys::getRemoteAddress(accepted).toStringAsIpAddress().c_str(), "::1");
  sys::closeSocket(accepted);
  sys::closeSocket(client);
}

TEST(Socket, EmptyNonBlockingSocketIsPending) {
  Link link;
  sys::configureBlocking(link.accepted, false);
  sys::descriptor in = sys::socketDescriptor(link.accepted);
  char buf[16];
  try {
    io_read(in, buf, sizeof buf);
    FAIL() << "no exception";
  } catch (const sys::IOPendingException& e) {
    EXPECT_EQ(e.code(), 997);
  }

  // Writing until the socket's buffers are full ends in the same signal.
  sys::configureBlocking(link.client, false);
  sys::descriptor out = sys::socketDescriptor(link.client);
  static char block[65536];
  try {
    for (;;) io_write(out, block, sizeof block);
  } catch (const sys::IOPendingException& e) {
    EXPECT_EQ(e.code(), 997);
  }
}

TEST(Socket, PeerResetIsIOException10054) {
  Link link;
  const linger reset{1, 0};  // close with a reset instead of an orderly end
  ASSERT_EQ(setsockopt(link.client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  sys::closeSocket(link.client);

  sys::descriptor in = sys::socketDescriptor(link.accepted);
  char buf[16];
  try {
    io_read(in, buf, sizeof buf);
    FAIL() << "no exception";
  } catch (const sys::IOPendingException&) {
    FAIL() << "a reset is no pending result";
  } catch (const sys::IOException& e) {
    EXPECT_EQ(e.code(), 10054);
    EXPECT_STREQ(e.source(), "io_read");
  }
}

TEST(Socket, WritingToAClosedPeerDoesNotEndTheProcess) {
  Link link;
  void (*previous)(int) = std::signal(SIGPIPE, SIG_DFL);  // as a fresh process has it
  // The peer closes with unread data, which resets the link at once.
  ASSERT_EQ(write(link.client, "x", 1), 1);
  waitFor(link.accepted, POLLIN);
  sys::closeSocket(link.accepted);
  waitFor(link.client, POLLIN);

  sys::descriptor out = sys::socketDescriptor(link.client);
  EXPECT_EQ(codeOf([&] { io_write(out, "data", 4); }), 10054);
  EXPECT_EQ(codeOf([&] { io_write(out, "data", 4); }), 10054);  // EPIPE now
  std::signal(SIGPIPE, previous);
}

TEST(Socket, ConnectFailures) {
  // A bound port without a listener refuses connections.
  const InetAddress loopback(InetAddress::loopbackText(0), 0);
  int bound = socket(loopback.getFamily(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(bind(bound, loopback.sockAddr(), loopback.sockAddrLength()), 0);
  const InetAddress target = sys::getLocalAddress(bound);
  EXPECT_EQ(codeOf([&] { sys::openSocket(target); }), 10061);
  close(bound);

  // Binding a port that a listener holds.
  net::ServerSocket first;
  first.bind(loopback);
  net::ServerSocket second;
  EXPECT_EQ(codeOf([&] { second.bind(sys::getLocalAddress(first.getSocket())); }), 10048);
}

TEST(Socket, OpenSocketTakesAnUnnormalisedAddress) {
  net::ServerSocket server;
  server.bind(InetAddress(InetAddress::loopbackText(0), 0));
  // Made in place, a plain IPv4 address even on a dual stack.
  InetAddress plain = InetAddress::anyAddress(AF_INET);
  auto* s4 = reinterpret_cast<sockaddr_in*>(plain.sockAddr());
  s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  plain.setPort(sys::getLocalAddress(server.getSocket()).getPort());
  int client = sys::openSocket(plain);
  int accepted = server.accept();
  EXPECT_GE(accepted, 0);
  sys::closeSocket(accepted);
  sys::closeSocket(client);
}

TEST(Socket, NonBlockingAccept) {
  net::ServerSocket server;
  server.bind(InetAddress(InetAddress::loopbackText(0), 0));
  sys::configureBlocking(server.getSocket(), false);
  EXPECT_EQ(server.accept(), -1);  // nothing pending

  int client = sys::openSocket(sys::getLocalAddress(server.getSocket()));
  waitFor(server.getSocket(), POLLIN);
  int accepted = server.accept();
  ASSERT_GE(accepted, 0);
  EXPECT_NE(fcntl(accepted, F_GETFL) & O_NONBLOCK, 0);  // as the listener
  EXPECT_NE(fcntl(accepted, F_GETFD) & FD_CLOEXEC, 0);
  sys::closeSocket(accepted);
  sys::closeSocket(client);
  server.close();
  EXPECT_EQ(server.getSocket(), -1);
}

TEST(Socket, OptionsAndClose) {
  Link link;
  sys::setSocketOption(link.client, SO_KEEPALIVE, 1);
  EXPECT_EQ(sys::getSocketOption(link.client, SO_KEEPALIVE), 1);
  sys::setSocketOption(link.client, SO_KEEPALIVE, 0);
  EXPECT_EQ(sys::getSocketOption(link.client, SO_KEEPALIVE), 0);
  EXPECT_EQ(codeOf([&] { sys::getSocketOption(link.client, 0x7FFF); }), 10042);

  int s = link.client;
  sys::closeSocket(s);
  EXPECT_EQ(s, -1);
  sys::closeSocket(s);  // nothing for -1
  EXPECT_EQ(fcntl(link.client, F_GETFD), -1);
  link.client = -1;
}

TEST(Socket, TcpOptionsReadBack) {
  Link link;
  for (int value : {1, 0}) {
    sys::setTcpOption(link.client, TCP_NODELAY, value);
    EXPECT_EQ(sys::getTcpOption(link.client, TCP_NODELAY), value);
  }
  sys::setSocketOption(link.client, SO_KEEPALIVE, 1);
  sys::setTcpOption(link.client, TCP_KEEPIDLE, 77);
  EXPECT_EQ(sys::getTcpOption(link.client, TCP_KEEPIDLE), 77);
  EXPECT_EQ(codeOf([&] { sys::setTcpOption(link.client, TCP_KEEPIDLE, -1); }), 87);
}

TEST(Socket, TheIPv6OnlySwitchReachesNewSockets) {
  const net::StackState st = net::stackState();
  if (!st.ipv4Available || !st.ipv6Available) GTEST_SKIP() << "needs both IP stacks";
  auto v6only = [] {
    net::ServerSocket server;
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(getsockopt(server.getSocket(), IPPROTO_IPV6, IPV6_V6ONLY, &value, &len), 0);
    return value;
  };
  net::setIPv6Only(true);
  EXPECT_TRUE(net::stackState().ipv6Only);
  EXPECT_EQ(v6only(), 1);
  net::setPreferredIPvStack(6);  // a later probe keeps the switch
  EXPECT_TRUE(net::stackState().ipv6Only);
  EXPECT_EQ(v6only(), 1);
  net::setIPv6Only(false);
  EXPECT_FALSE(net::stackState().ipv6Only);
  EXPECT_EQ(v6only(), 0);
}

TEST(Socket, AvailableBytesAndShutdown) {
  Link link;
  EXPECT_EQ(sys::availableBytes(link.accepted), 0);
  ASSERT_EQ(write(link.client, "hello", 5), 5);
  waitFor(link.accepted, POLLIN);
  EXPECT_EQ(sys::availableBytes(link.accepted), 5);

  sys::shutdownSocket(link.client);
  sys::descriptor in = sys::socketDescriptor(link.accepted);
  EXPECT_EQ(readExactly(in, 5), "hello");
  char c;
  EXPECT_EQ(io_read(in, &c, 1), 0);  // end of file
  sys::descriptor out = sys::socketDescriptor(link.client);
  EXPECT_EQ(codeOf([&] { io_write(out, "x", 1); }), 10054);  // the sending side is shut too
  EXPECT_EQ(codeOf([&] { sys::availableBytes(-1); }), 6);
}

TEST(Socket, PeerCredentialsOfAUnixPairAndOfLoopbackLinks) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  sys::PeerCredentials unix;
  ASSERT_TRUE(sys::getPeerCredentials(pair[0], unix));
  EXPECT_EQ(unix.pid, getpid());
  EXPECT_EQ(unix.uid, geteuid());
  EXPECT_EQ(unix.gid, getegid());
  close(pair[0]);
  close(pair[1]);

  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    net::ServerSocket server;
    try {
      server.bind(InetAddress(address, 0));
    } catch (const sys::IOException&) {
      continue;  // no IPv6 loopback here
    }
    int client = sys::openSocket(sys::getLocalAddress(server.getSocket()));
    int accepted = server.accept();
    for (int end : {accepted, client}) {
      sys::PeerCredentials tcp;
      ASSERT_TRUE(sys::getPeerCredentials(end, tcp));
      EXPECT_EQ(tcp.uid, geteuid());
      EXPECT_EQ(tcp.pid, 0);
      EXPECT_EQ(tcp.gid, static_cast<gid_t>(-1));
    }
    // Half closed, the peer's socket is still its owner's.
    ASSERT_EQ(::shutdown(client, SHUT_WR), 0);
    waitFor(accepted, POLLIN);
    sys::PeerCredentials halfClosed;
    ASSERT_TRUE(sys::getPeerCredentials(accepted, halfClosed));
    EXPECT_EQ(halfClosed.uid, geteuid());
    sys::closeSocket(accepted);
    sys::closeSocket(client);

    // Closed before it was accepted: the kernel still finishes the peer's
    // end (FIN_WAIT2, shown with uid 0), but no one owns it any more.
    client = sys::openSocket(sys::getLocalAddress(server.getSocket()));
    sys::closeSocket(client);
    accepted = server.accept();
    waitFor(accepted, POLLIN);
    sys::PeerCredentials gone;
    EXPECT_FALSE(sys::getPeerCredentials(accepted, gone)) << gone.uid;
    sys::closeSocket(accepted);
  }

  // Nothing to name: a socket without a peer, and one that is no socket.
  int lone = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sys::PeerCredentials none;
  EXPECT_FALSE(sys::getPeerCredentials(lone, none));
  close(lone);
  EXPECT_FALSE(sys::getPeerCredentials(-1, none));
}

// A link opened by a process of the test user names that user.
class SocketAsUserTest : public jxtest::UserTestBase {};

TEST_F(SocketAsUserTest, PeerCredentialsOfALinkOpenedAsTheTestUser) {
  net::ServerSocket server;
  server.bind(InetAddress("127.0.0.1", 0));
  const InetAddress target = sys::getLocalAddress(server.getSocket());
  const uid_t uid = user_.uid();
  const gid_t gid = user_.gid();
  int alive[2];  // closed when the child ends, so that a failed child ends the wait
  ASSERT_EQ(pipe2(alive, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here: the test process has threads.
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      _exit(2);
    }
    const int s = socket(target.getFamily(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 || connect(s, target.sockAddr(), target.sockAddrLength()) != 0) _exit(3);
    char c;
    _exit(read(s, &c, 1) == 0 ? 0 : 4);  // until the test closes its end
  }
  close(alive[1]);
  pollfd events[2] = {{server.getSocket(), POLLIN, 0}, {alive[0], POLLIN, 0}};
  ASSERT_GE(poll(events, 2, -1), 1);
  close(alive[0]);
  if ((events[0].revents & POLLIN) == 0) {
    int status = 0;
    waitpid(child, &status, 0);
    FAIL() << "the child ended with " << status << " before it connected";
  }
  int accepted = server.accept();
  sys::PeerCredentials peer;
  EXPECT_TRUE(sys::getPeerCredentials(accepted, peer));
  EXPECT_EQ(peer.uid, uid);
  sys::closeSocket(accepted);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
