// The readers of what a peer or requester sends the message-based transfer:
// restart records (cont, stp), option items (rest), name options and a whole
// FT_SEND/FT_RECV. A record that reads must write back to the same bytes it
// took.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/filetransfer/ft_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  std::size_t taken = 0;
  if (const auto record = jx7::ftmsg::readRestartRecord(bytes, &taken)) {
    std::vector<std::uint8_t> again;
    if (jx7::ftmsg::appendRestartRecord(again, *record)) {
      const auto back = jx7::ftmsg::readRestartRecord(again);
      if (!back || back->path != record->path || back->position != record->position ||
          back->password != record->password || taken > size) {
        __builtin_trap();
      }
    }
  }
  for (char side : {'1', '2'}) {
    jx7::ftmsg::Options options;
    jx7::ftmsg::readOptionItems(bytes, side, options);
    std::string name(reinterpret_cast<const char*>(data), size);
    jx7::ftmsg::takeNameOption(name, side == '2', options);
    if (name.size() > size) __builtin_trap();
  }
  // A request as the module reads it: every part it hands out lies inside.
  const jx7::ftmsg::TransferRequest request = jx7::ftmsg::readTransferRequest(bytes);
  for (const std::span<const std::uint8_t> part :
       {request.rest, request.srcCode, request.dstCode, request.srcPassword, request.dstPassword,
        request.cont}) {
    if (!part.empty() && (part.data() < data || part.data() + part.size() > data + size)) {
      __builtin_trap();
    }
  }
  if (request.own && (request.restartBad || request.ownSize > request.cont.size())) {
    __builtin_trap();
  }
  return 0;
}
