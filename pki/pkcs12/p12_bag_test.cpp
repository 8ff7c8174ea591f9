// PKCS#12 SafeBags: key bags under passwords, attributes, secret bags
// against an encoding built here, nested safe contents, DER round trips and
// the type checks of the getters.
#include <gtest/gtest.h>
#include <openssl/objects.h>

#include "pki/pkcs12/pkcs12_test_util.h"

namespace {

using certdbtest::newestCode;
using certtest::newestMessage;
using p12test::kVersion;

Zrpki_Pkcs12Bag* keyBag(Zrpki_Key* key, const char* password) {
  Zrpki_Pkcs12Bag* bag = nullptr;
  EXPECT_EQ(zrpkiex_create_p12_key_bag(kVersion, key, password, &bag), 0) << newestMessage();
  return bag;
}

int bagType(Zrpki_Pkcs12Bag* bag) {
  int type = -1;
  EXPECT_EQ(zrpkiex_p12_bag_type(kVersion, bag, &type), 0);
  return type;
}

std::string bagName(Zrpki_Pkcs12Bag* bag) {
  char* name = nullptr;
  if (zrpkiex_p12_bag_get_fn(kVersion, bag, &name) != 0) return "(none)";
  return certtest::takeText(name);
}

std::string bagKeyId(Zrpki_Pkcs12Bag* bag) {
  unsigned char* id = nullptr;
  int length = -1;
  if (zrpkiex_p12_bag_get_keyid(kVersion, bag, &id, &length) != 0) return "(none)";
  return cryptotest::takeBuffer(id, length);
}

std::string bagSecret(Zrpki_Pkcs12Bag* bag) {
  unsigned char* secret = nullptr;
  int length = -1;
  if (zrpkiex_p12_bag_get_secret(kVersion, bag, &secret, &length) != 0) return "(none)";
  return cryptotest::takeBuffer(secret, length);
}

Zrpki_Pkcs12Bag* secretBag(const std::string& secret, const char* oid) {
  Zrpki_Pkcs12Bag* bag = nullptr;
  zrpkiex_create_p12_secret_bag(kVersion, reinterpret_cast<const unsigned char*>(secret.data()),
                                static_cast<int>(secret.size()), oid, "zrpkiSecretSn",
                                "zrpki secret long name", &bag);
  return bag;
}

TEST(Pkcs12Bag, KeyBagsOpenWithTheirPasswordOnly) {
  cryptotest::CryptoModule module;
  p12test::Identity id;
  struct KeyCase {
    const char* made;   // null: a plain key bag
    const char* given;  // password given when reading
    bool opens;
  };
  const KeyCase cases[] = {{"P", "P", true},         {"P", "", false},      {"P", "Q", false},
                           {"P", nullptr, false},    {"", "", true},        {"", "P", false},
                           {nullptr, nullptr, true}, {nullptr, "any", true}};
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(std::string(c.made ? c.made : "(null)") + " " + (c.given ? c.given : "(null)"));
    Zrpki_Pkcs12Bag* bag = keyBag(id.key, c.made);
    EXPECT_EQ(bagType(bag), c.made == nullptr ? zrpki::kBagKey : zrpki::kBagShroudedKey);
    Zrpki_Key* key = nullptr;
    EXPECT_EQ(zrpkiex_p12_bag_get_key(kVersion, bag, c.given, &key), c.opens ? 0 : -1);
    if (c.opens) {
      EXPECT_EQ(p12test::keyCmp(key, id.key), 0);
    } else {
      EXPECT_EQ(newestMessage(), "Unable to get PKCS8 information from the SafeBag");
      EXPECT_EQ(newestCode(), 1);
      EXPECT_EQ(key, nullptr);
    }
    zrpkiex_key_release(kVersion, key);
    zrpkiex_p12_bag_release(kVersion, bag);
  }
  // Public halves have nothing to put into a key bag.
  EVP_PKEY* pkey = cryptotest::privateKeyFromDer(cryptotest::generatedKeyDer("rsa2048"));
  EVP_PKEY* half = cryptotest::publicHalfOf(pkey);
  Zrpki_Key* publicKey = cryptotest::libraryKeyOf(half);
  Zrpki_Pkcs12Bag* bag = nullptr;
  EXPECT_EQ(zrpkiex_create_p12_key_bag(kVersion, publicKey, "P", &bag), -1);
  EXPECT_EQ(newestMessage(), "key must be a private key");
  EXPECT_EQ(newestCode(), 3);
  EXPECT_EQ(bag, nullptr);
  zrpkiex_key_release(kVersion, publicKey);
  EVP_PKEY_free(half);
  EVP_PKEY_free(pkey);
}

