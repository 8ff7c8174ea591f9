// The transfer session's opens (the source, code pages, side attributes,
// anonymous rules), its user on the session thread, its socket buffers and
// its refusal to send what it cannot protect.
#include "agent/filetransfer/transfer_session.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/base/jx_exception.h"
#include "agent/base/socket.h"
#include "agent/filetransfer/transfer_test_util.h"
#include "agent/protocol/gss_test_util.h"
#include "agent/protocol/packet.h"
#include "platform/logon.h"
#include "shared-c/msgconv.h"
#include "tests/support/test_user.h"

namespace sessiontest {

using fttx::Engine;
using fttx::Request;

// The number a request's open throws (0: none).
std::int32_t openFails(Engine& e, const Request& r) {
  ft::TransferSession s(e.module);
  auto bytes = r.bytes();
  try {
    if (r.name == "FTXRECV") {
      s.openReceive(bytes);
    } else {
      s.openSend(bytes);
    }
  } catch (const jx7::JXException& x) {
    return x.code();
  }
  return 0;
}

}  // namespace sessiontest

using fttx::Engine;
using fttx::Request;
using sessiontest::openFails;

TEST(TransferSession, TheSourceOfAWildcardTransferIsADirectoryAndAMask) {
  struct Case {
    const char* spec;
    char wildcard;
    const char* mask;
    const char* path;
    std::int32_t error;
  };
  const Case cases[] = {
      {"/data/*.txt", 'Y', "*.txt", "/data", 0},
      {"*.txt", 'Y', "*.txt", ".", 0},
      {"\\data\\sub\\a?.log", 'Y', "a?.log", "/data/sub", 0},
      {"/*", 'Y', "*", "/", 0},
      {"/data//*.c", 'Y', "*.c", "/data", 0},
      {"/data/file.txt", 'N', "", "/data/file.txt", 0},
      {"/data/file.txt", 'Y', "", "", 11496},
      {"/data/file?.txt", 'N', "", "", 63043},
      {"/data/*", 'N', "", "", 63043},
  };
  Engine e;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    Request r;
    r.srcFile = c.spec;
    r.wildcard = c.wildcard;
    ft::TransferSession s(e.module);
    auto bytes = r.bytes();
    try {
      s.openSend(bytes);
      EXPECT_EQ(c.error, 0);
      EXPECT_EQ(std::string(s.mask().c_str()), c.mask);
      EXPECT_EQ(s.path(), c.path);
      EXPECT_EQ(std::string(s.sourceSpec().c_str()), c.spec);
    } catch (const jx7::JXException& x) {
      EXPECT_EQ(x.code(), c.error);
      EXPECT_EQ(std::string(x.text().c_str()), "1000|1000|");
    }
  }
}

