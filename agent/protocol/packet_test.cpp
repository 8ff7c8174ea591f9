#include "agent/protocol/packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agent/protocol/frame_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using jx7::JXException;
using jx7::LogicalPacket;
using jx7::PhysicalPacket;
using jxtest::Bytes;
using jxtest::FrameBuilder;
using jxtest::RecordingContext;

Bytes serialise(const jx7::Packet& p, const MsgConvContext* context = nullptr) {
  Bytes out(p.getLength());
  std::size_t n;
  if (auto* logical = dynamic_cast<const LogicalPacket*>(&p)) {
    n = logical->toBytes(out.data(), out.size(), context);
  } else {
    n = p.toBytes(out.data(), out.size());
  }
  out.resize(n);
  return out;
}

// Parses a copy of the frame of exactly its size, so that ASan sees any read past it.
struct Parsed {
  Bytes frame;
  LogicalPacket packet;
  explicit Parsed(const Bytes& f, const MsgConvContext* context = nullptr) : frame(f) {
    PhysicalPacket::parseInternal(packet, frame.data(), frame.size(), context);
  }
  std::string content() const {
    return std::string(reinterpret_cast<const char*>(packet.contentBytes()), packet.contentSize());
  }
};

int32_t parseError(const Bytes& f, std::string* text = nullptr) {
  Bytes frame(f);
  LogicalPacket p;
  try {
    PhysicalPacket::parseInternal(p, frame.data(), frame.size(), nullptr);
  } catch (const JXException& e) {
    if (text) *text = e.what();
    return e.code();
  }
  return 0;
}

std::string header(const Bytes& frame) { return std::string(frame.begin(), frame.begin() + 48); }

const std::string kBlanks24(24, ' ');

// The address of a request from SENDER on AGENT2's conversation 0x55667788 to
// JOBMOD's conversation 0x11223344, records as the wire format lays them out.
FrameBuilder addressedFrame() {
  FrameBuilder f;
  f.rec1(0x01, "JOBMOD  ")
      .raw({0x02, 4, 0x44, 0x33, 0x22, 0x11})
      .raw({0xFD, 25, 0})
      .rec1(0x01, "SENDER  ")
      .raw({0x02, 4, 0x88, 0x77, 0x66, 0x55})
      .rec1(0x03, "SERVER1");
  return f;
}

// ---- the frame header

TEST(PacketHeader, InitAndLength) {
  jx7::PacketHeader h;
  h.init();
  h.setLength(122);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.bytes()), 48),
            "00000122JX7:global001NAT" + kBlanks24);
}

TEST(PacketHeader, Check) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t len;  // 0: the whole text
    uint32_t expected;
  } cases[] = {
      {"NAT", "00000122JX7:global001NAT" + kBlanks24, 0, 122},
      {"XML", "00000061JX7:global001XML" + kBlanks24, 0, 61},
      {"GSS", "00000100JX7:global001GSS" + kBlanks24, 0, 100},
      {"IPC fails", "00000061JX7:global001IPC" + kBlanks24, 0, 0},
      {"digits end at a non-digit", "00001x00JX7:global001NAT" + kBlanks24, 0, 1},
      {"eyecatcher", "00000061JX7:Global001NAT" + kBlanks24, 0, 0},
      {"47 bytes", "00000061JX7:global001NAT" + kBlanks24, 47, 0},
      {"version is not checked", "00000061JX7:global002NAT" + kBlanks24, 0, 61},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jx7::PacketHeader::check(c.bytes.data(), c.len ? c.len : c.bytes.size()), c.expected)
        << c.name;
  }
}

// ---- length fields

