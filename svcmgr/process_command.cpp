// The requests served so far: GET-SERVICE-NAME (type 5). The other types
// and the self-restart come with the request protocol.
#include <cstring>

#include "svcmgr/main_loop.h"

namespace svcmgr {

void ProcessCommand(Manager& m, RequestContext& ctx, const std::uint8_t* request,
                    std::size_t length) {
  if (length < 4) return;
  std::uint16_t type = static_cast<std::uint16_t>(request[2] | (request[3] << 8));
  if (type != 5) return;
  std::uint8_t reply[26] = {};
  reply[0] = 26;
  reply[2] = 5;
  std::size_t n = std::min<std::size_t>(m.installName.size(), 16);
  memcpy(reply + 4, m.installName.data(), n);
  reply[21] = '2';
  reply[22] = m.settings.passwordConfigured ? '1' : '0';
  reply[23] = ctx.tlsOn ? '1' : '0';
  reply[24] = static_cast<std::uint8_t>(ctx.servicePort & 0xFF);
  reply[25] = static_cast<std::uint8_t>((ctx.servicePort >> 8) & 0xFF);
  SendReply(ctx, reply, sizeof reply);
}

bool RestartServiceManager(Manager& m, SvcProcessEntry& e) {
  m.logText("No self-restart after the end of " + e.name + ": not available in this build.");
  return false;
}

}  // namespace svcmgr
