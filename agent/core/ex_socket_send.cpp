// Writing messages to a link: the in-place frame writer, protection or
// scrambling, and sendAll, which never waits: what the socket does not take
// is kept as the link's unsent rest and written when the link turns
// writable; a rest that makes no progress for connwait seconds closes the
// link (the check timer).
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "agent/core/agent_context.h"
#include "agent/core/crs_frame.h"
#include "agent/core/ex_socket.h"
#include "agent/core/function_trace.h"
#include "agent/protocol/frame_checker.h"
#include "agent/protocol/packet.h"
#include "platform/errors.h"

namespace jx7 {
namespace {

// Added to the tick and the length to make the scrambling seed.
constexpr std::uint32_t kSeedOffset = 0x4A37;
// A kept rest is compacted once this much of it was written.
constexpr std::size_t kCompactAt = 65536;

bool isBlank(char c) { return c == ' ' || c == '\0'; }

// Characters of a blank-padded field without its trailing blanks.
std::size_t trimmedLength(const char* field, std::size_t size) {
  while (size > 0 && isBlank(field[size - 1])) --size;
  return size;
}

std::uint8_t* putRecord(std::uint8_t* p, std::uint8_t flag, const void* value, std::size_t n) {
  *p++ = flag;
  *p++ = static_cast<std::uint8_t>(n);
  std::memcpy(p, value, n);
  return p + n;
}

std::uint8_t* putNumberRecord(std::uint8_t* p, std::uint8_t flag, std::int32_t value) {
  std::uint8_t bytes[4];
  store32(bytes, static_cast<std::uint32_t>(value));
  return putRecord(p, flag, bytes, 4);
}

Logger& sendLog() {
  AgentContext* context = AgentContext::instance();
  return context != nullptr ? context->log : agentLog();
}

}  // namespace

std::size_t fillTcpHeader(std::uint8_t* frame, std::size_t bodyLength) {
  PacketHeader header(frame);
  header.init();
  const std::size_t total = bodyLength + kFrameHeaderSize;
  header.setLength(static_cast<std::uint32_t>(total));
  return total;
}

FrameSpan writeFrame(std::uint8_t* data, std::size_t length, const MessageContext& context,
                     bool scrambled, std::uint32_t seed) {
  const MessageRoute& to = context.receiver;
  const MessageRoute& from = context.sender;
  const bool routine = !isBlank(to.module[0]);
  const bool conversation = to.conversation != 0;
  const std::size_t lengthRecord = length == 0 ? 0 : length <= 0xFFFF ? 3 : 5;
  const std::size_t front = kFrameHeaderSize + (scrambled ? 6 : 0) + (routine ? 10 : 0) +
                            (conversation ? 6 : 0) + lengthRecord;
  std::uint8_t* start = data - front;
  std::uint8_t* p = start + kFrameHeaderSize;
  if (scrambled) p = putNumberRecord(p, kAttrChiffreKey, static_cast<std::int32_t>(seed));
  if (routine) p = putRecord(p, kAttrRoutineName, to.module, kModuleNameSize);
  if (conversation) p = putNumberRecord(p, kAttrConversationsAddr, to.conversation);
  if (lengthRecord == 3) {
    *p++ = kAttrUserData;
    store16(p, static_cast<std::uint32_t>(length));
    p += 2;
  } else if (lengthRecord == 5) {
    *p++ = kAttrUserDataLong;
    store32(p, static_cast<std::uint32_t>(length));
    p += 4;
  }
  p += length;  // the data are in place

  // The sender address.
  const std::size_t nameLength = trimmedLength(from.connection, kConnectionNameSize);
  const bool name = !isBlank(from.connection[0]);
  const bool module = !isBlank(from.module[0]);
  if (name && !module && from.conversation == 0) {
    p = putRecord(p, kAttrServerNameVar, from.connection, nameLength);
  } else if (name || module) {
    std::uint8_t* group = p;
    p += 3;
    if (name) p = putRecord(p, kAttrServerNameVar, from.connection, nameLength);
    if (module) p = putRecord(p, kAttrRoutineName, from.module, kModuleNameSize);
    if (from.conversation != 0) p = putNumberRecord(p, kAttrConversationsAddr, from.conversation);
    group[0] = kAttrCallBackInfo;
    store16(group + 1, static_cast<std::uint32_t>(p - group - 3));
  }
  const std::size_t total = fillTcpHeader(start, static_cast<std::size_t>(p - start) - 48);
  if (scrambled) {
    constexpr std::size_t kKeyRecord = kFrameHeaderSize + 6;
    scrambleFrameBody(seed, start + kKeyRecord, total - kKeyRecord);
  }
  return FrameSpan{start, total};
}

bool CExSocket::Send(MessageContext& context, std::uint8_t* data, int force) {
  traceCall("Send");
  CrsFrame* frame = mainWindow();
  AgentContext* agent = AgentContext::instance();
  if (frame == nullptr || agent == nullptr) return false;
  if (traceAt(kTraceTcpIp, '3')) frame->cpList.traceCpList("Send");
  if (!connected) {
    if (traceAt(kTraceTcpIp, '1')) {
      agentTrace().trace("Connection not established, message will be discarded.");
    }
    return false;
  }
  if (protection == kProtectionGss && gssState != kGssEstablished) {
    if (traceAt(kTraceTcpIp, '1')) {
      agentTrace().trace("GSS connection not ready, message will be discarded.");
    }
    return false;
  }
  if (kind == kLinkCp && force == 0 && !agent->connected.load()) {
    if (traceAt(kTraceTcpIp, '1')) {
      agentTrace().trace("Server connection not ready, message will be discarded.");
    }
    return false;
  }
  const std::size_t length =
      context.replyLength > 0 ? static_cast<std::size_t>(context.replyLength) : 0;
  // A message outside the output area is copied there: the area has the
  // room around a message that the frame needs.
  if (data != nullptr && data != frame->outputMessage) {
    std::vector<std::uint8_t> copy(data, data + length);
    if (length > static_cast<std::size_t>(frame->outputSize)) {
      frame->setOutputSize(static_cast<std::int32_t>(length));
    }
    if (frame->outputMessage == nullptr) return false;
    if (length > 0) std::memcpy(frame->outputMessage, copy.data(), length);
  }
  if (frame->outputMessage == nullptr || length > static_cast<std::size_t>(frame->outputSize)) {
    sendLog().trace("Message of %zu bytes does not fit the output area, discarded.", length);
    return false;
  }
  const bool scrambled = protection == kProtectionScrambled ||
                         (protection == kProtectionPlain && frame->socketSettings.chiffre);
  const std::uint32_t seed = frameTick() + static_cast<std::uint32_t>(length) + kSeedOffset;
  FrameSpan span = writeFrame(frame->outputMessage, length, context, scrambled, seed);
  traceOutgoing(span.start, span.length);

  if (protection == kProtectionGss) {
    try {
      const std::size_t body = span.length - kFrameHeaderSize;
      std::uint8_t* const areaEnd =
          frame->outputArea + static_cast<std::size_t>(frame->outputSize) + kOutputSpare;
      const std::size_t room = static_cast<std::size_t>(areaEnd - (span.start + kFrameHeaderSize));
      if (body == 0 || gssSealedLength(body) > room) {
        GSSBuffer sealed =
            security.wrap(span.start + kFrameHeaderSize, body, security.qualityOfProtection());
        context.replyLength = static_cast<std::int32_t>(fillTcpHeader(span.start, sealed.length()));
        return sendOtherWay(span.start, sealed.bytes(), sealed.length());
      }
      // Sealed where the frame lies: the area has the room.
      const std::size_t sealed = security.wrapInPlace(span.start + kFrameHeaderSize, body, room,
                                                      security.qualityOfProtection());
      span.length = fillTcpHeader(span.start, sealed);
      context.replyLength = static_cast<std::int32_t>(span.length);
    } catch (GSSException& e) {
      frame->LogMsg(2000143, (std::string(e.what()) + "|").c_str());
      return false;
    }
  }
  return sendAll(span.start, span.length) == static_cast<long>(span.length);
}

long CExSocket::sendAll(const std::uint8_t* bytes, std::size_t length) {
  traceCall("sendAll");
  CrsFrame* frame = mainWindow();
  if (frame == nullptr || !id_.valid()) return 0;
  ++framesWritten_;
  if (unsentBytes() > 0) {
    // Behind the rest, so that frames leave whole and in order.
    unsent_.insert(unsent_.end(), bytes, bytes + length);
    return static_cast<long>(length);
  }
  std::size_t written = 0;
  while (written < length) {
    const platform::IoResult result = frame->loop().send(id_, bytes + written, length - written);
    if (result.bytes > 0) {
      if (traceAt(kTraceTcpIp, '6')) {
        char title[128];
        std::snprintf(title, sizeof title, "Sent %ld bytes to %s", result.bytes,
                      formatPeerAddress().c_str());
        // Masked as frames from their start; the part sent now is shown.
        const std::vector<std::uint8_t> shown = maskedFrames(bytes, length);
        agentTrace().dump(title, shown.data() + written, static_cast<unsigned>(result.bytes));
      } else if (traceAt(kTraceTcpIp, '1')) {
        agentTrace().trace("Sent %ld bytes to %s", result.bytes, formatPeerAddress().c_str());
      }
      written += static_cast<std::size_t>(result.bytes);
      continue;
    }
    if (traceAt(kTraceTcpIp, '5')) agentTrace().trace("Send error %d", result.error);
    if (result.error == platform::WSAEWOULDBLOCK) {
      // The rest goes out when the link turns writable (OnSend).
      unsent_.assign(bytes + written, bytes + length);
      unsentStart_ = 0;
      stallTick = frameTick();
      if (traceAt(kTraceTcpIp, '1')) {
        agentTrace().trace("Send_WOULDBLOCK: %zu bytes kept for %s", length - written,
                           formatPeerAddress().c_str());
      }
      return static_cast<long>(length);
    }
    sendLog().trace(
        "******** Attention: Error by sendig data to %s, Data length = %d, Returncode = %d",
        formatPeerAddress().c_str(), static_cast<int>(length - written), result.error);
    return static_cast<long>(written);
  }
  return static_cast<long>(length);
}

bool CExSocket::flushUnsent() {
  CrsFrame* frame = mainWindow();
  while (unsentBytes() > 0 && frame != nullptr && id_.valid()) {
    const platform::IoResult result =
        frame->loop().send(id_, unsent_.data() + unsentStart_, unsentBytes());
    if (result.bytes > 0) {
      unsentStart_ += static_cast<std::size_t>(result.bytes);
      stallTick = frameTick();
      if (traceAt(kTraceTcpIp, '1')) {
        agentTrace().trace("Sent %ld bytes to %s", result.bytes, formatPeerAddress().c_str());
      }
      continue;
    }
    if (result.error == platform::WSAEWOULDBLOCK) {
      if (unsentStart_ >= kCompactAt) {
        unsent_.erase(unsent_.begin(), unsent_.begin() + static_cast<long>(unsentStart_));
        unsentStart_ = 0;
      }
      return false;
    }
    sendLog().trace(
        "******** Attention: Error by sendig data to %s, Data length = %d, Returncode = %d",
        formatPeerAddress().c_str(), static_cast<int>(unsentBytes()), result.error);
    break;
  }
  unsent_.clear();
  unsentStart_ = 0;
  return true;
}

bool CExSocket::drainUnsent(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (unsentBytes() > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd writable{descriptor(), POLLOUT, 0};
    if (writable.fd < 0 || ::poll(&writable, 1, static_cast<int>(left.count())) < 0) return false;
    flushUnsent();
  }
  return true;
}

bool CExSocket::sendOtherWay(const std::uint8_t* header, const std::uint8_t* body,
                             std::size_t bodyLength) {
  sendLog().trace("WARNING: outputArea is too small");
  if (!connected) return false;
  std::vector<std::uint8_t> block(kFrameHeaderSize + bodyLength);
  std::memcpy(block.data(), header, kFrameHeaderSize);
  std::memcpy(block.data() + kFrameHeaderSize, body, bodyLength);
  return sendAll(block.data(), block.size()) == static_cast<long>(block.size());
}

void CExSocket::traceOutgoing(const std::uint8_t* frame, std::size_t length) {
  if (!traceAt(kTraceTcpIp, '1') || length < kFrameHeaderSize) return;
  std::size_t shown = length - kFrameHeaderSize;
  if (!traceAt(kTraceTcpIp, '3') && shown > 32) shown = 32;
  const std::string title = std::string("Message to ") + formatPeerAddress().c_str();
  const std::vector<std::uint8_t> masked = maskedFrames(frame, length);
  agentTrace().dump(title.c_str(), masked.data() + kFrameHeaderSize, static_cast<unsigned>(shown));
}

}  // namespace jx7
