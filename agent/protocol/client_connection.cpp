#include "agent/protocol/client_connection.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "agent/base/crash_log.h"
#include "agent/base/exceptions.h"
#include "agent/base/logger.h"
#include "agent/base/selector.h"
#include "agent/base/socket.h"
#include "agent/base/trace.h"
#include "agent/protocol/packet.h"

namespace jx7 {
namespace {

// Wipes what the buffer owns (it may hold unsealed bodies) and lets it go.
void empty(Buffer& buffer) noexcept {
  if (buffer.owned) buffer.clear();
  buffer.setLength(0);
  buffer.resize(0);
}

}  // namespace

Connection::~Connection() { discardFrames(); }

void Connection::discardFrames() noexcept {
  for (DataQueue* queue :
       {static_cast<DataQueue*>(&inputQueue), static_cast<DataQueue*>(&outputQueue)}) {
    while (!queue->empty()) std::free(queue->get().data);
  }
}

ClientConnection::ClientConnection() noexcept : socket_(sys::socketDescriptor(-1)) {}

void ClientConnection::attachSocket(const sys::descriptor& socket) {
  traceFunctionEntry("jx7::ClientConnection::attachSocket");
  if (selector != nullptr && !channel.isClosed()) selector->unregister(channel);
  // Whatever operations the caller's record had, the handle is a socket.
  socket_ = sys::socketDescriptor(static_cast<int>(socket.handle));
  channel = sys::socketDescriptor(static_cast<int>(socket.handle));
  peer_ = sys::getRemoteAddress(static_cast<int>(socket.handle));
}

std::int64_t ClientConnection::send(const void* bytes, std::size_t length) {
  const std::int64_t n = io_write(channel, bytes, length);
  if (traceLevel(kTraceTcpIp) >= '6') {
    char title[320];
    std::snprintf(title, sizeof title, "%d bytes sent to '%s'", static_cast<int>(n), name.c_str());
    // A write may end inside a frame; the next one then starts inside it.
    const std::vector<std::uint8_t> shown = maskedFrames(bytes, static_cast<std::size_t>(n));
    agentTrace().dump(title, shown.data(), static_cast<unsigned>(shown.size()));
  }
  return n;
}

void ClientConnection::close() {
  traceFunctionEntry("jx7::ClientConnection::close");
  state = 'D';
  discardFrames();
  empty(input);
  empty(output);
  gssContext.release();
  if (socket_.isClosed()) return;
  // The channel shares the handle: it must not reach a descriptor that the
  // number is given to next.
  channel = sys::socketDescriptor(-1);
  try {
    io_close(socket_);
  } catch (const sys::IOException& e) {
    agentTrace().trace("Error found by closing connection (%s).", name.c_str());
    char inserts[RuntimeException::kTextSize + 64];
    std::snprintf(inserts, sizeof inserts, "%s|%s|", "jx7::ClientConnection::close", e.what());
    agentLog().log(2000142, inserts);
  }
}

tstring ClientConnection::peerAddressText() const { return peer_.toStringAsIpAddress(); }

}  // namespace jx7
