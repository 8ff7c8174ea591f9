// The transfer engine's partner links in a whole agent started in the test's
// process (loopback, a key store with the agent's name key): requests are
// dispatched to the engine, tokens are made by the independent handshake
// peer (agent/protocol/testdata/gss_peer.py), and what the agent logs,
// queues and does with its links is read back.
#include "agent/filetransfer/partner_links.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/base/server_socket.h"
#include "agent/core/agent_clock.h"
#include "agent/core/app_test_util.h"
#include "agent/core/ex_socket.h"
#include "agent/core/transfer_link_hooks.h"
#include "agent/filetransfer/transfer_test_util.h"
#include "agent/protocol/key_store.h"
#include "agent/protocol/packet.h"
#include "agent/protocol/python_peer_test_util.h"

namespace partner_links_test {

using jxtest::AgentAppFixture;

const std::string kNameKey(64, 'b');
const std::string kPartnerKey(64, 'c');

// A session body that records what its connection held when it started.
struct Seen {
  std::atomic<bool> started{false};
  std::atomic<int> queued{-1};
  std::string first;
  std::atomic<char> state{0};
};

class RecordingRunnable : public ft::SessionRunnable {
 public:
  RecordingRunnable(ft::TransferSession& session, Seen& seen)
      : SessionRunnable(session), seen_(seen) {}

 protected:
  unsigned int work() override {
    jx7::ClientConnection* c = session().connection();
    seen_.state.store(c->state);
    if (jx7::DataBlock* b = c->inputQueue.first()) {
      seen_.first.assign(static_cast<const char*>(b->data), static_cast<std::size_t>(b->length));
    }
    seen_.queued.store(static_cast<int>(c->inputQueue.size()));
    seen_.started.store(true);
    while (!waitStop(-1)) {
    }
    return 0;
  }

 private:
  Seen& seen_;
};

// An agent "AGENTA" with a name key the test knows, its transfer engine
// taking requests from any link and starting recording sessions.
class Agent {
 public:
  Agent() : agent_(settings(), seams(directory_)) {
    keystore::resetSelection();
    directory_ = agent_.dir.path();
    jxtest::writeFile(agent_.dir.file("libjxkeystore.so"), "the key store plug-in");
    jxtest::writeFile(agent_.dir.file("initial.pkg"), peertest::initialPackage("AGENTA", kNameKey));
    agent_.startAndSettle();
    // Transfers without a user, as the server's logon answer may allow.
    jx7::AgentContext& context = agent_.context();
    context.logon = false;
    msg::Builder environment(msg::EXSTRTQ2::kRow);
    environment.setText(msg::EXSTRTQ2::anonymous_ft, "Y");
    const auto bytes = environment.bytes();
    std::memset(context.environment, 0, sizeof context.environment);
    std::memcpy(context.environment, bytes.data(),
                std::min(bytes.size(), sizeof context.environment));
    // The queue holds what goes to the server, for the test to read.
    context.blockUntil.store(static_cast<std::int32_t>(
        static_cast<std::uint32_t>(jx7::monotonicMillis()) + 3600u * 1000u));
    engine().linkTrusted = [] { return true; };
    engine().newRunnable = [this](ft::TransferSession& s) -> ft::SessionRunnable* {
      return new RecordingRunnable(s, seen);
    };
  }
  ~Agent() {
    engine().newRunnable = nullptr;
    engine().linkTrusted = nullptr;
  }

  static ft::TransferContext& engine() { return ft::TransferContext::getInstance(); }
  AgentAppFixture& app() { return agent_; }

  // A token from the server that delegates PARTNER's name to this agent.
  static std::string token() {
    peertest::PythonPeer gss("gss_peer.py");
    const peertest::Bytes b = peertest::unhex(
        gss.ask("initiate name_key=" + kNameKey + " name=" + peertest::hex(std::string("AGENTA")) +
                " flags=9 delegate_name=" + peertest::hex(std::string("PARTNER")) +
                " delegate_key=" + kPartnerKey)["token"]);
    return std::string(b.begin(), b.end());
  }

