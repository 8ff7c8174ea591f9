// The link table against the message table, and its use by the reception of
// a whole agent in the test's process: over plain links from this host (the
// job messenger's, never greeted, and an agent's greeted without a
// handshake) only the messages their rows name pass; anything else is
// refused with the peer's address and the link closed. Frames are written
// here byte by byte from the wire format.
#include "agent/core/link_messages.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "agent/core/app_test_util.h"
#include "agent/protocol/frame_checker.h"
#include "agent/protocol/frame_test_util.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"
#include "shared-c/msgtab.h"

namespace link_messages_test {

using jxtest::AgentAppFixture;
using jxtest::FrameBuilder;

std::string padded(std::string_view name) {
  std::string n(name);
  n.resize(8, ' ');
  return n;
}

TEST(LinkTable, EveryMessageOfTheMessageTableHasARowAndEveryRowAMessage) {
  const MsgTable table = msgtabDefault();
  std::size_t messages = 0;
  for (std::size_t i = 0; i < table.count; ++i) {
    if (!table.rows[i].isMessage) continue;
    ++messages;
    EXPECT_NE(jx7::findLinkMessageRow(padded(table.rows[i].name)), nullptr)
        << table.rows[i].name << " has no row in link_messages.def";
  }
  for (const jx7::LinkMessageRow& row : jx7::linkMessageRows()) {
    const MsgTabEntry* found = msgtabFind(table, row.name);
    EXPECT_TRUE(found != nullptr && found->isMessage) << row.name << " is no message";
  }
  // FT_SEND2 and FT-RECV2 are FT_SEND by other names.
  EXPECT_EQ(jx7::linkMessageRows().size(), messages + 2);
}

TEST(LinkTable, TransfersOnlyOverTheServerLinkOrASecuredLink) {
  for (const jx7::LinkMessageRow& row : jx7::linkMessageRows()) {
    if (std::strncmp(row.name, "FT", 2) != 0) continue;
    EXPECT_EQ(row.links & (jx7::kLinkCpUnsecured | jx7::kLinkAgentPlain | jx7::kLinkMessenger), 0)
        << row.name;
  }
  for (const char* name : {"FTXSEND ", "FTXRECV ", "FT_RECV ", "FT_DATA ", "FT_END  "}) {
    EXPECT_EQ(jx7::findLinkMessageRow(name)->links, jx7::kLinkCpSecured | jx7::kLinkAgentSecured)
        << name;
  }
}

// ---------------------------------------------------------------- reception

// The 72 bytes of an AgentData greeting: name, port, flags 0x80 (plain).
std::string greeting(const std::string& name) {
  std::string value(72, '\0');
  std::memset(value.data(), ' ', 32);
  std::memcpy(value.data(), name.data(), name.size());
  value[32] = 0x17;  // port 4887, little-endian
  value[33] = 0x13;
  value[36] = static_cast<char>(0x80);
  const jxtest::Bytes bytes = FrameBuilder().rec1(4, value).done();
  return std::string(bytes.begin(), bytes.end());
}

// A frame with the message for `module`, the sender `from` in CallBackInfo.
std::string frame(const std::string& message, const char* module, const std::string& from) {
  FrameBuilder b;
  b.rec1(0x01, padded(module)).rec4(0xFF, message);
  if (!from.empty()) b.rec2(0xFD, std::string{0x03, static_cast<char>(from.size())} + from);
  const jxtest::Bytes bytes = b.done();
  return std::string(bytes.begin(), bytes.end());
}

std::string messageOf(msg::Builder& b) {
  const jxtest::Bytes m = b.take();
  return std::string(m.begin(), m.end());
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// The port of our end of a link.
int localPort(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

TEST(LinkReception, PlainLinksCarryOnlyWhatTheirRowsName) {
  // Plain frames not scrambled: the answer is read as sent.
  AgentAppFixture agent({{"TCP/IP", "chiffre", "0"}});
  agent.startAndSettle();
  msg::Builder report(msg::EXMLDJ2::kRow);
  report.setInt(msg::EXMLDJ2::ah_idnr, 4711);
  report.setInt(msg::EXMLDJ2::vers_major, 12);
  const std::string exmldj2 = messageOf(report);
  msg::Builder query(msg::EXQUERY::kRow);
  const std::string exquery = messageOf(query);
  // Refused before the conversion: the name is enough.
  const auto bare = [](const char* name) { return padded(name) + "01" + std::string(64, '\0'); };
  struct Case {
    const char* greeted;  // AgentData's name; null: the messenger's link
    std::string message;
    const char* module;
    bool passes;
  };
  const Case cases[] = {
      {nullptr, exmldj2, "JPAKTJ_R", true},         {nullptr, bare("FT_RECV"), "JXFTEX", false},
      {nullptr, bare("FTXRECV"), "JXFTXEX", false}, {nullptr, exquery, "JXEXVAR", false},
      {"EVIL", exquery, "JXEXVAR", true},           {"EVIL", bare("FT_RECV"), "JXFTEX", false},
      {"EVIL", bare("FT_DATA"), "JXFTEX", false},   {"EVIL", bare("FT_END"), "JXFTEX", false},
      {"EVIL", bare("FTXSEND"), "JXFTXEX", false},  {"EVIL", exmldj2, "JPAKTJ_R", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 8) + " over " + (c.greeted ? c.greeted : "the messenger"));
    const int fd = agent.acceptClient();
    ASSERT_EQ(jxtest::readBytes(fd, 122).size(), 122u);
    std::string bytes = c.greeted != nullptr ? greeting(c.greeted) : std::string();
    bytes += frame(c.message, c.module, c.greeted != nullptr ? c.greeted : "");
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    const std::string name = c.message.substr(0, c.message.find_first_of(" \0", 0, 2));
    const std::string refusal = "U02001200 " + name + "|" +
                                (c.greeted != nullptr ? c.greeted : "*UNKNOWN") +
                                "|127.0.0.1:" + std::to_string(localPort(fd)) + "|";
    if (!c.passes) {
      ASSERT_TRUE(agent.runUntil([&] { return agent.logged(refusal); })) << agent.logText();
      EXPECT_TRUE(jxtest::linkEnded(fd));
    } else if (c.greeted != nullptr) {
      // EXQUERY is taken, but its answer goes to the name, which a link that
      // only greeted does not hold: nothing goes back, the link stays.
      const std::string unsent = std::string("U02001014 ") + c.greeted + "|";
      ASSERT_TRUE(agent.runUntil([&] { return agent.logged(unsent); })) << agent.logText();
      EXPECT_FALSE(readable(fd));
      EXPECT_NE(agent.linkFrom(localPort(fd)), nullptr);
    } else {
      // The job module had the report (no such job).
      ASSERT_TRUE(agent.runUntil([&] { return agent.logged("U02001006 4711|"); }))
          << agent.logText();
    }
    EXPECT_EQ(agent.logged(refusal), !c.passes);
    ::close(fd);
  }
}

TEST(LinkReception, EveryNameAnotherLinkThanTheServersMayCarryPassesTheFrameChecker) {
  AgentAppFixture agent;
  agent.startAndSettle();
  for (const jx7::LinkMessageRow& row : jx7::linkMessageRows()) {
    if ((row.links & ~(jx7::kLinkCpUnsecured | jx7::kLinkCpSecured)) == 0) continue;
    const jxtest::Bytes bytes = FrameBuilder().rec4(0xFF, padded(row.name) + "01").done();
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    char text[kTcpTextSize];
    EXPECT_EQ(TCP_Chk(agent.frame().frameChecker, copy.data(), copy.size(),
                      kTcpCheckHeader | kTcpAcceptNat | kTcpCheckRecords, text),
              kTcpOk)
        << row.name;
  }
}

}  // namespace link_messages_test
