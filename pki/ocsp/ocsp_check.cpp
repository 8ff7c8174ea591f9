// OCSP response examination and trust: the result of a response for one
// certificate (`Zrpki_OcspResult`), the location of the response's signer
// and its chain, the time checks of RFC 6960 responses, the nonce check and
// the trust models that decide whether the signer may speak for the
// certificate's issuer.
#include <cstring>
#include <ctime>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/cert/cert.h"
#include "pki/certdb/certdb.h"
#include "pki/ocsp/ocsp.h"
#include "pki/time_values.h"
#include "pki/verify/verify.h"

namespace {

using zrpki::kModOcsp;
using zrpki::ocspFail;

constexpr char kNotSuccessful[] =
    "Zrpki_OcspResult does not contain response code of ZRPKI_OCSP_RESPONSE_STATUS_SUCCESSFUL";
constexpr char kNotRevoked[] =
    "Zrpki_OcspResult does not contain certificate status of ZRPKI_OCSP_CERTSTATUS_REVOKED";

int parameterFail(int version) {
  return ocspFail(version, zrpki::kErrParameter, "Invalid parameter(s)");
}

X509* checkAt(const OPENSSL_STACK* set, int i) {
  return static_cast<X509*>(mvopenssl_OPENSSL_sk_value(set, i));
}
int checkCountOf(const OPENSSL_STACK* set) {
  return set == nullptr ? 0 : mvopenssl_OPENSSL_sk_num(set);
}

// The basic response (a copy the caller frees), or null with an entry.
OCSP_BASICRESP* basicOf(int version, Zrpki_OcspResponse* response) {
  OCSP_BASICRESP* basic = response->response == nullptr
                              ? nullptr
                              : mvopenssl_OCSP_response_get1_basic(response->response);
  if (basic == nullptr) {
    mvopenssl_ERR_clear_error();
    ocspFail(version, zrpki::kOcspBadResponse, "Invalid response object");
  }
  return basic;
}

struct Basic {
  OCSP_BASICRESP* basic;
  ~Basic() { mvopenssl_OCSP_BASICRESP_free(basic); }
};
struct Stack {
  OPENSSL_STACK* stack;
  ~Stack() { zrpki::ocspFreeStack(stack); }
};

int mapResponseStatus(int status) {
  switch (status) {
    case OCSP_RESPONSE_STATUS_SUCCESSFUL:
      return ZRPKI_OCSP_RESPONSE_STATUS_SUCCESSFUL;
    case OCSP_RESPONSE_STATUS_MALFORMEDREQUEST:
      return ZRPKI_OCSP_RESPONSE_STATUS_MALFORMEDREQUEST;
    case OCSP_RESPONSE_STATUS_INTERNALERROR:
      return ZRPKI_OCSP_RESPONSE_STATUS_INTERNALERROR;
    case OCSP_RESPONSE_STATUS_TRYLATER:
      return ZRPKI_OCSP_RESPONSE_STATUS_TRYLATER;
    case OCSP_RESPONSE_STATUS_SIGREQUIRED:
      return ZRPKI_OCSP_RESPONSE_STATUS_SIGREQUIRED;
    case OCSP_RESPONSE_STATUS_UNAUTHORIZED:
      return ZRPKI_OCSP_RESPONSE_STATUS_UNAUTHORIZED;
    default:
      return status;
  }
}

// A GeneralizedTime's text into a buffer of kOcspTimeText characters:
// fractions of a second are dropped so that the text always fits.
void copyTime(const ASN1_GENERALIZEDTIME* time, char* out) {
  if (out == nullptr) return;
  out[0] = '\0';
  if (time == nullptr) return;
  const auto* text = reinterpret_cast<const char*>(mvopenssl_ASN1_STRING_get0_data(time));
  const int length = mvopenssl_ASN1_STRING_length(time);
  int n = 0;
  for (int i = 0; i < length && n < zrpki::kOcspTimeText - 1; ++i) {
    if (text[i] == '.' || text[i] == ',') {
      while (i + 1 < length && text[i + 1] >= '0' && text[i + 1] <= '9') ++i;
      continue;
    }
    out[n++] = text[i];
  }
  out[n] = '\0';
}

bool digestEquals(const EVP_MD* md, const void* data, size_t size, const ASN1_STRING* hash) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (hash == nullptr || mvopenssl_EVP_Digest(data, size, digest, &length, md, nullptr) != 1)
    return false;
  return static_cast<int>(length) == mvopenssl_ASN1_STRING_length(hash) &&
         std::memcmp(digest, mvopenssl_ASN1_STRING_get0_data(hash), length) == 0;
}

bool nameHashEquals(const EVP_MD* md, const X509_NAME* name, const ASN1_STRING* hash) {
  unsigned char* der = nullptr;
  const int length = mvopenssl_i2d_X509_NAME(name, &der);
  const bool equal = length > 0 && digestEquals(md, der, length, hash);
  mvopenssl_CRYPTO_free(der, __FILE_NAME__, __LINE__);
  return equal;
}

