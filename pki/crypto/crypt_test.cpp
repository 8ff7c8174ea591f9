// Symmetric encryption: known answers of the standards, seeded random data
// in every cipher id against `openssl enc`, size queries and refusals.
#include "pki/crypto/crypt.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <random>
#include <string>
#include <vector>

#include "pki/crypto/crypto_module.h"
#include "pki/crypto/crypto_test_util.h"
#include "pki/crypto/digest.h"
#include "tests/support/temp_dir.h"

namespace {

using cryptotest::fromHex;
using cryptotest::kVersion;
using cryptotest::hexOf;
using cryptotest::toHex;

// Runs `input` through a new state in one final; "error" when a step fails.
std::string cryptOnce(Zrpki_Key* key, int mode, const std::string& ivHex, bool encrypt,
                      const std::vector<unsigned char>& input, bool padding) {
  const std::vector<unsigned char> iv = fromHex(ivHex);
  Zrpki_CryptState* state = nullptr;
  const unsigned char* ivBytes = iv.empty() ? nullptr : iv.data();
  const int started = encrypt ? zrpkiex_encrypt_init(kVersion, key, mode, ivBytes, &state)
                              : zrpkiex_decrypt_init(kVersion, key, mode, ivBytes, &state);
  if (started != 0) return "error";
  zrpkiex_crypt_padding_mode(kVersion, state, padding ? 1 : 0);
  const int length = static_cast<int>(input.size());
  std::vector<unsigned char> output(
      zrpkiex_crypt_final(kVersion, state, input.data(), length, nullptr));
  const int written = zrpkiex_crypt_final(kVersion, state, input.data(), length, output.data());
  zrpkiex_crypt_release(kVersion, state);
  return written < 0 ? "error" : toHex(output.data(), written);
}

struct KnownAnswer {
  int type;
  int mode;
  const char* key;
  const char* iv;
  const char* plain;
  const char* cipher;
  int effectiveBits;
};
const std::string kAesPlain = "6bc1bee22e409f96e93d7e117393172a";
const std::string kAesIv = "000102030405060708090a0b0c0d0e0f";
// NIST SP 800-38A (first block of each mode), the DES "Now is t" example,
// NIST SP 800-67's three-key example, RFC 2268 (RC2) and RFC 6229 (RC4).
const KnownAnswer kKnownAnswers[] = {
    {28, 2048, "2b7e151628aed2a6abf7158809cf4f3c", "", kAesPlain.c_str(),
     "3ad77bb40d7a3660a89ecaf32466ef97", 0},
    {32, 2048, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "", kAesPlain.c_str(),
     "bd334f1d6e45f25ff712a214571fa5cc", 0},
    {36, 2048, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "",
     kAesPlain.c_str(), "f3eed1bdb5d2a03c064b5a7e3db181f8", 0},
    {28, 1024, "2b7e151628aed2a6abf7158809cf4f3c", kAesIv.c_str(), kAesPlain.c_str(),
     "7649abac8119b246cee98e9b12e9197d", 0},
    {28, 3072, "2b7e151628aed2a6abf7158809cf4f3c", kAesIv.c_str(), kAesPlain.c_str(),
     "3b3fd92eb72dad20333449f8e83cfb4a", 0},
    {28, 4096, "2b7e151628aed2a6abf7158809cf4f3c", kAesIv.c_str(), kAesPlain.c_str(),
     "3b3fd92eb72dad20333449f8e83cfb4a", 0},
    {28, 8192, "2b7e151628aed2a6abf7158809cf4f3c", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     kAesPlain.c_str(), "874d6191b620e3261bef6864990db6ce", 0},
    {4, 2048, "0123456789abcdef", "", "4e6f772069732074", "3fa40e8a984d4815", 0},
    {8, 2048, "0123456789abcdef0123456789abcdef", "", "4e6f772069732074", "3fa40e8a984d4815", 0},
    {12, 2048, "0123456789abcdef23456789abcdef01456789abcdef0123", "", "5468652071756663",
     "a826fd8ce53b855f", 0},
    {20, 2048, "88bca90e90875a7f0f79c384627bafb2", "", "0000000000000000", "2269552ab0f85ca6", 128},
    {20, 2048, "88bca90e90875a7f0f79c384627bafb2", "", "0000000000000000", "1a807d272bbe5db1", 64},
    {24, 5120, "0102030405", "", "00000000000000000000000000000000",
     "b2396305f03dc027ccc3524a0a1118a8", 0},
};

TEST(Crypt, KnownAnswersBothWays) {
  cryptotest::CryptoModule module;
  for (const KnownAnswer& k : kKnownAnswers) {
    SCOPED_TRACE(std::to_string(k.type) + "/" + std::to_string(k.mode) + "/" +
                 std::to_string(k.effectiveBits));
    Zrpki_Key* key = cryptotest::symmetricKey(k.type, k.key, k.effectiveBits);
    EXPECT_EQ(cryptOnce(key, k.mode, k.iv, true, fromHex(k.plain), false), k.cipher);
    // RC4 is set up to encrypt either way, and still decrypts.
    EXPECT_EQ(cryptOnce(key, k.mode, k.iv, false, fromHex(k.cipher), false), k.plain);
    zrpkiex_key_release(kVersion, key);
  }
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);
}

