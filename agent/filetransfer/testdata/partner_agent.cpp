// jxagent with stand-in sender and receiver threads for the partner links'
// end-to-end test (partner_links_e2e_test.py): the real module, links and
// session loop (ft::TransferRunnable), but no files. The sender hands the
// request to the partner (FTXRECV), then sends FTXDATA frames that the
// receiver echoes back, ends with FTXEND / FTXENDQ and reports FTXSENDQ:
// to the server, or in reverse mode over the data connection, where the
// receiver forwards it once (takePendingSendQuitInfo). Each side logs what
// it saw as trace lines "Stand-in ..." for the test to wait on.
//
// [TEST] StandInFrames (default 8) sets how many FTXDATA frames go out;
// StandInPayload (default 1000) their size; a transfer whose id is
// StandInHold makes its sender wait after FTXRECVQ until its stop.
#include <cstring>
#include <string>
#include <vector>

#include "agent/base/crash_log.h"
#include "agent/base/logger.h"
#include "agent/core/agent_context.h"
#include "agent/core/jxex_app.h"
#include "agent/core/module.h"
#include "agent/filetransfer/session_messages.h"
#include "agent/filetransfer/status_store.h"
#include "agent/filetransfer/store_session.h"
#include "agent/filetransfer/transfer_context.h"
#include "agent/filetransfer/transfer_runnable.h"
#include "agent/protocol/packet.h"
#include "platform/event_loop.h"

namespace {

int testSetting(const char* key, int fallback) {
  const jx7::AgentContext* agent = jx7::AgentContext::instance();
  return agent != nullptr ? static_cast<int>(agent->ini.getSection("TEST").getInt(key, fallback))
                          : fallback;
}

std::string nameOf(const jx7::LogicalPacket& packet) {
  const auto content = const_cast<jx7::LogicalPacket&>(packet).getContent();
  if (content.length < 8) return std::string();
  return std::string(reinterpret_cast<const char*>(content.data), 8);
}

std::vector<std::uint8_t> contentOf(jx7::LogicalPacket& packet) {
  const auto content = packet.getContent();
  return {content.data, content.data + content.length};
}

void put32(std::vector<std::uint8_t>& m, std::size_t at, std::int32_t v) {
  std::memcpy(m.data() + at, &v, 4);
}
std::int32_t get32(const std::vector<std::uint8_t>& m, std::size_t at) {
  std::int32_t v = 0;
  if (at + 4 <= m.size()) std::memcpy(&v, m.data() + at, 4);
  return v;
}

// A message's header: the name, "01" and the session's numbers.
std::vector<std::uint8_t> message(const char* name, std::size_t size, const ft::SessionIds& ids) {
  std::vector<std::uint8_t> m(size, 0);
  std::memset(m.data(), ' ', 8);
  std::memcpy(m.data(), name, std::strlen(name));
  m[8] = '0';
  m[9] = '1';
  std::memcpy(m.data() + 10, &ids.headerA, 2);
  std::memcpy(m.data() + 12, &ids.headerB, 4);
  put32(m, 16, ids.transferId);
  return m;
}

class StandIn : public ft::TransferRunnable {
 public:
  using TransferRunnable::TransferRunnable;

 protected:
  // "Stand-in <side> <id>: <what>" in the log.
  void note(const char* side, const std::string& what) {
    jx7::agentLog().trace("Stand-in %s %d: %s", side, session().ftId(), what.c_str());
  }
  void toPartner(const std::vector<std::uint8_t>& bytes) {
    jx7::LogicalPacket packet;
    packet.setByteContent(bytes.data(), bytes.size(), false);
    session().addressToPartner(packet);
    session().send(packet, false);
  }
  void toServer(const std::vector<std::uint8_t>& bytes) {
    auto* packet = new jx7::LogicalPacket();
    packet->setByteContent(bytes.data(), bytes.size(), false);
    ft::addressToServer(*packet);
    packet->conversationAddr = static_cast<std::uint32_t>(session().route.sender.conversation);
    if (jx7::AgentContext* agent = jx7::AgentContext::instance()) {
      agent->enqueuePacket(packet);
    } else {
      delete packet;
    }
  }
};

class StandInSender : public StandIn {
 public:
  using StandIn::StandIn;

