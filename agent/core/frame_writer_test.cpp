// The in-place frame writer and the AgentData greeting: the writer's bytes
// against frames built by hand from the wire format, the frame checker and
// the packet parser reading them (and LogicalPacket::toBytes's order) to the
// same fields, and the greeting against an independent peer
// (tests/peers/link_peer.py; the proof in an accepted link's greeting is
// checked in crs_frame_test.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/core/ex_socket.h"
#include "agent/protocol/frame_checker.h"
#include "agent/protocol/frame_test_util.h"
#include "agent/protocol/packet.h"
#include "agent/protocol/python_peer_test_util.h"

namespace {

using jx7::MessageContext;
using jxtest::Bytes;
using jxtest::FrameBuilder;

struct Route {
  const char* connection;
  const char* module;
  std::int32_t conversation;
};

MessageContext contextOf(Route to, Route from) {
  MessageContext c;
  jx7::setMessageReceiver(c, to.connection, to.module, to.conversation);
  jx7::setMessageSender(c, from.connection, from.module, from.conversation);
  return c;
}

// The writer's frame around the data, with exactly the room it may use.
Bytes written(const std::string& data, const MessageContext& context, bool scrambled = false,
              std::uint32_t seed = 0) {
  std::vector<std::uint8_t> area(jx7::kFrameRoomBefore + data.size() + jx7::kFrameRoomAfter);
  std::uint8_t* at = area.data() + jx7::kFrameRoomBefore;
  std::copy(data.begin(), data.end(), at);
  const jx7::FrameSpan span = jx7::writeFrame(at, data.size(), context, scrambled, seed);
  EXPECT_GE(span.start, area.data());
  EXPECT_LE(span.start + span.length, area.data() + area.size());
  return Bytes(span.start, span.start + span.length);
}

const Route kNone{nullptr, nullptr, 0};

TEST(FrameWriter, RecordsInTheirOrder) {
  const std::string m = jxtest::message("EXINFO");
  const struct Case {
    const char* name;
    Route to, from;
    std::string data;
    Bytes expected;
  } cases[] = {
      {"empty", kNone, kNone, "", FrameBuilder().done()},
      {"receiver",
       {"X", "JOBMOD", 0x11223344},
       kNone,
       m,
       FrameBuilder().rec1(1, "JOBMOD  ").raw({2, 4, 0x44, 0x33, 0x22, 0x11}).rec2(0xFE, m).done()},
      {"sender name alone",
       kNone,
       {"SERVER1", nullptr, 0},
       m,
       FrameBuilder().rec2(0xFE, m).rec1(3, "SERVER1").done()},
      {"CallBackInfo",
       kNone,
       {"SERVER1", "SENDER", 0x55667788},
       m,
       FrameBuilder()
           .rec2(0xFE, m)
           .raw({0xFD, 25, 0})
           .rec1(3, "SERVER1")
           .rec1(1, "SENDER  ")
           .raw({2, 4, 0x88, 0x77, 0x66, 0x55})
           .done()},
      {"module alone",
       kNone,
       {nullptr, "SENDER", 0},
       m,
       FrameBuilder().rec2(0xFE, m).raw({0xFD, 10, 0}).rec1(1, "SENDER  ").done()},
      {"name and number",
       kNone,
       {"A B", nullptr, 7},
       m,
       FrameBuilder()
           .rec2(0xFE, m)
           .raw({0xFD, 11, 0})
           .rec1(3, "A B")
           .raw({2, 4, 7, 0, 0, 0})
           .done()},
      {"number alone", kNone, {nullptr, nullptr, 7}, m, FrameBuilder().rec2(0xFE, m).done()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written(c.data, contextOf(c.to, c.from)), c.expected);
  }
}

TEST(FrameWriter, UserDataLengthForms) {
  for (const std::size_t n : {std::size_t{65535}, std::size_t{65536}}) {
    const Bytes frame = written(std::string(n, 'd'), contextOf(kNone, kNone));
    const std::size_t record = n <= 65535 ? 3 : 5;
    ASSERT_EQ(frame.size(), 48 + record + n);
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08zu", frame.size());
    EXPECT_EQ(std::string(frame.begin(), frame.begin() + 8), digits);
    EXPECT_EQ(frame[48], n <= 65535 ? 0xFE : 0xFF);
    std::size_t length = 0;
    for (std::size_t i = 0; i + 1 < record; ++i) length |= std::size_t{frame[49 + i]} << (8 * i);
    EXPECT_EQ(length, n);
  }
}

// A scrambled frame leads with ChiffreKey; the frame checker unscrambles the rest.
TEST(FrameWriter, ScrambledBehindTheKeyRecord) {
  const std::string m = jxtest::message("EXINFO");
  const MessageContext c = contextOf({"X", "JOBMOD", 5}, {"SERVER1", nullptr, 0});
  Bytes frame = written(m, c, true, 0x01020304);
  const Bytes plain = FrameBuilder()
                          .raw({6, 4, 4, 3, 2, 1})
                          .rec1(1, "JOBMOD  ")
                          .raw({2, 4, 5, 0, 0, 0})
                          .rec2(0xFE, m)
                          .rec1(3, "SERVER1")
                          .done();
  ASSERT_EQ(frame.size(), plain.size());
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 54), Bytes(plain.begin(), plain.begin() + 54));
  EXPECT_NE(frame, plain);
  TcpMsgHandle* checker = TCP_Create(0, 0);
  char text[kTcpTextSize];
  EXPECT_EQ(TCP_Chk(checker, frame.data(), frame.size(), 0x94, text), 0) << text;
  EXPECT_EQ(TCP_Chk(checker, frame.data(), frame.size(), 0x60, text), 0) << text;
  EXPECT_EQ(frame, plain);
  TCP_Free(checker);
}

