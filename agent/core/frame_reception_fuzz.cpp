// Fuzz target of the frame reception: the agent (its whole start-up, in this
// process) reads what the input makes of a peer's byte stream on a loopback
// link, cut into reads of the sizes the first input byte picks, so frames arrive whole, several to
// a read and in parts (the record walk of each frame, the kept partial frame and its completion).
// The peer can be a partner agent that greets, completes the handshake of a "GSS" frame as the
// initiator (the agent is the acceptor: its reply token is read back and ends the peer's side) and
// then sends sealed frames, so that the secured link's unsealing and records (AgentData, CloseConn,
// ServerData, user data for the modules) are reached.
//
// After the first byte the input is parts, each "<kind><length, 2 bytes
// little-endian><bytes>"; the kind's low 3 bits: 0 the bytes as they are;
// 1 a frame of the bytes (the header made here); 2 the handshake: a "GSS"
// frame with the peer's initial token, asking for the protection the
// first byte gives (its value % 8; none: 3); 3 a frame of the bytes sealed
// with the peer's context (plain before the handshake); 4 the same with the
// sealed byte the first byte picks flipped; 5 a "GSS" frame of the bytes.
// The first byte's bit 0 picks the peer: 0 a partner connecting to the
// agent's listener, 1 the CP the agent connects to (its CP link: ServerData,
// the server's handshake, then CloseConn, CpServerList, SysShutDown and the
// server's messages are the CP's to send); its other bits the cut. Each
// input gets a link of its own (a CP input a new agent, whose first CP link
// it takes); the loop is served after every part until it is idle. An input
// that makes the agent shut down (SysShutDown, a CP of another system, a
// failed handshake on the CP link) starts the next one with a new agent.
// Every agent listens on the one port the process reserved, and keeps its
// files in the private /tmp (fuzz_sandbox.h).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/commands/mail_binding.h"
#include "agent/core/agent_context.h"
#include "agent/core/crs_frame.h"
#include "agent/core/jxex_app.h"
#include "agent/core/module.h"
#include "agent/core/storages.h"
#include "agent/protocol/gss.h"
#include "agent/protocol/gss_context.h"
#include "agent/protocol/packet.h"
#include "platform/logon.h"
#include "tests/support/fuzz_sandbox.h"
#include "tests/support/test_port.h"

namespace frame_reception_fuzz {

class Refuser : public platform::Authenticator {
 public:
  int authenticate(const char*, const char*, platform::LogonKind) override { return 1326; }
};

// The hex text of a key package for [AUTHORIZATION] InitialPackage that
// gives the agent a name key (fixed: a test key) under the pass phrase of
// its system: tab, then "CRY1", number, flags, agent name, plug-in name and
// file (NUL-ended), the plug-in digest, the company key and the name key,
// padded to whole blocks and enciphered with AES-128-ECB under the phrase.
std::string initialPackage(const char* agentName, const char* system) {
  std::vector<std::uint8_t> body = {'C', 'R', 'Y', '1', 0, 0, 0, 0, 0, 0, 0, 2};
  body.insert(body.end(), agentName, agentName + std::strlen(agentName) + 1);
  body.insert(body.end(), {0, 0});
  body.insert(body.end(), 16, 0);                         // plug-in digest
  for (int i = 0; i < 32; ++i) body.push_back(0xC0 + i);  // company key
  for (int i = 0; i < 32; ++i) body.push_back(0x40 + i);  // name key
  body.resize((body.size() + 15) / 16 * 16, 0);
  unsigned char phrase[16] = {};
  std::memcpy(phrase, system, std::strlen(system));
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  std::vector<std::uint8_t> sealed(body.size());
  int n = 0;
  if (EVP_EncryptInit_ex(cipher, EVP_aes_128_ecb(), nullptr, phrase, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(cipher, 0) != 1 ||
      EVP_EncryptUpdate(cipher, sealed.data(), &n, body.data(), static_cast<int>(body.size())) !=
          1) {
    std::abort();
  }
  EVP_CIPHER_CTX_free(cipher);
  std::string hex = "09";
  static const char kDigits[] = "0123456789abcdef";
  for (const std::uint8_t b : sealed) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

// A loopback listener for the agent's CP link; its port.
int listenLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    std::abort();
  }
  port = ntohs(a.sin_port);
  return fd;
}

struct Harness {
  std::string dir;
  int port = 0;
  int cpListener = -1;
  bool cpTaken = false;  // the agent's first CP link was served to an input
  std::unique_ptr<jx7::CJXEXApp> app;

