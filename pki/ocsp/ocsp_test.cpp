// OCSP requests, certificate ids and responses against the openssl command:
// ids byte-equal to `openssl ocsp -reqout`, library requests read back by
// `openssl ocsp -req_text`, responses of `openssl ocsp -index` (and of
// Python's cryptography) examined and printed as `-resp_text` prints them,
// the trust models, and the time and nonce checks over responses built here
// with the times set.
#include "pki/ocsp/ocsp.h"

#include <gtest/gtest.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "pki/cert/cert.h"
#include "pki/crypto/crypto_test_util.h"
#include "pki/ocsp/revocation_test_util.h"
#include "tests/support/temp_dir.h"

namespace ocsptest {

using cryptotest::kVersion;
using revocationtest::certNamed;
using revocationtest::dbNamed;
using revocationtest::fixture;
using revocationtest::fixtureDir;
using revocationtest::keyNamed;

std::string newestOcspMessage() {
  const std::vector<std::string> entries = zrpkitest::errorEntries();
  if (entries.empty()) return "";
  return entries.back().substr(entries.back().rfind('|') + 1);
}

std::string takeLibraryText(char* text) {
  std::string copy = text == nullptr ? "(null)" : text;
  zrpki_mem_free(kVersion, text);
  return copy;
}

std::string thumbprintOf(Zrpki_Cert* cert) {
  char* text = nullptr;
  EXPECT_GT(zrpkiex_cert_get_thumbprint(kVersion, cert, &text), 0);
  return takeLibraryText(text);
}

const unsigned char* bytesOf(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

std::string requestDer(Zrpki_OcspRequest* request) {
  unsigned char* der = nullptr;
  unsigned int length = 0;
  EXPECT_EQ(zrpkiex_ocsp_request_to_asn1(kVersion, request, &der, &length), 0);
  return cryptotest::takeBuffer(der, static_cast<int>(length));
}

Zrpki_OcspResponse* responseOf(const std::string& der) {
  Zrpki_OcspResponse* response = nullptr;
  EXPECT_EQ(zrpkiex_ocsp_resp_from_asn1(kVersion, bytesOf(der), der.size(), &response), 0);
  return response;
}

// A request holding the id of `cert` with `digest` (null: SHA-1), its
// issuer looked for in `db`; null when the id cannot be made.
Zrpki_OcspRequest* requestFor(Zrpki_Cert* cert, Zrpki_CertDB* db, const char* digest) {
  Zrpki_OcspCertId* id = nullptr;
  if (zrpkiex_create_ocsp_certid(kVersion, cert, db, digest, &id) != 0) return nullptr;
  Zrpki_OcspRequest* request = nullptr;
  EXPECT_EQ(zrpkiex_create_ocsp_request(kVersion, nullptr, nullptr, nullptr, &request), 0);
  EXPECT_EQ(zrpkiex_ocsp_add_certid_req(kVersion, request, id, cert, nullptr, 0), 0);
  zrpkiex_ocsp_certid_release(kVersion, id);
  return request;
}

struct CertIdCase {
  const char* cert;
  bool withIssuer;
  const char* digest;
  const char* expected;  // the openssl request, or null when the id fails
};

TEST(OcspCertId, EqualsTheIdsOfOpensslRequests) {
  cryptotest::CryptoModule module;
  const CertIdCase cases[] = {
      {"good", true, nullptr, "req_good_sha1.der"},
      {"good", true, "SHA256", "req_good_sha256.der"},
      {"revoked", true, "sha256", "req_revoked_sha256.der"},
      {"noaki", true, nullptr, "req_noaki_sha1.der"},
      {"noaki", true, "SHA256", "req_noaki_sha256.der"},
      // Without the issuer a SHA-1 id takes the authority key identifier.
      {"good", false, nullptr, "req_good_sha1.der"},
      {"good", false, "SHA256", nullptr},
      {"noaki", false, nullptr, nullptr},
  };
  for (const CertIdCase& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " " + (c.digest ? c.digest : "SHA-1") +
                 (c.withIssuer ? " with issuer" : " alone"));
    Zrpki_Cert* cert = certNamed(c.cert);
    // The issuer comes after a namesake that did not sign the certificate.
    Zrpki_CertDB* db = c.withIssuer ? dbNamed({"other", "leaf2", "ca"}) : nullptr;
    Zrpki_OcspRequest* request = requestFor(cert, db, c.digest);
    if (c.expected == nullptr) {
      EXPECT_EQ(request, nullptr);
      EXPECT_EQ(newestOcspMessage(), "No Issuing certificate or AKI available");
    } else {
      ASSERT_NE(request, nullptr) << ::testing::PrintToString(zrpkitest::errorEntries());
      EXPECT_EQ(cryptotest::toHex(bytesOf(requestDer(request)), requestDer(request).size()),
                cryptotest::toHex(bytesOf(fixture(c.expected)), fixture(c.expected).size()));
    }
    zrpkiex_ocsp_request_release(kVersion, request);
    zrpkiex_certdb_release(kVersion, db);
    zrpkiex_cert_release(kVersion, cert);
  }
}

TEST(OcspCertId, RefusalsAndTheShortcutRequest) {
  cryptotest::CryptoModule module;
  Zrpki_Cert* good = certNamed("good");
  Zrpki_Cert* ca = certNamed("ca");
  Zrpki_CertDB* db = dbNamed({"ca"});
  Zrpki_OcspCertId* id = nullptr;
  EXPECT_EQ(zrpkiex_create_ocsp_certid(kVersion, good, db, "NoSuchDigest", &id), -1);
  EXPECT_EQ(newestOcspMessage(), "Invalid digest");
  EXPECT_EQ(zrpkiex_create_ocsp_certid(kVersion, nullptr, db, nullptr, &id), -1);
  EXPECT_EQ(newestOcspMessage(), "Invalid parameter(s)");
  // A self-signed certificate is its own issuer.
  EXPECT_EQ(zrpkiex_create_ocsp_certid(kVersion, ca, nullptr, "SHA256", &id), 0);
  zrpkiex_ocsp_certid_release(kVersion, id);

  Zrpki_OcspRequest* request = nullptr;
  ASSERT_EQ(zrpkiex_create_ocsp_request(kVersion, nullptr, nullptr, nullptr, &request), 0);
  ASSERT_EQ(zrpkiex_ocsp_add_cert_request(kVersion, request, good, db, nullptr, 1), 0);
  const std::string der = requestDer(request);
  // The service locator from the certificate's authorityInfoAccess.
  EXPECT_NE(
      cryptotest::readBack("openssl ocsp -reqin {} -req_text", der).find("OCSP Service Locator"),
      std::string::npos);
  zrpkiex_ocsp_request_release(kVersion, request);
  // Without URLs and authorityInfoAccess the single request has no locator.
  Zrpki_Cert* noaki = certNamed("noaki");
  ASSERT_EQ(zrpkiex_create_ocsp_request(kVersion, nullptr, nullptr, nullptr, &request), 0);
  ASSERT_EQ(zrpkiex_ocsp_add_cert_request(kVersion, request, noaki, db, nullptr, 1), 0);
  EXPECT_EQ(requestDer(request), fixture("req_noaki_sha1.der"));
  zrpkiex_ocsp_request_release(kVersion, request);
  zrpkiex_cert_release(kVersion, noaki);

  ASSERT_EQ(zrpkiex_create_ocsp_request_empty(kVersion, &request), 0);
  EXPECT_EQ(zrpkiex_ocsp_add_cert_request(kVersion, request, good, db, nullptr, 0), -1);
  EXPECT_EQ(newestOcspMessage(), "Invalid request object");
  EXPECT_EQ(zrpkiex_ocsp_set_nonce_request(kVersion, request, nullptr, 0), -1);
  EXPECT_EQ(newestOcspMessage(), "Invalid request object");
  zrpkiex_ocsp_request_addref(kVersion, request);
  zrpkiex_ocsp_request_release(kVersion, request);
  zrpkiex_ocsp_request_release(kVersion, request);
  Zrpki_OcspRequest* decoded = nullptr;
  EXPECT_EQ(zrpkiex_ocsp_request_from_asn1(kVersion, bytesOf(der), 0, &decoded), -1);
  EXPECT_EQ(newestOcspMessage(), "Invalid parameter(s)");
  EXPECT_EQ(zrpkiex_ocsp_request_from_asn1(kVersion, bytesOf(der), 3, &decoded), -1);
  EXPECT_EQ(newestOcspMessage(), "Invalid request object");
  EXPECT_EQ(decoded, nullptr);
  ASSERT_EQ(zrpkiex_ocsp_request_from_asn1(kVersion, bytesOf(der), der.size(), &decoded), 0);
  EXPECT_EQ(requestDer(decoded), der);
  zrpkiex_ocsp_request_release(kVersion, decoded);
  zrpkiex_certdb_release(kVersion, db);
  zrpkiex_cert_release(kVersion, ca);
  zrpkiex_cert_release(kVersion, good);
}

X509* x509Named(const std::string& name) {
  const std::string pem = fixture(name + ".pem");
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x509 = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  return x509;
}

// OpenSSL's verification of a signed request, the signer given aside.
bool requestVerifies(const std::string& der) {
  const unsigned char* cursor = bytesOf(der);
  OCSP_REQUEST* request = d2i_OCSP_REQUEST(nullptr, &cursor, static_cast<long>(der.size()));
  X509_STORE* store = X509_STORE_new();
  X509* ca = x509Named("ca");
  X509* signer = x509Named("leaf2");
  X509_STORE_add_cert(store, ca);
  STACK_OF(X509)* others = sk_X509_new_null();
  sk_X509_push(others, signer);
  const bool good = request != nullptr && OCSP_request_verify(request, others, store, 0) == 1;
  sk_X509_free(others);
  X509_free(signer);
  X509_free(ca);
  X509_STORE_free(store);
  OCSP_REQUEST_free(request);
  return good;
}

struct SignCase {
  int flags;
  std::vector<std::string> certs;
  int certificatesShown;  // "Certificate:" blocks in openssl's text
};

TEST(OcspRequest, SignedRequestsReadByOpenssl) {
  cryptotest::CryptoModule module;
  Zrpki_Cert* good = certNamed("good");
  Zrpki_Cert* revoked = certNamed("revoked");
  Zrpki_Cert* signer = certNamed("leaf2");
  Zrpki_Key* key = keyNamed("leaf2");
  Zrpki_Key* otherKey = keyNamed("good");
  Zrpki_CertDB* issuers = dbNamed({"ca"});
  const SignCase cases[] = {
      {0, {"ca", "responder", "good"}, 4},
      {0, {}, 1},
      {1, {"ca", "responder", "good"}, 0},
      {2, {"ca", "responder", "good"}, 2},  // only the signer's issuer chain
  };
  for (const SignCase& c : cases) {
    SCOPED_TRACE("flags " + std::to_string(c.flags));
    Zrpki_OcspRequest* request = requestFor(good, issuers, "SHA256");
    ASSERT_NE(request, nullptr);
    Zrpki_OcspCertId* id = nullptr;
    ASSERT_EQ(zrpkiex_create_ocsp_certid(kVersion, revoked, issuers, nullptr, &id), 0);
    const char* urls[] = {"http://127.0.0.1:1/a", "http://127.0.0.1:1/b", nullptr};
    ASSERT_EQ(zrpkiex_ocsp_add_certid_req(kVersion, request, id, revoked, urls, 1), 0);
    zrpkiex_ocsp_certid_release(kVersion, id);
    const unsigned char nonce[] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5};
    ASSERT_EQ(zrpkiex_ocsp_set_nonce_request(kVersion, request, nonce, sizeof nonce), 0);
    Zrpki_CertDB* certs = c.certs.empty() ? nullptr : dbNamed(c.certs);
    ASSERT_EQ(zrpkiex_ocsp_sign_request(kVersion, request, signer, certs, key, "SHA256", c.flags),
              0)
        << ::testing::PrintToString(zrpkitest::errorEntries());
    const std::string der = requestDer(request);
    const std::string text = cryptotest::readBack("openssl ocsp -reqin {} -req_text", der);
    char* own = nullptr;
    ASSERT_EQ(zrpkiex_ocsp_request_print_buf(kVersion, request, &own), 0);
    EXPECT_EQ(takeLibraryText(own), text);
    EXPECT_NE(text.find("Requestor Name: DirName:O = Acme, CN = leaf2"), std::string::npos) << text;
    EXPECT_NE(text.find("A1B2C3D4E5"), std::string::npos) << text;
    EXPECT_NE(text.find("URI:http://127.0.0.1:1/b"), std::string::npos) << text;
    EXPECT_NE(text.find("Hash Algorithm: sha256"), std::string::npos);
    EXPECT_NE(text.find("Hash Algorithm: sha1"), std::string::npos);
    int shown = 0;
    for (size_t at = text.find("Certificate:\n"); at != std::string::npos;
         at = text.find("Certificate:\n", at + 1))
      ++shown;
    EXPECT_EQ(shown, c.certificatesShown) << text;
    // The signature verifies with the signer's key under the CA.
    EXPECT_TRUE(requestVerifies(der));
    // A key that is not the signer's leaves the request as it was.
    EXPECT_EQ(
        zrpkiex_ocsp_sign_request(kVersion, request, signer, nullptr, otherKey, nullptr, c.flags),
        -1);
    EXPECT_EQ(newestOcspMessage(), "Certificate/Key mismatch");
    EXPECT_EQ(requestDer(request), der);
    // Signing again replaces the signature.
    ASSERT_EQ(zrpkiex_ocsp_sign_request(kVersion, request, signer, nullptr, key, nullptr, 1), 0);
    EXPECT_TRUE(requestVerifies(requestDer(request)));
    EXPECT_EQ(cryptotest::readBack("openssl ocsp -reqin {} -req_text", requestDer(request))
                  .find("Certificate:\n"),
              std::string::npos);
    zrpkiex_certdb_release(kVersion, certs);
    zrpkiex_ocsp_request_release(kVersion, request);
  }
  zrpkiex_certdb_release(kVersion, issuers);
  zrpkiex_key_release(kVersion, otherKey);
  zrpkiex_key_release(kVersion, key);
  zrpkiex_cert_release(kVersion, signer);
  zrpkiex_cert_release(kVersion, revoked);
  zrpkiex_cert_release(kVersion, good);
}

