// The OCSP module ("zrpki_ocsp"): reference-counted OCSP requests, responses
// and certificate ids over OpenSSL's structures (RFC 6960), the result of a
// response for one certificate (`Zrpki_OcspResult`), the examination of
// responses, their time and nonce checks and the trust models that decide
// whether a response's signer may speak for a certificate's issuer. The
// zrpkiex_ocsp functions are declared in mvpki_interface.h.
#pragma once

#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <cstdint>

#include "mvpki_interface.h"
#include "pki/ocsp/ocsp_module.h"

namespace zrpki {
inline constexpr int32_t kOcspKeyMismatch = 0x30002;
inline constexpr int32_t kOcspDigest = 0x3000f;
inline constexpr int32_t kOcspBadRequest = 0x120002;
inline constexpr int32_t kOcspBadResponse = 0x120003;
inline constexpr int32_t kOcspTime = 0x120004;
inline constexpr int32_t kOcspNoCertId = 0x120005;
inline constexpr int32_t kOcspNoSigner = 0x120006;
inline constexpr int32_t kOcspTrust = 0x120007;
inline constexpr int32_t kOcspNoIssuer = 0x12000c;

// The length of the result's time texts (a GeneralizedTime without
// fractions) and of the caller buffers that receive them, with the NUL.
inline constexpr int kOcspTimeText = 24;
}  // namespace zrpki

extern "C" {

// One numbering for every OCSP answer of the library.
enum {
  ZRPKI_OCSP_CERTSTATUS_GOOD = 0,
  ZRPKI_OCSP_CERTSTATUS_REVOKED = 1,
  ZRPKI_OCSP_CERTSTATUS_UNKNOWN = 2,
  ZRPKI_OCSP_RESPONSE_STATUS_SUCCESSFUL = 3,
  ZRPKI_OCSP_RESPONSE_STATUS_MALFORMEDREQUEST = 4,
  ZRPKI_OCSP_RESPONSE_STATUS_INTERNALERROR = 5,
  ZRPKI_OCSP_RESPONSE_STATUS_TRYLATER = 6,
  ZRPKI_OCSP_RESPONSE_STATUS_SIGREQUIRED = 7,
  ZRPKI_OCSP_RESPONSE_STATUS_UNAUTHORIZED = 8,
  ZRPKI_OCSP_TRUST_ANY = 9,
  ZRPKI_OCSP_TRUST_OCSP_SIGNING = 10,
  ZRPKI_OCSP_TRUST_DESIGNATED = 11,
  ZRPKI_OCSP_STATUS_NOT_YET_VALID = 12,
  ZRPKI_OCSP_RESPONSE_TOO_OLD = 13,
  ZRPKI_OCSP_STATUS_TOO_OLD = 14,
  ZRPKI_OCSP_STATUS_EXPIRED = 15,
  ZRPKI_OCSP_NEXTUPDATE_BEFORE_THISUPDATE = 16,
  // Where a response's signer is looked for: its own certificates first,
  // then the given ones; only the given ones.
  ZRPKI_OCSP_SIGNER_ANYWHERE = 100,
  ZRPKI_OCSP_SIGNER_GIVEN_ONLY = 101,
  // Orders of a signer's chain: topmost issuer first (the signer in front),
  // direct issuer first (without the signer).
  ZRPKI_OCSP_CHAIN_TOP_FIRST = 102,
  ZRPKI_OCSP_CHAIN_ISSUER_FIRST = 103,
  // The times of a result.
  ZRPKI_OCSP_TIME_REVOCATION = 160,
  ZRPKI_OCSP_TIME_THISUPDATE = 161,
  ZRPKI_OCSP_TIME_NEXTUPDATE = 162,
};

struct Zrpki_OcspRequest {
  int64_t references;
  OCSP_REQUEST* request;  // null: an invalid object
};
struct Zrpki_OcspResponse {
  int64_t references;
  OCSP_RESPONSE* response;  // null: an invalid object
};
struct Zrpki_OcspCertId {
  int64_t references;
  OCSP_CERTID* id;
};
struct Zrpki_OcspResult {
  int64_t references;
  Zrpki_Cert* cert;
  int32_t status;
  int32_t responseCode;
  int32_t revocationReason;
  char revocationTime[zrpki::kOcspTimeText];
  char thisUpdate[zrpki::kOcspTimeText];
  char nextUpdate[zrpki::kOcspTimeText];
  Zrpki_Cert* signer;
  Zrpki_CertDB* chain;  // the signer's issuers, direct issuer first
};

}  // extern "C"

namespace zrpki {

// X509 stacks (OPENSSL_STACK of X509) of the module. A stack made here
// holds a reference on each certificate; free it with ocspFreeStack.
void ocspFreeStack(OPENSSL_STACK* stack);
// The database's certificates in its order (an empty stack for null); null
// when the copy fails.
OPENSSL_STACK* ocspStackOf(int version, Zrpki_CertDB* db);
// Whether `issuer`'s public key verifies `cert`'s signature.
bool ocspSigns(X509* issuer, X509* cert);
// The first certificate of `set` named as `cert`'s issuer that signed it
// (borrowed), or null.
X509* ocspIssuerIn(const OPENSSL_STACK* set, X509* cert);
// `cert`'s issuers within `set`, direct issuer first, without `cert`.
OPENSSL_STACK* ocspIssuerChain(const OPENSSL_STACK* set, X509* cert);
// The id of `cert` with digest `md`; its issuer is `cert` itself when it is
// self-signed, else the first of `candidates` (may be null) that signed it.
// 0 with the id, or -1 with an entry.
int ocspMakeCertId(int version, X509* cert, const OPENSSL_STACK* candidates, const EVP_MD* md,
                   OCSP_CERTID** id);
// The digest named by an object identifier, or null.
const EVP_MD* ocspDigestOf(const ASN1_OBJECT* algorithm);
// The trust-model check of `signer`, found among `set`, against the
// certificate ids of `basic` (models 9 to 11, the issuer and designated
// flags): 1 passed, 0 failed, -1 without a response or signer. `*direct`
// tells a signer trusted without a chain check: only the issuer itself,
// proven by the key it holds. A designated responder passes when a
// certificate of `set` or `trusted` that holds the key the ids name signed
// it; it is trusted once its chain check against the trusted certificates
// succeeds.
int ocspModelCheck(OCSP_BASICRESP* basic, X509* signer, const OPENSSL_STACK* set,
                   const OPENSSL_STACK* trusted, int model, int issuerFlag, int designatedFlag,
                   bool* direct);
// The store callback of a responder's chain (a response's signer, an HTTPS
// responder): as the trust policy's, and an untrusted certificate (error
// 27) is let through with its error kept.
int ocspVerifyCallback(int ok, X509_STORE_CTX* context);
// Pushes an entry of the module and returns -1.
int ocspFail(int version, int code, const char* message);

}  // namespace zrpki