TEST(Pkcs12Bag, AttributesAndDerRoundTrip) {
  cryptotest::CryptoModule module;
  p12test::Identity id;
  Zrpki_Pkcs12Bag* bag = nullptr;
  ASSERT_EQ(zrpkiex_create_p12_cert_bag(kVersion, id.cert, &bag), 0);
  EXPECT_EQ(bagType(bag), zrpki::kBagCert);
  EXPECT_EQ(bagName(bag), "(none)");
  EXPECT_EQ(newestCode(), 0xa000a);
  EXPECT_EQ(bagKeyId(bag), "(none)");
  EXPECT_EQ(newestMessage(), "Key ID does not exist");
  ASSERT_EQ(zrpkiex_p12_bag_set_fn(kVersion, bag, "first"), 0);
  zrpkiex_p12_bag_set_fn(kVersion, bag, "second");
  EXPECT_EQ(bagName(bag), "first");
  const std::string keyId = "0123456789abcdefghij";
  ASSERT_EQ(zrpkiex_p12_bag_set_keyid(kVersion, bag,
                                      reinterpret_cast<const unsigned char*>(keyId.data()), 20),
            0);
  EXPECT_EQ(bagKeyId(bag), keyId);
  EXPECT_EQ(zrpkiex_p12_bag_set_keyid(kVersion, bag, nullptr, 0), -1);
  EXPECT_EQ(newestMessage(), "Unable to set key id");

  const std::string der = p12test::bagDer(bag);
  // An independent reading of the encoding: OpenSSL's own SafeBag.
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
  PKCS12_SAFEBAG* parsed = d2i_PKCS12_SAFEBAG(nullptr, &cursor, static_cast<long>(der.size()));
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(PKCS12_SAFEBAG_get_nid(parsed), NID_certBag);
  char* name = PKCS12_get_friendlyname(parsed);
  EXPECT_STREQ(name, "first");
  OPENSSL_free(name);
  X509* x509 = PKCS12_SAFEBAG_get1_cert(parsed);
  unsigned char* certDer = nullptr;
  const int certLength = i2d_X509(x509, &certDer);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(certDer), certLength), id.certDer);
  OPENSSL_free(certDer);
  X509_free(x509);
  PKCS12_SAFEBAG_free(parsed);

  Zrpki_Pkcs12Bag* back = p12test::bagOf(der);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(bagType(back), zrpki::kBagCert);
  EXPECT_EQ(bagName(back), "first");
  EXPECT_EQ(bagKeyId(back), keyId);
  Zrpki_Cert* cert = nullptr;
  ASSERT_EQ(zrpkiex_p12_bag_get_cert(kVersion, back, &cert), 0);
  EXPECT_EQ(p12test::certDerOf(cert), id.certDer);
  zrpkiex_cert_release(kVersion, cert);
  // The wrong getters for the bag's type.
  Zrpki_Crl* crl = nullptr;
  EXPECT_EQ(zrpkiex_p12_bag_get_crl(kVersion, back, &crl), -1);
  EXPECT_EQ(newestMessage(), "Bag is not a CRLBag");
  EXPECT_EQ(newestCode(), 0xa0008);
  Zrpki_Key* key = nullptr;
  EXPECT_EQ(zrpkiex_p12_bag_get_key(kVersion, back, nullptr, &key), -1);
  EXPECT_EQ(newestMessage(), "Bag is neither a KeyBag nor a PKCS8ShroudedKeyBag");
  EXPECT_EQ(bagSecret(back), "(none)");
  EXPECT_EQ(newestMessage(), "Bag is not a SecretBag");
  zrpkiex_p12_bag_release(kVersion, back);
  zrpkiex_p12_bag_release(kVersion, bag);

  // Undecodable bytes.
  Zrpki_Pkcs12Bag* junk = reinterpret_cast<Zrpki_Pkcs12Bag*>(1);
  EXPECT_EQ(zrpkiex_der_buf_to_p12_bag(kVersion, reinterpret_cast<const unsigned char*>("\x30\x02"),
                                       2, &junk),
            -1);
  EXPECT_EQ(junk, nullptr);
  EXPECT_EQ(zrpkiex_p12_bag_der_size(kVersion, nullptr), -1);
  EXPECT_EQ(newestMessage(), "NULL bag object");
}

