// Raw RSA in all four directions and RSA key wrapping against `openssl
// pkeyutl`, the RSA component getters against `openssl rsa`, and DSA
// parameter records in the DER form of `openssl dsaparam`.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "pki/crypto/crypto_module.h"
#include "pki/crypto/crypto_test_util.h"
#include "pki/crypto/dsa.h"
#include "pki/crypto/keygen.h"
#include "tests/support/temp_dir.h"

namespace {

using cryptotest::kVersion;
using cryptotest::runCommand;
using cryptotest::takeBuffer;

const unsigned char* rawBytes(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// A 2048-bit key of `openssl genpkey` as library keys and as PEM files for
// the openssl command.
class RsaOpsTest : public ::testing::Test {
 protected:
  RsaOpsTest() {
    const std::string& der = cryptotest::generatedKeyDer("rsa2048");
    jxtest::writeFile(dir_.file("key.der"), der);
    runCommand("openssl pkey -inform DER -in " + dir_.file("key.der") + " -out " +
               dir_.file("key.pem") + " && openssl pkey -in " + dir_.file("key.pem") +
               " -pubout -out " + dir_.file("pub.pem"));
    EVP_PKEY* pkey = cryptotest::privateKeyFromDer(der);
    EVP_PKEY* half = cryptotest::publicHalfOf(pkey);
    priv_ = cryptotest::libraryKeyOf(pkey);
    pub_ = cryptotest::libraryKeyOf(half);
    EVP_PKEY_free(half);
    EVP_PKEY_free(pkey);
  }
  ~RsaOpsTest() override {
    zrpkiex_key_release(kVersion, pub_);
    zrpkiex_key_release(kVersion, priv_);
    zrpkiex_error_clear(kVersion);
  }
  // `openssl` with `arguments` on `input`; {key} and {pub} stand for the
  // key files.
  std::string runOpenssl(std::string arguments, const std::string& input) {
    for (const char* name : {"{key}", "{pub}"}) {
      const size_t at = arguments.find(name);
      if (at != std::string::npos) {
        arguments.replace(at, 5, dir_.file(name[1] == 'k' ? "key.pem" : "pub.pem"));
      }
    }
    jxtest::writeFile(dir_.file("in.bin"), input);
    return runCommand("openssl " + arguments + " -in " + dir_.file("in.bin") + " 2>/dev/null");
  }

  cryptotest::CryptoModule module_;
  jxtest::TempDir dir_;
  Zrpki_Key* priv_ = nullptr;
  Zrpki_Key* pub_ = nullptr;
};

// The private exponent that `openssl rsa -text` shows, in lower-case hex
// without a leading zero byte.
std::string privateExponentHex(const std::string& pem) {
  const std::string text = runCommand("openssl rsa -in " + pem + " -noout -text 2>/dev/null");
  const size_t from = text.find("privateExponent:");
  const size_t to = text.find("prime1:");
  std::string hex;
  for (size_t i = from + 16; from != std::string::npos && i < to; ++i) {
    if (std::isxdigit(static_cast<unsigned char>(text[i]))) {
      hex += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    }
  }
  return hex.rfind("00", 0) == 0 ? hex.substr(2) : hex;
}

using RawFn = int (*)(int, Zrpki_Key*, int, const unsigned char*, unsigned long, unsigned char**);

std::string runRaw(RawFn fn, Zrpki_Key* key, int padding, const std::string& input) {
  unsigned char* out = nullptr;
  const int length = fn(kVersion, key, padding, rawBytes(input), input.size(), &out);
  EXPECT_GT(length, 0);
  return takeBuffer(out, length);
}

// Input of a raw block without padding: 256 bytes below the modulus.
std::string fullBlock() {
  std::string block(256, '\0');
  for (size_t i = 1; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + 3);
  return block;
}

TEST_F(RsaOpsTest, OursThenOpenssl) {
  const std::string shortInput = "sixteen bytes..!";
  const struct {
    RawFn fn;
    bool usePrivate;
    int padding;
    const char* reader;  // undoes ours
  } kCases[] = {
      {zrpkiex_rsa_public_encrypt, false, 2,
       "pkeyutl -decrypt -inkey {key} -pkeyopt rsa_padding_mode:pkcs1"},
      {zrpkiex_rsa_public_encrypt, false, 1,
       "pkeyutl -decrypt -inkey {key} -pkeyopt rsa_padding_mode:none"},
      {zrpkiex_rsa_private_encrypt, true, 2,
       "pkeyutl -verifyrecover -pubin -inkey {pub} -pkeyopt rsa_padding_mode:pkcs1"},
      {zrpkiex_rsa_private_encrypt, true, 1,
       "pkeyutl -verifyrecover -pubin -inkey {pub} -pkeyopt rsa_padding_mode:none"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.reader);
    const std::string input = c.padding == 2 ? shortInput : fullBlock();
    const std::string output = runRaw(c.fn, c.usePrivate ? priv_ : pub_, c.padding, input);
    EXPECT_EQ(output.size(), 256u);
    EXPECT_EQ(runOpenssl(c.reader, output), input);
  }
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);
}

TEST_F(RsaOpsTest, OpensslThenOurs) {
  const std::string shortInput = "sixteen bytes..!";
  const struct {
    const char* writer;
    RawFn fn;
    bool usePrivate;
    int padding;
  } kCases[] = {
      {"pkeyutl -encrypt -pubin -inkey {pub} -pkeyopt rsa_padding_mode:pkcs1",
       zrpkiex_rsa_private_decrypt, true, 2},
      {"pkeyutl -encrypt -pubin -inkey {pub} -pkeyopt rsa_padding_mode:none",
       zrpkiex_rsa_private_decrypt, true, 1},
      {"pkeyutl -sign -inkey {key} -pkeyopt rsa_padding_mode:pkcs1", zrpkiex_rsa_public_decrypt,
       false, 2},
      {"rsautl -sign -raw -inkey {key}", zrpkiex_rsa_public_decrypt, false, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.writer);
    const std::string input = c.padding == 2 ? shortInput : fullBlock();
    const std::string written = runOpenssl(c.writer, input);
    ASSERT_EQ(written.size(), 256u);
    EXPECT_EQ(runRaw(c.fn, c.usePrivate ? priv_ : pub_, c.padding, written), input);
  }
  // Our private encrypt read back by our public decrypt.
  EXPECT_EQ(runRaw(zrpkiex_rsa_public_decrypt, pub_, 2,
                   runRaw(zrpkiex_rsa_private_encrypt, priv_, 2, shortInput)),
            shortInput);
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);
}

