// Signing and verifying against `openssl dgst -sign` / `-verify` with keys
// that `openssl genpkey` made.
#include "pki/crypto/sign.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>

#include <string>

#include "pki/crypto/crypto_module.h"
#include "pki/crypto/crypto_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using cryptotest::kVersion;
using cryptotest::libraryVerify;

std::string librarySignature(Zrpki_Key* key, int type, const std::string& data) {
  Zrpki_SignState* state = nullptr;
  if (zrpkiex_sign_init(kVersion, type, key, &state) != 0) return "error";
  const size_t half = data.size() / 2;
  zrpkiex_sign_update(kVersion, state, data.data(), static_cast<int>(half));
  zrpkiex_sign_update(kVersion, state, data.data() + half, static_cast<int>(data.size() - half));
  unsigned char* signature = nullptr;
  const int length = zrpkiex_sign_final(kVersion, state, &signature);
  zrpkiex_sign_release(kVersion, state);
  std::string made = length > 0 ? std::string(reinterpret_cast<char*>(signature), length) : "error";
  zrpki_mem_free(kVersion, signature);
  return made;
}

struct SignCase {
  const char* kind;
  int type;
  const char* digest;  // openssl dgst's option
};
const SignCase kSignCases[] = {
    {"rsa2048", 1, "-sha1"},   {"rsa2048", 4, "-sha256"}, {"rsa2048", 5, "-sha384"},
    {"rsa2048", 6, "-sha512"}, {"dsa1024", 1, "-sha1"},
};

TEST(Signatures, AgreeWithOpenSslBothWays) {
  cryptotest::CryptoModule module;
  jxtest::TempDir dir;
  const std::string data = "the data to be signed, " + std::string(1000, 'x');
  jxtest::writeFile(dir.file("data"), data);
  for (const SignCase& c : kSignCases) {
    SCOPED_TRACE(std::string(c.kind) + c.digest);
    const std::string& der = cryptotest::generatedKeyDer(c.kind);
    jxtest::writeFile(dir.file("key.der"), der);
    cryptotest::runCommand("openssl pkey -inform DER -in " + dir.file("key.der") + " -out " +
                           dir.file("key.pem") + " && openssl pkey -inform DER -in " +
                           dir.file("key.der") + " -pubout -out " + dir.file("pub.pem"));
    EVP_PKEY* own = cryptotest::privateKeyFromDer(der);
    EVP_PKEY* ownHalf = cryptotest::publicHalfOf(own);
    Zrpki_Key* key = cryptotest::libraryKeyOf(own);
    Zrpki_Key* half = cryptotest::libraryKeyOf(ownHalf);
    EVP_PKEY_free(own);
    EVP_PKEY_free(ownHalf);

    const std::string signature = librarySignature(key, c.type, data);
    ASSERT_NE(signature, "error");
    jxtest::writeFile(dir.file("signature"), signature);
    EXPECT_EQ(cryptotest::runCommand(std::string("openssl dgst ") + c.digest + " -verify " +
                                     dir.file("pub.pem") + " -signature " + dir.file("signature") +
                                     " " + dir.file("data")),
              "Verified OK\n");
    cryptotest::runCommand(std::string("openssl dgst ") + c.digest + " -sign " +
                           dir.file("key.pem") + " -out " + dir.file("theirs") + " " +
                           dir.file("data"));
    EXPECT_EQ(libraryVerify(half, c.type, data, jxtest::readFile(dir.file("theirs"))), 1);
    EXPECT_EQ(libraryVerify(half, c.type, data, signature), 1);
    // One changed byte of the data: not valid, and nothing left behind; an
    // OpenSSL error left from before does not change that.
    std::string changed = data;
    changed[7] ^= 1;
    ERR_raise(ERR_LIB_BIO, BIO_R_NO_SUCH_FILE);
    EXPECT_EQ(libraryVerify(half, c.type, changed, signature), 0);
    EXPECT_EQ(zrpkitest::errorEntries(), std::vector<std::string>());
    zrpkiex_error_clear(kVersion);
    EXPECT_EQ(ERR_peek_error(), 0u);
    zrpkiex_key_release(kVersion, key);
    zrpkiex_key_release(kVersion, half);
  }
}