  fttx::Request request(std::int32_t id, const std::string& host, int port) {
    fttx::Request r;
    r.id = id;
    r.connectIp = host;
    r.port = port;
    r.gss = token();
    return r;
  }

  // Dispatches a request as from the server; the reply (empty: none).
  std::vector<std::uint8_t> dispatch(std::vector<std::uint8_t> request) {
    jx7::MessageContext context{};
    jx7::setMessageReceiver(context, "AGENTA", "JXFTXEX", 0);
    jx7::setMessageSender(context, "CP1", "JPEXEC_R", 42);
    context.inputLength = static_cast<std::int32_t>(request.size());
    std::vector<std::uint8_t> output(32768);
    const int n =
        engine().ftxExec(context, {static_cast<std::int32_t>(request.size()), request.data()},
                         {static_cast<std::int32_t>(output.size()), output.data()});
    output.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return output;
  }

  // The QUITTs queued for the server: {number, insert}.
  std::vector<std::pair<std::int64_t, std::string>> queuedQuitts() {
    std::vector<std::pair<std::int64_t, std::string>> out;
    while (jx7::LogicalPacket* p = agent_.context().sendQueue.take()) {
      std::unique_ptr<jx7::LogicalPacket> packet(p);
      const auto content = packet->getContent();
      std::vector<std::uint8_t> m(content.data, content.data + content.length);
      if (m.size() < 304 || fttx::asString(m, 0, 8) != "QUITT   ") continue;
      EXPECT_EQ(fttx::asString(m, 16, 2), "NK");
      EXPECT_EQ(fttx::asString(m, 20, 8), "FTXSEND ");
      std::string text = fttx::asString(m, 40, 256);
      text.erase(text.find_last_not_of(' ') + 1);
      out.emplace_back(fttest::le(m, 36, 4), text);
    }
    return out;
  }

  bool gone(std::int32_t id) {
    return agent_.runUntil([&] { return engine().findSession(id) == nullptr; }, 30);
  }

  Seen seen;

 private:
  static AgentAppFixture::Settings settings() {
    return {{"GLOBAL", "name", "AGENTA"},
            {"GLOBAL", "system", "sys1"},
            {"AUTHORIZATION", "InitialPackage", "@DIR@/initial.pkg"}};
  }
  static jx7::StartupSeams seams(std::string& directory) {
    jx7::StartupSeams s = AgentAppFixture::quietSeams();
    s.startContext = [&directory](jx7::AgentContext& context, jx7::StartFailure* failure) {
      context.keyStoreSettings.agentDirectory = directory.c_str();
      return context.configure(failure);
    };
    return s;
  }

  std::string directory_;
  AgentAppFixture agent_;
};

// A frame's 48-byte header for a body of `length` bytes.
std::vector<std::uint8_t> header(std::size_t length, const char* protocol = "NAT") {
  char text[49];
  std::snprintf(text, sizeof text, "%08zuJX7:global001%s%24s", 48 + length, protocol, "");
  return std::vector<std::uint8_t>(text, text + 48);
}

// A partner on an accepted link, as the peer a secured transfer link has:
// it greets as PARTNER and opens a security context under the agent's name
// key (the agent accepts it), then seals what it sends (independent peer:
// gss_peer.py).
class SecuredPeer {
 public:
  SecuredPeer(AgentAppFixture& agent, int fd) : fd_(fd) {
    // AgentData: the name, the port, flags 0xE0, the proof (not checked).
    std::vector<std::uint8_t> greeting = header(74);
    greeting.push_back(jx7::kAttrAgentData);
    greeting.push_back(72);
    std::string value(72, '\0');
    std::memset(value.data(), ' ', 32);
    std::memcpy(value.data(), "PARTNER", 7);
    value[36] = static_cast<char>(0xE0);
    greeting.insert(greeting.end(), value.begin(), value.end());
    send(greeting);
    const auto opened = gss_.ask("initiate name_key=" + kNameKey +
                                 " name=" + peertest::hex(std::string("AGENTA")) + " flags=8");
    sessionKey_ = opened.at("session_key");
    const peertest::Bytes token = peertest::unhex(opened.at("token"));
    std::vector<std::uint8_t> frame = header(token.size(), "GSS");
    frame[24] = 'Q';
    frame[25] = '3';
    frame.insert(frame.end(), token.begin(), token.end());
    send(frame);
    EXPECT_TRUE(agent.runUntil([&] {
      pollfd p{fd_, POLLIN, 0};
      return ::poll(&p, 1, 0) == 1;
    }));
    const std::string reply = jxtest::readFrame(fd_);
    EXPECT_EQ(reply.substr(21, 3), "GSS");
    acceptorId_ = gss_.ask("check_reply session_key=" + sessionKey_ +
                           " reply=" + peertest::hex(reply.substr(48)))
                      .at("acceptor_id");
  }

