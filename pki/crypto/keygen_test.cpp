// The key generator through the API: its settings, RSA key pairs checked by
// the openssl command, symmetric keys, and imports of raw bytes and of the
// DER forms that `openssl` writes.
#include "pki/crypto/keygen.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "pki/crypto/crypto_module.h"
#include "pki/crypto/crypto_test_util.h"

namespace {

using cryptotest::kVersion;

using cryptotest::importP8Dsa;
using cryptotest::importP8Rsa;
using cryptotest::importX509Dsa;
using cryptotest::importX509Rsa;
using cryptotest::kToPkcs8;
using cryptotest::readBack;
using cryptotest::takeBuffer;

std::string exportOf(Zrpki_Key* key, bool pkcs8) {
  unsigned char* bytes = nullptr;
  const int length = pkcs8 ? zrpkiex_key_exp_p8_priv_key(kVersion, key, &bytes)
                           : zrpkiex_key_exp_x509_pub_key(kVersion, key, &bytes);
  EXPECT_GT(length, 0);
  return takeBuffer(bytes, length);
}

const unsigned char* bytesOf(const std::string& der) {
  return reinterpret_cast<const unsigned char*>(der.data());
}

class KeyGenTest : public ::testing::Test {
 protected:
  explicit KeyGenTest(int fipsMode = 0) : module_(fipsMode) {
    EXPECT_EQ(zrpkiex_create_keygen(kVersion, &gen_), 0);
  }
  ~KeyGenTest() override {
    zrpkiex_keygen_release(kVersion, gen_);
    zrpkiex_error_clear(kVersion);
  }
  cryptotest::CryptoModule module_;
  Zrpki_KeyGen* gen_ = nullptr;
};

TEST_F(KeyGenTest, NewGeneratorHoldsTheDefaults) {
  using Getter = int (*)(int, Zrpki_KeyGen*, int*);
  const struct {
    Getter get;
    int value;
  } kDefaults[] = {
      {zrpkiex_keygen_rsa_get_bitlen, 1024},          {zrpkiex_keygen_rc2_get_keylen, 128},
      {zrpkiex_keygen_rc2_get_effective_keylen, 128}, {zrpkiex_keygen_rc4_get_keylen, 128},
      {zrpkiex_keygen_hmac_get_keylen, 512},
  };
  for (const auto& c : kDefaults) {
    int value = 0;
    EXPECT_EQ(c.get(kVersion, gen_, &value), 0);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(c.get(kVersion, gen_, nullptr), -1);
  }
  unsigned long exponent = 0;
  EXPECT_EQ(zrpkiex_keygen_rsa_get_exp(kVersion, gen_, &exponent), 0);
  EXPECT_EQ(exponent, 65537UL);
  zrpkiex_keygen_addref(kVersion, gen_);
  zrpkiex_keygen_release(kVersion, gen_);  // still one reference
  EXPECT_EQ(zrpkiex_keygen_rsa_get_bitlen(kVersion, gen_, nullptr), -1);
  EXPECT_EQ(zrpkitest::errorEntries().back(), "0x3|zrpki_crypto|keygen.cpp|bitlen cannot be NULL");
}

TEST_F(KeyGenTest, SettingRangesAreChecked) {
  using Setter = int (*)(int, Zrpki_KeyGen*, int);
  using Getter = int (*)(int, Zrpki_KeyGen*, int*);
  const struct {
    Setter set;
    Getter get;
    int bits;
    bool accepted;
    const char* refusal;
  } kCases[] = {
      {zrpkiex_keygen_rc2_set_keylen, zrpkiex_keygen_rc2_get_keylen, 8, true, nullptr},
      {zrpkiex_keygen_rc2_set_keylen, zrpkiex_keygen_rc2_get_keylen, 256, true, nullptr},
      {zrpkiex_keygen_rc2_set_keylen, zrpkiex_keygen_rc2_get_keylen, 0, false,
       "invalid RC2 keygen key length"},
      {zrpkiex_keygen_rc2_set_keylen, zrpkiex_keygen_rc2_get_keylen, 12, false,
       "invalid RC2 keygen key length"},
      {zrpkiex_keygen_rc2_set_keylen, zrpkiex_keygen_rc2_get_keylen, 264, false,
       "invalid RC2 keygen key length"},
      {zrpkiex_keygen_rc2_set_effective_keylen, zrpkiex_keygen_rc2_get_effective_keylen, 12, true,
       nullptr},
      {zrpkiex_keygen_rc2_set_effective_keylen, zrpkiex_keygen_rc2_get_effective_keylen, 257, false,
       "invalid RC2 keygen key length"},
      {zrpkiex_keygen_rc4_set_keylen, zrpkiex_keygen_rc4_get_keylen, 40, true, nullptr},
      {zrpkiex_keygen_rc4_set_keylen, zrpkiex_keygen_rc4_get_keylen, 41, false,
       "invalid RC4 keygen key length"},
      {zrpkiex_keygen_rc4_set_keylen, zrpkiex_keygen_rc4_get_keylen, 0, false,
       "invalid RC4 keygen key length"},
      {zrpkiex_keygen_hmac_set_keylen, zrpkiex_keygen_hmac_get_keylen, 4096, true, nullptr},
      {zrpkiex_keygen_hmac_set_keylen, zrpkiex_keygen_hmac_get_keylen, 7, true, nullptr},
      {zrpkiex_keygen_rsa_set_bitlen, zrpkiex_keygen_rsa_get_bitlen, 2048, true, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bits);
    int before = 0;
    ASSERT_EQ(c.get(kVersion, gen_, &before), 0);
    EXPECT_EQ(c.set(kVersion, gen_, c.bits), c.accepted ? 0 : -1);
    int after = 0;
    ASSERT_EQ(c.get(kVersion, gen_, &after), 0);
    EXPECT_EQ(after, c.accepted ? c.bits : before);
    if (!c.accepted) {
      // The length is checked before the generator, even a null one.
      EXPECT_EQ(c.set(kVersion, nullptr, c.bits), -1);
      const std::string entry = std::string("0x30011|zrpki_crypto|keygen.cpp|") + c.refusal;
      EXPECT_EQ(zrpkitest::errorEntries(), (std::vector<std::string>{entry, entry}));
    } else {
      EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);
    }
    zrpkiex_error_clear(kVersion);
  }
  EXPECT_EQ(zrpkiex_keygen_rc2_set_keylen(kVersion, nullptr, 64), -1);
  EXPECT_EQ(zrpkitest::errorEntries(),
            (std::vector<std::string>{"0x30003|zrpki_crypto|keygen.cpp|invalid RC2 keygen"}));
}