struct ExamineCase {
  const char* response;
  const char* cert;
  int status;
  int reason;
  const char* signer;
};

TEST(OcspResponse, ExaminedAndPrintedAsOpensslDoes) {
  cryptotest::CryptoModule module;
  Zrpki_CertDB* db = dbNamed({"ca"});
  const ExamineCase cases[] = {
      {"resp_good_ca", "good", 0, 0, "ca"},
      {"resp_good_ca_sha256", "good", 0, 0, "ca"},
      {"resp_good_ca_keyid", "good", 0, 0, "ca"},
      {"resp_good_responder", "good", 0, 0, "responder"},
      {"resp_good_leaf2", "good", 0, 0, "leaf2"},
      {"resp_revoked_ca", "revoked", 1, 1, "ca"},
      {"resp_removed_responder", "removed", 1, 8, "responder"},
      {"resp_withdrawn_ca", "withdrawn", 1, 0, "ca"},
      {"resp_unknown_ca", "unknown", 2, 0, "ca"},
  };
  for (const ExamineCase& c : cases) {
    SCOPED_TRACE(c.response);
    const std::string der = fixture(std::string(c.response) + ".der");
    Zrpki_OcspResponse* response = responseOf(der);
    ASSERT_NE(response, nullptr);
    char* text = nullptr;
    ASSERT_EQ(zrpkiex_ocsp_resp_print_buf(kVersion, response, &text), 0);
    EXPECT_EQ(takeLibraryText(text), fixture(std::string(c.response) + ".txt"));
    unsigned char* again = nullptr;
    int length = 0;
    ASSERT_EQ(zrpkiex_ocsp_response_to_asn1(kVersion, response, &again, &length), 0);
    EXPECT_EQ(cryptotest::takeBuffer(again, length), der);

    Zrpki_Cert* cert = certNamed(c.cert);
    int code = -1, status = -1, reason = -1;
    char revokedAt[zrpki::kOcspTimeText], thisUpdate[zrpki::kOcspTimeText],
        nextUpdate[zrpki::kOcspTimeText];
    ASSERT_EQ(zrpkiex_ocsp_examine_resp(kVersion, response, cert, db, &code, &status, &reason,
                                        revokedAt, thisUpdate, nextUpdate),
              0)
        << ::testing::PrintToString(zrpkitest::errorEntries());
    EXPECT_EQ(code, ZRPKI_OCSP_RESPONSE_STATUS_SUCCESSFUL);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(reason, c.status == 1 ? c.reason : -1);
    EXPECT_EQ(std::string(revokedAt), c.status == 1 ? "20240101000000Z" : "");
    EXPECT_EQ(std::strlen(thisUpdate), 15u);
    EXPECT_EQ(std::strlen(nextUpdate), 15u);

    Zrpki_OcspResult* result = nullptr;
    ASSERT_EQ(zrpkiex_ocsp_examine_response(kVersion, response, cert, db, &result), 0);
    int rcode = 0, resultStatus = -1;
    char* thisText = nullptr;
    char* nextText = nullptr;
    EXPECT_EQ(zrpkiex_ocspres_get_rcode(kVersion, result, &rcode), 0);
    EXPECT_EQ(rcode, 3);
    EXPECT_EQ(zrpkiex_ocspres_get_status(kVersion, result, &resultStatus, &thisText, &nextText), 0);
    EXPECT_EQ(resultStatus, c.status);
    EXPECT_EQ(takeLibraryText(thisText), thisUpdate);
    EXPECT_EQ(takeLibraryText(nextText), nextUpdate);
    Zrpki_Time parsed{};
    EXPECT_EQ(zrpkiex_ocspres_get_time_tval(kVersion, result, ZRPKI_OCSP_TIME_NEXTUPDATE, &parsed),
              0);
    // A day after thisUpdate (-ndays 1); the files may be older than today.
    Zrpki_Time thisTime{};
    EXPECT_EQ(
        zrpkiex_ocspres_get_time_tval(kVersion, result, ZRPKI_OCSP_TIME_THISUPDATE, &thisTime), 0);
    EXPECT_EQ(parsed.sec - thisTime.sec, 86400);
    int revocationReason = -1;
    char* revocationTime = nullptr;
    if (c.status == 1) {
      EXPECT_EQ(zrpkiex_ocspres_get_rev_info(kVersion, result, &revocationReason, &revocationTime),
                0);
      EXPECT_EQ(revocationReason, c.reason);
      EXPECT_EQ(takeLibraryText(revocationTime), "20240101000000Z");
      EXPECT_EQ(
          zrpkiex_ocspres_get_time_tval(kVersion, result, ZRPKI_OCSP_TIME_REVOCATION, &parsed), 0);
      EXPECT_EQ(parsed.sec, 1704067200);
    } else {
      EXPECT_EQ(zrpkiex_ocspres_get_rev_info(kVersion, result, &revocationReason, &revocationTime),
                -1);
      EXPECT_EQ(newestOcspMessage(),
                "Zrpki_OcspResult does not contain certificate status of "
                "ZRPKI_OCSP_CERTSTATUS_REVOKED");
    }
    Zrpki_Cert* signer = nullptr;
    Zrpki_CertDB* chain = nullptr;
    ASSERT_EQ(zrpkiex_ocspres_get_signer(kVersion, result, &signer, &chain, 103), 0);
    Zrpki_Cert* expectedSigner = certNamed(c.signer);
    EXPECT_EQ(thumbprintOf(signer), thumbprintOf(expectedSigner));
    // The responses carry only their signer: no issuer is found among them.
    EXPECT_EQ(zrpkiex_certdb_count(kVersion, chain), 0);
    zrpkiex_certdb_release(kVersion, chain);
    chain = nullptr;
    ASSERT_EQ(zrpkiex_ocspres_get_signer(kVersion, result, nullptr, &chain, 102), 0);
    EXPECT_EQ(zrpkiex_certdb_count(kVersion, chain), 1);
    zrpkiex_certdb_release(kVersion, chain);
    zrpkiex_cert_release(kVersion, expectedSigner);
    zrpkiex_cert_release(kVersion, signer);
    zrpkiex_ocsp_result_release(kVersion, result);
    zrpkiex_cert_release(kVersion, cert);
    zrpkiex_ocsp_response_release(kVersion, response);
  }
  // A response about another certificate.
  Zrpki_OcspResponse* response = responseOf(fixture("resp_good_ca.der"));
  Zrpki_Cert* other = certNamed("revoked");
  Zrpki_OcspResult* result = nullptr;
  EXPECT_EQ(zrpkiex_ocsp_examine_response(kVersion, response, other, db, &result), -1);
  EXPECT_EQ(newestOcspMessage(), "Couldnt find cert-id in response");
  EXPECT_EQ(result, nullptr);
  zrpkiex_cert_release(kVersion, other);
  zrpkiex_ocsp_response_release(kVersion, response);
  zrpkiex_certdb_release(kVersion, db);
}

