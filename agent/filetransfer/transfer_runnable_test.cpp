// The event loop of a session thread over a real loopback TCP connection
// whose partner (the test) seals its frames with an established security
// context: messages arrive checked, unsealed and parsed; a frame whose
// header or sealed body was tampered with takes the connection down with
// the right numbers; the disconnect clock runs on a fixed clock; a message
// the table cannot parse is dropped and the next one goes through. Frames
// are written here from the wire layout (8 digits of the length,
// "JX7:global" at 8, "001" at 18, the kind at 21, 48 bytes of header).
#include "agent/filetransfer/transfer_runnable.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/base/socket.h"
#include "agent/filetransfer/session_messages.h"
#include "agent/filetransfer/transfer_test_util.h"
#include "agent/protocol/frame_checker.h"
#include "agent/protocol/gss_test_util.h"
#include "agent/protocol/loopback_test_util.h"
#include "agent/protocol/packet.h"
#include "shared-c/msgtab.h"
#include "tests/support/fixed_clock.h"

namespace runnabletest {

// A body the test drives by hand on its own thread.
class Loop : public ft::TransferRunnable {
 public:
  using TransferRunnable::TransferRunnable;

 protected:
  unsigned int work() override { return 0; }
};

// The agent's frame checker: restricted to the names plain links may send.
struct Checker {
  Checker() {
    handle = TCP_Create(kTcpRestricted, 500000);
    const MsgTable table = msgtabDefault();
    char text[kTcpTextSize];
    for (const char* name : {"FTXQUIT ", "FTXDATA ", "FTXEND  ", "FTXENDQ ", "FTXRECVQ"}) {
      EXPECT_EQ(TCP_Allow(handle, name, &table, text), 0) << name;
    }
  }
  ~Checker() { TCP_Free(handle); }
  TcpMsgHandle* handle = nullptr;
};

std::string frameHeader(std::size_t total, const char* kind = "NAT") {
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08zu", total);
  std::string h(48, ' ');
  h.replace(0, 8, digits);
  h.replace(8, 10, "JX7:global");
  h.replace(18, 3, "001");
  h.replace(21, 3, kind);
  return h;
}

// AES-256-ECB without padding, through OpenSSL.
std::string ecb(const unsigned char* key, const std::string& data, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::string out(data.size(), '\0');
  int n = 0;
  EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.data()),
                   static_cast<int>(data.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::string md5(const std::string& data) {
  unsigned char digest[16];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), 16);
}

// The session's end of a data connection, the partner's socket and its
// sealing context, and a runnable that serves the session's end.
class Link {
 public:
  explicit Link(bool receiving = false) {
    gsstest::KeySource::install();
    pair.establish();
    pair.acceptor.setQualityOfProtection(3);
    fttx::Request request;
    auto bytes = request.bytes();
    session.openSend(bytes);
    const tstring path = ft::StatusStore::buildPath(session.ftId());
    session.statusStore().open(path, session, true, false);
    session.setState('R', 0, nullptr);
    session.receiving = receiving;
    jx7::ClientConnection& c = *session.connection();
    c.attachSocket(sys::socketDescriptor(sockets.ours));
    sockets.ours = -1;  // the connection closes it
    c.name = "PARTNER";
    c.transferId = session.ftId();
    c.state = 'F';
    c.gssContext = std::move(pair.acceptor);
    loop = std::make_unique<Loop>(session);
    loop->setFrameChecker(checker.handle);
    loop->setConnectionTimeout(30);
    loop->registerConnection(c);
  }
  ~Link() { loop->removeConnection(); }