TEST_F(KeyGenTest, RsaKeyPairPassesOpensslCheck) {
  Zrpki_Key* pub = nullptr;
  Zrpki_Key* priv = nullptr;
  ASSERT_EQ(zrpkiex_keygen_create_rsa_keys(kVersion, gen_, 4096, 65537, &pub, &priv), 0);
  int flag = -1;
  EXPECT_EQ(zrpkiex_key_is_private(kVersion, pub, &flag), 0);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(zrpkiex_key_is_private(kVersion, priv, &flag), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(zrpkiex_key_size(kVersion, pub), 4096);
  const std::string checked =
      readBack("openssl rsa -check -noout -inform DER -in {}", exportOf(priv, true));
  EXPECT_NE(checked.find("RSA key ok"), std::string::npos) << checked;
  int compared = 1;
  EXPECT_EQ(zrpkiex_key_cmp(kVersion, pub, priv, &compared), 0);
  EXPECT_EQ(compared, 0);
  zrpkiex_key_release(kVersion, pub);
  zrpkiex_key_release(kVersion, priv);
}

TEST_F(KeyGenTest, RsaExponentZeroMeans65537) {
  const struct {
    unsigned long exponent;
    const char* shown;
  } kCases[] = {{0, "Exponent: 65537 (0x10001)"}, {3, "Exponent: 3 (0x3)"}};
  for (const auto& c : kCases) {
    Zrpki_Key* pub = nullptr;
    Zrpki_Key* priv = nullptr;
    ASSERT_EQ(zrpkiex_keygen_create_rsa_keys(kVersion, gen_, 1024, c.exponent, &pub, &priv), 0);
    const std::string text =
        readBack("openssl rsa -pubin -inform DER -in {} -noout -text", exportOf(pub, false));
    EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    zrpkiex_key_release(kVersion, pub);
    zrpkiex_key_release(kVersion, priv);
  }
  // The generator's own settings serve create_keypair.
  ASSERT_EQ(zrpkiex_keygen_rsa_set_bitlen(kVersion, gen_, 1536), 0);
  Zrpki_Key* pub = nullptr;
  Zrpki_Key* priv = nullptr;
  ASSERT_EQ(zrpkiex_keygen_create_keypair(kVersion, gen_, 5, &pub, &priv), 0);
  EXPECT_EQ(zrpkiex_key_size(kVersion, priv), 1536);
  zrpkiex_key_release(kVersion, pub);
  zrpkiex_key_release(kVersion, priv);
}

TEST_F(KeyGenTest, KeypairOfOtherTypesIsRefused) {
  Zrpki_Key* pub = reinterpret_cast<Zrpki_Key*>(&gen_);
  Zrpki_Key* priv = pub;
  EXPECT_EQ(zrpkiex_keygen_create_keypair(kVersion, gen_, 4, &pub, &priv), -1);
  EXPECT_EQ(pub, nullptr);
  EXPECT_EQ(priv, nullptr);
  EXPECT_EQ(zrpkiex_keygen_create_keypair(kVersion, nullptr, 5, &pub, &priv), -1);
  EXPECT_EQ(zrpkitest::errorEntries(),
            (std::vector<std::string>{
                "0x30003|zrpki_crypto|keygen.cpp|keypair creation not available for requested key "
                "type",
                "0xa|zrpki_crypto|keygen.cpp|Could not access RSA key gen. interface"}));
}

// The DER forms of one RSA key as `openssl` writes them.
struct RsaForm {
  using Import = int (*)(int, Zrpki_KeyGen*, const unsigned char*, int, Zrpki_Key**);
  const char* name;
  const char* writer;  // {} holds the private key as `openssl genpkey` writes it
  Import import;
  bool isPrivate;
};

const RsaForm kRsaForms[] = {
    {"pkcs8", kToPkcs8, importP8Rsa, true},
    {"pkcs1 private", "openssl rsa -inform DER -in {} -outform DER -traditional",
     zrpkiex_keygen_imp_rsa_priv_key, true},
    {"spki", "openssl pkey -inform DER -in {} -pubout -outform DER", importX509Rsa, false},
    {"pkcs1 public", "openssl rsa -inform DER -in {} -RSAPublicKey_out -outform DER",
     zrpkiex_keygen_imp_rsa_pub_key, false},
};

// Imports every form of the private key `made`: each key reports whether
// it is private, exports as openssl's PKCS #8 or SubjectPublicKeyInfo form
// of `made`, and compares equal to the key read back from that export
// through `p8` or `x509`. The key of the last public form is returned (the
// caller releases it).
Zrpki_Key* importEveryForm(Zrpki_KeyGen* gen, const std::string& made, const RsaForm* forms,
                           size_t count, RsaForm::Import p8, RsaForm::Import x509, int type) {
  const std::string pkcs8 = readBack(kToPkcs8, made);
  const std::string spki = readBack("openssl pkey -inform DER -in {} -pubout -outform DER", made);
  Zrpki_Key* publicKey = nullptr;
  for (const RsaForm& form : std::vector<RsaForm>(forms, forms + count)) {
    SCOPED_TRACE(form.name);
    const std::string der = readBack(form.writer, made);
    Zrpki_Key* key = nullptr;
    EXPECT_EQ(form.import(kVersion, gen, bytesOf(der), static_cast<int>(der.size()), &key), 0);
    if (key == nullptr) continue;
    EXPECT_EQ(zrpkiex_key_type(kVersion, key), type);
    int flag = -1;
    EXPECT_EQ(zrpkiex_key_is_private(kVersion, key, &flag), 0);
    EXPECT_EQ(flag, form.isPrivate ? 1 : 0);
    const std::string own = exportOf(key, form.isPrivate);
    EXPECT_EQ(own, form.isPrivate ? pkcs8 : spki);
    Zrpki_Key* again = nullptr;
    EXPECT_EQ((form.isPrivate ? p8 : x509)(kVersion, gen, bytesOf(own),
                                           static_cast<int>(own.size()), &again),
              0);
    int compared = 1;
    EXPECT_EQ(zrpkiex_key_cmp(kVersion, key, again, &compared), 0);
    EXPECT_EQ(compared, 0);
    zrpkiex_key_release(kVersion, again);
    if (form.isPrivate) {
      zrpkiex_key_release(kVersion, key);
    } else {
      zrpkiex_key_release(kVersion, publicKey);
      publicKey = key;
    }
  }
  return publicKey;
}

TEST_F(KeyGenTest, RsaKeysImportFromEveryDerForm) {
  zrpkiex_key_release(kVersion,
                      importEveryForm(gen_, cryptotest::generatedKeyDer("rsa2048"), kRsaForms,
                                      std::size(kRsaForms), importP8Rsa, importX509Rsa, 5));
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);
}

