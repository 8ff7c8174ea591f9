// Sealed frames benchmark: what a transfer session's protected data
// connection costs against a raw TCP pipe. The same stream of FTXDATA
// messages (32236 payload bytes: frames of about 32 KiB) goes over loopback
//   raw     as ready-made frames written by one thread and read by a plain
//           read loop into a 32 KiB buffer (the anchor), and
//   sealed  from a sending session (TransferSession::send: conversion,
//           frame, seal under an established security context, queue)
//           written by its ft::TransferRunnable, to a receiving
//           ft::TransferRunnable (driver read, frame check, unseal, message
//           check, parse through the message table), one thread each.
// Each round runs both in turn; the figures are medians of wall time, as
// MiB of payload per second, and the ratio sealed/raw. Then, on one thread
// without sockets, the cost per frame of the pieces of the sealed path:
// sealing (AES and digest), the digest alone (MD5 over the body), unsealing
// and one copy of a frame, to show where the time goes.
//
// Usage: sealed_frames_bench [--mb N] [--rounds N] [--qop 0-6]
// Run it in a release build, ideally pinned: taskset -c 2,3.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/base/md5.h"
#include "agent/base/socket.h"
#include "agent/core/agent_context.h"
#include "agent/filetransfer/session_messages.h"
#include "agent/filetransfer/transfer_context.h"
#include "agent/filetransfer/transfer_runnable.h"
#include "agent/protocol/frame_checker.h"
#include "agent/protocol/gss.h"
#include "agent/protocol/gss_context.h"
#include "agent/protocol/packet.h"
#include "bench/filetransfer/bench_keys.h"
#include "shared-c/msgtab.h"

namespace {

double threadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// CPU seconds of the sealed rounds' two threads, summed over the rounds.
double senderCpu = 0;
double receiverCpu = 0;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// A connected loopback pair: {reader, writer}.
std::pair<int, int> loopbackPair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    die("listen");
  }
  const int writer = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    die("connect");
  }
  const int reader = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  return {reader, writer};
}

void installKeys() {
  if (!ftbench::installKeys()) die("gss_setCallbacks");
}

// An initiator and an acceptor context, established with each other.
struct ContextPair {
  gss_name_t initiatorName = nullptr;
  gss_name_t acceptorName = nullptr;
  GSSContext initiator;
  GSSContext acceptor;

  ContextPair() {
    GSSContext::importName(&initiatorName, "AGENTA");
    GSSContext::importName(&acceptorName, "AGENTB");
    GSSContext::acquireCredential(&initiator.credential(), initiatorName, GSS_JX7_MECHANISM);
    GSSContext::acquireCredential(&acceptor.credential(), acceptorName, GSS_JX7_MECHANISM);
    GSSBuffer token = initiator.initSecContext(nullptr, 0, initiatorName);
    GSSBuffer reply = acceptor.acceptSecContext(token.bytes(), token.length());
    initiator.initSecContext(reply.bytes(), reply.length());
  }
  ~ContextPair() {
    gss_release_name(nullptr, &initiatorName);
    gss_release_name(nullptr, &acceptorName);
  }
};

// An agent context of the benchmark's own (log in a temporary directory).
struct Agent {
  Agent() {
    char pattern[] = "/tmp/sealed_bench.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) die("mkdtemp");
    dir = pattern;
    write(dir + "/none.msl", "00000001EIunused\n");
    write(dir + "/agent.ini", "[GLOBAL]\nlogging=" + dir + "/agent.log\nhelplib=" + dir +
                                  "/none.msl\n[TCP/IP]\nmaxMsgSize=500000\n");
    context = jx7::AgentContext::newInstance((dir + "/agent.ini").c_str());
    checker = TCP_Create(kTcpRestricted, 500000);
    const MsgTable table = msgtabDefault();
    char text[kTcpTextSize];
    for (const char* name : {"FTXDATA ", "FTXQUIT ", "FTXEND  ", "FTXENDQ "}) {
      if (TCP_Allow(checker, name, &table, text) != 0) die("TCP_Allow");
    }
  }
  ~Agent() {
    TCP_Free(checker);
    jx7::AgentContext::deleteInstance();
    const std::string command = "rm -rf " + dir;
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", dir.c_str());
  }
  static void write(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) die(path.c_str());
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  std::string dir;
  jx7::AgentContext* context = nullptr;
  TcpMsgHandle* checker = nullptr;
};