// RC2 with 40 effective bits is OpenSSL's rc2-40-cbc; 128 effective bits
// differ.
TEST(Crypt, Rc2EffectiveBitsReachOpenSsl) {
  cryptotest::CryptoModule module;
  jxtest::TempDir dir;
  const std::string plain = "sixteen bytes!!!";
  jxtest::writeFile(dir.file("plain"), plain);
  const std::string oracle = cryptotest::runCommand(
      "openssl enc -e -rc2-40-cbc -K 0102030405 -iv 0000000000000000 -provider legacy "
      "-provider default -in " +
      dir.file("plain"));
  const std::vector<unsigned char> bytes(plain.begin(), plain.end());
  for (int bits : {40, 128}) {
    Zrpki_Key* key = cryptotest::symmetricKey(zrpki::kKeyRc2, "0102030405", bits);
    const std::string made = cryptOnce(key, zrpki::kModeCbc, "0000000000000000", true, bytes, true);
    if (bits == 40) {
      EXPECT_EQ(made, toHex(reinterpret_cast<const unsigned char*>(oracle.data()), oracle.size()));
    } else {
      EXPECT_NE(made, "error");
      EXPECT_NE(made, toHex(reinterpret_cast<const unsigned char*>(oracle.data()), oracle.size()));
    }
    zrpkiex_key_release(kVersion, key);
  }
}

// The key type and key length of a cipher id's key.
struct KeyShape {
  int type;
  int bytes;
};
KeyShape shapeOf(int id) {
  const int type = id % 1024 == 0 ? 0 : id % 1024;
  switch (type) {
    case 4:
      return {4, 8};
    case 8:
      return {8, 16};
    case 12:
      return {12, 24};
    case 20:
      return {20, 16};
    case 24:
      return {24, 16};
    case 28:
      return {28, 16};
    case 32:
      return {32, 24};
    default:
      return {36, 32};
  }
}