// The parser reads this writer's order and LogicalPacket::toBytes's order
// (address records first) to the same fields.
TEST(FrameWriter, ParsedLikeTheQueueWritersFrame) {
  const std::string m = jxtest::message("EXINFO", 3, 9);
  Bytes mine = written(m, contextOf({"X", "JOBMOD", 0x11223344}, {"SERVER1", "SENDER", 77}));
  jx7::LogicalPacket queued;
  queued.setRoutineName("JOBMOD");
  queued.conversationAddr = 0x11223344;
  queued.setCallBackServerName("SERVER1");
  queued.setCallBackRoutineName("SENDER");
  queued.callBackConversationAddr = 77;
  queued.setByteContent(m.data(), m.size(), false);
  Bytes theirs(queued.getLength());
  theirs.resize(queued.toBytes(theirs.data(), theirs.size()));
  ASSERT_NE(mine, theirs);

  TcpMsgHandle* checker = TCP_Create(0, 0);
  char text[kTcpTextSize];
  jx7::LogicalPacket parsed[2];
  Bytes* frames[2] = {&mine, &theirs};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(TCP_Chk(checker, frames[i]->data(), frames[i]->size(), 0x94, text), 0) << text;
    EXPECT_EQ(TCP_Chk(checker, frames[i]->data(), frames[i]->size(), 0x60, text), 0) << text;
    jx7::PhysicalPacket::parseInternal(parsed[i], frames[i]->data(), frames[i]->size(), nullptr);
  }
  TCP_Free(checker);
  for (const jx7::LogicalPacket& p : parsed) {
    EXPECT_EQ(std::string(p.routineName, 8), "JOBMOD  ");
    EXPECT_EQ(p.conversationAddr, 0x11223344u);
    EXPECT_EQ(std::string(p.callBackRoutineName, 8), "SENDER  ");
    EXPECT_EQ(p.callBackConversationAddr, 77u);
    EXPECT_STREQ(p.callBackServerName, "SERVER1");
    EXPECT_EQ(p.contentKind, jx7::kAttrUserData);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.contentBytes()), p.contentSize()), m);
  }
}

// ---- the greeting

std::string linkPeer() { return "../../../tests/peers/link_peer.py"; }

TEST(AgentData, BytesAsTheLayoutSays) {
  peertest::PythonPeer peer(linkPeer());
  const std::uint8_t zero[16] = {};
  std::uint8_t greeting[jx7::kAgentDataSize];
  jx7::buildAgentData(greeting, "AGENT1", 2300, zero);
  const auto expected =
      peer.ask("greeting name=" + peertest::hex(std::string("AGENT1")) + " port=2300")["frame"];
  EXPECT_EQ(peertest::hex(greeting, sizeof greeting), expected);
}

}  // namespace
