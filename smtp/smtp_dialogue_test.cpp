// The SMTP dialogue through its internal entry (port, tick count and sleep
// injected) against the scripted peer and the SMTP sink on loopback.
#include "smtp/smtp_dialogue.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "smtp/smtp_test_util.h"

namespace {

using smtptest::Logged;
using smtptest::RecordingConfig;
using smtptest::ScriptPeer;
using Lines = std::vector<std::string>;

const std::string kServer = "127.0.0.1";

class DialogueTest : public ::testing::Test {
 protected:
  smtp::Environment environment(std::uint16_t port) {
    smtp::Environment env;
    env.port = port;
    env.tickCount = [] { return std::uint64_t{1234567}; };
    env.sleep = [this](std::uint32_t ms) { sleeps.push_back(ms); };
    return env;
  }
  smtp::Session session(int timeout = 5) {
    smtp::Session s;
    s.server = kServer;
    s.computerName = "client.test";
    s.timeoutSeconds = timeout;
    return s;
  }
  smtp::Outcome check(ScriptPeer& peer, const smtp::Session& s, std::string_view sender = "a@x") {
    const smtp::Environment env = environment(peer.port());
    return smtp::checkServer(output, env, s, sender);
  }
  smtp::Outcome send(std::uint16_t port, const Lines& recipients, std::string body = "hello\r\n",
                     const smtp::Session* s = nullptr) {
    const smtp::Environment env = environment(port);
    smtp::MessageChain message;
    message.push_back(std::make_unique<smtp::TextPart>("Subject: t\r\n\r\n"));
    message.push_back(std::make_unique<smtp::TextPart>(std::move(body)));
    const smtp::Session plain = session();
    return smtp::sendMail(output, env, s != nullptr ? *s : plain, "a@x", recipients, message);
  }

