// The verification result: a plain reference-counted record of the chain
// that was built, the trusted database used, the judged certificate and the
// reasons.
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/verify/verify.h"

struct Zrpki_VerifyResult {
  int64_t references;
  Zrpki_CertDB* chain;
  Zrpki_CertDB* trusted;
  int32_t reason;
  int32_t revocationReason;
  int32_t reasonIndex;
  Zrpki_Cert* cert;
  // The OCSP validator's result for the certificate (a reference), or null.
  Zrpki_OcspResult* ocsp;
};

namespace {

using zrpki::kModVerify;

bool nullResultArgument(int version, const void* a, const void* b = "") {
  if (a != nullptr && b != nullptr) return false;
  ZRPKI_PUSH(version, kModVerify, zrpki::kErrParameter, "Invalid parameter(s)");
  return true;
}

}  // namespace

extern "C" {

int zrpkiex_create_verifyres(int version, Zrpki_VerifyResult** result) {
  zrpki::Trace trace("zrpkiex_create_verifyres", kModVerify, version, result);
  if (nullResultArgument(version, result)) return trace.ret(-1);
  auto* made =
      static_cast<Zrpki_VerifyResult*>(zrpki_mem_alloc(version, sizeof(Zrpki_VerifyResult)));
  *result = made;
  if (made == nullptr) {
    ZRPKI_PUSH(version, kModVerify, zrpki::kErrMemory, "out of memory");
    return trace.ret(-1);
  }
  *made = Zrpki_VerifyResult{};
  made->references = 1;
  return trace.ret(0);
}

void zrpkiex_verifyres_addref(int version, Zrpki_VerifyResult* result) {
  zrpki::Trace trace("zrpkiex_verifyres_addref", kModVerify, version, result);
  if (result != nullptr) zrpkiex_atomic_inc(version, &result->references);
  trace.retVoid();
}

void zrpkiex_verifyres_release(int version, Zrpki_VerifyResult* result) {
  zrpki::Trace trace("zrpkiex_verifyres_release", kModVerify, version, result);
  if (result != nullptr && zrpkiex_atomic_dec(version, &result->references) == 0) {
    zrpkiex_certdb_release(version, result->chain);
    zrpkiex_certdb_release(version, result->trusted);
    zrpkiex_cert_release(version, result->cert);
    zrpkiex_ocsp_result_release(version, result->ocsp);
    zrpki_mem_free(version, result);
  }
  trace.retVoid();
}

int zrpkiex_verifyres_set(int version, Zrpki_VerifyResult* result, Zrpki_CertDB* trusted,
                          Zrpki_CertDB* chain, Zrpki_Cert* cert, int index, int reason) {
  zrpki::Trace trace("zrpkiex_verifyres_set", kModVerify, version, result, trusted, chain, cert,
                     index, reason);
  if (nullResultArgument(version, result)) return trace.ret(-1);
  // References first, so that setting an object it already holds keeps it.
  if (trusted != nullptr) zrpkiex_certdb_addref(version, trusted);
  if (chain != nullptr) zrpkiex_certdb_addref(version, chain);
  if (cert != nullptr) zrpkiex_cert_addref(version, cert);
  zrpkiex_certdb_release(version, result->trusted);
  zrpkiex_certdb_release(version, result->chain);
  zrpkiex_cert_release(version, result->cert);
  result->trusted = trusted;
  result->chain = chain;
  result->cert = cert;
  result->reasonIndex = index;
  result->reason = reason;
  return trace.ret(0);
}

int zrpkiex_verifyres_get_chain(int version, Zrpki_VerifyResult* result, Zrpki_CertDB** chain) {
  zrpki::Trace trace("zrpkiex_verifyres_get_chain", kModVerify, version, result, chain);
  if (nullResultArgument(version, result, chain)) return trace.ret(-1);
  if (result->chain != nullptr) zrpkiex_certdb_addref(version, result->chain);
  *chain = result->chain;
  return trace.ret(0);
}

int zrpkiex_verifyres_get_reason(int version, Zrpki_VerifyResult* result, Zrpki_Cert** cert,
                                 int* reason) {
  zrpki::Trace trace("zrpkiex_verifyres_get_reason", kModVerify, version, result, cert, reason);
  if (nullResultArgument(version, result)) return trace.ret(-1);
  if (cert != nullptr) {
    if (result->cert != nullptr) zrpkiex_cert_addref(version, result->cert);
    *cert = result->cert;
  }
  if (reason != nullptr) *reason = result->reason;
  return trace.ret(0);
}

int zrpkiex_verifyres_get_rev_reas(int version, Zrpki_VerifyResult* result, int* reason) {
  zrpki::Trace trace("zrpkiex_verifyres_get_rev_reas", kModVerify, version, result, reason);
  if (nullResultArgument(version, result, reason)) return trace.ret(-1);
  *reason = result->revocationReason;
  return trace.ret(0);
}

int zrpkiex_verifyres_get_reas_idx(int version, Zrpki_VerifyResult* result, int* index) {
  zrpki::Trace trace("zrpkiex_verifyres_get_reas_idx", kModVerify, version, result, index);
  if (nullResultArgument(version, result, index)) return trace.ret(-1);
  *index = result->reasonIndex;
  return trace.ret(0);
}

int zrpkiex_verifyres_get_ocspres(int version, Zrpki_VerifyResult* result,
                                  Zrpki_OcspResult** ocsp) {
  zrpki::Trace trace("zrpkiex_verifyres_get_ocspres", kModVerify, version, result, ocsp);
  if (nullResultArgument(version, result, ocsp)) return trace.ret(-1);
  *ocsp = result->ocsp;
  if (result->ocsp == nullptr) {
    ZRPKI_PUSH(version, kModVerify, zrpki::kErrParameter,
               "Zrpki_VerifyResult has no associated Zrpki_OcspResult data");
    return trace.ret(-1);
  }
  return trace.ret(0);
}

int zrpki_verifyres_set_revocation(int version, Zrpki_VerifyResult* result, int reason,
                                   int revocation_reason) {
  if (nullResultArgument(version, result)) return -1;
  result->reason = reason;
  result->revocationReason = revocation_reason;
  result->reasonIndex = 0;
  return 0;
}

int zrpki_verifyres_set_judged(int version, Zrpki_VerifyResult* result, Zrpki_Cert* cert,
                               int reason, int revocation_reason) {
  if (nullResultArgument(version, result)) return -1;
  zrpkiex_cert_addref(version, cert);
  zrpkiex_cert_release(version, result->cert);
  result->cert = cert;
  return zrpki_verifyres_set_revocation(version, result, reason, revocation_reason);
}

int zrpki_verifyres_set_ocsp(int version, Zrpki_VerifyResult* result, Zrpki_OcspResult* ocsp) {
  if (nullResultArgument(version, result)) return -1;
  if (ocsp != nullptr) zrpkiex_ocsp_result_addref(version, ocsp);
  zrpkiex_ocsp_result_release(version, result->ocsp);
  result->ocsp = ocsp;
  return 0;
}

Zrpki_CertDB* zrpki_verifyres_trusted(Zrpki_VerifyResult* result) {
  return result == nullptr ? nullptr : result->trusted;
}

Zrpki_CertDB* zrpki_verifyres_chain(Zrpki_VerifyResult* result) {
  return result == nullptr ? nullptr : result->chain;
}

}  // extern "C"