// A DER form offered to an import that must refuse it with `entry`.
struct ImportRefusal {
  const std::string* der;
  int (*import)(int, Zrpki_KeyGen*, const unsigned char*, int, Zrpki_Key**);
  const char* entry;
};

void expectRefusals(Zrpki_KeyGen* gen, const std::vector<ImportRefusal>& refusals) {
  for (const ImportRefusal& c : refusals) {
    SCOPED_TRACE(c.entry);
    Zrpki_Key* key = reinterpret_cast<Zrpki_Key*>(&gen);
    EXPECT_EQ(c.import(kVersion, gen, bytesOf(*c.der), static_cast<int>(c.der->size()), &key), -1);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(zrpkitest::errorEntries(), (std::vector<std::string>{c.entry}));
    zrpkiex_error_clear(kVersion);
  }
}

TEST_F(KeyGenTest, WrongRsaImportsFail) {
  const std::string dsa = readBack(kToPkcs8, cryptotest::generatedKeyDer("dsa1024"));
  const std::string rsa = cryptotest::generatedKeyDer("rsa2048");
  const std::string dsaSpki = readBack("openssl pkey -inform DER -in {} -pubout -outform DER", dsa);
  expectRefusals(
      gen_, {
                {&dsa, importP8Rsa, "0x1|zrpki_crypto|keygen.cpp|key must be an RSA private key"},
                {&dsaSpki, importX509Rsa, "0x1|zrpki_crypto|keygen.cpp|unable to read RSA data"},
                {&dsa, zrpkiex_keygen_imp_rsa_priv_key,
                 "0x1|zrpki_crypto|keygen.cpp|unable to read RSA data"},
                {&rsa, zrpkiex_keygen_imp_rsa_pub_key,
                 "0x1|zrpki_crypto|keygen.cpp|unable to read RSA data"},
                {&dsaSpki, importP8Rsa, "0x1|zrpki_crypto|keygen.cpp|unable to read PKCS8 data"},
            });
  Zrpki_Key* key = nullptr;
  EXPECT_EQ(zrpkiex_keygen_imp_x509_pub_key(kVersion, gen_, 4, bytesOf(rsa), 10, &key), -1);
  EXPECT_EQ(zrpkiex_keygen_imp_p8_priv_key(kVersion, nullptr, 5, bytesOf(rsa), 10, &key), -1);
  EXPECT_EQ(zrpkitest::errorEntries(),
            (std::vector<std::string>{"0x3|zrpki_crypto|keygen.cpp|Unknown key type.",
                                      "0x30003|zrpki_crypto|keygen.cpp|cannot create rsa keys"}));
}

using RawImport = int (*)(int, Zrpki_KeyGen*, const unsigned char*, int, Zrpki_Key**);

TEST_F(KeyGenTest, RawImportSizes) {
  const struct {
    RawImport import;
    int length;
    int type;  // 0: refused
    int bits;
    const char* entry;  // of a refusal, or null for none
  } kCases[] = {
      {zrpkiex_keygen_import_rc2_key, 32, 20, 256, nullptr},
      {zrpkiex_keygen_import_rc2_key, 33, 0, 0,
       "0x30011|zrpki_crypto|keygen.cpp|invalid RC2 key size"},
      {zrpkiex_keygen_import_rc4_key, 5, 24, 40, nullptr},
      {zrpkiex_keygen_import_rc4_key, 33, 0, 0,
       "0x30011|zrpki_crypto|keygen.cpp|invalid RC4 key size"},
      {zrpkiex_keygen_import_des_key, 7, 0, 0, nullptr},
      {zrpkiex_keygen_import_des_key, 8, 4, 56, nullptr},
      {zrpkiex_keygen_import_des2_key, 16, 8, 112, nullptr},
      {zrpkiex_keygen_import_des3_key, 16, 0, 0, nullptr},
      {zrpkiex_keygen_import_des3_key, 24, 12, 168, nullptr},
      {zrpkiex_keygen_imp_aes_128_key, 16, 28, 128, nullptr},
      {zrpkiex_keygen_imp_aes_192_key, 24, 32, 192, nullptr},
      {zrpkiex_keygen_imp_aes_256_key, 24, 0, 0, nullptr},
      {zrpkiex_keygen_imp_aes_256_key, 32, 36, 256, nullptr},
      {zrpkiex_keygen_import_hmac_key, 20, 40, 160, nullptr},
  };
  unsigned char bytes[40];
  for (int i = 0; i < 40; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.length << " for type " << c.type);
    Zrpki_Key* key = nullptr;
    EXPECT_EQ(c.import(kVersion, gen_, bytes, c.length, &key), c.type != 0 ? 0 : -1);
    if (c.type == 0) {
      EXPECT_EQ(key, nullptr);
      EXPECT_EQ(zrpkitest::errorEntries(), c.entry != nullptr ? std::vector<std::string>{c.entry}
                                                              : std::vector<std::string>{});
      zrpkiex_error_clear(kVersion);
      continue;
    }
    EXPECT_EQ(zrpkiex_key_type(kVersion, key), c.type);
    EXPECT_EQ(zrpkiex_key_size(kVersion, key), c.bits);
    unsigned char* exported = nullptr;
    const int length = zrpkiex_key_export(kVersion, key, &exported);
    EXPECT_EQ(takeBuffer(exported, length), std::string(reinterpret_cast<char*>(bytes), c.length));
    zrpkiex_key_release(kVersion, key);
  }
  // The RC2 size is checked before the generator.
  Zrpki_Key* key = nullptr;
  EXPECT_EQ(zrpkiex_keygen_import_rc2_key(kVersion, nullptr, bytes, 33, &key), -1);
  EXPECT_EQ(zrpkiex_keygen_import_rc2_key(kVersion, nullptr, bytes, 32, &key), -1);
  EXPECT_EQ(zrpkiex_keygen_import_des_key(kVersion, nullptr, bytes, 8, &key), -1);
  EXPECT_EQ(zrpkitest::errorEntries(),
            (std::vector<std::string>{
                "0x30011|zrpki_crypto|keygen.cpp|invalid RC2 key size",
                "0x30003|zrpki_crypto|keygen.cpp|cannot import RC2 key",
                "0x30003|zrpki_crypto|keygen.cpp|key generator function not implemented"}));
}

