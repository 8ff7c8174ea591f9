// Fuzz target of the frame reception: the agent (its whole start-up, in this
// process) accepts a loopback link and reads the input as the peer's byte
// stream, cut into reads of the sizes the first input byte picks, so frames
// arrive whole, several to a read and in parts (the record walk of each
// frame, the kept partial frame and its completion). Each input gets a link
// of its own; the loop is served after every part until it is idle.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/commands/mail_binding.h"
#include "agent/core/agent_context.h"
#include "agent/core/crs_frame.h"
#include "agent/core/jxex_app.h"
#include "agent/core/module.h"
#include "agent/core/storages.h"
#include "platform/logon.h"

namespace frame_reception_fuzz {

// A loopback port free now (the agent's listener reuses addresses).
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    std::abort();
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

class Refuser : public platform::Authenticator {
 public:
  int authenticate(const char*, const char*, platform::LogonKind) override { return 1326; }
};

struct Harness {
  std::string dir;
  int port = 0;
  std::unique_ptr<jx7::CJXEXApp> app;

  Harness() {
    char path[] = "/tmp/frame_reception_fuzz.XXXXXX";
    if (::mkdtemp(path) == nullptr) std::abort();
    dir = path;
    // Relative names the server sends (caches, job files) land in here.
    if (::chdir(path) != 0) std::abort();
    port = freePort();
    std::ofstream(dir + "/none.msl") << "00000001EIunused\n";
    std::ofstream(dir + "/agent.ini")
        << "[GLOBAL]\nname=FUZZAGENT\nsystem=SYS1\nlogging=" << dir << "/agent.log\nhelplib=" << dir
        << "/none.msl\n[TCP/IP]\nport=" << port << "\ncp=127.0.0.1:" << freePort()
        << "\n[VARIABLES]\nJX_EX_PATH_TEMP=" << dir << "/temp/\nJX_EX_PATH_BACKUP=" << dir
        << "/backup/\n[AUTHORIZATION]\nKeyStore=" << dir << "/agent.kstr\n";
    static Refuser refuser;
    platform::setAuthenticator(&refuser);
    // No mail library: the agent starts without one.
    cmd::setSmtpLibrary(dir + "/no-libjxsmtp.so");
    jx7::StartupSeams seams = jx7::StartupSeams::defaults();
    seams.installCrashHandler = [](const char*, bool) {};
    app = std::make_unique<jx7::CJXEXApp>(std::move(seams));
    if (!app->InitInstance({"-I", dir + "/agent.ini"})) std::abort();
    settle();
  }
  ~Harness() {
    app->ExitInstance();
    app.reset();
    jx7::Modules::close(0);
    jx7::Storages::clear();
    jx7::AgentContext::deleteInstance();
    std::filesystem::remove_all(dir);
  }

  void settle() {
    for (int i = 0; i < 1000 && app->loop().runOnce(0) > 0; ++i) {
    }
  }
  // Serves the loop and reads what the agent sent, until both are idle.
  void serve(int fd) {
    char sink[65536];
    for (int i = 0; i < 1000; ++i) {
      const int served = app->loop().runOnce(0);
      const ssize_t got = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (served == 0 && got <= 0) return;
    }
  }
  int links() {
    jx7::CrsFrame& frame = *app->frame();
    int n = 0;
    for (int i = frame.firstLinkIndex + 1; i < jx7::kSocketTableSize; ++i) {
      if (frame.sockets[i] != nullptr) ++n;
    }
    return n;
  }
  int connectClient() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    for (int i = 0; i < 1000 && links() == 0; ++i) app->loop().runOnce(10);
    return fd;
  }
};

}  // namespace frame_reception_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace frame_reception_fuzz;
  if (size < 1 || size > 200000) return 0;
  static Harness harness;
  const int fd = harness.connectClient();
  harness.serve(fd);
  // Reads of 1 to 4096 bytes: the first byte picks the cut.
  const std::size_t cut = data[0] < 16 ? data[0] + 1u : static_cast<std::size_t>(data[0]) * 16;
  for (std::size_t at = 1; at < size;) {
    const std::size_t n = std::min(cut, size - at);
    if (::send(fd, data + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
    at += n;
    harness.serve(fd);
  }
  ::close(fd);
  // The agent sees the end and drops the link.
  for (int i = 0; i < 1000 && harness.links() > 0; ++i) harness.app->loop().runOnce(10);
  harness.settle();
  return 0;
}