TEST(OcspResponse, TryLaterHasOnlyItsStatus) {
  cryptotest::CryptoModule module;
  // OCSPResponse { responseStatus tryLater(3) }, encoded here.
  const std::string der("\x30\x03\x0a\x01\x03", 5);
  Zrpki_OcspResponse* response = responseOf(der);
  ASSERT_NE(response, nullptr);
  int status = 0;
  EXPECT_EQ(zrpkiex_ocsp_get_resp_status(kVersion, response, &status), 0);
  EXPECT_EQ(status, ZRPKI_OCSP_RESPONSE_STATUS_TRYLATER);
  char* text = nullptr;
  ASSERT_EQ(zrpkiex_ocsp_resp_print_buf(kVersion, response, &text), 0);
  // The openssl command prints no text of a failed response, only its status.
  EXPECT_EQ(takeLibraryText(text),
            "OCSP Response Data:\n    OCSP Response Status: trylater (0x3)\n");
  EXPECT_NE(cryptotest::runCommand("echo MAMKAQM= | base64 -d | openssl ocsp -respin /dev/stdin "
                                   "-resp_text -noverify; true"),
            "");
  Zrpki_Cert* cert = certNamed("good");
  EXPECT_EQ(zrpkiex_ocsp_examine_resp(kVersion, response, cert, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr),
            -1);
  EXPECT_EQ(newestOcspMessage(), "Invalid response object");
  Zrpki_OcspResult* result = nullptr;
  ASSERT_EQ(zrpkiex_create_ocsp_result(kVersion, &result), 0);
  EXPECT_EQ(zrpkiex_ocspres_get_status(kVersion, result, &status, nullptr, nullptr), -1);
  EXPECT_EQ(newestOcspMessage(),
            "Zrpki_OcspResult does not contain response code of "
            "ZRPKI_OCSP_RESPONSE_STATUS_SUCCESSFUL");
  Zrpki_Time time{};
  EXPECT_EQ(zrpkiex_ocspres_get_time_tval(kVersion, result, ZRPKI_OCSP_TIME_THISUPDATE, &time), -1);
  EXPECT_EQ(newestOcspMessage(), "Zrpki_OcspResult does not contain thisUpdate time");
  EXPECT_EQ(zrpkiex_ocspres_get_time_tval(kVersion, result, 7, &time), -1);
  EXPECT_EQ(newestOcspMessage(), "Invalid parameter(s)");
  zrpkiex_ocsp_result_release(kVersion, result);
  zrpkiex_cert_release(kVersion, cert);
  zrpkiex_ocsp_response_release(kVersion, response);
  EXPECT_EQ(zrpkiex_ocsp_resp_from_asn1(kVersion, bytesOf(der), 2, &response), -1);
  EXPECT_EQ(newestOcspMessage(), "Invalid response object");
}

