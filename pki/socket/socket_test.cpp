// Plain sockets on loopback: service and address lookup, connect modes,
// URLs, listening sockets of both families, waits, the last-error codes and
// the use count.
#include "pki/socket/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "pki/ssock/ssock_test_util.h"
#include "pki/time_values.h"
#include "platform/errors.h"
#include "tests/support/test_port.h"

namespace {

using ssocktest::kVersion;
using ssocktest::Listener;

bool nonblocking(uint64_t sock) {
  return (fcntl(static_cast<int>(sock), F_GETFL) & O_NONBLOCK) != 0;
}

bool closeOnExec(uint64_t sock) {
  return (fcntl(static_cast<int>(sock), F_GETFD) & FD_CLOEXEC) != 0;
}

// A loopback port nothing listens on (no test takes it).
int closedPort() { return jxtest::reservePort(); }

TEST(PlainSocket, ServicePorts) {
  struct Case {
    const char* service;
    int result;
    uint16_t port;
  };
  const Case cases[] = {
      {"8080", 0, 8080},  {"http", 0, 80},  {"https", 0, 443}, {"ssl", 0, 443},
      {"socks", 0, 1080}, {"ldap", 0, 389}, {"gopher", 0, 70}, {"telnet", 0, 23},
      {"ftp", 0, 21},     {"65537", 0, 1},  {"0", -1, 0},      {"no-such-service", -1, 0},
      {"HTTP", -1, 0},
  };
  for (const Case& c : cases) {
    uint16_t port = 0;
    EXPECT_EQ(zrpkiex_socket_get_port(kVersion, c.service, &port), c.result) << c.service;
    if (c.result == 0) {
      EXPECT_EQ(port, c.port) << c.service;
    }
  }
}

TEST(PlainSocket, Addresses) {
  struct Case {
    std::string host;
    int result;
    uint32_t address;  // network byte order
  };
  const Case cases[] = {
      {"*", 0, 0},
      {"127.0.0.1", 0, htonl(0x7f000001)},
      {"10.1.2.3", 0, htonl(0x0a010203)},
      {"localhost", 0, htonl(0x7f000001)},
      {"::1", -1, 0},
      {std::string(1040, 'a'), -1, 0},
  };
  for (const Case& c : cases) {
    uint32_t address = 0xffffffff;
    zrpkiex_error_clear(kVersion);
    EXPECT_EQ(zrpkiex_socket_get_addr(kVersion, c.host.c_str(), &address), c.result)
        << c.host.size();
    if (c.result == 0) {
      EXPECT_EQ(address, c.address) << c.host;
    }
  }
  EXPECT_EQ(certdbtest::newestCode(), 3);  // the long name is refused, not cut
}

TEST(PlainSocket, ConnectModes) {
  Listener listener;
  struct Case {
    int mode;
    bool nonblocking;
  };
  for (const Case c : {Case{0, false}, Case{1, true}, Case{2, true}}) {
    const uint64_t sock = zrpkiex_socket_connect(kVersion, "127.0.0.1", listener.port(), c.mode);
    ASSERT_NE(sock, zrpki::kNoSocket) << c.mode;
    EXPECT_EQ(nonblocking(sock), c.nonblocking) << c.mode;
    EXPECT_TRUE(closeOnExec(sock));
    // A connect in progress completes when the socket is writable.
    EXPECT_EQ(zrpkiex_socket_wait(kVersion, sock, 2, nullptr), 1) << c.mode;
    EXPECT_EQ(zrpkiex_socket_error(kVersion, sock), 0) << c.mode;
    const int accepted = listener.accept();
    EXPECT_GE(accepted, 0);
    close(accepted);
    close(static_cast<int>(sock));
  }
}

TEST(PlainSocket, ConnectTargets) {
  Listener listener;
  const std::string port = std::to_string(listener.port());
  const int refused = closedPort();
  struct Case {
    std::string text;
    int port;
    bool url;
    bool connects;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, 1, false, true},  // the service text replaces the port
      {"localhost", listener.port(), false, true},
      {"127.0.0.1", refused, false, false},
      {port + "://user:pw@127.0.0.1/path/x", 0, true, true},
      {"127.0.0.1:" + port + "/index.html", 0, true, true},
      {"http://user@127.0.0.1:" + port + "/", 0, true, true},  // the colon's port wins
      {"nosuchscheme://127.0.0.1/", 0, true, false},
  };
  for (const Case& c : cases) {
    const uint64_t sock = c.url ? zrpkiex_socket_connect_url(kVersion, c.text.c_str(), 0)
                                : zrpkiex_socket_connect(kVersion, c.text.c_str(), c.port, 0);
    EXPECT_EQ(sock != zrpki::kNoSocket, c.connects) << c.text;
    if (sock == zrpki::kNoSocket) continue;
    const int accepted = listener.accept();
    EXPECT_GE(accepted, 0);
    close(accepted);
    close(static_cast<int>(sock));
  }
  // A refused connect leaves the canonical code.
  EXPECT_EQ(zrpkiex_socket_connect(kVersion, "127.0.0.1", refused, 0), zrpki::kNoSocket);
  EXPECT_EQ(zrpkiex_socket_errno(kVersion), platform::WSAECONNREFUSED);
  // Mode 2: in progress is success; the refusal shows in SO_ERROR.
  const uint64_t pending = zrpkiex_socket_connect_ext(kVersion, "127.0.0.1", refused, 2, 0x18);
  ASSERT_NE(pending, zrpki::kNoSocket);
  EXPECT_EQ(zrpkiex_socket_wait(kVersion, pending, 2, nullptr), 1);
  EXPECT_EQ(zrpkiex_socket_error(kVersion, pending), platform::WSAECONNREFUSED);
  close(static_cast<int>(pending));
}