TEST(Signatures, RefusalsAndTheStatesRules) {
  cryptotest::CryptoModule module;
  EVP_PKEY* dsaOwn = cryptotest::privateKeyFromDer(cryptotest::generatedKeyDer("dsa1024"));
  EVP_PKEY* rsaOwn = cryptotest::privateKeyFromDer(cryptotest::generatedKeyDer("rsa2048"));
  Zrpki_Key* dsa = cryptotest::libraryKeyOf(dsaOwn);
  Zrpki_Key* rsa = cryptotest::libraryKeyOf(rsaOwn);
  EVP_PKEY_free(dsaOwn);
  EVP_PKEY_free(rsaOwn);
  Zrpki_Key* aes = cryptotest::symmetricKey(zrpki::kKeyAes128, std::string(32, '0'));
  Zrpki_SignState* state = nullptr;
  EXPECT_EQ(zrpkiex_sign_init(kVersion, zrpki::kDigestSha256, dsa, &state), -1);
  EXPECT_EQ(zrpkiex_sign_init(kVersion, zrpki::kDigestSha256, aes, &state), -1);
  EXPECT_EQ(zrpkiex_sign_init(kVersion, zrpki::kDigestSha256, nullptr, &state), -1);
  EXPECT_EQ(state, nullptr);
  EXPECT_EQ(zrpkitest::errorEntries(),
            (std::vector<std::string>{
                "0x3000f|zrpki_crypto|asym_key.cpp|DSA uses only SHA-1",
                "0x3000a|zrpki_crypto|key.cpp|cannot convert this type of key to EVP_PKEY",
                "0x3|zrpki_crypto|sign_impl.cpp|key must be an asymmetric key"}));
  zrpkiex_error_clear(kVersion);

  ASSERT_EQ(zrpkiex_sign_init(kVersion, zrpki::kDigestSha256, rsa, &state), 0);
  zrpkiex_key_release(kVersion, rsa);  // the state keeps the OpenSSL key
  ASSERT_EQ(zrpkiex_sign_update(kVersion, state, "abc", 3), 0);
  unsigned char* signature = nullptr;
  EXPECT_EQ(zrpkiex_sign_final(kVersion, state, &signature), 256);
  unsigned char* again = nullptr;
  EXPECT_EQ(zrpkiex_sign_final(kVersion, state, &again), -1);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(zrpkiex_sign_update(kVersion, state, "abc", 3), -1);
  zrpkiex_sign_release(kVersion, state);
  ASSERT_EQ(zrpkiex_sign_init(kVersion, zrpki::kDigestSha1, dsa, &state), 0);
  EXPECT_EQ(zrpkiex_sign_final(kVersion, state, &signature), -1);  // not null
  zrpkiex_sign_release(kVersion, state);
  zrpki_mem_free(kVersion, signature);
  EXPECT_EQ(zrpkiex_verify_final(kVersion, nullptr, nullptr, 0), -1);
  EXPECT_EQ(zrpkitest::errorEntries(),
            (std::vector<std::string>{
                "0xa|zrpki_crypto|sign_impl.cpp|final can only be called once",
                "0xa|zrpki_crypto|sign_impl.cpp|update cannot be called after final",
                "0x3|zrpki_crypto|sign_impl.cpp|output buffer must not already be allocated",
                "0x3|zrpki_crypto|sign_impl.cpp|state parameter cannot be NULL"}));
  zrpkiex_error_clear(kVersion);
  zrpkiex_key_release(kVersion, dsa);
  zrpkiex_key_release(kVersion, aes);
}

}  // namespace
