// Test support for the agent's application in the test's own process: an
// agent started from an ini file of its own (private directory, log, listen
// port, and a CP port where nothing listens) on a loop in virtual time. The
// test serves the loop itself: runUntil waits on events with a deadline,
// elapse moves the clock and serves the ticks. Clients connect over
// loopback. The fixture undoes what the start changes for the process.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "agent/base/server_socket.h"
#include "agent/base/socket.h"
#include "agent/core/agent_context.h"
#include "agent/core/crs_frame.h"
#include "agent/core/jxex_app.h"
#include "agent/core/kernel_module.h"
#include "agent/core/module.h"
#include "agent/core/storages.h"
#include "agent/protocol/key_store.h"
#include "platform/job.h"
#include "platform/logon.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_port.h"

namespace jxtest {

// A blocking client link to host:port (an IPv6 host when it has a ':'), with
// a receive timeout of a minute; `receiveBuffer` > 0 sets SO_RCVBUF first.
inline int connectClient(const std::string& host, int port, int receiveBuffer = 0) {
  const bool v6 = host.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_storage s{};
  socklen_t length;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    length = sizeof *a;
  }
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&s), length), 0) << host << ":" << port;
  return fd;
}

// Reads exactly n bytes (fewer when the link ends or the timeout passes).
inline std::string readBytes(int fd, std::size_t n) {
  std::string data;
  char buffer[65536];
  while (data.size() < n) {
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - data.size()), 0);
    if (got <= 0) break;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  return data;
}

// One frame: its header's eight digits give the length.
inline std::string readFrame(int fd) {
  std::string frame = readBytes(fd, 48);
  if (frame.size() < 48) return frame;
  const std::size_t total = std::stoul(frame.substr(0, 8));
  return frame + readBytes(fd, total - 48);
}