// Whether every byte of a DES key has odd parity.
bool oddParity(const std::string& bytes) {
  for (unsigned char byte : bytes) {
    if (__builtin_popcount(byte) % 2 == 0) return false;
  }
  return true;
}

TEST_F(KeyGenTest, CreatedKeysHaveTheirKindsSizes) {
  ASSERT_EQ(zrpkiex_keygen_rc2_set_keylen(kVersion, gen_, 40), 0);
  ASSERT_EQ(zrpkiex_keygen_rc4_set_keylen(kVersion, gen_, 256), 0);
  ASSERT_EQ(zrpkiex_keygen_hmac_set_keylen(kVersion, gen_, 160), 0);
  using Create = int (*)(int, Zrpki_KeyGen*, Zrpki_Key**);
  const struct {
    Create create;
    int type;
    int bytes;
  } kCases[] = {
      {zrpkiex_keygen_create_des_key, 4, 8},    {zrpkiex_keygen_create_des2_key, 8, 16},
      {zrpkiex_keygen_create_des3_key, 12, 24}, {zrpkiex_keygen_gen_aes_128_key, 28, 16},
      {zrpkiex_keygen_gen_aes_192_key, 32, 24}, {zrpkiex_keygen_gen_aes_256_key, 36, 32},
      {zrpkiex_keygen_create_rc2_key, 20, 5},   {zrpkiex_keygen_create_rc4_key, 24, 32},
      {zrpkiex_keygen_create_hmac_key, 40, 20},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    Zrpki_Key* first = nullptr;
    Zrpki_Key* second = nullptr;
    ASSERT_EQ(c.create(kVersion, gen_, &first), 0);
    ASSERT_EQ(c.create(kVersion, gen_, &second), 0);
    EXPECT_EQ(zrpkiex_key_type(kVersion, first), c.type);
    unsigned char* bytes = nullptr;
    int length = zrpkiex_key_export(kVersion, first, &bytes);
    const std::string a = takeBuffer(bytes, length);
    bytes = nullptr;
    length = zrpkiex_key_export(kVersion, second, &bytes);
    const std::string b = takeBuffer(bytes, length);
    EXPECT_EQ(a.size(), static_cast<size_t>(c.bytes));
    EXPECT_NE(a, b);
    if (c.type <= 12) {
      EXPECT_TRUE(oddParity(a));
    }
    zrpkiex_key_release(kVersion, first);
    zrpkiex_key_release(kVersion, second);
  }
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);
  Zrpki_Key* key = nullptr;
  EXPECT_EQ(zrpkiex_keygen_create_key(kVersion, gen_, 5, &key), -1);
  EXPECT_EQ(zrpkitest::errorEntries(),
            (std::vector<std::string>{"0x30003|zrpki_crypto|keygen.cpp|key creation not available "
                                      "for requested key type"}));
}

class FipsKeyGenTest : public KeyGenTest {
 protected:
  FipsKeyGenTest() : KeyGenTest(1) {}
};

TEST_F(FipsKeyGenTest, Rc2AndRc4CreationRefused) {
  Zrpki_Key* key = nullptr;
  EXPECT_EQ(zrpkiex_keygen_create_rc2_key(kVersion, gen_, &key), -1);
  EXPECT_EQ(zrpkiex_keygen_create_rc4_key(kVersion, gen_, &key), -1);
  EXPECT_EQ(key, nullptr);
  const std::string refused =
      "0x30003|zrpki_crypto|keygen.cpp|key creation not available for requested key type";
  EXPECT_EQ(zrpkitest::errorEntries(), (std::vector<std::string>{refused, refused}));
  zrpkiex_error_clear(kVersion);
  for (auto create : {zrpkiex_keygen_create_des3_key, zrpkiex_keygen_gen_aes_256_key}) {
    ASSERT_EQ(create(kVersion, gen_, &key), 0);
    zrpkiex_key_release(kVersion, key);
  }
}

}  // namespace