TEST_F(RsaOpsTest, RefusalsBeforeAndDuringTheOperation) {
  const std::string input = "data";
  unsigned char* out = nullptr;
  EXPECT_EQ(zrpkiex_rsa_public_encrypt(kVersion, pub_, 3, rawBytes(input), 4, &out), -1);
  EXPECT_EQ(zrpkiex_rsa_private_encrypt(kVersion, nullptr, 2, rawBytes(input), 4, &out), -1);
  unsigned char taken = 0;
  unsigned char* held = &taken;
  EXPECT_EQ(zrpkiex_rsa_private_decrypt(kVersion, priv_, 2, rawBytes(input), 4, &held), -1);
  Zrpki_Key* des = cryptotest::symmetricKey(4, "0123456789abcdef");
  EXPECT_EQ(zrpkiex_rsa_public_decrypt(kVersion, des, 2, rawBytes(input), 4, &out), -1);
  EXPECT_EQ(zrpkitest::errorEntries(),
            (std::vector<std::string>{"0x3|zrpki_crypto|rsa.cpp|Unknown padding mode",
                                      "0x3|zrpki_crypto|rsa.cpp|public_key must be an rsa key",
                                      "0x3|zrpki_crypto|rsa.cpp|Cannot add to an existing buffer",
                                      "0x3|zrpki_crypto|rsa.cpp|public_key must be an rsa key"}));
  zrpkiex_error_clear(kVersion);
  // OpenSSL's refusal (a block that is no PKCS #1 block) adds no entry of ours.
  EXPECT_EQ(zrpkiex_rsa_private_decrypt(kVersion, priv_, 2, rawBytes(fullBlock()), 256, &out), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);
  zrpkiex_key_release(kVersion, des);
}

