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

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "agent/core/app_test_util.h"
#include "agent/protocol/frame_format.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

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
// allowed peers; a sender's unproven links are bounded (a local user's,
// another host's by its address), root's, the agent's own account's and
// allowed addresses' are not; an owner the kernel did not name is bounded as
// one user; the bounded links of all senders together never take the last
// slots nor more than their share of the descriptors.
TEST(Door, TheRule) {
  using jx7::DoorPeer;
  using V = jx7::DoorVerdict;
  constexpr uid_t kAgent = 4242;
  constexpr int kCap = jx7::kUnprovenLinksPerSender;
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
  // Room: free slots, unproven links held by all, the most the descriptors allow.
  const jx7::DoorRoom plenty{2000, 0, 512};
  const jx7::DoorRoom lastSlots{kReserve, 0, 512};
  const jx7::DoorRoom noSlotButOne{1, 0, 512};
  const jx7::DoorRoom shareHeld{2000, 512, 512};
  const jx7::DoorRoom shareAlmost{2000, 511, 512};
  const struct {
    const char* what;
    DoorPeer peer;
    jx7::DoorRoom room;
    int held;
    V verdict;
  } cases[] = {
      {"remote, above the reserve", remote, {kReserve + 1, 0, 512}, 0, V::kAdmit},
      {"remote, in the reserve", remote, lastSlots, 0, V::kReservedSlots},
      {"remote below its address's bound", remote, plenty, kCap - 1, V::kAdmit},
      {"remote at its address's bound", remote, plenty, kCap, V::kSenderCap},
      {"remote at the share of the descriptors", remote, shareHeld, 0, V::kUnprovenShare},
      {"remote just below the share", remote, shareAlmost, 0, V::kAdmit},
      {"allowed remote in the reserve", allowedRemote, noSlotButOne, 0, V::kAdmit},
      {"allowed remote, no sender to bound", allowedRemote, plenty, 5 * kCap, V::kAdmit},
      {"allowed remote at the share", allowedRemote, shareHeld, 0, V::kAdmit},
      {"a user below his bound", local(1000), plenty, kCap - 1, V::kAdmit},
      {"a user at his bound", local(1000), plenty, kCap, V::kSenderCap},
      {"a user in the reserve", local(1000), lastSlots, 0, V::kUnprovenShare},
      {"a user at the share of the descriptors", local(1000), shareHeld, 0, V::kUnprovenShare},
      {"root", local(0), plenty, 100 * kCap, V::kAdmit},
      {"root in the reserve", local(0), noSlotButOne, 0, V::kAdmit},
      {"root at the share", local(0), shareHeld, 0, V::kAdmit},
      {"the agent's account", local(kAgent), plenty, 100 * kCap, V::kAdmit},
      {"the agent's account in the reserve", local(kAgent), noSlotButOne, 0, V::kAdmit},
      {"an unnamed owner below the bound", unnamed, plenty, kCap - 1, V::kAdmit},
      {"an unnamed owner at the bound", unnamed, plenty, kCap, V::kSenderCap},
      {"an unnamed owner in the reserve", unnamed, lastSlots, 0, V::kUnprovenShare},
      {"a user from an address not allowed", local(1000, false), plenty, kCap, V::kSenderCap},
      {"a user from an address not allowed, in the reserve", local(1000, false), lastSlots, 0,
       V::kReservedSlots},
      {"root from an address not allowed, in the reserve", local(0, false), lastSlots, 0,
       V::kReservedSlots},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jx7::doorVerdict(c.peer, c.room, c.held, kAgent), c.verdict) << c.what;
  }
  // The share: half the soft limit.
  EXPECT_EQ(jx7::unprovenLimitOf(1024), 512);
  EXPECT_EQ(jx7::unprovenLimitOf(524288), 262144);
  EXPECT_EQ(jx7::unprovenLimitOf(UINT64_MAX), INT_MAX);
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
  explicit DoorTest(const AgentAppFixture::Settings& settings = {}) : agent(settings) {}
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
  constexpr int kCap = jx7::kUnprovenLinksPerSender;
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
  ASSERT_TRUE(agent.runUntil([&] {
    const std::vector<jx7::CExSocket*> links = agent.links();
    return std::any_of(links.begin(), links.end(),
                       [](const jx7::CExSocket* l) { return l->identified; });
  }));
  // His lines so far (the accepts, and what each greeting costs).
  const int accepted = agent.count("U02002039 ");

  // His next link is closed at once, unread (a reset); another user's and
  // root's come in and are greeted.
  const int over = as(kHim, "127.0.0.2");
  const int other = as(kOther);
  const int root = as(0);
  ASSERT_TRUE(holds(kCap + 2));
  EXPECT_TRUE(agent.runUntil([&] { return endedNow(over); }));
  EXPECT_TRUE(greeted(other));
  EXPECT_TRUE(greeted(root));
  // The flood's line is a notice: written beyond his share of lines.
  EXPECT_TRUE(
      agent.logged("Flood of connections from local user 54321: 16 of its links have "
                   "not identified themselves, more are closed at once"));
  const int others = agent.count("U02002039 ") - accepted;
  EXPECT_GE(others, 1);  // root's at least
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
  EXPECT_EQ(agent.count("U02002039 "), accepted + others);

  // One of his closes: his next one comes in.
  ::close(his[5]);
  std::erase(fds, his[5]);
  ASSERT_TRUE(holds(kCap + 1));
  const int again = as(kHim);
  ASSERT_TRUE(holds(kCap + 2));
  EXPECT_TRUE(greeted(again));
  // Quiet for two seconds, the flood ends with its count.
  agent.elapse(3000);
  EXPECT_TRUE(
      agent.logged("Flood of connections from local user 54321 ended after 0 seconds: "
                   "41 refused."))
      << agent.logText();
}