TEST(EncodeLength, EveryFieldForm) {
  struct Case {
    uint8_t flag;
    Bytes field;
    std::size_t size;
    uint32_t value;
  } cases[] = {
      {0x01, {200}, 1, 200},
      {0x9F, {7}, 1, 7},
      {'A', {'0', '0', '0', '0', '1', '2', '3'}, 7, 123},
      {'Z', {'1', '2', 'a', '4', '5', '6', '7'}, 7, 12},
      {0xA0, {0x34, 0x12}, 2, 0x1234},
      {0xFE, {0xFF, 0xFF}, 2, 65535},
      {0xFF, {0x00, 0x00, 0x01, 0x00}, 4, 65536},
      {0x00, {5}, 0, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    uint32_t v = 0;
    EXPECT_EQ(jx7::encodeLength(c.flag, c.field.data(), &v), c.size) << int(c.flag);
    EXPECT_EQ(v, c.value) << int(c.flag);
  }
}

TEST(PhysicalPacket, FlagNames) {
  EXPECT_STREQ(PhysicalPacket::flagToString(0x01), "RoutineName");
  EXPECT_STREQ(PhysicalPacket::flagToString(0x3B), "ChangeLogg");
  EXPECT_STREQ(PhysicalPacket::flagToString(0xFD), "CallBackInfo");
  EXPECT_STREQ(PhysicalPacket::flagToString(0xFF), "UserDataLong");
  EXPECT_STREQ(PhysicalPacket::flagToString(0x0C), "Unknown Attribute");
  EXPECT_STREQ(PhysicalPacket::flagToString(0x00), "Unknown Attribute");
}

// ---- message header and address

TEST(MessageHeader, SetName) {
  jx7::MessageHeader h;
  h.setName("quitt");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.bytes()), 16),
            std::string("quitt   01") + std::string(6, '\0'));
  h.setName("FTXSENDQLONG", 0x1234, -2, 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.bytes()), 10), "FTXSENDQ03");
  EXPECT_EQ(Bytes(h.bytes() + 10, h.bytes() + 16), (Bytes{0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(h.getName(), "FTXSENDQ");
  EXPECT_EQ(h.client(), 0x1234);
  EXPECT_EQ(h.userId(), -2);
  EXPECT_EQ(h.version(), 3);
  // Zero client and user id leave the fields as they are.
  h.setName("EXINFO");
  EXPECT_EQ(h.client(), 0x1234);
  EXPECT_EQ(h.version(), 1);
}

TEST(MessageAddressInfo, SwapAddressesTurnsARequestIntoItsReply) {
  jx7::MessageAddressInfo a;
  a.conversationAddr = 1;
  a.callBackConversationAddr = 2;
  a.setRoutineName("JOB");
  a.setCallBackRoutineName("SENDER");
  a.setServerName("LOCAL");
  a.setCallBackServerName("REMOTE");
  a.swapAddresses();
  EXPECT_EQ(a.conversationAddr, 2u);
  EXPECT_EQ(a.callBackConversationAddr, 1u);
  EXPECT_EQ(std::string(a.routineName, 8), "SENDER  ");
  EXPECT_EQ(std::string(a.callBackRoutineName, 8), "JOB     ");
  EXPECT_EQ(a.getServerName(), "REMOTE");
  EXPECT_EQ(a.getCallBackServerName(), "LOCAL");
}

// ---- serialisation, byte by byte

TEST(LogicalPacket, TenBytesWithoutAddressMake61) {
  LogicalPacket p;
  p.setByteContent("0123456789", 10, false);
  EXPECT_EQ(p.getLength(), 61u);
  const Bytes frame = serialise(p);
  EXPECT_EQ(frame, FrameBuilder().rec2(0xFE, "0123456789").done());
  EXPECT_EQ(header(frame).substr(0, 8), "00000061");
}

TEST(LogicalPacket, AddressAttributesInOrder) {
  LogicalPacket p;
  p.setRoutineName("JOBMOD");
  p.conversationAddr = 0x11223344;
  p.setCallBackRoutineName("SENDER");
  p.callBackConversationAddr = 0x55667788;
  p.setCallBackServerName("SERVER1");
  p.setServerName("never sent");
  const std::string m = jxtest::message("SNOOZE");
  p.setByteContent(m.data(), m.size(), true);
  const Bytes expected = addressedFrame().rec2(0xFE, m).done();
  EXPECT_EQ(p.getLength(), expected.size());
  EXPECT_EQ(serialise(p), expected);
}

TEST(LogicalPacket, CallBackServerNameAloneIsTopLevel) {
  LogicalPacket p;
  p.setCallBackServerName("AGENT2");
  p.setRoutineName(" blank");  // empty: first byte blank
  EXPECT_EQ(serialise(p), FrameBuilder().rec1(0x03, "AGENT2").done());
}

TEST(LogicalPacket, MessageRecordByContentSize) {
  for (std::size_t size : {65535u, 65536u}) {
    std::string content(size, 'x');
    LogicalPacket p;
    p.setByteContent(content.data(), content.size(), true);
    const Bytes frame = serialise(p);
    FrameBuilder expected;
    if (size < 65536) {
      expected.rec2(0xFE, content);
    } else {
      expected.rec4(0xFF, content);
    }
    EXPECT_EQ(frame, expected.done()) << size;
  }
}

TEST(LogicalPacket, ControlRecordLengthFieldsFollowTheFlag) {
  struct Case {
    uint8_t kind;
    std::size_t size;
  } cases[] = {{0x04, 72}, {0x42, 440}, {0xF6, 300}};
  for (const Case& c : cases) {
    const std::string content(c.size, 'c');
    LogicalPacket p;
    p.contentKind = c.kind;
    p.setByteContent(content.data(), content.size(), false);
    FrameBuilder expected;
    if (c.kind < 0x41) expected.rec1(c.kind, content);
    if (c.kind == 0x42) expected.rec7(c.kind, content);
    if (c.kind > 0xA0) expected.rec2(c.kind, content);
    EXPECT_EQ(serialise(p), expected.done()) << int(c.kind);
  }
}

TEST(LogicalPacket, ContentThatItsLengthFieldCannotStateThrows) {
  const std::string content(256, 'c');
  LogicalPacket p;
  p.contentKind = 0x04;
  p.setByteContent(content.data(), content.size(), true);
  Bytes out(1000, 0xAA);
  try {
    p.toBytes(out.data(), out.size());
    FAIL() << "no exception";
  } catch (const JXException& e) {
    EXPECT_EQ(e.code(), jx7::kErrRecordLength);
    EXPECT_STREQ(e.what(), "48|04|256|");
  }
  EXPECT_EQ(out, Bytes(1000, 0xAA));
  p.contentKind = 0;
  EXPECT_THROW(p.toBytes(out.data(), out.size()), JXException);
}

TEST(LogicalPacket, SmallOutputThrowsAndWritesNothing) {
  LogicalPacket p;
  p.setByteContent("0123456789", 10, true);
  Bytes out(60, 0xAA);
  try {
    p.toBytes(out.data(), out.size());
    FAIL() << "no exception";
  } catch (const OutOfBoundsException& e) {
    EXPECT_EQ(e.index(), 61u);
    EXPECT_EQ(e.limit(), 60u);
  }
  EXPECT_EQ(out, Bytes(60, 0xAA));
  EXPECT_EQ(p.toBytes(nullptr, 61), 0u);
}

TEST(LogicalPacket, SendTrace) {
  RecordingContext context('1');
  LogicalPacket p;
  p.setRoutineName("JOBMOD");
  p.setCallBackRoutineName("KERNEL");
  p.conversationAddr = 0xAB;
  p.callBackConversationAddr = 0x1C;
  p.setServerName("*SERVER");
  const std::string m = jxtest::message("EXSTAJ", 7, 4711);
  p.setByteContent(m.data(), m.size(), true);
  serialise(p, context.get());
  ASSERT_EQ(context.traces.size(), 1u);
  EXPECT_EQ(context.traces[0],
            "KERNEL   Send EXSTAJ   to  *SERVER JOBMOD   b-acv: 0000001C c-acv: 000000AB, "
            "Client: 7 UserID: 4711");

  RecordingContext control('1');
  p.contentKind = 0x04;
  serialise(p, control.get());
  ASSERT_EQ(control.traces.size(), 1u);
  EXPECT_NE(control.traces[0].find("Send          to "), std::string::npos);
  EXPECT_NE(control.traces[0].find("Client: -1 UserID: -1"), std::string::npos);
}

TEST(PhysicalPacket, AgentDataGreetingIs122Bytes) {
  PhysicalPacket p;
  p.contentKind = jx7::kAttrAgentData;
  const std::string value(72, 'g');
  p.setByteContent(value.data(), value.size(), false);
  EXPECT_EQ(p.getLength(), 122u);
  EXPECT_EQ(serialise(p), FrameBuilder().rec1(0x04, value).done());
  const std::string big(256, 'g');
  p.setByteContent(big.data(), big.size(), true);
  Bytes out(400);
  EXPECT_THROW(p.toBytes(out.data(), out.size()), JXException);
}

TEST(BytePacket, ContentOwnershipAndViews) {
  char bytes[] = "abcdef";
  PhysicalPacket p;
  p.setByteContent(bytes, 6, true);
  EXPECT_EQ(p.contentBytes(), reinterpret_cast<uint8_t*>(bytes));
  EXPECT_TRUE(p.isDirect());
  p.setByteContent(bytes, 6, false);
  EXPECT_NE(p.contentBytes(), reinterpret_cast<uint8_t*>(bytes));
  EXPECT_FALSE(p.isDirect());
  bytes[0] = 'X';
  EXPECT_EQ(std::memcmp(p.contentBytes(), "abcdef", 6), 0);
  // A copy of its own content, shorter.
  p.setByteContent(p.contentBytes() + 2, 3, false);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.contentBytes()), p.contentSize()), "cde");
  p.freeContent();
  EXPECT_EQ(p.contentSize(), 0u);
  EXPECT_EQ(p.getLength(), 50u);
}

