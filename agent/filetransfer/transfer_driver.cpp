#include "agent/filetransfer/transfer_driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/base/crash_log.h"
#include "agent/base/exceptions.h"
#include "agent/base/logger.h"
#include "agent/base/trace.h"
#include "agent/filetransfer/transfer_session.h"
#include "agent/protocol/frame_format.h"
#include "agent/protocol/packet.h"

namespace ft {
namespace {

bool driverTcpTraceAt(char level) { return jx7::traceLevel(jx7::kTraceTcpIp) >= level; }

// A dump of link bytes: frames are masked (they may carry passwords).
void dumpBytes(const char* title, const void* bytes, std::size_t length) {
  const std::vector<std::uint8_t> shown = jx7::maskedFrames(bytes, length);
  jx7::agentTrace().dump(title, shown.data(), static_cast<unsigned>(shown.size()));
}

constexpr std::size_t kDefaultInput = 32768;

}  // namespace

std::int64_t TransferDriver::connectionCanWrite(jx7::Connection& connection) {
  traceFunctionEntry("ft::TransferDriver::connectionCanWrite");
  std::int64_t total = 0;
  while (jx7::DataBlock* block = connection.outputQueue.first()) {
    if (block->length <= 0) {
      // Nothing to write: the block would hold the queue forever.
      std::free(connection.outputQueue.get().data);
      continue;
    }
    const std::int64_t n =
        io_write(connection.channel, block->data, static_cast<std::size_t>(block->length));
    if (driverTcpTraceAt('1')) {
      jx7::agentTrace().trace("%d bytes sent to %s.", static_cast<int>(n), connection.name.c_str());
    }
    if (driverTcpTraceAt('6')) dumpBytes("Data", block->data, static_cast<std::size_t>(n));
    total += n;
    if (n >= block->length) {
      std::free(connection.outputQueue.get().data);
      continue;
    }
    if (driverTcpTraceAt('1')) {
      jx7::agentTrace().trace("Send not completed, %d from %d sent", static_cast<int>(n),
                              static_cast<int>(block->length));
    }
    auto* bytes = static_cast<std::uint8_t*>(block->data);
    std::memmove(bytes, bytes + n, static_cast<std::size_t>(block->length - n));
    block->length -= n;
  }
  return total;
}

std::int64_t TransferDriver::connectionCanRead(jx7::Connection& connection) {
  traceFunctionEntry("ft::TransferDriver::connectionCanRead");
  Buffer& input = connection.input;
  if (input.size == 0) input.resize(kDefaultInput);
  std::size_t length = input.length();
  if (length >= input.size) {
    // Full, and what it holds is no header announcing a larger frame.
    refuseInput(connection, 0);
    return 0;
  }
  std::int64_t b = 0;
  try {
    b = io_read(connection.channel, input.bytes() + length, input.size - length);
  } catch (const sys::IOPendingException&) {
    throw;
  } catch (const sys::IOException& e) {
    // The socket layer reports a reset (or an abort) by its code.
    const bool reset = dynamic_cast<const sys::ConnectionResetException*>(&e) != nullptr ||
                       e.code() == platform::WSAECONNRESET || e.code() == platform::WSAECONNABORTED;
    if (!reset) throw;
    if (driverTcpTraceAt('1')) {
      jx7::agentTrace().trace("Connection has been reset, error: '%s'.", e.what());
    }
    connectionDisconnected(connection);
    connectionClosed(connection);
    return 0;
  }
  if (b <= 0) {
    // A down connection stays down.
    if (connection.state == 'F') {
      connectionDisconnected(connection);
      connectionClosed(connection);
    }
    return 0;
  }
  if (driverTcpTraceAt('1')) {
    jx7::agentTrace().trace("%d bytes read from %s.", static_cast<int>(b), connection.name.c_str());
  }
  if (driverTcpTraceAt('6'))
    dumpBytes("Received", input.bytes() + length, static_cast<std::size_t>(b));
  length += static_cast<std::size_t>(b);
  input.setLength(length);

  std::size_t pos = 0;
  std::uint32_t announced = 0;
  while (pos < length) {
    const std::size_t left = length - pos;
    announced = jx7::PacketHeader::check(input.bytes() + pos, left);
    if (announced == 0) {
      // Fewer than 48 bytes wait for the rest; 48 that are no header never
      // become one.
      if (left >= jx7::kFrameHeaderSize) {
        refuseInput(connection, 0);
        return 0;
      }
      break;
    }
    if (announced < jx7::kFrameHeaderSize || (frameLimit_ != 0 && announced > frameLimit_)) {
      refuseInput(connection, announced);
      return 0;
    }
    if (announced > left) break;
    void* frame = std::malloc(announced);
    if (frame == nullptr) throw OutOfMemoryException();
    std::memcpy(frame, input.bytes() + pos, announced);
    connection.inputQueue.put({static_cast<std::int64_t>(announced), frame});
    if (jx7::traceLevel(jx7::kTraceFileTransfer) >= '1') {
      jx7::agentTrace().trace("New message recieved (%d bytes).", static_cast<int>(announced));
    }
    pos += announced;
  }
  if (pos == length) {
    input.setLength(0);
    return b;
  }
  if (pos > 0) {
    if (driverTcpTraceAt('1')) {
      jx7::agentTrace().trace("Message not yet completed %d of %d.", static_cast<int>(length - pos),
                              static_cast<int>(announced));
    }
    input.consume(pos);
    length -= pos;
  }
  // The frame that waits announces more than the buffer holds: grow once, to
  // exactly its length.
  if (announced > input.size) {
    if (driverTcpTraceAt('1')) {
      jx7::agentTrace().trace("Message not yet completed, remaining %d bytes.",
                              static_cast<int>(announced - length));
      jx7::agentTrace().trace("Input Buffer will be resized from %d to %d.",
                              static_cast<int>(input.size), static_cast<int>(announced));
    }
    input.resize(announced);
  }
  return b;
}

void TransferDriver::connectionClosed(jx7::Connection& connection) {
  traceFunctionEntry("ft::TransferDriver::connectionClosed");
  if (jx7::traceLevel(jx7::kTraceFileTransfer) >= '1') {
    jx7::agentTrace().trace(" --> %s(%s)", "ft::TransferDriver::connectionClosed",
                            connection.name.c_str());
  }
  connection.state = 'D';
}

void TransferDriver::connectionDisconnected(jx7::Connection& connection) {
  const std::string inserts =
      std::to_string(connection.transferId) + "|" + connection.name.c_str() + "|";
  jx7::agentLog().log(63073, inserts.c_str());
  if (connection.owner != nullptr)
    static_cast<TransferSession*>(connection.owner)->connectionLost();
}

void TransferDriver::refuseInput(jx7::Connection& connection, std::uint32_t announced) {
  const std::string inserts =
      std::string(connection.name.c_str()) + "|" + connection.peerAddressText().c_str() + "|";
  jx7::agentLog().log(1002200, inserts.c_str());
  if (announced != 0) jx7::agentLog().log(1002210, (std::to_string(announced) + "|").c_str());
  // What came is no frame of ours: none of it is kept.
  connection.input.setLength(0);
  connectionDisconnected(connection);
  connectionClosed(connection);
}

}  // namespace ft
