// DER conversion through an OpenSSL type's own d2i and i2d, and the import
// of OpenSSL's pending errors.
#include "pki/crypto/der.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/err.h>

#include <string>

#include "pki/crypto/crypto_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using cryptotest::kVersion;

// INTEGER 300: 02 02 01 2c.
const std::string kInteger300("\x02\x02\x01\x2c", 4);

d2i_of_void* integerDecoder() { return reinterpret_cast<d2i_of_void*>(d2i_ASN1_INTEGER); }
i2d_of_void* integerEncoder() { return reinterpret_cast<i2d_of_void*>(i2d_ASN1_INTEGER); }
int encodesNothing(const void*, unsigned char**) { return 0; }

ASN1_INTEGER* integer(long value) {
  ASN1_INTEGER* made = ASN1_INTEGER_new();
  ASN1_INTEGER_set(made, value);
  return made;
}

TEST(Der, BuffersBothWays) {
  cryptotest::CryptoModule module;
  void* object = nullptr;
  ASSERT_EQ(zrpki_der_buf_to_asn1(kVersion, integerDecoder(),
                                  reinterpret_cast<const unsigned char*>(kInteger300.data()),
                                  static_cast<long>(kInteger300.size()), &object),
            0);
  EXPECT_EQ(ASN1_INTEGER_get(static_cast<ASN1_INTEGER*>(object)), 300);
  EXPECT_EQ(zrpki_asn1_der_size(kVersion, integerEncoder(), object), 4);
  EXPECT_EQ(zrpki_asn1_der_size(kVersion, encodesNothing, object), -1);
  // A buffer of exactly the DER length, or the caller's.
  unsigned char* made = nullptr;
  ASSERT_EQ(zrpki_asn1_to_der_buf(kVersion, integerEncoder(), object, &made), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(made), 4), kInteger300);
  zrpki_mem_free(kVersion, made);
  unsigned char own[16] = {};
  unsigned char* pointer = own;
  ASSERT_EQ(zrpki_asn1_to_der_buf(kVersion, integerEncoder(), object, &pointer), 4);
  EXPECT_EQ(pointer, own);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(own), 4), kInteger300);
  made = nullptr;
  EXPECT_EQ(zrpki_asn1_to_der_buf(kVersion, encodesNothing, object, &made), -1);
  EXPECT_EQ(made, nullptr);
  ASN1_INTEGER_free(static_cast<ASN1_INTEGER*>(object));
  // Bytes that do not decode.
  EXPECT_EQ(zrpki_der_buf_to_asn1(kVersion, integerDecoder(),
                                  reinterpret_cast<const unsigned char*>("\x30\x05"), 2, &object),
            -1);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(zrpkitest::errorEntries(),
            (std::vector<std::string>{"0xa|zrpki_crypto|der.cpp|reading DER data buffer"}));
  zrpkiex_error_clear(kVersion);
  ERR_clear_error();
}

TEST(Der, FilesBothWays) {
  cryptotest::CryptoModule module;
  jxtest::TempDir dir;
  const std::string path = dir.file("integer.der");
  ASN1_INTEGER* value = integer(300);
  EXPECT_EQ(zrpki_asn1_to_der_file(kVersion, integerEncoder(), value, path.c_str()), 4);
  ASN1_INTEGER_free(value);
  EXPECT_EQ(jxtest::readFile(path), kInteger300);
  void* object = nullptr;
  ASSERT_EQ(zrpki_der_file_to_asn1(kVersion, integerDecoder(), path.c_str(), &object), 0);
  EXPECT_EQ(ASN1_INTEGER_get(static_cast<ASN1_INTEGER*>(object)), 300);
  ASN1_INTEGER_free(static_cast<ASN1_INTEGER*>(object));

  const std::string missing = dir.file("missing.der");
  EXPECT_EQ(zrpki_der_file_to_asn1(kVersion, integerDecoder(), missing.c_str(), &object), -1);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(zrpkitest::errorEntries(),
            (std::vector<std::string>{"0x8|zrpki_crypto|der.cpp|opening source file: " + missing}));
  zrpkiex_error_clear(kVersion);

  jxtest::writeFile(path, "not DER at all");
  EXPECT_EQ(zrpki_der_file_to_asn1(kVersion, integerDecoder(), path.c_str(), &object), -1);
  EXPECT_EQ(
      zrpkitest::errorEntries(),
      (std::vector<std::string>{"0xa|zrpki_crypto|der.cpp|reading DER data source",
                                "0xa|zrpki_crypto|der.cpp|reading DER data from file: " + path}));
  zrpkiex_error_clear(kVersion);

  const std::string noDirectory = dir.file("no/such/x.der");
  value = integer(1);
  EXPECT_EQ(zrpki_asn1_to_der_file(kVersion, integerEncoder(), value, noDirectory.c_str()), -1);
  ASN1_INTEGER_free(value);
  EXPECT_EQ(
      zrpkitest::errorEntries(),
      (std::vector<std::string>{"0x8|zrpki_crypto|der.cpp|opening output file " + noDirectory}));
  zrpkiex_error_clear(kVersion);
  ERR_clear_error();
}

TEST(Der, PendingOpenSslErrorsComeFirst) {
  cryptotest::CryptoModule module;
  ERR_clear_error();
  ERR_raise(ERR_LIB_ASN1, ASN1_R_TOO_LONG);
  ERR_raise(ERR_LIB_BIO, BIO_R_NO_SUCH_FILE);
  ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
  zrpki_error_push_openssl(kVersion, "zrpki_ssock", "ssock.cpp", 12, 0x11000b, "mine");
  ASSERT_EQ(zrpkiex_error_depth(kVersion), 4);
  const std::vector<unsigned long> expected = {ERR_PACK(ERR_LIB_ASN1, 0, ASN1_R_TOO_LONG),
                                               ERR_PACK(ERR_LIB_BIO, 0, BIO_R_NO_SUCH_FILE),
                                               ERR_PACK(ERR_LIB_EVP, 0, EVP_R_BAD_DECRYPT)};
  for (int i = 0; i < 3; ++i) {
    const char *module = nullptr, *file = nullptr, *message = nullptr;
    int line = 0, code = 0;
    ASSERT_EQ(zrpkiex_error_info_pos(kVersion, i, &module, &file, &line, &code, &message), 0);
    EXPECT_STREQ(module, "zrpki_ssock");
    EXPECT_EQ(static_cast<unsigned long>(static_cast<unsigned>(code)), expected[i]);
    EXPECT_STREQ(message, ERR_reason_error_string(expected[i]));
    EXPECT_STREQ(file, __FILE__);  // where the test raised it
    EXPECT_GT(line, 0);
  }
  EXPECT_EQ(zrpkitest::errorEntries().back(), "0x11000b|zrpki_ssock|ssock.cpp|mine");
  EXPECT_EQ(ERR_peek_error(), 0u);
  zrpkiex_error_clear(kVersion);
}

}  // namespace
