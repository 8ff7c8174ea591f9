#include "agent/core/socket_buffer.h"

#include <sys/socket.h>

#include <atomic>
#include <string>

#include "agent/base/socket.h"
#include "agent/core/agent_context.h"
#include "agent/core/crs_frame.h"

namespace jx7 {
namespace {

// The first cut of a written value, for each of the two keys.
std::atomic<bool> g_told[2];

void nameCut(Setting id, bool send, int granted) {
  AgentContext* context = AgentContext::instance();
  if (context == nullptr) return;
  const SettingReading written = readSetting(context->ini, id);
  if (!written.given || g_told[send ? 1 : 0].exchange(true)) return;
  const SettingKey& key = settingKey(id);
  reportSettingWarning(key.section, key.key, written.text.c_str(), std::to_string(granted),
                       "the kernel grants a link's buffer at most " + std::to_string(granted) +
                           " bytes (" + (send ? "net.core.wmem_max" : "net.core.rmem_max") + ")");
}

}  // namespace

int setSocketBuffer(int fd, Setting id, int bytes) {
  const bool send = id == Setting::kSendBufferSize;
  const int option = send ? SO_SNDBUF : SO_RCVBUF;
  sys::setSocketOption(fd, option, bytes);
  const int granted = sys::getSocketOption(fd, option) / 2;
  if (granted < bytes) nameCut(id, send, granted);
  return granted;
}

}  // namespace jx7