bool keyHashEquals(const EVP_MD* md, X509* cert, const ASN1_STRING* hash) {
  const ASN1_BIT_STRING* key = mvopenssl_X509_get0_pubkey_bitstr(cert);
  return key != nullptr && digestEquals(md, mvopenssl_ASN1_STRING_get0_data(key),
                                        mvopenssl_ASN1_STRING_length(key), hash);
}

// Whether `cert`'s key verifies the response's signature.
bool signsResponse(OCSP_BASICRESP* basic, X509* cert) {
  EVP_PKEY* key = mvopenssl_X509_get_pubkey(cert);
  const bool good = key != nullptr &&
                    mvopenssl_ASN1_item_verify(mvopenssl_OCSP_RESPDATA_it(),
                                               mvopenssl_OCSP_resp_get0_tbs_sigalg(basic),
                                               mvopenssl_OCSP_resp_get0_signature(basic),
                                               mvopenssl_OCSP_resp_get0_respdata(basic), key) == 1;
  mvopenssl_EVP_PKEY_free(key);
  mvopenssl_ERR_clear_error();
  return good;
}

// The first certificate of `set` that the responder id names.
X509* signerIn(OCSP_BASICRESP* basic, const OPENSSL_STACK* set) {
  const ASN1_OCTET_STRING* keyHash = nullptr;
  const X509_NAME* name = nullptr;
  if (mvopenssl_OCSP_resp_get0_id(basic, &keyHash, &name) != 1) return nullptr;
  for (int i = 0; i < checkCountOf(set); ++i) {
    X509* candidate = checkAt(set, i);
    if (name != nullptr) {
      if (mvopenssl_X509_NAME_cmp(mvopenssl_X509_get_subject_name(candidate), name) == 0 &&
          signsResponse(basic, candidate))
        return candidate;
    } else if (keyHashEquals(mvopenssl_EVP_sha1(), candidate, keyHash)) {
      return candidate;
    }
  }
  return nullptr;
}

const OPENSSL_STACK* responseCerts(OCSP_BASICRESP* basic) {
  return reinterpret_cast<const OPENSSL_STACK*>(mvopenssl_OCSP_resp_get0_certs(basic));
}

X509* locateSigner(OCSP_BASICRESP* basic, const OPENSSL_STACK* given, int scope) {
  X509* found = nullptr;
  if (scope != ZRPKI_OCSP_SIGNER_GIVEN_ONLY) found = signerIn(basic, responseCerts(basic));
  return found != nullptr ? found : signerIn(basic, given);
}

struct IdInfo {
  ASN1_OCTET_STRING* nameHash = nullptr;
  ASN1_OBJECT* algorithm = nullptr;
  ASN1_OCTET_STRING* keyHash = nullptr;
  const EVP_MD* md = nullptr;
};

bool idInfo(OCSP_BASICRESP* basic, int i, IdInfo* info) {
  OCSP_SINGLERESP* single = mvopenssl_OCSP_resp_get0(basic, i);
  const OCSP_CERTID* id = single == nullptr ? nullptr : mvopenssl_OCSP_SINGLERESP_get0_id(single);
  if (id == nullptr ||
      mvopenssl_OCSP_id_get0_info(&info->nameHash, &info->algorithm, &info->keyHash, nullptr,
                                  const_cast<OCSP_CERTID*>(id)) != 1)
    return false;
  info->md = zrpki::ocspDigestOf(info->algorithm);
  return info->md != nullptr;
}

// Every single response names `signer` as the certificate's issuer: its
// name, and the key it actually holds (never a key identifier it writes
// about itself).
bool issuerTest(OCSP_BASICRESP* basic, X509* signer) {
  const int count = mvopenssl_OCSP_resp_count(basic);
  if (count <= 0) return false;
  for (int i = 0; i < count; ++i) {
    IdInfo info;
    if (!idInfo(basic, i, &info) ||
        !nameHashEquals(info.md, mvopenssl_X509_get_subject_name(signer), info.nameHash) ||
        !keyHashEquals(info.md, signer, info.keyHash))
      return false;
  }
  return true;
}

// Whether every single response names the signer's issuer name and
// `issuer`'s actual key as the certificate's issuer.
bool namesIssuer(OCSP_BASICRESP* basic, X509* signer, X509* issuer) {
  const int count = mvopenssl_OCSP_resp_count(basic);
  if (count <= 0) return false;
  for (int i = 0; i < count; ++i) {
    IdInfo info;
    if (!idInfo(basic, i, &info) ||
        !nameHashEquals(info.md, mvopenssl_X509_get_issuer_name(signer), info.nameHash) ||
        !keyHashEquals(info.md, issuer, info.keyHash))
      return false;
  }
  return true;
}

