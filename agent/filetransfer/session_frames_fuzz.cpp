// Fuzz target of what a partner sends a transfer session's thread: the
// frames its loop checks, unseals and parses (TransferRunnable::checkEvent),
// the bytes carried over when a link is taken over (bindConnection), the
// receiver's handling of FTXDATA, FTXEND and FTXSENDQ, and the sender's of
// FTXRECVQ, FTXQUIT (confirmPackets) and FTXENDQ.
//
// The first byte chooses the session and the request: bit 0 sending (else
// receiving), bit 1 text, bit 2 compress "1", bits 3-4 the window, bit 5
// erase "Y", bit 6 abort_on_error "Y", bit 7 the partner first accepts
// (a sending session's FTXRECVQ 0). The second byte is how many of the
// frames that follow come in the bytes carried over at the take-over; the
// rest over the connection. Then frames, each "<kind><length, 2 bytes
// little-endian><bytes>"; the kind's low 3 bits: 0 FTXDATA with the bytes
// as its payload, 1 FTXDATA of the stream units the bytes give ("<control
// byte><length, 2 bytes little-endian><bytes>", compressed here; 0x80 ends a
// line), 2 FTXEND, 3 FTXQUIT, 4 by the
// kind's next bits FTXRECVQ, FTXENDQ or FTXSENDQ (2-4: the bytes follow the
// transfer id), 5 a whole message (name included), all sealed with the
// partner's context; 6 the bytes as they are (a frame header and whatever
// follows), 7 the bytes sealed as a frame's body (routing header and all).
//
// The partner then ends the transfer as it would (FTXEND to a receiving
// session, which answers FTXENDQ; FTXENDQ to a sending one), reads what
// the session sent until its FTXENDQ or the end, closes and joins the
// thread. The agent runs in the sandbox (fuzz_sandbox.h): the files a
// receiving session writes land as "nobody" in private directories.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/core/agent_context.h"
#include "agent/core/ex_socket.h"
#include "agent/filetransfer/partner_links.h"
#include "agent/filetransfer/receiver.h"
#include "agent/filetransfer/sender.h"
#include "agent/filetransfer/transfer_context.h"
#include "agent/filetransfer/transfer_session.h"
#include "agent/protocol/compress/compress.h"
#include "agent/protocol/frame_checker.h"
#include "agent/protocol/gss.h"
#include "agent/protocol/gss_context.h"
#include "agent/protocol/packet.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"
#include "shared-c/msgtab.h"
#include "tests/support/fuzz_agent.h"