struct TrustCase {
  const char* response;
  std::vector<std::string> trusted;  // none: no database
  int model;
  int issuerFlag;
  int designatedFlag;
  int result;
  int trusted_;
  const char* message;  // the newest entry, or "" for none
};

TEST(OcspTrust, ModelsFlagsAndTrustedCertificates) {
  cryptotest::CryptoModule module;
  const TrustCase cases[] = {
      {"resp_good_ca", {}, 9, 0, 0, 0, 1, ""},
      {"resp_good_ca", {}, 9, 1, 0, 0, 1, ""},
      {"resp_good_ca_keyid", {}, 9, 1, 0, 0, 1, ""},
      {"resp_good_ca", {}, 10, 0, 0, 0, 0, "No response signing certificate"},
      {"resp_good_ca", {}, 10, 1, 0, 0, 1, ""},
      {"resp_good_ca", {"ca"}, 9, 0, 0, 0, 1, ""},
      // A delegated responder is trusted through the CA that certified it:
      // without trusted certificates there is none.
      {"resp_good_responder", {}, 11, 0, 1, 0, 0, "No response signing certificate"},
      {"resp_good_responder", {}, 11, 0, 0, 0, 0, "No response signing certificate"},
      {"resp_good_responder", {"ca"}, 11, 0, 0, 0, 1, ""},
      {"resp_good_responder", {"ca"}, 11, 0, 1, 0, 1, ""},
      // A CA of the same name holding another key certified nothing.
      {"resp_good_responder", {"other"}, 11, 0, 0, 0, 0, "No response signing certificate"},
      {"resp_good_responder", {"ca"}, 9, 1, 0, 0, 1, ""},
      {"resp_good_responder_nocerts", {"responder"}, 10, 0, 0, 0, 1, ""},
      {"resp_good_responder_nocerts", {"ca"}, 10, 0, 0, 0, 0, "No response signing certificate"},
      {"resp_good_leaf2", {"ca"}, 11, 0, 0, 0, 0, "No response signing certificate"},
      {"resp_good_leaf2", {"ca", "leaf2"}, 11, 0, 0, 0, 0, "Failed to trust the response"},
      {"resp_good_leaf2", {"ca"}, 11, 1, 1, 0, 0, "No response signing certificate"},
      // Any certificate under the root may vouch under model 9.
      {"resp_good_leaf2", {"ca"}, 9, 0, 0, 0, 1, ""},
  };
  for (const TrustCase& c : cases) {
    SCOPED_TRACE(std::string(c.response) + " model " + std::to_string(c.model) + " flags " +
                 std::to_string(c.issuerFlag) + std::to_string(c.designatedFlag) + " trusted " +
                 std::to_string(c.trusted.size()));
    zrpkiex_error_clear(kVersion);
    Zrpki_OcspResponse* response = responseOf(fixture(std::string(c.response) + ".der"));
    Zrpki_CertDB* trusted = c.trusted.empty() ? nullptr : dbNamed(c.trusted);
    int trustedOut = -1;
    EXPECT_EQ(zrpkiex_ocsp_verify_response(kVersion, response, trusted, 0, 0, 0, -1, c.model,
                                           c.issuerFlag, c.designatedFlag, &trustedOut),
              c.result)
        << ::testing::PrintToString(zrpkitest::errorEntries());
    EXPECT_EQ(trustedOut, c.trusted_);
    EXPECT_EQ(newestOcspMessage(), c.message);
    if (c.model == 9 && c.issuerFlag == 0 && c.designatedFlag == 0) {
      int again = -1;
      EXPECT_EQ(zrpkiex_ocsp_verify_signature(kVersion, response, trusted, 0, &again), c.result);
      EXPECT_EQ(again, c.trusted_);
    }
    zrpkiex_certdb_release(kVersion, trusted);
    zrpkiex_ocsp_response_release(kVersion, response);
  }
}

