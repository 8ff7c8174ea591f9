// The diagnostic send block (SET_TCP_BLOCK): until the process clock reaches
// the agent context's `blockUntil`, the writer of the send queue treats the
// server link as if it would block. The packets stay on the queue in their
// order; the check timer lets them go once the time has come.
#include "agent/core/agent_clock.h"
#include "agent/core/agent_context.h"
#include "agent/core/crs_frame.h"
#include "agent/core/function_trace.h"

namespace jx7 {

bool AgentContext::sendsHeld() {
  std::int32_t until = blockUntil.load();
  if (until == 0) return false;
  // The 32-bit process clock of the block: compared across its wrap.
  const auto now = static_cast<std::uint32_t>(static_cast<std::uint64_t>(monotonicMillis()));
  if (static_cast<std::int32_t>(static_cast<std::uint32_t>(until) - now) <= 0) {
    blockUntil.compare_exchange_strong(until, 0);
    return false;
  }
  if (traceAt(kTraceTcpIp, '2')) {
    agentTrace().trace("%s", "Wouldblock on server socket, the queue will be sent later.");
  }
  sendsWereHeld = true;
  return true;
}

void AgentContext::resumeHeldSends() {
  if (!sendsWereHeld || sendsHeld()) return;
  sendsWereHeld = false;
  if (CrsFrame* frame = mainWindow()) frame->OnSendFromQueue();
}

}  // namespace jx7
