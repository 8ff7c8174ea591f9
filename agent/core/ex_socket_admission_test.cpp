// What links may do before their peer is proven, in the agent's own process
// on loopback and in virtual time: an unfinished frame is kept with the
// bytes that came (the input area does not grow for it) and must be
// completed within 30 seconds; a peer whose address is not allowed may
// announce a greeting-sized frame, nothing larger; one local user's links
// that have not proven themselves are bounded at the door, others' come in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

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

// Who may come in at the door: the last slots are kept for this host and
// allowed peers; a local user's unproven links are bounded, root's and the
// agent's own account's are not; an owner the kernel did not name is bounded
// as one user; a peer elsewhere has no user.
TEST(Door, TheRule) {
  using jx7::DoorPeer;
  using V = jx7::DoorVerdict;
  constexpr uid_t kAgent = 4242;
  constexpr int kCap = jx7::kUnprovenLinksPerUser;
  constexpr int kReserve = jx7::kReservedSlots;
  const auto local = [](uid_t uid, bool allowed = true) {
    DoorPeer p;
    p.allowed = allowed;
    p.local = true;
    p.ownerKnown = true;
    p.owner = uid;
    return p;
  };
  DoorPeer remote;
  DoorPeer allowedRemote;
  allowedRemote.allowed = true;
  DoorPeer unnamed;  // a loopback peer whose owner the kernel did not name
  unnamed.allowed = true;
  unnamed.local = true;
  const struct {
    const char* what;
    DoorPeer peer;
    int freeSlots;
    int held;
    V verdict;
  } cases[] = {
      {"remote, above the reserve", remote, kReserve + 1, 0, V::kAdmit},
      {"remote, in the reserve", remote, kReserve, 0, V::kReservedSlots},
      {"allowed remote in the reserve", allowedRemote, 1, 0, V::kAdmit},
      {"allowed remote, no user to bound", allowedRemote, 2000, 5 * kCap, V::kAdmit},
      {"a user below his bound", local(1000), 2000, kCap - 1, V::kAdmit},
      {"a user at his bound", local(1000), 2000, kCap, V::kUserCap},
      {"a user in the reserve", local(1000), 1, 0, V::kAdmit},
      {"root", local(0), 2000, 100 * kCap, V::kAdmit},
      {"the agent's account", local(kAgent), 2000, 100 * kCap, V::kAdmit},
      {"an unnamed owner below the bound", unnamed, 2000, kCap - 1, V::kAdmit},
      {"an unnamed owner at the bound", unnamed, 2000, kCap, V::kUserCap},
      {"a user from an address not allowed", local(1000, false), 2000, kCap, V::kUserCap},
      {"a user from an address not allowed, in the reserve", local(1000, false), kReserve, 0,
       V::kReservedSlots},
      {"root from an address not allowed, in the reserve", local(0, false), kReserve, 0,
       V::kReservedSlots},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jx7::doorVerdict(c.peer, c.freeSlots, c.held, kAgent), c.verdict) << c.what;
  }
}