 protected:
  unsigned int work() override {
    ft::TransferSession& s = session();
    const ft::SessionIds ids = ft::SessionIds::of(s);
    s.statusStore().open(
        ft::StatusStore::buildPath(jx7::AgentContext::instance()->tempPath, s.ftId()), s, true,
        false);
    s.setState('R', 0, nullptr);
    registerConnection(*s.connection());
    std::vector<std::uint8_t> request = s.savedRequest();
    std::memcpy(request.data(), "FTXRECV ", 8);
    toPartner(request);
    note("sender", std::string("FTXRECV sent to ") + s.connection()->name.c_str());
    const int frames = testSetting("StandInFrames", 8);
    const std::size_t size = static_cast<std::size_t>(testSetting("StandInPayload", 1000));
    const bool hold = testSetting("StandInHold", 0) == s.ftId();
    int echoed = 0;
    bool ended = false;
    while (!isStopped() && connectionUp() && !ended) {
      jx7::LogicalPacket packet;
      if (!checkEvent(packet, 100)) continue;
      const std::string name = nameOf(packet);
      const std::vector<std::uint8_t> m = contentOf(packet);
      if (name == "FTXRECVQ") {
        note("sender", "FTXRECVQ " + std::to_string(get32(m, 24)));
        if (hold) continue;
        for (int i = 0; i < frames; ++i) {
          std::vector<std::uint8_t> payload(size, static_cast<std::uint8_t>('a' + i % 26));
          toPartner(ft::buildData(ids, payload));
        }
        if (frames == 0) toPartner(ft::buildEnd(ids, 0));
      } else if (name == "FTXDATA ") {
        const auto data = ft::readData(m);
        if (data && data->payload.size() == size &&
            data->payload[0] == static_cast<std::uint8_t>('a' + echoed % 26)) {
          ++echoed;
        }
        if (echoed == frames) toPartner(ft::buildEnd(ids, 0));
      } else if (name == "FTXENDQ ") {
        ended = true;
      }
    }
    note("sender", std::to_string(echoed) + " frames echoed");
    if (ended) {
      s.setState('F', 0, nullptr);
      std::vector<std::uint8_t> answer = message("FTXSENDQ", 48, ids);
      put32(answer, 40, 48);
      if (s.linkTakenOver) {
        // Reverse mode: the partner forwards it to its server.
        toPartner(answer);
        for (int i = 0; i < 20 && connectionUp() && !s.connection()->outputQueue.empty(); ++i) {
          jx7::LogicalPacket ignored;
          checkEvent(ignored, 100);
        }
      } else {
        toServer(answer);
      }
    }
    note("sender", std::string("ended '") + s.getState() + "'");
    return 0;
  }
};

class StandInReceiver : public StandIn {
 public:
  using StandIn::StandIn;

 protected:
  unsigned int work() override {
    ft::TransferSession& s = session();
    const ft::SessionIds ids = ft::SessionIds::of(s);
    registerConnection(*s.connection());
    std::vector<std::uint8_t> ready = message("FTXRECVQ", 36, ids);
    ready[20] = 'Y';
    ready[22] = 1;
    toPartner(ready);
    note("receiver", std::string("ready for ") + s.connection()->name.c_str());
    int echoed = 0;
    bool ended = false;
    while (!isStopped() && connectionUp()) {
      jx7::LogicalPacket packet;
      if (!checkEvent(packet, 100)) continue;
      const std::string name = nameOf(packet);
      const std::vector<std::uint8_t> m = contentOf(packet);
      if (name == "FTXDATA ") {
        const auto data = ft::readData(m);
        if (data) {
          toPartner(ft::buildData(ids, {data->payload.begin(), data->payload.end()}));
          ++echoed;
        }
      } else if (name == "FTXEND  ") {
        toPartner(ft::buildEndQ(ids));
        note("receiver", "FTXEND after " + std::to_string(echoed) + " frames");
        s.success.store(true);
        s.setFinished();
        ended = true;
      } else if (name == "FTXSENDQ") {
        const auto pending = s.module().takePendingSendQuitInfo(s.ftId(), s.link);
        const jx7::AgentContext* agent = jx7::AgentContext::instance();
        if (pending && agent != nullptr && *pending == agent->sessionId.load()) {
          toServer(m);
          note("receiver", "FTXSENDQ forwarded");
        } else {
          note("receiver", "FTXSENDQ dropped");
        }
      }
    }
    // A connection that went down before FTXEND ended the transfer badly.
    note("receiver", ended && s.success.load() ? "ended, success" : "ended, failure");
    return 0;
  }
};

jx7::Module* makeTransferModule() {
  jx7::Module* module = ft::newTransferModule();
  ft::TransferContext::getInstance().newRunnable = [](ft::TransferSession& s) {
    return s.receiving ? static_cast<ft::SessionRunnable*>(new StandInReceiver(s))
                       : static_cast<ft::SessionRunnable*>(new StandInSender(s));
  };
  return module;
}

}  // namespace

int main(int argc, char** argv) {
  platform::blockLoopSignals();
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  jx7::StartupSeams seams = jx7::StartupSeams::defaults();
  for (jx7::ModuleEntry& entry : seams.modules) {
    if (std::string(entry.name) == "JXFTXEX") entry.make = makeTransferModule;
  }
  int code;
  {
    jx7::CJXEXApp app(seams);
    app.enableSignals();
    if (app.InitInstance(arguments)) app.Run();
    code = app.ExitInstance();
  }
  shutdownCrashHandler();
  return code;
}