// A stack of the fixture certificates `names` (freed by the caller with
// their references).
OPENSSL_STACK* stackOf(const std::vector<std::string>& names) {
  STACK_OF(X509)* stack = sk_X509_new_null();
  for (const std::string& name : names) sk_X509_push(stack, x509Named(name));
  return reinterpret_cast<OPENSSL_STACK*>(stack);
}

void freeStack(OPENSSL_STACK* stack) {
  sk_X509_pop_free(reinterpret_cast<STACK_OF(X509)*>(stack), X509_free);
}

// The trust-model check alone, on the certificate id of the revoked leaf
// under the CA, for signers given with the certificates they were found
// among and the trusted ones. What each signer is: the CA itself (its key),
// a responder the CA certified (a certificate holding the CA's key signed
// it), forgeries that only write the CA's key identifier into their own
// extensions, and signers with no claim at all.
TEST(OcspTrust, ModelCheckTrustsKeysNeverIdentifiers) {
  cryptotest::CryptoModule module;
  const std::string der = fixture("answer_ca.der");
  const unsigned char* cursor = bytesOf(der);
  OCSP_RESPONSE* response = d2i_OCSP_RESPONSE(nullptr, &cursor, static_cast<long>(der.size()));
  ASSERT_NE(response, nullptr);
  OCSP_BASICRESP* basic = OCSP_response_get1_basic(response);
  ASSERT_NE(basic, nullptr);
  const struct {
    const char* label;
    const char* signer;
    std::vector<std::string> set;
    std::vector<std::string> trusted;
    bool direct;  // trusted without a chain check under the issuer flag
    bool m10;     // has OCSPSigning
    bool m11;     // a designated responder of the id's issuer key
  } signers[] = {
      {"the CA", "ca", {"ca"}, {}, true, false, false},
      {"the CA found among the trusted", "ca", {"ca"}, {"ca"}, true, false, false},
      {"its responder, the CA trusted", "responder", {"responder"}, {"ca"}, false, true, true},
      {"its responder, the CA sent along", "responder", {"responder", "ca"}, {}, false, true, true},
      {"its responder alone", "responder", {"responder"}, {}, false, true, false},
      {"a revoked responder",
       "revoked_responder",
       {"revoked_responder"},
       {"ca"},
       false,
       true,
       true},
      {"self-signed with the CA's name and key id",
       "forged_ca",
       {"forged_ca"},
       {"ca"},
       false,
       false,
       false},
      {"the CA's key id as authority key id",
       "forged_responder",
       {"forged_responder", "forged_ca"},
       {"ca"},
       false,
       true,
       false},
      {"a leaf of the CA", "leaf2", {"leaf2"}, {"ca"}, false, false, false},
      {"a responder of another CA of the same name",
       "rogue_responder",
       {"rogue_responder", "other"},
       {"ca", "other"},
       false,
       true,
       false},
  };
  for (const auto& row : signers) {
    X509* signer = x509Named(row.signer);
    OPENSSL_STACK* set = stackOf(row.set);
    OPENSSL_STACK* trusted = stackOf(row.trusted);
    for (const int model : {9, 10, 11, 12}) {
      for (const int issuerFlag : {0, 1}) {
        for (const int designatedFlag : {0, 1}) {
          SCOPED_TRACE(std::string(row.label) + ", model " + std::to_string(model) + ", flags " +
                       std::to_string(issuerFlag) + std::to_string(designatedFlag));
          const bool direct = issuerFlag != 0 && row.direct;
          const bool passes = direct || (designatedFlag != 0 && row.m11) ||
                              (model == 10   ? row.m10
                               : model == 11 ? row.m11
                                             : true);
          bool directOut = !direct;
          EXPECT_EQ(zrpki::ocspModelCheck(basic, signer, set, trusted, model, issuerFlag,
                                          designatedFlag, &directOut),
                    passes ? 1 : 0);
          EXPECT_EQ(directOut, direct);
        }
      }
    }
    freeStack(trusted);
    freeStack(set);
    X509_free(signer);
  }
  bool direct = true;
  EXPECT_EQ(zrpki::ocspModelCheck(basic, nullptr, nullptr, nullptr, 11, 1, 1, &direct), -1);
  EXPECT_FALSE(direct);
  OCSP_BASICRESP_free(basic);
  OCSP_RESPONSE_free(response);
}

