// Helpers shared by the job module's tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace jobstest {

// The little-endian 32-bit value at `at` of a message.
inline std::uint32_t le32At(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes.at(at + 3)) << 24 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 1]) << 8 | static_cast<std::uint32_t>(bytes[at]);
}

}  // namespace jobstest