// The designated test: a certificate of `set` or `trusted` whose key
// verifies the signer's signature and is the key every single response
// names (borrowed), or null. An authority key identifier proves nothing:
// only the issuer's key does. Whether that issuer is trusted is settled by
// the signer's chain check.
X509* designatedIssuer(OCSP_BASICRESP* basic, X509* signer, const OPENSSL_STACK* set,
                       const OPENSSL_STACK* trusted) {
  for (const OPENSSL_STACK* among : {set, trusted}) {
    for (int i = 0; i < checkCountOf(among); ++i) {
      X509* candidate = checkAt(among, i);
      if (mvopenssl_X509_NAME_cmp(mvopenssl_X509_get_subject_name(candidate),
                                  mvopenssl_X509_get_issuer_name(signer)) == 0 &&
          namesIssuer(basic, signer, candidate) && zrpki::ocspSigns(candidate, signer))
        return candidate;
    }
  }
  return nullptr;
}

bool ocspSigning(X509* signer) {
  return (mvopenssl_X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) != 0 &&
         (mvopenssl_X509_get_extended_key_usage(signer) & XKU_OCSP_SIGN) != 0;
}

// The chain check of the signer against the trusted certificates: 1
// trusted, 0 not (`refused` when success came with an error recorded).
int chainCheck(X509* signer, const OPENSSL_STACK* untrusted, const OPENSSL_STACK* trusted,
               int depth, bool* refused) {
  *refused = false;
  X509_STORE* store = mvopenssl_X509_STORE_new();
  X509_STORE_CTX* context = mvopenssl_X509_STORE_CTX_new();
  int trustedResult = 0;
  const int limit = (depth == 0 ? 1000000 : depth) - 1;
  bool ok = store != nullptr && context != nullptr;
  for (int i = 0; ok && i < checkCountOf(trusted); ++i)
    ok = mvopenssl_X509_STORE_add_cert(store, checkAt(trusted, i)) == 1;
  if (ok) {
    mvopenssl_X509_STORE_set_verify_cb(store, zrpki::ocspVerifyCallback);
    mvopenssl_X509_STORE_set_depth(store, limit);
    ok = mvopenssl_X509_STORE_CTX_init(
             context, store, signer,
             reinterpret_cast<STACK_OF(X509)*>(const_cast<OPENSSL_STACK*>(untrusted))) == 1;
  }
  if (ok) {
    mvopenssl_X509_STORE_CTX_set_depth(context, limit);
    if (mvopenssl_X509_verify_cert(context) > 0) {
      if (mvopenssl_X509_STORE_CTX_get_error(context) != X509_V_OK)
        *refused = true;
      else
        trustedResult = 1;
    }
  }
  mvopenssl_X509_STORE_CTX_free(context);
  mvopenssl_X509_STORE_free(store);
  mvopenssl_ERR_clear_error();
  return trustedResult;
}

int verifyAge(int version, OCSP_BASICRESP* basic, long age, long skew, long statusAge,
              int* reason) {
  *reason = 0;
  if (age > 0) {
    const ASN1_GENERALIZEDTIME* produced = mvopenssl_OCSP_resp_get0_produced_at(basic);
    if (produced == nullptr)
      return ocspFail(version, zrpki::kOcspTime, "No ProducedAt field in response!");
    int64_t seconds = 0;
    int32_t milliseconds = 0;
    if (zrpki_asn1time_parse(
            reinterpret_cast<const char*>(mvopenssl_ASN1_STRING_get0_data(produced)),
            mvopenssl_ASN1_STRING_length(produced), 0, &seconds, &milliseconds) != 0)
      return ocspFail(version, zrpki::kOcspTime, "Failed to parse ProducedAt value!");
    // A producedAt in the future wraps around and counts as too old.
    const auto elapsed = static_cast<uint32_t>(static_cast<int64_t>(time(nullptr)) - seconds);
    if (static_cast<int64_t>(elapsed) > age) {
      *reason = ZRPKI_OCSP_RESPONSE_TOO_OLD;
      return 0;
    }
  }
  if (skew <= 0) return 1;
  const int count = mvopenssl_OCSP_resp_count(basic);
  for (int i = 0; i < count; ++i) {
    ASN1_GENERALIZEDTIME* thisUpdate = nullptr;
    ASN1_GENERALIZEDTIME* nextUpdate = nullptr;
    OCSP_SINGLERESP* single = mvopenssl_OCSP_resp_get0(basic, i);
    int revocationReason = 0;
    ASN1_GENERALIZEDTIME* revoked = nullptr;
    if (single == nullptr || mvopenssl_OCSP_single_get0_status(single, &revocationReason, &revoked,
                                                               &thisUpdate, &nextUpdate) < 0)
      return ocspFail(version, zrpki::kOcspBadResponse,
                      "Failed to get thisUpdate/nextUpdate values");
    mvopenssl_ERR_clear_error();
    if (mvopenssl_OCSP_check_validity(thisUpdate, nextUpdate, skew, statusAge) == 1) continue;
    // The first check that failed decides.
    const int failed = ERR_GET_REASON(mvopenssl_ERR_peek_error());
    mvopenssl_ERR_clear_error();
    switch (failed) {
      case OCSP_R_ERROR_IN_NEXTUPDATE_FIELD:
        return ocspFail(version, zrpki::kOcspTime, "Failed to parse nextUpdate value!");
      case OCSP_R_ERROR_IN_THISUPDATE_FIELD:
        return ocspFail(version, zrpki::kOcspTime, "Failed to parse thisUpdate value!");
      case OCSP_R_NEXTUPDATE_BEFORE_THISUPDATE:
        *reason = ZRPKI_OCSP_NEXTUPDATE_BEFORE_THISUPDATE;
        break;
      case OCSP_R_STATUS_EXPIRED:
        *reason = ZRPKI_OCSP_STATUS_EXPIRED;
        break;
      case OCSP_R_STATUS_NOT_YET_VALID:
        *reason = ZRPKI_OCSP_STATUS_NOT_YET_VALID;
        break;
      case OCSP_R_STATUS_TOO_OLD:
        *reason = ZRPKI_OCSP_STATUS_TOO_OLD;
        break;
      default:
        break;
    }
    return 0;
  }
  return 1;
}