// Our serialiser's frames, read by an independent reader (Python, from the
// wire format alone), give back the address, content kind and content.
TEST(LogicalPacket, FramesReadBackByAnIndependentReader) {
  struct Case {
    const char* routine;
    uint32_t conv;
    const char* cbRoutine;
    uint32_t cbConv;
    const char* cbServer;
    uint8_t kind;
    std::size_t size;
  } cases[] = {
      {"", 0, "", 0, "", 0xFE, 0},
      {"JOBMOD", 0, "", 0, "", 0xFE, 16},
      {"JOBMOD", 77, "", 0, "SERVER-WITH-THIRTYTWO-CHARACTERS", 0xFE, 300},
      {"", 0, "KERNEL", 0, "", 0xFE, 65535},
      {"FT", 0xFFFFFFFF, "", 9, "S", 0xFF, 65536},
      {"EXEC", 3, "FILETRAN", 4, "AGENT2", 0x04, 72},
      {"", 0, "", 0, "", 0x42, 440},
      {"", 0, "", 0, "", 0xF6, 1000},
  };
  jxtest::TempDir dir;
  std::string hexLines;
  std::vector<std::string> expected;
  auto hex = [](const void* data, std::size_t n) {
    std::string s;
    char h[3];
    for (std::size_t i = 0; i < n; ++i) {
      std::snprintf(h, sizeof h, "%02x", static_cast<const uint8_t*>(data)[i]);
      s += h;
    }
    return s;
  };
  for (const Case& c : cases) {
    std::string content(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>(i * 7 + c.size);
    LogicalPacket p;
    p.setRoutineName(c.routine);
    p.conversationAddr = c.conv;
    p.setCallBackRoutineName(c.cbRoutine);
    p.callBackConversationAddr = c.cbConv;
    p.setCallBackServerName(c.cbServer);
    p.contentKind = c.kind;
    p.setByteContent(content.data(), content.size(), true);
    const Bytes frame = serialise(p);
    hexLines += hex(frame.data(), frame.size()) + "\n";
    auto padded = [&](const char* name) {
      return *name ? hex((std::string(name) + "        ").data(), 8) : std::string();
    };
    const uint8_t kind = c.kind >= 0xFE ? (c.size < 65536 ? 0xFE : 0xFF) : c.kind;
    expected.push_back("routine=" + padded(c.routine) +
                       "|conv=" + (c.conv ? std::to_string(c.conv) : "") +
                       "|cbroutine=" + padded(c.cbRoutine) +
                       "|cbconv=" + (c.cbConv ? std::to_string(c.cbConv) : "") +
                       "|cbserver=" + hex(c.cbServer, std::strlen(c.cbServer)) +
                       "|kind=" + (c.size ? hex(&kind, 1) : "") +
                       "|content=" + hex(content.data(), content.size()));
  }
  const std::string input = dir.file("frames.hex");
  jxtest::writeFile(input, hexLines);
  const std::string command = "/usr/bin/python3 " + jxtest::sourceDir() +
                              "/agent/protocol/testdata/frame_reader.py < " + input;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[65536];
  for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
  EXPECT_EQ(pclose(pipe), 0);
  std::size_t at = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::size_t end = output.find('\n', at);
    ASSERT_NE(end, std::string::npos) << i;
    EXPECT_EQ(output.substr(at, end - at), expected[i]) << "case " << i;
    at = end + 1;
  }
}