namespace {

int pbkdf2(Zrpki_KeyGen* gen, int type, const std::string& password, const std::string& salt,
           int iterations, Zrpki_Key** key, int prf = 1) {
  return zrpkiex_keygen_pbkd_p5v2_key(kVersion, gen, prf, type, bytesOf(salt),
                                      static_cast<int>(salt.size()), password.data(),
                                      static_cast<int>(password.size()), iterations, key);
}

std::string keyHex(Zrpki_Key* key) {
  unsigned char* bytes = nullptr;
  const int length = zrpkiex_key_export(kVersion, key, &bytes);
  const std::string taken = takeBuffer(bytes, length);
  return cryptotest::toHex(reinterpret_cast<const unsigned char*>(taken.data()), taken.size());
}

TEST_F(KeyGenTest, Pbkdf2GivesTheRfc6070Keys) {
  // RFC 6070; a key of the type's length is the start of the vector's output.
  const struct {
    std::string password;
    std::string salt;
    int iterations;
    int type;
    const char* key;
  } kVectors[] = {
      {"password", "salt", 1, 28, "0c60c80f961f0e71f3a9b524af601206"},
      {"password", "salt", 2, 28, "ea6c014dc72d6f8ccd1ed92ace1d41f0"},
      {"password", "salt", 4096, 4, "4b007901b765489a"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 32,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f070"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 8,
       "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.key);
    Zrpki_Key* key = nullptr;
    ASSERT_EQ(pbkdf2(gen_, v.type, v.password, v.salt, v.iterations, &key), 0);
    EXPECT_EQ(zrpkiex_key_type(kVersion, key), v.type);
    EXPECT_EQ(keyHex(key), v.key);
    zrpkiex_key_release(kVersion, key);
  }
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);
}

TEST_F(KeyGenTest, Pbkdf2AgreesWithPython) {
  // Seeded random passwords and salts for DES, three-key triple DES and
  // AES-256 keys, against hashlib.pbkdf2_hmac.
  const std::string cases = cryptotest::runPython(R"(
import hashlib, random
rng = random.Random(4606)
for n in range(24):
    kind, length = [(4, 8), (12, 24), (36, 32)][n % 3]
    password = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 40)))
    salt = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 24)))
    iterations = rng.randrange(1, 300)
    key = hashlib.pbkdf2_hmac('sha1', password, salt, iterations, length)
    print(kind, password.hex() or '-', salt.hex(), iterations, key.hex())
)");
  std::istringstream lines(cases);
  int type = 0;
  std::string password;
  std::string salt;
  int iterations = 0;
  std::string expected;
  int count = 0;
  while (lines >> type >> password >> salt >> iterations >> expected) {
    SCOPED_TRACE(expected);
    const std::vector<unsigned char> pw =
        password == "-" ? std::vector<unsigned char>{} : cryptotest::fromHex(password);
    const std::vector<unsigned char> sa = cryptotest::fromHex(salt);
    Zrpki_Key* key = nullptr;
    ASSERT_EQ(pbkdf2(gen_, type, std::string(pw.begin(), pw.end()),
                     std::string(sa.begin(), sa.end()), iterations, &key),
              0);
    EXPECT_EQ(keyHex(key), expected);
    zrpkiex_key_release(kVersion, key);
    ++count;
  }
  EXPECT_EQ(count, 24);
}

TEST_F(KeyGenTest, Pbkdf2RefusesOtherTypesAndFunctions) {
  Zrpki_Key* key = reinterpret_cast<Zrpki_Key*>(&gen_);
  EXPECT_EQ(pbkdf2(gen_, 24, "password", "salt", 1, &key), -1);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(pbkdf2(gen_, 36, "password", "salt", 1, &key, 2), -1);
  EXPECT_EQ(pbkdf2(nullptr, 36, "password", "salt", 1, &key), -1);
  EXPECT_EQ(zrpkitest::errorEntries(),
            (std::vector<std::string>{
                "0xa|zrpki_crypto|keygen.cpp|operation not supported for given key type",
                "0xa|zrpki_crypto|keygen.cpp|Unknown pbkd p5v2 pseudo random function",
                "0xa|zrpki_crypto|keygen.cpp|pbkd p5v2 key derivation not supported by this key "
                "generator"}));
}

}  // namespace

