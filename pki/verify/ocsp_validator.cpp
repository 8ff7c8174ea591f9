// The OCSP validator: a revocation validator of trust policies that asks an
// OCSP responder (a configured one, or the one the certificate's
// authorityInfoAccess names) for the status of the certificate whose chain
// was found valid. Its requests carry a nonce, and it trusts only an
// authorised answer (RFC 6960 4.2.2.2): signed by the certificate's issuer,
// or by a responder with OCSPSigning that the issuer certified, chaining to
// the policy's trusted certificates, fresh within a fixed skew, and not
// echoing another request's nonce.
#include <cstddef>
#include <cstring>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/cert/cert.h"
#include "pki/ocsp/ocsp.h"
#include "pki/verify/verify.h"

namespace {

using zrpki::kModVerify;

constexpr int32_t kNotOcspValidator = 0x60003;
// The clock difference allowed around thisUpdate and nextUpdate, and the
// age an answer without nextUpdate may have.
constexpr long kSkewSeconds = 300;
constexpr long kAgeWithoutNextUpdate = 86400;

struct Responder {
  char* url;
  Zrpki_HttpProxy* proxy;
  int32_t aia;
  char* aiaUrl;
  Zrpki_Cert* cert;
  Zrpki_Key* key;
  Zrpki_CertDB* chain;
  Zrpki_CertDB* trusted;
  char* ciphers;
};

struct Signer {
  Zrpki_Cert* cert;
  Zrpki_CertDB* certs;
  Zrpki_Key* key;
  int32_t mode;
};

// The OCSP-validator interface: release, query, reserved, set responder,
// set signer, get signer.
struct OcspValidatorOps {
  intptr_t offset;
  Zrpki_ReleaseFn ocspRelease;
  Zrpki_QueryFn ocspQuery;
  int (*reserved)(int version, void* self);
  int (*set_responder)(int version, void* self, const char* url, Zrpki_HttpProxy* proxy, int aia,
                       Zrpki_Cert* cert, Zrpki_Key* key, Zrpki_CertDB* chain, Zrpki_CertDB* trusted,
                       const char* ciphers);
  int (*set_signer)(int version, void* self, Zrpki_Cert* cert, Zrpki_CertDB* certs, Zrpki_Key* key,
                    int mode);
  int (*get_signer)(int version, void* self, Zrpki_Cert** cert, Zrpki_CertDB** certs,
                    Zrpki_Key** key, int* mode);
};

struct OcspValidator {
  const Zrpki_ValidatorOps* ops;  // the validator interface, at offset 0
  int64_t references;
  const OcspValidatorOps* ocspOps;
  Responder* responder;
  Signer* signer;
};

constexpr intptr_t kOcspOpsOffset = offsetof(OcspValidator, ocspOps);

int ocspValidatorFail(int version, int code, const char* message) {
  ZRPKI_PUSH(version, kModVerify, code, message);
  return -1;
}

OcspValidator* fromOcspInterface(void* self) {
  return reinterpret_cast<OcspValidator*>(static_cast<char*>(self) - kOcspOpsOffset);
}

void clearResponder(int version, Responder* r) {
  zrpki_mem_free(version, r->url);
  zrpkiex_http_proxy_release(version, r->proxy);
  zrpki_mem_free(version, r->aiaUrl);
  zrpkiex_cert_release(version, r->cert);
  zrpkiex_key_release(version, r->key);
  zrpkiex_certdb_release(version, r->chain);
  zrpkiex_certdb_release(version, r->trusted);
  zrpki_mem_free(version, r->ciphers);
  *r = Responder{};
}

int reserved(int, void*) { return 0; }

int setResponder(int version, void* self, const char* url, Zrpki_HttpProxy* proxy, int aia,
                 Zrpki_Cert* cert, Zrpki_Key* key, Zrpki_CertDB* chain, Zrpki_CertDB* trusted,
                 const char* ciphers) {
  if (url == nullptr && aia == 0) return -1;
  Responder* r = fromOcspInterface(self)->responder;
  Responder fresh{};
  fresh.aia = aia;
  if ((url != nullptr && (fresh.url = zrpki_mem_strdup(version, url)) == nullptr) ||
      (ciphers != nullptr && (fresh.ciphers = zrpki_mem_strdup(version, ciphers)) == nullptr)) {
    zrpki_mem_free(version, fresh.url);
    return -1;
  }
  if (proxy != nullptr) zrpkiex_http_proxy_addref(version, proxy);
  if (cert != nullptr) zrpkiex_cert_addref(version, cert);
  if (key != nullptr) zrpkiex_key_addref(version, key);
  if (chain != nullptr) zrpkiex_certdb_addref(version, chain);
  if (trusted != nullptr) zrpkiex_certdb_addref(version, trusted);
  fresh.proxy = proxy;
  fresh.cert = cert;
  fresh.key = key;
  fresh.chain = chain;
  fresh.trusted = trusted;
  clearResponder(version, r);
  *r = fresh;
  return 0;
}

template <typename T, typename AddRef, typename Release>
void replace(int version, T** slot, T* value, AddRef addref, Release ocspRelease) {
  if (value == nullptr) return;
  addref(version, value);
  ocspRelease(version, *slot);
  *slot = value;
}

int setSigner(int version, void* self, Zrpki_Cert* cert, Zrpki_CertDB* certs, Zrpki_Key* key,
              int mode) {
  Signer* s = fromOcspInterface(self)->signer;
  replace(version, &s->cert, cert, zrpkiex_cert_addref, zrpkiex_cert_release);
  replace(version, &s->certs, certs, zrpkiex_certdb_addref, zrpkiex_certdb_release);
  replace(version, &s->key, key, zrpkiex_key_addref, zrpkiex_key_release);
  s->mode = mode;
  return 0;
}

int getSigner(int version, void* self, Zrpki_Cert** cert, Zrpki_CertDB** certs, Zrpki_Key** key,
              int* mode) {
  const Signer* s = fromOcspInterface(self)->signer;
  if (cert != nullptr && s->cert != nullptr) {
    zrpkiex_cert_addref(version, s->cert);
    *cert = s->cert;
  }
  if (certs != nullptr && s->certs != nullptr) {
    zrpkiex_certdb_addref(version, s->certs);
    *certs = s->certs;
  }
  if (key != nullptr && s->key != nullptr) {
    zrpkiex_key_addref(version, s->key);
    *key = s->key;
  }
  if (mode != nullptr) *mode = s->mode;
  return 0;
}

// The URL of the last OCSP access description of the certificate's
// authorityInfoAccess, as a new text, or null.
char* aiaUrlOf(int version, Zrpki_Cert* cert) {
  const int at = mvopenssl_X509_get_ext_by_NID(cert->x509, NID_info_access, -1);
  X509_EXTENSION* extension = at < 0 ? nullptr : mvopenssl_X509_get_ext(cert->x509, at);
  auto* access = extension == nullptr
                     ? nullptr
                     : static_cast<AUTHORITY_INFO_ACCESS*>(mvopenssl_X509V3_EXT_d2i(extension));
  mvopenssl_ERR_clear_error();
  if (access == nullptr) return nullptr;
  char* url = nullptr;
  const auto* stack = reinterpret_cast<const OPENSSL_STACK*>(access);
  for (int i = 0; i < mvopenssl_OPENSSL_sk_num(stack); ++i) {
    const auto* description =
        static_cast<const ACCESS_DESCRIPTION*>(mvopenssl_OPENSSL_sk_value(stack, i));
    char method[80];
    if (mvopenssl_OBJ_obj2txt(method, sizeof method, description->method, 0) <= 0 ||
        strcasecmp(method, "OCSP") != 0 || description->location->type != GEN_URI)
      continue;
    const ASN1_IA5STRING* uri = description->location->d.uniformResourceIdentifier;
    const int length = mvopenssl_ASN1_STRING_length(uri);
    auto* text = static_cast<char*>(zrpki_mem_alloc(version, static_cast<size_t>(length) + 1));
    if (text == nullptr) continue;
    memcpy(text, mvopenssl_ASN1_STRING_get0_data(uri), static_cast<size_t>(length));
    text[length] = '\0';
    // A URL with an embedded NUL could name another responder than it shows.
    if (strlen(text) != static_cast<size_t>(length)) {
      zrpki_mem_free(version, text);
      continue;
    }
    zrpki_mem_free(version, url);
    url = text;
  }
  mvopenssl_AUTHORITY_INFO_ACCESS_free(access);
  return url;
}

// Whether the response's nonce is not another request's: a response
// without one is judged on freshness alone.
bool nonceAccepted(Zrpki_OcspRequest* request, Zrpki_OcspResponse* response) {
  OCSP_BASICRESP* basic = mvopenssl_OCSP_response_get1_basic(response->response);
  if (basic == nullptr) {
    mvopenssl_ERR_clear_error();
    return false;
  }
  const int checked = mvopenssl_OCSP_check_nonce(request->request, basic);
  mvopenssl_OCSP_BASICRESP_free(basic);
  mvopenssl_ERR_clear_error();
  return checked != 0;
}

// The certificates a responder may be trusted through: the policy's
// trusted ones and the issuers of the chain just verified (a responder
// delegated by an intermediate CA sends its own certificate only). A new
// database, or null.
Zrpki_CertDB* responderAnchors(int version, Zrpki_Cert* cert, Zrpki_VerifyResult* result) {
  Zrpki_CertDB* anchors = nullptr;
  if (zrpkiex_create_certdb(version, &anchors) != 0) return nullptr;
  bool ok = true;
  for (Zrpki_CertDB* from : {zrpki_verifyres_trusted(result), zrpki_verifyres_chain(result)}) {
    Zrpki_Iterator* items = nullptr;
    if (!ok || from == nullptr) continue;
    ok = zrpkiex_certdb_items(version, from, &items) == 0;
    Zrpki_Cert* item = nullptr;
    while (ok && zrpkiex_cert_iter_next(version, items, &item) == 1) {
      // The judged certificate vouches for nobody.
      if (mvopenssl_X509_cmp(item->x509, cert->x509) != 0)
        ok = zrpkiex_certdb_add(version, anchors, item) == 0;
      zrpkiex_cert_release(version, item);
    }
    zrpkiex_cert_iter_release(version, items);
  }
  if (ok) return anchors;
  zrpkiex_certdb_release(version, anchors);
  return nullptr;
}

// Builds, sends and judges the request for `cert`: the certificate status
// (0 good, 1 revoked, 2 unknown) with the examined result, or -1.
int ask(int version, OcspValidator* validator, Zrpki_Cert* cert, Zrpki_VerifyResult* result,
        Zrpki_OcspRequest** request, Zrpki_OcspResponse** response, Zrpki_OcspResult** examined) {
  Responder* r = validator->responder;
  Signer* s = validator->signer;
  Zrpki_CertDB* chain = zrpki_verifyres_chain(result);
  if (zrpkiex_create_ocsp_request(version, cert, chain, nullptr, request) != 0 ||
      zrpkiex_ocsp_add_cert_request(version, *request, cert, chain, nullptr, r->aia != 0 ? 0 : 1) !=
          0 ||
      zrpkiex_ocsp_set_nonce_request(version, *request, nullptr, 0) != 0)
    return -1;
  const char* url = r->url;
  if (r->aia != 0) {
    r->aiaUrl = aiaUrlOf(version, cert);
    url = r->aiaUrl;
  }
  if (s->cert != nullptr && s->key != nullptr &&
      zrpkiex_ocsp_sign_request(version, *request, s->cert, s->certs, s->key, nullptr, s->mode) !=
          0)
    return -1;
  if (zrpkiex_ocsp_send_request_ssl(version, *request, url, r->proxy, 0, r->cert, r->chain, r->key,
                                    r->trusted, r->ciphers, response) != 0)
    return -1;
  int status = 0;
  if (zrpkiex_ocsp_get_resp_status(version, *response, &status) != 0 ||
      status != ZRPKI_OCSP_RESPONSE_STATUS_SUCCESSFUL || !nonceAccepted(*request, *response))
    return -1;
  if (zrpkiex_ocsp_examine_response(version, *response, cert, chain, examined) != 0) return -1;
  const long age = (*examined)->nextUpdate[0] == '\0' ? kAgeWithoutNextUpdate : -1;
  int trusted = 0;
  Zrpki_CertDB* anchors = responderAnchors(version, cert, result);
  const int verified = anchors == nullptr ? -1
                                          : zrpkiex_ocsp_verify_response(
                                                version, *response, anchors, 0, 0, kSkewSeconds,
                                                age, ZRPKI_OCSP_TRUST_DESIGNATED, 1, 1, &trusted);
  zrpkiex_certdb_release(version, anchors);
  if (verified != 0 || trusted != 1) return -1;
  return (*examined)->status;
}

int ocspValidate(int version, Zrpki_Validator* self, Zrpki_Cert* cert, uint64_t when,
                 Zrpki_VerifyResult* result) {
  if (when != 0) return ocspValidatorFail(version, zrpki::kErrParameter, "when must be 0");
  if (result == nullptr || cert == nullptr || cert->x509 == nullptr) return -1;
  auto* validator = reinterpret_cast<OcspValidator*>(self);
  Zrpki_OcspRequest* request = nullptr;
  Zrpki_OcspResponse* response = nullptr;
  Zrpki_OcspResult* examined = nullptr;
  const int status = ask(version, validator, cert, result, &request, &response, &examined);
  int answer = -1;
  const int reason = status == ZRPKI_OCSP_CERTSTATUS_GOOD      ? ZRPKI_VERIFY_OK
                     : status == ZRPKI_OCSP_CERTSTATUS_REVOKED ? ZRPKI_VERIFY_REVOKED
                                                               : ZRPKI_VERIFY_REVOCATION_UNKNOWN;
  if (status >= ZRPKI_OCSP_CERTSTATUS_GOOD && status <= ZRPKI_OCSP_CERTSTATUS_UNKNOWN &&
      zrpkiex_verifyres_set(version, result, zrpki_verifyres_trusted(result),
                            zrpki_verifyres_chain(result), cert, 0, reason) == 0 &&
      zrpki_verifyres_set_revocation(version, result, reason, examined->revocationReason) == 0 &&
      zrpki_verifyres_set_ocsp(version, result, examined) == 0)
    answer = status;
  zrpkiex_ocsp_request_release(version, request);
  zrpkiex_ocsp_response_release(version, response);
  zrpkiex_ocsp_result_release(version, examined);
  zrpki_mem_free(version, validator->responder->aiaUrl);
  validator->responder->aiaUrl = nullptr;
  return answer;
}

void* ocspQuery(int version, void* iface, Zrpki_IID iid);

void ocspRelease(int version, void* iface) {
  auto* validator = static_cast<OcspValidator*>(zrpki::objectOf(iface));
  if (!zrpki::dropReference(validator)) return;
  if (validator->responder != nullptr) clearResponder(version, validator->responder);
  if (Signer* s = validator->signer; s != nullptr) {
    zrpkiex_cert_release(version, s->cert);
    zrpkiex_certdb_release(version, s->certs);
    zrpkiex_key_release(version, s->key);
  }
  zrpki_mem_free(version, validator->responder);
  zrpki_mem_free(version, validator->signer);
  zrpki_mem_free(version, validator);
}

const Zrpki_ValidatorOps kOcspValidatorOps = {0, ocspRelease, ocspQuery, ocspValidate};
const OcspValidatorOps kOcspOps = {kOcspOpsOffset, ocspRelease, ocspQuery, reserved,
                                   setResponder,   setSigner,   getSigner};
const zrpki::InterfaceEntry kOcspInterfaces[] = {
    {&zrpki_iid_Validator, 0, &kOcspValidatorOps},
    {&zrpki_iid_OcspValidator, static_cast<int32_t>(kOcspOpsOffset), &kOcspOps}};

void* ocspQuery(int, void* iface, Zrpki_IID iid) {
  return zrpki::queryInterfaces(iface, iid, kOcspInterfaces);
}

// The validator's OCSP interface with a reference, or null with "cannot
// set ocsp responder" pushed.
const OcspValidatorOps* const* ocspInterface(int version, Zrpki_Validator* validator) {
  void* found = validator == nullptr
                    ? nullptr
                    : zrpki_iface_query(version, validator, &zrpki_iid_OcspValidator);
  if (found == nullptr) ocspValidatorFail(version, kNotOcspValidator, "cannot set ocsp responder");
  return static_cast<const OcspValidatorOps* const*>(found);
}

void dropInterface(int version, const OcspValidatorOps* const* ops) {
  zrpki::releaseInterface(version, const_cast<OcspValidatorOps**>(ops));
}

void* self(const OcspValidatorOps* const* ops) { return const_cast<OcspValidatorOps**>(ops); }

}  // namespace