struct Examined {
  int responseCode = 0;
  int status = 0;
  int reason = 0;
};

int examine(int version, Zrpki_OcspResponse* response, Zrpki_Cert* cert, Zrpki_CertDB* db,
            Examined* out, char* revocationTime, char* thisUpdateText, char* nextUpdateText) {
  Basic basic{basicOf(version, response)};
  if (basic.basic == nullptr) return -1;
  Stack candidates{zrpki::ocspStackOf(version, db)};
  if (candidates.stack == nullptr) return ocspFail(version, zrpki::kErrMemory, "out of memory");
  OCSP_SINGLERESP* found = nullptr;
  const int count = mvopenssl_OCSP_resp_count(basic.basic);
  for (int i = 0; i < count && found == nullptr; ++i) {
    OCSP_SINGLERESP* single = mvopenssl_OCSP_resp_get0(basic.basic, i);
    const OCSP_CERTID* id = single == nullptr ? nullptr : mvopenssl_OCSP_SINGLERESP_get0_id(single);
    ASN1_OBJECT* algorithm = nullptr;
    if (id == nullptr || mvopenssl_OCSP_id_get0_info(nullptr, &algorithm, nullptr, nullptr,
                                                     const_cast<OCSP_CERTID*>(id)) != 1)
      continue;
    const EVP_MD* md = zrpki::ocspDigestOf(algorithm);
    if (md == nullptr) return ocspFail(version, zrpki::kOcspDigest, "Invalid digest");
    OCSP_CERTID* own = nullptr;
    if (zrpki::ocspMakeCertId(version, cert->x509, candidates.stack, md, &own) != 0) return -1;
    if (mvopenssl_OCSP_id_cmp(own, id) == 0) found = single;
    mvopenssl_OCSP_CERTID_free(own);
  }
  if (found == nullptr)
    return ocspFail(version, zrpki::kOcspNoCertId, "Couldnt find cert-id in response");
  int reason = -1;
  ASN1_GENERALIZEDTIME* revoked = nullptr;
  ASN1_GENERALIZEDTIME* thisUpdate = nullptr;
  ASN1_GENERALIZEDTIME* nextUpdate = nullptr;
  const int status =
      mvopenssl_OCSP_single_get0_status(found, &reason, &revoked, &thisUpdate, &nextUpdate);
  out->responseCode = mapResponseStatus(mvopenssl_OCSP_response_status(response->response));
  out->status = status == V_OCSP_CERTSTATUS_GOOD      ? ZRPKI_OCSP_CERTSTATUS_GOOD
                : status == V_OCSP_CERTSTATUS_REVOKED ? ZRPKI_OCSP_CERTSTATUS_REVOKED
                                                      : ZRPKI_OCSP_CERTSTATUS_UNKNOWN;
  // The reasons the library reports; removeFromCRL (8) is kept, the
  // unused value 7 and the later ones are not.
  const bool kept = (reason >= 1 && reason <= 6) || reason == 8;
  out->reason = out->status == ZRPKI_OCSP_CERTSTATUS_REVOKED && kept ? reason : 0;
  copyTime(revoked, revocationTime);
  copyTime(thisUpdate, thisUpdateText);
  copyTime(nextUpdate, nextUpdateText);
  return 0;
}

int putCert(int version, X509* x509, Zrpki_Cert** cert) {
  return zrpki_cert_from_x509(version, x509, cert);
}