// ---- parsing frames built by the test

TEST(ParseInternal, AddressGroupAndMessage) {
  RecordingContext context('4');
  const std::string m = jxtest::message("SNOOZE", 7, 99);
  Parsed p(addressedFrame().rec2(0xFE, m).done(), context.get());
  EXPECT_EQ(std::string(p.packet.routineName, 8), "JOBMOD  ");
  EXPECT_EQ(p.packet.conversationAddr, 0x11223344u);
  EXPECT_EQ(std::string(p.packet.callBackRoutineName, 8), "SENDER  ");
  EXPECT_EQ(p.packet.callBackConversationAddr, 0x55667788u);
  EXPECT_EQ(p.packet.getCallBackServerName(), "SERVER1");
  EXPECT_EQ(p.packet.contentKind, 0xFE);
  EXPECT_EQ(p.content(), m);
  // The content is a view into the frame.
  EXPECT_EQ(p.packet.contentBytes(), p.frame.data() + p.frame.size() - m.size());
  const auto& t = context.traces;
  EXPECT_NE(std::find(t.begin(), t.end(), "Decoding flag 0x01 - 'RoutineName', at position 49"),
            t.end());
  EXPECT_NE(std::find(t.begin(), t.end(), "Decoding flag 0xFD - 'CallBackInfo', at position 65"),
            t.end());
  EXPECT_NE(std::find(t.begin(), t.end(), "Name 'SERVER1'"), t.end());
  EXPECT_NE(std::find(t.begin(), t.end(), "Parsing completed."), t.end());
  EXPECT_EQ(t.back(),
            "JOBMOD   Rcv  SNOOZE   frm SERVER1 SENDER   b-acv: 55667788 c-acv: 11223344, "
            "Client: 7 UserID: 99");
  EXPECT_NE(std::find(context.dumps.begin(), context.dumps.end(), "setContent"),
            context.dumps.end());
}

