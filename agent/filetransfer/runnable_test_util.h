// Test support of the sender and receiver threads: a session of either kind
// whose data connection is one end of a real loopback TCP pair, protected
// with an established security context, and a scripted partner on the other
// end that reads and writes whole protected frames. The partner builds and
// reads message bodies with offsets written out here (the session data
// messages and FTXRECVQ as their layouts give them), not with the code's.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/base/socket.h"
#include "agent/core/ex_socket.h"
#include "agent/filetransfer/receiver.h"
#include "agent/filetransfer/sender.h"
#include "agent/filetransfer/transfer_test_util.h"
#include "agent/protocol/compress/compress.h"
#include "agent/protocol/frame_checker.h"
#include "agent/protocol/gss_test_util.h"
#include "agent/protocol/packet.h"
#include "shared-c/msgtab.h"

namespace ftpeer {

using Bytes = std::vector<std::uint8_t>;

inline void put(Bytes& m, std::size_t at, std::int64_t v, std::size_t width) {
  if (m.size() < at + width) m.resize(at + width, 0);
  for (std::size_t i = 0; i < width; ++i) m[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::int64_t le(const Bytes& m, std::size_t at, std::size_t width) {
  return fttest::le(m, at, width);
}
inline std::string name(const Bytes& m) {
  return m.size() >= 8 ? std::string(m.begin(), m.begin() + 8) : std::string();
}
// A body with its 16-byte header: the name padded to 8, version "01".
inline Bytes body(const std::string& name8, std::size_t size) {
  Bytes m(size, 0);
  for (std::size_t i = 0; i < 8; ++i) m[i] = i < name8.size() ? name8[i] : ' ';
  m[8] = '0';
  m[9] = '1';
  return m;
}

// A frame checker as the agent has one, allowing the session messages.
struct Checker {
  Checker() {
    handle = TCP_Create(kTcpRestricted, 500000);
    const MsgTable table = msgtabDefault();
    char text[kTcpTextSize];
    for (const char* name :
         {"FTXQUIT ", "FTXDATA ", "FTXEND  ", "FTXENDQ ", "FTXRECVQ", "FTXRECV ", "FTXSENDQ"}) {
      EXPECT_EQ(TCP_Allow(handle, name, &table, text), 0) << name;
    }
  }
  ~Checker() { TCP_Free(handle); }
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;
  TcpMsgHandle* handle = nullptr;
};

// The module's sessions get the real sender and receiver, checking frames
// with `checker` (there is no main window in a test).
inline void useRealRunnables(ft::TransferContext& module, Checker& checker) {
  module.newRunnable = [&checker](ft::TransferSession& s) -> ft::SessionRunnable* {
    ft::TransferRunnable* r = s.receiving
                                  ? static_cast<ft::TransferRunnable*>(new ft::ReceiverRunnable(s))
                                  : static_cast<ft::TransferRunnable*>(new ft::SenderRunnable(s));
    r->setFrameChecker(checker.handle);
    return r;
  };
}

// The logon answer a transfer needs: anonymous transfers, the statistic
// and report intervals, and a data connection time-out long enough for a
// test (0 would give a connection up at every check).
inline void setTransferEnvironment(jx7::AgentContext& context, bool useMd5 = false) {
  msg::Builder environment(msg::EXSTRTQ2::kRow);
  environment.setText(msg::EXSTRTQ2::anonymous_ft, "Y");
  environment.setInt(msg::EXSTRTQ2::ft_stat_timer, 30);
  environment.setInt(msg::EXSTRTQ2::ft_report_time, 60);
  environment.setInt(msg::EXSTRTQ2::ft_con_timeout, 600);
  environment.setText(msg::EXSTRTQ2::ft_use_md5, useMd5 ? "Y" : "N");
  environment.setInt(msg::EXSTRTQ2::ft_rst_timer, 3600);
  const auto bytes = environment.bytes();
  std::memset(context.environment, 0, sizeof context.environment);
  std::memcpy(context.environment, bytes.data(),
              std::min(bytes.size(), sizeof context.environment));
}

// One confirmation record of an FTXQUIT: fixed part at 0, parts behind it.
struct Quit {
  std::int32_t fileId = 0;
  char status = 'A';
  std::int64_t filesize = 0;
  std::string name;
  std::int32_t mslId = 0;
  std::string insert;
  std::string restart;  // the restart info as it travels (both slots)
};

// FTXQUIT: 32 bytes, then each record's 48 bytes and its parts (name,
// insert, restart info), positions counted from the body's start.
inline Bytes ftxQuit(std::int32_t id, const std::vector<Quit>& records, std::int32_t flag = 1) {
  Bytes m = body("FTXQUIT", 32);
  put(m, 16, id, 4);
  put(m, 20, static_cast<std::int64_t>(records.size()), 4);
  put(m, 24, flag, 4);
  for (const Quit& q : records) {
    const std::size_t at = m.size();
    m.resize(at + 48, 0);
    put(m, at, q.fileId, 4);
    m[at + 4] = static_cast<std::uint8_t>(q.status);
    put(m, at + 8, q.filesize, 8);
    put(m, at + 24, q.mslId, 4);
    auto part = [&](std::size_t dist, const std::string& value) {
      if (value.empty()) return;
      put(m, at + dist, static_cast<std::int64_t>(m.size()), 4);
      put(m, at + dist + 4, static_cast<std::int64_t>(value.size()), 4);
      m.insert(m.end(), value.begin(), value.end());
    };
    part(16, q.name);
    part(28, q.insert);
    part(36, q.restart);
  }
  return m;
}

inline Bytes ftxRecvq(std::int32_t id, std::int32_t number = 0, const std::string& text = "",
                      std::int16_t svcList = 1) {
  Bytes m = body("FTXRECVQ", 36);
  put(m, 16, id, 4);
  m[20] = 'Y';
  put(m, 22, svcList, 2);
  put(m, 24, number, 4);
  if (!text.empty()) {
    put(m, 28, 36, 4);
    put(m, 32, static_cast<std::int64_t>(text.size()), 4);
    m.insert(m.end(), text.begin(), text.end());
  }
  return m;
}

inline Bytes ftxEndq(std::int32_t id) {
  Bytes m = body("FTXENDQ", 20);
  put(m, 16, id, 4);
  return m;
}

inline Bytes ftxData(std::int32_t id, const std::uint8_t* data, std::size_t n) {
  Bytes m = body("FTXDATA", 20);
  put(m, 16, id, 4);
  m.insert(m.end(), data, data + n);
  return m;
}

inline Bytes ftxEnd(std::int32_t id, std::int32_t number) {
  Bytes m = body("FTXEND", 32);
  put(m, 16, id, 4);
  put(m, 20, number, 4);
  return m;
}

// The records of an FTXQUIT as its layout gives them.
inline std::vector<Quit> quitRecords(const Bytes& m) {
  std::vector<Quit> out;
  const std::int64_t count = le(m, 20, 4);
  std::size_t at = 32;
  for (std::int64_t i = 0; i < count; ++i) {
    Quit q;
    q.fileId = static_cast<std::int32_t>(le(m, at, 4));
    q.status = static_cast<char>(m.at(at + 4));
    q.filesize = le(m, at + 8, 8);
    q.mslId = static_cast<std::int32_t>(le(m, at + 24, 4));
    std::size_t next = at + 48;
    auto part = [&](std::size_t dist) {
      const auto p = static_cast<std::size_t>(le(m, at + dist, 4));
      const auto n = static_cast<std::size_t>(le(m, at + dist + 4, 4));
      if (n == 0) return std::string();
      EXPECT_LE(p + n, m.size());
      EXPECT_EQ(p, next) << "parts follow their record in order";
      next = p + n;
      return std::string(m.begin() + static_cast<std::ptrdiff_t>(p),
                         m.begin() + static_cast<std::ptrdiff_t>(p + n));
    };
    q.name = part(16);
    q.insert = part(28);
    q.restart = part(36);
    out.push_back(q);
    at = next;
  }
  EXPECT_EQ(at, m.size());
  return out;
}

// A control block's entries (5 digits of the total, ':', then entries of
// 5 digits, '-', name, "='", value, "';").
inline std::map<std::string, std::string> controlEntries(const std::string& block) {
  std::map<std::string, std::string> out;
  if (block.size() < 6) return out;
  const std::size_t total = std::stoul(block.substr(0, 5));
  EXPECT_EQ(total, block.size());
  std::size_t at = 6;
  while (at + 6 <= block.size()) {
    const std::size_t n = std::stoul(block.substr(at, 5));
    const std::string entry = block.substr(at, n);
    const std::size_t eq = entry.find("='");
    out[entry.substr(6, eq - 6)] = entry.substr(eq + 2, n - eq - 4);
    at += n;
  }
  return out;
}
inline std::string controlBlock(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string b = "00000:";
  for (const auto& [k, v] : entries) {
    char head[7];
    std::snprintf(head, sizeof head, "%05zu-", k.size() + v.size() + 10);
    b += head + k + "='" + v + "';";
  }
  char total[6];
  std::snprintf(total, sizeof total, "%05zu", b.size());
  b.replace(0, 5, total);
  return b;
}

// One unit of the data stream: its control word and bytes.
struct Unit {
  std::int32_t control;
  std::string bytes;
};

// Decodes a compressed stream (the library's own decoder; the stream format
// is the compression library's, tested there) into its units.
class StreamReader {
 public:
  explicit StreamReader(bool text) : text_(text) { open(); }
  ~StreamReader() { close(); }
  void open() {
    CompressError error{};
    stream_ = dcs4Open(this, 8 | (text_ ? 1 : 0), &StreamReader::write, &error, 0, nullptr, nullptr,
                       nullptr);
    ASSERT_NE(stream_, nullptr) << error.number;
  }
  void close() {
    if (stream_ == nullptr) return;
    CompressError error{};
    dcsClose(stream_, &error);
    stream_ = nullptr;
  }
  // A new stream begins after a sync unit.
  void feed(const std::uint8_t* data, std::size_t n) {
    if (stream_ == nullptr) open();
    CompressError error{};
    ASSERT_EQ(dcsWrite(stream_, data, static_cast<std::int32_t>(n), &error), 0) << error.text;
    if (!units.empty() && (units.back().control & 0xFF) == 3 && synced_ < units.size()) {
      synced_ = units.size();
      close();
    }
  }
  std::vector<Unit> units;

 private:
  static void write(void* user, const std::uint8_t* data, std::int32_t length, std::int32_t,
                    std::int32_t control, CompressError*) {
    auto* self = static_cast<StreamReader*>(user);
    self->units.push_back({control, std::string(reinterpret_cast<const char*>(data),
                                                static_cast<std::size_t>(length))});
  }
  bool text_;
  DecompressStream* stream_ = nullptr;
  std::size_t synced_ = 0;
};

// A compressed stream of the given units, as a sender would make it.
inline Bytes compressUnits(const std::vector<Unit>& units, bool text, bool compress) {
  struct Source {
    const std::vector<Unit>* units;
    std::size_t next = 0;
  } source{&units};
  auto read = [](void* user, std::uint8_t* buffer, std::int32_t size, std::int32_t, std::int32_t*,
                 std::int32_t* control, CompressError*) -> std::int32_t {
    auto* s = static_cast<Source*>(user);
    if (s->next >= s->units->size()) return -1;
    const Unit& u = (*s->units)[s->next++];
    EXPECT_LE(u.bytes.size(), static_cast<std::size_t>(size));
    std::memcpy(buffer, u.bytes.data(), u.bytes.size());
    *control = u.control;
    return static_cast<std::int32_t>(u.bytes.size());
  };
  CompressError error{};
  CompressParams params{};
  CompressStream* cs = cs4Open(&source, compress ? 256 : 0, text ? 9 : 8, read, nullptr, nullptr,
                               &params, nullptr, &error, 0, nullptr, nullptr, nullptr);
  EXPECT_NE(cs, nullptr) << error.number;
  Bytes out;
  if (cs == nullptr) return out;
  std::uint8_t buffer[32236];
  for (;;) {
    const std::int32_t n = csRead(cs, buffer, sizeof buffer, &error);
    EXPECT_EQ(error.number, 0);
    if (n <= 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  csClose(cs);
  return out;
}

// The scripted partner: the test's end of a loopback pair, with the
// accepting security context. The session's end is attached to its data
// connection (non-blocking, state 'F', the initiating context).
class Partner {
 public:
  explicit Partner(ft::TransferSession& session, const std::string& partnerName = "PARTNER") {
    gsstest::KeySource::install();
    pair_.establish();
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int agentSide = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    ::fcntl(agentSide, F_SETFL, ::fcntl(agentSide, F_GETFL) | O_NONBLOCK);
    jx7::ClientConnection& c = *session.connection();
    c.attachSocket(sys::socketDescriptor(agentSide));
    c.name = tstring(partnerName.c_str());
    c.transferId = session.ftId();
    c.state = 'F';
    c.gssContext = std::move(pair_.initiator);
    c.driver = &session.module().driver();
  }
  ~Partner() {
    if (fd >= 0) ::close(fd);
  }

  // The next message's body (host layout), or nullopt when none came in
  // `ms` milliseconds or the connection ended.
  std::optional<Bytes> receive(int ms = 20000) {
    std::string header;
    if (!readExact(header, 48, ms)) return std::nullopt;
    const std::size_t total = std::stoul(header.substr(0, 8));
    std::string sealed;
    if (total < 48 || !readExact(sealed, total - 48, ms)) return std::nullopt;
    const GSSBuffer plain = pair_.acceptor.unwrap(sealed.data(), sealed.size());
    Bytes frame(header.begin(), header.end());
    frame.insert(frame.end(), plain.bytes(), plain.bytes() + plain.length());
    jx7::PacketHeader(frame.data()).setLength(static_cast<std::uint32_t>(frame.size()));
    jx7::LogicalPacket packet;
    jx7::PhysicalPacket::parseInternal(packet, frame.data(), frame.size(),
                                       &jx7::AgentContext::instance()->conversion);
    senderName = packet.getCallBackServerName().c_str();
    return Bytes(packet.contentBytes(), packet.contentBytes() + packet.contentSize());
  }
  // The next message whose name is not `skip` (FTXQUIT, FTXDATA ...).
  std::optional<Bytes> receiveName(const std::string& wanted, int ms = 20000) {
    for (;;) {
      auto m = receive(ms);
      if (!m) return m;
      if (name(*m) == wanted) return m;
      others.push_back(*m);
    }
  }

  void send(Bytes content) {
    jx7::LogicalPacket packet;
    packet.setByteContent(content.data(), content.size(), false);
    packet.setServerName("AGENT1");
    packet.setCallBackServerName("PARTNER");
    packet.setRoutineName("JXFTXEX");
    packet.setCallBackRoutineName("JXFTXEX");
    jx7::AgentContext* context = jx7::AgentContext::instance();
    packet.getContent().adaptForNetwork(&context->conversion);
    Bytes plain(packet.getLength() + 64);
    const std::size_t n = packet.toBytes(plain.data(), plain.size(), &context->conversion);
    const GSSBuffer sealed = pair_.acceptor.wrap(plain.data() + 48, n - 48, 3);
    Bytes frame(48 + sealed.length());
    std::memcpy(frame.data() + 48, sealed.bytes(), sealed.length());
    jx7::fillTcpHeader(frame.data(), sealed.length());
    writeAll(frame.data(), frame.size());
  }
  void writeAll(const std::uint8_t* data, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      const ssize_t k = ::send(fd, data + done, n - done, MSG_NOSIGNAL);
      if (k <= 0) {
        ADD_FAILURE() << "send to the agent failed";
        return;
      }
      done += static_cast<std::size_t>(k);
    }
  }
  // Resets the connection (RST, no FIN) and waits until the agent's end
  // has seen it.
  void reset(ft::TransferSession& session) {
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
    fd = -1;
    pollfd p{static_cast<int>(session.connection()->channel.handle), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 20000), 1);
  }
  // True when the agent closed its end (a read gives 0) within `ms`.
  bool closedByAgent(int ms = 20000) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, ms) != 1) return false;
      std::uint8_t b[4096];
      const ssize_t k = ::recv(fd, b, sizeof b, 0);
      if (k <= 0) return true;
    }
  }

  int fd = -1;
  std::string senderName;
  std::vector<Bytes> others;

 private:
  bool readExact(std::string& out, std::size_t n, int ms) {
    out.clear();
    while (out.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, ms) != 1) return false;
      char b[65536];
      const ssize_t k = ::recv(fd, b, std::min(sizeof b, n - out.size()), 0);
      if (k <= 0) return false;
      out.append(b, static_cast<std::size_t>(k));
    }
    return true;
  }
  gsstest::Pair pair_;
};

// Joins two sessions' data connections: a loopback pair, both ends bound,
// the sender initiating the security context, the receiver accepting.
class Link {
 public:
  Link(ft::TransferSession& sender, ft::TransferSession& receiver) {
    gsstest::KeySource::install();
    pair_.establish();
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const int a = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(a, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int b = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    attach(sender, a, std::move(pair_.initiator));
    attach(receiver, b, std::move(pair_.acceptor));
  }

 private:
  static void attach(ft::TransferSession& s, int fd, GSSContext context) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    jx7::ClientConnection& c = *s.connection();
    c.attachSocket(sys::socketDescriptor(fd));
    c.name = "PARTNER";
    c.transferId = s.ftId();
    c.state = 'F';
    c.gssContext = std::move(context);
    c.driver = &s.module().driver();
  }
  gsstest::Pair pair_;
};

// True when the session's thread ended within `ms`.
inline bool ended(ft::TransferSession& s, int ms) {
  try {
    s.thread().join(ms);
    return true;
  } catch (const sys::TimeoutException&) {
    return false;
  }
}

// The names of the temporary files ("*.tmp") a receiver left in `dir`.
inline std::vector<std::string> tempNames(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0) out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

}  // namespace ftpeer