  // A whole frame as the partner sends it: the message with its routing,
  // its body sealed.
  std::string frame(const std::vector<std::uint8_t>& message) {
    jx7::LogicalPacket packet;
    packet.setByteContent(message.data(), message.size(), false);
    packet.setServerName("AGENT1");
    packet.setRoutineName("JXFTXEX");
    packet.setCallBackServerName("PARTNER");
    packet.setCallBackRoutineName("JXFTXEX");
    std::vector<std::uint8_t> plain(packet.getLength());
    const std::size_t n = packet.toBytes(plain.data(), plain.size());
    const GSSBuffer sealed = pair.initiator.wrap(plain.data() + 48, n - 48, 3);
    return frameHeader(48 + sealed.length()) +
           std::string(reinterpret_cast<const char*>(sealed.bytes()), sealed.length());
  }
  void send(const std::string& bytes) {
    ASSERT_EQ(::send(sockets.theirs, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Turns the loop until a message came (at most `turns` turns of 100 ms).
  bool receive(jx7::LogicalPacket& packet, int turns = 50) {
    for (int i = 0; i < turns; ++i) {
      if (loop->checkEvent(packet, 100)) return true;
      if (!loop->connectionUp() && loop->connection()->inputQueue.empty()) return false;
    }
    return false;
  }
  // Turns the loop until the connection is down.
  bool turnUntilDown(int turns = 50) {
    jx7::LogicalPacket packet;
    for (int i = 0; i < turns && loop->connectionUp(); ++i) loop->checkEvent(packet, 100);
    return !loop->connectionUp();
  }
  // The partner sees its end closed (after what was sent to it).
  bool partnerSeesClose() {
    char bytes[4096];
    for (;;) {
      pollfd p{sockets.theirs, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return false;
      const ssize_t n = ::recv(sockets.theirs, bytes, sizeof bytes, 0);
      if (n <= 0) return n == 0;
    }
  }
  int countLogged(const std::string& text) {
    const std::string log = engine.logText();
    int n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      ++n;
    }
    return n;
  }
  std::string state() { return std::string(1, session.getState()); }

  jxtest::FixedClock clock;
  jxtest::InstalledClock installed{clock};
  fttx::Engine engine;
  Checker checker;
  gsstest::Pair pair;
  jxtest::LoopbackPair sockets;
  ft::TransferSession session{engine.module};
  std::unique_ptr<Loop> loop;
};

std::string content(jx7::LogicalPacket& packet) {
  const jx7::LogicalContent c = packet.getContent();
  return std::string(reinterpret_cast<const char*>(c.data), c.length);
}

std::string asString(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

const ft::SessionIds kIds{7, 99, 1000};

}  // namespace runnabletest

using runnabletest::Link;

TEST(TransferRunnable, SealedMessagesArriveCheckedUnsealedAndParsedInOrder) {
  Link link;
  std::vector<std::uint8_t> payload(ft::kDataMaxPayload);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13);
  const auto data = ft::buildData(runnabletest::kIds, payload);
  const auto endq = ft::buildEndQ(runnabletest::kIds);
  // Both in one write: the second frame waits in the queue for the next turn.
  link.send(link.frame(data) + link.frame(endq));
  jx7::LogicalPacket packet;
  ASSERT_TRUE(link.receive(packet));
  EXPECT_EQ(runnabletest::content(packet), runnabletest::asString(data));
  EXPECT_EQ(std::string(packet.getServerName().c_str()), "PARTNER");
  EXPECT_EQ(std::string(packet.routineName, 7), "JXFTXEX");
  ASSERT_TRUE(link.receive(packet));
  EXPECT_EQ(runnabletest::content(packet), runnabletest::asString(endq));
  EXPECT_TRUE(link.loop->connectionUp());
  EXPECT_EQ(link.state(), "R");
}

TEST(TransferRunnable, FramesReceivedBeforeThePartnerClosedAreStillHandled) {
  Link link;
  const auto endq = ft::buildEndQ(runnabletest::kIds);
  link.send(link.frame(endq));
  ::shutdown(link.sockets.theirs, SHUT_WR);
  // The frame and the close may come in one read: the frame is still handed out.
  std::vector<std::string> received;
  jx7::LogicalPacket packet;
  for (int i = 0;
       i < 50 && (link.loop->connectionUp() || !link.loop->connection()->inputQueue.empty()); ++i) {
    if (link.loop->checkEvent(packet, 100)) received.push_back(runnabletest::content(packet));
  }
  EXPECT_FALSE(link.loop->connectionUp());
  EXPECT_EQ(received, std::vector<std::string>{runnabletest::asString(endq)});
  EXPECT_FALSE(link.loop->checkEvent(packet, 100));
  EXPECT_TRUE(link.engine.logged("U00063073 1000|PARTNER|"));
}

TEST(TransferRunnable, ATamperedFrameTakesTheConnectionDown) {
  struct Case {
    const char* name;
    std::size_t at;           // where the bytes are replaced
    std::string replacement;  // empty: the byte there is flipped
    bool receiving;
    std::vector<std::string> logged;
    std::string state;
  };
  const Case cases[] = {
      {"header version",
       19,
       "X",
       false,
       {"U01002200 PARTNER|127.0.0.1|", "U01002203 Version|"},
       "E"},
      {"header protocol",
       21,
       "XML",
       true,
       {"U01002200 PARTNER|127.0.0.1|", "U01002203 Protocol|"},
       "R"},
      {"sealed body", 48 + 60, "", false, {"U02000143 "}, "E"},
      {"sealed length byte", 48 + 1, "", true, {"U02000143 "}, "R"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link link(c.receiving);
    std::string frame = link.frame(ft::buildEndQ(runnabletest::kIds));
    if (c.replacement.empty()) {
      frame[c.at] = static_cast<char>(frame[c.at] ^ 0x20);
    } else {
      frame.replace(c.at, c.replacement.size(), c.replacement);
    }
    link.send(frame);
    ASSERT_TRUE(link.turnUntilDown());
    for (const std::string& line : c.logged) EXPECT_TRUE(link.engine.logged(line)) << line;
    EXPECT_EQ(link.state(), c.state);
    if (c.receiving) {
      EXPECT_TRUE(link.session.isFinished());
      EXPECT_FALSE(link.session.success.load());
    }
    EXPECT_TRUE(link.partnerSeesClose());
  }
}

TEST(TransferRunnable, ASendingSessionEndsWithTheNumberOfItsFailure) {
  Link link;
  std::string frame = link.frame(ft::buildEndQ(runnabletest::kIds));
  frame[18] = '9';
  link.send(frame);
  ASSERT_TRUE(link.turnUntilDown());
  EXPECT_EQ(link.session.statusStore().statistic().errorNumber(), 1002203);
}

TEST(TransferRunnable, ABodyThatUnsealsLongerThanAnnouncedIsRefused) {
  Link link;
  const std::string good = link.frame(ft::buildEndQ(runnabletest::kIds));
  std::string sealed = good.substr(48);
  // The sealed layout: 0x03, the content length L (one byte here), 0x03,
  // then 32 bytes enciphered under the session key: digest (16), "CRY1",
  // qop, plain length n (big-endian), sequence, receiver id (3 bytes).
  ASSERT_EQ(static_cast<unsigned char>(sealed[0]), 3);
  const std::size_t contentLength = static_cast<unsigned char>(sealed[1]);
  ASSERT_LT(contentLength, 0x80u);
  const unsigned char* key = link.pair.initiator.context()->sessionKey;
  std::string block = runnabletest::ecb(key, sealed.substr(3, 32), false);
  ASSERT_EQ(block.substr(16, 4), "CRY1");
  // n beyond the data part the header announces (L - 34 bytes).
  const std::uint32_t longer = static_cast<std::uint32_t>(contentLength - 34 + 16);
  for (int i = 0; i < 4; ++i) block[21 + i] = static_cast<char>(longer >> (24 - 8 * i));
  block.replace(0, 16, runnabletest::md5(block.substr(16) + sealed.substr(35)));
  sealed.replace(3, 32, runnabletest::ecb(key, block, true));
  link.send(runnabletest::frameHeader(48 + sealed.size()) + sealed);
  ASSERT_TRUE(link.turnUntilDown());
  // Refused for its lengths, not for its digest.
  EXPECT_TRUE(link.engine.logged("U02000143 "));
  EXPECT_TRUE(link.engine.logged("Wrong parameter"));
  EXPECT_FALSE(link.engine.logged("Hash failed"));
  EXPECT_EQ(link.state(), "E");
  EXPECT_TRUE(link.partnerSeesClose());
}

TEST(TransferRunnable, AnUnsealedMessageLargerThanTheFrameLimitIsRefused) {
  Link link;
  link.loop->setFrameLimit(1000);
  std::vector<std::uint8_t> payload(2000, 'p');
  link.send(link.frame(ft::buildData(runnabletest::kIds, payload)));
  ASSERT_TRUE(link.turnUntilDown());
  EXPECT_TRUE(link.engine.logged("U02000143 "));
}

TEST(TransferRunnable, AMessageTheTableCannotParseIsDroppedAndTheNextProcessed) {
  Link link;
  // An FTXQUIT whose record names a file name running past the message.
  std::vector<std::uint8_t> bad(32 + 48 + 4, 0);
  const std::string head = "FTXQUIT 01";
  std::copy(head.begin(), head.end(), bad.begin());
  fttx::put(bad, 16, 1000, 4);
  fttx::put(bad, 20, 1, 4);
  bad[32 + 4] = 'C';
  fttx::put(bad, 32 + 16, 80, 4);
  fttx::put(bad, 32 + 20, 500, 4);
  const auto endq = ft::buildEndQ(runnabletest::kIds);
  link.send(link.frame(bad) + link.frame(endq));
  jx7::LogicalPacket packet;
  ASSERT_TRUE(link.receive(packet));
  EXPECT_EQ(runnabletest::content(packet), runnabletest::asString(endq));
  EXPECT_TRUE(link.loop->connectionUp());
  EXPECT_TRUE(link.engine.logged("Invalid message"));
  EXPECT_TRUE(link.engine.logged("U01002404 "));
  EXPECT_EQ(link.state(), "R");
}

TEST(TransferRunnable, ADecodedMessageThatFailsItsCheckNamesThePartnerTwice) {
  Link link;
  // A sealed body whose only record runs past the frame.
  const std::string body = std::string("\xFE\x00\x40", 3) + "short";
  const GSSBuffer sealed = link.pair.initiator.wrap(body.data(), body.size(), 3);
  link.send(runnabletest::frameHeader(48 + sealed.length()) +
            std::string(reinterpret_cast<const char*>(sealed.bytes()), sealed.length()));
  ASSERT_TRUE(link.turnUntilDown());
  EXPECT_TRUE(link.engine.logged("U01002200 PARTNER|PARTNER|"));
  EXPECT_EQ(link.state(), "E");
}

TEST(TransferRunnable, AStalledConnectionIsGivenUpOncePerExpiry) {
  Link link;
  jx7::LogicalPacket packet;
  const std::int64_t limit = 30 * 1000;
  // The first check only starts the clock; empty waits never restart it.
  EXPECT_FALSE(link.loop->checkEvent(packet, 0));
  link.clock.elapse(limit - 1);
  EXPECT_FALSE(link.loop->checkEvent(packet, 0));
  EXPECT_TRUE(link.loop->connectionUp());
  // Traffic from the partner restarts it.
  link.send(link.frame(ft::buildEndQ(runnabletest::kIds)));
  ASSERT_TRUE(link.receive(packet));
  link.clock.elapse(limit - 1);
  EXPECT_FALSE(link.loop->checkEvent(packet, 0));
  EXPECT_TRUE(link.loop->connectionUp());
  // So does traffic to the partner.
  jx7::LogicalPacket out;
  const auto endq = ft::buildEndQ(runnabletest::kIds);
  out.setByteContent(endq.data(), endq.size(), false);
  link.session.addressToPartner(out);
  link.session.send(out, false);
  ASSERT_FALSE(link.session.connection()->outputQueue.empty());
  for (int i = 0; i < 50 && !link.session.connection()->outputQueue.empty(); ++i) {
    link.loop->checkEvent(packet, 100);
  }
  ASSERT_TRUE(link.session.connection()->outputQueue.empty());
  link.clock.elapse(limit - 1);
  EXPECT_FALSE(link.loop->checkEvent(packet, 0));
  EXPECT_TRUE(link.loop->connectionUp());
  EXPECT_EQ(link.countLogged("U00063025"), 0);
  // Nothing more: given up once.
  link.clock.elapse(1);
  EXPECT_FALSE(link.loop->checkEvent(packet, 0));
  EXPECT_FALSE(link.loop->connectionUp());
  for (int i = 0; i < 3; ++i) {
    link.clock.elapse(limit);
    EXPECT_FALSE(link.loop->checkEvent(packet, 0));
  }
  EXPECT_EQ(link.countLogged("U00063025 1000|PARTNER|"), 1);
  EXPECT_EQ(link.state(), "E");
  EXPECT_EQ(link.session.statusStore().statistic().errorNumber(), 63025);
  EXPECT_TRUE(link.partnerSeesClose());
}

TEST(TransferRunnable, WithoutATimeOutTheSecondCheckGivesUp) {
  for (bool receiving : {false, true}) {
    SCOPED_TRACE(receiving ? "receiving" : "sending");
    Link link(receiving);
    link.loop->setConnectionTimeout(0);
    jx7::LogicalPacket packet;
    EXPECT_FALSE(link.loop->checkEvent(packet, 0));
    EXPECT_TRUE(link.loop->connectionUp());
    EXPECT_FALSE(link.loop->checkEvent(packet, 0));
    EXPECT_FALSE(link.loop->connectionUp());
    EXPECT_EQ(link.countLogged("U00063025 1000|PARTNER|"), 1);
    EXPECT_EQ(link.session.isFinished(), receiving);
    EXPECT_EQ(link.session.success.load(), !receiving);
  }
}

TEST(TransferRunnable, AConnectionThatCannotBeRegisteredIs2000142) {
  fttx::Engine engine;
  ft::TransferSession session(engine.module);
  runnabletest::Loop loop(session);
  jx7::ClientConnection closed;
  try {
    loop.registerConnection(closed);
    FAIL() << "a closed channel was registered";
  } catch (const jx7::JXException& e) {
    EXPECT_EQ(e.code(), 2000142);
    EXPECT_NE(std::string(e.text().c_str()).find("ft::TransferRunnable::registerConnection|"),
              std::string::npos);
  }
  EXPECT_TRUE(engine.logged("Unable to initialize Queue for Session 0"));
  // Nothing registered: a check has nothing to wait for.
  loop.checkTcpEvent(0);
  EXPECT_TRUE(engine.logged("Unable to perform checkTcpEvent() for '0', on NULL connection."));
}

// The runnable as the session's thread body: it serves the connection until
// the partner closes, and run() then releases the connection and selector.
TEST(TransferRunnable, AsTheSessionThreadItServesTheConnectionUntilItCloses) {
  class Body : public ft::TransferRunnable {
   public:
    Body(ft::TransferSession& s, fttx::Gate& gate) : TransferRunnable(s), gate_(gate) {
      setConnectionTimeout(30);
    }

   protected:
    unsigned int work() override {
      registerConnection(*session().connection());
      setFrameChecker(checker_.handle);
      jx7::LogicalPacket packet;
      while (!isStopped() && (connectionUp() || !connection()->inputQueue.empty())) {
        if (checkEvent(packet, 100)) {
          const jx7::LogicalContent c = packet.getContent();
          gate_.note(std::string(reinterpret_cast<const char*>(c.data), 8));
        }
      }
      gate_.note("loop ended");
      return 0;
    }

   private:
    fttx::Gate& gate_;
    runnabletest::Checker checker_;
  };
  Link link;
  link.loop->removeConnection();
  // A fresh connection for the thread.
  jxtest::LoopbackPair sockets;
  jx7::ClientConnection& c = *link.session.connection();
  c.attachSocket(sys::socketDescriptor(sockets.ours));
  sockets.ours = -1;
  c.state = 'F';
  c.name = "PARTNER";
  gsstest::Pair pair;
  pair.establish();
  c.gssContext = std::move(pair.acceptor);
  fttx::Gate gate;
  link.engine.module.newRunnable = [&gate](ft::TransferSession& s) -> ft::SessionRunnable* {
    return new Body(s, gate);
  };
  link.session.start();
  link.pair.initiator = std::move(pair.initiator);
  ::close(link.sockets.theirs);
  link.sockets.theirs = sockets.theirs;
  sockets.theirs = -1;
  link.send(link.frame(ft::buildEndQ(runnabletest::kIds)));
  ASSERT_TRUE(gate.waitFor("FTXENDQ "));
  ::shutdown(link.sockets.theirs, SHUT_WR);
  ASSERT_TRUE(gate.waitFor("loop ended"));
  ASSERT_TRUE(link.session.close(20));
  EXPECT_TRUE(link.partnerSeesClose());
  EXPECT_FALSE(link.session.runnable() != nullptr);
}