  Harness() {
    // One port for the process's life, taken before the private /tmp hides
    // the host's port locks: every agent of this process listens on it.
    static const int reserved = jxtest::reservePort();
    port = reserved;
    dir = jxtest::fuzzDirectory("frame_reception_fuzz");
    // Relative names the server sends (caches, job files) land in here.
    if (::chdir(dir.c_str()) != 0) std::abort();
    int cpPort = 0;
    cpListener = listenLoopback(cpPort);
    std::ofstream(dir + "/none.msl") << "00000001EIunused\n";
    std::ofstream(dir + "/agent.ini")
        << "[GLOBAL]\nname=FUZZAGENT\nsystem=SYS1\nlogging=" << dir << "/agent.log\nhelplib=" << dir
        << "/none.msl\n[TCP/IP]\nport=" << port << "\ncp=127.0.0.1:" << cpPort
        << "\n[VARIABLES]\nJX_EX_PATH_TEMP=" << dir << "/temp/\nJX_EX_PATH_BACKUP=" << dir
        << "/backup/\n[AUTHORIZATION]\nKeyStore=" << dir << "/agent.kstr\nInitialPackage=" << dir
        << "/initial.pkg\n";
    // A name key, so that the agent and its peers here can hold a handshake.
    std::ofstream(dir + "/initial.pkg") << initialPackage("FUZZAGENT", "SYS1");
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
    ::close(cpListener);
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
  // Serves the loop and reads what the agent sent into `sent`, until both
  // are idle.
  void serve(int fd, std::vector<std::uint8_t>& sent) {
    std::uint8_t buffer[65536];
    for (int i = 0; i < 1000; ++i) {
      const int served = app->loop().runOnce(0);
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) sent.insert(sent.end(), buffer, buffer + got);
      if (served == 0 && got <= 0) return;
    }
  }
  bool closing() const { return app->frame() == nullptr || app->frame()->closePosted(); }
  // The agent's links (not its listeners), by serial.
  std::set<std::uint64_t> links() {
    std::set<std::uint64_t> out;
    if (closing()) return out;
    jx7::CrsFrame& frame = *app->frame();
    for (int i = frame.firstLinkIndex; i < jx7::kSocketTableSize; ++i) {
      const jx7::CExSocket* s = frame.sockets[i];
      if (s != nullptr && !s->isListener()) out.insert(s->serial());
    }
    return out;
  }
  // A link to the agent's listener, once the agent has taken it.
  int connectClient() {
    const std::set<std::uint64_t> before = links();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    for (int i = 0; i < 1000 && links().size() <= before.size(); ++i) app->loop().runOnce(10);
    return fd;
  }
  // The agent's CP link, as the CP accepts it (the agent connects at its start).
  int acceptCp() {
    cpTaken = true;
    for (int i = 0; i < 1000; ++i) {
      const int fd = ::accept4(cpListener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return fd;
      app->loop().runOnce(10);
    }
    std::abort();
  }
  // Serves the loop until the links `gone` are gone.
  void awaitGone(const std::set<std::uint64_t>& gone) {
    for (int i = 0; i < 1000 && !closing(); ++i) {
      const std::set<std::uint64_t> now = links();
      bool left = true;
      for (const std::uint64_t serial : gone) left = left && now.count(serial) == 0;
      if (left) return;
      app->loop().runOnce(10);
    }
  }
};

// The partner's end: its security context and the frames it makes.
class Peer {
 public:
  std::vector<std::uint8_t> frame(const std::uint8_t* body, std::size_t n,
                                  const char* protocol = nullptr, int qop = -1) const {
    std::vector<std::uint8_t> bytes(jx7::kFrameHeaderSize + n);
    jx7::fillTcpHeader(bytes.data(), n);
    if (protocol != nullptr) std::memcpy(bytes.data() + jx7::kProtocolOffset, protocol, 3);
    if (qop >= 0) {
      bytes[24] = 'Q';
      bytes[25] = static_cast<std::uint8_t>('0' + qop);
    }
    if (n > 0) std::memcpy(bytes.data() + jx7::kFrameHeaderSize, body, n);
    return bytes;
  }