// A new database of `stack`'s certificates (and `first`, when given).
int dbOf(int version, const OPENSSL_STACK* stack, Zrpki_Cert* first, Zrpki_CertDB** db) {
  if (zrpkiex_create_certdb(version, db) != 0) return -1;
  if ((first != nullptr && zrpkiex_certdb_add(version, *db, first) != 0) ||
      zrpki_certdb_add_x509_stack(
          version, *db, reinterpret_cast<STACK_OF(X509)*>(const_cast<OPENSSL_STACK*>(stack))) !=
          0) {
    zrpkiex_certdb_release(version, *db);
    *db = nullptr;
    return -1;
  }
  return 0;
}

void freeResult(int version, Zrpki_OcspResult* result) {
  zrpkiex_cert_release(version, result->cert);
  zrpkiex_cert_release(version, result->signer);
  zrpkiex_certdb_release(version, result->chain);
  zrpki_mem_free(version, result);
}

int newResult(int version, Zrpki_OcspResult** result) {
  auto* made = static_cast<Zrpki_OcspResult*>(zrpki_mem_alloc(version, sizeof(Zrpki_OcspResult)));
  if (made == nullptr) return ocspFail(version, zrpki::kErrMemory, "out of memory");
  std::memset(made, 0, sizeof(*made));
  made->references = 1;
  *result = made;
  return 0;
}

int examineInto(int version, Zrpki_OcspResponse* response, Zrpki_Cert* cert, Zrpki_CertDB* db,
                Zrpki_OcspResult* result) {
  Examined examined;
  if (examine(version, response, cert, db, &examined, result->revocationTime, result->thisUpdate,
              result->nextUpdate) != 0)
    return -1;
  zrpkiex_cert_addref(version, cert);
  result->cert = cert;
  result->revocationReason = examined.reason;
  result->status = examined.status;
  result->responseCode = examined.responseCode;
  Basic basic{basicOf(version, response)};
  Stack given{zrpki::ocspStackOf(version, db)};
  if (basic.basic == nullptr || given.stack == nullptr) return -1;
  X509* signer = locateSigner(basic.basic, given.stack, ZRPKI_OCSP_SIGNER_ANYWHERE);
  if (signer == nullptr)
    return ocspFail(version, zrpki::kOcspNoSigner, "Unable to locate response signer");
  if (putCert(version, signer, &result->signer) != 0) return -1;
  const OPENSSL_STACK* within = responseCerts(basic.basic);
  if (checkCountOf(within) == 0) within = given.stack;
  Stack chain{zrpki::ocspIssuerChain(within, signer)};
  if (chain.stack == nullptr || dbOf(version, chain.stack, nullptr, &result->chain) != 0)
    return ocspFail(version, zrpki::kOcspNoSigner, "Unable to locate response signer/chain");
  return 0;
}

int verifyResponse(int version, OCSP_BASICRESP* basic, Zrpki_CertDB* trusted, int depth, long age,
                   long skew, long statusAge, int model, int issuerFlag, int designatedFlag,
                   int* trustedOut) {
  int reason = 0;
  const int fresh = verifyAge(version, basic, age, skew, statusAge, &reason);
  if (fresh <= 0) return fresh < 0 ? -1 : 0;
  Stack anchors{trusted == nullptr ? nullptr : zrpki::ocspStackOf(version, trusted)};
  if (trusted != nullptr && anchors.stack == nullptr)
    return ocspFail(version, zrpki::kErrMemory, "out of memory");
  bool direct = false;
  const OPENSSL_STACK* among = responseCerts(basic);
  X509* signer = locateSigner(basic, nullptr, ZRPKI_OCSP_SIGNER_ANYWHERE);
  int passed = 0;
  if (signer != nullptr) {
    passed = zrpki::ocspModelCheck(basic, signer, among, anchors.stack, model, issuerFlag,
                                   designatedFlag, &direct);
    if (passed < 0)
      return ocspFail(version, zrpki::kOcspTrust,
                      "Failed to perform response trust model checking");
  }
  if (passed == 0) {
    among = anchors.stack;
    signer = locateSigner(basic, among, ZRPKI_OCSP_SIGNER_GIVEN_ONLY);
    if (signer == nullptr) {
      ocspFail(version, zrpki::kOcspNoSigner, "No response signing certificate");
      return 0;
    }
    passed = zrpki::ocspModelCheck(basic, signer, among, anchors.stack, model, issuerFlag,
                                   designatedFlag, &direct);
    if (passed < 0)
      return ocspFail(version, zrpki::kOcspTrust,
                      "Failed to perform response trust model checking");
    if (passed == 0) {
      ocspFail(version, zrpki::kOcspTrust, "Failed to trust the response");
      return 0;
    }
  }
  if (direct) {
    *trustedOut = 1;
  } else if (trusted == nullptr) {
    if (issuerFlag != 0 || designatedFlag != 0 || model != ZRPKI_OCSP_TRUST_ANY) {
      ocspFail(version, zrpki::kOcspTrust, "Failed to trust the response signer");
      return 0;
    }
    *trustedOut = 1;
  } else {
    bool refused = false;
    *trustedOut = chainCheck(signer, among, anchors.stack, depth, &refused);
    if (refused) {
      ocspFail(version, zrpki::kOcspTrust, "Failed to trust the response signer");
      return 0;
    }
  }
  EVP_PKEY* key = mvopenssl_X509_get_pubkey(signer);
  if (key == nullptr) {
    *trustedOut = 0;
    mvopenssl_ERR_clear_error();
    return ocspFail(version, zrpki::kErrUnderlying, "Retrieving public key");
  }
  mvopenssl_EVP_PKEY_free(key);
  if (!signsResponse(basic, signer)) {
    *trustedOut = 0;
    return ocspFail(version, zrpki::kOcspTrust, "Bad response signature");
  }
  return 0;
}