TEST(TransferSession, CodePagesOfBothSides) {
  std::string table(512, '\0');
  for (int i = 0; i < 256; ++i) {
    table[i] = static_cast<char>(255 - i);  // map
    table[256 + i] = 1;                     // every index mapped
  }
  struct Case {
    const char* name;
    bool receiving;
    std::string src, dst;
    std::int32_t error;
    ft::CodeKind kind;
    int mapOfA;  // the translation of 'A' (-1: not checked)
  };
  const Case cases[] = {
      {"UTF-8", false, "UTF-8", "", 0, ft::kCodeUtf8, -1},
      {"UCS-2BE", false, "UCS-2BE", "", 0, ft::kCodeUcs2Be, -1},
      {"UCS-2LE", false, "UCS-2LE", "", 0, ft::kCodeUcs2Le, -1},
      {"lower case", false, "utf-8", "", 11497, ft::kCodeTable, -1},
      {"other name", false, "EBCDIC", "", 11497, ft::kCodeTable, -1},
      {"sending table", false, table, "", 0, ft::kCodeTable, 255 - 'A'},
      {"table of 513", false, table + "x", "", 2000147, ft::kCodeTable, -1},
      {"no code", false, "", "", 0, ft::kCodeTable, 'A'},
      {"receiving dst name", true, "UTF-8", "UCS-2LE", 0, ft::kCodeUcs2Le, -1},
      {"receiving src name", true, "UCS-2LE", "", 0, ft::kCodeUcs2Le, -1},
      {"receiving src table: default", true, table, "", 0, ft::kCodeTable, 'A'},
      // Inverted: output[map[j]] = j.
      {"receiving dst table", true, "", table, 0, ft::kCodeTable, 255 - 'A'},
      {"receiving unknown", true, "", "latin1", 11497, ft::kCodeTable, -1},
  };
  Engine e;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.name = c.receiving ? "FTXRECV" : "FTXSEND";
    r.srcCode = c.src;
    r.dstCode = c.dst;
    ft::TransferSession s(e.module);
    auto bytes = r.bytes();
    try {
      if (c.receiving) {
        s.openReceive(bytes);
      } else {
        s.openSend(bytes);
      }
      EXPECT_EQ(c.error, 0);
      EXPECT_EQ(s.codeKind(), c.kind);
      if (c.mapOfA >= 0) {
        EXPECT_EQ(s.translationTable()['A'], c.mapOfA);
      }
    } catch (const jx7::JXException& x) {
      EXPECT_EQ(x.code(), c.error);
    }
  }
  Request named;
  named.srcCode = "utf-8";
  try {
    ft::TransferSession s(e.module);
    auto bytes = named.bytes();
    s.openSend(bytes);
    FAIL();
  } catch (const jx7::JXException& x) {
    EXPECT_EQ(std::string(x.text().c_str()), "utf-8|");
  }
}

