#include "agent/base/inet_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "agent/base/exceptions.h"

namespace {

using net::InetAddress;

// Restores the default stack preference when a test changed it.
struct StackGuard {
  ~StackGuard() { net::setPreferredIPvStack(6); }
};

bool dualStack() {
  const net::StackState st = net::stackState();
  return st.ipv4Available && st.ipv6Available;
}

// The address bytes as the system's own text, independent of the class's rendering.
std::string rawText(const InetAddress& a) {
  char buf[INET6_ADDRSTRLEN] = "";
  const void* bytes =
      a.getFamily() == AF_INET6
          ? static_cast<const void*>(
                &reinterpret_cast<const sockaddr_in6*>(a.sockAddr())->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a.sockAddr())->sin_addr);
  inet_ntop(a.getFamily(), bytes, buf, sizeof buf);
  return buf;
}

// The port from its two bytes in network order at offset 2.
int rawPort(const InetAddress& a) {
  const auto* b = reinterpret_cast<const unsigned char*>(a.sockAddr());
  return b[2] * 256 + b[3];
}

TEST(InetAddress, SplitHostPort) {
  const struct {
    const char* text;
    const char* host;
    const char* port;
  } cases[] = {
      {"10.1.2.3:5000", "10.1.2.3", "5000"},
      {"[fe80::1]:80", "fe80::1", "80"},
      {"[::1]:21", "::1", "21"},
      {"fe80::1", "fe80::1", ""},  // two or more colons without "]:": a host alone
      {"::1:21", "::1:21", ""},
      {"8080", "", "8080"},  // digits alone: a port
      {"", "", ""},
      {"agent1", "agent1", ""},
      {"host:0", "host", ""},  // port 0 is no port
      {"host:", "host", ""},
      {":21", "", "21"},
      {"a]:7", "a", "7"},
  };
  for (const auto& c : cases) {
    tstring host("x");
    tstring port("y");
    InetAddress::splitHostPort(c.text, host, port);
    EXPECT_STREQ(host.c_str(), c.host) << c.text;
    EXPECT_STREQ(port.c_str(), c.port) << c.text;
  }
}

TEST(InetAddress, ConstructorOnDualStack) {
  if (!dualStack()) GTEST_SKIP() << "needs both IP stacks";
  const struct {
    const char* text;
    int port;
    const char* raw;  // the held address as the system renders it
    int expectPort;
    const char* numeric;   // toStringAsIpAddress
    const char* withPort;  // toStringAsIpAddressAndPort
    const char* hostName;
  } cases[] = {
      {"10.1.2.3:5000", 0, "::ffff:10.1.2.3", 5000, "10.1.2.3", "10.1.2.3:5000", "10.1.2.3"},
      {"10.1.2.3:5000", 21, "::ffff:10.1.2.3", 21, "10.1.2.3", "10.1.2.3:21", "10.1.2.3"},
      {"10.1.2.3", 21, "::ffff:10.1.2.3", 21, "10.1.2.3", "10.1.2.3:21", "10.1.2.3"},
      {"[fe80::1]:80", 0, "fe80::1", 80, "fe80::1", "[fe80::1]:80", "fe80::1"},
      {"::1", 0, "::1", 0, "::1", "::1", "::1"},
      {"::FFFF:127.0.0.1", 0, "::ffff:127.0.0.1", 0, "127.0.0.1", "127.0.0.1", "::FFFF:127.0.0.1"},
      {"8080", 0, "::", 8080, "::", "[::]:8080", ""},
      {"", 0, "::", 0, "::", "::", ""},
      // Not mapped forms: they keep their IPv6 text.
      {"::10.1.2.3", 0, "::10.1.2.3", 0, "::10.1.2.3", "::10.1.2.3", "::10.1.2.3"},
      {"64:ff9b::10.1.2.3", 0, "64:ff9b::a01:203", 0, "64:ff9b::a01:203", "64:ff9b::a01:203",
       "64:ff9b::10.1.2.3"},
  };
  for (const auto& c : cases) {
    const InetAddress a(c.text, c.port);
    EXPECT_EQ(a.getFamily(), AF_INET6) << c.text;
    EXPECT_EQ(rawText(a), c.raw) << c.text;
    EXPECT_EQ(rawPort(a), c.expectPort) << c.text;
    EXPECT_EQ(a.getPort(), c.expectPort) << c.text;
    EXPECT_STREQ(a.toStringAsIpAddress().c_str(), c.numeric) << c.text;
    EXPECT_STREQ(a.toStringAsIpAddressAndPort().c_str(), c.withPort) << c.text;
    EXPECT_STREQ(a.getHostName().c_str(), c.hostName) << c.text;
  }
}

