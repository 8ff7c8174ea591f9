#include "agent/protocol/mail_callbacks.h"

#include <string>

#include "agent/base/logger.h"
#include "agent/base/trace.h"

int smtpLogCallback(std::int32_t /*handle*/, std::int32_t number, std::int32_t /*insertsLength*/,
                    const char* inserts) {
  return jx7::agentLog().log(static_cast<std::uint32_t>(number), inserts, -1);
}

int smtpTraceCallback(std::int32_t /*handle*/, const char* text, std::int32_t length) {
  // The text is not terminated within its length: copy it and terminate the copy.
  const std::size_t n = static_cast<std::uint16_t>(length);
  const std::string line = text != nullptr ? std::string(text, n) : std::string();
  return jx7::agentTrace().trace("%s", line.c_str());
}