TEST_F(RsaOpsTest, ComponentGetters) {
  int bits = 0;
  EXPECT_EQ(zrpkiex_rsa_get_bitlen(kVersion, pub_, &bits), 0);
  EXPECT_EQ(bits, 2048);
  unsigned char* bytes = nullptr;
  int length = 0;
  ASSERT_EQ(zrpkiex_rsa_get_exp(kVersion, pub_, &bytes, &length), 0);
  EXPECT_EQ(takeBuffer(bytes, length), std::string("\x01\x00\x01", 3));
  bytes = nullptr;
  ASSERT_EQ(zrpkiex_rsa_get_mod(kVersion, priv_, &bytes, &length), 0);
  const std::string modulus =
      runCommand("openssl rsa -in " + dir_.file("key.pem") + " -noout -modulus 2>/dev/null");
  std::string upper = cryptotest::toHex(bytes, length);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ("Modulus=" + upper + "\n", modulus);
  zrpki_mem_free(kVersion, bytes);
  // The private key's exponent is its private one.
  bytes = nullptr;
  ASSERT_EQ(zrpkiex_rsa_get_exp(kVersion, priv_, &bytes, &length), 0);
  const std::string text = privateExponentHex(dir_.file("key.pem"));
  EXPECT_EQ(cryptotest::toHex(bytes, length), text);
  zrpki_mem_free(kVersion, bytes);
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);
  Zrpki_Key* dsa = nullptr;
  const std::string dsaDer = cryptotest::generatedKeyDer("dsa1024");
  EVP_PKEY* dsaKey = cryptotest::privateKeyFromDer(dsaDer);
  dsa = cryptotest::libraryKeyOf(dsaKey);
  EVP_PKEY_free(dsaKey);
  EXPECT_EQ(zrpkiex_rsa_get_bitlen(kVersion, dsa, &bits), -1);
  EXPECT_EQ(zrpkiex_rsa_get_bitlen(kVersion, pub_, nullptr), -1);
  EXPECT_EQ(zrpkiex_rsa_get_exp(kVersion, pub_, nullptr, &length), -1);
  EXPECT_EQ(zrpkiex_rsa_get_mod(kVersion, pub_, &bytes, nullptr), -1);
  EXPECT_EQ(zrpkiex_dsa_get_bitlen(kVersion, pub_, &bits), -1);
  EXPECT_EQ(zrpkiex_dsa_get_bitlen(kVersion, dsa, &bits), 0);
  EXPECT_EQ(bits, 1024);
  EXPECT_EQ(zrpkitest::errorEntries(),
            (std::vector<std::string>{"0x3|zrpki_crypto|rsa.cpp|key must be an rsa key",
                                      "0x3|zrpki_crypto|rsa.cpp|bitlen cannot be NULL",
                                      "0x3|zrpki_crypto|rsa.cpp|exponent_data cannot be NULL",
                                      "0x3|zrpki_crypto|rsa.cpp|mod_size cannot be NULL",
                                      "0x3|zrpki_crypto|dsa.cpp|key must be a dsa key"}));
  zrpkiex_key_release(kVersion, dsa);
}