TEST(ParseInternal, FieldCases) {
  const std::string m = jxtest::message("EXINFO");
  const std::string name40 = "0123456789012345678901234567890123456789";
  // A server name of 40 characters keeps 32, at top level and in the group.
  Parsed top(FrameBuilder().rec1(0x03, name40).done());
  EXPECT_EQ(top.packet.getCallBackServerName(), name40.substr(0, 32).c_str());
  Parsed inGroup(FrameBuilder().raw({0xFD, 42, 0}).rec1(0x03, name40).done());
  EXPECT_EQ(inGroup.packet.getCallBackServerName(), name40.substr(0, 32).c_str());
  EXPECT_EQ(inGroup.packet.getServerName(), "");

  // A short routine name is blank-padded; a long one cut to 8.
  Parsed shortName(FrameBuilder().rec1(0x01, "FT").rec1(0x01, "").done());
  EXPECT_EQ(std::string(shortName.packet.routineName, 8), "        ");
  Parsed longName(FrameBuilder().rec1(0x01, "FILETRANSFER").done());
  EXPECT_EQ(std::string(longName.packet.routineName, 8), "FILETRAN");

  // TwoByteLength is its flag and two bytes, nothing more.
  Parsed twoByte(FrameBuilder().raw({0xA0, 0xFF, 0xFF}).rec2(0xFE, m).done());
  EXPECT_EQ(twoByte.content(), m);

  // A 7-digit length "12a...." gives 12 and takes 7 bytes.
  Parsed digits(FrameBuilder().raw({0x42}).raw("12a4567").raw("twelve bytes").done());
  EXPECT_EQ(digits.packet.contentKind, 0x42);
  EXPECT_EQ(digits.content(), "twelve bytes");

  // A control record's content runs to the end of the frame.
  Parsed agentData(FrameBuilder().rec1(0x04, std::string(72, 'a')).rec1(0x01, "NEXT").done());
  EXPECT_EQ(agentData.packet.contentKind, 0x04);
  EXPECT_EQ(agentData.content(), std::string(72, 'a') + "\x01\x04NEXT");
  EXPECT_EQ(std::string(agentData.packet.routineName, 4), "NEXT");

  // UserDataLong.
  Parsed longMessage(FrameBuilder().rec4(0xFF, m).done());
  EXPECT_EQ(longMessage.packet.contentKind, 0xFF);
  EXPECT_EQ(longMessage.content(), m);
}

TEST(ParseInternal, ZeroFlagIsAnUnknownByte) {
  std::string text;
  EXPECT_EQ(parseError(FrameBuilder().rec1(0x01, "JOBMOD").raw({0x00, 0x41}).done(), &text),
            jx7::kErrUnknownByte);
  EXPECT_EQ(text, "Unknown byte '0x41' at position 57.");
  EXPECT_EQ(parseError(FrameBuilder().raw({0x00}).done(), &text), jx7::kErrUnknownByte);
  EXPECT_EQ(text, "Unknown byte '0x00' at position 49.");

  RecordingContext context('1');
  Bytes frame = FrameBuilder().raw({0x00, 0x07}).done();
  LogicalPacket p;
  EXPECT_THROW(PhysicalPacket::parseInternal(p, frame.data(), frame.size(), context.get()),
               JXException);
  ASSERT_FALSE(context.traces.empty());
  EXPECT_EQ(context.traces.back(), "Unknown byte '0x07' at position 49.");
  EXPECT_EQ(context.dumps, std::vector<std::string>{"Invalid message"});
}