TEST(OcspTrust, ABadSignatureIsCaughtByKeyHashAndByName) {
  cryptotest::CryptoModule module;
  const struct {
    const char* response;
    int result;
    const char* message;
  } cases[] = {{"resp_good_ca_keyid", -1, "Bad response signature"},
               {"resp_good_ca", 0, "No response signing certificate"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    std::string der = fixture(std::string(c.response) + ".der");
    // The signature's last byte (the certificates follow it).
    OCSP_RESPONSE* parsed = nullptr;
    const unsigned char* cursor = bytesOf(der);
    parsed = d2i_OCSP_RESPONSE(nullptr, &cursor, static_cast<long>(der.size()));
    OCSP_BASICRESP* basic = OCSP_response_get1_basic(parsed);
    const ASN1_OCTET_STRING* signature = OCSP_resp_get0_signature(basic);
    const std::string value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(signature)),
                            ASN1_STRING_length(signature));
    OCSP_BASICRESP_free(basic);
    OCSP_RESPONSE_free(parsed);
    const size_t at = der.find(value);
    ASSERT_NE(at, std::string::npos);
    der[at + value.size() - 1] ^= 0x01;
    Zrpki_OcspResponse* response = responseOf(der);
    int trustedOut = -1;
    EXPECT_EQ(zrpkiex_ocsp_verify_response(kVersion, response, nullptr, 0, 0, 0, -1, 9, 1, 0,
                                           &trustedOut),
              c.result);
    EXPECT_EQ(newestOcspMessage(), c.message);
    zrpkiex_ocsp_response_release(kVersion, response);
  }
}

