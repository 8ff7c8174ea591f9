#include "agent/base/crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// The definition bit by bit, independent of the table: each byte enters the
// top of the register, which shifts out one bit at a time.
std::uint32_t bitwiseCrc(const std::vector<unsigned char>& bytes) {
  std::uint32_t r = 0xFFFFFFFF;
  for (unsigned char byte : bytes) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool top = ((r >> 31) ^ ((byte >> bit) & 1u)) != 0;
      r <<= 1;
      if (top) r ^= 0x04C11DB7;
    }
  }
  return ~r;
}

std::uint32_t crcOf(const std::string& text) { return sys::crc32Bzip2(text.data(), text.size()); }

TEST(Crc32Bzip2, KnownAnswers) {
  EXPECT_EQ(crcOf("123456789"), 0xFC891918u);  // the catalogue's check value
  EXPECT_EQ(crcOf(""), 0u);
  EXPECT_EQ(sys::crc32Bzip2(nullptr, 0), 0u);
  EXPECT_EQ(crcOf(std::string(1, '\0')), bitwiseCrc({0}));
  EXPECT_EQ(crcOf("a"), bitwiseCrc({'a'}));
}

TEST(Crc32Bzip2, MatchesTheBitwiseDefinitionAndContinuesAcrossPieces) {
  std::mt19937 random(20240305);
  for (std::size_t length : {1u, 2u, 3u, 7u, 64u, 255u, 256u, 1000u, 4099u}) {
    std::vector<unsigned char> bytes(length);
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
    const std::uint32_t whole = sys::crc32Bzip2(bytes.data(), bytes.size());
    EXPECT_EQ(whole, bitwiseCrc(bytes)) << length;
    for (std::size_t cut : {std::size_t{0}, length / 3, length - 1, length}) {
      const std::uint32_t first = sys::crc32Bzip2(bytes.data(), cut);
      EXPECT_EQ(sys::crc32Bzip2(bytes.data() + cut, length - cut, first), whole)
          << length << " cut " << cut;
    }
  }
}

}  // namespace