TEST(ParseInternal, RecordsMustLieInTheFrameAndTheirGroup) {
  const std::string m = jxtest::message("EXINFO");
  struct Case {
    const char* name;
    Bytes frame;
    int32_t number;
    const char* insert;
  } cases[] = {
      {"address of 3 bytes", FrameBuilder().raw({0x02, 3, 1, 2, 3}).done(), 1002204, "48|02|3|"},
      {"value past the end", FrameBuilder().raw({0x01, 9}).raw("JOBMOD").done(), 1002205, "48|01|"},
      {"length field past the end", FrameBuilder().raw({0xFE, 0x01}).done(), 1002205, "48|fe|"},
      {"7 digits past the end", FrameBuilder().raw({0x41}).raw("00001").done(), 1002205, "48|41|"},
      {"group past the end", FrameBuilder().raw({0xFD, 20, 0}).rec1(0x01, "A").done(), 1002205,
       "48|fd|"},
      {"record past its group",
       FrameBuilder().raw({0xFD, 4, 0}).rec1(0x03, "SERVER").rec2(0xFE, m).done(), 1002205,
       "51|03|"},
      {"TwoByteLength cut", FrameBuilder().raw({0xA0, 1}).done(), 1002205, "48|a0|"},
  };
  for (const Case& c : cases) {
    std::string text;
    EXPECT_EQ(parseError(c.frame, &text), c.number) << c.name;
    EXPECT_EQ(text, c.insert) << c.name;
  }
}

// Every prefix of a valid frame either parses or throws; none reads past its end.
TEST(ParseInternal, EveryPrefixStaysInside) {
  const Bytes frame = addressedFrame()
                          .raw({0xA0, 0, 0})
                          .rec7(0x42, "client")
                          .rec2(0xFE, jxtest::message("EXINFO"))
                          .done();
  int parsed = 0;
  for (std::size_t n = 48; n <= frame.size(); ++n) {
    const int32_t rc = parseError(Bytes(frame.begin(), frame.begin() + n));
    EXPECT_TRUE(rc == 0 || rc == jx7::kErrRecordCutShort) << n << ": " << rc;
    parsed += rc == 0;
  }
  EXPECT_EQ(parsed, 7);  // the header alone and the end of each of the 6 top-level records
}

TEST(ParseInternal, ConversionFailureIsReportedAndThrown) {
  RecordingContext context('0');
  const Bytes frame = FrameBuilder().rec2(0xFE, jxtest::message("NOSUCHMS")).done();
  for (const MsgConvContext* c : {context.get(), static_cast<const MsgConvContext*>(nullptr)}) {
    Bytes copy(frame);
    LogicalPacket p;
    try {
      PhysicalPacket::parseInternal(p, copy.data(), copy.size(), c);
      FAIL() << "no exception";
    } catch (const JXException& e) {
      EXPECT_EQ(e.code(), 1002413);
      EXPECT_EQ(std::string(e.what()).substr(0, 9), "NOSUCHMS|");
    }
  }
  ASSERT_EQ(context.errors.size(), 1u);
  EXPECT_EQ(context.errors[0].first, 1002413);
  // An XML message passes untouched.
  Parsed xml(FrameBuilder().rec2(0xFE, "<xml/>").done(), context.get());
  EXPECT_EQ(xml.content(), "<xml/>");
}

TEST(LogicalContent, AdaptForNetworkFailureThrows) {
  std::string m = jxtest::message("NOSUCHMS");
  jx7::LogicalContent content{static_cast<uint32_t>(m.size()),
                              reinterpret_cast<uint8_t*>(m.data())};
  try {
    content.adaptForNetwork(nullptr);
    FAIL() << "no exception";
  } catch (const JXException& e) {
    EXPECT_EQ(e.code(), 1002413);
  }
  std::string ok = jxtest::message("EXINFO");
  jx7::LogicalContent fine{static_cast<uint32_t>(ok.size()), reinterpret_cast<uint8_t*>(ok.data())};
  EXPECT_NO_THROW(fine.adaptForNetwork(nullptr));
}

TEST(JXException, TextThroughWhatFromBothConstructors) {
  EXPECT_STREQ(JXException(11058, "plain").what(), "plain");
  EXPECT_STREQ(JXException(11058, tstring("coded")).what(), "coded");
  EXPECT_EQ(JXException(1, "x").extraText(), "");
}

}  // namespace