  // A sealed frame of `message` for the transfer module.
  std::vector<std::uint8_t> frame(const std::vector<std::uint8_t>& message) {
    std::vector<std::uint8_t> body = {jx7::kAttrRoutineName, 8};
    const std::string module = "JXFTXEX ";
    body.insert(body.end(), module.begin(), module.end());
    body.push_back(jx7::kAttrUserDataLong);
    for (int i = 0; i < 4; ++i) {
      body.push_back(static_cast<std::uint8_t>(message.size() >> (8 * i)));
    }
    body.insert(body.end(), message.begin(), message.end());
    const peertest::Bytes sealed = peertest::unhex(
        gss_.ask("seal session_key=" + sessionKey_ + " qop=3 conf=1 data=" + peertest::hex(body) +
                 " seq=" + std::to_string(++sequence_) + " receiver=" + acceptorId_)
            .at("sealed"));
    std::vector<std::uint8_t> frame = header(sealed.size());
    frame.insert(frame.end(), sealed.begin(), sealed.end());
    return frame;
  }

 private:
  void send(const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }

  int fd_;
  peertest::PythonPeer gss_{"gss_peer.py"};
  std::string sessionKey_;
  std::string acceptorId_;
  int sequence_ = 1;  // the initial token was the first
};

}  // namespace partner_links_test

using partner_links_test::Agent;

TEST(PartnerLinks, ReverseModeAndMissingOrBadTokensNeverOpenALink) {
  Agent a;
  const std::size_t links = a.app().links().size();
  fttx::Request reverse = a.request(7001, "127.0.0.1", 4711);
  reverse.rest = "1='x' *REVERSE";
  EXPECT_TRUE(a.dispatch(reverse.bytes()).empty());
  EXPECT_EQ(a.queuedQuitts(), (std::vector<std::pair<std::int64_t, std::string>>{
                                  {11492, "7001|*NONAME|Attribute '*REVERSE' is set.|"}}));
  EXPECT_EQ(Agent::engine().findSession(7001), nullptr);

  struct Case {
    std::string token;
    std::string text;
  } cases[] = {{"", "GSS packet is empty|"}, {std::string(200, 'g'), ""}};
  for (const Case& c : cases) {
    fttx::Request r = a.request(7002, "127.0.0.1", 4711);
    r.gss = c.token;
    const std::vector<std::uint8_t> answer = a.dispatch(r.bytes());
    ASSERT_GE(answer.size(), 48u);
    EXPECT_EQ(fttx::asString(answer, 0, 8), "FTXSENDQ");
    EXPECT_EQ(fttest::le(answer, 36, 4), 2000143);
    if (!c.text.empty()) {
      EXPECT_EQ(fttx::asString(answer, 48, static_cast<std::size_t>(fttest::le(answer, 44, 4))),
                c.text);
    }
    EXPECT_EQ(Agent::engine().findSession(7002), nullptr);
  }
  EXPECT_EQ(a.app().links().size(), links);
}

