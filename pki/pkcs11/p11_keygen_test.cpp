// The token key generator on SoftHSM2: secret keys that encrypt as
// `openssl enc` with the bytes read back, key pairs that sign for `openssl
// dgst -verify`, the DER front ends fed by openssl, and through the test
// module the limits, templates, RC2/RC4 keys and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "pki/crypto/crypto_test_util.h"
#include "pki/pkcs11/p11_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace p11test;
using cryptotest::readBack;
using AttributeTypes = std::vector<CK_ATTRIBUTE_TYPE>;

constexpr int kModeCbc = 1024;

// A logged-in SoftHSM2 token (the test module with one setting) and a
// token generator on it.
struct GeneratorOnToken {
  TokenKeys keys;
  Zrpki_KeyGen* gen = nullptr;
  explicit GeneratorOnToken(const char* setting = nullptr, long value = 0) : keys(setting, value) {
    if (keys.token != nullptr) make();
  }
  ~GeneratorOnToken() { zrpkiex_keygen_release(kVersion, gen); }
  void make() {
    zrpkiex_keygen_release(kVersion, gen);
    gen = nullptr;
    EXPECT_EQ(zrpkiex_p11_token_create_keygen(kVersion, keys.token, &gen), 0) << newestMessage();
  }
  TestModule& module() { return keys.loaded.module; }
};

using MakeKey = int (*)(int, Zrpki_KeyGen*, Zrpki_Key**);
using ImportKey = int (*)(int, Zrpki_KeyGen*, const unsigned char*, int, Zrpki_Key**);

struct GeneratedSecret {
  const char* name;
  MakeKey make;
  ImportKey import;
  int type;
  const char* cipher;  // openssl enc's name of its CBC cipher
  int bytes;
};

const GeneratedSecret kGeneratedSecrets[] = {
    {"Aes128", zrpkiex_keygen_gen_aes_128_key, zrpkiex_keygen_imp_aes_128_key, 28, "aes-128-cbc",
     16},
    {"Aes192", zrpkiex_keygen_gen_aes_192_key, zrpkiex_keygen_imp_aes_192_key, 32, "aes-192-cbc",
     24},
    {"Aes256", zrpkiex_keygen_gen_aes_256_key, zrpkiex_keygen_imp_aes_256_key, 36, "aes-256-cbc",
     32},
    {"Des3", zrpkiex_keygen_create_des3_key, zrpkiex_keygen_import_des3_key, 12, "des-ede3-cbc",
     24},
};

TEST(P11KeyGen, SecretKeysEncryptAsOpensslEnc) {
  GeneratorOnToken f;
  ASSERT_NE(f.gen, nullptr);
  std::mt19937 random(20261214);
  jxtest::TempDir dir;
  for (const GeneratedSecret& c : kGeneratedSecrets) {
    for (const bool generated : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (generated ? " generated" : " imported"));
      const std::string id = std::string(c.name) + (generated ? "-made" : "-given");
      Zrpki_PKCS11KeyObjectAttributes* secret =
          keySet({{kKeyId, id}, {kExtractable, "true"}, {kSensitive, "false"}});
      ASSERT_EQ(zrpkiex_p11_keygen_set_key_object_attributes(kVersion, f.gen, 0, secret), 0);
      const std::string given = randomText(random, c.bytes);
      Zrpki_Key* key = nullptr;
      ASSERT_EQ(generated ? c.make(kVersion, f.gen, &key)
                          : c.import(kVersion, f.gen, bytes(given.c_str()), c.bytes, &key),
                0)
          << newestMessage();
      EXPECT_EQ(zrpkiex_key_type(kVersion, key), c.type);
      const std::string value =
          objectBytes(f.keys.token, objectWithId(f.keys.token, CKO_SECRET_KEY, id), CKA_VALUE);
      ASSERT_EQ(value.size(), static_cast<size_t>(c.bytes));
      if (!generated) {
        EXPECT_EQ(hexText(value), hexText(given));
      }
      const std::string iv = randomText(random, zrpkiex_key_iv_size(kVersion, key, kModeCbc));
      for (const size_t length : {size_t{0}, size_t{13}, size_t{64}}) {
        const std::string plain = randomText(random, length);
        const std::string expected = opensslEnc(dir, c.cipher, value, iv, plain, true);
        EXPECT_EQ(hexText(libraryCrypt(key, kModeCbc, iv, plain, true)), hexText(expected))
            << newestMessage();
        EXPECT_EQ(hexText(libraryCrypt(key, kModeCbc, iv, expected, false)), hexText(plain))
            << newestMessage();
      }
      zrpkiex_key_release(kVersion, key);
      // The generator only borrows the set: detached, then freed here.
      EXPECT_EQ(zrpkiex_p11_keygen_set_key_object_attributes(kVersion, f.gen, 0, nullptr), 0);
      zrpkiex_p11_key_object_attributes_release(kVersion, secret);
    }
  }
}