namespace {

std::string paramsText(const Zrpki_DsaParams* params) {
  return cryptotest::toHex(params->p, params->p_length) + "/" +
         cryptotest::toHex(params->q, params->q_length) + "/" +
         cryptotest::toHex(params->g, params->g_length);
}

// The parameters of a key as text, or "" when they cannot be read.
std::string keyParamsText(Zrpki_Key* key) {
  Zrpki_DsaParams* params = nullptr;
  if (zrpkiex_dsa_get_parms(kVersion, key, &params) != 0) return "";
  const std::string text = paramsText(params);
  zrpkiex_dsaparams_release(kVersion, params);
  return text;
}

std::string generatorParamsText(Zrpki_KeyGen* gen) {
  Zrpki_DsaParams* params = nullptr;
  if (zrpkiex_keygen_dsa_get_parms(kVersion, gen, &params) != 0) return "";
  const std::string text = paramsText(params);
  zrpkiex_dsaparams_release(kVersion, params);
  return text;
}

TEST_F(KeyGenTest, DsaBitLengthsAndMissingParameters) {
  int bits = 0;
  EXPECT_EQ(zrpkiex_keygen_dsa_get_bitlen(kVersion, gen_, &bits), 0);
  EXPECT_EQ(bits, 1024);
  EXPECT_EQ(generatorParamsText(gen_), "");
  EXPECT_EQ(
      zrpkitest::errorEntries(),
      (std::vector<std::string>{"0x30003|zrpki_crypto|dsa.cpp|DSA parameters not generated yet"}));
  zrpkiex_error_clear(kVersion);
  const struct {
    int bits;
    bool accepted;
  } kCases[] = {{512, true},  {576, true},  {768, true},   {1024, true},
                {448, false}, {600, false}, {1000, false}, {1088, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bits);
    ASSERT_EQ(zrpkiex_keygen_dsa_set_bitlen(kVersion, gen_, 512), 0);
    EXPECT_EQ(zrpkiex_keygen_dsa_set_bitlen(kVersion, gen_, c.bits), c.accepted ? 0 : -1);
    EXPECT_EQ(zrpkiex_keygen_dsa_get_bitlen(kVersion, gen_, &bits), 0);
    EXPECT_EQ(bits, c.accepted ? c.bits : 512);
    EXPECT_EQ(zrpkitest::errorEntries(),
              c.accepted ? std::vector<std::string>{}
                         : std::vector<std::string>{
                               "0x30011|zrpki_crypto|dsa.cpp|invalid key size, must be 512 <= "
                               "bitlen <= 1024 and multiple of 64"});
    zrpkiex_error_clear(kVersion);
  }
  Zrpki_DsaParams* params = nullptr;
  EXPECT_EQ(zrpkiex_keygen_dsa_get_bitlen(kVersion, nullptr, &bits), -1);
  EXPECT_EQ(zrpkiex_keygen_dsa_get_parms(kVersion, gen_, nullptr), -1);
  EXPECT_EQ(zrpkiex_keygen_dsa_set_parms(kVersion, gen_, nullptr), -1);
  EXPECT_EQ(zrpkiex_keygen_create_dsa_keys(kVersion, gen_, 512, nullptr, nullptr, nullptr), -1);
  Zrpki_Key* pub = nullptr;
  Zrpki_Key* priv = nullptr;
  EXPECT_EQ(zrpkiex_keygen_create_dsa_keys(kVersion, gen_, 512, params, &pub, &priv), -1);
  EXPECT_EQ(zrpkitest::errorEntries(),
            (std::vector<std::string>{"0x30003|zrpki_crypto|keygen.cpp|cannot create dsa keys",
                                      "0x3|zrpki_crypto|keygen.cpp|parms cannot be NULL",
                                      "0x3|zrpki_crypto|keygen.cpp|parms cannot be NULL",
                                      "0x30003|zrpki_crypto|keygen.cpp|cannot create dsa keys",
                                      "0x3|zrpki_crypto|keygen.cpp|DSA parmeter cannot be NULL"}));
}

TEST_F(KeyGenTest, FirstDsaGenerateKeepsItsParameters) {
  ASSERT_EQ(zrpkiex_keygen_dsa_set_bitlen(kVersion, gen_, 512), 0);
  Zrpki_Key* pub = nullptr;
  Zrpki_Key* priv = nullptr;
  ASSERT_EQ(zrpkiex_keygen_create_keypair(kVersion, gen_, 9, &pub, &priv), 0);
  const std::string kept = generatorParamsText(gen_);
  EXPECT_NE(kept, "");
  EXPECT_EQ(keyParamsText(pub), kept);
  EXPECT_EQ(keyParamsText(priv), kept);
  int flag = -1;
  EXPECT_EQ(zrpkiex_key_is_private(kVersion, pub, &flag), 0);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(zrpkiex_key_is_private(kVersion, priv, &flag), 0);
  EXPECT_EQ(flag, 1);
  int bits = 0;
  EXPECT_EQ(zrpkiex_dsa_get_bitlen(kVersion, pub, &bits), 0);
  EXPECT_EQ(bits, 512);
  // openssl reads both exports, and they hold one key.
  const std::string spki = exportOf(pub, false);
  const std::string fromPrivate =
      readBack("openssl pkey -inform DER -in {} -pubout -outform DER", exportOf(priv, true));
  EXPECT_EQ(fromPrivate, spki);
  EXPECT_NE(readBack("openssl pkey -pubin -inform DER -in {} -noout -text", spki).find("(512 bit)"),
            std::string::npos);
  zrpkiex_key_release(kVersion, pub);
  zrpkiex_key_release(kVersion, priv);
  // A new bit length keeps the parameters held; the next pair uses them.
  ASSERT_EQ(zrpkiex_keygen_dsa_set_bitlen(kVersion, gen_, 1024), 0);
  ASSERT_EQ(zrpkiex_keygen_create_keypair(kVersion, gen_, 9, &pub, &priv), 0);
  EXPECT_EQ(keyParamsText(priv), kept);
  EXPECT_EQ(zrpkiex_key_size(kVersion, priv), 512);
  zrpkiex_key_release(kVersion, pub);
  zrpkiex_key_release(kVersion, priv);
  // Fresh parameters replace them.
  ASSERT_EQ(zrpkiex_keygen_dsa_set_bitlen(kVersion, gen_, 576), 0);
  const std::string seed(20, '\x5a');
  ASSERT_EQ(zrpkiex_keygen_dsa_gen_parms(kVersion, gen_, bytesOf(seed), 20), 0);
  ASSERT_EQ(zrpkiex_keygen_create_keypair(kVersion, gen_, 9, &pub, &priv), 0);
  EXPECT_EQ(zrpkiex_key_size(kVersion, pub), 576);
  EXPECT_NE(keyParamsText(pub), kept);
  zrpkiex_key_release(kVersion, pub);
  zrpkiex_key_release(kVersion, priv);
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);
}

TEST_F(KeyGenTest, DsaKeysOnGivenParameters) {
  const std::string der = cryptotest::runCommand("openssl dsaparam -outform DER 512 2>/dev/null");
  Zrpki_DsaParams* params = nullptr;
  ASSERT_EQ(zrpkiex_dsaparams_import(kVersion, bytesOf(der), static_cast<int>(der.size()), &params),
            0);
  Zrpki_Key* pub = nullptr;
  Zrpki_Key* priv = nullptr;
  ASSERT_EQ(zrpkiex_keygen_create_dsa_keys(kVersion, gen_, 512, params, &pub, &priv), 0);
  EXPECT_EQ(keyParamsText(pub), paramsText(params));
  // The generator keeps no parameters of a call that was given them.
  EXPECT_EQ(generatorParamsText(gen_), "");
  zrpkiex_error_clear(kVersion);
  ASSERT_EQ(zrpkiex_keygen_dsa_set_parms(kVersion, gen_, params), 0);
  EXPECT_EQ(generatorParamsText(gen_), paramsText(params));
  zrpkiex_key_release(kVersion, pub);
  zrpkiex_key_release(kVersion, priv);
  zrpkiex_dsaparams_release(kVersion, params);
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);
}