// A runnable driven by the benchmark's own threads.
class Loop : public ft::TransferRunnable {
 public:
  using TransferRunnable::TransferRunnable;

 protected:
  unsigned int work() override { return 0; }
};

const ft::SessionIds kIds{7, 99, 4711};

std::vector<std::uint8_t> payload() {
  std::vector<std::uint8_t> p(ft::kDataMaxPayload);
  std::uint32_t x = 12345;
  for (auto& b : p) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return p;
}

void writeAll(int socket, const std::string* data) {
  std::size_t done = 0;
  while (done < data->size()) {
    const ssize_t n = ::send(socket, data->data() + done, data->size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(socket, SHUT_WR);
}

double rawRound(const std::string& stream) {
  auto [reader, writer] = loopbackPair();
  std::vector<char> buffer(32768);
  const double start = now();
  std::thread sender(writeAll, writer, &stream);
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(reader, buffer.data(), buffer.size());
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const double elapsed = now() - start;
  sender.join();
  ::close(reader);
  ::close(writer);
  if (got != stream.size()) std::fprintf(stderr, "raw: %zu of %zu bytes\n", got, stream.size());
  return elapsed;
}

// One side of the sealed round: a session whose connection is the socket.
struct Side {
  Side(ft::TransferContext& module, int socket, GSSContext&& security, Agent& agent, bool receiving)
      : session(module) {
    jx7::ClientConnection& c = *session.connection();
    c.attachSocket(sys::socketDescriptor(socket));
    c.name = receiving ? "AGENTA" : "AGENTB";
    c.transferId = kIds.transferId;
    c.state = 'F';
    c.driver = &module.driver();
    c.gssContext = std::move(security);
    // The protection the handshake would have agreed: what the agent asks.
    c.gssContext.setQualityOfProtection(agent.context->protectionLevel);
    session.receiving = receiving;
    loop = std::make_unique<Loop>(session);
    loop->setFrameChecker(agent.checker);
    loop->setConnectionTimeout(3600);
    loop->registerConnection(c);
  }
  ~Side() { loop->removeConnection(); }
  ft::TransferSession session;
  std::unique_ptr<Loop> loop;
};

double sealedRound(Agent& agent, std::size_t count, const std::vector<std::uint8_t>& message) {
  installKeys();
  ContextPair contexts;
  ft::TransferContext module;
  auto [reader, writer] = loopbackPair();
  Side sending(module, writer, std::move(contexts.initiator), agent, false);
  Side receiving(module, reader, std::move(contexts.acceptor), agent, true);
  std::atomic<bool> failed{false};
  const double start = now();
  const double receiverStart = threadCpu();
  std::thread sender([&] {
    const double cpuStart = threadCpu();
    jx7::LogicalPacket packet;
    jx7::LogicalPacket ignored;
    jx7::ClientConnection& c = *sending.session.connection();
    for (std::size_t i = 0; i < count && c.state == 'F'; ++i) {
      packet.setByteContent(message.data(), message.size(), false);
      sending.session.addressToPartner(packet);
      sending.session.send(packet, true);
      // A few frames may wait; the loop writes them as the socket takes them.
      while (c.outputQueue.size() > 4 && c.state == 'F') sending.loop->checkTcpEvent(100);
    }
    while (!c.outputQueue.empty() && c.state == 'F') sending.loop->checkTcpEvent(100);
    if (c.state != 'F') failed = true;
    senderCpu += threadCpu() - cpuStart;
  });
  std::size_t got = 0;
  jx7::LogicalPacket packet;
  while (got < count && receiving.loop->connectionUp()) {
    if (receiving.loop->checkEvent(packet, 100)) {
      const auto data = ft::readData({packet.getContent().data, packet.getContent().length});
      if (!data || data->payload.size() != ft::kDataMaxPayload) {
        failed = true;
        break;
      }
      ++got;
    }
  }
  const double elapsed = now() - start;
  receiverCpu += threadCpu() - receiverStart;
  sender.join();
  if (failed || got != count) {
    std::fprintf(stderr, "sealed: %zu of %zu messages (see %s/agent.log)\n", got, count,
                 agent.dir.c_str());
    std::exit(1);
  }
  return elapsed;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Microseconds per call of `work` over `n` calls.
template <class F>
double perCall(std::size_t n, F work) {
  const double start = now();
  for (std::size_t i = 0; i < n; ++i) work();
  return (now() - start) / static_cast<double>(n) * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = 256;
  int rounds = 5;
  int qop = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--mb") megabytes = std::strtoul(argv[i + 1], nullptr, 10);
    if (option == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (option == "--qop") qop = std::atoi(argv[i + 1]);
  }
  Agent agent;
  agent.context->protectionLevel = qop;
  const std::vector<std::uint8_t> message = ft::buildData(kIds, payload());
  const std::size_t count = megabytes * 1048576 / ft::kDataMaxPayload;

  // The raw stream: the same messages in frames, unsealed (header, address
  // records and content as the session writes them before sealing).
  std::string stream;
  std::size_t frameSize = 0;
  {
    jx7::LogicalPacket packet;
    packet.setByteContent(message.data(), message.size(), false);
    packet.setServerName("AGENTB");
    packet.setRoutineName("JXFTXEX");
    packet.setCallBackServerName("AGENTA");
    packet.setCallBackRoutineName("JXFTXEX");
    std::vector<std::uint8_t> frame(packet.getLength());
    frameSize = packet.toBytes(frame.data(), frame.size());
    stream.reserve(frameSize * count);
    for (std::size_t i = 0; i < count; ++i) {
      stream.append(reinterpret_cast<const char*>(frame.data()), frameSize);
    }
  }

  std::vector<double> raw, sealed;
  for (int r = 0; r < rounds; ++r) {
    raw.push_back(rawRound(stream));
    sealed.push_back(sealedRound(agent, count, message));
  }
  const double mib = static_cast<double>(count * ft::kDataMaxPayload) / 1048576.0;
  const double rawSeconds = median(raw);
  const double sealedSeconds = median(sealed);
  std::printf(
      "%zu FTXDATA of %zu payload bytes (%.0f MiB, frames of %zu bytes plain), qop %d, "
      "%d rounds (medians)\n",
      count, ft::kDataMaxPayload, mib, frameSize, qop, rounds);
  std::printf("raw TCP pipe   %8.1f MiB/s\n", mib / rawSeconds);
  std::printf("sealed frames  %8.1f MiB/s\n", mib / sealedSeconds);
  std::printf("ratio          %8.2f of the raw pipe\n", rawSeconds / sealedSeconds);

  // Where the time goes, per frame, on one thread and without sockets.
  const std::size_t n = std::min<std::size_t>(count, 1000);
  const double perFrame = sealedSeconds / static_cast<double>(count) * 1e6;
  const double rawPerFrame = rawSeconds / static_cast<double>(count) * 1e6;
  double sendPath = 0, receivePath = 0;
  {
    // The sending session's whole send (conversion, frame, seal, frame
    // block), each frame freed as the loop frees it once written.
    installKeys();
    ContextPair contexts;
    ft::TransferContext module;
    auto [reader, writer] = loopbackPair();
    Side sending(module, writer, std::move(contexts.initiator), agent, false);
    jx7::ClientConnection& out = *sending.session.connection();
    jx7::LogicalPacket packet;
    sendPath = perCall(n, [&] {
      packet.setByteContent(message.data(), message.size(), false);
      sending.session.addressToPartner(packet);
      sending.session.send(packet, false);
      std::free(out.outputQueue.get().data);
    });
    ::close(reader);
  }
  {
    // The receiving runnable's whole turn on frames already cut (checks,
    // unseal, parse), over a socket that stays idle.
    installKeys();
    ContextPair contexts;
    ft::TransferContext module;
    auto [reader, writer] = loopbackPair();
    Side sending(module, writer, std::move(contexts.initiator), agent, false);
    Side receiving(module, reader, std::move(contexts.acceptor), agent, true);
    jx7::ClientConnection& out = *sending.session.connection();
    jx7::ClientConnection& in = *receiving.session.connection();
    std::vector<jx7::DataBlock> frames;
    frames.reserve(n);
    jx7::LogicalPacket packet;
    for (std::size_t i = 0; i < n; ++i) {
      packet.setByteContent(message.data(), message.size(), false);
      sending.session.addressToPartner(packet);
      sending.session.send(packet, false);
      frames.push_back(out.outputQueue.get());
    }
    std::size_t parsed = 0;
    receivePath = perCall(n, [&, i = std::size_t{0}]() mutable {
      in.inputQueue.put(frames[i++]);
      if (receiving.loop->checkEvent(packet, 0)) ++parsed;
    });
    if (parsed != n) std::fprintf(stderr, "receive path: %zu of %zu parsed\n", parsed, n);
  }
  installKeys();
  ContextPair contexts;
  const std::vector<std::uint8_t> body(message.begin(), message.end());
  std::vector<std::uint8_t> sealedBody(body.size() + 128);
  std::vector<std::uint8_t> room(body.size() + 64);
  double seal = 0, sealClear = 0, unseal = 0, md5 = 0, memcopy = 0;
  unsigned char digest[16];
  std::vector<std::uint8_t> copy(body.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The pieces alone, in the same turn (the machine's load shifts over a run).
    double t0 = now();
    MD5Buffer(body.data(), body.size(), digest);
    md5 += now() - t0;
    t0 = now();
    std::memcpy(copy.data(), body.data(), body.size());
    asm volatile("" : : "r"(copy.data()) : "memory");
    memcopy += now() - t0;
    // Sealed with and without the cipher; each unsealed in turn (in sequence).
    for (int cipher : {1, 0}) {
      OM_uint32 minor = 0;
      const gss_buffer_desc plain{body.size(), const_cast<std::uint8_t*>(body.data())};
      gss_buffer_desc sealedOut{sealedBody.size(), sealedBody.data()};
      double t = now();
      if (gss_wrap_in_buffer(&minor, contexts.initiator.context(), cipher, cipher ? qop : 0, &plain,
                             nullptr, &sealedOut) != 0) {
        die("wrap");
      }
      (cipher ? seal : sealClear) += now() - t;
      const gss_buffer_desc sealedIn{sealedOut.length, sealedBody.data()};
      gss_buffer_desc opened{room.size(), room.data()};
      t = now();
      if (gss_unwrap_in_buffer(&minor, contexts.acceptor.context(), &sealedIn, &opened, nullptr,
                               nullptr) != 0) {
        die("unwrap");
      }
      if (cipher) unseal += now() - t;
    }
  }
  const double us = 1e6 / static_cast<double>(n);
  seal *= us;
  sealClear *= us;
  unseal *= us;
  md5 *= us;
  memcopy *= us;
  const double frames = static_cast<double>(count) * rounds;
  std::printf(
      "\nper frame (us): sealed path %.1f wall (sending thread %.1f CPU, receiving "
      "thread %.1f CPU), raw pipe %.1f wall\n",
      perFrame, senderCpu / frames * 1e6, receiverCpu / frames * 1e6, rawPerFrame);
  std::printf("  sending session's send   %6.1f CPU (of it sealing %.1f)\n", sendPath, seal);
  std::printf("  receiving runnable's turn %5.1f CPU (of it unsealing %.1f)\n", receivePath,
              unseal);
  std::printf(
      "  sealing   %6.1f = %.1f without the cipher (of it the digest, MD5 over the "
      "body: %.1f alone) + the cipher %.1f\n",
      seal, sealClear, md5, seal - sealClear);
  std::printf("  unsealing %6.1f (the digest again, the cipher, one copy)\n", unseal);
  std::printf(
      "  copying   %6.1f per copy of a frame (the path copies a frame about 5 times: "
      "toBytes, seal, frame block, driver block, unseal)\n",
      memcopy);
  return 0;
}
