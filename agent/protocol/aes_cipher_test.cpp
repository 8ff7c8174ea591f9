#include "agent/protocol/aes_cipher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/protocol/python_peer_test_util.h"

namespace {

using peertest::counting;
using peertest::unhex;

// FIPS 197, appendix C: the example vectors for each key size.
TEST(AesCipher, Fips197ExampleVectors) {
  const struct {
    std::size_t keyLength;
    const char* cipher;
  } cases[] = {{16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
               {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
               {32, "8ea2b7ca516745bfeafc49904b496089"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyLength);
    const std::vector<unsigned char> key = counting(c.keyLength);
    const std::vector<unsigned char> plain = unhex("00112233445566778899aabbccddeeff");
    CipherObject* raw = nullptr;
    ASSERT_EQ(InitializeEnc(&raw, key.data(), key.size()), 0);
    CipherPtr cipher(raw);
    EXPECT_EQ(cipher->kind, 6);
    EXPECT_EQ(cipher->mode, 0);
    EXPECT_EQ(cipher->rounds, static_cast<int>(c.keyLength / 4 + 6));
    std::vector<unsigned char> data = plain;
    ASSERT_EQ(CMNEncrypt(cipher.get(), data.data(), data.size(), nullptr, 0), 0);
    EXPECT_EQ(data, unhex(c.cipher));
    ASSERT_EQ(CMNDecrypt(cipher.get(), data.data(), data.size(), nullptr, 0), 0);
    EXPECT_EQ(data, plain);
  }
}

// A one-way object (sealing makes one per message) gives the same blocks
// and refuses the direction it has no schedule for, leaving the data alone.
TEST(AesCipher, OneWayObjectsWorkTheirWayOnly) {
  const std::vector<unsigned char> key = counting(16);
  const std::vector<unsigned char> plain = unhex("00112233445566778899aabbccddeeff");
  const std::vector<unsigned char> sealed = unhex("69c4e0d86a7b0430d8cdb78070b4c55a");
  CipherObject* raw = nullptr;
  ASSERT_EQ(InitializeOneWay(&raw, key.data(), key.size(), true), 0);
  CipherPtr encrypt(raw);
  ASSERT_EQ(InitializeOneWay(&raw, key.data(), key.size(), false), 0);
  CipherPtr decrypt(raw);
  std::vector<unsigned char> data = plain;
  EXPECT_EQ(CMNDecrypt(encrypt.get(), data.data(), data.size(), nullptr, 0), kCipherInvalid);
  EXPECT_EQ(CMNEncrypt(decrypt.get(), data.data(), data.size(), nullptr, 0), kCipherInvalid);
  EXPECT_EQ(data, plain);
  ASSERT_EQ(CMNEncrypt(encrypt.get(), data.data(), data.size(), nullptr, 0), 0);
  EXPECT_EQ(data, sealed);
  ASSERT_EQ(CMNDecrypt(decrypt.get(), data.data(), data.size(), nullptr, 0), 0);
  EXPECT_EQ(data, plain);
  EXPECT_EQ(InitializeOneWay(&raw, key.data(), 20, true), kCipherBadKeyLength);
  EXPECT_EQ(raw, nullptr);
}

TEST(AesCipher, EcbTreatsEveryBlockAloneAndIgnoresTheVector) {
  const std::vector<unsigned char> key = counting(32);
  std::vector<unsigned char> two = unhex(
      "00112233445566778899aabbccddeeff"
      "00112233445566778899aabbccddeeff");
  const unsigned char iv[16] = {1, 2, 3};
  ASSERT_EQ(EncryptBuffer(key.data(), 32, two.data(), two.size()), 0);
  EXPECT_EQ(std::vector<unsigned char>(two.begin(), two.begin() + 16),
            unhex("8ea2b7ca516745bfeafc49904b496089"));
  EXPECT_TRUE(std::equal(two.begin(), two.begin() + 16, two.begin() + 16));
  ASSERT_EQ(DecryptBuffer(key.data(), 32, two.data(), two.size(), iv), 0);
  EXPECT_EQ(two, unhex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"));
}

TEST(AesCipher, KeyAndLengthRefusals) {
  const std::vector<unsigned char> key = counting(32);
  CipherObject* raw = reinterpret_cast<CipherObject*>(1);
  EXPECT_EQ(InitializeEnc(&raw, key.data(), 20), kCipherBadKeyLength);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(InitializeEnc(&raw, nullptr, 16), kCipherNoKey);
  EXPECT_EQ(raw, nullptr);
  ReleaseEnc(nullptr);

  ASSERT_EQ(InitializeEnc(&raw, key.data(), 16), 0);
  CipherPtr cipher(raw);
  std::vector<unsigned char> data = counting(33);
  const std::vector<unsigned char> before = data;
  EXPECT_EQ(CMNEncrypt(cipher.get(), data.data(), 33, nullptr, 0), kCipherInvalid);
  EXPECT_EQ(CMNDecrypt(cipher.get(), data.data(), 17, nullptr, 0), kCipherInvalid);
  EXPECT_EQ(data, before);
  EXPECT_EQ(CMNEncrypt(cipher.get(), data.data(), 0, nullptr, 0), 0);
  EXPECT_EQ(CMNEncrypt(nullptr, data.data(), 16, nullptr, 0), kCipherInvalid);
}

TEST(AesCipher, BufferOperationCodes) {
  const std::vector<unsigned char> key = counting(32);
  std::vector<unsigned char> data = counting(33);
  const std::vector<unsigned char> before = data;
  EXPECT_EQ(EncryptBuffer(key.data(), 32, data.data(), 33), kBufferWrongData);
  EXPECT_EQ(DecryptBuffer(key.data(), 32, data.data(), 33, nullptr), kBufferWrongData);
  EXPECT_EQ(data, before);
  EXPECT_EQ(EncryptBuffer(nullptr, 32, data.data(), 32), kBufferWrongParameter);
  EXPECT_EQ(EncryptBuffer(key.data(), 0, data.data(), 32), kBufferWrongParameter);
  EXPECT_EQ(EncryptBuffer(key.data(), 32, nullptr, 32), kBufferWrongParameter);
  EXPECT_EQ(DecryptBuffer(key.data(), 32, data.data(), 0, nullptr), kBufferWrongParameter);
  EXPECT_EQ(EncryptBuffer(key.data(), 20, data.data(), 32), kBufferCannotEncrypt);
  EXPECT_EQ(DecryptBuffer(key.data(), 20, data.data(), 32, nullptr), kBufferCannotDecrypt);
  EXPECT_EQ(data, before);
}

}  // namespace
