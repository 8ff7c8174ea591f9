#include "agent/filetransfer/store_session.h"

#include <ctime>

#include "agent/core/agent_context.h"
#include "agent/filetransfer/store_layout.h"
#include "agent/protocol/packet.h"

namespace ft {

void addressToServer(jx7::LogicalPacket& packet) {
  packet.setServerName("*SERVER");
  packet.setRoutineName(kServerModule);
  packet.setCallBackRoutineName(kTransferModule);
  const jx7::AgentContext* agent = jx7::AgentContext::instance();
  packet.setCallBackServerName(agent != nullptr ? agent->agentName.c_str() : "");
}

namespace layout {

void putTimestamp(std::uint8_t* at, std::int64_t seconds) noexcept {
  std::tm utc{};
  const std::time_t t = static_cast<std::time_t>(seconds);
  ::gmtime_r(&t, &utc);
  put16(at, static_cast<std::uint16_t>(utc.tm_year + 1900));
  put16(at + 2, static_cast<std::uint16_t>(utc.tm_mon + 1));
  put16(at + 4, static_cast<std::uint16_t>(utc.tm_mday));
  put16(at + 6, static_cast<std::uint16_t>(utc.tm_hour));
  put16(at + 8, static_cast<std::uint16_t>(utc.tm_min));
  put16(at + 10, static_cast<std::uint16_t>(utc.tm_sec));
  put32(at + 12, 0);
}

}  // namespace layout
}  // namespace ft