extern "C" {

int zrpkiex_create_ocspval(int version, Zrpki_Validator** validator) {
  zrpki::Trace trace("zrpkiex_create_ocspval", kModVerify, version, validator);
  if (validator == nullptr)
    return trace.ret(ocspValidatorFail(version, zrpki::kErrParameter, "Invalid parameter(s)"));
  *validator = nullptr;
  auto* made = static_cast<OcspValidator*>(zrpki_mem_alloc(version, sizeof(OcspValidator)));
  if (made == nullptr)
    return trace.ret(ocspValidatorFail(version, zrpki::kErrMemory, "memory allocation failure"));
  ocspQuery(version, made, nullptr);
  made->responder = static_cast<Responder*>(zrpki_mem_alloc(version, sizeof(Responder)));
  made->signer = static_cast<Signer*>(zrpki_mem_alloc(version, sizeof(Signer)));
  if (made->responder == nullptr || made->signer == nullptr) {
    zrpki_mem_free(version, made->responder);
    zrpki_mem_free(version, made->signer);
    zrpki_mem_free(version, made);
    return trace.ret(ocspValidatorFail(version, zrpki::kErrMemory, "out of memory"));
  }
  *made->responder = Responder{};
  *made->signer = Signer{nullptr, nullptr, nullptr, 2};
  *validator = reinterpret_cast<Zrpki_Validator*>(made);
  return trace.ret(0);
}

int zrpkiex_verify_set_ocsp_responder(int version, Zrpki_Validator* validator, const char* url,
                                      Zrpki_HttpProxy* proxy, int aia, Zrpki_Cert* cert,
                                      Zrpki_Key* key, Zrpki_CertDB* chain, Zrpki_CertDB* trusted,
                                      const char* ciphers) {
  zrpki::Trace trace("zrpkiex_verify_set_ocsp_responder", kModVerify, version, validator,
                     zrpki::Text{url}, proxy, aia, cert, key, chain, trusted, zrpki::Text{ciphers});
  const OcspValidatorOps* const* ops = ocspInterface(version, validator);
  if (ops == nullptr) return trace.ret(-1);
  const int result = (*ops)->set_responder(version, self(ops), url, proxy, aia, cert, key, chain,
                                           trusted, ciphers);
  dropInterface(version, ops);
  return trace.ret(result);
}

int zrpkiex_verify_set_ocsp_signer(int version, Zrpki_Validator* validator, Zrpki_Cert* signer,
                                   Zrpki_CertDB* certs, Zrpki_Key* key) {
  zrpki::Trace trace("zrpkiex_verify_set_ocsp_signer", kModVerify, version, validator, signer,
                     certs, key);
  const OcspValidatorOps* const* ops = ocspInterface(version, validator);
  if (ops == nullptr) return trace.ret(-1);
  int mode = 0;
  int result = (*ops)->get_signer(version, self(ops), nullptr, nullptr, nullptr, &mode);
  if (result != 0) {
    ocspValidatorFail(version, kNotOcspValidator, "cannot get ocsp request signing mode");
  } else {
    result = (*ops)->set_signer(version, self(ops), signer, certs, key, mode);
  }
  dropInterface(version, ops);
  return trace.ret(result);
}

int zrpkiex_verify_set_ocsp_sigmode(int version, Zrpki_Validator* validator, int mode) {
  zrpki::Trace trace("zrpkiex_verify_set_ocsp_sigmode", kModVerify, version, validator, mode);
  const OcspValidatorOps* const* ops = ocspInterface(version, validator);
  if (ops == nullptr) return trace.ret(-1);
  const int result = (*ops)->set_signer(version, self(ops), nullptr, nullptr, nullptr, mode);
  dropInterface(version, ops);
  return trace.ret(result);
}

}  // extern "C"