TEST_F(DoorTest, LinksComingFasterThanHisShareOfLinesAreCountedNotLogged) {
  // He opens and closes link after link, never holding more than one; then
  // root does the same.
  constexpr int kLinks = jx7::PeerLogBudget::kLinesPerSender + 10;
  const auto oneAfterTheOther = [&](uid_t uid) {
    for (int i = 0; i < kLinks; ++i) {
      const int fd = as(uid);
      ASSERT_TRUE(holds(1));
      ASSERT_TRUE(greeted(fd));
      ::close(fd);
      std::erase(fds, fd);
      ASSERT_TRUE(holds(0));
    }
  };
  oneAfterTheOther(kHim);
  // His first lines (each link's accept and end), not a line per link.
  const int his = agent.count("U02002039 ");
  EXPECT_GE(his, 1);
  EXPECT_LT(his, kLinks);
  // Root's every one.
  oneAfterTheOther(0);
  EXPECT_EQ(agent.count("U02002039 "), his + kLinks);
  EXPECT_FALSE(agent.logged("U02001350 "));
  agent.elapse(jx7::PeerLogBudget::kIntervalMillis);
  EXPECT_TRUE(agent.logged("|local user 54321|10|")) << agent.logText();
  EXPECT_EQ(agent.count("U02001350 "), 1);
  // The next interval is a new one.
  const int later = as(kHim);
  ASSERT_TRUE(holds(1));
  EXPECT_TRUE(greeted(later));
  EXPECT_EQ(agent.count("U02002039 "), his + kLinks + 1);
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
  EXPECT_LE(agent.count("U02002039 "), jx7::PeerLogBudget::kLinesPerSender + 1) << agent.logText();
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

// Every line a peer's input makes the agent write is his: whatever he sends
// that is refused (a frame that is none, a message his link may not carry,
// a request nobody serves, a second greeting, a claimed name, a handshake
// frame, a report not his), his first lines are written, the rest counted
// and said when the interval ends, and his link ends after its answer.
// Root sends the same beside him: all of his lines are written.

// A record of the frame layout (1 or 2 bytes of length by its flag).
std::string record(std::uint8_t flag, const std::string& value) {
  std::string r(1, static_cast<char>(flag));
  if (flag < 0xA0) {
    r += static_cast<char>(value.size());
  } else {
    r += static_cast<char>(value.size() & 0xFF);
    r += static_cast<char>(value.size() >> 8);
  }
  return r + value;
}
std::string frameOf(const std::string& body) { return header(48 + body.size()) + body; }
std::string greetingAs(const char* name) {
  std::uint8_t greeting[jx7::kAgentDataSize];
  const std::uint8_t proof[16] = {1, 2, 3};
  jx7::buildAgentData(greeting, name, 2300, proof);
  return std::string(reinterpret_cast<char*>(greeting), sizeof greeting);
}
// A message of `row` in the layout the agent reads, to a module.
std::string request(msg::Row row, const char* module, const std::string& sender = "",
                    const std::function<void(msg::Builder&)>& fill = {}) {
  msg::Builder b(row, 1, 7, 0);
  if (fill) fill(b);
  const std::string bytes(reinterpret_cast<const char*>(b.bytes().data()), b.bytes().size());
  std::string body = record(jx7::kAttrRoutineName, std::string(module, 8));
  if (!sender.empty()) body += record(jx7::kAttrServerNameVar, sender);
  return frameOf(body + record(jx7::kAttrUserData, bytes));
}
// The job messenger's report for job 0, which no record has.
std::string reportOfNoJob() {
  return request(msg::EXMLDJ2::kRow, "JPAKTJ_R", "*M4711", [](msg::Builder& b) {
    b.setInt(msg::EXMLDJ2::vers_major, 12);
    b.setText(msg::EXMLDJ2::status, "E");
  });
}
std::string namedMessage(const char* name) {
  std::string bytes(name, 8);
  bytes += std::string("01") + std::string(6, '\0') + std::string(200, ' ');
  return frameOf(record(jx7::kAttrUserData, bytes));
}

struct RefusedInput {
  const char* what;
  std::string bytes;  // sent once the agent has greeted
  const char* line;   // the refusal's line (with its peer's uid where %u stands)
};

std::vector<RefusedInput> refusedInputs() {
  std::string gss = header(48 + 64);
  std::memcpy(gss.data() + jx7::kProtocolOffset, "GSS", 3);
  return {
      {"bytes that are no frame", "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(40, 'x'),
       "U01002200 *UNKNOWN|127.0.0.1:"},
      // The frame checker knows the names a plain link may carry.
      {"a message no plain link carries", namedMessage("EXAKTJ  "),
       "U01002200 *UNKNOWN|127.0.0.1:"},
      {"a transfer's data on a plain link", namedMessage("FTXDATA "), "U02001200 FTXDATA|"},
      {"a request to a module that is not there",
       greetingAs("PARTNER1") + request(msg::EXQUERY::kRow, "NOSUCHMD"), "U02000033 NOSUCHMD|"},
      {"a message its module does not serve",
       greetingAs("PARTNER1") + request(msg::EXQUERY::kRow, "JPAKTJ_R"),
       "U02000049 JPAKTJ_R|EXQUERY"},
      {"a second greeting", greetingAs("PARTNER1") + greetingAs("PARTNER1"), "U02001352 PARTNER1"},
      {"the server's name", greetingAs("*SERVER"), "claims the name '*SERVER'"},
      {"a handshake frame that is none", gss + std::string(64, '\x55'), "U02000366 "},
      {"a report for a job that is not there", reportOfNoJob(), "U02001006 0|"},
  };
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class PeerLinesTest : public DoorTest {
 protected:
  // No connect cycle of the agent's own while the intervals pass.
  PeerLinesTest() : DoorTest({{"TCP/IP", "connect", "86400"}}) {}

  // The agent has ended the link, after what it answered (read and dropped).
  static bool answeredAndEnded(int fd) {
    char bytes[4096];
    for (;;) {
      const ssize_t got = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
      if (got > 0) continue;
      return got == 0 || errno == ECONNRESET;
    }
  }
  // `links` links of `uid`, one after the other, each sending `bytes` once
  // greeted: true when the agent ended each of them.
  bool refusedOnEach(uid_t uid, const std::string& bytes, int links) {
    for (int i = 0; i < links; ++i) {
      const int fd = as(uid);
      if (!holds(1) || !greeted(fd)) return false;
      sendAll(fd, bytes);
      const bool ended =
          agent.runUntil([&] { return answeredAndEnded(fd) && agent.links().empty(); });
      ::close(fd);
      std::erase(fds, fd);
      if (!ended) {
        const std::string log = agent.logText();
        ADD_FAILURE() << "link " << i << " of " << uid << " not ended; the log's end:\n"
                      << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
        return false;
      }
    }
    return true;
  }
};

TEST_F(PeerLinesTest, EveryKindOfRefusedInputCostsHisShareOfLinesAndBytesAndEndsHisLink) {
  constexpr int kShare = jx7::PeerLogBudget::kLinesPerSender;
  constexpr int kLinks = 2 * kShare;
  uid_t uid = 55000;
  for (const RefusedInput& input : refusedInputs()) {
    SCOPED_TRACE(input.what);
    // His (a user of his own for each kind: a share of his own): what the
    // log grew by, in lines (a dump's rows too) and bytes.
    const std::string before = agent.logText();
    const int lines = agent.count(input.line);
    ASSERT_TRUE(refusedOnEach(uid, input.bytes, kLinks)) << agent.logText();
    const std::string grown = agent.logText().substr(before.size());
    EXPECT_LE(count(grown, "\r\n"), kShare) << grown;
    EXPECT_LE(grown.size(), jx7::PeerLogBudget::kBytesPerSender);
    EXPECT_GE(agent.count(input.line), lines + 1) << grown;
    // The control: root's, every line written.
    const int rootLines = agent.count(input.line);
    ASSERT_TRUE(refusedOnEach(0, input.bytes, kLinks));
    EXPECT_EQ(agent.count(input.line), rootLines + kLinks);
    // When the interval ends, his count (the refusals behind his first
    // lines); the next kind has an interval of its own.
    agent.elapse(jx7::PeerLogBudget::kIntervalMillis);
    EXPECT_TRUE(agent.logged("|local user " + std::to_string(uid) + "|10|")) << grown;
    ++uid;
  }
}

TEST_F(PeerLinesTest, ABurstOfRefusedReportsEndingInItsIntervalIsCountedWithinItAndOneTimerPeriod) {
  // His reports on links one after the other for two seconds; then nothing
  // more comes. The check timer (CheckTimer, 1000 ms) says the count.
  constexpr std::int64_t kPeriod = 1000;
  const std::int64_t start = agent.clock.monotonic;
  const std::string report = reportOfNoJob();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(refusedOnEach(kHim, report, 2));
    agent.elapse(100, 100);
  }
  ASSERT_GE(agent.count("U02001006 0|"), 1);
  std::int64_t said = -1;
  while (said < 0 && agent.clock.monotonic - start <= 3 * jx7::PeerLogBudget::kIntervalMillis) {
    agent.elapse(kPeriod / 4, kPeriod / 4);
    if (agent.logged("|local user 54321|10|")) said = agent.clock.monotonic - start;
  }
  ASSERT_GE(said, jx7::PeerLogBudget::kIntervalMillis) << agent.logText();
  EXPECT_LE(said, jx7::PeerLogBudget::kIntervalMillis + kPeriod);
}

// A frame of any size that the reception refuses, wherever it refuses it,
// costs his share: its dump shows the first bytes and says the length. The
// same frame of root's is dumped whole.
struct LargeInput {
  const char* what;
  const char* title;               // of the dump
  std::vector<std::string> parts;  // sent one after the other, each once read
  std::size_t dumped;              // bytes the dump names; 0: as many as a read took
};

// `n` bytes no two rows of which are equal, the same in every run.
std::string noise(std::size_t n) {
  std::string bytes(n, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

std::vector<LargeInput> largeInputs() {
  // A message of a name no table knows, as large as a frame may be.
  const std::size_t total = 490000;
  std::string value = "NOSUCHMS" + noise(total - 48 - 5 - 8);
  std::string body(1, static_cast<char>(jx7::kAttrUserDataLong));
  for (int i = 0; i < 4; ++i) body += static_cast<char>(value.size() >> (8 * i));
  const std::string unknown = frameOf(body + value);
  const std::string junk = "GET / HTTP/1.1\r\n" + noise(100000);
  // A header whose start is one, its protocol none (the start of a header
  // waits only behind a whole frame; the header alone is read and dumped).
  std::string wrong = header(100000) + noise(100000 - 48);
  wrong.replace(jx7::kProtocolOffset, 3, "XYZ");
  return {
      {"bytes that are no frame, in the first read", "Invalid Message Header", {junk}, 0},
      {"a header that is none, completed in a later read",
       "Invalid Message Header",
       {greetingAs("PARTNER1") + wrong.substr(0, 20), wrong.substr(20)},
       jx7::kFrameHeaderSize},
      {"a header that is none behind a greeting",
       "Invalid Message Header",
       {greetingAs("PARTNER1") + junk},
       0},
      {"an unknown message of 490,000 bytes", "Invalid Message Body", {unknown}, total},
  };
}

TEST_F(PeerLinesTest, AFrameOfAnySizeRefusedAnywhereIsDumpedCutAndCostsHisShare) {
  constexpr unsigned kShown = jx7::PeerLogBudget::kDumpBytes;
  uid_t uid = 56000;
  for (const LargeInput& input : largeInputs()) {
    SCOPED_TRACE(input.what);
    const std::string dumped = "DUMP: " + std::string(input.title);
    for (uid_t who : {uid, uid_t{0}}) {
      const std::string before = agent.logText();
      const int fd = as(who);
      ASSERT_TRUE(holds(1));
      ASSERT_TRUE(greeted(fd));
      for (const std::string& part : input.parts) {
        ASSERT_EQ(agent.links().size(), 1u);
        const std::size_t read = agent.links().front()->receiveCount;
        sendAll(fd, part);
        ASSERT_TRUE(agent.runUntil(
            [&] { return agent.links().empty() || agent.links().front()->receiveCount > read; }));
      }
      ASSERT_TRUE(agent.runUntil([&] { return answeredAndEnded(fd) && agent.links().empty(); }));
      ::close(fd);
      std::erase(fds, fd);
      const std::string grown = agent.logText().substr(before.size());
      // The header names the length the reception dumped.
      const std::size_t dump = grown.find(dumped);
      ASSERT_NE(dump, std::string::npos) << grown.substr(0, 3000);
      const std::size_t end = grown.find("\r\n", dump);
      ASSERT_NE(end, std::string::npos);
      const std::size_t length = std::stoul(grown.substr(end - 8, 8));
      if (input.dumped != 0) EXPECT_EQ(length, input.dumped);
      EXPECT_GT(length, 0u);
      char lastRow[48];
      std::snprintf(lastRow, sizeof lastRow, "%23s%08zX", "", (length - 1) / 16 * 16);
      const bool cut = who != 0 && length > kShown;
      // His: the first bytes, in his share; root's: whole.
      EXPECT_EQ(grown.find(std::string(23, ' ') + std::to_string(kShown) + " of " +
                           std::to_string(length) + " bytes shown\r\n") != std::string::npos,
                cut)
          << grown.substr(dump, 300);
      EXPECT_EQ(grown.find(lastRow) == std::string::npos, cut) << grown.substr(dump, 300);
      if (who != 0) {
        EXPECT_LE(count(grown, "\r\n"), jx7::PeerLogBudget::kLinesPerSender);
        EXPECT_LE(grown.size(), jx7::PeerLogBudget::kBytesPerSender);
      }
    }
    agent.elapse(jx7::PeerLogBudget::kIntervalMillis);
    ++uid;
  }
}

}  // namespace ex_socket_admission_test