TEST(PlainSocket, ExtendedFailures) {
  struct Case {
    std::string host;
    int code;  // of the newest error entry
  };
  const Case cases[] = {
      {"127.0.0.1:no-such-service", zrpki::kErrResolver},
      {std::string(1040, 'h'), 3},
      {"127.0.0.1:" + std::string(32, '1'), 3},
  };
  for (const Case& c : cases) {
    zrpkiex_error_clear(kVersion);
    EXPECT_EQ(zrpkiex_socket_connect_ext(kVersion, c.host.c_str(), 80, 0, 0), zrpki::kNoSocket);
    EXPECT_EQ(certdbtest::newestCode(), c.code) << c.host.size();
    int count = -1;
    EXPECT_EQ(zrpkiex_socket_listen_ext(kVersion, c.host.c_str(), 0, 1, 0, 0, &count), nullptr);
    EXPECT_EQ(count, 0);
  }
  zrpkiex_socket_connect_ext(kVersion, "127.0.0.1:no-such-service", 80, 0, 0);
  EXPECT_GE(zrpkiex_socket_errno(kVersion), 11001);
  EXPECT_LE(zrpkiex_socket_errno(kVersion), 11004);
}

TEST(PlainSocket, ListenFamilies) {
  struct Case {
    int flags;
    std::vector<int> families;
  };
  const Case cases[] = {
      {0, {AF_INET, AF_INET6}},
      {4, {AF_INET6}},
      {0x18, {AF_INET}},
      {0x08, {AF_INET, AF_INET6}},
  };
  for (const Case& c : cases) {
    int count = 0;
    uint64_t* sockets = zrpkiex_socket_listen_ext(kVersion, "*", 0, 4, 1, c.flags, &count);
    ASSERT_NE(sockets, nullptr) << c.flags;
    std::vector<int> families;
    for (int i = 0; i < count; ++i) {
      const int fd = static_cast<int>(sockets[i]);
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
      families.push_back(address.ss_family);
      EXPECT_TRUE(closeOnExec(sockets[i]));
      if (address.ss_family == AF_INET6) {
        int only = 0;
        length = sizeof only;
        getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, &length);
        EXPECT_EQ(only, 1);
      }
      close(fd);
    }
    std::sort(families.begin(), families.end());
    EXPECT_EQ(families, c.families) << c.flags;
    zrpki_mem_free(kVersion, sockets);
  }
  // IPv4 listening: a port after the colon; connect to it through the URL.
  const uint64_t listening = zrpkiex_socket_listen(kVersion, "127.0.0.1", 0, 1, 1);
  ASSERT_NE(listening, zrpki::kNoSocket);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(static_cast<int>(listening), reinterpret_cast<sockaddr*>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));
  const uint64_t client = zrpkiex_socket_connect_url(kVersion, ("127.0.0.1:" + port).c_str(), 1);
  EXPECT_NE(client, zrpki::kNoSocket);
  close(static_cast<int>(client));
  close(static_cast<int>(listening));
  EXPECT_EQ(zrpkiex_socket_listen(kVersion, "127.0.0.1:no-such-service", 0, 1, 0),
            zrpki::kNoSocket);
  EXPECT_EQ(zrpkiex_socket_listen(kVersion, "no.such.host.invalid", 0, 1, 0), zrpki::kNoSocket);
}