TEST(InetAddress, IPv4OnlyPreferenceHoldsPlainIPv4) {
  StackGuard guard;
  if (!net::setPreferredIPvStack(4)) GTEST_SKIP() << "no IPv4 stack";
  const net::StackState st = net::stackState();
  EXPECT_TRUE(st.probed);
  EXPECT_FALSE(st.ipv6Available);
  EXPECT_EQ(st.addressFamily, AF_INET);
  EXPECT_EQ(st.lookupFamily, AF_INET);

  const InetAddress a("10.1.2.3:5000", 0);
  EXPECT_EQ(a.getFamily(), AF_INET);
  EXPECT_EQ(rawText(a), "10.1.2.3");
  EXPECT_EQ(rawPort(a), 5000);
  const InetAddress copy(a);  // nothing to normalise without IPv6
  EXPECT_EQ(copy.getFamily(), AF_INET);
  EXPECT_STREQ(InetAddress::loopbackText(0).c_str(), "127.0.0.1");
  EXPECT_STREQ(InetAddress::loopbackText(AF_INET6).c_str(), "127.0.0.1");

  // An IPv6 literal has no usable address now: family 0 with the host name.
  const InetAddress v6("::1", 0);
  EXPECT_EQ(v6.getFamily(), 0);
  EXPECT_STREQ(v6.getHostName().c_str(), "::1");
  EXPECT_STREQ(v6.toStringAsIpAddress().c_str(), "");
}

TEST(InetAddress, PreferredStackProbe) {
  StackGuard guard;
  const bool ipv6 = net::stackState().ipv6Available;
  EXPECT_FALSE(net::setPreferredIPvStack(5));  // no such version: nothing changes
  EXPECT_EQ(net::stackState().ipv6Available, ipv6);

  ASSERT_TRUE(net::setPreferredIPvStack(6));
  const net::StackState st = net::stackState();
  EXPECT_TRUE(st.probed);
  EXPECT_TRUE(st.ipv4Available);  // the machine running the tests has IPv4
  EXPECT_FALSE(st.ipv6Only);
  EXPECT_EQ(st.lookupFamily, AF_INET);
  EXPECT_EQ(st.addressFamily, st.ipv6Available ? AF_INET6 : AF_INET);
  EXPECT_TRUE(net::startup());
}

TEST(InetAddress, CopiesAreNormalised) {
  if (!dualStack()) GTEST_SKIP() << "needs both IP stacks";
  InetAddress plain = InetAddress::anyAddress(AF_INET);
  ASSERT_EQ(plain.getFamily(), AF_INET);  // made in place: not normalised
  auto* s4 = reinterpret_cast<sockaddr_in*>(plain.sockAddr());
  inet_pton(AF_INET, "192.168.7.9", &s4->sin_addr);
  s4->sin_port = htons(4711);

  const InetAddress copy(plain);
  EXPECT_EQ(copy.getFamily(), AF_INET6);
  EXPECT_EQ(rawText(copy), "::ffff:192.168.7.9");
  EXPECT_EQ(rawPort(copy), 4711);
  InetAddress assigned;
  assigned = plain;
  EXPECT_EQ(rawText(assigned), "::ffff:192.168.7.9");

  EXPECT_EQ(InetAddress::anyAddress(AF_INET6).getFamily(), AF_INET6);
  EXPECT_EQ(InetAddress::anyAddress(AF_UNIX).getFamily(), 0);
}