  // The initial token of a handshake with the agent, in its "GSS" frame.
  std::vector<std::uint8_t> initiate(int qop) {
    context_.release();
    established_ = false;
    jx7::AgentContext* agent = jx7::AgentContext::instance();
    try {
      GSSContext::acquireCredential(&context_.credential(), agent->gssName, GSS_JX7_MECHANISM);
      const GSSBuffer token = context_.initSecContext(nullptr, 0, agent->gssName);
      qop_ = qop;
      context_.setQualityOfProtection(qop);
      return frame(token.bytes(), token.length(), "GSS", qop);
    } catch (const GSSException&) {
      return {};
    }
  }

  // Takes the agent's frames: its reply token ends the handshake.
  void take(std::vector<std::uint8_t>& sent) {
    for (;;) {
      const std::uint32_t total = jx7::PacketHeader::check(sent.data(), sent.size());
      if (total < jx7::kFrameHeaderSize || sent.size() < total) return;
      const std::uint8_t* body = sent.data() + jx7::kFrameHeaderSize;
      const std::size_t n = total - jx7::kFrameHeaderSize;
      if (std::memcmp(sent.data() + jx7::kProtocolOffset, "GSS", 3) == 0 && !established_ &&
          context_.context() != nullptr) {
        try {
          context_.initSecContext(body, n);
          established_ = true;
        } catch (const GSSException&) {
        }
      }
      sent.erase(sent.begin(), sent.begin() + total);
    }
  }

  // The bytes sealed as a frame's body (plain before the handshake); with
  // `flip` one sealed byte changed.
  std::vector<std::uint8_t> sealed(const std::uint8_t* body, std::size_t n, int flip) {
    if (!established_ || n == 0) return frame(body, n);
    try {
      GSSBuffer s = context_.wrap(body, n, qop_);
      if (flip >= 0 && s.length() > 0)
        s.bytes()[static_cast<std::size_t>(flip) % s.length()] ^= 0x10;
      return frame(s.bytes(), s.length());
    } catch (const GSSException&) {
      return frame(body, n);
    }
  }

  void end() {
    context_.release();
    established_ = false;
  }

 private:
  GSSContext context_;
  int qop_ = 3;
  bool established_ = false;
};

}  // namespace frame_reception_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace frame_reception_fuzz;
  if (size < 1 || size > 200000) return 0;
  // The holder is made after the module registry the first agent makes, so
  // it ends (and its agent with it) before that registry goes.
  struct Holder {
    std::unique_ptr<Harness> agent = std::make_unique<Harness>();
  };
  static Holder holder;
  static Peer peer;
  const bool asCp = (data[0] & 1) != 0;
  // An agent that shut down, and one whose CP link an input had, is replaced.
  if (holder.agent->closing() || (asCp && holder.agent->cpTaken)) {
    holder.agent.reset();
    holder.agent = std::make_unique<Harness>();
  }
  Harness* const harness = holder.agent.get();
  const std::set<std::uint64_t> before = harness->links();
  const int fd = asCp ? harness->acceptCp() : harness->connectClient();
  std::set<std::uint64_t> ours = harness->links();
  for (const std::uint64_t serial : before) ours.erase(serial);
  std::vector<std::uint8_t> sent;
  harness->serve(fd, sent);
  // Reads of 1 to 4064 bytes: the first byte's other bits pick the cut.
  const std::size_t c = data[0] >> 1;
  const std::size_t cut = c < 16 ? c + 1 : c * 32;
  const auto push = [&](const std::vector<std::uint8_t>& bytes) {
    for (std::size_t at = 0; at < bytes.size() && !harness->closing();) {
      const std::size_t n = std::min(cut, bytes.size() - at);
      if (::send(fd, bytes.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return;
      at += n;
      harness->serve(fd, sent);
      peer.take(sent);
    }
  };
  for (std::size_t at = 1; at + 3 <= size && !harness->closing();) {
    const std::uint8_t kind = data[at];
    const std::size_t n = std::min<std::size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
    const std::uint8_t* bytes = data + at + 3;
    at += 3 + n;
    switch (kind & 7) {
      case 0:
        push(std::vector<std::uint8_t>(bytes, bytes + n));
        break;
      case 1:
        push(peer.frame(bytes, n));
        break;
      case 2:
        push(peer.initiate(n > 0 ? bytes[0] % 8 : 3));
        break;
      case 3:
      case 4:
        push(peer.sealed(bytes, n, (kind & 7) == 4 ? (n > 0 ? bytes[0] : 0) : -1));
        break;
      case 5:
        push(peer.frame(bytes, n, "GSS"));
        break;
      default:
        break;
    }
  }
  ::close(fd);
  peer.end();
  // The agent sees the end and drops the link.
  harness->awaitGone(ours);
  harness->settle();
  return 0;
}