std::string randomBytes(std::mt19937& random, size_t length) {
  std::string bytes(length, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Encrypts in random pieces through updates and a final.
std::string encryptInPieces(std::mt19937& random, Zrpki_Key* key, int mode, const std::string& iv,
                            const std::string& plain) {
  Zrpki_CryptState* state = nullptr;
  const auto* ivBytes = iv.empty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.data());
  if (zrpkiex_encrypt_init(kVersion, key, mode, ivBytes, &state) != 0) return "error";
  std::string out;
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  size_t at = 0;
  while (at < plain.size()) {
    const int piece = static_cast<int>(std::min<size_t>(random() % 50, plain.size() - at));
    std::vector<unsigned char> buffer(
        zrpkiex_crypt_update(kVersion, state, in + at, piece, nullptr));
    const int n = zrpkiex_crypt_update(kVersion, state, in + at, piece, buffer.data());
    if (n < 0) return "error";
    out.append(reinterpret_cast<char*>(buffer.data()), n);
    at += piece;
  }
  std::vector<unsigned char> buffer(zrpkiex_crypt_final(kVersion, state, nullptr, 0, nullptr));
  const int n = zrpkiex_crypt_final(kVersion, state, nullptr, 0, buffer.data());
  zrpkiex_crypt_release(kVersion, state);
  if (n < 0) return "error";
  return out.append(reinterpret_cast<char*>(buffer.data()), n);
}

TEST(Crypt, RandomDataInEveryCipherMatchesOpenSslEnc) {
  cryptotest::CryptoModule module;
  std::mt19937 random(20261213);
  jxtest::TempDir dir;
  for (const cryptotest::CipherName& c : cryptotest::kCipherNames) {
    if (c.id == 1040) continue;  // DESX: no key object has it
    SCOPED_TRACE(c.name);
    const KeyShape shape = shapeOf(c.id);
    const int mode = c.id - shape.type;
    const std::string keyBytes = randomBytes(random, shape.bytes);
    const auto* raw = reinterpret_cast<const unsigned char*>(keyBytes.data());
    Zrpki_Key* key = nullptr;
    ASSERT_EQ(zrpki_symkey_create(kVersion, shape.type, raw, shape.bytes, &key), 0);
    const int ivSize = zrpkiex_key_iv_size(kVersion, key, mode);
    const std::string iv = randomBytes(random, ivSize);
    const std::string plain = randomBytes(random, random() % 300);
    const std::string made = encryptInPieces(random, key, mode, iv, plain);

    jxtest::writeFile(dir.file("plain"), plain);
    std::string command = std::string("openssl enc -e -") + c.name + " -K " +
                          toHex(raw, shape.bytes) + " -provider legacy -provider default";
    if (ivSize > 0) command += " -iv " + hexOf(iv);
    EXPECT_EQ(hexOf(made), hexOf(cryptotest::runCommand(command + " -in " + dir.file("plain"))));
    // And back.
    const std::vector<unsigned char> cipherBytes(made.begin(), made.end());
    EXPECT_EQ(cryptOnce(key, mode, hexOf(iv), false, cipherBytes, true), hexOf(plain));
    zrpkiex_key_release(kVersion, key);
  }
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);
}

TEST(Crypt, SizeQueriesAndFinalBlockFaults) {
  cryptotest::CryptoModule module;
  Zrpki_Key* aes = cryptotest::symmetricKey(zrpki::kKeyAes128, kAesIv);
  Zrpki_Key* des = cryptotest::symmetricKey(zrpki::kKeyDes, "0123456789abcdef");
  const unsigned char sixteen[16] = {};
  unsigned char out[64];
  Zrpki_CryptState* state = nullptr;
  // AES-128-CBC with padding: 16 bytes through final alone give 32.
  ASSERT_EQ(zrpkiex_encrypt_init(kVersion, aes, zrpki::kModeCbc, nullptr, &state), 0);
  EXPECT_EQ(zrpkiex_crypt_final(kVersion, state, sixteen, 16, nullptr), 48);
  EXPECT_EQ(zrpkiex_crypt_final(kVersion, state, sixteen, 16, out), 32);
  EXPECT_EQ(zrpkiex_crypt_final(kVersion, state, sixteen, 16, out), -1);
  EXPECT_EQ(zrpkiex_crypt_update(kVersion, state, sixteen, 16, out), -1);
  EXPECT_EQ(zrpkiex_crypt_padding_mode(kVersion, state, 0), -1);
  zrpkiex_crypt_release(kVersion, state);
  // A size query changes nothing.
  ASSERT_EQ(zrpkiex_encrypt_init(kVersion, des, zrpki::kModeCbc, nullptr, &state), 0);
  std::vector<unsigned char> hundred(100, 7);
  EXPECT_EQ(zrpkiex_crypt_update(kVersion, state, hundred.data(), 100, nullptr), 108);
  EXPECT_EQ(zrpkiex_crypt_final(kVersion, state, nullptr, 0, nullptr), 8);
  EXPECT_EQ(zrpkiex_crypt_final(kVersion, state, nullptr, 0, out), 8);  // one block of padding
  zrpkiex_crypt_release(kVersion, state);
  EXPECT_EQ(zrpkitest::errorEntries(),
            (std::vector<std::string>{
                "0xa|zrpki_crypto|crypt_impl.cpp|cannot call final more than once in update/final "
                "mode",
                "0xa|zrpki_crypto|crypt_impl.cpp|call to update after final called in "
                "update/final mode",
                "0xa|zrpki_crypto|crypt_impl.cpp|call to padding_mode after final called in "
                "update/final mode"}));
  zrpkiex_error_clear(kVersion);

  // Decrypting 15 bytes of DES-CBC; AES-ECB without padding of 10 bytes.
  ASSERT_EQ(zrpkiex_decrypt_init(kVersion, des, zrpki::kModeCbc, nullptr, &state), 0);
  ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);  // left from before: not this final's fault
  EXPECT_EQ(zrpkiex_crypt_final(kVersion, state, sixteen, 15, out), -1);
  EXPECT_EQ(zrpkiex_crypt_update(kVersion, state, sixteen, 8, out), -1);
  zrpkiex_crypt_release(kVersion, state);
  ASSERT_EQ(zrpkiex_encrypt_init(kVersion, aes, zrpki::kModeEcb, nullptr, &state), 0);
  ASSERT_EQ(zrpkiex_crypt_padding_mode(kVersion, state, 0), 0);
  EXPECT_EQ(zrpkiex_crypt_final(kVersion, state, sixteen, 10, out), -1);
  zrpkiex_crypt_release(kVersion, state);
  EXPECT_EQ(zrpkitest::errorEntries(),
            (std::vector<std::string>{
                "0x30013|zrpki_crypto|crypt_impl.cpp|wrong final block length",
                "0xa|zrpki_crypto|crypt_impl.cpp|call to update after final called in "
                "update/final mode",
                "0x30012|zrpki_crypto|crypt_impl.cpp|data not multiple of block length"}));
  zrpkiex_error_clear(kVersion);
  ERR_clear_error();
  zrpkiex_key_release(kVersion, aes);
  zrpkiex_key_release(kVersion, des);
}