TEST(P11KeyGen, PairsSignForOpenssl) {
  GeneratorOnToken f;
  ASSERT_NE(f.gen, nullptr);
  jxtest::TempDir dir;
  const std::string data = "signed on the token";
  struct {
    const char* name;
    int type;
    int bits;  // 2048 given, else the generator's default
    int digestType;
    const char* digest;
  } const cases[] = {{"rsa-given", 5, 2048, 4, "sha256"},
                     {"rsa-stored", 5, 1024, 1, "sha1"},
                     {"dsa", 9, 1024, 1, "sha1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Zrpki_Key* pub = nullptr;
    Zrpki_Key* priv = nullptr;
    ASSERT_EQ(c.bits == 2048
                  ? zrpkiex_keygen_create_rsa_keys(kVersion, f.gen, 2048, 65537, &pub, &priv)
                  : zrpkiex_keygen_create_keypair(kVersion, f.gen, c.type, &pub, &priv),
              0)
        << newestMessage();
    EXPECT_EQ(zrpkiex_key_type(kVersion, priv), c.type);
    EXPECT_EQ(zrpkiex_key_size(kVersion, pub), c.bits);
    EVP_PKEY* half = evpOf(pub);
    const std::string pem = publicPemFile(dir, half, c.name);
    EXPECT_TRUE(opensslVerifies(pem, c.digest, data, librarySignature(priv, c.digestType, data)));
    EVP_PKEY_free(half);
    zrpkiex_key_release(kVersion, pub);
    zrpkiex_key_release(kVersion, priv);
  }
  // A DSA pair on given parameters: the generator's, which its pair made.
  Zrpki_DsaParams* params = nullptr;
  ASSERT_EQ(zrpkiex_keygen_dsa_get_parms(kVersion, f.gen, &params), 0) << newestMessage();
  Zrpki_Key* pub = nullptr;
  Zrpki_Key* priv = nullptr;
  ASSERT_EQ(zrpkiex_keygen_create_dsa_keys(kVersion, f.gen, 1024, params, &pub, &priv), 0)
      << newestMessage();
  EXPECT_EQ(f.module().pairValue(0, CKA_PRIME),
            std::string(reinterpret_cast<char*>(params->p), params->p_length));
  EXPECT_EQ(f.module().pairValue(0, CKA_BASE),
            std::string(reinterpret_cast<char*>(params->g), params->g_length));
  zrpkiex_key_release(kVersion, pub);
  zrpkiex_key_release(kVersion, priv);
  zrpkiex_dsaparams_release(kVersion, params);
}

// A number printed by `openssl pkey -text` after `label` (its hex digits,
// lower case, without leading zeros), or the hex in the parentheses of a
// one-line value such as "Exponent: 65537 (0x10001)".
std::string printedNumber(const std::string& text, const std::string& label) {
  size_t at = text.find("\n" + label);
  if (at == std::string::npos) return "";
  at += 1 + label.size();
  const size_t lineEnd = text.find('\n', at);
  std::string digits;
  const size_t open = text.find("(0x", at);
  if (open != std::string::npos && open < lineEnd) {
    digits = text.substr(open + 3, text.find(')', open) - open - 3);
  } else {
    for (size_t line = lineEnd + 1; line < text.size() && text[line] == ' ';) {
      const size_t end = text.find('\n', line);
      for (char ch : text.substr(line, end - line)) {
        if (std::isxdigit(static_cast<unsigned char>(ch))) digits += ch;
      }
      line = end == std::string::npos ? text.size() : end + 1;
    }
  }
  std::transform(digits.begin(), digits.end(), digits.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  return digits;
}

std::string valueNumber(const std::string& bytes) {
  std::string digits = hexText(bytes);
  std::transform(digits.begin(), digits.end(), digits.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  return digits;
}

// DSAPublicKey (the public value, p, q, g) as `openssl asn1parse -genconf`
// writes it from the numbers of `printed`.
std::string dsaPublicKeyDer(const jxtest::TempDir& dir, const std::string& printed) {
  std::string conf = "asn1=SEQUENCE:key\n[key]\n";
  const char* labels[][2] = {{"pub", "pub:"}, {"p", "P:"}, {"q", "Q:"}, {"g", "G:"}};
  for (const auto& label : labels) {
    conf += std::string(label[0]) + "=INTEGER:0x" + printedNumber(printed, label[1]) + "\n";
  }
  jxtest::writeFile(dir.file("dsapub.cnf"), conf);
  cryptotest::runCommand("openssl asn1parse -noout -genconf " + dir.file("dsapub.cnf") + " -out " +
                         dir.file("dsapub.der"));
  return jxtest::readFile(dir.file("dsapub.der"));
}

struct DerFrontEnd {
  const char* name;
  const char* kind;    // generatedKeyDer's kind
  const char* writer;  // openssl's command for the form ({} the PKCS #8 DER); null: DSAPublicKey
  ImportKey import;
  bool isPrivate;
};

const DerFrontEnd kDerFrontEnds[] = {
    {"rsa-public", "rsa2048", "openssl rsa -inform DER -in {} -RSAPublicKey_out -outform DER",
     zrpkiex_keygen_imp_rsa_pub_key, false},
    {"rsa-spki", "rsa2048", "openssl pkey -inform DER -in {} -pubout -outform DER",
     cryptotest::importX509Rsa, false},
    {"rsa-private", "rsa2048", "openssl rsa -inform DER -in {} -outform DER -traditional",
     zrpkiex_keygen_imp_rsa_priv_key, true},
    {"rsa-pkcs8", "rsa2048", cryptotest::kToPkcs8, cryptotest::importP8Rsa, true},
    {"dsa-public", "dsa1024", nullptr, zrpkiex_keygen_imp_dsa_pub_key, false},
    {"dsa-spki", "dsa1024", "openssl pkey -inform DER -in {} -pubout -outform DER",
     cryptotest::importX509Dsa, false},
    {"dsa-private", "dsa1024", "openssl dsa -inform DER -in {} -outform DER",
     zrpkiex_keygen_imp_dsa_priv_key, true},
    {"dsa-pkcs8", "dsa1024", cryptotest::kToPkcs8, cryptotest::importP8Dsa, true},
};

TEST(P11KeyGen, DerFrontEnds) {
  GeneratorOnToken f;
  ASSERT_NE(f.gen, nullptr);
  jxtest::TempDir dir;
  for (const DerFrontEnd& c : kDerFrontEnds) {
    SCOPED_TRACE(c.name);
    const std::string& made = cryptotest::generatedKeyDer(c.kind);
    const bool rsa = c.kind[0] == 'r';
    const std::string printed = readBack("openssl pkey -inform DER -in {} -text -noout", made);
    const std::string der =
        c.writer != nullptr ? readBack(c.writer, made) : dsaPublicKeyDer(dir, printed);
    // Index 7 attaches the public set, 1 the private set.
    Zrpki_PKCS11KeyObjectAttributes* koa = keySet({{kKeyId, c.name}});
    ASSERT_EQ(
        zrpkiex_p11_keygen_set_key_object_attributes(kVersion, f.gen, c.isPrivate ? 1 : 7, koa), 0);
    Zrpki_Key* key = nullptr;
    ASSERT_EQ(c.import(kVersion, f.gen, bytes(der.c_str()), static_cast<int>(der.size()), &key), 0)
        << newestMessage();
    EXPECT_EQ(zrpkiex_key_type(kVersion, key), rsa ? 5 : 9);
    // The key is the token object of the set's ID and class.
    const CK_OBJECT_HANDLE object =
        objectWithId(f.keys.token, c.isPrivate ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY, c.name);
    if (rsa) {
      int isPrivate = -1;
      EXPECT_EQ(zrpkiex_key_is_private(kVersion, key, &isPrivate), 0);
      EXPECT_EQ(isPrivate, c.isPrivate ? 1 : 0);
    }
    if (c.isPrivate) {
      // The token key signs for the public half openssl wrote.
      EVP_PKEY* software = cryptotest::privateKeyFromDer(made);
      const std::string pem = publicPemFile(dir, software, c.name);
      EXPECT_TRUE(opensslVerifies(pem, "sha1", "data", librarySignature(key, 1, "data")));
      EVP_PKEY_free(software);
    } else {
      // The public numbers on the token are those openssl prints.
      const struct {
        CK_ATTRIBUTE_TYPE type;
        const char* label;
      } numbers[] = {{CKA_MODULUS, "modulus:"}, {CKA_PUBLIC_EXPONENT, "publicExponent:"},
                     {CKA_VALUE, "pub:"},       {CKA_PRIME, "P:"},
                     {CKA_SUBPRIME, "Q:"},      {CKA_BASE, "G:"}};
      for (const auto& number : numbers) {
        if ((number.type == CKA_MODULUS || number.type == CKA_PUBLIC_EXPONENT) != rsa) continue;
        const std::string expected = printedNumber(printed, number.label);
        EXPECT_FALSE(expected.empty()) << number.label;
        EXPECT_EQ(valueNumber(objectBytes(f.keys.token, object, number.type)), expected)
            << number.label;
      }
    }
    zrpkiex_key_release(kVersion, key);
    zrpkiex_p11_keygen_set_key_object_attributes(kVersion, f.gen, c.isPrivate ? 1 : 2, nullptr);
    zrpkiex_p11_key_object_attributes_release(kVersion, koa);
  }
  // Bytes that are no key of the front end's kind.
  const std::string rsaSpki = readBack("openssl pkey -inform DER -in {} -pubout -outform DER",
                                       cryptotest::generatedKeyDer("rsa2048"));
  const std::string dsaPkcs8 =
      readBack(cryptotest::kToPkcs8, cryptotest::generatedKeyDer("dsa1024"));
  const struct {
    ImportKey import;
    const std::string* der;
    const char* message;
  } refused[] = {
      {cryptotest::importX509Dsa, &rsaSpki, "unable to read DSA data"},
      {cryptotest::importP8Rsa, &dsaPkcs8, "key must be an RSA private key"},
      {cryptotest::importP8Rsa, &rsaSpki, "unable to read private key data"},
      {zrpkiex_keygen_imp_rsa_priv_key, &rsaSpki, "unable to read RSA data"},
  };
  for (const auto& c : refused) {
    zrpkiex_error_clear(kVersion);
    Zrpki_Key* key = nullptr;
    EXPECT_EQ(
        c.import(kVersion, f.gen, bytes(c.der->c_str()), static_cast<int>(c.der->size()), &key),
        -1);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(newestMessage(), c.message);
    EXPECT_EQ(newestCode(), 1);
  }
}

// ---- Through the test module ----

int rsaBits(Zrpki_KeyGen* gen) {
  int bits = 0;
  EXPECT_EQ(zrpkiex_keygen_rsa_get_bitlen(kVersion, gen, &bits), 0);
  return bits;
}

TEST(P11KeyGen, BitLengthsWithinTheTokensLimits) {
  const struct {
    long low;
    long high;
    int rsaBits;
  } cases[] = {{2048, 4096, 2048}, {512, 1024, 1024}, {256, 768, 768}};
  for (const auto& c : cases) {
    GeneratorOnToken f("rsa_min", c.low);
    f.module().set("rsa_max", c.high);
    f.make();
    EXPECT_EQ(rsaBits(f.gen), c.rsaBits) << c.low;
  }
  // Outside the limits the setter refuses and keeps the bit length.
  GeneratorOnToken f("rsa_min", 1024);
  f.module().set("rsa_max", 4096);
  f.module().set("dsa_max", 768);
  f.make();
  EXPECT_EQ(zrpkiex_keygen_rsa_set_bitlen(kVersion, f.gen, 512), -1);
  EXPECT_EQ(newestMessage(), "key size not allowed");
  EXPECT_EQ(newestCode(), 1);
  EXPECT_EQ(rsaBits(f.gen), 1024);
  EXPECT_EQ(zrpkiex_keygen_rsa_set_bitlen(kVersion, f.gen, -2048), -1);
  EXPECT_EQ(rsaBits(f.gen), 1024);
  EXPECT_EQ(zrpkiex_keygen_rsa_set_bitlen(kVersion, f.gen, 3072), 0);
  EXPECT_EQ(rsaBits(f.gen), 3072);
  int dsaBits = 0;
  EXPECT_EQ(zrpkiex_keygen_dsa_get_bitlen(kVersion, f.gen, &dsaBits), 0);
  EXPECT_EQ(dsaBits, 768);
  // Without limits from the module the default stays and any value is taken.
  f.module().set("mechanism_info_rv", CKR_FUNCTION_FAILED);
  f.make();
  EXPECT_EQ(rsaBits(f.gen), 1024);
  EXPECT_EQ(zrpkiex_keygen_rsa_set_bitlen(kVersion, f.gen, 512), 0);
  EXPECT_EQ(rsaBits(f.gen), 512);
}

TEST(P11KeyGen, TokenWithoutDsaPairs) {
  GeneratorOnToken f("no_dsa_keygen", 1);
  ASSERT_NE(f.gen, nullptr);
  Zrpki_Key* pub = nullptr;
  Zrpki_Key* priv = nullptr;
  EXPECT_EQ(zrpkiex_keygen_create_keypair(kVersion, f.gen, 9, &pub, &priv), -1);
  EXPECT_EQ(newestMessage(), "the device cannot perform DSA");
  EXPECT_EQ(pub, nullptr);
  // The public front ends refuse before reading the bytes; the private
  // ones read them.
  const struct {
    ImportKey import;
    const char* message;
  } cases[] = {{zrpkiex_keygen_imp_dsa_pub_key, "the device cannot perform DSA"},
               {cryptotest::importX509Dsa, "the device cannot perform DSA"},
               {zrpkiex_keygen_imp_dsa_priv_key, "unable to read DSA data"},
               {cryptotest::importP8Dsa, "unable to read DSA data"}};
  for (const auto& c : cases) {
    zrpkiex_error_clear(kVersion);
    Zrpki_Key* key = nullptr;
    EXPECT_EQ(c.import(kVersion, f.gen, bytes("no key"), 6, &key), -1);
    EXPECT_EQ(newestMessage(), c.message);
  }
  EXPECT_EQ(f.module().count("C_CreateObject"), 0);
}

TEST(P11KeyGen, SecretKeyTemplates) {
  GeneratorOnToken f;
  ASSERT_NE(f.gen, nullptr);
  TestModule& module = f.module();
  // DES without sets: CKM_DES_KEY_GEN and an empty template.
  Zrpki_Key* key = nullptr;
  zrpkiex_keygen_create_des_key(kVersion, f.gen, &key);
  zrpkiex_key_release(kVersion, key);
  EXPECT_EQ(module.count(("generate_key_" + std::to_string(CKM_DES_KEY_GEN)).c_str()), 1);
  EXPECT_EQ(module.lastPair(2), AttributeTypes{});
  // AES-256: CKA_VALUE_LEN 32; with a set whose flags are all unset also
  // CKA_DECRYPT and CKA_ENCRYPT true.
  for (const bool withSet : {false, true}) {
    Zrpki_PKCS11KeyObjectAttributes* secret = withSet ? keySet({}) : nullptr;
    zrpkiex_p11_keygen_set_key_object_attributes(kVersion, f.gen, 0, secret);
    key = nullptr;
    ASSERT_EQ(zrpkiex_keygen_gen_aes_256_key(kVersion, f.gen, &key), 0) << newestMessage();
    EXPECT_EQ(zrpkiex_key_type(kVersion, key), 36);
    zrpkiex_key_release(kVersion, key);
    EXPECT_EQ(module.lastPair(2), withSet
                                      ? (AttributeTypes{CKA_DECRYPT, CKA_ENCRYPT, CKA_VALUE_LEN})
                                      : AttributeTypes{CKA_VALUE_LEN});
    EXPECT_EQ(module.pairValue(2, CKA_VALUE_LEN), ulongBytes(32));
    if (withSet) {
      EXPECT_EQ(module.pairValue(2, CKA_DECRYPT), std::string(1, '\1'));
      EXPECT_EQ(module.pairValue(2, CKA_ENCRYPT), std::string(1, '\1'));
    }
    zrpkiex_p11_keygen_set_key_object_attributes(kVersion, f.gen, 0, nullptr);
    zrpkiex_p11_key_object_attributes_release(kVersion, secret);
  }
  EXPECT_EQ(module.count(("generate_key_" + std::to_string(CKM_AES_KEY_GEN)).c_str()), 2);
}

TEST(P11KeyGen, Rc2AndRc4Keys) {
  GeneratorOnToken f;
  ASSERT_NE(f.gen, nullptr);
  TestModule& module = f.module();
  const struct {
    CK_KEY_TYPE posing;
    MakeKey make;
    ImportKey import;
    int (*setKeylen)(int, Zrpki_KeyGen*, int);
    CK_MECHANISM_TYPE mechanism;
    int type;
  } cases[] = {{CKK_RC2, zrpkiex_keygen_create_rc2_key, zrpkiex_keygen_import_rc2_key,
                zrpkiex_keygen_rc2_set_keylen, CKM_RC2_KEY_GEN, 20},
               {CKK_RC4, zrpkiex_keygen_create_rc4_key, zrpkiex_keygen_import_rc4_key,
                zrpkiex_keygen_rc4_set_keylen, CKM_RC4_KEY_GEN, 24}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    module.set("key_type_as", static_cast<long>(c.posing));
    // Generated: 128 bits by default, then the key length set.
    for (const int bits : {128, 64}) {
      if (bits != 128) {
        ASSERT_EQ(c.setKeylen(kVersion, f.gen, bits), 0);
      }
      Zrpki_Key* key = nullptr;
      ASSERT_EQ(c.make(kVersion, f.gen, &key), 0) << newestMessage();
      EXPECT_EQ(zrpkiex_key_type(kVersion, key), c.type);
      zrpkiex_key_release(kVersion, key);
      EXPECT_EQ(module.lastPair(2), AttributeTypes{CKA_VALUE_LEN});
      EXPECT_EQ(module.pairValue(2, CKA_VALUE_LEN), ulongBytes(bits / 8));
    }
    EXPECT_EQ(module.count(("generate_key_" + std::to_string(c.mechanism)).c_str()), 2);
    // Imported from given bytes.
    Zrpki_Key* key = nullptr;
    ASSERT_EQ(c.import(kVersion, f.gen, bytes("0123456789abcdef"), 16, &key), 0) << newestMessage();
    EXPECT_EQ(zrpkiex_key_type(kVersion, key), c.type);
    const AttributeTypes created = module.lastCreate();
    EXPECT_NE(std::find(created.begin(), created.end(), CKA_VALUE), created.end());
    zrpkiex_key_release(kVersion, key);
  }
  // An RC2 key keeps the generator's effective key length: the token's
  // cipher is given it.
  module.set("key_type_as", static_cast<long>(CKK_RC2));
  ASSERT_EQ(zrpkiex_keygen_rc2_set_effective_keylen(kVersion, f.gen, 40), 0);
  int effective = 0;
  EXPECT_EQ(zrpkiex_keygen_rc2_get_effective_keylen(kVersion, f.gen, &effective), 0);
  EXPECT_EQ(effective, 40);
  Zrpki_Key* key = nullptr;
  ASSERT_EQ(zrpkiex_keygen_create_rc2_key(kVersion, f.gen, &key), 0) << newestMessage();
  libraryCrypt(key, kModeCbc, std::string(8, 'i'), "data", true);
  CK_MECHANISM_TYPE mechanism = 0;
  const std::string parameter = module.lastMechanism(&mechanism);
  EXPECT_EQ(mechanism, CKM_RC2_CBC);
  ASSERT_GE(parameter.size(), sizeof(CK_ULONG));
  EXPECT_EQ(parameter.substr(0, sizeof(CK_ULONG)), ulongBytes(40));
  zrpkiex_key_release(kVersion, key);
}

TEST(P11KeyGen, Refusals) {
  GeneratorOnToken f;
  ASSERT_NE(f.gen, nullptr);
  Zrpki_Key* key = reinterpret_cast<Zrpki_Key*>(&f);
  EXPECT_EQ(zrpkiex_keygen_import_des_key(kVersion, f.gen, bytes("01234567"), 8, &key), -1);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(newestMessage(), "key generator function not implemented");
  EXPECT_EQ(newestCode(), 0x30003);
  EXPECT_EQ(zrpkiex_keygen_import_des2_key(kVersion, f.gen, bytes("0123456789abcdef"), 16, &key),
            -1);
  EXPECT_EQ(newestMessage(), "key generator function not implemented");
  EXPECT_EQ(zrpkiex_keygen_create_hmac_key(kVersion, f.gen, &key), -1);
  EXPECT_EQ(newestMessage(), "key creation not available for requested key type");
  EXPECT_EQ(newestCode(), 0x30003);
  EXPECT_EQ(zrpkiex_p11_keygen_set_key_object_attributes(kVersion, nullptr, 0, nullptr), -1);
  EXPECT_EQ(newestMessage(), "keygen should not be NULL");
  EXPECT_EQ(newestCode(), 3);
  // A software generator has no attribute sets to write.
  Zrpki_KeyGen* software = nullptr;
  ASSERT_EQ(zrpkiex_create_keygen(kVersion, &software), 0);
  EXPECT_EQ(zrpkiex_p11_keygen_set_key_object_attributes(kVersion, software, 1, nullptr), -1);
  EXPECT_EQ(newestCode(), 3);
  zrpkiex_keygen_release(kVersion, software);
  // A secret key that cannot be stored, and one stored whose key object
  // cannot be made (SoftHSM2 keeps an AES key of 5 bytes).
  const struct {
    int length;
    const char* message;
  } imports[] = {{0, "Failed to import the buffer into key"},
                 {-5, "Failed to import the buffer into key"},
                 {5, "Failed to import the object handle into key"}};
  for (const auto& c : imports) {
    EXPECT_EQ(zrpkiex_keygen_imp_aes_128_key(kVersion, f.gen, bytes("short"), c.length, &key), -1);
    EXPECT_EQ(newestMessage(), c.message);
    EXPECT_EQ(newestCode(), 10);
    EXPECT_EQ(key, nullptr);
  }
}

}  // namespace