TEST(PartnerLinks, AConnectThatCannotStartIsAnsweredWith11492) {
  Agent a;
  // The host does not resolve: answered once the resolver has said so.
  EXPECT_TRUE(a.dispatch(a.request(7101, "no-such-host.invalid", 4711).bytes()).empty());
  ASSERT_TRUE(a.gone(7101));
  auto quitts = a.queuedQuitts();
  ASSERT_EQ(quitts.size(), 1u);
  EXPECT_EQ(quitts[0].first, 11492);
  EXPECT_EQ(quitts[0].second.rfind("7101|PARTNER|", 0), 0u) << quitts[0].second;

  // No free slot: answered at once, nothing kept.
  std::vector<jx7::CExSocket*> fillers;
  while (jx7::CExSocket* s = jx7::CExSocket::createSocket()) fillers.push_back(s);
  EXPECT_TRUE(a.dispatch(a.request(7102, "127.0.0.1", 4711).bytes()).empty());
  EXPECT_EQ(Agent::engine().findSession(7102), nullptr);
  EXPECT_EQ(a.queuedQuitts(), (std::vector<std::pair<std::int64_t, std::string>>{
                                  {11492, "7102|PARTNER|no free link slot|"}}));
  for (jx7::CExSocket* s : fillers) jx7::CExSocket::deleteSocket(s);
  EXPECT_TRUE(Agent::engine().sessions().empty());
}

TEST(PartnerLinks, ALinkThatFailsOrClosesBeforeItsSessionTookItIsAnswered) {
  Agent a;
  // Nothing listens: the connect fails.
  const int closedPort = jxtest::reservePort();
  EXPECT_TRUE(a.dispatch(a.request(7201, "127.0.0.1", closedPort).bytes()).empty());
  ASSERT_TRUE(a.gone(7201));
  EXPECT_TRUE(a.app().logged("U02000063 PARTNER|127.0.0.1:" + std::to_string(closedPort) + "|"))
      << a.app().logText();

  // The partner accepts and closes before any greeting. The port field is
  // 32 bits wide but a port is 16: only its low 16 bits are dialled.
  net::ServerSocket partner;
  partner.bind(net::InetAddress("127.0.0.1", 0));
  const int port = sys::getLocalAddress(partner.getSocket()).getPort();
  EXPECT_TRUE(a.dispatch(a.request(7202, "127.0.0.1", port + 0x30000).bytes()).empty());
  EXPECT_TRUE(a.app().logged("U00063013 127.0.0.1|" + std::to_string(port) + "|"))
      << a.app().logText();
  ASSERT_TRUE(a.app().runUntil([&] {
    pollfd p{partner.getSocket(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }));
  ::close(partner.accept());
  ASSERT_TRUE(a.gone(7202));
  EXPECT_TRUE(a.app().logged("U00063073 7202|PARTNER|")) << a.app().logText();
  std::vector<std::int64_t> numbers;
  for (const auto& q : a.queuedQuitts()) numbers.push_back(q.first);
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{2000063, 63073}));
  EXPECT_TRUE(Agent::engine().sessions().empty());
}

