// Token RSA and DSA keys as key objects: what private and public keys
// report and export, the key objects of found objects, and a certificate's
// private key found by its modulus.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "pki/cert/cert_test_util.h"
#include "pki/pkcs11/p11_test_util.h"

// The OpenSSL objects under the token keys are the legacy RSA ones.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using namespace p11test;

std::string bufferText(unsigned char* bytes, int length) {
  std::string text(reinterpret_cast<char*>(bytes), length > 0 ? length : 0);
  zrpki_mem_free(kVersion, bytes);
  return text;
}

std::string bnBytes(const BIGNUM* value) {
  std::string bytes(BN_num_bytes(value), '\0');
  BN_bn2bin(value, reinterpret_cast<unsigned char*>(bytes.data()));
  return bytes;
}

// The key record under a token RSA key object.
const Zrpki_P11KeyRecord* recordOf(Zrpki_Key* key) {
  EVP_PKEY* pkey = evpOf(key);
  const Zrpki_P11KeyRecord* record = zrpki_p11_rsa_record(EVP_PKEY_get0_RSA(pkey));
  EVP_PKEY_free(pkey);
  return record;
}

TEST(P11AsymKey, PrivateAndPublicRsaKeys) {
  TokenKeys keys;
  EVP_PKEY* software = cryptotest::privateKeyFromDer(cryptotest::generatedKeyDer("rsa2048"));
  EVP_PKEY* half = cryptotest::publicHalfOf(software);
  Zrpki_Key* priv = tokenKeyOf(keys.token, software);
  Zrpki_Key* pub = tokenKeyOf(keys.token, half);
  ASSERT_NE(priv, nullptr);
  ASSERT_NE(pub, nullptr);
  BIGNUM* n = nullptr;
  EVP_PKEY_get_bn_param(software, "n", &n);

  int flag = -1;
  EXPECT_EQ(zrpkiex_key_is_private(kVersion, priv, &flag), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(zrpkiex_key_type(kVersion, priv), 5);
  unsigned char* out = nullptr;
  EXPECT_EQ(zrpkiex_key_export(kVersion, priv, &out), -1);
  EXPECT_EQ(newestMessage(), "unable to export private key");
  EXPECT_EQ(zrpkiex_key_exp_p8_priv_key(kVersion, priv, &out), -1);
  EXPECT_EQ(newestMessage(), "unable to export private key");
  int length = 0;
  ASSERT_EQ(zrpkiex_rsa_get_mod(kVersion, priv, &out, &length), 0);
  EXPECT_EQ(bufferText(out, length), bnBytes(n));
  out = nullptr;
  EXPECT_EQ(zrpkiex_rsa_get_exp(kVersion, priv, &out, &length), -1);
  EXPECT_EQ(newestMessage(), "extracting exponent of PKCS#11 keys is not supported");
  int bits = 0;
  EXPECT_EQ(zrpkiex_rsa_get_bitlen(kVersion, priv, &bits), 0);
  EXPECT_EQ(bits, 2048);

  EXPECT_EQ(zrpkiex_key_is_private(kVersion, pub, &flag), 0);
  EXPECT_EQ(flag, 0);
  out = nullptr;
  length = zrpkiex_key_export(kVersion, pub, &out);
  // The DER RSAPublicKey, as openssl writes it.
  jxtest::TempDir dir;
  const std::string pem = publicPemFile(dir, half, "pub");
  const std::string expected = cryptotest::runCommand(
      "openssl rsa -pubin -in " + pem + " -RSAPublicKey_out -outform DER 2>/dev/null");
  EXPECT_EQ(bufferText(out, length), expected);
  out = nullptr;
  ASSERT_EQ(zrpkiex_rsa_get_exp(kVersion, pub, &out, &length), 0);
  EXPECT_EQ(bufferText(out, length), std::string("\x01\x00\x01", 3));
  out = nullptr;
  length = zrpkiex_key_exp_x509_pub_key(kVersion, pub, &out);
  EXPECT_EQ(bufferText(out, length), jxtest::readFile(dir.file("pub.der")));

  BN_free(n);
  zrpkiex_key_release(kVersion, priv);
  zrpkiex_key_release(kVersion, pub);
  EVP_PKEY_free(half);
  EVP_PKEY_free(software);
}

TEST(P11AsymKey, PaddingAndWrappingRefused) {
  TokenKeys keys;
  EVP_PKEY* software = cryptotest::privateKeyFromDer(cryptotest::generatedKeyDer("rsa2048"));
  Zrpki_Key* priv = tokenKeyOf(keys.token, software);
  ASSERT_NE(priv, nullptr);
  const unsigned char data[16] = {};
  unsigned char* out = nullptr;
  EXPECT_EQ(zrpkiex_rsa_private_encrypt(kVersion, priv, 3, data, sizeof data, &out), -1);
  EXPECT_EQ(newestMessage(), "Unknown padding mode");
  EXPECT_EQ(keys.loaded.module.count("C_SignInit"), 0);  // refused before the token
  Zrpki_Key* des3 = cryptotest::symmetricKey(12, std::string(48, '1'));
  EXPECT_EQ(zrpkiex_rsa_key_wrap(kVersion, priv, 2, des3, &out), -1);
  EXPECT_EQ(newestMessage(), "unwrapping of PKCS#11 keys not currently supported");
  Zrpki_Key* unwrapped = nullptr;
  EXPECT_EQ(zrpkiex_rsa_key_unwrap(kVersion, priv, 2, data, sizeof data, nullptr, 12, &unwrapped),
            -1);
  EXPECT_EQ(newestMessage(), "unwrapping of PKCS#11 keys not currently supported");
  EXPECT_EQ(unwrapped, nullptr);
  zrpkiex_key_release(kVersion, des3);
  zrpkiex_key_release(kVersion, priv);
  EVP_PKEY_free(software);
}

TEST(P11AsymKey, KeyObjectsOfFoundObjects) {
  TokenKeys keys;
  int status = -1;
  std::string output =
      tool("--keypairgen --key-type EC:prime256v1 --id 0a --label ec", true, &status);
  ASSERT_EQ(status, 0) << output;
  output = tool("--keypairgen --key-type rsa:1024 --id 0b --label pair", true, &status);
  ASSERT_EQ(status, 0) << output;
  struct Case {
    std::string id;
    CK_OBJECT_CLASS objectClass;
    int type;  // 0: no key
    int isPrivate;
  };
  const Case cases[] = {{"\x0a", CKO_PRIVATE_KEY, 0, 0},
                        {"\x0b", CKO_PRIVATE_KEY, 5, 1},
                        {"\x0b", CKO_PUBLIC_KEY, 5, 0}};
  for (const Case& c : cases) {
    const CK_OBJECT_HANDLE handle = objectWithId(keys.token, c.objectClass, c.id);
    Zrpki_P11Session* session = zrpki_p11_session_acquire(kVersion, keys.token);
    Zrpki_Key* key = nullptr;
    Zrpki_PKCS11KeyObjectAttributes* koa = nullptr;
    ASSERT_EQ(zrpki_p11_asym_key_from_handle(kVersion, session, handle, c.objectClass, &key, &koa),
              0)
        << newestMessage();
    if (c.type == 0) {
      EXPECT_EQ(key, nullptr);
    } else {
      ASSERT_NE(key, nullptr);
      EXPECT_EQ(zrpkiex_key_type(kVersion, key), c.type);
      int flag = -1;
      EXPECT_EQ(zrpkiex_key_is_private(kVersion, key, &flag), 0);
      EXPECT_EQ(flag, c.isPrivate);
    }
    ASSERT_NE(koa, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(koa->storage->label), koa->storage->labelLength),
              c.type == 0 ? "ec" : "pair");
    zrpki_p11_session_release(kVersion, session);
    zrpkiex_p11_key_object_attributes_release(kVersion, koa);
    zrpkiex_key_release(kVersion, key);
  }
  zrpkiex_error_clear(kVersion);
  Zrpki_Key* key = nullptr;
  EXPECT_EQ(zrpki_p11_asym_key_from_handle(kVersion, nullptr, 1, CKO_PRIVATE_KEY, &key, nullptr),
            -1);
  EXPECT_EQ(newestMessage(), "invalid PKCS#11 session");
}

