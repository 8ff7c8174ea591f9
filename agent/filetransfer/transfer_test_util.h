// Test support of the transfer module and its sessions: FTXSEND/FTXRECV
// requests written from the record's layout (offsets written out here, the
// variable parts behind the 784 fixed bytes), an engine on an agent context
// whose temporary directory is the test's, a session body that a test holds
// and releases, and partner links that record what the engine asks of them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/core/message_context.h"
#include "agent/filetransfer/store_test_util.h"
#include "agent/filetransfer/transfer_context.h"
#include "agent/filetransfer/transfer_session.h"
#include "shared-c/msg_fields.h"

namespace fttx {

inline void put(std::vector<std::uint8_t>& m, std::size_t at, std::int64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) m[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void text(std::vector<std::uint8_t>& m, std::size_t at, const std::string& t,
                 std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) m[at + i] = i < t.size() ? t[i] : ' ';
}

// An FTXSEND or FTXRECV: the 16-byte header, FTXSNDRCV at 16, the parts.
struct Request {
  std::string name = "FTXSEND";
  std::int32_t id = 1000;
  std::int16_t headerA = 7;
  std::int32_t headerB = 99;
  std::string srcFile = "/data/file.txt";
  std::string dstFile = "/target/file.txt";
  std::string srcLogin;
  std::string dstLogin;
  std::string dstHost = "PARTNER";
  std::string connectName = "PARTNER";
  std::string connectIp = "127.0.0.1";
  std::int32_t port = 5555;
  char type = 'B';
  char wildcard = 'N';
  char restart = '0';
  std::string srcCode;
  std::string dstCode;
  std::string gss = std::string(200, 'g');
  std::string rest;
  std::string srcPassword;
  std::string dstPassword;
  std::int16_t svcList = 0;
  std::int8_t subdirstruct = 0;

  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> m(784, 0);
    text(m, 0, name, 8);
    text(m, 8, "01", 2);
    put(m, 10, headerA, 2);
    put(m, 12, headerB, 4);
    put(m, 16, id, 4);
    text(m, 40, srcLogin, 200);
    text(m, 304, dstLogin, 200);
    text(m, 568, dstHost, 32);
    m[604] = static_cast<std::uint8_t>(type);
    m[605] = 'N';
    m[606] = 'N';
    m[607] = 'N';
    m[608] = '0';
    m[609] = static_cast<std::uint8_t>(restart);
    m[610] = static_cast<std::uint8_t>(wildcard);
    m[611] = 'N';
    text(m, 612, connectName, 32);
    text(m, 644, connectIp, 64);
    put(m, 708, port, 4);
    put(m, 716, 4, 4);
    put(m, 720, 2, 4);
    put(m, 756, svcList, 2);
    m[758] = 'N';
    m[759] = 'N';
    m[760] = static_cast<std::uint8_t>(subdirstruct);
    auto part = [&](std::size_t dist, const std::string& value) {
      if (value.empty()) return;
      put(m, dist, static_cast<std::int64_t>(m.size()), 4);
      put(m, dist + 4, static_cast<std::int64_t>(value.size()), 4);
      m.insert(m.end(), value.begin(), value.end());
    };
    part(24, srcFile);
    part(32, dstFile);
    part(724, srcCode);
    part(732, dstCode);
    part(740, gss);
    part(748, rest);
    part(768, srcPassword);
    part(776, dstPassword);
    return m;
  }
};

// The fields of FTXSNDRCV as a reader of the layout finds them.
inline std::int64_t field(const std::vector<std::uint8_t>& m, std::size_t at, std::size_t width) {
  return fttest::le(m, at, width);
}

// A 16-byte request of another name with one or two ints behind the header.
inline std::vector<std::uint8_t> small(const std::string& name, std::int32_t id,
                                       std::int32_t second = 0, std::int32_t third = 0,
                                       std::size_t size = 24) {
  std::vector<std::uint8_t> m(size, 0);
  text(m, 0, name, 8);
  text(m, 8, "01", 2);
  put(m, 10, 7, 2);
  put(m, 12, 99, 4);
  put(m, 16, id, 4);
  if (size >= 24) put(m, 20, second, 4);
  if (size >= 28) put(m, 24, third, 4);
  return m;
}

// The server's cipher of a password for key id `id`, made with OpenSSL's
// command line: ten digits of the length, then the AES-256-ECB blocks under
// the id's 32-digit text.
inline std::string serverCipher(const std::string& plain, std::int32_t id) {
  char key[33];
  std::snprintf(key, sizeof key, "%032d", id);
  std::string hexKey;
  for (char c : std::string(key)) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", static_cast<unsigned char>(c));
    hexKey += h;
  }
  jxtest::TempDir dir;
  std::string padded = plain;
  padded.resize((plain.size() + 15) / 16 * 16, '\0');
  jxtest::writeFile(dir.file("in"), padded);
  const std::string command = "openssl enc -aes-256-ecb -nopad -K " + hexKey + " -in " +
                              dir.file("in") + " -out " + dir.file("out");
  EXPECT_EQ(std::system(command.c_str()), 0);
  const std::string cipher = jxtest::readFile(dir.file("out"));
  char digits[11];
  std::snprintf(digits, sizeof digits, "%010zu", cipher.size());
  return digits + cipher;
}

