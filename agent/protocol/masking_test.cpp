// Passwords and tokens never reach a trace or a dump: maskFrames over the
// frame shapes of the link, and a logon and a command with passwords sent
// through every trace level and every dump of the message and packet layers
// into a real log, whose files are then searched for the secrets.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/base/logger.h"
#include "agent/base/socket.h"
#include "agent/base/trace.h"
#include "agent/protocol/client_connection.h"
#include "agent/protocol/frame_test_util.h"
#include "agent/protocol/gss_test_util.h"
#include "agent/protocol/loopback_test_util.h"
#include "agent/protocol/packet.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"
#include "tests/support/temp_dir.h"

namespace {

using jxtest::Bytes;
using jxtest::FrameBuilder;

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
using jxtest::bytes;
std::span<const uint8_t> span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Secrets of 16 characters: a dump row of 16 bytes shows at least 8 of them
// in a row, so every 8-character piece is searched.
const char* const kSecrets[] = {"Logon-Pass#1abcd", "Logon-Token#2efg", "Exit-Token#3hijk",
                                "Kerb-Token#4lmno", "Cmd-Passw#5pqrst", "Cmd-Password#6uv"};

// A logon (ANMELD2) and a command (EXREQCMD) carrying them.
Bytes logon() {
  msg::Builder b(msg::ANMELD2::kRow);
  b.setText(msg::ANMELD2::name, "user1");
  b.setText(msg::ANMELD2::pass, kSecrets[0]);
  b.setText(msg::ANMELD2::token, kSecrets[1]);
  b.append(msg::ANMELD2::exit_token, span(kSecrets[2]));
  b.append(msg::ANMELD2::kerb_token, span(kSecrets[3]));
  return b.take();
}

Bytes command() {
  msg::Builder b(msg::EXREQCMD::kRow);
  b.setInt(msg::EXREQCMD::ah_idnr, 7);
  b.setInt(msg::EXREQCMD::max_rows, 1);
  b.setBytes(msg::EXREQCMD::passw, span(kSecrets[4]));
  b.append(msg::EXREQCMD::jcl, span("echo hello"));
  b.append(msg::EXREQCMD::password, span(kSecrets[5]));
  return b.take();
}

std::size_t offsetOf(const Bytes& m, msg::Field f) {
  return msg::View::message(m).offset(f).value();
}

// Messages whose walk fails before it reaches some of their secrets.
Bytes logonCutInItsPassword() {
  Bytes m = logon();
  m.resize(offsetOf(m, msg::ANMELD2::pass) + 12);
  return m;
}

Bytes commandWithItsScriptPastTheEnd() {
  Bytes m = command();
  const std::size_t at = offsetOf(m, msg::EXREQCMD::jcl_dist);
  const auto past = static_cast<uint32_t>(m.size() + 3);
  for (int i = 0; i < 4; ++i) m[at + i] = static_cast<uint8_t>(past >> (8 * i));
  return m;
}

std::string upperHex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// No 8-character piece of a secret in text, and no 4-byte piece in the hex
// columns of a dump (white space removed).
void expectNoSecretIn(const std::string& what, const std::string& content) {
  std::string packed;
  for (char c : content) {
    if (c != ' ' && c != '\r' && c != '\n') packed += c;
  }
  for (const std::string secret : kSecrets) {
    for (std::size_t i = 0; i + 4 <= secret.size(); ++i) {
      if (i + 8 <= secret.size()) {
        EXPECT_EQ(content.find(secret.substr(i, 8)), std::string::npos)
            << what << ": " << secret.substr(i, 8);
      }
      EXPECT_EQ(packed.find(upperHex(secret.substr(i, 4))), std::string::npos)
          << what << ": " << secret.substr(i, 4);
    }
  }
}

// The message as a NAT frame's only record.
Bytes frameOf(const Bytes& message) {
  return FrameBuilder().rec1(0x01, "JOBMOD  ").rec2(0xFE, text(message)).done();
}

// ---- maskFrames

TEST(MaskFrames, MessagesAreMaskedRecordByRecord) {
  const Bytes m = command();
  const Bytes maskedMessage = msgMaskedCopy(m.data(), m.size());
  ASSERT_NE(maskedMessage, m);
  // Address records, a CallBackInfo group and a TwoByteLength before the message.
  FrameBuilder f;
  f.rec1(0x01, "JOBMOD  ").raw({0xFD, 10, 0}).rec1(0x01, "SENDER  ").raw({0xA0, 1, 2});
  const std::size_t at = f.size() + 3;
  const Bytes frame = f.rec2(0xFE, text(m)).done();
  Bytes expected = frame;
  std::copy(maskedMessage.begin(), maskedMessage.end(), expected.begin() + at);
  EXPECT_EQ(jx7::maskedFrames(frame.data(), frame.size()), expected);

  // Two frames back to back, the second a long one.
  const Bytes second = FrameBuilder().rec4(0xFF, text(m)).done();
  Bytes both = frame;
  both.insert(both.end(), second.begin(), second.end());
  Bytes expectedBoth = expected;
  expectedBoth.insert(expectedBoth.end(), second.begin(), second.begin() + 53);
  expectedBoth.insert(expectedBoth.end(), maskedMessage.begin(), maskedMessage.end());
  EXPECT_EQ(jx7::maskedFrames(both.data(), both.size()), expectedBoth);

  // Without secrets, or an XML frame: nothing changes.
  const Bytes plain = FrameBuilder().rec1(0x01, "JOBMOD  ").rec2(0xFE, "EXREQCAN").done();
  EXPECT_EQ(jx7::maskedFrames(plain.data(), plain.size()), plain);
  const Bytes xml = FrameBuilder("XML").raw("<a/>").done();
  EXPECT_EQ(jx7::maskedFrames(xml.data(), xml.size()), xml);
  EXPECT_TRUE(jx7::maskedFrames(nullptr, 0).empty());
}

// Where the reading of frames stops, the rest is hidden.
TEST(MaskFrames, WhatCannotBeReadIsHidden) {
  const Bytes m = command();
  const Bytes full = frameOf(m);
  const std::size_t record = 48 + 10;  // the UserData record
  struct Case {
    const char* what;
    Bytes bytes;
    std::size_t hiddenFrom;
  };
  Bytes zeroFirst = FrameBuilder().rec1(0x01, "JOBMOD  ").raw({0x00}).rec2(0xFE, text(m)).done();
  Bytes cut(full.begin(), full.begin() + record + 3 + 600);
  Bytes lengthCut(full.begin(), full.begin() + record + 2);
  const Case cases[] = {
      {"a zero flag before the message", zeroFirst, record + 1},
      {"a frame cut inside the message", cut, record + 3},
      {"a frame cut inside a length field", lengthCut, record + 1},
      {"no frame header", Bytes(full.begin() + 10, full.end()), 0},
      {"a header that announces no records",
       bytes("00000048JX7:global001NAT" + std::string(24, ' ') + "xyz"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes expected = c.bytes;
    std::fill(expected.begin() + static_cast<std::ptrdiff_t>(c.hiddenFrom), expected.end(), '*');
    EXPECT_EQ(jx7::maskedFrames(c.bytes.data(), c.bytes.size()), expected);
  }
}

// A sealed body may carry its data in clear (qop 0): its data part is hidden;
// the header of the sealed message and handshake tokens stay.
TEST(MaskFrames, SealedDataIsHidden) {
  gsstest::KeySource::install();
  gsstest::Pair pair;
  GSSBuffer token = pair.start();
  const Bytes tokenFrame =
      FrameBuilder("GSS")
          .raw(std::string_view(reinterpret_cast<const char*>(token.bytes()), token.length()))
          .done();
  EXPECT_EQ(jx7::maskedFrames(tokenFrame.data(), tokenFrame.size()), tokenFrame);
  GSSBuffer reply = pair.acceptor.acceptSecContext(token.bytes(), token.length());
  pair.initiator.initSecContext(reply.bytes(), reply.length());

  const Bytes body = frameOf(command());
  GSSBuffer sealed = pair.initiator.wrap(body.data() + 48, body.size() - 48, 0);
  const std::string sealedText(reinterpret_cast<const char*>(sealed.bytes()), sealed.length());
  const Bytes frame = FrameBuilder("GSS").raw(sealedText).done();
  ASSERT_NE(text(frame).find(kSecrets[4]), std::string::npos);  // in clear under qop 0
  // The data part: the plain length rounded up to whole blocks, at the end.
  const std::size_t padded = (body.size() - 48 + 15) / 16 * 16;
  Bytes expected = frame;
  const std::size_t data = frame.size() - padded;
  std::fill(expected.begin() + static_cast<std::ptrdiff_t>(data), expected.end(), '*');
  EXPECT_EQ(jx7::maskedFrames(frame.data(), frame.size()), expected);
  // The agent sends sealed bodies in "NAT" frames: hidden the same way.
  const Bytes natFrame = FrameBuilder().raw(sealedText).done();
  Bytes natExpected = natFrame;
  std::fill(natExpected.begin() + static_cast<std::ptrdiff_t>(data), natExpected.end(), '*');
  EXPECT_EQ(jx7::maskedFrames(natFrame.data(), natFrame.size()), natExpected);
  // Cut short, a body cannot be told apart: all of it is hidden.
  for (const Bytes* whole : {&frame, &natFrame}) {
    Bytes cut(whole->begin(), whole->end() - 1);
    Bytes cutExpected = cut;
    std::fill(cutExpected.begin() + 48, cutExpected.end(), '*');
    EXPECT_EQ(jx7::maskedFrames(cut.data(), cut.size()), cutExpected);
  }
}

// ---- every trace level, every dump

// The far end reads what was sent.
void drain(const jxtest::LoopbackPair& link, std::size_t n) {
  std::vector<char> room(n);
  EXPECT_EQ(::recv(link.theirs, room.data(), n, MSG_WAITALL), static_cast<ssize_t>(n));
}

// The agent's trace and log go into one numbered log file set; the message
// conversion's trace, dump and error callbacks write into it too.
class MaskedLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.open(tstring(dir_.file("trace##.txt").c_str()), TraceLog::kNumberedSet, 0, 2,
                          false, tstring()));
    previousTrace_ = jx7::setAgentTrace(&log_);
    previousLog_ = jx7::setAgentLog(&log_);
    previousLevels_ = jx7::setAgentTraceLevels(&levels_);
  }
  void TearDown() override {
    jx7::setAgentTrace(previousTrace_);
    jx7::setAgentLog(previousLog_);
    jx7::setAgentTraceLevels(previousLevels_);
  }