namespace session_frames_fuzz {

using Bytes = std::vector<std::uint8_t>;
constexpr std::int32_t kId = 4242;

void check(bool condition) {
  if (!condition) std::abort();
}

void put(Bytes& m, std::size_t at, std::int64_t v, std::size_t width) {
  if (m.size() < at + width) m.resize(at + width, 0);
  for (std::size_t i = 0; i < width; ++i) m[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The 16-byte header ("01"), then the transfer id, then `rest`.
Bytes message(const char* name8, const std::uint8_t* rest, std::size_t n) {
  Bytes m(20, 0);
  std::memcpy(m.data(), name8, 8);
  m[8] = '0';
  m[9] = '1';
  put(m, 16, kId, 4);
  m.insert(m.end(), rest, rest + n);
  return m;
}

// --- the security layer: both ends of an established context ---------------

const unsigned char kKey[kGssKeySize] = {0x21, 0x43, 0x65, 0x87, 0xa9, 0xcb, 0xed, 0x0f};

struct Keys {
  Keys() {
    gss_callbacks table;
    table.machineKey = [](const char*, OM_uint32, unsigned char* key, std::size_t* length) {
      std::memcpy(key, kKey, kGssKeySize);
      *length = kGssKeySize;
      return 0;
    };
    table.getNewSessionKey = [](unsigned char* key, std::size_t length) {
      for (std::size_t i = 0; i < length; ++i) key[i] = static_cast<unsigned char>(0x5a + i);
      return 0;
    };
    table.pluginName = [](const char*, unsigned char*, std::size_t, const gss_name_rec*) {
      return 0;
    };
    table.checkPiHash = [](const char*, const unsigned char*, std::size_t) { return 0; };
    table.piHash = [](const char*, const unsigned char*, unsigned char*, std::size_t) { return 0; };
    const unsigned char version[4] = {1, 0, 0, 0};
    check(gss_setCallbacks(&table, version) == 0);
    GSSContext::importName(&agentName, "AGENT");
    GSSContext::importName(&partnerName, "PARTNER");
  }
  gss_name_t agentName = nullptr;
  gss_name_t partnerName = nullptr;
};

struct Pair {
  GSSContext session;  // initiator, the session's end
  GSSContext partner;  // acceptor, the fuzzer's end
  explicit Pair(const Keys& keys) {
    GSSContext::acquireCredential(&session.credential(), keys.agentName, GSS_JX7_MECHANISM);
    GSSContext::acquireCredential(&partner.credential(), keys.partnerName, GSS_JX7_MECHANISM);
    const GSSBuffer token = session.initSecContext(nullptr, 0, keys.agentName);
    const GSSBuffer reply = partner.acceptSecContext(token.bytes(), token.length());
    session.initSecContext(reply.bytes(), reply.length());
    session.setQualityOfProtection(3);
    partner.setQualityOfProtection(3);
  }
};

// --- frames ---------------------------------------------------------------------

Bytes frameOf(const std::uint8_t* body, std::size_t n) {
  Bytes frame(jx7::kFrameHeaderSize + n);
  std::memcpy(frame.data() + jx7::kFrameHeaderSize, body, n);
  jx7::fillTcpHeader(frame.data(), n);
  return frame;
}

// The plain frame of a message as the partner's agent routes it.
Bytes plainFrame(const Bytes& content) {
  jx7::LogicalPacket packet;
  packet.setByteContent(content.data(), content.size(), false);
  packet.setServerName("FUZZAGENT");
  packet.setCallBackServerName("PARTNER");
  packet.setRoutineName("JXFTXEX");
  packet.setCallBackRoutineName("JXFTXEX");
  jx7::AgentContext* agent = jx7::AgentContext::instance();
  try {
    packet.getContent().adaptForNetwork(&agent->conversion);
  } catch (const RuntimeException&) {
    // A message the table refuses travels as it is.
  }
  Bytes plain(packet.getLength() + 64);
  plain.resize(packet.toBytes(plain.data(), plain.size(), &agent->conversion));
  return plain;
}

Bytes sealed(GSSContext& partner, const std::uint8_t* body, std::size_t n) {
  if (n == 0) return {};  // nothing to seal: no frame
  const GSSBuffer s = partner.wrap(body, n, 3);
  return frameOf(s.bytes(), s.length());
}

Bytes sealedMessage(GSSContext& partner, const Bytes& content) {
  const Bytes plain = plainFrame(content);
  if (plain.size() <= jx7::kFrameHeaderSize) return {};
  return sealed(partner, plain.data() + jx7::kFrameHeaderSize,
                plain.size() - jx7::kFrameHeaderSize);
}

// The stream units the bytes give, compressed as a sender would.
Bytes compressUnits(const std::uint8_t* data, std::size_t n, bool text, bool compress) {
  struct Source {
    const std::uint8_t* data;
    std::size_t n;
    std::size_t at = 0;
  } source{data, n};
  auto read = [](void* user, std::uint8_t* buffer, std::int32_t size, std::int32_t, std::int32_t*,
                 std::int32_t* control, CompressError*) -> std::int32_t {
    auto* s = static_cast<Source*>(user);
    if (s->at + 3 > s->n) return -1;
    const std::uint8_t word = s->data[s->at];
    std::size_t length = s->data[s->at + 1] | s->data[s->at + 2] << 8;
    s->at += 3;
    length = std::min({length, s->n - s->at, static_cast<std::size_t>(size)});
    std::memcpy(buffer, s->data + s->at, length);
    s->at += length;
    *control = word == 0x80 ? 0x100 : word & 0x0F;
    return static_cast<std::int32_t>(length);
  };
  CompressError error{};
  CompressParams params{};
  CompressStream* cs = cs4Open(&source, compress ? 256 : 0, text ? 9 : 8, read, nullptr, nullptr,
                               &params, nullptr, &error, 0, nullptr, nullptr, nullptr);
  Bytes out;
  if (cs == nullptr) return out;
  std::uint8_t buffer[32236];
  for (;;) {
    const std::int32_t k = csRead(cs, buffer, sizeof buffer, &error);
    if (k <= 0 || error.number != 0) break;
    out.insert(out.end(), buffer, buffer + k);
  }
  csClose(cs);
  return out;
}

// --- the request ------------------------------------------------------------------

// FTXSEND or FTXRECV written from the record's layout: header, FTXSNDRCV at
// 16, the parts behind the 784 fixed bytes.
Bytes request(std::uint8_t mode, const std::string& dir) {
  const bool sending = (mode & 1) != 0;
  Bytes m(784, 0);
  std::memcpy(m.data(), sending ? "FTXSEND 01" : "FTXRECV 01", 10);
  put(m, 16, kId, 4);
  for (std::size_t at : {40u, 304u, 568u, 612u, 644u}) m[at] = ' ';
  std::memcpy(m.data() + 568, "PARTNER", 7);
  m[604] = (mode & 2) != 0 ? 'T' : 'B';
  m[605] = 'Y';
  m[606] = (mode & 32) != 0 ? 'Y' : 'N';
  m[607] = 'Y';
  m[608] = (mode & 4) != 0 ? '1' : '0';
  m[609] = '0';
  m[610] = 'Y';
  m[611] = 'N';
  std::memcpy(m.data() + 612, "PARTNER", 7);
  m[644] = '1';
  put(m, 708, 5555, 4);
  static const std::int32_t windows[4][2] = {{1, 1}, {4, 2}, {16, 4}, {3, 5}};
  put(m, 716, windows[(mode >> 3) & 3][0], 4);
  put(m, 720, windows[(mode >> 3) & 3][1], 4);
  m[758] = (mode & 64) != 0 ? 'Y' : 'N';
  m[759] = 'Y';
  m[760] = 1;
  auto part = [&](std::size_t dist, const std::string& value) {
    put(m, dist, static_cast<std::int64_t>(m.size()), 4);
    put(m, dist + 4, static_cast<std::int64_t>(value.size()), 4);
    m.insert(m.end(), value.begin(), value.end());
  };
  part(24, sending ? dir + "/src/*" : "/src/*");
  part(32, dir + "/dst/*");
  part(740, std::string(64, 'g'));
  part(748, "2=#nl=lf#");
  return m;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// --- the partner's end ------------------------------------------------------------

void writeAll(int fd, const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t k = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (k <= 0) return;  // the session closed its end
    done += static_cast<std::size_t>(k);
  }
}

// Reads and unseals what the session sends until it closes its end.
void readUntilClosed(int fd, GSSContext& partner) {
  Bytes input;
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t k = ::recv(fd, buffer, sizeof buffer, 0);
    if (k <= 0) return;
    input.insert(input.end(), buffer, buffer + k);
    while (input.size() >= jx7::kFrameHeaderSize) {
      const std::size_t total = jx7::PacketHeader::check(input.data(), input.size());
      check(total >= jx7::kFrameHeaderSize);
      if (input.size() < total) break;
      // Every frame the session sends is sealed for its partner.
      partner.unwrap(input.data() + jx7::kFrameHeaderSize, total - jx7::kFrameHeaderSize);
      input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(total));
    }
  }
}

struct Harness {
  Harness()
      : agent("session_frames_fuzz", {.sandbox = true, .workers = false, .anonymousFiles = true}) {
    jx7::AgentContext* context = jx7::AgentContext::instance();
    msg::Builder environment(msg::EXSTRTQ2::kRow);
    environment.setText(msg::EXSTRTQ2::anonymous_ft, "Y");
    environment.setInt(msg::EXSTRTQ2::ft_stat_timer, 30);
    environment.setInt(msg::EXSTRTQ2::ft_report_time, 60);
    environment.setInt(msg::EXSTRTQ2::ft_con_timeout, 3600);
    environment.setInt(msg::EXSTRTQ2::ft_rst_timer, 3600);
    const auto bytes = environment.bytes();
    context->setEnvironment(bytes.data(), bytes.size());
    context->tempPath = tstring((agent.dir + "/temp").c_str());
    checker = TCP_Create(kTcpRestricted, 500000);
    const MsgTable table = msgtabDefault();
    char text[kTcpTextSize];
    for (const char* name :
         {"FTXQUIT ", "FTXDATA ", "FTXEND  ", "FTXENDQ ", "FTXRECVQ", "FTXRECV ", "FTXSENDQ"}) {
      check(TCP_Allow(checker, name, &table, text) == 0);
    }
  }
  jxtest::FuzzAgent agent;
  Keys keys;
  TcpMsgHandle* checker = nullptr;
};

}  // namespace session_frames_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace session_frames_fuzz;
  if (size < 2 || size > 1 << 17) return 0;
  static Harness harness;
  const std::uint8_t mode = data[0];
  const bool sending = (mode & 1) != 0;
  const bool text = (mode & 2) != 0;
  const std::string& dir = harness.agent.dir;
  std::filesystem::remove_all(dir + "/src");
  std::filesystem::remove_all(dir + "/dst");
  std::filesystem::remove_all(dir + "/temp");
  std::filesystem::create_directories(dir + "/src/sub");
  std::filesystem::create_directories(dir + "/dst");
  std::filesystem::create_directories(dir + "/temp");
  writeFile(dir + "/src/a.txt", "line one\nline two\r\n\nlast");
  writeFile(dir + "/src/b.bin", std::string(3000, '\x7f'));
  writeFile(dir + "/src/sub/c.txt", "c\n");

  ft::TransferContext engine;
  TcpMsgHandle* checker = harness.checker;
  engine.newRunnable = [checker](ft::TransferSession& s) -> ft::SessionRunnable* {
    ft::TransferRunnable* r = s.receiving
                                  ? static_cast<ft::TransferRunnable*>(new ft::ReceiverRunnable(s))
                                  : static_cast<ft::TransferRunnable*>(new ft::SenderRunnable(s));
    r->setFrameChecker(checker);
    return r;
  };
  auto session = std::make_unique<ft::TransferSession>(engine);
  Bytes req = request(mode, dir);
  try {
    if (sending) {
      session->openSend(req);
      session->setSavedRequest(req);
    } else {
      session->openReceive(req);
    }
  } catch (...) {
    std::abort();
  }

  Pair pair(harness.keys);
  // The partner's frames: those carried over at the take-over first.
  std::vector<Bytes> frames;
  if (sending && (mode & 0x80) != 0) {
    const Bytes accept = {'Y', 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    frames.push_back(
        sealedMessage(pair.partner, message("FTXRECVQ", accept.data(), accept.size())));
  }
  std::size_t at = 2;
  while (at + 3 <= size) {
    const std::uint8_t kind = data[at];
    const std::size_t length =
        std::min<std::size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
    const std::uint8_t* bytes = data + at + 3;
    at += 3 + length;
    switch (kind & 7) {
      case 0:
        frames.push_back(sealedMessage(pair.partner, message("FTXDATA ", bytes, length)));
        break;
      case 1: {
        const Bytes stream = compressUnits(bytes, length, text, (mode & 4) != 0);
        for (std::size_t from = 0; from < stream.size(); from += 32236) {
          const std::size_t n = std::min<std::size_t>(32236, stream.size() - from);
          frames.push_back(
              sealedMessage(pair.partner, message("FTXDATA ", stream.data() + from, n)));
        }
        break;
      }
      case 2:
        frames.push_back(sealedMessage(pair.partner, message("FTXEND  ", bytes, length)));
        break;
      case 3:
        frames.push_back(sealedMessage(pair.partner, message("FTXQUIT ", bytes, length)));
        break;
      case 4: {
        static const char* const names[] = {"FTXRECVQ", "FTXENDQ ", "FTXSENDQ"};
        frames.push_back(
            sealedMessage(pair.partner, message(names[((kind >> 3) & 3) % 3], bytes, length)));
        break;
      }
      case 5:
        frames.push_back(sealedMessage(pair.partner, Bytes(bytes, bytes + length)));
        break;
      case 6:
        frames.emplace_back(bytes, bytes + length);
        break;
      default:
        frames.push_back(sealed(pair.partner, bytes, length));
        break;
    }
  }
  // The partner's end of the transfer.
  if (sending) {
    frames.push_back(sealedMessage(pair.partner, message("FTXENDQ ", nullptr, 0)));
  } else {
    const Bytes end(16, 0);
    frames.push_back(sealedMessage(pair.partner, message("FTXEND  ", end.data(), end.size())));
  }

  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  const std::size_t carried = std::min<std::size_t>(data[1], frames.size());
  Bytes unread;
  for (std::size_t i = 0; i < carried; ++i)
    unread.insert(unread.end(), frames[i].begin(), frames[i].end());
  ft::bindConnection(*session, fds[0], std::move(pair.session), "PARTNER", std::move(unread), {});
  session->start();
  for (std::size_t i = carried; i < frames.size(); ++i) writeAll(fds[1], frames[i]);
  // The partner has said all: whatever state the frames left the session in,
  // the end of the stream must end it (a session that waits for more would
  // hang here).
  ::shutdown(fds[1], SHUT_WR);
  readUntilClosed(fds[1], pair.partner);
  ::shutdown(fds[1], SHUT_RDWR);
  ::close(fds[1]);
  check(session->close(3600));
  session.reset();
  engine.ftxClose();
  jxtest::FuzzAgent::dropQueued();
  return 0;
}
