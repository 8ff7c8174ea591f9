// Fuzz target of hexToBytes, the decoder of the key store's hex texts. The
// first byte gives the room; the rest is the text. The result and every
// byte of the room are compared with a plain decoding of the same rule:
// the room cleared, digit pairs decoded (any other character reads as 0, a
// trailing odd digit is ignored), 5010 when a pair falls beyond the room.
#include <cstdlib>
#include <string_view>
#include <vector>

#include "agent/protocol/key_store_file.h"

namespace {

unsigned digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::size_t room = size > 0 ? data[0] : 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0),
                              size > 0 ? size - 1 : 0);
  // Guard bytes on both sides of the room show a write outside it.
  std::vector<unsigned char> area(room + 2, 0xee);
  const int result = keystore::hexToBytes(text, area.data() + 1, room);

  const std::size_t pairs = text.size() / 2;
  const int expected = pairs > room ? keystore::kKsBufferTooSmall : 0;
  if (result != expected || area.front() != 0xee || area.back() != 0xee) std::abort();
  for (std::size_t i = 0; i < room; ++i) {
    const unsigned char want =
        i < pairs ? static_cast<unsigned char>(digit(text[2 * i]) << 4 | digit(text[2 * i + 1]))
                  : 0;
    if (area[1 + i] != want) std::abort();
  }
  return 0;
}