// Responses made here about "good", signed by the CA, with the times set:
// seconds from now (kNone: absent).
constexpr long kNone = 1L << 40;

class ResponseBuilder {
 public:
  ResponseBuilder() {
    ca_ = x509Named("ca");
    leaf_ = x509Named("good");
    const std::string pem = fixture("ca.key");
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    key_ = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
  }
  ~ResponseBuilder() {
    X509_free(ca_);
    X509_free(leaf_);
    EVP_PKEY_free(key_);
  }
  // `thisText`, when given, is the thisUpdate's GeneralizedTime text.
  std::string build(long produced, long thisUpdate, long nextUpdate, const std::string& nonce = "",
                    const char* thisText = nullptr) {
    const time_t now = time(nullptr);
    OCSP_BASICRESP* basic = OCSP_BASICRESP_new();
    ASN1_GENERALIZEDTIME* thisTime = ASN1_GENERALIZEDTIME_adj(nullptr, now, 0, thisUpdate);
    if (thisText != nullptr) ASN1_GENERALIZEDTIME_set_string(thisTime, thisText);
    ASN1_GENERALIZEDTIME* nextTime =
        nextUpdate == kNone ? nullptr : ASN1_GENERALIZEDTIME_adj(nullptr, now, 0, nextUpdate);
    OCSP_CERTID* id = OCSP_cert_to_id(nullptr, leaf_, ca_);
    OCSP_basic_add1_status(basic, id, V_OCSP_CERTSTATUS_GOOD, 0, nullptr, thisTime, nextTime);
    if (!nonce.empty())
      OCSP_basic_add1_nonce(basic,
                            reinterpret_cast<unsigned char*>(const_cast<char*>(nonce.data())),
                            static_cast<int>(nonce.size()));
    OCSP_basic_sign(basic, ca_, key_, EVP_sha256(), nullptr, 0);
    // The signing stamps the clock's second into producedAt, which may be
    // past `now` by then: the producedAt asked for is set, and the data
    // signed again, so that the signature always holds.
    ASN1_GENERALIZEDTIME_adj(const_cast<ASN1_GENERALIZEDTIME*>(OCSP_resp_get0_produced_at(basic)),
                             now, 0, produced);
    ASN1_item_sign(ASN1_ITEM_rptr(OCSP_RESPDATA),
                   const_cast<X509_ALGOR*>(OCSP_resp_get0_tbs_sigalg(basic)), nullptr,
                   const_cast<ASN1_BIT_STRING*>(OCSP_resp_get0_signature(basic)),
                   const_cast<OCSP_RESPDATA*>(OCSP_resp_get0_respdata(basic)), key_, EVP_sha256());
    OCSP_RESPONSE* response = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic);
    unsigned char* der = nullptr;
    const int length = i2d_OCSP_RESPONSE(response, &der);
    std::string bytes(reinterpret_cast<char*>(der), length);
    OPENSSL_free(der);
    OCSP_RESPONSE_free(response);
    OCSP_BASICRESP_free(basic);
    OCSP_CERTID_free(id);
    ASN1_GENERALIZEDTIME_free(thisTime);
    ASN1_GENERALIZEDTIME_free(nextTime);
    return bytes;
  }

 private:
  X509* ca_;
  X509* leaf_;
  EVP_PKEY* key_;
};

struct AgeCase {
  long produced, thisUpdate, nextUpdate;
  long age, skew, statusAge;
  int result, reason;
};