  void setLevel(char level) {
    level_[0] = level;
    levels_.setAll(level);
    msgconvInit(
        &context_, level_,
        [](void* u, const char* t) { static_cast<jx7::Logger*>(u)->trace("%s", t); },
        [](void* u, const char* title, const void* b, std::size_t n) {
          static_cast<jx7::Logger*>(u)->dump(title, b, static_cast<unsigned>(n));
        },
        [](void* u, int32_t number, const char* insert) {
          static_cast<jx7::Logger*>(u)->log(static_cast<std::uint32_t>(number), insert);
        },
        nullptr, &log_, true);
  }

  // Parses a copy of the frame; a refusal is expected for broken messages.
  void parse(const Bytes& frame) {
    Bytes copy = frame;
    jx7::LogicalPacket packet;
    try {
      jx7::PhysicalPacket::parseInternal(packet, copy.data(), copy.size(), &context_);
    } catch (const jx7::JXException&) {
    }
  }

  // A message through the send path, the receive path, every shape of
  // invalid or control frame around it, and the client connection's writes.
  void runThrough(const Bytes& message, jx7::ClientConnection& connection,
                  const jxtest::LoopbackPair& link) {
    jx7::LogicalPacket packet;
    packet.setRoutineName("JOBMOD");
    packet.setByteContent(message.data(), message.size(), false);
    try {
      packet.getContent().adaptForNetwork(&context_);
    } catch (const jx7::JXException&) {
    }
    Bytes frame(packet.getLength());
    frame.resize(packet.toBytes(frame.data(), frame.size(), &context_));
    parse(frame);

    const std::string m = text(message);
    parse(FrameBuilder().rec2(0xFE, m).raw({0x00, 0x01}).done());
    parse(FrameBuilder().raw({0x00, 0x01}).rec2(0xFE, m).done());
    parse(FrameBuilder().rec2(0xFE, m).rec1(0x04, std::string(40, 'a')).done());
    parse(FrameBuilder().rec1(0x04, std::string(40, 'a')).rec2(0xFE, m).done());

    // Whole, then in two writes that split the message.
    for (const std::size_t first : {frame.size(), frame.size() / 2}) {
      for (std::size_t at = 0; at < frame.size();) {
        const std::size_t n = at == 0 ? first : frame.size() - at;
        const auto sent = static_cast<std::size_t>(connection.send(frame.data() + at, n));
        drain(link, sent);
        at += sent;
      }
    }
  }

