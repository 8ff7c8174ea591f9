// Fuzz target of the report module's requests: REP_GET, REP_QUIT, REP_STOP
// and PRCWRITE, handed to the module as the loop hands a received message.
//
// One input is a run of messages, each "<pick><conversation><length, 2
// bytes little-endian><the message after its 8-byte name>": the pick chooses
// the name, the conversation is the receiver's (a REP_QUIT names its
// transfer there). Each message lies in a buffer of its own size, so a read
// past it shows. The module's list of transfers carries over from message to
// message within the input.
//
// The agent runs in the sandbox (fuzz_sandbox.h): what the requests name is
// read, written and erased as "nobody" in its private directories. Requests
// that name a user go to the worker pool (their logons are refused) and are
// waited for after every message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/core/agent_context.h"
#include "agent/core/message_context.h"
#include "agent/protocol/packet.h"
#include "agent/reports/report_module.h"
#include "tests/support/fuzz_agent.h"

namespace report_requests_fuzz {

constexpr const char* kNames[] = {"REP_GET ", "REP_QUIT", "REP_STOP", "PRCWRITE"};

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace report_requests_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace report_requests_fuzz;
  if (size > 1 << 17) return 0;
  static jxtest::FuzzAgent harness("report_requests_fuzz", {.sandbox = true, .workers = true});

  rep::ReportModule module;
  check(module.open());
  std::vector<std::uint8_t> reply(rep::kReplyRoom);
  std::size_t at = 0;
  while (at + 4 <= size) {
    const std::uint8_t pick = data[at];
    const std::uint8_t conversation = data[at + 1];
    const std::size_t length =
        std::min<std::size_t>(data[at + 2] | data[at + 3] << 8, size - at - 4);
    at += 4;
    const char* name = kNames[pick % 4];
    std::vector<std::uint8_t> message(name, name + 8);
    message.insert(message.end(), data + at, data + at + length);
    at += length;

    jx7::MessageContext context;
    jx7::setMessageReceiver(context, "*SERVER", "JXREPEX", conversation);
    jx7::setMessageSender(context, "CP1", "JPEXEC", 31);
    context.inputLength = static_cast<std::int32_t>(message.size());
    const int n =
        module.process(context, {static_cast<std::int32_t>(message.size()), message.data()},
                       {static_cast<std::int32_t>(reply.size()), reply.data()});
    check(n <= static_cast<int>(reply.size()));
    harness.settle();
    jxtest::FuzzAgent::dropQueued();
  }
  module.close(0);
  harness.settle();
  jxtest::FuzzAgent::dropQueued();
  return 0;
}
