// Key objects through the API: RSA and DSA keys made by `openssl genpkey`
// with their DER exports read back by the openssl command, symmetric keys,
// comparison and IV sizes, and the EVP_PKEY bridges.
#include "pki/crypto/key.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pki/crypto/crypto_module.h"
#include "pki/crypto/crypto_test_util.h"
#include "pki/crypto/digest.h"

namespace {

using cryptotest::kVersion;

struct AsymmetricCase {
  const char* kind;
  int type;
  int bits;
  // openssl commands that read a DER file ({}) and write it again as DER.
  const char* privateReader;  // the key's own export of the private half
  const char* publicReader;   // the key's own export of the public half, or null
};
const AsymmetricCase kAsymmetricCases[] = {
    {"rsa2048", 5, 2048, "openssl pkey -inform DER -in {} -outform DER -traditional",
     "openssl rsa -RSAPublicKey_in -inform DER -in {} -RSAPublicKey_out -outform DER"},
    {"rsa4096", 5, 4096, "openssl pkey -inform DER -in {} -outform DER -traditional",
     "openssl rsa -RSAPublicKey_in -inform DER -in {} -RSAPublicKey_out -outform DER"},
    {"dsa1024", 9, 1024, "openssl pkey -inform DER -in {} -outform DER -traditional", nullptr},
};

using cryptotest::readBack;
using cryptotest::takeBuffer;

TEST(AsymmetricKeys, ExportWhatOpenSslReadsBackUnchanged) {
  cryptotest::CryptoModule module;
  for (const AsymmetricCase& c : kAsymmetricCases) {
    SCOPED_TRACE(c.kind);
    EVP_PKEY* own = cryptotest::privateKeyFromDer(cryptotest::generatedKeyDer(c.kind));
    EVP_PKEY* ownHalf = cryptotest::publicHalfOf(own);
    Zrpki_Key* key = cryptotest::libraryKeyOf(own);
    Zrpki_Key* half = cryptotest::libraryKeyOf(ownHalf);
    EVP_PKEY_free(own);  // the library keys hold their own references
    EVP_PKEY_free(ownHalf);
    ASSERT_NE(key, nullptr);
    ASSERT_NE(half, nullptr);
    int flag = -1;
    EXPECT_EQ(zrpkiex_key_type(kVersion, key), c.type);
    EXPECT_EQ(zrpkiex_key_type(kVersion, half), c.type);
    EXPECT_EQ(zrpkiex_key_is_private(kVersion, key, &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(zrpkiex_key_is_private(kVersion, half, &flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(zrpkiex_key_size(kVersion, key), c.bits);
    EXPECT_EQ(zrpkiex_key_size(kVersion, half), c.bits);

    unsigned char* bytes = nullptr;
    const std::string privateDer = takeBuffer(bytes, zrpkiex_key_export(kVersion, key, &bytes));
    ASSERT_FALSE(privateDer.empty());
    EXPECT_EQ(readBack(c.privateReader, privateDer), privateDer);
    bytes = nullptr;
    const std::string pkcs8 = takeBuffer(bytes, zrpkiex_key_exp_p8_priv_key(kVersion, key, &bytes));
    EXPECT_EQ(readBack("openssl pkcs8 -topk8 -nocrypt -inform DER -in {} -outform DER", pkcs8),
              pkcs8);
    bytes = nullptr;
    const std::string spki =
        takeBuffer(bytes, zrpkiex_key_exp_x509_pub_key(kVersion, half, &bytes));
    EXPECT_EQ(readBack("openssl pkey -pubin -inform DER -in {} -outform DER", spki), spki);
    bytes = nullptr;
    const std::string publicDer = takeBuffer(bytes, zrpkiex_key_export(kVersion, half, &bytes));
    ASSERT_FALSE(publicDer.empty());
    if (c.publicReader != nullptr) {
      EXPECT_EQ(readBack(c.publicReader, publicDer), publicDer);
    }
    EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);

    // The wrong half, and a buffer that is already there and stays as it is.
    bytes = nullptr;
    EXPECT_EQ(zrpkiex_key_exp_x509_pub_key(kVersion, key, &bytes), -1);
    EXPECT_EQ(zrpkiex_key_exp_p8_priv_key(kVersion, half, &bytes), -1);
    EXPECT_EQ(bytes, nullptr);
    unsigned char existing[4] = {1, 2, 3, 4};
    bytes = existing;
    EXPECT_EQ(zrpkiex_key_export(kVersion, key, &bytes), -1);
    EXPECT_EQ(zrpkiex_key_exp_p8_priv_key(kVersion, key, &bytes), -1);
    EXPECT_EQ(zrpkiex_key_exp_x509_pub_key(kVersion, half, &bytes), -1);
    EXPECT_EQ(bytes, existing);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(existing), 4), std::string("\1\2\3\4", 4));
    EXPECT_EQ(
        zrpkitest::errorEntries(),
        (std::vector<std::string>{"0x3|zrpki_crypto|asym_key.cpp|key must be a public key",
                                  "0x3|zrpki_crypto|asym_key.cpp|key must be a private key",
                                  "0x3|zrpki_crypto|key.cpp|Cannot add to an existing buffer",
                                  "0x3|zrpki_crypto|key.cpp|Cannot add to an existing buffer",
                                  "0x3|zrpki_crypto|key.cpp|Cannot add to an existing buffer"}));
    zrpkiex_error_clear(kVersion);

    int compared = 7;
    EXPECT_EQ(zrpkiex_key_cmp(kVersion, key, half, &compared), 0);
    EXPECT_EQ(compared, 0);
    zrpkiex_key_release(kVersion, key);
    zrpkiex_key_release(kVersion, half);
  }
}

TEST(AsymmetricKeys, EvpPkeyBridges) {
  cryptotest::CryptoModule module;
  EVP_PKEY* own = cryptotest::privateKeyFromDer(cryptotest::generatedKeyDer("rsa2048"));
  Zrpki_Key* key = cryptotest::libraryKeyOf(own);
  EVP_PKEY* handed = nullptr;
  ASSERT_EQ(zrpkiex_key_get_evp_pkey(kVersion, key, &handed), 0);
  EXPECT_EQ(handed, own);
  zrpkiex_key_addref(kVersion, key);
  zrpkiex_key_release(kVersion, key);
  zrpkiex_key_release(kVersion, key);
  EXPECT_EQ(EVP_PKEY_get_bits(handed), 2048);  // the handed-out reference outlives the key
  zrpkiex_evp_pkey_free(kVersion, handed);
  EVP_PKEY_free(own);

  Zrpki_Key* aes = cryptotest::symmetricKey(zrpki::kKeyAes128, std::string(32, '1'));
  EXPECT_EQ(zrpkiex_key_get_evp_pkey(kVersion, aes, &handed), -1);
  EXPECT_EQ(handed, nullptr);
  EXPECT_EQ(zrpkiex_key_get_evp_pkey(kVersion, nullptr, &handed), -1);
  zrpkiex_evp_pkey_free(kVersion, nullptr);
  EVP_PKEY* ec = cryptotest::privateKeyFromDer(cryptotest::generatedKeyDer("ec"));
  Zrpki_Key* none = nullptr;
  EXPECT_EQ(zrpki_key_from_evp_pkey(kVersion, ec, &none), -1);
  EXPECT_EQ(none, nullptr);
  EVP_PKEY_free(ec);
  unsigned char* der = nullptr;
  EXPECT_EQ(zrpkiex_key_exp_x509_pub_key(kVersion, aes, &der), -1);
  EXPECT_EQ(zrpkitest::errorEntries(),
            (std::vector<std::string>{
                "0x3000a|zrpki_crypto|key.cpp|cannot convert this type of key to EVP_PKEY",
                "0x30002|zrpki_crypto|key.cpp|input key pointers are NULL",
                "0x30002|zrpki_crypto|key.cpp|input Zrpki_evp_PKey  pointers is NULL",
                "0x30002|zrpki_crypto|key.cpp|unknown key type",
                "0x3|zrpki_crypto|key.cpp|key must be an asymmetric key"}));
  zrpkiex_error_clear(kVersion);
  zrpkiex_key_release(kVersion, aes);
}

TEST(SymmetricKeys, SizesExportsAndImports) {
  cryptotest::CryptoModule module;
  struct SizeCase {
    int type;
    int bytes;
    int bits;
  };
  const SizeCase kSizes[] = {{4, 8, 56},  {8, 16, 112},  {12, 24, 168}, {20, 5, 40},
                             {24, 7, 56}, {28, 16, 128}, {32, 24, 192}, {36, 32, 256}};
  for (const SizeCase& c : kSizes) {
    SCOPED_TRACE(c.type);
    std::string hex;
    for (int i = 0; i < c.bytes; ++i) hex += "a5";
    Zrpki_Key* key = cryptotest::symmetricKey(c.type, hex);
    EXPECT_EQ(zrpkiex_key_type(kVersion, key), c.type);
    EXPECT_EQ(zrpkiex_key_size(kVersion, key), c.bits);
    unsigned char* bytes = nullptr;
    const int length = zrpkiex_key_export(kVersion, key, &bytes);
    EXPECT_EQ(cryptotest::toHex(bytes, length), hex);
    zrpki_mem_free(kVersion, bytes);
    int flag = 1;
    EXPECT_EQ(zrpkiex_key_is_private(kVersion, key, &flag), -1);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(
        zrpkitest::errorEntries(),
        (std::vector<std::string>{"0x3000a|zrpki_crypto|symkey.cpp|invalid for symmetric key"}));
    zrpkiex_error_clear(kVersion);
    zrpkiex_key_release(kVersion, key);
  }
  const unsigned char nine[9] = {};
  Zrpki_Key* key = reinterpret_cast<Zrpki_Key*>(1);
  EXPECT_EQ(zrpki_symkey_import(kVersion, zrpki::kKeyDes, nine, 9, 0, &key), -1);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);
  const unsigned char bytes24[24] = {};
  ASSERT_EQ(zrpki_symkey_import(kVersion, zrpki::kKeyAes192, bytes24, 24, 0, &key), 0);
  EXPECT_EQ(zrpkiex_key_size(kVersion, key), 192);
  zrpkiex_key_release(kVersion, key);
}

TEST(Keys, ComparisonAndIvSizes) {
  cryptotest::CryptoModule module;
  Zrpki_Key* des = cryptotest::symmetricKey(zrpki::kKeyDes, "0123456789abcdef");
  Zrpki_Key* aes = cryptotest::symmetricKey(zrpki::kKeyAes128, "000102030405060708090a0b0c0d0e0f");
  Zrpki_Key* aesHigher =
      cryptotest::symmetricKey(zrpki::kKeyAes128, "000102030405060708090a0b0c0d0e10");
  Zrpki_Key* rc4Short = cryptotest::symmetricKey(zrpki::kKeyRc4, "0102030405");
  Zrpki_Key* rc4Long = cryptotest::symmetricKey(zrpki::kKeyRc4, "01020304050607");
  Zrpki_Key* hmac = nullptr;
  ASSERT_EQ(zrpki_hmac_key_generate(kVersion, 256, &hmac), 0);
  EVP_PKEY* own = cryptotest::privateKeyFromDer(cryptotest::generatedKeyDer("rsa2048"));
  Zrpki_Key* rsa = cryptotest::libraryKeyOf(own);
  EVP_PKEY_free(own);

  struct CmpCase {
    Zrpki_Key* a;
    Zrpki_Key* b;
    int sign;  // of the result; the exact value for different types
    bool exact;
  };
  const CmpCase kCmp[] = {
      {des, aes, -24, true},       {aes, des, 24, true},       {aes, aes, 0, true},
      {aes, aesHigher, -1, false}, {aesHigher, aes, 1, false}, {rc4Short, rc4Long, -2, true},
      {rsa, rsa, 0, true},
  };
  for (const CmpCase& c : kCmp) {
    int result = 99;
    ASSERT_EQ(zrpkiex_key_cmp(kVersion, c.a, c.b, &result), 0);
    if (c.exact) {
      EXPECT_EQ(result, c.sign);
    } else {
      EXPECT_EQ(result > 0 ? 1 : -1, c.sign) << result;
    }
  }

  struct IvCase {
    Zrpki_Key* key;
    int mode;
    int bits;
    int bytes;
  };
  const IvCase kIv[] = {
      {des, zrpki::kModeCbc, 64, 8},        {des, zrpki::kModeEcb, 0, 0},
      {aes, zrpki::kModeCbc, 128, 16},      {aes, zrpki::kModeCfb, 128, 16},
      {aes, zrpki::kModeCtr, 128, 16},      {aes, zrpki::kModeEcb, 0, 0},
      {rc4Short, zrpki::kModeStream, 0, 0},
  };
  for (const IvCase& c : kIv) {
    EXPECT_EQ(zrpkiex_key_iv_bits(kVersion, c.key, c.mode), c.bits) << c.mode;
    EXPECT_EQ(zrpkiex_key_iv_size(kVersion, c.key, c.mode), c.bytes) << c.mode;
  }
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);
  EXPECT_EQ(zrpkiex_key_iv_bits(kVersion, hmac, zrpki::kModeCbc), -1);
  EXPECT_EQ(zrpkiex_key_iv_size(kVersion, rsa, zrpki::kModeCbc), -1);
  EXPECT_EQ(zrpkiex_key_iv_bits(kVersion, nullptr, zrpki::kModeCbc), -1);
  EXPECT_EQ(zrpkitest::errorEntries(),
            (std::vector<std::string>{"0x30002|zrpki_crypto|key.cpp|unknown key type",
                                      "0x3000a|zrpki_crypto|key.cpp|key must be symmetric",
                                      "0x30002|zrpki_crypto|key.cpp|bad key"}));
  zrpkiex_error_clear(kVersion);
  for (Zrpki_Key* key : {des, aes, aesHigher, rc4Short, rc4Long, hmac, rsa}) {
    zrpkiex_key_release(kVersion, key);
  }
}

}  // namespace