  jxtest::TempDir dir_;
  jx7::Logger log_;
  jx7::TraceLevels levels_;
  char level_[2] = {'0', '\0'};
  MsgConvContext context_;
  ITrace* previousTrace_ = nullptr;
  jx7::Logger* previousLog_ = nullptr;
  jx7::TraceLevels* previousLevels_ = nullptr;
};

TEST_F(MaskedLog, NoSecretInAnyFileAtAnyLevel) {
  gsstest::KeySource::install();
  gsstest::Pair pair;
  pair.establish();
  jxtest::LoopbackPair link;
  jx7::ClientConnection connection;
  connection.name = "AGENT2";
  connection.attachSocket(sys::socketDescriptor(link.ours));

  const Bytes messages[] = {logon(), command(), logonCutInItsPassword(),
                            commandWithItsScriptPastTheEnd()};
  for (char level = '0'; level <= '9'; ++level) {
    SCOPED_TRACE(level);
    setLevel(level);
    for (const Bytes& m : messages) {
      runThrough(m, connection, link);
      // Sealed under qop 0, the body travels in clear inside a "GSS" frame.
      const Bytes body = frameOf(m);
      GSSBuffer sealed = pair.initiator.wrap(body.data() + 48, body.size() - 48, 0);
      const Bytes frame =
          FrameBuilder("GSS")
              .raw(std::string_view(reinterpret_cast<const char*>(sealed.bytes()), sealed.length()))
              .done();
      drain(link, static_cast<std::size_t>(connection.send(frame.data(), frame.size())));
    }
  }
  connection.close();
  link.ours = -1;  // closed with the connection
  log_.close();

  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    if (!entry.is_regular_file()) continue;
    const std::string content = jxtest::readFile(entry.path());
    expectNoSecretIn(entry.path(), content);
    all += content;
  }
  // Every dump ran, and masked.
  for (const char* title : {"DUMP: msgconv buffer", "DUMP: setContent", "DUMP: Invalid message",
                            "DUMP: Content:", "bytes sent to 'AGENT2'", " Send ", " Rcv "}) {
    EXPECT_NE(all.find(title), std::string::npos) << title;
  }
  EXPECT_NE(all.find("****************"), std::string::npos);
}

}  // namespace
