// Key pairs generated on SoftHSM2 and keys stored on it: the templates the
// test module records, the objects pkcs11-tool lists, the vendor rule, the
// exponent bytes, DSA parameters generated first, and IDs kept apart.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "pki/crypto/dsa.h"
#include "pki/pkcs11/p11_test_util.h"

namespace {

using namespace p11test;
using Types = std::vector<CK_ATTRIBUTE_TYPE>;

// An RSA pair of 1024 bits made on the token; 0 or -1.
int rsaPair(Zrpki_P11Token* token, unsigned long exponent, Zrpki_PKCS11KeyObjectAttributes* priv,
            Zrpki_PKCS11KeyObjectAttributes* pub) {
  Zrpki_Key* pubKey = nullptr;
  Zrpki_Key* privKey = nullptr;
  const int result =
      zrpki_p11_rsa_generate_pair(kVersion, token, 1024, exponent, priv, pub, &pubKey, &privKey);
  EXPECT_EQ(result == 0, pubKey != nullptr && privKey != nullptr);
  zrpkiex_key_release(kVersion, pubKey);
  zrpkiex_key_release(kVersion, privKey);
  return result;
}

std::string flagByte(bool value) { return std::string(1, value ? '\1' : '\0'); }

TEST(P11KeyPair, RsaDefaultsAndTheVendorRule) {
  for (int vendor : {0, 1}) {
    TokenKeys keys("vendor_slot", vendor);
    TestModule& module = keys.loaded.module;
    const long before = static_cast<long>(std::time(nullptr));
    ASSERT_EQ(rsaPair(keys.token, 65537, nullptr, nullptr), 0) << newestMessage();
    const long after = static_cast<long>(std::time(nullptr));
    Types priv = {CKA_TOKEN, CKA_PRIVATE, CKA_SENSITIVE, CKA_EXTRACTABLE, CKA_LABEL,
                  CKA_ID,    CKA_DECRYPT, CKA_SIGN,      CKA_UNWRAP};
    if (vendor != 0) priv.erase(priv.begin() + 3);
    EXPECT_EQ(module.lastPair(1), priv) << vendor;
    EXPECT_EQ(module.lastPair(0), (Types{CKA_TOKEN, CKA_LABEL, CKA_ID, CKA_MODULUS_BITS,
                                         CKA_PUBLIC_EXPONENT, CKA_ENCRYPT, CKA_VERIFY, CKA_WRAP}));
    for (CK_ATTRIBUTE_TYPE flag : {CKA_TOKEN, CKA_PRIVATE, CKA_SENSITIVE}) {
      EXPECT_EQ(module.pairValue(1, flag), flagByte(true));
    }
    if (vendor == 0) {
      EXPECT_EQ(module.pairValue(1, CKA_EXTRACTABLE), flagByte(false));
    }
    const std::string label = *module.pairValue(1, CKA_LABEL);
    EXPECT_GE(std::stol(label), before);
    EXPECT_LE(std::stol(label), after);
    EXPECT_EQ(module.pairValue(1, CKA_ID), label);
    EXPECT_EQ(module.pairValue(0, CKA_LABEL), label);
    EXPECT_EQ(module.pairValue(0, CKA_ID), label);
    CK_ULONG bits = 0;
    std::memcpy(&bits, module.pairValue(0, CKA_MODULUS_BITS)->data(), sizeof bits);
    EXPECT_EQ(bits, 1024u);
    // Both keys are token objects pkcs11-tool lists under the label.
    const std::string listed = tool("--list-objects");
    EXPECT_NE(listed.find("Private Key Object; RSA"), std::string::npos) << listed;
    EXPECT_NE(listed.find("Public Key Object; RSA 1024 bits"), std::string::npos) << listed;
    EXPECT_NE(listed.find("label:      " + label), std::string::npos) << listed;
  }
}

TEST(P11KeyPair, ExponentBytes) {
  TokenKeys keys;
  const struct {
    unsigned long exponent;
    std::string bytes;
  } cases[] = {{3, "\x03"},
               {65537, std::string("\x01\x00\x01", 3)},
               {0x10003, std::string("\x01\x00\x03", 3)}};
  for (const auto& c : cases) {
    ASSERT_EQ(rsaPair(keys.token, c.exponent, nullptr, nullptr), 0) << newestMessage();
    EXPECT_EQ(keys.loaded.module.pairValue(0, CKA_PUBLIC_EXPONENT), c.bytes) << c.exponent;
  }
}

TEST(P11KeyPair, AttributeSets) {
  TokenKeys keys;
  TestModule& module = keys.loaded.module;
  // Both sets: the public key takes what its own set gives (the label),
  // the rest from the private set.
  Zrpki_PKCS11KeyObjectAttributes* priv = keySet({{kToken, "true"},
                                                  {kPrivate, "true"},
                                                  {kLabel, "signer"},
                                                  {kKeyId, "\x21"},
                                                  {kKeySubject, "CN=Signer"},
                                                  {kSensitive, "true"}});
  Zrpki_PKCS11KeyObjectAttributes* pub = keySet({{kLabel, "signer public"}});
  ASSERT_EQ(rsaPair(keys.token, 65537, priv, pub), 0) << newestMessage();
  EXPECT_EQ(module.lastPair(1), (Types{CKA_TOKEN, CKA_PRIVATE, CKA_LABEL, CKA_ID, CKA_SUBJECT,
                                       CKA_SENSITIVE, CKA_DECRYPT, CKA_SIGN, CKA_UNWRAP}));
  EXPECT_EQ(module.lastPair(0),
            (Types{CKA_TOKEN, CKA_PRIVATE, CKA_LABEL, CKA_ID, CKA_SUBJECT, CKA_MODULUS_BITS,
                   CKA_PUBLIC_EXPONENT, CKA_ENCRYPT, CKA_VERIFY, CKA_WRAP}));
  EXPECT_EQ(module.pairValue(0, CKA_LABEL), "signer public");
  EXPECT_EQ(module.pairValue(0, CKA_ID), "\x21");
  EXPECT_EQ(module.pairValue(0, CKA_SUBJECT), module.pairValue(1, CKA_SUBJECT));
  zrpkiex_p11_key_object_attributes_release(kVersion, priv);
  zrpkiex_p11_key_object_attributes_release(kVersion, pub);

  // A public set alone: its storage attributes make the public key a token
  // object that stays.
  pub = keySet({{kToken, "true"}, {kLabel, "kept"}, {kKeyId, "\x22"}});
  ASSERT_EQ(rsaPair(keys.token, 65537, nullptr, pub), 0) << newestMessage();
  EXPECT_EQ(module.lastPair(0), (Types{CKA_TOKEN, CKA_LABEL, CKA_ID, CKA_MODULUS_BITS,
                                       CKA_PUBLIC_EXPONENT, CKA_ENCRYPT, CKA_VERIFY, CKA_WRAP}));
  EXPECT_EQ(module.pairValue(0, CKA_TOKEN), flagByte(true));
  zrpkiex_p11_key_object_attributes_release(kVersion, pub);
  const std::string listed = tool("--list-objects --type pubkey");
  EXPECT_NE(listed.find("label:      kept"), std::string::npos) << listed;
  EXPECT_NE(listed.find("label:      signer public"), std::string::npos) << listed;
}

TEST(P11KeyPair, PairsOfOneSecondGetDifferentIds) {
  TokenKeys keys;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(rsaPair(keys.token, 65537, nullptr, nullptr), 0) << newestMessage();
    ids.push_back(*keys.loaded.module.pairValue(1, CKA_ID));
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
  EXPECT_NE(ids[0], ids[2]);
  // Within one second the later IDs carry a count.
  if (ids[0] == *keys.loaded.module.pairValue(1, CKA_LABEL)) {
    EXPECT_EQ(ids[1].rfind(ids[0] + "-", 0), 0u) << ids[1];
  }
}

TEST(P11KeyPair, DsaPairs) {
  {
    TokenKeys keys;
    EXPECT_EQ(zrpki_p11_token_can_dsa(kVersion, keys.token), 1);
    // No parameters: 1024-bit ones are generated first and sent.
    Zrpki_DsaParamRecord record;
    zrpki_dsaparams_init(kVersion, &record);
    Zrpki_Key* pub = nullptr;
    Zrpki_Key* priv = nullptr;
    ASSERT_EQ(
        zrpki_p11_dsa_generate_pair(kVersion, keys.token, &record, nullptr, nullptr, &pub, &priv),
        0)
        << newestMessage();
    TestModule& module = keys.loaded.module;
    EXPECT_EQ(module.pairValue(0, CKA_PRIME)->size(), 128u);
    EXPECT_EQ(module.pairValue(0, CKA_SUBPRIME)->size(), 20u);
    // g is a number below p: its leading byte is zero once in 256 pairs.
    const std::string base = *module.pairValue(0, CKA_BASE);
    EXPECT_TRUE(!base.empty() && base.size() <= 128u && base.front() != '\0') << base.size();
    EXPECT_EQ(module.lastPair(0), (Types{CKA_TOKEN, CKA_LABEL, CKA_ID, CKA_PRIME, CKA_SUBPRIME,
                                         CKA_BASE, CKA_ENCRYPT, CKA_VERIFY, CKA_WRAP}));
    EXPECT_EQ(module.pairValue(1, CKA_DECRYPT), flagByte(false));
    EXPECT_EQ(module.pairValue(1, CKA_SIGN), flagByte(true));
    // The private key took p, q and g: its parameters are the public key's.
    int bits = 0;
    EXPECT_EQ(zrpkiex_dsa_get_bitlen(kVersion, priv, &bits), 0) << newestMessage();
    EXPECT_EQ(bits, 1024);
    zrpkiex_key_release(kVersion, pub);
    zrpkiex_key_release(kVersion, priv);
    zrpki_dsaparams_clear(kVersion, &record);
  }
  // A token without DSA pair generation.
  TokenKeys keys("no_dsa_keygen", 1);
  EXPECT_EQ(zrpki_p11_token_can_dsa(kVersion, keys.token), 0);
  Zrpki_DsaParamRecord record;
  zrpki_dsaparams_init(kVersion, &record);
  Zrpki_Key* pub = nullptr;
  Zrpki_Key* priv = nullptr;
  EXPECT_EQ(
      zrpki_p11_dsa_generate_pair(kVersion, keys.token, &record, nullptr, nullptr, &pub, &priv),
      -1);
  EXPECT_EQ(newestMessage(), "the device cannot perform DSA");
  EXPECT_EQ(newestCode(), 0x90019);
  EXPECT_EQ(record.flag, 0);
  EXPECT_EQ(record.p, nullptr);  // nothing generated
  zrpki_dsaparams_clear(kVersion, &record);
}

TEST(P11KeyPair, ImportTemplateOrder) {
  TokenKeys keys;
  EVP_PKEY* software = cryptotest::privateKeyFromDer(cryptotest::generatedKeyDer("rsa2048"));
  Zrpki_PKCS11KeyObjectAttributes* koa = keySet({{kToken, "true"},
                                                 {kPrivate, "true"},
                                                 {kLabel, "imported"},
                                                 {kKeyId, "\x31"},
                                                 {kSensitive, "true"}});
  Zrpki_Key* key = tokenKeyOf(keys.token, software, koa);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(keys.loaded.module.lastCreate(),
            (Types{CKA_CLASS, CKA_KEY_TYPE, CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_TOKEN,
                   CKA_PRIVATE, CKA_LABEL, CKA_ID, CKA_SENSITIVE, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                   CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT, CKA_DECRYPT,
                   CKA_SIGN, CKA_SIGN_RECOVER, CKA_UNWRAP}));
  int flag = -1;
  EXPECT_EQ(zrpkiex_key_is_private(kVersion, key, &flag), 0);
  EXPECT_EQ(flag, 1);
  zrpkiex_key_release(kVersion, key);
  // A public key without a set: the defaults, then its usage.
  EVP_PKEY* half = cryptotest::publicHalfOf(software);
  key = tokenKeyOf(keys.token, half);
  EXPECT_EQ(keys.loaded.module.lastCreate(),
            (Types{CKA_CLASS, CKA_KEY_TYPE, CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_TOKEN,
                   CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP}));
  zrpkiex_key_release(kVersion, key);
  zrpkiex_p11_key_object_attributes_release(kVersion, koa);
  EVP_PKEY_free(half);
  EVP_PKEY_free(software);
}

}  // namespace
