// The application and its main window in the test's process, on loopback
// and in virtual time: start-up failures by injected fault and their exit
// codes, the listen slots, accepting and greeting, the acknowledgement of a
// read nothing answers, the shutdown, signals from threads, the check
// timer's rules, routing and a peer that never reads.
#include "agent/core/crs_frame.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/base/agent_settings.h"
#include "agent/base/crash_hook.h"
#include "agent/base/crash_log.h"
#include "agent/base/exceptions.h"
#include "agent/core/app_test_util.h"
#include "agent/protocol/frame_checker.h"
#include "agent/protocol/packet.h"
#include "agent/protocol/python_peer_test_util.h"
#include "shared-c/msgtab.h"

namespace {

using jx7::CExSocket;
using jx7::Module;
using jxtest::AgentAppFixture;

// What the recording modules saw, in order.
std::vector<std::string>& events() {
  static std::vector<std::string> e;
  return e;
}

class RecordingModule : public jx7::StubModule {
 public:
  using StubModule::StubModule;
  void close(int reason) override {
    events().push_back(std::string("close ") + getName() + " " + std::to_string(reason));
  }
  void signal(std::uint64_t value, std::int64_t* word) override {
    signalThread = std::this_thread::get_id();
    events().push_back(std::string("signal ") + getName() + " " + std::to_string(value) + " " +
                       std::to_string(*word));
  }
  void onTimer(std::int64_t) override { events().push_back(std::string("timer ") + getName()); }
  static std::thread::id signalThread;
};
std::thread::id RecordingModule::signalThread;

// The agent's module list with recording modules of the same names.
template <std::size_t... I>
std::vector<jx7::ModuleEntry> recordingModules(std::index_sequence<I...>) {
  return {jx7::ModuleEntry{jx7::agentModules()[I].name, jx7::agentModules()[I].description,
                           []() -> Module* {
                             const jx7::ModuleEntry& e = jx7::agentModules()[I];
                             auto* m = new RecordingModule(e.name, e.description);
                             if (I == 0) m->setTimerInterval(3000);
                             return m;
                           }}...};
}
jx7::StartupSeams recordingSeams() {
  events().clear();
  jx7::StartupSeams seams = AgentAppFixture::quietSeams();
  seams.modules = recordingModules(std::make_index_sequence<10>());
  return seams;
}

// The greeting's bytes from the layout: header, record 4 of 72 bytes.
std::string expectedGreeting(const char* name, int port) {
  std::string g = "00000122JX7:global001NAT" + std::string(24, ' ');
  g += '\x04';
  g += '\x48';
  std::string padded(name);
  padded.resize(32, ' ');
  g += padded;
  for (int i = 0; i < 4; ++i) g += static_cast<char>(port >> (8 * i));
  g += '\xE0';
  g += std::string(3 + 16 + 16, '\0');
  return g;
}

// ---- start-up

class FailingModule : public jx7::StubModule {
 public:
  using StubModule::StubModule;
  bool open() override { return false; }
};

TEST(Startup, EachFailureEndsWithItsCode) {
  const struct Case {
    const char* name;
    void (*inject)(jx7::StartupSeams&);
    int code;
    const char* logLine;  // null: none to check
  } cases[] = {
      {"socket layer", [](jx7::StartupSeams& s) { s.startSockets = [] { return false; }; },
       jx7::kExitSocketLayer, nullptr},
      {"message areas",
       [](jx7::StartupSeams& s) { s.allocateArea = [](std::size_t) -> void* { return nullptr; }; },
       jx7::kExitNoMemory, "Cannot alloc 32768 Bytes for Input Message Area"},
      {"frame checker",
       [](jx7::StartupSeams& s) {
         s.createChecker = [](std::uint32_t, std::uint32_t) -> TcpMsgHandle* { return nullptr; };
       },
       jx7::kExitNoMemory, nullptr},
      {"agent name",
       [](jx7::StartupSeams& s) {
         s.startContext = [](jx7::AgentContext&, jx7::StartFailure*) -> bool {
           throw sys::IOException(11001, 0, nullptr);
         };
       },
       jx7::kExitConfiguration, nullptr},
      {"allowed name",
       [](jx7::StartupSeams& s) {
         s.allowName = [](TcpMsgHandle* h, const char* name, char* text) {
           if (std::memcmp(name, "EXQUERY ", 8) == 0) {
             std::strcpy(text, "EXQUERY|");
             return kTcpUnknownMessage;
           }
           const MsgTable table = msgtabDefault();
           return TCP_Allow(h, name, &table, text);
         };
       },
       jx7::kExitAllowedNames, "U01002209 EXQUERY|"},
      {"module",
       [](jx7::StartupSeams& s) {
         s.modules[1].make = []() -> Module* { return new FailingModule("JXFHEX", "File Event"); };
       },
       jx7::kExitModule, "Unable to start Module 'JXFHEX  ', agent will shut down."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jx7::StartupSeams seams = AgentAppFixture::quietSeams();
    c.inject(seams);
    AgentAppFixture agent({}, seams);
    EXPECT_FALSE(agent.start());
    EXPECT_EQ(agent.app->frame(), nullptr);
    EXPECT_EQ(jx7::Modules::count(), 0u);  // those opened before are closed again
    if (c.logLine != nullptr) {
      EXPECT_TRUE(agent.logged(c.logLine)) << agent.logText();
    }
    EXPECT_EQ(agent.app->ExitInstance(), c.code);
  }
}

TEST(Startup, PortInUseLogs2001017AndEndsWith70) {
  AgentAppFixture agent;
  // An IPv4 listener on the port keeps the agent's dual-stack socket off it too.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(agent.port));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  EXPECT_FALSE(agent.start());
  EXPECT_TRUE(agent.logged("U02001017 " + std::to_string(agent.port) + "|"));
  EXPECT_EQ(agent.app->ExitInstance(), jx7::kExitListen);
  ::close(holder);
}

TEST(Startup, TitleTrayAndCrashHandler) {
  std::string crashDirectory;
  static std::string* seen;
  seen = &crashDirectory;
  jx7::StartupSeams seams = AgentAppFixture::quietSeams();
  seams.installCrashHandler = [](const char* directory, bool dumpOff) {
    *seen = std::string(directory) + (dumpOff ? " off" : " on");
  };
  AgentAppFixture agent({{"TRACE", "CaptureDump", "no"}}, seams);
  ASSERT_TRUE(agent.start());
  EXPECT_EQ(std::string(agent.frame().title.c_str()), "JX7 Agent [TESTAGENT]");
  EXPECT_EQ(agent.app->trayTip(), "JX7 Agent [TESTAGENT]");
  EXPECT_EQ(crashDirectory, agent.dir.file("temp/") + " off");
  EXPECT_FALSE(agent.logged("U02000228"));
}

// Each value acts as its one reader reads it, quoted and commented, read in
// part or beyond its key's range; a value used other than as written is
// warned of at start (2001290: section, key, text, the value used, why), and
// the value named is the one the links have (the kernel's socket sizes).
TEST(Startup, SettingsActAsTheyReadAndPartReadsAreWarned) {
  struct Set {
    AgentAppFixture::Settings settings;
    bool dumps;
    std::int32_t idleLimit, connectInterval, asyncInterval, logonTimeout;
    std::uint32_t maxMessageSize, maxServerMessageSize;
    bool chiffre;
    int sendBuffer, receiveBuffer;  // the sizes set
    std::vector<std::string> warnings;
  };
  const Set sets[] = {
      {{{"TRACE", "CaptureDump", "on ; dumps wanted"},
        {"TCP/IP", "connwait", "\"30\" ; seconds"},
        {"TCP/IP", "connect", "abc"},
        {"TCP/IP", "async", "5 ; seconds"},
        {"TCP/IP", "logonTimeout", "12ab"},
        {"TCP/IP", "maxMsgSize", "2000x"},
        {"TCP/IP", "maxServerMsgSize", "lots"},
        {"TCP/IP", "chiffre", "0 ; plain"},
        {"TCP/IP", "SendBufferSize", "64K"},
        {"TCP/IP", "RecvBufferSize", "\"100000\" ; c"},
        {"GLOBAL", "CheckTimer", "0"}},
       true,
       30,
       0,
       5,
       12,
       500000,
       kMaxFrameLength,
       false,
       65536,
       100000,
       {"U02001290 TCP/IP|connect|abc|0|the key takes only what it can read of this text|",
        "U02001290 TCP/IP|logonTimeout|12ab|12|",
        "U02001290 TCP/IP|maxMsgSize|2000x|500000|" + std::string(jx7::kNoSizeReason) + "|",
        "U02001290 TCP/IP|maxServerMsgSize|lots|99999999|",
        "U02001290 GLOBAL|CheckTimer|0|10|the key takes values from 10 to 2147483647|"}},
      {{{"TRACE", "CaptureDump", "N"}, {"TCP/IP", "chiffre", "Jawohl"}},
       false,
       20,
       60,
       10,
       300,
       500000,
       kMaxFrameLength,
       true,
       1048576,
       1048576,
       {"U02001290 TCP/IP|chiffre|Jawohl|yes|"}},
      {{{"TCP/IP", "SendBufferSize", "-1"},
        {"TCP/IP", "RecvBufferSize", "4096"},
        {"TCP/IP", "connwait", "99999999"},
        {"TCP/IP", "async", "-5"},
        {"TCP/IP", "maxServerMsgSize", "268435456"},
        {"GLOBAL", "CheckTimer", "-1"}},
       true,
       INT32_MAX / 1000,
       60,
       0,
       300,
       500000,
       kMaxFrameLength,
       true,
       32768,
       32768,
       {"U02001290 TCP/IP|SendBufferSize|-1|32768|the key takes values from 32768 to "
        "1073741824|",
        "U02001290 TCP/IP|RecvBufferSize|4096|32768|",
        "U02001290 TCP/IP|connwait|99999999|2147483|the key takes values from 0 to 2147483|",
        "U02001290 TCP/IP|async|-5|0|", "U02001290 TCP/IP|maxServerMsgSize|268435456|99999999|",
        "U02001290 GLOBAL|CheckTimer|-1|10|the key takes values from 10 to 2147483647|"}},
      // 0 is 32768 as on the transfer links; every size takes its unit with a B.
      {{{"TCP/IP", "SendBufferSize", "0"},
        {"TCP/IP", "RecvBufferSize", "1MB"},
        {"TCP/IP", "maxMsgSize", "64KB"},
        {"GLOBAL", "CheckTimer", "abc"}},
       true,
       20,
       60,
       10,
       300,
       65536,
       kMaxFrameLength,
       true,
       32768,
       1048576,
       {"U02001290 TCP/IP|SendBufferSize|0|32768|the key takes values from 32768 to 1073741824|",
        "U02001290 GLOBAL|CheckTimer|abc|10|the key takes only what it can read of this text, "
        "and the key takes values from 10 to 2147483647|"}},
  };
  // The frame limits' largest value is the longest frame.
  for (jx7::Setting id : {jx7::Setting::kMaxMsgSize, jx7::Setting::kMaxServerMsgSize}) {
    EXPECT_EQ(jx7::settingKey(id).most, static_cast<long long>(kMaxFrameLength));
  }
  for (const Set& set : sets) {
    SCOPED_TRACE(set.warnings.front());
    static int dumpOff;
    dumpOff = -1;
    jx7::StartupSeams seams = AgentAppFixture::quietSeams();
    seams.installCrashHandler = [](const char*, bool off) { dumpOff = off ? 1 : 0; };
    AgentAppFixture agent(set.settings, seams);
    ASSERT_TRUE(agent.start()) << agent.logText();
    EXPECT_EQ(dumpOff, set.dumps ? 0 : 1);
    EXPECT_EQ(agent.logged("U02000228"), set.dumps);
    jx7::CrsFrame& f = agent.frame();
    EXPECT_EQ(f.idleLimit, set.idleLimit);
    EXPECT_EQ(f.connectInterval, set.connectInterval);
    EXPECT_EQ(f.asyncInterval, set.asyncInterval);
    EXPECT_EQ(f.logonTimeout, set.logonTimeout);
    EXPECT_EQ(f.maxMessageSize, set.maxMessageSize);
    EXPECT_EQ(f.maxServerMessageSize, set.maxServerMessageSize);
    // Each CheckTimer written here is 10 ms, as its warning says: the loop's next tick.
    for (const auto& [section, key, value] : set.settings) {
      if (key == "CheckTimer") {
        EXPECT_LE(f.loop().nextTimerDelay(), 10) << value;
      }
    }
    const int client = agent.acceptClient();
    CExSocket* link = agent.links().back();
    EXPECT_EQ(f.socketSettings.chiffre, set.chiffre);
    // The kernel keeps at most its limit and reports twice what it keeps.
    const auto reported = [](int size, const char* limit) {
      return 2 * std::min(size, std::stoi(jxtest::readFile(limit)));
    };
    EXPECT_EQ(sys::getSocketOption(link->descriptor(), SO_SNDBUF),
              reported(set.sendBuffer, "/proc/sys/net/core/wmem_max"));
    EXPECT_EQ(sys::getSocketOption(link->descriptor(), SO_RCVBUF),
              reported(set.receiveBuffer, "/proc/sys/net/core/rmem_max"));
    ::close(client);
    const std::string log = agent.logText();
    for (const std::string& warning : set.warnings) {
      EXPECT_NE(log.find(warning), std::string::npos) << warning << "\n" << log;
    }
    std::size_t warned = 0;
    for (std::size_t at = log.find("U02001290 "); at != std::string::npos;
         at = log.find("U02001290 ", at + 1)) {
      ++warned;
    }
    EXPECT_EQ(warned, set.warnings.size()) << log;
  }
}

// The Part's slots: the main listen socket in 0, with bindlocal the
// loopback ones after it, then the CP link; every listener greets with the
// main port.
TEST(Startup, ListenSlotsWithAndWithoutBindlocal) {
  for (const char* stack : {"6", "4"}) {
    for (const bool bindLocal : {false, true}) {
      SCOPED_TRACE(std::string("stack ") + stack + (bindLocal ? " bindlocal" : ""));
      AgentAppFixture agent({{"TCP/IP", "setPreferredIPvStack", stack},
                             {"TCP/IP", "bindaddr", "127.0.0.2"},
                             {"TCP/IP", "bindlocal", bindLocal ? "1" : "0"}});
      ASSERT_TRUE(agent.start()) << agent.logText();
      const net::StackState stacks = net::stackState();
      std::vector<std::string> hosts = {"127.0.0.2"};
      if (bindLocal && stacks.ipv4Available) hosts.push_back("127.0.0.1");
      if (bindLocal && stacks.ipv6Available) hosts.push_back("::1");
      ASSERT_EQ(agent.frame().firstLinkIndex, static_cast<int>(hosts.size()));
      for (int i = 0; i < agent.frame().firstLinkIndex; ++i) {
        ASSERT_NE(agent.frame().sockets[i], nullptr);
        EXPECT_TRUE(agent.frame().sockets[i]->isListener());
      }
      const CExSocket* cp = agent.frame().sockets[agent.frame().firstLinkIndex];
      ASSERT_NE(cp, nullptr);
      EXPECT_EQ(cp->kind, jx7::kLinkCp);
      EXPECT_EQ(agent.frame().server->index, agent.frame().firstLinkIndex);
      for (const std::string& host : hosts) {
        const int fd = agent.acceptClient(host);
        EXPECT_EQ(jxtest::readBytes(fd, 122), expectedGreeting("TESTAGENT", agent.port)) << host;
        ::close(fd);
      }
    }
  }
}

// ---- accepting

TEST(Accept, SeveralPendingLinksInOneNotification) {
  AgentAppFixture agent;
  agent.startAndSettle();
  int fds[3];
  for (int& fd : fds) fd = jxtest::connectClient("127.0.0.1", agent.port);
  agent.app->loop().runOnce(60000);  // the one accept notification
  EXPECT_EQ(agent.links().size(), 3u);
  EXPECT_EQ(agent.count("U02002039 "), 3);
  for (int fd : fds) {
    EXPECT_EQ(jxtest::readBytes(fd, 122), expectedGreeting("TESTAGENT", agent.port));
    ::close(fd);
  }
  for (CExSocket* link : agent.links()) {
    EXPECT_EQ(link->kind, jx7::kLinkUndecided);
    EXPECT_TRUE(link->connected);
    EXPECT_EQ(std::string(link->hostText.c_str()), "127.0.0.1");
  }
}

// The greeting's proof comes from the name key of the agent's key store;
// an independent peer builds the whole greeting from that key.
TEST(Accept, GreetingCarriesThePeerProof) {
  keystore::resetSelection();
  std::string directory;
  jx7::StartupSeams seams = AgentAppFixture::quietSeams();
  seams.startContext = [&directory](jx7::AgentContext& context, jx7::StartFailure* failure) {
    context.keyStoreSettings.agentDirectory = directory.c_str();
    return context.configure(failure);
  };
  AgentAppFixture agent({{"GLOBAL", "name", "A1"},
                         {"GLOBAL", "system", "sys1"},
                         {"AUTHORIZATION", "InitialPackage", "@DIR@/initial.pkg"}},
                        seams);
  directory = agent.dir.path();
  jxtest::writeFile(agent.dir.file("libjxkeystore.so"), "the key store plug-in");
  const std::string nameKey(64, 'b');
  peertest::PythonPeer keys("key_store_peer.py");
  jxtest::writeFile(
      agent.dir.file("initial.pkg"),
      keys.ask("key_package number=0 flags=2 agent=" + peertest::hex(std::string("A1")) +
               " company=" + std::string(64, 'a') + " name_key=" + nameKey +
               " pass=" + peertest::hex(std::string("SYS1")))["package"]);
  agent.startAndSettle();
  const int fd = agent.acceptClient();
  const std::string greeting = jxtest::readBytes(fd, 122);
  ::close(fd);
  peertest::PythonPeer peer("../../../tests/peers/link_peer.py");
  EXPECT_EQ(peertest::hex(greeting),
            peer.ask("greeting name=" + peertest::hex(std::string("A1")) +
                     " port=" + std::to_string(agent.port) + " name_key=" + nameKey)["frame"]);
  EXPECT_FALSE(agent.logged("Get Key failed"));
}

// A read that nothing answers at once is acknowledged at once: a peer that
// sends by Nagle's rule would otherwise hold its next frame until the
// kernel's delayed acknowledgement. The agent's socket is put into delayed
// mode first; a greeting from an unnamed peer is answered by nothing.
TEST(Receive, AReadNothingAnswersIsAcknowledgedAtOnce) {
  AgentAppFixture agent;
  agent.startAndSettle();
  const int peer = agent.acceptClient();
  jxtest::readBytes(peer, 122);
  CExSocket* link = agent.links().at(0);
  const int fd = link->descriptor();
  auto quickAck = [fd] {
    int value = -1;
    socklen_t size = sizeof value;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &value, &size) == 0 ? value : -1;
  };
  const int delayed = 0;
  ASSERT_EQ(::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &delayed, sizeof delayed), 0);
  ASSERT_EQ(quickAck(), 0);
  const std::string greeting = expectedGreeting("PEER", 0);
  ASSERT_EQ(::send(peer, greeting.data(), greeting.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(greeting.size()));
  ASSERT_TRUE(agent.runUntil([&] { return std::strcmp(link->partnerName, "PEER") == 0; }));
  EXPECT_EQ(quickAck(), 1);
  ::close(peer);
}

TEST(Accept, FullTableDoesNotSpinAndResumes) {
  AgentAppFixture agent;
  agent.startAndSettle();
  std::vector<CExSocket*> fillers;
  while (CExSocket* s = CExSocket::createSocket()) fillers.push_back(s);
  const int fd = jxtest::connectClient("127.0.0.1", agent.port);
  agent.app->loop().runOnce(60000);
  EXPECT_TRUE(agent.frame().acceptStarved);
  const std::uint64_t wakeups = agent.app->loop().stats().wakeups;
  for (int i = 0; i < 3; ++i) agent.app->loop().runOnce(20);
  EXPECT_EQ(agent.app->loop().stats().wakeups, wakeups);  // the listener stays quiet
  CExSocket::deleteSocket(fillers.back());
  ASSERT_TRUE(agent.runUntil([&] { return agent.count("U02002039 ") == 1; }));
  EXPECT_EQ(jxtest::readBytes(fd, 122), expectedGreeting("TESTAGENT", agent.port));
  ::close(fd);
}

// ---- shutdown and signals

TEST(Shutdown, RunsOnceClosesModulesFlushesTheQueueAndEndsWithZero) {
  AgentAppFixture agent({}, recordingSeams());
  agent.startAndSettle();
  const int client = agent.acceptClient();
  jxtest::readBytes(client, 122);
  for (const char* name : {"EXSTAJ", "WRITE"}) {
    auto* packet = new jx7::LogicalPacket;
    std::uint8_t message[16];
    jx7::MessageHeader(message).setName(name);
    packet->setByteContent(message, sizeof message, false);
    agent.context().sendQueue.put(packet);
  }
  agent.frame().post(agent.frame().wmShutdown);
  agent.frame().post(agent.frame().wmShutdown);
  agent.frame().RequestShutdown(0);
  ASSERT_TRUE(agent.runUntil([&] { return agent.frame().destroyed(); }));
  agent.settle();
  EXPECT_EQ(agent.frame().closeMessages(), 1);
  const std::vector<std::string> closes(events().begin(), events().end());
  std::vector<std::string> expected;
  for (int i = 9; i >= 0; --i) {
    char name[9];
    std::snprintf(name, sizeof name, "%-8s", jx7::agentModules()[i].name);
    expected.push_back(std::string("close ") + name + " 0");
  }
  EXPECT_EQ(closes, expected);
  EXPECT_TRUE(agent.logged("Agent is disconnected, message 'EXSTAJ  ' will be discarded."));
  EXPECT_TRUE(agent.logged("Agent is disconnected, message 'WRITE   ' will be discarded."));
  EXPECT_EQ(agent.context().sendQueue.size(), 0u);
  EXPECT_TRUE(jxtest::linkEnded(client));
  ::close(client);
  EXPECT_EQ(agent.app->Run(), 0);
  EXPECT_EQ(agent.app->ExitInstance(), 0);
}

// What the server link still holds at the stop leaves before the link closes.
TEST(Shutdown, TheServerLinksLastFramesLeave) {
  AgentAppFixture agent({{"TCP/IP", "SendBufferSize", "32768"}});
  agent.startAndSettle();
  const int server = agent.acceptClient("127.0.0.1", 4096);
  CExSocket* link = agent.links()[0];
  jxtest::readBytes(server, 122);
  link->kind = jx7::kLinkCp;
  agent.frame().server->index = link->index;
  std::vector<std::uint8_t> big(4 << 20, 'x');
  jx7::MessageHeader(big.data()).setName("EXSTOP");
  jx7::MessageContext context;
  jx7::setMessageReceiver(context, "*SERVER", "JXVAREXR", 0);
  jx7::setMessageSender(context, nullptr, nullptr, 0);
  context.replyLength = static_cast<std::int32_t>(big.size());
  EXPECT_EQ(agent.frame().SendMsg(context, big.data(), 1), 1);
  ASSERT_GT(link->unsentBytes(), 0u);
  std::size_t received = 0;
  std::thread reader([&] {
    std::string frame = jxtest::readFrame(server);
    received = frame.size();
  });
  agent.frame().RequestShutdown(0);
  ASSERT_TRUE(agent.runUntil([&] { return agent.frame().destroyed(); }));
  reader.join();
  EXPECT_EQ(received, 48u + 10 + 5 + big.size());
  ::close(server);
}

int g_signalLength = -1;
bool g_signalData = false;
int recordSignal(jx7::MessageContext& context, jx7::MessageBuffer input, jx7::MessageBuffer) {
  g_signalLength = context.inputLength;
  g_signalData = input.length == 65535 && input.data[0] == 'a' && input.data[65534] == 'z';
  return 0;
}

TEST(ThreadSignals, ReachTheNamedModuleOnTheLoopThread) {
  AgentAppFixture agent({}, recordingSeams());
  agent.startAndSettle();
  events().clear();
  g_signalLength = -1;
  g_signalData = false;
  std::string data(65535, 'm');
  data.front() = 'a';
  data.back() = 'z';
  std::thread worker([&] {
    agent.frame().post(agent.frame().wmJobTerminated, 7, 42);
    agent.frame().post(agent.frame().wmCommandCompleted, 9, 43);
    auto* record = jx7::newThreadSignal(recordSignal, data.data(), 65535);
    agent.frame().post(agent.frame().wmThreadSignal, 1, reinterpret_cast<std::intptr_t>(record));
  });
  worker.join();
  ASSERT_TRUE(agent.runUntil([] { return g_signalLength >= 0; }));
  EXPECT_EQ(events(), (std::vector<std::string>{"signal JPAKTJ_R 7 42", "signal EXECCMD  9 43"}));
  EXPECT_EQ(RecordingModule::signalThread, std::this_thread::get_id());
  EXPECT_EQ(g_signalLength, 65535);
  EXPECT_TRUE(g_signalData);
  EXPECT_GE(agent.frame().inputSize, 65535);
}

// ---- the check timer in virtual time

TEST(CheckTimer, ModuleTimersRunAtTheirInterval) {
  AgentAppFixture agent({}, recordingSeams());
  agent.startAndSettle();
  events().clear();
  agent.elapse(2000);
  EXPECT_TRUE(events().empty());
  agent.elapse(1000);
  EXPECT_EQ(events(), std::vector<std::string>{"timer JXEXVAR "});
  agent.elapse(3000);
  EXPECT_EQ(events().size(), 2u);
}

TEST(CheckTimer, ReconnectsAfterTheConnectInterval) {
  AgentAppFixture agent({{"TCP/IP", "connect", "5"}});
  agent.startAndSettle();
  EXPECT_EQ(agent.frame().server->state, jx7::SRV_STATE_NOTCONNECTED);
  EXPECT_EQ(agent.count("U02000072 SYS1|"), 1);
  agent.elapse(4000);
  EXPECT_EQ(agent.count("U02000072 SYS1|"), 1);
  agent.elapse(1000);
  EXPECT_EQ(agent.count("U02000072 SYS1|"), 2);
  ASSERT_TRUE(agent.runUntil([&] { return agent.count("U02000355 ") == 2; }));
  EXPECT_EQ(agent.frame().server->state, jx7::SRV_STATE_NOTCONNECTED);
}

TEST(CheckTimer, IdleAgentLinkWithPendingRequestsClosedAfterTheLimit) {
  AgentAppFixture agent;
  agent.startAndSettle();
  const int waiting = agent.acceptClient();
  const int quiet = agent.acceptClient();
  std::vector<CExSocket*> links = agent.links();
  ASSERT_EQ(links.size(), 2u);
  for (CExSocket* link : links) {
    link->kind = jx7::kLinkAgent;
    link->tick = jx7::frameTick();
  }
  std::strcpy(links[0]->partnerName, "PEER");
  std::strcpy(links[1]->partnerName, "QUIET");
  jx7::PendingRequest request{};
  std::memcpy(request.senderModule, "KERNEL  ", 8);
  std::memcpy(request.header, "CONNECT 01", 10);
  links[0]->pendingRequests.push_back(request);
  agent.elapse(20000);
  EXPECT_EQ(agent.links().size(), 2u);
  agent.elapse(1000);
  EXPECT_EQ(agent.links(), std::vector<CExSocket*>{links[1]});
  EXPECT_TRUE(agent.logged("U02000064 PEER|20|"));
  EXPECT_TRUE(agent.logged("U02000007 PEER|"));
  jxtest::readBytes(waiting, 122);
  EXPECT_TRUE(jxtest::linkEnded(waiting));
  agent.elapse(100000, 10000);  // without pending requests a link may idle
  EXPECT_EQ(agent.links().size(), 1u);
  ::close(waiting);
  ::close(quiet);
}

TEST(CheckTimer, UnidentifiedAcceptedLinksClosedAfterConnwait) {
  AgentAppFixture agent({{"TCP/IP", "connwait", "5"}});
  agent.startAndSettle();
  const int stranger = agent.acceptClient();
  const int admitted = agent.acceptClient();
  agent.links()[1]->admitted = true;
  agent.elapse(5000);
  EXPECT_EQ(agent.links().size(), 2u);
  agent.elapse(1000);
  ASSERT_EQ(agent.links().size(), 1u);
  EXPECT_TRUE(agent.links()[0]->admitted);
  EXPECT_TRUE(agent.logged("not identified within 5 seconds, connection closed."));
  jxtest::readBytes(stranger, 122);
  EXPECT_TRUE(jxtest::linkEnded(stranger));
  ::close(stranger);
  ::close(admitted);
}

// ---- sending

jx7::MessageContext routeTo(const char* connection, const char* module) {
  jx7::MessageContext c;
  jx7::setMessageReceiver(c, connection, module, 0);
  jx7::setMessageSender(c, nullptr, nullptr, 0);
  return c;
}

TEST(SendMsg, RoutesByServerRunNumberAndNameWithoutBlanks) {
  AgentAppFixture agent;
  agent.startAndSettle();
  const int named = agent.acceptClient();
  const int transfer = agent.acceptClient();
  const int plain = agent.acceptClient();
  const int messenger = agent.acceptClient();
  for (int fd : {named, transfer, plain, messenger}) jxtest::readBytes(fd, 122);
  // A partner's link whose handshake has ended holds its name; one that
  // only greeted does not.
  std::strcpy(agent.links()[0]->partnerName, "PEER");
  agent.links()[0]->kind = jx7::kLinkAgent;
  agent.links()[0]->gssState = jx7::kGssEstablished;
  agent.links()[1]->transferSession = 12;
  std::strcpy(agent.links()[2]->partnerName, "GREETED");
  agent.links()[2]->kind = jx7::kLinkAgent;
  // The job messenger's link, named by its report's sender, being handled.
  std::strcpy(agent.links()[3]->partnerName, "*M4711");
  agent.frame().currentSocket = agent.links()[3];
  std::uint8_t message[16];
  jx7::MessageHeader(message).setName("EXINFO");
  const struct Case {
    const char* connection;
    int sent;
    int client;  // the client that receives the frame, -1: none
    const char* refused;
  } cases[] = {
      {"PE ER", 1, named, nullptr},
      {"*RUN12", 1, transfer, nullptr},
      {"*SERVER", 1, -1, nullptr},  // the CP link is down: dropped, not refused
      {"*RUN13", 0, -1, "U02001014 *RUN13|"},
      {"NO BODY", 0, -1, "U02001014 NOBODY|"},
      {"GREETED", 0, -1, "U02001014 GREETED|"},
      {"*M4711", 1, messenger, nullptr},
      {"", 0, -1, "U02001014 |"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connection);
    jx7::MessageContext context = routeTo(c.connection, "MODULE");
    context.replyLength = sizeof message;
    EXPECT_EQ(agent.frame().SendMsg(context, message, 0), c.sent);
    if (c.client >= 0) {
      const std::string frame = jxtest::readFrame(c.client);
      EXPECT_EQ(frame.substr(48, 10), std::string("\x01\x08MODULE  ", 10));
      EXPECT_EQ(frame.substr(frame.size() - 16, 6), "EXINFO");
    }
    if (c.refused != nullptr) {
      EXPECT_TRUE(agent.logged(c.refused)) << agent.logText();
      EXPECT_TRUE(agent.logged("U02001015"));
    }
  }
  char c;
  EXPECT_EQ(::recv(plain, &c, 1, MSG_DONTWAIT), -1) << "nothing for the greeted link";
  // The messenger's name reaches its link only while its report is handled.
  agent.frame().currentSocket = agent.links()[0];
  jx7::MessageContext context = routeTo("*M4711", "MODULE");
  context.replyLength = sizeof message;
  EXPECT_EQ(agent.frame().SendMsg(context, message, 0), 0);
  EXPECT_TRUE(agent.logged("U02001014 *M4711|")) << agent.logText();
  agent.frame().currentSocket = nullptr;
  for (int fd : {named, transfer, plain, messenger}) ::close(fd);
}

TEST(SendMsg, PeerThatNeverReadsIsClosedAfterConnwaitOthersServed) {
  AgentAppFixture agent({{"TCP/IP", "SendBufferSize", "32768"}});
  agent.startAndSettle();
  const int slow = agent.acceptClient("127.0.0.1", 4096);
  const int fast = agent.acceptClient();
  jxtest::readBytes(fast, 122);
  std::strcpy(agent.links()[0]->partnerName, "SLOW");
  std::strcpy(agent.links()[1]->partnerName, "FAST");
  for (CExSocket* link : agent.links()) {
    link->kind = jx7::kLinkAgent;
    link->gssState = jx7::kGssEstablished;  // proven: they hold their names
  }
  std::vector<std::uint8_t> big(4 << 20, 'x');
  jx7::MessageHeader(big.data()).setName("EXINFO");
  jx7::MessageContext toSlow = routeTo("SLOW", "MODULE");
  toSlow.replyLength = static_cast<std::int32_t>(big.size());
  EXPECT_EQ(agent.frame().SendMsg(toSlow, big.data(), 0), 1);
  EXPECT_GT(agent.links()[0]->unsentBytes(), 0u);
  // The next frame for the slow peer waits behind the rest.
  EXPECT_EQ(agent.frame().SendMsg(toSlow, big.data(), 0), 1);
  std::uint8_t small[16];
  jx7::MessageHeader(small).setName("EXINFO");
  jx7::MessageContext toFast = routeTo("FAST", "MODULE");
  toFast.replyLength = sizeof small;
  EXPECT_EQ(agent.frame().SendMsg(toFast, small, 0), 1);
  EXPECT_EQ(jxtest::readFrame(fast).size(), 48u + 10 + 3 + 16);
  agent.elapse(20000);
  EXPECT_EQ(agent.links().size(), 2u);
  agent.elapse(1000);
  ASSERT_EQ(agent.links().size(), 1u);
  EXPECT_STREQ(agent.links()[0]->partnerName, "FAST");
  EXPECT_TRUE(agent.logged("bytes to SLOW within 20 seconds, connection closed."));
  ::close(slow);
  ::close(fast);
}

// ---- the window's log services

TEST(Frame, LogTextIniCopyAndCrashState) {
  AgentAppFixture agent;
  agent.startAndSettle();
  agent.frame().LogText("first\r\n\nthird");
  const std::string log = agent.logText();
  EXPECT_NE(log.find("first\r\n"), std::string::npos);
  EXPECT_NE(log.find("third"), std::string::npos);
  jxtest::writeFile(agent.dir.file("copy.ini"),
                    "[GLOBAL]\nname=X\n[PASSWORD]\nsecret=1\n[TCP/IP]\nPROFILE=(user,pw)\n");
  agent.frame().logIniFile(agent.dir.file("copy.ini").c_str());
  EXPECT_TRUE(agent.logged("         name=X"));
  EXPECT_FALSE(agent.logged("secret=1"));
  EXPECT_FALSE(agent.logged("(user,pw)"));
  EXPECT_TRUE(agent.logged(std::string(90, '-')));
  jx7::logCrashState();
  EXPECT_TRUE(agent.logged("Unexpected exception occurred, Agent forces a trace."));
  EXPECT_TRUE(agent.logged("\t\tsocket[0] "));
  EXPECT_TRUE(agent.logged("DUMP: Input area (" + std::to_string(agent.frame().inputSize) +
                           " bytes) not written: no crash file"));
  EXPECT_TRUE(agent.logged("Log closed."));
}

// A crash puts the dumps of the message areas into the crash file; the log
// names the file and holds no hex rows.
TEST(Frame, CrashStateDumpsGoIntoTheCrashFile) {
  AgentAppFixture agent;
  agent.startAndSettle();
  initCrashHandler(agent.dir.path().c_str(), true);
  addCrashCallback(jx7::logCrashState);
  // The writer a fatal failure calls, run without ending the process.
  const sys::CrashInfoWriter writer = sys::setCrashInfoWriter(nullptr);
  sys::setCrashInfoWriter(writer);
  ASSERT_NE(writer, nullptr);
  writer(sys::kStatusNoMemory, "test");
  shutdownCrashHandler();
  std::string crashName;
  for (const auto& entry : std::filesystem::directory_iterator(agent.dir.path())) {
    if (entry.path().filename().string().rfind("crash_", 0) == 0) crashName = entry.path();
  }
  ASSERT_FALSE(crashName.empty());
  const std::string crash = jxtest::readFile(crashName);
  const std::string log = agent.logText();
  for (const auto& [title, size] :
       {std::pair<std::string, int>{"Input area", agent.frame().inputSize},
        std::pair<std::string, int>{"Output area", agent.frame().outputSize}}) {
    const std::string head = "DUMP: " + title + " (" + std::to_string(size) + " bytes)";
    EXPECT_NE(log.find(head + " in the crash file " + crashName), std::string::npos) << log;
    EXPECT_NE(crash.find("\r\n" + head + "\r\n                       00000000"), std::string::npos);
  }
  // Holding no message, the areas show nothing of themselves: one run of
  // equal rows each.
  EXPECT_NE(crash.find("00000000=  2A2A2A2A 2A2A2A2A 2A2A2A2A 2A2A2A2A  >****************<\r\n"),
            std::string::npos)
      << crash;
  EXPECT_EQ(log.find("                       00000000"), std::string::npos);
  EXPECT_LT(log.size(), 64u * 1024);
}

}  // namespace