int copyOut(int version, const char* text, char** out) {
  if (out == nullptr || text[0] == '\0') return 0;
  *out = zrpki_mem_strdup(version, text);
  return *out != nullptr ? 0 : -1;
}

}  // namespace

namespace zrpki {

int ocspModelCheck(OCSP_BASICRESP* basic, X509* signer, const OPENSSL_STACK* set,
                   const OPENSSL_STACK* trusted, int model, int issuerFlag, int designatedFlag,
                   bool* direct) {
  *direct = false;
  if (basic == nullptr || signer == nullptr) return -1;
  const bool signing = ocspSigning(signer);
  const bool designated = designatedIssuer(basic, signer, set, trusted) != nullptr;
  mvopenssl_ERR_clear_error();
  // Only the issuer's own key is trusted without a chain check.
  if (issuerFlag != 0 && issuerTest(basic, signer)) {
    *direct = true;
    return 1;
  }
  if (designatedFlag != 0 && designated && signing) return 1;
  if (model == ZRPKI_OCSP_TRUST_OCSP_SIGNING && !signing) return 0;
  if (model == ZRPKI_OCSP_TRUST_DESIGNATED && !(signing && designated)) return 0;
  return 1;
}

int ocspVerifyCallback(int ok, X509_STORE_CTX* context) {
  if (ok != 0) return ok;
  if (mvopenssl_X509_STORE_CTX_get_error(context) == X509_V_ERR_CERT_UNTRUSTED) return 1;
  return zrpki_trust_policy_callback(0, context);
}

}  // namespace zrpki

