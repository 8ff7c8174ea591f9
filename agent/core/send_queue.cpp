// The agent context's send queue: any thread puts a packet on it and wakes
// the loop thread, which writes the packets to the CP link. A frame that
// the link does not take at once stays as the link's unsent rest; the
// writer stops until the link has written it (OnSend resumes it), so
// packets leave whole and in queue order.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/base/jx_exception.h"
#include "agent/core/agent_context.h"
#include "agent/core/crs_frame.h"
#include "agent/core/ex_socket.h"
#include "agent/core/function_trace.h"
#include "agent/protocol/gss_context.h"
#include "agent/protocol/packet.h"

namespace jx7 {
namespace {

bool isLogicalMessage(LogicalPacket& packet) {
  return (packet.contentKind == kAttrUserData || packet.contentKind == kAttrUserDataLong) &&
         packet.contentSize() >= kModuleNameSize;
}

// The message name of a logical message, else empty.
std::string queuedMessageName(LogicalPacket& packet) {
  if (!isLogicalMessage(packet)) return std::string();
  return std::string(reinterpret_cast<const char*>(packet.contentBytes()), kModuleNameSize);
}

std::uint32_t packetId(LogicalPacket& packet) {
  const LogicalContent content = packet.getContent();
  return static_cast<std::uint32_t>(messageIdOf(content.data, content.length));
}

}  // namespace

void AgentContext::setSendWakeup(std::function<void()> wakeup) {
  std::lock_guard<std::mutex> guard(wakeupLock_);
  sendWakeup_ = std::move(wakeup);
}

void AgentContext::enqueuePacket(LogicalPacket* packet) {
  if (packet == nullptr) return;
  if (traceAt(kTraceTcpIp, '1')) {
    const int count = static_cast<int>(sendQueue.size());
    const std::string name = queuedMessageName(*packet);
    if (!name.empty()) {
      agentTrace().trace("Message %.8s with ID %.8X for %s, placed on the queue. Queue size: %d",
                         name.c_str(), packetId(*packet), packet->serverName, count);
    } else {
      agentTrace().trace("Message id %.8X for %s, placed on the queue. Queue size: %d",
                         packetId(*packet), packet->serverName, count);
    }
  }
  sendQueue.put(packet);
  std::function<void()> wakeup;
  {
    std::lock_guard<std::mutex> guard(wakeupLock_);
    wakeup = sendWakeup_;
  }
  if (wakeup) wakeup();
}

void AgentContext::send() {
  FunctionTrace scope("jx7::AgentContext::send");
  CrsFrame* frame = mainWindow();
  CExSocket* link = frame != nullptr ? frame->serverLink() : nullptr;
  if (link == nullptr) return;
  // A rest of an earlier frame goes first; the link's send notification
  // calls again.
  if (link->unsentBytes() > 0) return;
  if (sendsHeld()) return;
  std::vector<std::uint8_t> bytes;
  while (LogicalPacket* taken = sendQueue.take()) {
    std::unique_ptr<LogicalPacket> packet(taken);
    const std::string name = queuedMessageName(*packet);
    const std::uint32_t id = packetId(*packet);
    if (traceAt(kTraceTcpIp, '2')) {
      const int remaining = static_cast<int>(sendQueue.size());
      if (!name.empty()) {
        agentTrace().trace("Fetched message '%s' with ID %.8X from queue. Remaining queue size: %d",
                           name.c_str(), id, remaining);
      } else {
        agentTrace().trace(
            "Fetched mative message with ID %.8X from queue. Remaining queue size: %d", id,
            remaining);
      }
    }
    if (!link->connected) {
      if (!name.empty()) {
        log.trace("Agent is disconnected, message '%s' will be discarded.", name.c_str());
      } else {
        log.trace("Agent is disconnected, message will be discarded.");
      }
      continue;
    }
    if (link->protection == kProtectionGss && link->gssState != kGssEstablished) {
      if (!name.empty()) {
        log.trace("GSS connection is not yet open, message '%s' will be discarded.", name.c_str());
      } else {
        log.trace("GSS connection is not yet open, message will be discarded.");
      }
      continue;
    }
    if (!name.empty() && traceAt(kTraceTcpIp, '2')) {
      try {
        packet->getContent().adaptForNetwork(&conversion);
      } catch (JXException& e) {
        log.log(2000145, (name + "|").c_str());
        log.log(static_cast<std::uint32_t>(e.code()), e.text().c_str());
        continue;
      }
    }
    bytes.resize(packet->getLength());
    std::size_t length = packet->toBytes(bytes.data(), bytes.size(), &conversion);
    if (traceAt(kTraceTcpIp, '3')) {
      const std::vector<std::uint8_t> shown = maskedFrames(bytes.data(), length);
      trace.dump("Mesage on the queue", shown.data(), static_cast<unsigned>(shown.size()));
    }
    if (link->protection == kProtectionGss) {
      try {
        // Sealed where the frame lies, in room made behind it.
        const std::size_t body = length - kFrameHeaderSize;
        if (body != 0) bytes.resize(kFrameHeaderSize + std::max(body, gssSealedLength(body)));
        const std::size_t sealed = link->security.wrapInPlace(bytes.data() + kFrameHeaderSize, body,
                                                              bytes.size() - kFrameHeaderSize,
                                                              link->security.qualityOfProtection());
        length = fillTcpHeader(bytes.data(), sealed);
        if (traceAt(kTraceTcpIp, '2')) {
          agentTrace().trace("GSS completed, msg-size: %d", static_cast<int>(length));
        }
      } catch (GSSException& e) {
        if (traceAt(kTraceTcpIp, '2')) {
          agentTrace().trace("Message with id %.8X could not be processed.", id);
        }
        log.log(2000143, (std::string(e.what()) + "|").c_str());
        const std::vector<std::uint8_t> shown = maskedFrames(bytes.data(), length);
        log.dump("Failed message", shown.data() + kFrameHeaderSize,
                 static_cast<unsigned>(length - kFrameHeaderSize));
        continue;
      }
    }
    link->sendAll(bytes.data(), length);
    if (link->unsentBytes() > 0) {
      if (traceAt(kTraceTcpIp, '1')) {
        agentTrace().trace("Saved %zu bytes, for msg-id: %.8X.", link->unsentBytes(), id);
      }
      return;
    }
  }
}

}  // namespace jx7
