#include "agent/protocol/random.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(RandomBytes, RefusesMissingBufferAndEmptyLength) {
  unsigned char buffer[8] = {7, 7, 7, 7, 7, 7, 7, 7};
  EXPECT_EQ(getRandomBytes(buffer, 0), -1);
  EXPECT_EQ(getRandomBytes(buffer, -5), -1);
  EXPECT_EQ(getRandomBytes(nullptr, 8), -1);
  for (unsigned char b : buffer) EXPECT_EQ(b, 7);
  EXPECT_EQ(getRandomEx2(buffer, 0), kRandomInvalid);
  EXPECT_EQ(getRandomEx2(nullptr, 8), kRandomInvalid);
}

TEST(RandomBytes, FillsLargeBuffersAndNeverRepeats) {
  // More than one getrandom call can return at once.
  std::vector<unsigned char> a(1 << 20), b(1 << 20);
  ASSERT_EQ(getRandomBytes(a.data(), static_cast<long long>(a.size())), 0);
  ASSERT_EQ(getRandomEx2(b.data(), b.size()), 0);
  EXPECT_NE(a, b);
  // A generator that left the tail untouched would show a run of zeros there.
  EXPECT_NE(std::vector<unsigned char>(a.end() - 64, a.end()), std::vector<unsigned char>(64));
}

TEST(BigEndian, MostSignificantByteFirst) {
  const unsigned char one[4] = {0, 0, 0, 1};
  const unsigned char mixed[4] = {0x12, 0x34, 0x56, 0xf8};
  std::uint32_t v = 0;
  ASSERT_EQ(getBigEndian32(one, &v), 0);
  EXPECT_EQ(v, 1u);
  ASSERT_EQ(getBigEndian32(mixed, &v), 0);
  EXPECT_EQ(v, 0x123456f8u);
  EXPECT_EQ(getBigEndian32(nullptr, &v), 5002);
  EXPECT_EQ(getBigEndian32(one, nullptr), 5002);

  unsigned char out[8];
  ASSERT_EQ(putBigEndian64(0x0102030405060708ull, out), 0);
  const unsigned char expected[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(std::memcmp(out, expected, 8), 0);
  EXPECT_EQ(putBigEndian64(1, nullptr), 5002);
}

}  // namespace
