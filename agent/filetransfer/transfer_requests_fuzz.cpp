// Fuzz target of the requests both transfer modules take: the agent-to-agent
// engine's (TransferContext::ftxExec: FTXSEND, FTXRECV, FTXREPG, FTXCANC,
// FTXDEL, FTXINF, FTXSENDQ) and the message-based module's
// (FTModule::process: FT_SEND, FT_SEND2, FT_RECV, FT-RECV2, FT_DATA, FT_END,
// FT_QUIT, FT_STA, FT_CAN, FT_STOP, FT_DIR, QUITT).
//
// One input is a conversation with one engine and one module: a run of
// messages, each "<pick><conversation><length, 2 bytes little-endian><the
// message after its 8-byte name>". The pick's low 5 bits choose the name; its
// high bits whether the delivering link may carry transfer requests, whether
// a partner link can be made or taken over, and whether a message to a
// partner leaves. The conversation byte is the receiver's conversation (the
// message-based transfer's number). Each message lies in a buffer of its own
// size, so a read past it shows.
//
// The agent runs in the sandbox (fuzz_sandbox.h) and allows anonymous
// transfers: what the requests name is read and written as "nobody". The
// engine's sessions get a body that ends at once (the session threads have a
// target of their own); the module's file work runs on the worker pool and
// is waited for after every message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/core/agent_context.h"
#include "agent/core/message_context.h"
#include "agent/filetransfer/ft_module.h"
#include "agent/filetransfer/transfer_context.h"
#include "agent/filetransfer/transfer_session.h"
#include "agent/protocol/packet.h"
#include "tests/support/fuzz_agent.h"

namespace transfer_requests_fuzz {

constexpr const char* kNames[] = {"FTXSEND ", "FTXRECV ", "FTXREPG ", "FTXCANC ", "FTXDEL  ",
                                  "FTXINF  ", "FTXSENDQ", "FTXNONE ", "FT_SEND ", "FT_SEND2",
                                  "FT_RECV ", "FT-RECV2", "FT_DATA ", "FT_END  ", "FT_QUIT ",
                                  "FT_STA  ", "FT_CAN  ", "FT_STOP ", "FT_DIR  ", "QUITT   "};
constexpr std::size_t kEngineNames = 8;
constexpr std::size_t kCount = sizeof kNames / sizeof kNames[0];

void check(bool condition) {
  if (!condition) std::abort();
}

// What the delivering link and the partner links allow, per message.
struct Links : ft::PartnerLinks {
  explicit Links(ft::TransferContext& e) : engine(e) {}
  bool connect(ft::TransferSession& session, int) override {
    if (connects) return true;
    // As the agent's links do when no link can be made: the server is answered.
    engine.ftxReplyOnConnect(session.ftId(), 11492, "fuzz|no link|");
    return false;
  }
  bool detach(ft::TransferSession&, const tstring&) override { return detaches; }

  ft::TransferContext& engine;
  bool trusted = true;
  bool connects = true;
  bool detaches = false;
};

// A session body that ends at once.
class Idle : public ft::SessionRunnable {
 public:
  using SessionRunnable::SessionRunnable;

 protected:
  unsigned int work() override { return 0; }
};

}  // namespace transfer_requests_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace transfer_requests_fuzz;
  if (size > 1 << 17) return 0;
  static jxtest::FuzzAgent harness("transfer_requests_fuzz",
                                   {.sandbox = true, .workers = true, .anonymousFiles = true});

  ft::TransferContext engine;
  Links links(engine);
  engine.links = &links;
  engine.linkTrusted = [&links] { return links.trusted; };
  engine.newRunnable = [](ft::TransferSession& s) -> ft::SessionRunnable* { return new Idle(s); };

  jx7::FTModule module;
  check(module.open());
  module.onConnect();
  bool leaves = true;
  std::string arrival;
  module.sendToLink = [&leaves](jx7::MessageContext&, std::vector<std::uint8_t>&, jx7::LinkId*) {
    return leaves;
  };
  module.enqueue = [](jx7::LogicalPacket* packet) { delete packet; };
  module.arrivalLink = [&arrival] { return arrival; };

  std::vector<std::uint8_t> reply(32768);
  std::size_t at = 0;
  while (at + 4 <= size) {
    const std::uint8_t pick = data[at];
    const std::uint8_t conversation = data[at + 1];
    const std::size_t length =
        std::min<std::size_t>(data[at + 2] | data[at + 3] << 8, size - at - 4);
    at += 4;
    const char* name = kNames[(pick & 0x1F) % kCount];
    std::vector<std::uint8_t> message(name, name + 8);
    message.insert(message.end(), data + at, data + at + length);
    at += length;
    links.trusted = (pick & 0x20) == 0;
    links.connects = (pick & 0x40) == 0;
    links.detaches = (pick & 0x80) != 0;
    leaves = (pick & 0x40) == 0;
    arrival = (pick & 0x20) == 0 ? "PARTNER" : "";

    jx7::MessageContext context;
    jx7::setMessageReceiver(context, "FUZZAGENT", "JXFTXEX", conversation);
    jx7::setMessageSender(context, "PARTNER", "JXFTEX", 42);
    context.inputLength = static_cast<std::int32_t>(message.size());
    const jx7::MessageBuffer input{static_cast<std::int32_t>(message.size()), message.data()};
    const jx7::MessageBuffer output{static_cast<std::int32_t>(reply.size()), reply.data()};
    const std::size_t index = (pick & 0x1F) % kCount;
    const int n = index < kEngineNames ? engine.ftxExec(context, input, output)
                                       : module.process(context, input, output);
    check(n <= static_cast<int>(reply.size()));
    harness.settle();
    jxtest::FuzzAgent::dropQueued();
  }
  engine.ftxClose();
  module.close(0);
  harness.settle();
  jxtest::FuzzAgent::dropQueued();
  return 0;
}