TEST_F(RsaOpsTest, WrappedDesKeyUnwrapsEqual) {
  Zrpki_KeyGen* gen = nullptr;
  ASSERT_EQ(zrpkiex_create_keygen(kVersion, &gen), 0);
  const struct {
    int type;
    const char* hex;
  } kCases[] = {{4, "0123456789abcdef"},
                {8, "0123456789abcdeffedcba9876543210"},
                {12, "0123456789abcdeffedcba987654321089abcdef01234567"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    Zrpki_Key* des = cryptotest::symmetricKey(c.type, c.hex);
    unsigned char* wrapped = nullptr;
    const int length = zrpkiex_rsa_key_wrap(kVersion, pub_, 2, des, &wrapped);
    ASSERT_EQ(length, 256);
    const std::string bytes(reinterpret_cast<char*>(wrapped), length);
    EXPECT_EQ(cryptotest::toHex(rawBytes(runOpenssl("pkeyutl -decrypt -inkey {key}", bytes)),
                                std::string(c.hex).size() / 2),
              cryptotest::toHex(cryptotest::fromHex(c.hex).data(), std::string(c.hex).size() / 2));
    Zrpki_Key* unwrapped = nullptr;
    ASSERT_EQ(zrpkiex_rsa_key_unwrap(kVersion, priv_, 2, wrapped, length, gen, c.type, &unwrapped),
              0);
    int compared = 1;
    EXPECT_EQ(zrpkiex_key_cmp(kVersion, des, unwrapped, &compared), 0);
    EXPECT_EQ(compared, 0);
    // AES-128 is refused after the decryption.
    Zrpki_Key* refused = nullptr;
    EXPECT_EQ(zrpkiex_rsa_key_unwrap(kVersion, priv_, 2, wrapped, length, gen, 28, &refused), -1);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(zrpkitest::errorEntries(),
              (std::vector<std::string>{
                  "0xa|zrpki_crypto|rsa.cpp|Specified key type not supported for key unwrapping"}));
    zrpkiex_error_clear(kVersion);
    zrpki_mem_free(kVersion, wrapped);
    zrpkiex_key_release(kVersion, unwrapped);
    zrpkiex_key_release(kVersion, des);
  }
  Zrpki_Key* key = nullptr;
  EXPECT_EQ(zrpkiex_rsa_key_unwrap(kVersion, priv_, 2, rawBytes(fullBlock()), 256, gen, 4, &key),
            -1);
  EXPECT_EQ(zrpkiex_rsa_key_unwrap(kVersion, nullptr, 2, rawBytes(fullBlock()), 256, gen, 4, &key),
            -1);
  EXPECT_EQ(zrpkitest::errorEntries(),
            (std::vector<std::string>{"0xa|zrpki_crypto|rsa.cpp|decrypting symmetric_key data",
                                      "0x3|zrpki_crypto|rsa.cpp|private_key must be an rsa key"}));
  zrpkiex_keygen_release(kVersion, gen);
}

TEST_F(RsaOpsTest, DsaParameterDerRoundTrip) {
  const std::string der = runCommand("openssl dsaparam -outform DER 512 2>/dev/null");
  Zrpki_DsaParams* params = nullptr;
  ASSERT_EQ(
      zrpkiex_dsaparams_import(kVersion, rawBytes(der), static_cast<int>(der.size()), &params), 0);
  unsigned char* out = nullptr;
  const int length = zrpkiex_dsaparams_export(kVersion, params, &out);
  EXPECT_EQ(takeBuffer(out, length), der);
  // Into the caller's own buffer.
  std::vector<unsigned char> own(der.size() + 8);
  out = own.data();
  EXPECT_EQ(zrpkiex_dsaparams_export(kVersion, params, &out), static_cast<int>(der.size()));
  EXPECT_EQ(out, own.data());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(own.data()), der.size()), der);
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);
  Zrpki_DsaParams* none = nullptr;
  EXPECT_EQ(zrpkiex_dsaparams_import(kVersion, rawBytes(der), 10, &none), -1);
  EXPECT_EQ(zrpkiex_dsaparams_import(kVersion, nullptr, 10, &none), -1);
  EXPECT_EQ(zrpkiex_dsaparams_import(kVersion, rawBytes(der), 10, nullptr), -1);
  EXPECT_EQ(zrpkiex_dsaparams_export(kVersion, nullptr, &out), -1);
  EXPECT_EQ(zrpkiex_dsaparams_export(kVersion, params, nullptr), -1);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(zrpkitest::errorEntries(),
            (std::vector<std::string>{"0x2|zrpki_crypto|dsa.cpp|importing dsa parameters",
                                      "0x3|zrpki_crypto|dsa.cpp|data cannot be NULL",
                                      "0x3|zrpki_crypto|dsa.cpp|parms cannot be NULL",
                                      "0x3|zrpki_crypto|dsa.cpp|parms cannot be NULL",
                                      "0x3|zrpki_crypto|dsa.cpp|data cannot be NULL"}));
  zrpkiex_dsaparams_release(kVersion, params);
  zrpkiex_dsaparams_release(kVersion, nullptr);
}

}  // namespace