TEST(Pkcs12Bag, SecretBagsAsRfc7292LaysThemOut) {
  cryptotest::CryptoModule module;
  Zrpki_Pkcs12Bag* bag = secretBag("abc", "1.2.3.4");
  ASSERT_NE(bag, nullptr) << newestMessage();
  EXPECT_EQ(bagType(bag), zrpki::kBagSecret);
  // SafeBag { secretBag, [0] SecretBag { 1.2.3.4, [0] OCTET STRING "abc" } }
  const std::string expected(
      "\x30\x1d\x06\x0b\x2a\x86\x48\x86\xf7\x0d\x01\x0c\x0a\x01\x05"
      "\xa0\x0e\x30\x0c\x06\x03\x2a\x03\x04\xa0\x05\x04\x03"
      "abc",
      31);
  EXPECT_EQ(
      cryptotest::toHex(reinterpret_cast<const unsigned char*>(p12test::bagDer(bag).data()),
                        p12test::bagDer(bag).size()),
      cryptotest::toHex(reinterpret_cast<const unsigned char*>(expected.data()), expected.size()));
  // The names were not registered with OpenSSL.
  EXPECT_EQ(OBJ_sn2nid("zrpkiSecretSn"), NID_undef);
  int length = -1;
  ASSERT_EQ(zrpkiex_p12_bag_get_secret(kVersion, bag, nullptr, &length), 0);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(bagSecret(bag), "abc");
  zrpkiex_p12_bag_release(kVersion, bag);

  // A long secret (length in two bytes) and an empty one.
  const std::string longSecret(300, 'x');
  bag = secretBag(longSecret, "1.3.6.1.4.1.99999.1");
  ASSERT_NE(bag, nullptr);
  EXPECT_EQ(bagSecret(bag), longSecret);
  zrpkiex_p12_bag_release(kVersion, bag);
  bag = secretBag("", "1.2.3.4");
  ASSERT_NE(bag, nullptr);
  EXPECT_EQ(bagSecret(bag), "");
  zrpkiex_p12_bag_release(kVersion, bag);

  EXPECT_EQ(secretBag("abc", "not an oid"), nullptr);
  EXPECT_EQ(newestMessage(), "Creating an object for the secret");
  EXPECT_EQ(zrpkiex_create_p12_secret_bag(kVersion, nullptr, 0, "1.2.3.4", "a", "b", &bag), -1);
  EXPECT_EQ(newestMessage(), "NULL secret");
  // A secret typed as a certificate is read by OpenSSL as a certificate
  // value: never taken for a secret.
  bag = secretBag("abc", "1.2.840.113549.1.9.22.1");
  ASSERT_NE(bag, nullptr);
  EXPECT_EQ(bagSecret(bag), "(none)");
  EXPECT_EQ(newestMessage(), "Cannot get the secret");
  zrpkiex_p12_bag_release(kVersion, bag);
}