// A link to the agent from `from` whose socket the user `uid` owns: the
// kernel records the file system uid of the thread that makes a socket as
// its owner. The connect completes in the listen queue; the agent has not
// taken it yet.
int connectAs(AgentAppFixture& agent, uid_t uid, const char* from = "127.0.0.1") {
  ::setfsuid(uid);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setfsuid(0);
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &a.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  a.sin_port = htons(static_cast<std::uint16_t>(agent.port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// The agent has ended the link (end of file or reset), without waiting.
bool endedNow(int fd) {
  char c;
  const ssize_t got = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

// The agent's greeting came on the link.
bool greeted(int fd) { return jxtest::readBytes(fd, 122).size() == 122; }

constexpr uid_t kHim = 54321;
constexpr uid_t kOther = 54322;

class DoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "sockets of other owners are made by root";
    agent.startAndSettle();
  }
  void TearDown() override {
    for (int fd : fds) ::close(fd);
  }
  int as(uid_t uid, const char* from = "127.0.0.1") {
    return fds.emplace_back(connectAs(agent, uid, from));
  }
  // Serves the loop until the agent holds `count` links.
  bool holds(std::size_t count) {
    return agent.runUntil([&] { return agent.links().size() == count; });
  }

  AgentAppFixture agent;
  std::vector<int> fds;
};

TEST_F(DoorTest, OneUsersUnprovenLinksAreBoundedOthersComeIn) {
  constexpr int kCap = jx7::kUnprovenLinksPerUser;
  // His links from any address of this host are his (127.0.0.2 is not this
  // host to the agent's address rules).
  std::vector<int> his;
  for (int i = 0; i < kCap; ++i) his.push_back(as(kHim, i % 2 == 0 ? "127.0.0.1" : "127.0.0.2"));
  ASSERT_TRUE(holds(kCap));
  for (int fd : his) ASSERT_TRUE(greeted(fd));
  // A greeting claims a name and proves nothing: the link still counts.
  std::uint8_t greeting[jx7::kAgentDataSize];
  const std::uint8_t zero[16] = {};
  jx7::buildAgentData(greeting, "PARTNER1", 2300, zero);
  sendAll(his[0], std::string(reinterpret_cast<char*>(greeting), sizeof greeting));
  ASSERT_TRUE(agent.runUntil([&] { return agent.logged("U02000006 PARTNER1|"); }));

  // His next link is closed at once, unread (a reset); another user's and
  // root's come in and are greeted.
  const int over = as(kHim, "127.0.0.2");
  const int other = as(kOther);
  const int root = as(0);
  ASSERT_TRUE(holds(kCap + 2));
  EXPECT_TRUE(agent.runUntil([&] { return endedNow(over); }));
  EXPECT_TRUE(greeted(other));
  EXPECT_TRUE(greeted(root));
  EXPECT_TRUE(
      agent.logged("Flood of connections from local user 54321: 16 of its links have "
                   "not identified themselves, more are closed at once"));
  // Forty more of his: refused, without a line each.
  std::vector<int> more;
  for (int i = 0; i < 40; ++i) more.push_back(as(kHim));
  EXPECT_TRUE(agent.runUntil([&] {
    for (int fd : more) {
      if (!endedNow(fd)) return false;
    }
    return true;
  }));
  EXPECT_EQ(agent.links().size(), static_cast<std::size_t>(kCap + 2));
  EXPECT_EQ(agent.count("Flood of connections from local user"), 1);
  EXPECT_EQ(agent.count("U02002039 "), kCap + 2);

  // One of his closes: his next one comes in, counted by the flood.
  ::close(his[5]);
  std::erase(fds, his[5]);
  ASSERT_TRUE(holds(kCap + 1));
  const int again = as(kHim);
  ASSERT_TRUE(holds(kCap + 2));
  EXPECT_TRUE(greeted(again));
  EXPECT_EQ(agent.count("U02002039 "), kCap + 2);
  // Quiet for two seconds, the flood ends with its counts.
  agent.elapse(3000);
  EXPECT_TRUE(
      agent.logged("Flood of connections from local user 54321 ended after 0 seconds: "
                   "41 refused, 1 admitted without a line of their own."))
      << agent.logText();
}

TEST_F(DoorTest, LinksComingFasterThanTheBoundAreCountedNotLogged) {
  // He opens and closes link after link, never holding more than one.
  constexpr int kLinks = jx7::kUnprovenLinksPerUser + 10;
  for (int i = 0; i < kLinks; ++i) {
    const int fd = as(kHim);
    ASSERT_TRUE(holds(1));
    ASSERT_TRUE(greeted(fd));
    ::close(fd);
    std::erase(fds, fd);
    ASSERT_TRUE(holds(0));
  }
  EXPECT_EQ(agent.count("U02002039 "), jx7::kUnprovenLinksPerUser);
  EXPECT_TRUE(
      agent.logged("Flood of connections from local user 54321: more than 16 links "
                   "admitted in a second"));
  agent.elapse(3000);
  EXPECT_TRUE(agent.logged("ended after 0 seconds: 0 refused, 10 admitted without a line"));
  // The next second is a new one.
  const int later = as(kHim);
  ASSERT_TRUE(holds(1));
  EXPECT_TRUE(greeted(later));
  EXPECT_EQ(agent.count("U02002039 "), jx7::kUnprovenLinksPerUser + 1);
}

TEST_F(DoorTest, LinksClosedBeforeTheirAcceptAreBoundedAsNoOnes) {
  // He connects and closes at once, faster than the agent accepts. The
  // kernel finishes his ends without him: as sockets no one holds, or as
  // time-wait entries that show uid 0, which taken as root's would be
  // unbounded and logged one by one. They are bounded as an owner the
  // kernel cannot name.
  constexpr int kClosed = 40;
  for (int i = 0; i < kClosed; ++i) ::close(connectAs(agent, kHim));
  const int root = as(0);  // queued behind them: taken once they are
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ASSERT_EQ(::getsockname(root, reinterpret_cast<sockaddr*>(&local), &length), 0);
  ASSERT_TRUE(agent.runUntil([&] { return agent.linkFrom(ntohs(local.sin_port)) != nullptr; }));
  EXPECT_TRUE(greeted(root));
  EXPECT_LE(agent.count("U02002039 "), jx7::kUnprovenLinksPerUser + 1) << agent.logText();
  EXPECT_TRUE(agent.logged("Flood of connections from local user unknown")) << agent.logText();
  EXPECT_FALSE(agent.logged("Flood of connections from local user 0"));
}

TEST_F(DoorTest, ABatchOfAcceptsIsBounded) {
  // Root's connections, which the door does not bound, queued at once: one
  // turn of the loop takes a batch, the links' own events come between.
  constexpr int kQueued = 3 * jx7::kAcceptsPerTurn + 5;
  for (int i = 0; i < kQueued; ++i) as(0);
  ASSERT_TRUE(agent.runUntil([&] { return !agent.links().empty(); }));
  EXPECT_EQ(agent.links().size(), static_cast<std::size_t>(jx7::kAcceptsPerTurn));
  EXPECT_TRUE(holds(kQueued));
}

}  // namespace ex_socket_admission_test
