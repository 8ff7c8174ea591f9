// Fuzz target of what the server and jxjobmsg send the job module, handed to
// the module as the loop hands a received message: EXAKTJ (parameters, code
// table, JCL, resource table), EXMLDJ2, EXMLDJ, JOB_CAN, JOB_DEL, JOB_INF and
// EXCHKJ. The first input byte picks the message; the rest follows its name
// (the version first). The message lies in a buffer of its own exact size, so
// a field read past the received length shows. The process start is stubbed:
// the worker pool is stopped, so a start is refused before anything runs.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/core/agent_context.h"
#include "agent/core/message_context.h"
#include "agent/core/storages.h"
#include "agent/jobs/job_module.h"
#include "agent/protocol/packet.h"
#include "platform/job.h"
#include "platform/logon.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"
#include "tests/support/fuzz_agent.h"

namespace job_messages_fuzz {

constexpr const char* kNames[] = {"EXAKTJ  ", "EXMLDJ2 ", "EXMLDJ  ", "JOB_CAN ",
                                  "JOB_DEL ", "JOB_INF ", "EXCHKJ  ", "EXSTAJQU"};
constexpr std::size_t kCount = sizeof kNames / sizeof kNames[0];

}  // namespace job_messages_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace job_messages_fuzz;
  if (size < 1 || size > 65536) return 0;
  static jxtest::FuzzAgent harness("job_messages_fuzz");
  const char* name = kNames[data[0] % kCount];
  std::vector<std::uint8_t> message(8 + size - 1);
  std::memcpy(message.data(), name, 8);
  if (size > 1) std::memcpy(message.data() + 8, data + 1, size - 1);
  std::vector<std::uint8_t> reply(32768);

  // A module of its own for each input: nothing carries over.
  jp::JobModule module;
  if (!module.open()) std::abort();
  jx7::MessageContext context;
  jx7::setMessageReceiver(context, "CPSERVER", "JXEXJOB", 0);
  jx7::setMessageSender(context, "CPSERVER", "JXJOBR", 9);
  context.inputLength = static_cast<std::int32_t>(message.size());
  const int n = module.process(context, {static_cast<std::int32_t>(message.size()), message.data()},
                               {static_cast<std::int32_t>(reply.size()), reply.data()});
  if (n > static_cast<int>(reply.size())) std::abort();
  module.close(0);
  jx7::Storages::clear();
  jx7::AgentContext* agent = jx7::AgentContext::instance();
  while (jx7::LogicalPacket* p = agent->sendQueue.take()) delete p;
  return 0;
}