TEST(TransferSession, SideAttributesOverrideTheSubdirectoryStructure) {
  Engine e;
  struct Case {
    const char* name;
    const char* request;
    std::int8_t subdirstruct;
    const char* rest;
    std::int64_t svcList;  // sending side: bit 0 from the value received
    int result;
    const char* attributes;
  };
  const Case cases[] = {
      {"side 1 off", "FTXSEND", 1, "1=#JX_subdirstruct=N#", 1, 0, "JX_subdirstruct=N"},
      {"side 1 on", "FTXSEND", 0, "1='a=b;JX_subdirstruct=Y;'", 0, 1, "a=b;JX_subdirstruct=Y;"},
      {"side 2 only for the receiver", "FTXSEND", 0, "2=#JX_subdirstruct=Y#", 0, 0, ""},
      {"side 2 quoted with #", "FTXRECV", 0, "1=\"x\" 2=#JX_subdirstruct=Y#", -1, 1,
       "JX_subdirstruct=Y"},
      {"no closing quote", "FTXRECV", 1, "2=#JX_subdirstruct=N", -1, 1, ""},
      {"nothing after the quote", "FTXSEND", 1, "1=", 1, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.name = c.request;
    r.subdirstruct = c.subdirstruct;
    r.rest = c.rest;
    ft::TransferSession s(e.module);
    auto bytes = r.bytes();
    if (r.name == "FTXRECV") {
      s.openReceive(bytes);
    } else {
      s.openSend(bytes);
      EXPECT_EQ(fttx::field(bytes, 756, 2) & 1, c.svcList);
      EXPECT_EQ(bytes[760], c.result);  // written back
    }
    EXPECT_EQ(fttx::field(s.request(), 760, 1), c.result);
    EXPECT_EQ(std::string(s.attributes().c_str()), c.attributes);
  }
  // Without the module's switch the bit stays off.
  e.module.subdirStructures = false;
  Request r;
  r.subdirstruct = 1;
  ft::TransferSession s(e.module);
  auto bytes = r.bytes();
  s.openSend(bytes);
  EXPECT_EQ(fttx::field(bytes, 756, 2) & 1, 0);
}

TEST(TransferSession, ReverseModeIsReadAtTheFirstStarOnly) {
  EXPECT_TRUE(ft::isReverse("1=#a# *REVERSE"));
  EXPECT_TRUE(ft::isReverse("*REVERSE=Y"));
  EXPECT_FALSE(ft::isReverse("1=#*x# *REVERSE"));
  EXPECT_FALSE(ft::isReverse("*REVERS"));
  EXPECT_FALSE(ft::isReverse(""));
}

TEST(TransferSession, AnonymousTransfersRunAsTheAgent) {
  {
    Engine allowed(true);
    Request blank;
    ft::TransferSession s(allowed.module);
    auto bytes = blank.bytes();
    s.openSend(bytes);
    EXPECT_FALSE(s.impersonates());
    // A user named while anonymous transfers are allowed is still the
    // transfer's user: only a request without one runs as the agent.
    Request named;
    named.srcLogin = "someone";
    ft::TransferSession t(allowed.module);
    auto more = named.bytes();
    t.openSend(more);
    EXPECT_TRUE(t.impersonates());
  }
  Engine refused(false);
  Request blank;
  EXPECT_EQ(openFails(refused, blank), 2000096);
  blank.name = "FTXRECV";
  EXPECT_EQ(openFails(refused, blank), 2000096);
  // With anonymous_ft 'Y' but [GLOBAL] logon on, a user is still required.
  Engine logonOn(true);
  logonOn.context->logon = true;
  blank.name = "FTXSEND";
  EXPECT_EQ(openFails(logonOn, blank), 2000096);
}

TEST(TransferSession, TheSocketBuffersAreAtLeast32KiB) {
  struct Case {
    const char* ini;
    int expected;  // 0: 100000 and 70000
  };
  const Case cases[] = {
      {"", 32768},
      {"SendBufferSize=16384\nRecvBufferSize=16384\n", 32768},
      {"SendBufferSize=\nRecvBufferSize=\n", 32768},  // empty: the default
      {"SendBufferSize=100000\nRecvBufferSize=70000\n", 0},
      // Each value taken without quotes and comment, a size with its unit.
      {"SendBufferSize=\"100000\" ; c\nRecvBufferSize=70000 ; bytes\n", 0},
      {"SendBufferSize=64K\nRecvBufferSize=64KB\n", 65536},
      {"SendBufferSize=0\nRecvBufferSize=0\n", 32768},  // as on the server's links
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    jxtest::AgentContextFixture fixture(std::string("[GLOBAL]\n[TCP/IP]\n") + c.ini);
    ft::TransferContext module;
    ft::TransferSession s(module);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int tiny = 4096;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny);
    ::setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
    s.connection()->channel = sys::socketDescriptor(pair[0]);
    s.setupTcpIpBuffers();
    int send = 0, receive = 0;
    socklen_t size = sizeof send;
    ::getsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &send, &size);
    ::getsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &receive, &size);
    const int wantSend = c.expected > 0 ? c.expected : 100000;
    const int wantReceive = c.expected > 0 ? c.expected : 70000;
    // Linux reports the size asked for doubled.
    EXPECT_EQ(send, 2 * wantSend);
    EXPECT_EQ(receive, 2 * wantReceive);
    EXPECT_EQ(s.connection()->output.size, static_cast<std::size_t>(wantSend));
    EXPECT_EQ(s.connection()->input.size, static_cast<std::size_t>(wantReceive));
    s.connection()->channel = sys::socketDescriptor(-1);
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