TEST(InetAddress, FormatHostPort) {
  const struct {
    const char* host;
    int port;
    int family;
    const char* text;
  } cases[] = {
      {"::1", 21, 0, "[::1]:21"},
      {"::1", 0, 0, "::1"},
      {"10.1.2.3", 80, 0, "10.1.2.3:80"},
      {"agent1", 80, 0, "agent1:80"},
      {"agent1", 80, AF_INET6, "[agent1]:80"},
      {"fe80::1", 80, AF_INET, "fe80::1:80"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(InetAddress::formatHostPort(c.host, c.port, c.family).c_str(), c.text)
        << c.host << " " << c.port;
  }
}

TEST(InetAddress, LoopbackDetection) {
  if (!dualStack()) GTEST_SKIP() << "needs both IP stacks";
  const struct {
    const char* text;
    bool asIPv4, asIPv6, asAny;
  } cases[] = {
      {"127.0.0.1", true, true, true},  // held as ::FFFF:127.0.0.1
      {"::FFFF:127.0.0.1", true, true, true}, {"::1", false, true, true},
      {"127.0.0.2", false, false, false},  // only the exact address counts
      {"::2", false, false, false},           {"10.1.2.3", false, false, false},
  };
  for (const auto& c : cases) {
    const InetAddress a(c.text, 0);
    EXPECT_EQ(a.isLoopbackAddress(AF_INET), c.asIPv4) << c.text;
    EXPECT_EQ(a.isLoopbackAddress(AF_INET6), c.asIPv6) << c.text;
    EXPECT_EQ(a.isLoopbackAddress(0), c.asAny) << c.text;
  }
  EXPECT_STREQ(InetAddress::loopbackText(0).c_str(), "::FFFF:127.0.0.1");
  EXPECT_STREQ(InetAddress::loopbackText(AF_INET).c_str(), "::FFFF:127.0.0.1");
  EXPECT_STREQ(InetAddress::loopbackText(AF_INET6).c_str(), "::1");
}

TEST(InetAddress, LoopbackDetectionOfPlainIPv4) {
  StackGuard guard;
  if (!net::setPreferredIPvStack(4)) GTEST_SKIP() << "no IPv4 stack";
  const InetAddress a("127.0.0.1", 0);
  ASSERT_EQ(a.getFamily(), AF_INET);
  EXPECT_TRUE(a.isLoopbackAddress(AF_INET));
  EXPECT_FALSE(a.isLoopbackAddress(AF_INET6));
  EXPECT_TRUE(a.isLoopbackAddress(0));
}

TEST(InetAddress, GetByNameLocalhost) {
  const InetAddress a = InetAddress::getByName("localhost", 4242);
  EXPECT_TRUE(a.isLoopbackAddress(0)) << a.toStringAsIpAddress().c_str();
  EXPECT_EQ(a.getPort(), 4242);
  EXPECT_STREQ(a.getHostName().c_str(), "localhost");
  EXPECT_EQ(a.getFamily(), net::stackState().addressFamily);

  const InetAddress withPort = InetAddress::getByName("localhost:99", 0);
  EXPECT_EQ(withPort.getPort(), 99);
  EXPECT_STREQ(withPort.getHostName().c_str(), "localhost");

  const InetAddress named("localhost:22", 0);  // not a literal: resolved
  EXPECT_TRUE(named.isLoopbackAddress(0));
  EXPECT_EQ(named.getPort(), 22);
  EXPECT_STREQ(named.toString().c_str(),
               (std::string(named.toStringAsIpAddress().c_str()) + "(localhost)").c_str());
  EXPECT_STREQ(named.toStringWithPort().c_str(),
               (std::string(named.toString().c_str()) + ":22").c_str());

  const Vector<InetAddress> all = InetAddress::getAllByName("localhost");
  ASSERT_GE(all.count(), 1u);
  for (const InetAddress& each : all) EXPECT_TRUE(each.isLoopbackAddress(0));
  // The lookup family's address leads: IPv4 (mapped on a dual stack).
  EXPECT_STREQ(all.at(0).toStringAsIpAddress().c_str(), "127.0.0.1");
}

TEST(InetAddress, FailedLookupKeepsTheResolverText) {
  // An empty label fails in the resolver itself, without a query on the network.
  try {
    InetAddress::getByName("a..b", 0);
    FAIL() << "no exception";
  } catch (const sys::IOException& e) {
    EXPECT_EQ(e.code(), -1);
    EXPECT_STREQ(
        e.what(),
        "getaddrinfo( 'a..b)' failed in getByName(): EAI_NONAME: Name or service not known");
  }
  EXPECT_THROW(InetAddress("a..b:21", 0), sys::IOException);
  EXPECT_THROW(InetAddress::getAllByName("a..b"), sys::IOException);
}

TEST(InetAddress, TextsWithoutLookup) {
  InetAddress a("10.1.2.3", 21);
  EXPECT_STREQ(a.toString().c_str(), "10.1.2.3(10.1.2.3)");
  EXPECT_STREQ(a.toStringWithPort().c_str(), "10.1.2.3(10.1.2.3):21");
  EXPECT_STREQ(a.portToString().c_str(), "21");
  a.setHostName("agent1");
  EXPECT_STREQ(a.getHostString().c_str(), "agent1");
  a.setHostName("");
  EXPECT_STREQ(a.getHostString().c_str(), "10.1.2.3");

  // A family that is no IP family, and the reverse lookup of no address.
  InetAddress odd;
  odd.sockAddr()->sa_family = AF_UNIX;
  EXPECT_STREQ(
      odd.toStringAsIpAddress().c_str(),
      (std::string("<ip family (") + std::to_string(AF_UNIX) +
       ") invalid in toStringAsIpAddress(): EAFNOSUPPORT: " + std::strerror(EAFNOSUPPORT) + ">")
          .c_str());
  EXPECT_STREQ(net::reverseLookup(InetAddress()).c_str(),
               (std::string("EAI_FAMILY: ") + gai_strerror(EAI_FAMILY)).c_str());
}

TEST(InetAddress, HostNameOfThisComputer) {
  char name[256] = "";
  ASSERT_EQ(gethostname(name, sizeof name), 0);
  EXPECT_STREQ(net::getHostName().c_str(), name);
}

}  // namespace