// A session body that holds where the test says (before its logon, then in
// its loop) and records what it did.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  std::set<std::int32_t> holdLogon;  // ids held before their logon
  std::vector<std::string> events;
  std::string path;
  bool impersonated = false;

  void hold(std::int32_t id) {
    std::lock_guard<std::mutex> g(lock);
    holdLogon.insert(id);
  }
  void note(const std::string& event) {
    {
      std::lock_guard<std::mutex> g(lock);
      events.push_back(event);
    }
    changed.notify_all();
  }
  bool waitFor(const std::string& event) {
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, std::chrono::seconds(20), [&] {
      return std::find(events.begin(), events.end(), event) != events.end();
    });
  }
};

class GateRunnable : public ft::SessionRunnable {
 public:
  GateRunnable(ft::TransferSession& session, Gate& gate) : SessionRunnable(session), gate_(gate) {}

 protected:
  unsigned int work() override {
    ft::TransferSession& s = session();
    for (;;) {
      std::unique_lock<std::mutex> g(gate_.lock);
      if (gate_.holdLogon.count(s.ftId()) == 0) break;
      g.unlock();
      gate_.note("held " + std::to_string(s.ftId()));
      if (waitStop(-1)) {
        gate_.note("stopped before logon " + std::to_string(s.ftId()));
        return 0;
      }
    }
    try {
      s.logonUser();
    } catch (const jx7::JXException& e) {
      gate_.note("refused " + std::to_string(e.code()));
      s.refuse(e.code(), e.text());
      return 1;
    }
    {
      std::lock_guard<std::mutex> g(gate_.lock);
      gate_.path = s.path();
      gate_.impersonated = s.impersonates();
    }
    if (!s.receiving) {
      const tstring path =
          ft::StatusStore::buildPath(jx7::AgentContext::instance()->tempPath, s.ftId());
      s.statusStore().open(path, s, true, false);
      s.setState('R', 0, nullptr);
    }
    gate_.note("running " + std::to_string(s.ftId()));
    while (!waitStop(-1)) {
    }
    gate_.note("stopped " + std::to_string(s.ftId()));
    return 0;
  }

 private:
  Gate& gate_;
};

// Partner links that start a sending session at once (as the stand-in
// does) and take over nothing unless told.
class FakeLinks : public ft::PartnerLinks {
 public:
  bool connect(ft::TransferSession& session, int reverseMark) override {
    ++connects;
    lastReverseMark = reverseMark;
    if (!startSessions) return connectResult;
    session.start();
    return true;
  }
  bool detach(ft::TransferSession&, const tstring&) override {
    ++detaches;
    return detachResult;
  }
  int connects = 0;
  int detaches = 0;
  int lastReverseMark = -1;
  bool startSessions = true;
  bool connectResult = true;
  bool detachResult = false;
};

// An engine on an agent context of the test's own: requests come from the
// server's module on the CP link; replies are read from the output area.
class Engine : public fttest::StoreContext {
 public:
  explicit Engine(bool anonymous = true) {
    context->agentName = "AGENT1";
    context->logon = !anonymous;
    msg::Builder environment(msg::EXSTRTQ2::kRow);
    environment.setText(msg::EXSTRTQ2::anonymous_ft, anonymous ? "Y" : "N");
    environment.setInt(msg::EXSTRTQ2::ft_stat_timer, 30);
    environment.setInt(msg::EXSTRTQ2::ft_report_time, 60);
    const auto bytes = environment.bytes();
    std::memset(context->environment, 0, sizeof context->environment);
    std::memcpy(context->environment, bytes.data(),
                std::min(bytes.size(), sizeof context->environment));
    module.links = &links;
    module.linkTrusted = [this] { return trusted; };
    module.deliveringLink = [this] { return delivering; };
    module.newRunnable = [this](ft::TransferSession& s) -> ft::SessionRunnable* {
      return new GateRunnable(s, gate);
    };
  }
  ~Engine() { module.ftxClose(); }

  // Dispatches a request; the reply's bytes (empty: none).
  std::vector<std::uint8_t> dispatch(std::vector<std::uint8_t> request) {
    last = jx7::MessageContext{};
    jx7::setMessageReceiver(last, "AGENT1", "JXFTXEX", 0);
    jx7::setMessageSender(last, "CP1", "JPEXEC_R", 42);
    last.inputLength = static_cast<std::int32_t>(request.size());
    output.assign(32768, 0xEE);
    const int n = module.ftxExec(last, {static_cast<std::int32_t>(request.size()), request.data()},
                                 {static_cast<std::int32_t>(output.size()), output.data()});
    lastRequest = request;
    if (n <= 0) return {};
    return {output.begin(), output.begin() + n};
  }

  ft::TransferContext module;
  FakeLinks links;
  Gate gate;
  bool trusted = true;
  jx7::LinkId delivering{1, 1};  // the link the requests come by
  jx7::MessageContext last;
  std::vector<std::uint8_t> output;
  std::vector<std::uint8_t> lastRequest;
};

inline std::string asString(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t n) {
  return std::string(b.begin() + static_cast<std::ptrdiff_t>(at),
                     b.begin() + static_cast<std::ptrdiff_t>(at + n));
}

}  // namespace fttx