TEST(PlainSocket, Waits) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const auto sock = static_cast<uint64_t>(pair[0]);
  const Zrpki_Time zero{0, 0};
  Zrpki_Time past{};
  zrpki_time_now(&past);
  past.sec -= 10;
  // Flags 0 return at once, even for no socket.
  EXPECT_EQ(zrpkiex_socket_wait(kVersion, zrpki::kNoSocket, 0, nullptr), 0);
  EXPECT_EQ(zrpkiex_socket_wait(kVersion, sock, 1, &zero), 0);
  EXPECT_EQ(zrpkiex_socket_wait_abs(kVersion, sock, 1, &past), 0);
  EXPECT_EQ(zrpkiex_socket_wait_abs(kVersion, sock, 2, &past), 1);
  ASSERT_EQ(write(pair[1], "x", 1), 1);
  EXPECT_EQ(zrpkiex_socket_wait_abs(kVersion, sock, 1, &past), 1);
  EXPECT_EQ(zrpkiex_socket_wait(kVersion, sock, 3, nullptr), 1);
  EXPECT_EQ(zrpkiex_socket_set_nonblocking(kVersion, sock, 1), 0);
  EXPECT_TRUE(nonblocking(sock));
  EXPECT_EQ(zrpkiex_socket_set_nonblocking(kVersion, sock, 0), 0);
  EXPECT_FALSE(nonblocking(sock));
  close(pair[0]);
  close(pair[1]);
  EXPECT_EQ(zrpkiex_socket_set_nonblocking(kVersion, sock, 1), -1);
  EXPECT_EQ(zrpkiex_socket_errno(kVersion), platform::ERROR_INVALID_HANDLE);
}

TEST(PlainSocket, ErrorCodesAndUseCount) {
  struct Case {
    int code;
    int nonfatal;
  };
  for (const Case c :
       {Case{4, 1}, Case{11, 1}, Case{10035, 1}, Case{10036, 0}, Case{0, 0}, Case{10054, 0}}) {
    EXPECT_EQ(zrpkiex_socket_nonfatal_error(kVersion, c.code), c.nonfatal) << c.code;
  }
  zrpkiex_socket_set_errno(kVersion, 10061);
  EXPECT_EQ(zrpkiex_socket_errno(kVersion), 10061);
  zrpkiex_socket_clear_errno(kVersion);
  EXPECT_EQ(zrpkiex_socket_errno(kVersion), 0);
  // Another thread has its own last error.
  std::thread([] { EXPECT_EQ(zrpkiex_socket_errno(kVersion), 0); }).join();
  EXPECT_EQ(zrpkiex_socket_init(kVersion), 0);
  EXPECT_EQ(zrpkiex_socket_init(kVersion), 0);
  zrpkiex_socket_term(kVersion);
  zrpkiex_socket_term(kVersion);
  zrpkiex_socket_term(kVersion);  // once more than started: harmless
  EXPECT_EQ(zrpkiex_socket_init(kVersion), 0);
  zrpkiex_socket_term(kVersion);
  // An unreadable SO_ERROR gives the last error.
  zrpkiex_socket_set_errno(kVersion, 10038);
  EXPECT_EQ(zrpkiex_socket_error(kVersion, zrpki::kNoSocket), 10038);
}

}  // namespace
