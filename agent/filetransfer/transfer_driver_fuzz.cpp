// Fuzz target: the data connection's driver cutting a partner's bytes into
// frames. The first two bytes choose the read sizes and the input buffer's
// capacity; the rest arrives through a channel that hands it out in those
// pieces. Whatever comes, the frames queued are the stream's first bytes in
// order, each with a valid header of its length, and the buffer grows only to
// the length a header announced within the limit.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "agent/base/descriptor.h"
#include "agent/base/exceptions.h"
#include "agent/filetransfer/transfer_driver.h"
#include "agent/protocol/client_connection.h"
#include "agent/protocol/packet.h"

namespace driverfuzz {

struct Feed {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t at = 0;
  std::size_t piece = 1;
};
Feed feed;

std::int64_t readPiece(sys::descriptor&, void* buffer, std::size_t length, sys::IOState*) {
  const std::size_t n = std::min(std::min(length, feed.piece), feed.size - feed.at);
  std::memcpy(buffer, feed.data + feed.at, n);
  feed.at += n;
  return static_cast<std::int64_t>(n);
}

}  // namespace driverfuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  constexpr std::uint32_t kLimit = 4096;
  driverfuzz::feed = {data + 2, size - 2, 0, 1u + data[0] * 7u};
  jx7::ClientConnection connection;
  connection.channel.handle = 0;
  connection.channel.readOp = driverfuzz::readPiece;
  connection.state = 'F';
  const std::size_t capacity = 16u + data[1] * 16u;
  connection.input.resize(capacity);
  ft::TransferDriver driver(kLimit);
  std::size_t checked = 0;
  while (connection.state == 'F' && driverfuzz::feed.at < driverfuzz::feed.size) {
    if (driver.connectionCanRead(connection) == 0) break;
    while (!connection.inputQueue.empty()) {
      const jx7::DataBlock block = connection.inputQueue.get();
      const auto length = static_cast<std::size_t>(block.length);
      if (checked + length > driverfuzz::feed.size ||
          std::memcmp(block.data, driverfuzz::feed.data + checked, length) != 0 ||
          jx7::PacketHeader::check(block.data, length) != length || length > kLimit) {
        std::abort();
      }
      checked += length;
      std::free(block.data);
    }
    if (connection.input.size > std::max<std::size_t>(capacity, kLimit)) std::abort();
  }
  connection.channel.handle = -1;
  return 0;
}
