// Fuzz target: the data connection's driver cutting a partner's bytes into
// frames. The first two bytes choose the read sizes and the input buffer's
// capacity, the third how the channel ends once the stream is handed out: a
// read of 0, a reset (reported by its code or thrown), another failure, or
// reads that would block in between. The rest arrives through a channel that
// hands it out in those pieces. Whatever comes, the frames queued are the
// stream's first bytes in order, each with a valid header of its length, the
// buffer grows only to the length a header announced within the limit, and
// a connection that ends or is reset is down and its receiving session
// marked for delete.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "agent/base/descriptor.h"
#include "agent/base/exceptions.h"
#include "agent/filetransfer/transfer_context.h"
#include "agent/filetransfer/transfer_driver.h"
#include "agent/filetransfer/transfer_session.h"
#include "agent/protocol/client_connection.h"
#include "agent/protocol/packet.h"

namespace driverfuzz {

// How the channel ends.
enum End : std::uint8_t { kEof, kResetCode, kResetThrown, kAbortCode, kFailure, kEnds };

struct Feed {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t at = 0;
  std::size_t piece = 1;
  End end = kEof;
  bool blocking = false;  // every other read would block
  unsigned reads = 0;
};
Feed feed;

std::int64_t readPiece(sys::descriptor&, void* buffer, std::size_t length, sys::IOState*) {
  if (feed.blocking && (++feed.reads & 1) == 0) {
    sys::setLastError(platform::WSAEWOULDBLOCK);
    return -1;
  }
  if (feed.at >= feed.size) {
    switch (feed.end) {
      case kResetCode:
        sys::setLastError(platform::WSAECONNRESET);
        return -1;
      case kAbortCode:
        sys::setLastError(platform::WSAECONNABORTED);
        return -1;
      case kResetThrown:
        throw sys::ConnectionResetException(platform::WSAECONNRESET, "recv");
      case kFailure:
        sys::setLastError(platform::ERROR_NOT_READY);
        return -1;
      default:
        return 0;
    }
  }
  const std::size_t n = std::min(std::min(length, feed.piece), feed.size - feed.at);
  std::memcpy(buffer, feed.data + feed.at, n);
  feed.at += n;
  return static_cast<std::int64_t>(n);
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace driverfuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace driverfuzz;
  if (size < 3) return 0;
  constexpr std::uint32_t kLimit = 4096;
  feed = {data + 3,
          size - 3,
          0,
          1u + data[0] * 7u,
          static_cast<End>(data[2] % kEnds),
          (data[2] & 0x80) != 0,
          0};
  // The connection of a receiving session: its loss marks the session.
  ft::TransferContext module;
  ft::TransferSession session(module);
  session.receiving = true;
  jx7::ClientConnection& connection = *session.connection();
  connection.channel.handle = 0;
  connection.channel.readOp = readPiece;
  connection.state = 'F';
  const std::size_t capacity = 16u + data[1] * 16u;
  connection.input.resize(capacity);
  ft::TransferDriver driver(kLimit);
  std::size_t checked = 0;
  bool failed = false;
  while (connection.state == 'F') {
    try {
      driver.connectionCanRead(connection);
    } catch (const sys::IOPendingException&) {
      continue;
    } catch (const sys::IOException&) {
      // A failure other than a reset is the caller's to handle.
      check(feed.end == kFailure && feed.at == feed.size);
      failed = true;
      break;
    }
    while (!connection.inputQueue.empty()) {
      const jx7::DataBlock block = connection.inputQueue.get();
      const auto length = static_cast<std::size_t>(block.length);
      check(checked + length <= feed.size &&
            std::memcmp(block.data, feed.data + checked, length) == 0 &&
            jx7::PacketHeader::check(block.data, length) == length && length <= kLimit);
      checked += length;
      std::free(block.data);
    }
    check(connection.input.size <= std::max<std::size_t>(capacity, kLimit));
  }
  // Down by the end of the stream, a reset or a refusal: the session knows.
  check(failed ||
        (connection.state == 'D' && session.markedForDelete.load() && !session.success.load()));
  // Once down, a read of 0 keeps it down.
  connection.channel.readOp = [](sys::descriptor&, void*, std::size_t, sys::IOState*) {
    return std::int64_t{0};
  };
  if (!failed) {
    driver.connectionCanRead(connection);
    check(connection.state == 'D');
  }
  connection.channel.handle = -1;
  return 0;
}