TEST(Crypt, KeysAndModesThatCannotEncrypt) {
  cryptotest::CryptoModule module;
  Zrpki_Key* des = cryptotest::symmetricKey(zrpki::kKeyDes, "0123456789abcdef");
  Zrpki_Key* rc4 = cryptotest::symmetricKey(zrpki::kKeyRc4, "0102030405");
  Zrpki_Key* hmac = nullptr;
  ASSERT_EQ(zrpki_hmac_key_generate(kVersion, 128, &hmac), 0);
  const unsigned char iv[16] = {};
  Zrpki_CryptState* state = nullptr;
  EXPECT_EQ(zrpkiex_encrypt_init(kVersion, des, zrpki::kModeStream, nullptr, &state), -1);
  EXPECT_EQ(zrpkiex_encrypt_init(kVersion, des, zrpki::kModeCtr, nullptr, &state), -1);
  EXPECT_EQ(zrpkiex_decrypt_init(kVersion, rc4, zrpki::kModeCbc, nullptr, &state), -1);
  EXPECT_EQ(zrpkiex_encrypt_init(kVersion, hmac, zrpki::kModeCbc, nullptr, &state), -1);
  EXPECT_EQ(zrpkiex_decrypt_init(kVersion, hmac, zrpki::kModeCbc, iv, &state), -1);
  EXPECT_EQ(zrpkiex_encrypt_init(kVersion, nullptr, zrpki::kModeCbc, nullptr, &state), -1);
  EXPECT_EQ(state, nullptr);
  EXPECT_EQ(zrpkiex_crypt_update(kVersion, nullptr, iv, 1, nullptr), -1);
  zrpkiex_crypt_release(kVersion, nullptr);
  // RC4 takes no IV: a given one is ignored.
  EXPECT_EQ(zrpkiex_key_iv_size(kVersion, rc4, zrpki::kModeStream), 0);
  ASSERT_EQ(zrpkiex_encrypt_init(kVersion, rc4, zrpki::kModeStream, iv, &state), 0);
  zrpkiex_crypt_release(kVersion, state);
  const std::string unsupported =
      "0x3000a|zrpki_crypto|symkey.cpp|operation not supported by this key type";
  EXPECT_EQ(zrpkitest::errorEntries(),
            (std::vector<std::string>{
                unsupported, unsupported, unsupported,
                "0x3000a|zrpki_crypto|crypt_impl.cpp|cannot encrypt with this type of key",
                "0x3000a|zrpki_crypto|crypt_impl.cpp|cannot decrypt with this type of key",
                "0x30002|zrpki_crypto|crypt_impl.cpp|bad key",
                "0x3|zrpki_crypto|crypt_impl.cpp|state parameter must be non NULL"}));
  zrpkiex_error_clear(kVersion);
  for (Zrpki_Key* key : {des, rc4, hmac}) zrpkiex_key_release(kVersion, key);
}

}  // namespace