  RecordingConfig recorder;
  const smtp::Output output{&recorder.config, smtp::Output::Route::kCallbacks};
  std::vector<std::uint32_t> sleeps;
};

// The usual replies up to the envelope sender.
const Lines kOpened = {"S220 peer ready\r\n", "C", "S250 peer\r\n", "C", "S250 ok\r\n"};

Lines join(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(AuthLineTest, MarksMechanisms) {
  const struct {
    const char* line;
    bool login, plain;
  } cases[] = {
      {"250-AUTH=LOGIN", true, false},
      {"250-AUTH LOGIN PLAIN", true, true},
      {"250-auth plain", false, true},
      {"250 AUTH PLAIN CRAM-MD5", false, true},
      {"250-AUTH=LOGIN PLAIN\r\n", true, true},
      {"250-AUTHENTICATE LOGINS", true, false},  // four and five characters compared
      {"250-XAUTH LOGIN", false, false},
      {"250-SIZE 1000 LOGIN", false, false},
      {"250-AUTH LOG", false, false},
      {"250-", false, false},
      {"250", false, false},
  };
  for (const auto& c : cases) {
    smtp::AuthMechanisms m;
    smtp::scanAuthLine(c.line, &m);
    EXPECT_EQ(m.login, c.login) << c.line;
    EXPECT_EQ(m.plain, c.plain) << c.line;
  }
}

TEST_F(DialogueTest, OneLineEhloOffersNoLogin) {
  ScriptPeer peer(join(kOpened, {"C", "S221 bye\r\n"}));
  smtp::Session s = session();
  s.user = "bob";
  s.password = "secret";
  EXPECT_TRUE(check(peer, s).ok());
  EXPECT_EQ(peer.clientLines(), (Lines{"EHLO client.test", "MAIL FROM:<a@x>", "QUIT"}));
  EXPECT_TRUE(recorder.logged.empty());
}

TEST_F(DialogueTest, BothMechanismsGivePlainWithMaskedTrace) {
  ScriptPeer peer({"S220 peer\r\n", "C", "S250-peer\r\n250-AUTH=LOGIN\r\n250 AUTH LOGIN PLAIN\r\n",
                   "C", "S334 \r\n", "C", "S235 ok\r\n", "C", "S250 ok\r\n", "C", "S221 bye\r\n"});
  smtp::Session s = session();
  s.user = "bob";
  s.password = "secret";
  EXPECT_TRUE(check(peer, s).ok());
  // base64 of NUL "bob" NUL "secret"
  EXPECT_EQ(peer.clientLines(), (Lines{"EHLO client.test", "AUTH PLAIN",
                                       "AGJvYgBzZWNyZXQ=", "MAIL FROM:<a@x>", "QUIT"}));
  const std::string all = recorder.allText();
  EXPECT_NE(all.find("SMTP send: AUTH PLAIN\n"), std::string::npos);
  EXPECT_NE(all.find("SMTP send: ***\n"), std::string::npos);
  EXPECT_EQ(all.find("AGJvYgBzZWNyZXQ="), std::string::npos);
  EXPECT_EQ(all.find("secret"), std::string::npos);
  EXPECT_NE(all.find("SMTP recv: 250 AUTH LOGIN PLAIN\n"), std::string::npos);
}

TEST_F(DialogueTest, LoginChallenges) {
  // "Username:" and "Password:" in base64, then the values in base64.
  ScriptPeer peer({"S220 peer\r\n", "C", "S250-peer\r\n250 AUTH=LOGIN\r\n", "C",
                   "S334 VXNlcm5hbWU6\r\n", "C", "S334 UGFzc3dvcmQ6\r\n", "C", "S235 ok\r\n", "C",
                   "S250 ok\r\n", "C", "S221 bye\r\n"});
  smtp::Session s = session();
  s.user = "bob";
  s.password = "secret";
  EXPECT_TRUE(check(peer, s).ok());
  EXPECT_EQ(peer.clientLines(), (Lines{"EHLO client.test", "AUTH LOGIN", "Ym9i", "c2VjcmV0",
                                       "MAIL FROM:<a@x>", "QUIT"}));
  EXPECT_EQ(recorder.allText().find("c2VjcmV0"), std::string::npos);
}

// An unexpected LOGIN challenge ("Name:") and a refused PLAIN login: 50027,
// then QUIT.
TEST_F(DialogueTest, LoginRefusals) {
  const struct {
    Lines script;
    const char* inserts;
    const char* command;
  } cases[] = {{{"S220 peer\r\n", "C", "S250-peer\r\n250 AUTH LOGIN\r\n", "C", "S334 TmFtZTo=\r\n",
                 "C", "S221 bye\r\n"},
                "Name:|127.0.0.1|",
                "AUTH LOGIN"},
               {{"S220 peer\r\n", "C", "S250-peer\r\n250 AUTH PLAIN\r\n", "C", "S535 5.7.8 no\r\n",
                 "C", "S221 bye\r\n"},
                "535 5.7.8 no|127.0.0.1|",
                "AUTH PLAIN"}};
  for (const auto& c : cases) {
    recorder.logged.clear();
    ScriptPeer peer(c.script);
    smtp::Session s = session();
    s.user = "bob";
    s.password = "";
    const smtp::Outcome outcome = check(peer, s);
    EXPECT_EQ(outcome.number, 50027u);
    EXPECT_EQ(outcome.inserts, c.inserts);
    EXPECT_EQ(peer.clientLines(), (Lines{"EHLO client.test", c.command, "QUIT"}));
    EXPECT_EQ(recorder.logged, (std::vector<Logged>{{50027, c.inserts}}));
  }
}

TEST_F(DialogueTest, GreetingRefusedSendsNoQuit) {
  ScriptPeer peer({"S554 go away\r\n"});
  const smtp::Outcome outcome = check(peer, session());
  EXPECT_EQ(outcome.number, 50005u);
  EXPECT_EQ(outcome.inserts, "554 go away|127.0.0.1|");
  EXPECT_TRUE(peer.clientLines().empty());
}

TEST_F(DialogueTest, ContinuationLinesAreLoggedAndEhloRefusedFallsBackToHelo) {
  ScriptPeer peer({"S220-first\r\n220 second\r\n", "C", "S502 no\r\n", "C", "S250 hi\r\n", "C",
                   "S250 ok\r\n", "C", "S221-see\r\n221 bye\r\n"});
  EXPECT_TRUE(check(peer, session()).ok());
  EXPECT_EQ(peer.clientLines(),
            (Lines{"EHLO client.test", "HELO client.test", "MAIL FROM:<a@x>", "QUIT"}));
  EXPECT_EQ(recorder.logged, (std::vector<Logged>{{50011, "220-first|"}, {50011, "221-see|"}}));
}

TEST_F(DialogueTest, HeloRefused) {
  ScriptPeer peer({"S220 hi\r\n", "C", "S500 what\r\n", "C", "S501 no\r\n", "C", "S221 bye\r\n"});
  const smtp::Outcome outcome = check(peer, session());
  EXPECT_EQ(outcome.number, 50005u);
  EXPECT_EQ(outcome.inserts, "501 no|127.0.0.1|");
  // The dialogue never opened: no QUIT.
  EXPECT_EQ(peer.clientLines(), (Lines{"EHLO client.test", "HELO client.test"}));
}

TEST_F(DialogueTest, SenderRefused) {
  ScriptPeer peer(
      {"S220 hi\r\n", "C", "S250 hi\r\n", "C", "S553 bad sender\r\n", "C", "S221 bye\r\n"});
  const smtp::Outcome outcome = check(peer, session());
  EXPECT_EQ(outcome.number, 50006u);
  EXPECT_EQ(outcome.inserts, "553 bad sender|127.0.0.1|");
  EXPECT_EQ(peer.clientLines(), (Lines{"EHLO client.test", "MAIL FROM:<a@x>", "QUIT"}));
}

TEST_F(DialogueTest, SenderWithLineBreakNeverReachesTheWire) {
  ScriptPeer peer({"S220 hi\r\n", "C", "S250 hi\r\n", "C", "S221 bye\r\n"});
  const smtp::Outcome outcome = check(peer, session(), "a@x>\r\nRCPT TO:<evil@x");
  EXPECT_EQ(outcome.number, 50006u);
  EXPECT_EQ(outcome.inserts, "invalid address|127.0.0.1|");
  EXPECT_EQ(peer.clientLines(), (Lines{"EHLO client.test", "QUIT"}));
}

TEST_F(DialogueTest, EveryRecipientRefusedThenResetAndQuit) {
  ScriptPeer peer(join(kOpened, {"C", "S550 no a\r\n", "C", "S550 no b\r\n", "C", "S250 ok\r\n",
                                 "C", "S221 bye\r\n"}));
  const smtp::Outcome outcome = send(peer.port(), {"a@y", "b@y"});
  EXPECT_EQ(outcome.number, 50028u);
  EXPECT_EQ(outcome.inserts, "a@y,b@y|127.0.0.1|");
  EXPECT_EQ(peer.clientLines(), (Lines{"EHLO client.test", "MAIL FROM:<a@x>", "RCPT TO:<a@y>",
                                       "RCPT TO:<b@y>", "RSET", "QUIT"}));
  EXPECT_EQ(recorder.logged, (std::vector<Logged>{{50007, "550 no a|127.0.0.1|"},
                                                  {50007, "550 no b|127.0.0.1|"},
                                                  {50028, "a@y,b@y|127.0.0.1|"}}));
}

TEST_F(DialogueTest, NoRecipientAtAll) {
  ScriptPeer peer(join(kOpened, {"C", "S250 ok\r\n", "C", "S221 bye\r\n"}));
  const smtp::Outcome outcome = send(peer.port(), {});
  EXPECT_EQ(outcome.number, 50028u);
  EXPECT_EQ(outcome.inserts, "|127.0.0.1|");
  EXPECT_EQ(peer.clientLines(), (Lines{"EHLO client.test", "MAIL FROM:<a@x>", "RSET", "QUIT"}));
}

TEST_F(DialogueTest, LongRefusedListsEndInDots) {
  Lines script = kOpened;
  Lines recipients;
  for (int i = 0; i < 60; ++i) {
    recipients.push_back(std::string(20, static_cast<char>('a' + i % 26)) + "@y");
    script.insert(script.end(), {"C", "S550 no\r\n"});
  }
  script.insert(script.end(), {"C", "S250 ok\r\n", "C", "S221 bye\r\n"});
  ScriptPeer peer(script);
  const smtp::Outcome outcome = send(peer.port(), recipients);
  EXPECT_EQ(outcome.number, 50028u);
  // At most 1021 less the server's nine characters, ",..." included.
  const std::string list = outcome.inserts.substr(0, outcome.inserts.find('|'));
  EXPECT_LE(list.size(), 1021u - kServer.size());
  EXPECT_GT(list.size(), 1021u - kServer.size() - 23 - 4);
  EXPECT_EQ(list.substr(list.size() - 4), ",...");
  EXPECT_EQ(list.substr(0, 45), recipients[0] + "," + recipients[1]);
  EXPECT_EQ(outcome.inserts.substr(list.size()), "|127.0.0.1|");
  EXPECT_EQ(peer.clientLines().size(), 2u + 60u + 2u);
}

TEST_F(DialogueTest, RecipientWithLineBreakCountsAsRefused) {
  ScriptPeer peer(join(kOpened, {"C", "S250 ok\r\n", "C", "S354 go\r\n", "D", "S250 done\r\n", "C",
                                 "S221 bye\r\n"}));
  const smtp::Outcome outcome = send(peer.port(), {"evil@y>\r\nDATA", "ok@y"});
  EXPECT_EQ(outcome.number, 50007u);
  EXPECT_EQ(outcome.inserts, "invalid address|127.0.0.1|");
  const Lines lines = peer.clientLines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[2], "RCPT TO:<ok@y>");
  EXPECT_EQ(lines[3], "DATA");
  EXPECT_EQ(recorder.numbered(50007), (std::vector<Logged>{{50007, "invalid address|127.0.0.1|"}}));
}

TEST_F(DialogueTest, QuitNotConfirmedIsOnlyLogged) {
  ScriptPeer peer(join(kOpened, {"C", "S500 what\r\n"}));
  EXPECT_TRUE(check(peer, session()).ok());
  EXPECT_EQ(recorder.logged, (std::vector<Logged>{{50010, "500 what|127.0.0.1|"}}));
}

TEST_F(DialogueTest, QuitUnansweredFailsASuccessfulDialogue) {
  ScriptPeer peer(join(kOpened, {"C", "X"}));
  const smtp::Outcome outcome = check(peer, session());
  EXPECT_EQ(outcome.number, 50002u);
  EXPECT_EQ(outcome.inserts, "127.0.0.1|");
}

TEST_F(DialogueTest, ReplySplitOverSegmentsJoins) {
  ScriptPeer peer({"S2", "P", "S20 sp", "P", "Slit\r", "P", "S\n", "C", "S250 hi\r\n", "C",
                   "S250 ok\r\n", "C", "S221 bye\r\n"});
  EXPECT_TRUE(check(peer, session()).ok());
  EXPECT_EQ(recorder.traced.front(), "SMTP recv: 220 split");
  EXPECT_NE(std::find(recorder.traced.begin(), recorder.traced.end(), "SMTP recv: 220 split"),
            recorder.traced.end());
}

TEST_F(DialogueTest, ReplyBufferLimit) {
  // 1023 characters and the LF fill the buffer exactly: a line.
  {
    ScriptPeer peer({"S" + std::string(1023, '9') + "\n"});
    const smtp::Outcome outcome = check(peer, session());
    EXPECT_EQ(outcome.number, 50005u);
    // The reply line fills the inserts: cut, ending with '|' at 1023.
    EXPECT_EQ(outcome.inserts, std::string(1022, '9') + "|");
  }
  // 1024 bytes without a LF: 50004.
  ScriptPeer peer({"S220 " + std::string(1019, 'x') + "\r\n"});
  const smtp::Outcome outcome = check(peer, session());
  EXPECT_EQ(outcome.number, 50004u);
  EXPECT_EQ(outcome.inserts, "");
  EXPECT_TRUE(peer.clientLines().empty());
}

TEST_F(DialogueTest, TimeoutZeroWaitsATenthOfASecond) {
  ScriptPeer peer({});
  const smtp::Outcome outcome = check(peer, session(0));
  EXPECT_EQ(outcome.number, 50012u);
  EXPECT_EQ(outcome.inserts, "0.1|127.0.0.1|");
  ScriptPeer peer2({"S220 hi\r\n", "C"});
  const smtp::Outcome second = check(peer2, session(1));
  EXPECT_EQ(second.number, 50012u);
  EXPECT_EQ(second.inserts, "1|127.0.0.1|");
}

TEST_F(DialogueTest, RefusedTenTimes) {
  // A bound socket that does not listen refuses every connect.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const smtp::Outcome outcome = send(ntohs(address.sin_port), {"b@y"});
  close(fd);
  EXPECT_EQ(outcome.number, 50029u);
  EXPECT_EQ(outcome.inserts, "127.0.0.1|10061|connection refused|");
  EXPECT_EQ(recorder.numbered(50029).size(), 10u);
  EXPECT_EQ(recorder.logged.size(), 10u);
  // Between the attempts: 4000 ms plus the tick count modulo 1000.
  EXPECT_EQ(sleeps, std::vector<std::uint32_t>(9, 4567));
}

// The sink refuses two of three recipients: the mail goes out to the third.
TEST_F(DialogueTest, SomeRecipientsRefusedAgainstTheSink) {
  jxtest::PeerProcess sink("smtp_sink.py", {"--refuse", "nobody"});
  const auto ready = jxtest::PeerRecord::next(sink, "ready");
  ASSERT_EQ(ready.event, "ready");
  const auto port = static_cast<std::uint16_t>(std::stoi(ready.fields.at("ports")));
  const std::string body = ".\r\n..\r\n.x\r\nlast\r\n";
  const smtp::Outcome outcome = send(port, {"nobody1@y", "c@y", "nobody2@y"}, body);
  EXPECT_EQ(outcome.number, 50007u);
  EXPECT_EQ(outcome.inserts,
            "550 5.1.1 <nobody1@y> refused,550 5.1.1 <nobody2@y> refused|127.0.0.1|");
  const auto message = jxtest::PeerRecord::next(sink, "message");
  EXPECT_EQ(message.fields.at("from"), "a@x");
  EXPECT_EQ(message.lists.at("to"), (Lines{"c@y"}));
  // The dots arrive as they were: stuffed on the wire, removed by the server.
  EXPECT_EQ(message.fields.at("data"), "Subject: t\r\n\r\n" + body);
  EXPECT_EQ(recorder.numbered(50007).size(), 2u);
  const std::string all = recorder.allText();
  EXPECT_NE(all.find("SMTP send: ..\n"), std::string::npos);
  EXPECT_NE(all.find("SMTP send: ...\n"), std::string::npos);
  EXPECT_NE(all.find("SMTP send: ..x\n"), std::string::npos);
}

// A part that cannot be read mid-message: the connection is dropped, no
// command follows the broken data.
class FailingPart : public smtp::MessagePart {
 public:
  explicit FailingPart(const smtp::Output& output) : output_(output) {}
  smtp::Outcome read(std::string* lines, bool* end) override {
    if (calls_++ == 0) {
      lines->append("first\r\n");
      *end = false;
      return {};
    }
    return output_.fail(smtp::kAttachmentRead, smtp::Inserts().add("f").add(5).add("x"));
  }

 private:
  const smtp::Output& output_;
  int calls_ = 0;
};

TEST_F(DialogueTest, PartFailureDropsTheConnection) {
  ScriptPeer peer(join(kOpened, {"C", "S250 ok\r\n", "C", "S354 go\r\n"}));
  const smtp::Environment env = environment(peer.port());
  smtp::MessageChain message;
  message.push_back(std::make_unique<FailingPart>(output));
  const smtp::Outcome outcome = smtp::sendMail(output, env, session(), "a@x", {"b@y"}, message);
  EXPECT_EQ(outcome.number, 50013u);
  EXPECT_EQ(peer.clientLines(),
            (Lines{"EHLO client.test", "MAIL FROM:<a@x>", "RCPT TO:<b@y>", "DATA", "first"}));
}

TEST_F(DialogueTest, TracesNothingBelowLevelSeven) {
  recorder.setLevel('6');
  ScriptPeer peer(join(kOpened, {"C", "S221 bye\r\n"}));
  EXPECT_TRUE(check(peer, session()).ok());
  EXPECT_TRUE(recorder.traced.empty());
}

}  // namespace