TEST(OcspTimes, AgeSkewAndStatusAge) {
  cryptotest::CryptoModule module;
  ResponseBuilder builder;
  const AgeCase cases[] = {
      {-301, 0, 3600, 300, 0, -1, 0, ZRPKI_OCSP_RESPONSE_TOO_OLD},
      {-10, 0, 3600, 300, 0, -1, 1, 0},
      // A producedAt in the future counts as too old (far enough ahead that a
      // slow run never reaches it).
      {120, 0, 3600, 300, 0, -1, 0, ZRPKI_OCSP_RESPONSE_TOO_OLD},
      // Skew 0 checks no update time.
      {0, -7200, -3600, 0, 0, -1, 1, 0},
      {0, -7200, -120, 0, 60, -1, 0, ZRPKI_OCSP_STATUS_EXPIRED},
      {0, 3600, 7200, 0, 60, -1, 0, ZRPKI_OCSP_STATUS_NOT_YET_VALID},
      {0, -1000, kNone, 0, 60, 100, 0, ZRPKI_OCSP_STATUS_TOO_OLD},
      {0, -1000, kNone, 0, 60, -1, 1, 0},
      {0, 10, 5, 0, 60, -1, 0, ZRPKI_OCSP_NEXTUPDATE_BEFORE_THISUPDATE},
      {0, -30, 3600, 300, 300, 600, 1, 0},
  };
  for (const AgeCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.produced) + " " + std::to_string(c.thisUpdate) + " " +
                 std::to_string(c.nextUpdate));
    Zrpki_OcspResponse* response =
        responseOf(builder.build(c.produced, c.thisUpdate, c.nextUpdate));
    int reason = -1;
    EXPECT_EQ(zrpkiex_ocsp_verify_resp_age(kVersion, response, c.age, c.skew, c.statusAge, &reason),
              c.result);
    EXPECT_EQ(reason, c.reason);
    zrpkiex_ocsp_response_release(kVersion, response);
  }
}

TEST(OcspTimes, FractionsOfSecondsAreDropped) {
  cryptotest::CryptoModule module;
  ResponseBuilder builder;
  Zrpki_OcspResponse* response =
      responseOf(builder.build(0, 0, kNone, "", "20261214101112.123456Z"));
  Zrpki_Cert* cert = certNamed("good");
  Zrpki_CertDB* db = dbNamed({"ca"});
  Zrpki_OcspResult* result = nullptr;
  ASSERT_EQ(zrpkiex_ocsp_examine_response(kVersion, response, cert, db, &result), 0)
      << ::testing::PrintToString(zrpkitest::errorEntries());
  char* thisText = nullptr;
  char* nextText = nullptr;
  EXPECT_EQ(zrpkiex_ocspres_get_status(kVersion, result, nullptr, &thisText, &nextText), 0);
  EXPECT_EQ(takeLibraryText(thisText), "20261214101112Z");
  EXPECT_EQ(nextText, nullptr);
  Zrpki_Time time{};
  EXPECT_EQ(zrpkiex_ocspres_get_time_tval(kVersion, result, ZRPKI_OCSP_TIME_THISUPDATE, &time), 0);
  EXPECT_EQ(time.sec, 1797243072);
  EXPECT_EQ(zrpkiex_ocspres_get_time_tval(kVersion, result, ZRPKI_OCSP_TIME_NEXTUPDATE, &time), -1);
  EXPECT_EQ(newestOcspMessage(), "Zrpki_OcspResult does not contain nextUpdate time");
  zrpkiex_ocsp_result_release(kVersion, result);
  zrpkiex_certdb_release(kVersion, db);
  zrpkiex_cert_release(kVersion, cert);
  zrpkiex_ocsp_response_release(kVersion, response);
}

TEST(OcspNonce, RequestAndResponseNonces) {
  cryptotest::CryptoModule module;
  ResponseBuilder builder;
  Zrpki_Cert* cert = certNamed("good");
  Zrpki_CertDB* db = dbNamed({"ca"});
  Zrpki_OcspRequest* plain = requestFor(cert, db, nullptr);
  Zrpki_OcspRequest* withNonce = requestFor(cert, db, nullptr);
  ASSERT_EQ(zrpkiex_ocsp_set_nonce_request(kVersion, withNonce,
                                           reinterpret_cast<const unsigned char*>("abcdefgh"), 8),
            0);
  Zrpki_OcspResponse* none = responseOf(builder.build(0, 0, 3600));
  Zrpki_OcspResponse* same = responseOf(builder.build(0, 0, 3600, "abcdefgh"));
  Zrpki_OcspResponse* other = responseOf(builder.build(0, 0, 3600, "abcdefgX"));
  const struct {
    Zrpki_OcspRequest* request;
    Zrpki_OcspResponse* response;
    int result;
    const char* message;
  } cases[] = {
      {plain, none, 1, ""},
      {plain, same, 1, ""},
      {withNonce, same, 1, ""},
      {withNonce, none, 0, "Request contains a nonce, but response doesn't"},
      {withNonce, other, 0, "Response contains wrong nonce value"},
  };
  for (const auto& c : cases) {
    zrpkiex_error_clear(kVersion);
    EXPECT_EQ(zrpkiex_ocsp_check_resp_nonce(kVersion, c.request, c.response), c.result);
    EXPECT_EQ(newestOcspMessage(), c.message);
  }
  // A random nonce of 16 bytes when none is given.
  ASSERT_EQ(zrpkiex_ocsp_set_nonce_request(kVersion, plain, nullptr, 0), 0);
  EXPECT_EQ(zrpkiex_ocsp_check_resp_nonce(kVersion, plain, same), 0);
  for (Zrpki_OcspResponse* response : {none, same, other})
    zrpkiex_ocsp_response_release(kVersion, response);
  zrpkiex_ocsp_request_release(kVersion, plain);
  zrpkiex_ocsp_request_release(kVersion, withNonce);
  zrpkiex_certdb_release(kVersion, db);
  zrpkiex_cert_release(kVersion, cert);
}

}  // namespace ocsptest