// True when the peer has ended the link (end of file or reset).
inline bool linkEnded(int fd) {
  char c;
  const ssize_t got = ::recv(fd, &c, 1, 0);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

class AgentAppFixture {
 public:
  // {section, key, value}; a value of nullptr removes the key, "@DIR@" in a
  // value stands for the private directory.
  using Settings = std::vector<std::tuple<std::string, std::string, const char*>>;

  // The default seams without the process-wide crash handler.
  static jx7::StartupSeams quietSeams() {
    jx7::StartupSeams seams = jx7::StartupSeams::defaults();
    seams.installCrashHandler = [](const char*, bool) {};
    return seams;
  }

  explicit AgentAppFixture(const Settings& settings = {}, jx7::StartupSeams seams = quietSeams())
      : jobRoot_(platform::jobRoot()),
        cgroupRoot_(platform::cgroupRoot()),
        pamService_(platform::pamService()) {
    jx7::setAgentExitCode(0);
    port = reservePort();
    cpPort = reservePort();
    writeFile(dir.file("none.msl"), "00000001EIunused\n");
    std::vector<std::tuple<std::string, std::string, std::string>> ini = {
        {"GLOBAL", "name", "TESTAGENT"},
        {"GLOBAL", "system", "SYS1"},
        {"GLOBAL", "logging", dir.file("agent.log")},
        {"GLOBAL", "helplib", dir.file("none.msl")},
        {"TCP/IP", "port", std::to_string(port)},
        {"TCP/IP", "cp", "127.0.0.1:" + std::to_string(cpPort)},
        {"VARIABLES", "JX_EX_PATH_TEMP", dir.file("temp/")},
        {"VARIABLES", "JX_EX_PATH_BACKUP", dir.file("backup/")},
        {"AUTHORIZATION", "KeyStore", dir.file("agent.kstr")},
    };
    for (const auto& [section, key, value] : settings) {
      std::erase_if(
          ini, [&](const auto& e) { return std::get<0>(e) == section && std::get<1>(e) == key; });
      if (value == nullptr) continue;
      std::string text = value;
      for (std::size_t at; (at = text.find("@DIR@")) != std::string::npos;) {
        text.replace(at, 5, dir.path());
      }
      ini.emplace_back(section, key, text);
    }
    std::string text;
    for (const char* section :
         {"GLOBAL", "TCP/IP", "VARIABLES", "AUTHORIZATION", "TRACE", "HOSTS"}) {
      text += std::string("[") + section + "]\n";
      for (const auto& [s, key, value] : ini) {
        if (s == section) text += key + "=" + value + "\n";
      }
    }
    iniPath = dir.file("agent.ini");
    writeFile(iniPath, text);
    app = std::make_unique<jx7::CJXEXApp>(std::move(seams));
  }

  ~AgentAppFixture() {
    if (app != nullptr) app->ExitInstance();
    app.reset();
    jx7::Modules::close(0);
    // What the modules' factories installed for the process.
    jx7::kernelHooks() = {};
    jx7::Storages::clear();
    jx7::AgentContext::deleteInstance();
    keystore::resetSelection();
    platform::setJobRoot(jobRoot_);
    platform::setCgroupRoot(cgroupRoot_);
    platform::setPamService(pamService_);
    net::setIPv6Only(false);
    net::setPreferredIPvStack(6);
    jx7::setAgentExitCode(0);
  }
  AgentAppFixture(const AgentAppFixture&) = delete;
  AgentAppFixture& operator=(const AgentAppFixture&) = delete;

  bool start() { return app->InitInstance({"-I", iniPath}); }
  // start(), then the first connect cycle to its end (nothing listens on the CP port).
  void startAndSettle() {
    ASSERT_TRUE(start());
    ASSERT_TRUE(runUntil([this] { return logged("U02000355 "); })) << logText();
  }

  jx7::CrsFrame& frame() { return *app->frame(); }
  jx7::AgentContext& context() { return *jx7::AgentContext::instance(); }

  // Serves the loop until `ready` holds, for at most `seconds` of real time.
  bool runUntil(const std::function<bool()>& ready, int seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      app->loop().runOnce(100);
    }
    return true;
  }
  // Serves what is due now.
  void settle() {
    while (app->loop().runOnce(0) > 0) {
    }
  }
  // Virtual time passes in steps, the loop served after each.
  void elapse(std::int64_t ms, std::int64_t step = 1000) {
    for (std::int64_t done = 0; done < ms; done += step) {
      clock.elapse(std::min(step, ms - done));
      settle();
    }
  }

  // The links above the listen sockets and the server slot.
  std::vector<jx7::CExSocket*> links() {
    std::vector<jx7::CExSocket*> out;
    for (int i = frame().firstLinkIndex + 1; i < jx7::kSocketTableSize; ++i) {
      if (frame().sockets[i] != nullptr) out.push_back(frame().sockets[i]);
    }
    return out;
  }
  // Connects a client and serves the loop until the agent has accepted it.
  int acceptClient(const std::string& host = "127.0.0.1", int receiveBuffer = 0) {
    const int fd = connectClient(host, port, receiveBuffer);
    sockaddr_storage local{};
    socklen_t n = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n);
    const int localPort =
        ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    EXPECT_TRUE(runUntil([&] { return linkFrom(localPort) != nullptr; })) << host;
    return fd;
  }
  // The accepted link whose peer uses this port, or null.
  jx7::CExSocket* linkFrom(int peerPort) {
    for (jx7::CExSocket* link : links()) {
      if (link->port == peerPort && link->connected) return link;
    }
    return nullptr;
  }

  std::string logText() {
    if (jx7::AgentContext* c = jx7::AgentContext::instance()) c->log.flush();
    return readFile(dir.file("agent.log"));
  }
  bool logged(const std::string& text) { return logText().find(text) != std::string::npos; }
  int count(const std::string& text) {
    const std::string log = logText();
    int n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  TempDir dir;
  FixedClock clock;
  InstalledClock installed{clock};
  int port = 0;
  int cpPort = 0;
  std::string iniPath;
  std::unique_ptr<jx7::CJXEXApp> app;

 private:
  std::string jobRoot_;
  std::string cgroupRoot_;
  std::string pamService_;
};

}  // namespace jxtest
