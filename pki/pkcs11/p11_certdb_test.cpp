// The token certificate database against SoftHSM2: certificates made by
// openssl, the token's objects checked directly and with pkcs11-tool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pki/cert/cert_test_util.h"
#include "pki/certdb/certdb.h"
#include "pki/crypto/crypto_test_util.h"
#include "pki/pkcs11/p11_storage.h"
#include "pki/pkcs11/p11_test_util.h"

namespace {

using namespace p11test;

// SoftHSM2 with a token logged in as the user, the crypto module and a
// maker of certificates on the test RSA key.
struct CertdbToken : LoggedInToken {
  certtest::Openssl openssl;

  CertdbToken() : LoggedInToken("certdb") {}
  // A certificate on the test key with its own subject and serial, and
  // its DER.
  Zrpki_Cert* certificate(const std::string& name, int serial, std::string* der = nullptr) {
    const std::string made =
        openssl.certificate("req -x509 -new -key {} -keyform DER -days 1 -subj /CN=" + name +
                            " -set_serial " + std::to_string(serial));
    if (der != nullptr) *der = made;
    return certtest::certOf(made);
  }
};

size_t certObjects(Zrpki_P11Token* token) {
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  return findHandles(token, {{CKA_CLASS, &certClass, sizeof certClass}}).size();
}

// A certificate object made on the token directly, as another program
// would: 0, or the module's answer.
CK_RV createCertObject(Zrpki_P11Token* token, const std::string& value) {
  Zrpki_P11Session* session = zrpki_p11_session_acquire(kVersion, token);
  if (session == nullptr) return CKR_GENERAL_ERROR;
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE certType = CKC_X_509;
  CK_BBOOL onToken = CK_TRUE;
  unsigned char subject[] = {0x30, 0x00};
  CK_ATTRIBUTE entries[] = {{CKA_CLASS, &certClass, sizeof certClass},
                            {CKA_CERTIFICATE_TYPE, &certType, sizeof certType},
                            {CKA_TOKEN, &onToken, 1},
                            {CKA_SUBJECT, subject, sizeof subject},
                            {CKA_VALUE, const_cast<char*>(value.data()), value.size()}};
  CK_OBJECT_HANDLE object = 0;
  const CK_RV rv =
      token->slot->lib->functions->C_CreateObject(session->handle, entries, 5, &object);
  zrpki_p11_session_release(kVersion, session);
  return rv;
}

int64_t certdbCount(Zrpki_CertDB* db) { return reinterpret_cast<int64_t*>(db)[1]; }

TEST(P11Certdb, OneDatabasePerTokenReadOnceFromTheToken) {
  CertdbToken f;
  ASSERT_NE(f.token, nullptr);
  Zrpki_CertDB* first = nullptr;
  Zrpki_CertDB* second = nullptr;
  ASSERT_EQ(zrpkiex_p11_token_get_certdb(kVersion, f.token, &first), 0) << newestMessage();
  ASSERT_EQ(zrpkiex_p11_token_get_certdb(kVersion, f.token, &second), 0);
  EXPECT_EQ(first, second);
  EXPECT_EQ(certdbCount(first), 2);
  EXPECT_EQ(zrpkiex_certdb_count(kVersion, first), 0);
  // A certificate stored by other means is not seen by the open database.
  std::string der;
  Zrpki_Cert* cert = f.certificate("Outside", 1, &der);
  EXPECT_EQ(createCertObject(f.token, der), CKR_OK);
  EXPECT_EQ(zrpkiex_certdb_count(kVersion, first), 0);
  zrpkiex_certdb_release(kVersion, second);
  zrpkiex_certdb_release(kVersion, first);
  EXPECT_EQ(f.token->certDb, nullptr);
  // After the last release the token is read again.
  ASSERT_EQ(zrpkiex_p11_token_get_certdb(kVersion, f.token, &first), 0);
  EXPECT_EQ(zrpkiex_certdb_count(kVersion, first), 1);
  Zrpki_Iterator* found = nullptr;
  ASSERT_EQ(zrpkiex_certdb_find_by_subject(kVersion, first, "CN=Outside", &found), 0);
  Zrpki_Cert* match = nullptr;
  EXPECT_EQ(zrpkiex_cert_iter_next(kVersion, found, &match), 1);
  zrpkiex_cert_release(kVersion, match);
  zrpkiex_cert_iter_release(kVersion, found);
  zrpkiex_certdb_release(kVersion, first);
  zrpkiex_cert_release(kVersion, cert);
  EXPECT_EQ(zrpkiex_p11_token_get_certdb(kVersion, nullptr, &first), -1);
  EXPECT_EQ(newestMessage(), "bad parameter");
}

TEST(P11Certdb, AddedCertificatesCarryTheirKeysLabelAndId) {
  CertdbToken f;
  ASSERT_NE(f.token, nullptr);
  // The test key on the token with a label and an ID.
  Zrpki_PKCS11KeyObjectAttributes* koa = nullptr;
  ASSERT_EQ(zrpkiex_p11_key_object_attributes_init(kVersion, &koa), 0);
  zrpkiex_p11_key_object_attributes_set_params(kVersion, koa, kToken, bytes("true"), 4);
  zrpkiex_p11_key_object_attributes_set_params(kVersion, koa, kPrivate, bytes("true"), 4);
  zrpkiex_p11_key_object_attributes_set_params(kVersion, koa, kLabel, bytes("cert key"), 8);
  zrpkiex_p11_key_object_attributes_set_params(kVersion, koa, kKeyId, bytes("\x0a\x0b"), 2);
  EVP_PKEY* pair = cryptotest::privateKeyFromDer(cryptotest::generatedKeyDer("rsa2048"));
  Zrpki_Key* key = cryptotest::libraryKeyOf(pair);
  const int stored = zrpkiex_p11_token_store_key(kVersion, f.token, koa, key);
  zrpkiex_p11_key_object_attributes_release(kVersion, koa);
  zrpkiex_key_release(kVersion, key);
  EVP_PKEY_free(pair);
  ASSERT_EQ(stored, 0) << newestMessage();

  Zrpki_CertDB* db = nullptr;
  ASSERT_EQ(zrpkiex_p11_token_get_certdb(kVersion, f.token, &db), 0) << newestMessage();
  Zrpki_Cert* cert = f.certificate("Keyed", 7);
  ASSERT_EQ(zrpkiex_certdb_add(kVersion, db, cert), 0) << newestMessage();
  EXPECT_EQ(zrpkiex_certdb_count(kVersion, db), 1);
  const std::string listed = tool("--list-objects --type cert");
  EXPECT_NE(listed.find("label:      cert key"), std::string::npos) << listed;
  EXPECT_NE(listed.find("ID:         0a0b"), std::string::npos) << listed;
  EXPECT_NE(listed.find("CN=Keyed"), std::string::npos) << listed;
  zrpkiex_certdb_release(kVersion, db);
  zrpkiex_cert_release(kVersion, cert);
}

TEST(P11Certdb, RemoveAndClearDestroyTheObjects) {
  CertdbToken f;
  ASSERT_NE(f.token, nullptr);
  Zrpki_CertDB* db = nullptr;
  ASSERT_EQ(zrpkiex_p11_token_get_certdb(kVersion, f.token, &db), 0) << newestMessage();
  std::vector<Zrpki_Cert*> certs;
  for (int i = 0; i < 4; ++i) {
    certs.push_back(f.certificate("Cleared-" + std::to_string(i), 10 + i));
    if (i < 3) {
      ASSERT_EQ(zrpkiex_certdb_add(kVersion, db, certs.back()), 0) << newestMessage();
    }
  }
  EXPECT_EQ(certObjects(f.token), 3u);
  // One not in the database: refused, the token untouched.
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(zrpkiex_certdb_remove(kVersion, db, certs[3]), -1);
  EXPECT_EQ(newestMessage(), "failed to remove cert from PKCS#11 certdb array");
  EXPECT_EQ(certObjects(f.token), 3u);
  EXPECT_EQ(zrpkiex_certdb_remove(kVersion, db, certs[0]), 1) << newestMessage();
  EXPECT_EQ(certObjects(f.token), 2u);
  EXPECT_EQ(zrpkiex_certdb_count(kVersion, db), 2);
  ASSERT_EQ(zrpkiex_certdb_add(kVersion, db, certs[0]), 0);
  EXPECT_EQ(zrpkiex_certdb_clear(kVersion, db), 0) << newestMessage();
  EXPECT_EQ(zrpkiex_certdb_is_empty(kVersion, db), 1);
  EXPECT_EQ(certObjects(f.token), 0u);
  EXPECT_EQ(tool("--list-objects --type cert").find("Cleared"), std::string::npos);
  zrpkiex_certdb_release(kVersion, db);
  for (Zrpki_Cert* cert : certs) zrpkiex_cert_release(kVersion, cert);
}

TEST(P11Certdb, UndecodableCertificateObjectLeavesNoDatabase) {
  CertdbToken f;
  ASSERT_NE(f.token, nullptr);
  ASSERT_EQ(createCertObject(f.token, "not a certificate"), CKR_OK);
  Zrpki_CertDB* db = nullptr;
  EXPECT_EQ(zrpkiex_p11_token_get_certdb(kVersion, f.token, &db), -1);
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(f.token->certDb, nullptr);
  EXPECT_EQ(f.token->inUseCount, 0);
}

}  // namespace