TEST_F(KeyGenTest, DsaKeysImportFromEveryDerForm) {
  const RsaForm kForms[] = {
      {"pkcs8", kToPkcs8, importP8Dsa, true},
      {"dsa private", "openssl dsa -inform DER -in {} -outform DER",
       zrpkiex_keygen_imp_dsa_priv_key, true},
      {"spki", "openssl pkey -inform DER -in {} -pubout -outform DER", importX509Dsa, false},
  };
  Zrpki_Key* spkiKey = importEveryForm(gen_, cryptotest::generatedKeyDer("dsa1024"), kForms,
                                       std::size(kForms), importP8Dsa, importX509Dsa, 9);
  ASSERT_NE(spkiKey, nullptr);
  // The public key's own export form reads back through import_public.
  unsigned char* bytes = nullptr;
  const std::string value = takeBuffer(bytes, zrpkiex_key_export(kVersion, spkiKey, &bytes));
  Zrpki_Key* key = nullptr;
  ASSERT_EQ(zrpkiex_keygen_imp_dsa_pub_key(kVersion, gen_, bytesOf(value),
                                           static_cast<int>(value.size()), &key),
            0);
  int compared = 1;
  EXPECT_EQ(zrpkiex_key_cmp(kVersion, key, spkiKey, &compared), 0);
  EXPECT_EQ(compared, 0);
  zrpkiex_key_release(kVersion, key);
  zrpkiex_key_release(kVersion, spkiKey);
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);
}

TEST_F(KeyGenTest, WrongDsaImportsFail) {
  const std::string rsa = readBack(kToPkcs8, cryptotest::generatedKeyDer("rsa2048"));
  const std::string rsaSpki = readBack("openssl pkey -inform DER -in {} -pubout -outform DER", rsa);
  expectRefusals(
      gen_, {
                {&rsa, importP8Dsa, "0x1|zrpki_crypto|keygen.cpp|key must be an DSA private key"},
                {&rsaSpki, importX509Dsa, "0x1|zrpki_crypto|keygen.cpp|unable to read DSA data"},
                {&rsa, zrpkiex_keygen_imp_dsa_priv_key,
                 "0x1|zrpki_crypto|keygen.cpp|unable to read DSA data"},
                {&rsa, zrpkiex_keygen_imp_dsa_pub_key,
                 "0x1|zrpki_crypto|keygen.cpp|unable to read DSA data"},
            });
}

}  // namespace

namespace {

// The password-based legacy schemes: the key and IV of an encrypted
// PKCS #8 file written by `openssl pkcs8 -topk8 -v1`.
struct LegacyResult {
  int status;
  std::string keyHex;
  std::string ivHex;
};

LegacyResult deriveLegacyKey(Zrpki_KeyGen* gen, int mechanism, const std::string& salt,
                             const std::string& password, int iterations) {
  unsigned char iv[16] = {};
  Zrpki_Key* key = nullptr;
  LegacyResult result;
  result.status = zrpkiex_keygen_pbkd_legacy_key(
      kVersion, gen, mechanism, bytesOf(salt), static_cast<int>(salt.size()), password.data(),
      static_cast<int>(password.size()), iterations, iv, &key);
  if (key != nullptr) result.keyHex = keyHex(key);
  if (result.status > 0) result.ivHex = cryptotest::toHex(iv, result.status);
  zrpkiex_key_release(kVersion, key);
  return result;
}

struct EncryptedKeyInfo {
  std::string salt;
  int iterations = 0;
  std::string encrypted;
};

// The PBE parameters and the ciphertext of an EncryptedPrivateKeyInfo.
EncryptedKeyInfo readEncryptedKeyInfo(const std::string& der) {
  EncryptedKeyInfo info;
  const unsigned char* cursor = bytesOf(der);
  X509_SIG* sig = d2i_X509_SIG(nullptr, &cursor, static_cast<long>(der.size()));
  EXPECT_NE(sig, nullptr);
  if (sig == nullptr) return info;
  const X509_ALGOR* algorithm = nullptr;
  const ASN1_OCTET_STRING* data = nullptr;
  X509_SIG_get0(sig, &algorithm, &data);
  const void* value = nullptr;
  int valueType = 0;
  X509_ALGOR_get0(nullptr, &valueType, &value, algorithm);
  const auto* sequence = static_cast<const ASN1_STRING*>(value);
  const unsigned char* params = ASN1_STRING_get0_data(sequence);
  PBEPARAM* pbe = d2i_PBEPARAM(nullptr, &params, ASN1_STRING_length(sequence));
  EXPECT_NE(pbe, nullptr);
  if (pbe != nullptr) {
    info.salt.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(pbe->salt)),
                     ASN1_STRING_length(pbe->salt));
    info.iterations = static_cast<int>(ASN1_INTEGER_get(pbe->iter));
  }
  info.encrypted.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                        ASN1_STRING_length(data));
  PBEPARAM_free(pbe);
  X509_SIG_free(sig);
  return info;
}

// `openssl kdf … PKCS12KDF` for the ASCII password (as a BMPString).
std::string opensslPkcs12Kdf(const std::string& password, const std::string& salt, int iterations,
                             int id, int length) {
  std::string bmp;
  for (char c : password) bmp += "00" + cryptotest::toHex(bytesOf(std::string(1, c)), 1);
  bmp += "0000";
  std::string line =
      cryptotest::runCommand("openssl kdf -keylen " + std::to_string(length) +
                             " -kdfopt digest:SHA1 -kdfopt hexpass:" + bmp +
                             " -kdfopt hexsalt:" + cryptotest::toHex(bytesOf(salt), salt.size()) +
                             " -kdfopt iter:" + std::to_string(iterations) +
                             " -kdfopt id:" + std::to_string(id) + " PKCS12KDF");
  std::string hex;
  for (char c : line) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return hex;
}