extern "C" {

int zrpkiex_ocsp_get_resp_status(int version, Zrpki_OcspResponse* response, int* status) {
  zrpki::Trace trace("zrpkiex_ocsp_get_resp_status", kModOcsp, version, response, status);
  if (response == nullptr || status == nullptr) return trace.ret(parameterFail(version));
  if (response->response == nullptr)
    return trace.ret(ocspFail(version, zrpki::kOcspBadResponse, "Invalid response object"));
  *status = mapResponseStatus(mvopenssl_OCSP_response_status(response->response));
  return trace.ret(0);
}

int zrpkiex_ocsp_examine_resp(int version, Zrpki_OcspResponse* response, Zrpki_Cert* cert,
                              Zrpki_CertDB* db, int* response_code, int* status, int* reason,
                              char* revocation_time, char* this_update, char* next_update) {
  zrpki::Trace trace("zrpkiex_ocsp_examine_resp", kModOcsp, version, response, cert, db,
                     response_code, status, reason, static_cast<void*>(revocation_time),
                     static_cast<void*>(this_update), static_cast<void*>(next_update));
  if (response == nullptr || cert == nullptr || cert->x509 == nullptr)
    return trace.ret(parameterFail(version));
  Examined examined;
  if (examine(version, response, cert, db, &examined, revocation_time, this_update, next_update) !=
      0)
    return trace.ret(-1);
  if (response_code != nullptr) *response_code = examined.responseCode;
  if (status != nullptr) *status = examined.status;
  if (reason != nullptr && examined.status == ZRPKI_OCSP_CERTSTATUS_REVOKED)
    *reason = examined.reason;
  return trace.ret(0);
}

int zrpkiex_ocsp_examine_response(int version, Zrpki_OcspResponse* response, Zrpki_Cert* cert,
                                  Zrpki_CertDB* db, Zrpki_OcspResult** result) {
  zrpki::Trace trace("zrpkiex_ocsp_examine_response", kModOcsp, version, response, cert, db,
                     result);
  if (response == nullptr || cert == nullptr || db == nullptr || result == nullptr ||
      cert->x509 == nullptr)
    return trace.ret(parameterFail(version));
  *result = nullptr;
  if (response->response == nullptr)
    return trace.ret(ocspFail(version, zrpki::kOcspBadResponse, "Invalid response object"));
  Zrpki_OcspResult* made = nullptr;
  if (newResult(version, &made) != 0) return trace.ret(-1);
  if (examineInto(version, response, cert, db, made) != 0) {
    freeResult(version, made);
    return trace.ret(-1);
  }
  *result = made;
  return trace.ret(0);
}

int zrpkiex_create_ocsp_result(int version, Zrpki_OcspResult** result) {
  zrpki::Trace trace("zrpkiex_create_ocsp_result", kModOcsp, version, result);
  if (result == nullptr) return trace.ret(parameterFail(version));
  return trace.ret(newResult(version, result));
}

void zrpkiex_ocsp_result_addref(int version, Zrpki_OcspResult* result) {
  zrpki::Trace trace("zrpkiex_ocsp_result_addref", kModOcsp, version, result);
  if (result != nullptr) zrpkiex_atomic_inc(version, &result->references);
  trace.retVoid();
}

void zrpkiex_ocsp_result_release(int version, Zrpki_OcspResult* result) {
  zrpki::Trace trace("zrpkiex_ocsp_result_release", kModOcsp, version, result);
  if (result != nullptr && zrpkiex_atomic_dec(version, &result->references) == 0)
    freeResult(version, result);
  trace.retVoid();
}

int zrpkiex_ocspres_get_cert(int version, Zrpki_OcspResult* result, Zrpki_Cert** cert) {
  zrpki::Trace trace("zrpkiex_ocspres_get_cert", kModOcsp, version, result, cert);
  if (result == nullptr || cert == nullptr) return trace.ret(parameterFail(version));
  zrpkiex_cert_addref(version, result->cert);
  *cert = result->cert;
  return trace.ret(0);
}

int zrpkiex_ocspres_get_signer(int version, Zrpki_OcspResult* result, Zrpki_Cert** signer,
                               Zrpki_CertDB** chain, int order) {
  zrpki::Trace trace("zrpkiex_ocspres_get_signer", kModOcsp, version, result, signer, chain, order);
  if (result == nullptr) return trace.ret(parameterFail(version));
  if (signer != nullptr && result->signer != nullptr) {
    zrpkiex_cert_addref(version, result->signer);
    *signer = result->signer;
  }
  if (chain == nullptr || result->chain == nullptr) return trace.ret(0);
  if (order == ZRPKI_OCSP_CHAIN_ISSUER_FIRST) {
    zrpkiex_certdb_addref(version, result->chain);
    *chain = result->chain;
  } else if (order == ZRPKI_OCSP_CHAIN_TOP_FIRST) {
    // The signer with its issuers (a database keeps its own order).
    STACK_OF(X509)* issuers = nullptr;
    if (zrpki_certdb_to_x509_stack(version, result->chain, &issuers) != 0) return trace.ret(-1);
    Stack held{reinterpret_cast<OPENSSL_STACK*>(issuers)};
    if (dbOf(version, held.stack, result->signer, chain) != 0) return trace.ret(-1);
  }
  return trace.ret(0);
}

int zrpkiex_ocspres_get_rcode(int version, Zrpki_OcspResult* result, int* code) {
  zrpki::Trace trace("zrpkiex_ocspres_get_rcode", kModOcsp, version, result, code);
  if (result == nullptr || code == nullptr) return trace.ret(parameterFail(version));
  *code = result->responseCode;
  return trace.ret(0);
}

int zrpkiex_ocspres_get_status(int version, Zrpki_OcspResult* result, int* status,
                               char** this_update, char** next_update) {
  zrpki::Trace trace("zrpkiex_ocspres_get_status", kModOcsp, version, result, status, this_update,
                     next_update);
  if (result == nullptr) return trace.ret(parameterFail(version));
  if (status != nullptr) {
    if (result->responseCode != ZRPKI_OCSP_RESPONSE_STATUS_SUCCESSFUL)
      return trace.ret(ocspFail(version, zrpki::kErrParameter, kNotSuccessful));
    *status = result->status;
  }
  if (copyOut(version, result->thisUpdate, this_update) != 0 ||
      copyOut(version, result->nextUpdate, next_update) != 0)
    return trace.ret(-1);
  return trace.ret(0);
}

int zrpkiex_ocspres_get_rev_info(int version, Zrpki_OcspResult* result, int* reason, char** time) {
  zrpki::Trace trace("zrpkiex_ocspres_get_rev_info", kModOcsp, version, result, reason, time);
  if (result == nullptr) return trace.ret(parameterFail(version));
  if (result->responseCode != ZRPKI_OCSP_RESPONSE_STATUS_SUCCESSFUL)
    return trace.ret(ocspFail(version, zrpki::kErrParameter, kNotSuccessful));
  if (result->status != ZRPKI_OCSP_CERTSTATUS_REVOKED)
    return trace.ret(ocspFail(version, zrpki::kErrParameter, kNotRevoked));
  if (reason != nullptr) *reason = result->revocationReason;
  return trace.ret(copyOut(version, result->revocationTime, time));
}

int zrpkiex_ocspres_get_time_tval(int version, Zrpki_OcspResult* result, int selector,
                                  Zrpki_Time* time) {
  zrpki::Trace trace("zrpkiex_ocspres_get_time_tval", kModOcsp, version, result, selector, time);
  if (result == nullptr || time == nullptr) return trace.ret(parameterFail(version));
  const char* text = nullptr;
  if (selector == ZRPKI_OCSP_TIME_REVOCATION) {
    if (result->responseCode != ZRPKI_OCSP_RESPONSE_STATUS_SUCCESSFUL)
      return trace.ret(ocspFail(version, zrpki::kErrParameter, kNotSuccessful));
    if (result->status != ZRPKI_OCSP_CERTSTATUS_REVOKED)
      return trace.ret(ocspFail(version, zrpki::kErrParameter, kNotRevoked));
    if (result->revocationTime[0] == '\0')
      return trace.ret(ocspFail(version, zrpki::kErrParameter,
                                "Zrpki_OcspResult does not contain revocation time"));
    text = result->revocationTime;
  } else if (selector == ZRPKI_OCSP_TIME_THISUPDATE) {
    if (result->thisUpdate[0] == '\0')
      return trace.ret(ocspFail(version, zrpki::kErrParameter,
                                "Zrpki_OcspResult does not contain thisUpdate time"));
    text = result->thisUpdate;
  } else if (selector == ZRPKI_OCSP_TIME_NEXTUPDATE) {
    if (result->nextUpdate[0] == '\0')
      return trace.ret(ocspFail(version, zrpki::kErrParameter,
                                "Zrpki_OcspResult does not contain nextUpdate time"));
    text = result->nextUpdate;
  } else {
    return trace.ret(parameterFail(version));
  }
  if (zrpki_gentime_to_time(text, std::strlen(text), time) == nullptr)
    return trace.ret(ocspFail(version, zrpki::kOcspTime, "Failed to parse requested time value!"));
  return trace.ret(0);
}

int zrpkiex_ocsp_check_resp_nonce(int version, Zrpki_OcspRequest* request,
                                  Zrpki_OcspResponse* response) {
  zrpki::Trace trace("zrpkiex_ocsp_check_resp_nonce", kModOcsp, version, request, response);
  if (request == nullptr || response == nullptr) return trace.ret(parameterFail(version));
  if (request->request == nullptr)
    return trace.ret(ocspFail(version, zrpki::kOcspBadRequest, "Invalid request object"));
  Basic basic{basicOf(version, response)};
  if (basic.basic == nullptr) return trace.ret(-1);
  const int checked = mvopenssl_OCSP_check_nonce(request->request, basic.basic);
  if (checked > 0) return trace.ret(1);
  ocspFail(version, zrpki::kOcspTrust,
           checked == -1 ? "Request contains a nonce, but response doesn't"
                         : "Response contains wrong nonce value");
  return trace.ret(0);
}

int zrpkiex_ocsp_verify_resp_age(int version, Zrpki_OcspResponse* response, long max_age, long skew,
                                 long status_age, int* reason) {
  zrpki::Trace trace("zrpkiex_ocsp_verify_resp_age", kModOcsp, version, response, max_age, skew,
                     status_age, reason);
  if (response == nullptr || reason == nullptr) return trace.ret(parameterFail(version));
  Basic basic{basicOf(version, response)};
  if (basic.basic == nullptr) return trace.ret(-1);
  return trace.ret(verifyAge(version, basic.basic, max_age, skew, status_age, reason));
}

int zrpkiex_ocsp_verify_response(int version, Zrpki_OcspResponse* response, Zrpki_CertDB* trusted,
                                 int depth, long max_age, long skew, long status_age, int model,
                                 int issuer_flag, int designated_flag, int* trusted_out) {
  zrpki::Trace trace("zrpkiex_ocsp_verify_response", kModOcsp, version, response, trusted, depth,
                     max_age, skew, status_age, model, issuer_flag, designated_flag, trusted_out);
  if (response == nullptr || trusted_out == nullptr) return trace.ret(parameterFail(version));
  *trusted_out = 0;
  Basic basic{basicOf(version, response)};
  if (basic.basic == nullptr) return trace.ret(-1);
  return trace.ret(verifyResponse(version, basic.basic, trusted, depth, max_age, skew, status_age,
                                  model, issuer_flag, designated_flag, trusted_out));
}

int zrpkiex_ocsp_verify_signature(int version, Zrpki_OcspResponse* response, Zrpki_CertDB* trusted,
                                  int depth, int* trusted_out) {
  return zrpkiex_ocsp_verify_response(version, response, trusted, depth, 0, 0, -1,
                                      ZRPKI_OCSP_TRUST_ANY, 0, 0, trusted_out);
}

}  // extern "C"