TEST(Pkcs12Bag, NestedSafeContentsKeepTheirBags) {
  cryptotest::CryptoModule module;
  p12test::Identity id;
  Zrpki_Pkcs12Content* content = nullptr;
  ASSERT_EQ(zrpkiex_create_p12_content(kVersion, nullptr, 0, &content), 0);
  ASSERT_EQ(zrpkiex_p12_content_add_cert(kVersion, content, id.cert, "c"), 0);
  ASSERT_EQ(zrpkiex_p12_content_add_key(kVersion, content, id.key, nullptr, "k"), 0);
  const unsigned char secret[] = {1, 2, 3};
  ASSERT_EQ(
      zrpkiex_p12_content_add_secret(kVersion, content, secret, 3, "1.2.3.4", "s", "secret", "s"),
      0);
  Zrpki_Pkcs12Bag* nested = nullptr;
  ASSERT_EQ(zrpkiex_create_p12_safecont_bag(kVersion, content, &nested), 0) << newestMessage();
  EXPECT_EQ(bagType(nested), zrpki::kBagSafeContents);
  Zrpki_Pkcs12Content* inner = nullptr;
  ASSERT_EQ(zrpkiex_p12_bag_get_safecont(kVersion, nested, &inner), 0) << newestMessage();
  EXPECT_EQ(p12test::bagsOf(inner), p12test::bagsOf(content));
  EXPECT_EQ(p12test::bagsOf(inner).size(), 3u);
  unsigned char* value = nullptr;
  int length = 0;
  ASSERT_EQ(zrpkiex_p12_content_get_secret(kVersion, inner, "s", &value, &length), 0);
  EXPECT_EQ(cryptotest::takeBuffer(value, length), std::string("\x01\x02\x03", 3));
  zrpkiex_p12_content_release(kVersion, inner);

  // Read back from its DER, and put into a PKCS#12 that OpenSSL lists.
  Zrpki_Pkcs12Bag* back = p12test::bagOf(p12test::bagDer(nested));
  ASSERT_EQ(zrpkiex_p12_bag_get_safecont(kVersion, back, &inner), 0);
  EXPECT_EQ(p12test::bagsOf(inner), p12test::bagsOf(content));
  zrpkiex_p12_content_release(kVersion, inner);
  zrpkiex_p12_bag_release(kVersion, back);
  Zrpki_Pkcs12Content* outer = nullptr;
  ASSERT_EQ(zrpkiex_create_p12_content(kVersion, nullptr, 0, &outer), 0);
  ASSERT_EQ(zrpkiex_p12_content_add_bag(kVersion, outer, nested), 0);
  Zrpki_Pkcs12* p12 = nullptr;
  ASSERT_EQ(zrpkiex_create_p12(kVersion, "pw", &p12), 0);
  ASSERT_EQ(zrpkiex_p12_add_content(kVersion, p12, outer), 0);
  const p12test::Run info =
      p12test::opensslP12(p12test::p12Der(p12), "-info -nodes -passin pass:pw");
  EXPECT_EQ(info.status, 0) << info.output;
  EXPECT_NE(info.output.find("Safe Contents bag"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("friendlyName: c"), std::string::npos);
  zrpkiex_p12_release(kVersion, p12);
  zrpkiex_p12_content_release(kVersion, outer);

  Zrpki_Pkcs12Bag* cert = nullptr;
  ASSERT_EQ(zrpkiex_create_p12_cert_bag(kVersion, id.cert, &cert), 0);
  EXPECT_EQ(zrpkiex_p12_bag_get_safecont(kVersion, cert, &inner), -1);
  EXPECT_EQ(newestMessage(), "Bag is not a SafeContentsBag");
  zrpkiex_p12_bag_release(kVersion, cert);
  zrpkiex_p12_bag_release(kVersion, nested);
  zrpkiex_p12_content_release(kVersion, content);
}

}  // namespace