TEST_F(KeyGenTest, LegacySchemesDecryptOpensslPkcs8) {
  const std::string plain = readBack(kToPkcs8, cryptotest::generatedKeyDer("rsa2048"));
  const std::string password = "legacy pass 7";
  const struct {
    const char* scheme;
    int mechanism;
    const char* cipher;
    int keyLength;
  } kCases[] = {{"PBE-MD5-DES", 0x210404, "des-cbc", 8},
                {"PBE-SHA1-DES", 0x310404, "des-cbc", 8},
                {"PBE-SHA1-2DES", 0x120408, "des-ede-cbc", 16},
                {"PBE-SHA1-3DES", 0x12040c, "des-ede3-cbc", 24}};
  constexpr const char* kProviders = " -provider legacy -provider default";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.scheme);
    const std::string encrypted = readBack(
        std::string("openssl pkcs8 -topk8 -inform DER -in {} -outform DER -iter 1200 -v1 ") +
            c.scheme + " -passout pass:'" + password + "'" + kProviders,
        plain);
    const EncryptedKeyInfo info = readEncryptedKeyInfo(encrypted);
    ASSERT_EQ(info.iterations, 1200);
    const LegacyResult derived =
        deriveLegacyKey(gen_, c.mechanism, info.salt, password, info.iterations);
    ASSERT_EQ(derived.status, 8);
    EXPECT_EQ(derived.keyHex.size(), static_cast<size_t>(c.keyLength) * 2);
    EXPECT_EQ(readBack(std::string("openssl enc -d -") + c.cipher + " -K " + derived.keyHex +
                           " -iv " + derived.ivHex + kProviders + " -in {}",
                       info.encrypted),
              plain);
    if (c.mechanism >> 16 == 0x12) {
      EXPECT_EQ(opensslPkcs12Kdf(password, info.salt, info.iterations, 1, c.keyLength),
                derived.keyHex);
      EXPECT_EQ(opensslPkcs12Kdf(password, info.salt, info.iterations, 2, 8), derived.ivHex);
    }
  }
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);
}

TEST_F(KeyGenTest, Pbkdf1AgreesWithPython) {
  const std::string lines = cryptotest::runPython(R"(
import hashlib, random
rng = random.Random(8011)
for n in range(12):
    name = ("md5", "sha1")[n % 2]
    password = bytes(rng.randrange(32, 127) for _ in range(rng.randrange(0, 20)))
    salt = bytes(rng.randrange(256) for _ in range(8))
    iterations = rng.choice((0, 1, 2, 7, 1000))
    t = hashlib.new(name, password + salt).digest()
    for _ in range(iterations - 1):
        t = hashlib.new(name, t).digest()
    print(name, password.hex() or "-", salt.hex(), iterations, t[:8].hex(), t[8:16].hex())
)");
  std::istringstream in(lines);
  std::string name, password, salt, key, iv;
  int iterations = 0;
  int count = 0;
  while (in >> name >> password >> salt >> iterations >> key >> iv) {
    SCOPED_TRACE(count);
    const std::vector<unsigned char> pw = cryptotest::fromHex(password == "-" ? "" : password);
    const std::vector<unsigned char> s = cryptotest::fromHex(salt);
    const LegacyResult derived =
        deriveLegacyKey(gen_, name == "md5" ? 0x210404 : 0x310404, std::string(s.begin(), s.end()),
                        std::string(pw.begin(), pw.end()), iterations);
    EXPECT_EQ(derived.status, 8);
    EXPECT_EQ(derived.keyHex, key);
    EXPECT_EQ(derived.ivHex, iv);
    ++count;
  }
  EXPECT_EQ(count, 12);
}

TEST_F(KeyGenTest, LegacyRefusals) {
  const std::string salt = "12345678";
  EXPECT_EQ(deriveLegacyKey(gen_, 0x410404, salt, "pw", 10).status, -1);
  EXPECT_EQ(deriveLegacyKey(gen_, 0x110404, salt, "pw", 10).status, -1);
  EXPECT_EQ(deriveLegacyKey(nullptr, 0x210404, salt, "pw", 10).status, -1);
  for (int mechanism : {0x210404, 0x12040c}) {
    Zrpki_Key* key = nullptr;
    EXPECT_EQ(zrpkiex_keygen_pbkd_legacy_key(kVersion, gen_, mechanism, bytesOf(salt), 8, "pw", 2,
                                             10, nullptr, &key),
              -1);
    EXPECT_EQ(key, nullptr);
  }
  EXPECT_EQ(
      zrpkitest::errorEntries(),
      (std::vector<std::string>{
          "0xa|zrpki_crypto|keygen.cpp|Unknown pbkd legacy mechanism",
          "0xa|zrpki_crypto|keygen.cpp|MD2 is not available",
          "0xa|zrpki_crypto|keygen.cpp|pbkd legacy key derivation not supported by this key "
          "generator",
          "0xa|zrpki_crypto|keygen.cpp|for pkcs#5 - pbkdf1 key gen. the IV buffer cannot be NULL",
          "0xa|zrpki_crypto|keygen.cpp|for pkcs#12 key gen. the IV buffer cannot be NULL"}));
  int32_t pair[2] = {40, 12};
  int value = 0;
  EXPECT_EQ(zrpki_get_second_int(kVersion, pair, &value), 0);
  EXPECT_EQ(value, 12);
  EXPECT_EQ(zrpki_get_second_int(kVersion, pair, nullptr), -1);
}

TEST_F(FipsKeyGenTest, Pbkdf1RefusedWithoutEntry) {
  const std::string salt = "12345678";
  for (int mechanism : {0x110404, 0x210404, 0x310404}) {
    EXPECT_EQ(deriveLegacyKey(gen_, mechanism, salt, "pw", 10).status, -1);
  }
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);
  for (int mechanism : {0x120408, 0x12040c}) {
    EXPECT_EQ(deriveLegacyKey(gen_, mechanism, salt, "pw", 10).status, 8);
  }
}

}  // namespace