TEST(TransferSession, AFrameThatCannotBeProtectedIsNotSentAndTakesTheConnectionDown) {
  Engine e;
  Request r;
  ft::TransferSession s(e.module);
  auto bytes = r.bytes();
  s.openSend(bytes);
  s.connection()->state = 'F';
  jx7::LogicalPacket packet;
  const auto content = fttx::small("FTXENDQ", 1000, 0, 0, 20);
  packet.setByteContent(content.data(), content.size(), false);
  s.addressToPartner(packet);
  s.send(packet, false);
  EXPECT_EQ(s.connection()->state, 'D');
  EXPECT_TRUE(s.connection()->outputQueue.empty());
  EXPECT_TRUE(e.logged("U02000143"));

  // A message the table refuses is logged and not sent, at any trace level.
  s.connection()->state = 'F';
  jx7::LogicalPacket bad;
  const std::vector<std::uint8_t> unknown = fttx::small("NOSUCHMS", 1, 0, 0, 20);
  bad.setByteContent(unknown.data(), unknown.size(), false);
  s.send(bad, false);
  EXPECT_EQ(s.connection()->state, 'F');
  EXPECT_TRUE(s.connection()->outputQueue.empty());
}

class TransferSessionUser : public jxtest::UserTestBase {};

TEST_F(TransferSessionUser, ARelativeSourceLiesUnderTheUsersHomeOnTheSessionThread) {
  Engine e(false);
  platform::setPamService(user_.pamService());
  Request r;
  r.srcLogin = user_.name();
  r.srcPassword = fttx::serverCipher(jxtest::TestUser::kPassword, r.id);
  r.wildcard = 'Y';
  r.srcFile = "in/*.log";
  e.dispatch(r.bytes());
  ASSERT_TRUE(e.gate.waitFor("running 1000"));
  {
    std::lock_guard<std::mutex> g(e.gate.lock);
    EXPECT_EQ(e.gate.path, user_.home() + "/in");
    EXPECT_TRUE(e.gate.impersonated);
  }
  EXPECT_EQ(std::string(e.module.sessions().front()->mask().c_str()), "*.log");
}

TEST_F(TransferSessionUser, AUserRefusedByTheIniEndsTheSessionWithFtxSendQ) {
  Engine e(false);
  // The refusal is the session thread's: the open goes through.
  e.context->ini.appendSection("USERID").setProperty(tstring((user_.name() + "/*OWN").c_str()),
                                                     "NO_START");
  platform::setPamService(user_.pamService());
  Request r;
  r.srcLogin = user_.name();
  r.srcPassword = fttx::serverCipher(jxtest::TestUser::kPassword, r.id);
  e.takeQueued();
  e.dispatch(r.bytes());
  ASSERT_TRUE(e.gate.waitFor("refused 2001042"));
  e.module.sessions().front()->thread().join(20000);
  const auto queued = e.takeQueued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(fttx::asString(queued[0], 0, 8), "FTXSENDQ");
  EXPECT_EQ(fttest::le(queued[0], 16, 4), 1000);
  EXPECT_EQ(fttest::le(queued[0], 36, 4), 2001042);
  // The refused session is marked and reaped.
  e.module.reapSessions();
  EXPECT_TRUE(e.module.sessions().empty());
}

TEST_F(TransferSessionUser, AUserWhoCannotLogOnEndsTheSessionWith63031) {
  Engine e(false);
  platform::setPamService(user_.pamService());
  Request r;
  r.srcLogin = user_.name();
  r.srcPassword = fttx::serverCipher("not the password", r.id);
  e.takeQueued();
  e.dispatch(r.bytes());
  ASSERT_TRUE(e.gate.waitFor("refused 63031"));
  e.module.sessions().front()->thread().join(20000);
  const auto queued = e.takeQueued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(fttx::asString(queued[0], 0, 8), "FTXSENDQ");
  EXPECT_EQ(fttest::le(queued[0], 36, 4), 63031);
  const auto dist = static_cast<std::size_t>(fttest::le(queued[0], 40, 4));
  const auto length = static_cast<std::size_t>(fttest::le(queued[0], 44, 4));
  // One reason, in PAM's words, as every logon of this host is refused.
  EXPECT_EQ(fttx::asString(queued[0], dist, length),
            "1000|" + user_.name() + "|Authentication failure (pam_authenticate)|");
  EXPECT_TRUE(
      e.logged("U00063031 1000|" + user_.name() + "|Authentication failure (pam_authenticate)|"));
}

