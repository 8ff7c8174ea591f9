#include "agent/base/crc32.h"

#include <array>

namespace sys {
namespace {

constexpr std::uint32_t kPolynomial = 0x04C11DB7;

// The CRC of each byte value shifted through the top of the register.
constexpr std::array<std::uint32_t, 256> makeTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << 24;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) != 0 ? (r << 1) ^ kPolynomial : r << 1;
    table[i] = r;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kTable = makeTable();

}  // namespace

std::uint32_t crc32Bzip2(const void* data, std::size_t length, std::uint32_t previous) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint32_t r = ~previous;
  for (std::size_t i = 0; i < length; ++i) r = (r << 8) ^ kTable[(r >> 24) ^ p[i]];
  return ~r;
}

}  // namespace sys
