// What links may do before their peer is proven, in the agent's own process
// on loopback and in virtual time: an unfinished frame is kept with the
// bytes that came (the input area does not grow for it) and must be
// completed within 30 seconds; a peer whose address is not allowed may
// announce a greeting-sized frame, nothing larger.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "agent/core/app_test_util.h"

namespace ex_socket_admission_test {

using jxtest::AgentAppFixture;

// The header of a NAT frame announcing `length` bytes.
std::string header(std::size_t length) {
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08zu", length);
  return std::string(digits) + "JX7:global001NAT" + std::string(24, ' ');
}

// A link to the agent from the source address `from` (a loopback address
// other than 127.0.0.1), once the agent has accepted it.
int connectFrom(AgentAppFixture& agent, const char* from) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &a.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  a.sin_port = htons(static_cast<std::uint16_t>(agent.port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  const int port = ntohs(a.sin_port);
  EXPECT_TRUE(agent.runUntil([&] { return agent.linkFrom(port) != nullptr; }));
  return fd;
}

void sendAll(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

TEST(UnfinishedFrames, KeptWithWhatCameAndClosedWhenNotCompletedIn30Seconds) {
  AgentAppFixture agent({{"TCP/IP", "connwait", "600"}});
  agent.startAndSettle();
  const int fd = agent.acceptClient();
  ASSERT_EQ(jxtest::readBytes(fd, 122).size(), 122u);
  jx7::CExSocket* link = agent.links().at(0);
  // A frame of 400,000 bytes begins; 5,000 have come.
  sendAll(fd, header(400000) + std::string(1, '\xFF') + std::string(4, '\x00') +
                  std::string(5000 - 53, 'x'));
  ASSERT_TRUE(agent.runUntil([&] { return link->partial.size() == 5000; }));
  EXPECT_EQ(agent.frame().inputSize, jx7::kMessageAreaSize);
  EXPECT_LT(link->partial.capacity(), 16384u);
  // More bytes are appended; the frame is still unfinished after 30 s.
  sendAll(fd, std::string(20000, 'y'));
  ASSERT_TRUE(agent.runUntil([&] { return link->partial.size() == 25000; }));
  EXPECT_LT(link->partial.capacity(), 65536u);
  agent.elapse(30000);
  ASSERT_EQ(agent.links().size(), 1u);
  agent.elapse(2000);
  EXPECT_TRUE(agent.links().empty());
  EXPECT_TRUE(agent.logged("No frame completed by 127.0.0.1:"));
  EXPECT_TRUE(jxtest::linkEnded(fd));
  ::close(fd);
}

// 127.0.0.2 is not this host to the agent, and no logon put it on the list.
TEST(UnadmittedPeers, MayAnnounceAGreetingSizedFrameOnly) {
  AgentAppFixture agent;
  agent.startAndSettle();
  const int small = connectFrom(agent, "127.0.0.2");
  const int large = connectFrom(agent, "127.0.0.2");
  ASSERT_EQ(jxtest::readBytes(small, 122).size(), 122u);
  ASSERT_EQ(jxtest::readBytes(large, 122).size(), 122u);
  sendAll(small, header(jx7::kGreetingFrameLimit) + std::string(100, '\x04'));
  sendAll(large, header(jx7::kGreetingFrameLimit + 1) + std::string(100, '\x04'));
  ASSERT_TRUE(agent.runUntil([&] { return agent.logged("U02000100 127.0.0.2|"); }));
  EXPECT_TRUE(jxtest::linkEnded(large));
  ASSERT_EQ(agent.links().size(), 1u);
  EXPECT_EQ(agent.links()[0]->partial.size(), 148u);
  EXPECT_TRUE(agent.logged("A frame of 4097 bytes announced by 127.0.0.2:"));
  ::close(small);
  ::close(large);
}

}  // namespace ex_socket_admission_test