TEST(TransferSession, ACipherHoldingAZeroByteIsDecipheredWhole) {
  Engine e;
  // Under key 1012 the server's cipher of this password holds a 0 byte.
  const std::string cipher = fttx::serverCipher(jxtest::TestUser::kPassword, 1012);
  ASSERT_NE(cipher.find('\0', 10), std::string::npos);
  for (const char* name : {"FTXSEND", "FTXRECV"}) {
    SCOPED_TRACE(name);
    Request r;
    r.name = name;
    r.id = 1012;
    r.srcLogin = r.dstLogin = "someone";
    r.srcPassword = r.dstPassword = cipher;
    ft::TransferSession s(e.module);
    auto bytes = r.bytes();
    if (r.name == "FTXRECV") {
      s.openReceive(bytes);
    } else {
      s.openSend(bytes);
    }
    jx7::SecretText password;
    s.getPassword(password);
    EXPECT_EQ(std::string(password.c_str()), jxtest::TestUser::kPassword);
  }
  EXPECT_FALSE(e.logged("U02000367"));
}

TEST(TransferSession, FramesAreSealedWithTheConnectionsContextAndKeepTheirOrder) {
  gsstest::KeySource::install();
  gsstest::Pair pair;
  pair.establish();
  Engine e;
  // The connection's own protection, whatever the agent's.
  pair.initiator.setQualityOfProtection(3);
  Request r;
  ft::TransferSession s(e.module);
  auto bytes = r.bytes();
  s.openSend(bytes);
  s.connection()->state = 'F';
  s.connection()->gssContext = std::move(pair.initiator);
  for (std::int32_t id : {1000, 1001}) {
    jx7::LogicalPacket packet;
    const auto content = fttx::small("FTXENDQ", id, 0, 0, 20);
    packet.setByteContent(content.data(), content.size(), false);
    s.addressToPartner(packet);
    // The second is immediate, but a frame waits: it is queued behind it.
    s.send(packet, id == 1001);
  }
  ASSERT_EQ(s.connection()->outputQueue.size(), 2u);
  for (std::int32_t id : {1000, 1001}) {
    const jx7::DataBlock block = s.connection()->outputQueue.get();
    const std::string frame(static_cast<const char*>(block.data),
                            static_cast<std::size_t>(block.length));
    std::free(block.data);
    EXPECT_EQ(std::stoul(frame.substr(0, 8)), frame.size());
    EXPECT_EQ(frame.substr(8, 10), "JX7:global");
    EXPECT_EQ(frame.substr(18, 3), "001");
    EXPECT_EQ(frame.substr(21, 3), "NAT");
    // Sealed: the message is not there in clear, and the partner opens it.
    EXPECT_EQ(frame.find("FTXENDQ"), std::string::npos);
    const GSSBuffer plain = pair.acceptor.unwrap(frame.data() + 48, frame.size() - 48);
    const std::string body(reinterpret_cast<const char*>(plain.bytes()), plain.length());
    EXPECT_NE(body.find("FTXENDQ "), std::string::npos) << id;
    EXPECT_NE(body.find("JXFTXEX"), std::string::npos);
  }
  // The send buffer keeps no plain body.
  const Buffer& output = s.connection()->output;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(output.bytes()), output.size).find("FTXENDQ"),
            std::string::npos);
}

TEST(TransferSession, DumpsOfARequestMaskItsPasswordAndToken) {
  Request r;
  r.srcPassword = "0000000032SECRETSECRETSECRETSECRETSECRETSE";
  r.gss = std::string(200, 'T');
  const auto bytes = r.bytes();
  const std::vector<std::uint8_t> masked = msgMaskedCopy(bytes.data(), bytes.size());
  const std::string text(masked.begin(), masked.end());
  EXPECT_EQ(text.find("SECRET"), std::string::npos);
  EXPECT_EQ(text.find("TTTTTTTT"), std::string::npos);
  EXPECT_NE(text.find("/data/file.txt"), std::string::npos);
}