TEST(P11AsymKey, CertificatePrivateKeyByModulus) {
  TokenKeys keys;
  jxtest::TempDir dir;
  jxtest::writeFile(dir.file("key.der"), cryptotest::generatedKeyDer("rsa2048"));
  const std::string certDer =
      cryptotest::runCommand("openssl req -x509 -new -keyform DER -key " + dir.file("key.der") +
                             " -subj /CN=holder -days 2 -outform DER 2>/dev/null");
  Zrpki_Cert* cert = certtest::certOf(certDer);
  ASSERT_NE(cert, nullptr);
  // Not on the token yet: -1 and no entry of its own.
  Zrpki_Key* found = nullptr;
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(zrpkiex_p11_cert_find_priv_key(kVersion, keys.token, cert, &found), -1);
  EXPECT_EQ(found, nullptr);
  EXPECT_TRUE(errors().empty()) << errors().front();

  // First a private object of the same modulus with another exponent, then
  // the key itself.
  EVP_PKEY* software = cryptotest::privateKeyFromDer(cryptotest::generatedKeyDer("rsa2048"));
  BIGNUM* n = nullptr;
  BIGNUM* d = nullptr;
  EVP_PKEY_get_bn_param(software, "n", &n);
  EVP_PKEY_get_bn_param(software, "d", &d);
  std::string modulus = bnBytes(n);
  std::string privateExponent = bnBytes(d);
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  CK_KEY_TYPE keyType = CKK_RSA;
  CK_BBOOL yes = CK_TRUE;
  unsigned char three = 3;
  CK_ATTRIBUTE decoy[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                          {CKA_KEY_TYPE, &keyType, sizeof keyType},
                          {CKA_TOKEN, &yes, 1},
                          {CKA_PRIVATE, &yes, 1},
                          {CKA_MODULUS, modulus.data(), modulus.size()},
                          {CKA_PUBLIC_EXPONENT, &three, 1},
                          {CKA_PRIVATE_EXPONENT, privateExponent.data(), privateExponent.size()}};
  Zrpki_P11Session* session = zrpki_p11_session_acquire(kVersion, keys.token);
  CK_OBJECT_HANDLE decoyHandle = 0;
  ASSERT_EQ(
      keys.token->slot->lib->functions->C_CreateObject(session->handle, decoy, 7, &decoyHandle),
      CKR_OK);
  zrpki_p11_session_release(kVersion, session);
  Zrpki_Key* imported = tokenKeyOf(keys.token, software);
  ASSERT_NE(imported, nullptr);

  ASSERT_EQ(zrpkiex_p11_cert_find_priv_key(kVersion, keys.token, cert, &found), 0)
      << newestMessage();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(recordOf(found)->handle, recordOf(imported)->handle);
  EXPECT_NE(recordOf(found)->handle, decoyHandle);
  // The key found signs for the certificate.
  const std::string data = "signed for the holder";
  EXPECT_TRUE(opensslVerifies(publicPemFile(dir, software, "holder"), "sha256", data,
                              librarySignature(found, 4, data)));
  // The out key must be empty on entry.
  EXPECT_EQ(zrpkiex_p11_cert_find_priv_key(kVersion, keys.token, cert, &found), -1);

  BN_free(n);
  BN_clear_free(d);
  zrpkiex_key_release(kVersion, found);
  zrpkiex_key_release(kVersion, imported);
  zrpkiex_cert_release(kVersion, cert);
  EVP_PKEY_free(software);
}

}  // namespace

#pragma GCC diagnostic pop