TEST(PartnerLinks, OnlyAnOpenAgentLinkIsTakenOverWithWhatCameBehindTheRequest) {
  Agent a;
  // No delivering link, or the CP link: refused, the link stays the core's.
  a.app().frame().currentSocket = nullptr;
  fttx::Request recv;
  recv.name = "FTXRECV";
  recv.id = 7301;
  std::vector<std::uint8_t> answer = a.dispatch(recv.bytes());
  ASSERT_GE(answer.size(), 36u);
  EXPECT_EQ(fttest::le(answer, 24, 4), 11413);
  const int cp = a.app().acceptClient();
  jx7::CExSocket* link = a.app().links().back();
  link->kind = jx7::kLinkCp;
  a.app().frame().currentSocket = link;
  answer = a.dispatch(recv.bytes());
  ASSERT_GE(answer.size(), 36u);
  EXPECT_EQ(fttest::le(answer, 24, 4), 11413);
  EXPECT_TRUE(link->isOpen());
  link->kind = jx7::kLinkUndecided;
  jx7::CExSocket::deleteSocket(link);
  ::close(cp);

  // FTXRECV and a second frame in one write over a secured link: the frame
  // behind reaches the session's connection, the link leaves the core.
  const int client = a.app().acceptClient();
  jxtest::readBytes(client, 122);
  partner_links_test::SecuredPeer peer(a.app(), client);
  recv.id = 7302;
  std::vector<std::uint8_t> bytes = peer.frame(recv.bytes());
  const std::vector<std::uint8_t> behind = peer.frame(fttx::small("FTXDATA", 7302));
  bytes.insert(bytes.end(), behind.begin(), behind.end());
  ASSERT_EQ(::send(client, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ASSERT_TRUE(a.app().runUntil([&] { return a.seen.started.load(); })) << a.app().logText();
  EXPECT_EQ(a.seen.state.load(), 'F');
  EXPECT_EQ(a.seen.queued.load(), 1);
  EXPECT_EQ(a.seen.first, std::string(behind.begin(), behind.end()));
  EXPECT_TRUE(a.app().links().empty());
  ft::TransferSession* session = Agent::engine().findSession(7302);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->connection()->transferId, 7302);
  session->runnable()->stop();
  ::close(client);
}

// An unfinished frame that came behind the request is carried into the
// session's input buffer; whatever its length, the rest that comes over the
// socket completes it (the session thread's buffer settings keep it).
TEST(PartnerLinks, AnUnfinishedFrameCarriedOverIsReadWhole) {
  constexpr std::size_t kFrame = 60000;
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08zu", kFrame);
  std::string frame = std::string(digits) + "JX7:global001NAT";
  frame.resize(48, ' ');
  for (std::size_t i = frame.size(); i < kFrame; ++i) frame += static_cast<char>('a' + i % 26);
  for (const std::size_t carried : {1000u, 32768u, 40000u}) {
    SCOPED_TRACE(carried);
    fttx::Engine e;
    fttx::Request r;
    r.name = "FTXRECV";
    ft::TransferSession s(e.module);
    s.openReceive(r.bytes());
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    ft::bindConnection(s, fds[0], GSSContext(), tstring("PARTNER"),
                       std::vector<std::uint8_t>(frame.begin(), frame.begin() + carried), {});
    s.setupTcpIpBuffers();
    const std::string rest = frame.substr(carried);
    ASSERT_EQ(::send(fds[1], rest.data(), rest.size(), 0), static_cast<ssize_t>(rest.size()));
    jx7::ClientConnection& c = *s.connection();
    for (int i = 0; i < 100 && c.inputQueue.empty() && c.state == 'F'; ++i) {
      pollfd p{fds[0], POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 20000), 1);
      try {
        e.module.driver().connectionCanRead(c);
      } catch (const sys::IOPendingException&) {
      }
    }
    EXPECT_EQ(c.state, 'F');
    EXPECT_FALSE(e.logged("1002200"));
    ASSERT_EQ(c.inputQueue.size(), 1u);
    const jx7::DataBlock block = c.inputQueue.get();
    EXPECT_EQ(
        std::string(static_cast<const char*>(block.data), static_cast<std::size_t>(block.length)),
        frame);
    std::free(block.data);
    ::close(fds[1]);
  }
}

TEST(PartnerLinks, AnEstablishedPartnerLinkWithoutItsSessionIsClosed) {
  Agent a;
  const int client = a.app().acceptClient();
  jxtest::readBytes(client, 122);
  jx7::CExSocket* link = a.app().links().back();
  link->transferSession = 7401;
  ft::ftxSetSocketConnected(*link);
  EXPECT_TRUE(a.app().links().empty());
  EXPECT_TRUE(jxtest::linkEnded(client));
  ::close(client);
}

TEST(PartnerLinks, TheCoreReachesThemWhileTheTransferModuleIsOpen) {
  {
    Agent a;
    EXPECT_EQ(jx7::transferLinkHooks().socketConnected, &ft::ftxSetSocketConnected);
    EXPECT_EQ(jx7::transferLinkHooks().replyOnConnect, &ft::ftxReplyOnConnect);
  }
  EXPECT_EQ(jx7::transferLinkHooks().socketConnected, nullptr);
  EXPECT_EQ(jx7::transferLinkHooks().replyOnConnect, nullptr);
}
