// The stand-in of the file-event engine (see file_event_engine.h): no events
// are kept; FH_CHK, FH_CONT and FH_WADEL are answered as messages the agent
// does not handle, as the module list's stub answered them before.
#include <cstdio>
#include <cstring>

#include "agent/base/logger.h"
#include "agent/base/quitt.h"
#include "agent/monitor/file_event_engine.h"

namespace fe {

FshSettings& fsh_settings() {
  static FshSettings settings;
  return settings;
}

}  // namespace fe

bool fsh_init(const char* traceLevel, fe::FshSendFunction send, std::int32_t maxDepth,
              std::int32_t timeout) {
  fe::FshSettings& s = fe::fsh_settings();
  s = fe::FshSettings();
  s.traceLevel = traceLevel;
  s.send = send;
  s.maxDepth = maxDepth;
  s.timeout = timeout < 0 ? 0 : timeout;
  return true;
}

bool fsh_exec(jx7::MessageContext& context, jx7::MessageBuffer message) {
  if (message.data == nullptr || message.length < static_cast<std::int32_t>(kQuittMessage)) {
    return false;
  }
  char inserts[32];
  std::snprintf(inserts, sizeof inserts, "JXFHEX  |%.8s|", reinterpret_cast<char*>(message.data));
  jx7::agentLog().log(2000049, inserts);
  const fe::FshSettings& s = fe::fsh_settings();
  if (s.send == nullptr || context.sender.module[0] == ' ') return false;
  std::uint8_t quitt[kQuittSize];
  jx7::MessageContext reply = context;
  jx7::swapMessageRoute(reply);
  reply.replyLength = static_cast<std::int32_t>(
      fillQuittReply(quitt, sizeof quitt, false, 7, nullptr, QuittData{}, message.data));
  s.send(reply, quitt);
  return false;
}

void fsh_nextDue() {
  fe::FshSettings& s = fe::fsh_settings();
  s.nextDueSeconds = s.checkInterval;
}

void fsh_runEvents(bool resend) { (void)resend; }

void fsh_removeAllEvents() {}
