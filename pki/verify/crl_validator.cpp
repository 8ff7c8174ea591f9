// The CRL validator: a revocation validator of trust policies that keeps the
// CRLs it is given in a small database grouped by issuer certificate (each
// CRL checked against its issuer's key when added, sorted by thisUpdate, one
// per thisUpdate), picks the CRL that is current at the verification time
// and looks the judged certificate's serial number up in it. Times are
// compared as 64-bit seconds, so CRLs past 2038 are judged as dated.
#include <cstddef>
#include <cstring>
#include <ctime>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/cert/cert.h"
#include "pki/crl/crl.h"
#include "pki/frmwrk/array.h"
#include "pki/time_values.h"
#include "pki/verify/verify.h"

namespace {

using zrpki::kModVerify;

constexpr int32_t kNotCrlValidator = 0x60003;

// The CRL-validator interface: release, query, add CRL, clear.
struct CrlValidatorOps {
  intptr_t offset;
  Zrpki_ReleaseFn release;
  Zrpki_QueryFn query;
  int (*add_crl)(int version, void* self, Zrpki_Crl* crl, Zrpki_Cert* issuer);
  int (*clear)(int version, void* self);
};

struct CrlValidator {
  const Zrpki_ValidatorOps* ops;  // the validator interface, at offset 0
  int64_t references;
  const CrlValidatorOps* crlOps;
  Zrpki_Array* issuers;  // of IssuerEntry, in order of creation
};

// One issuer's CRLs, oldest thisUpdate first.
struct IssuerEntry {
  Zrpki_Cert* issuer;
  Zrpki_Array* crls;
  int64_t references;
};

constexpr intptr_t kCrlOpsOffset = offsetof(CrlValidator, crlOps);

int fail(int version, int code, const char* message) {
  ZRPKI_PUSH(version, kModVerify, code, message);
  return -1;
}

// A CRL time as 64-bit seconds; false when absent or unreadable.
bool secondsOf(const ASN1_TIME* time, int64_t* seconds) {
  if (time == nullptr) return false;
  int32_t milliseconds = 0;
  return zrpki_asn1time_parse(reinterpret_cast<const char*>(mvopenssl_ASN1_STRING_get0_data(time)),
                              mvopenssl_ASN1_STRING_length(time),
                              mvopenssl_ASN1_STRING_type(time) == V_ASN1_UTCTIME, seconds,
                              &milliseconds) == 0;
}

int compareThisUpdate(int, void* item, void* key, int* result) {
  int64_t a = 0, b = 0;
  if (!secondsOf(static_cast<Zrpki_Crl*>(item)->thisUpdateAsn1, &a) ||
      !secondsOf(static_cast<Zrpki_Crl*>(key)->thisUpdateAsn1, &b))
    return -1;
  *result = a < b ? -1 : (a > b ? 1 : 0);
  return 0;
}

void crlAddref(int version, void* crl) {
  zrpkiex_crl_addref(version, static_cast<Zrpki_Crl*>(crl));
}
void crlRelease(int version, void* crl) {
  zrpkiex_crl_release(version, static_cast<Zrpki_Crl*>(crl));
}

void entryAddref(int version, void* item) {
  zrpkiex_atomic_inc(version, &static_cast<IssuerEntry*>(item)->references);
}
void entryRelease(int version, void* item) {
  auto* entry = static_cast<IssuerEntry*>(item);
  if (entry == nullptr || zrpkiex_atomic_dec(version, &entry->references) != 0) return;
  zrpkiex_cert_release(version, entry->issuer);
  zrpki::releaseInterface(version, entry->crls);
  zrpki_mem_free(version, entry);
}

int newEntry(int version, Zrpki_Cert* issuer, IssuerEntry** out) {
  if (issuer == nullptr) return fail(version, zrpki::kErrParameter, "NULL issuer");
  if (out == nullptr) return fail(version, zrpki::kErrParameter, "NULL crldb");
  auto* entry = static_cast<IssuerEntry*>(zrpki_mem_alloc(version, sizeof(IssuerEntry)));
  if (entry == nullptr) return -1;
  entry->references = 1;
  entry->issuer = nullptr;
  if (zrpki_array_create(version, 1, compareThisUpdate, compareThisUpdate, crlAddref, crlRelease,
                         &entry->crls) != 0) {
    zrpki_mem_free(version, entry);
    return -1;
  }
  zrpkiex_cert_addref(version, issuer);
  entry->issuer = issuer;
  *out = entry;
  return 0;
}

// Stores the CRL in the entry after checking it against the issuer's key;
// a CRL of the same thisUpdate is replaced.
int addToEntry(int version, IssuerEntry* entry, Zrpki_Crl* crl) {
  if (entry == nullptr) return fail(version, zrpki::kErrParameter, "NULL crldb");
  if (crl == nullptr) return fail(version, zrpki::kErrParameter, "NULL crl");
  Zrpki_Key* key = nullptr;
  if (zrpkiex_cert_get_pubkey(version, entry->issuer, &key) != 0) return -1;
  const int verified = zrpkiex_crl_verify(version, crl, key);
  zrpkiex_key_release(version, key);
  if (verified <= 0 || zrpki_crl_is_delta(version, crl) != 0) return -1;
  void* old = nullptr;
  if (entry->crls->ops->replace(version, entry->crls, crl, &old) == 0) {
    crlRelease(version, old);
    return 0;
  }
  return entry->crls->ops->add(version, entry->crls, crl);
}

CrlValidator* fromCrlInterface(void* self) {
  return reinterpret_cast<CrlValidator*>(static_cast<char*>(self) - kCrlOpsOffset);
}

int addCrl(int version, void* self, Zrpki_Crl* crl, Zrpki_Cert* issuer) {
  CrlValidator* validator = fromCrlInterface(self);
  if (issuer == nullptr) return fail(version, zrpki::kErrParameter, "NULL issuer");
  char* thumbprint = nullptr;
  if (zrpkiex_cert_get_thumbprint(version, issuer, &thumbprint) < 0) return -1;
  Zrpki_Array* list = validator->issuers;
  const int count = list->ops->count(version, list);
  int result = -1;
  bool matched = false;
  for (int i = 0; i < count && !matched; ++i) {
    void* item = nullptr;
    if (list->ops->get(version, list, i, &item) != 0) break;
    auto* entry = static_cast<IssuerEntry*>(item);
    int comparison = 1;
    if (zrpki_cert_cmp_thumbprint(version, entry->issuer, thumbprint, &comparison) == 0 &&
        comparison == 0) {
      matched = true;
      result = addToEntry(version, entry, crl);
    }
    entryRelease(version, entry);
  }
  if (!matched) {
    IssuerEntry* entry = nullptr;
    if (newEntry(version, issuer, &entry) == 0) {
      result = addToEntry(version, entry, crl);
      if (result == 0) result = list->ops->add(version, list, entry);
      entryRelease(version, entry);
    }
  }
  zrpki_mem_free(version, thumbprint);
  return result;
}

int clearCrls(int version, void* self) {
  Zrpki_Array* list = fromCrlInterface(self)->issuers;
  const int count = list->ops->count(version, list);
  for (int i = 0; i < count; ++i) {
    void* item = nullptr;
    if (list->ops->get(version, list, i, &item) != 0) return -1;
    auto* entry = static_cast<IssuerEntry*>(item);
    const int cleared = entry->crls->ops->clear(version, entry->crls);
    entryRelease(version, entry);
    if (cleared != 0) return -1;
  }
  return 0;
}

// The issuer entry of `cert` (with a reference), or null: the first whose
// certificate is named as the issuer and whose key verifies `cert`.
IssuerEntry* entryFor(int version, CrlValidator* validator, Zrpki_Cert* cert) {
  char* issuerText = nullptr;
  if (zrpkiex_cert_get_issuer(version, cert, &issuerText) < 0) return nullptr;
  Zrpki_Array* list = validator->issuers;
  const int count = list->ops->count(version, list);
  IssuerEntry* found = nullptr;
  for (int i = 0; i < count && found == nullptr; ++i) {
    void* item = nullptr;
    if (list->ops->get(version, list, i, &item) != 0) break;
    auto* entry = static_cast<IssuerEntry*>(item);
    int comparison = 1;
    Zrpki_Key* key = nullptr;
    if (zrpki_cert_cmp_subject(version, entry->issuer, issuerText, &comparison) == 0 &&
        comparison == 0 && zrpkiex_cert_get_pubkey(version, entry->issuer, &key) == 0) {
      if (zrpkiex_cert_verify(version, cert, key) == 1) found = entry;
      zrpkiex_key_release(version, key);
    }
    if (found == nullptr) entryRelease(version, entry);
  }
  zrpki_mem_free(version, issuerText);
  return found;
}

// The CRL current at `when` (with a reference): among the CRLs issued by
// then, the newest whose nextUpdate has not passed. 0 with the CRL or null,
// -1 when a time cannot be read.
int currentCrl(int version, IssuerEntry* entry, int64_t when, Zrpki_Crl** current) {
  *current = nullptr;
  const int count = entry->crls->ops->count(version, entry->crls);
  for (int i = 0; i < count; ++i) {
    void* item = nullptr;
    if (entry->crls->ops->get(version, entry->crls, i, &item) != 0) return -1;
    auto* crl = static_cast<Zrpki_Crl*>(item);
    int64_t thisUpdate = 0, nextUpdate = 0;
    if (!secondsOf(crl->thisUpdateAsn1, &thisUpdate) ||
        (crl->nextUpdateAsn1 != nullptr && !secondsOf(crl->nextUpdateAsn1, &nextUpdate))) {
      crlRelease(version, crl);
      return -1;
    }
    if (thisUpdate > when) {
      crlRelease(version, crl);
      break;
    }
    // Without a nextUpdate a CRL says nothing about how long it holds.
    if (crl->nextUpdateAsn1 != nullptr && nextUpdate >= when) {
      crlRelease(version, *current);
      *current = crl;
    } else {
      crlRelease(version, crl);
    }
  }
  return 0;
}

int validate(int version, Zrpki_Validator* self, Zrpki_Cert* cert, uint64_t when,
             Zrpki_VerifyResult* result) {
  if (result == nullptr) return -1;
  auto* validator = reinterpret_cast<CrlValidator*>(self);
  IssuerEntry* entry = entryFor(version, validator, cert);
  if (entry == nullptr) return 2;
  const int64_t at = when != 0 ? static_cast<int64_t>(when) : static_cast<int64_t>(time(nullptr));
  Zrpki_Crl* crl = nullptr;
  const int picked = currentCrl(version, entry, at, &crl);
  entryRelease(version, entry);
  if (picked != 0) return -1;
  if (crl == nullptr) return 2;
  char* serial = nullptr;
  int answer = -1;
  if (zrpkiex_cert_get_serial(version, cert, &serial) >= 0 &&
      zrpki_crl_is_delta(version, crl) == 0) {
    Zrpki_CrlEntry* revoked = nullptr;
    int reason = ZRPKI_VERIFY_OK;
    unsigned int revocationReason = 0;
    if (zrpkiex_crl_get_entry(version, crl, serial, &revoked) == 1) {
      if (zrpkiex_crlentry_get_reason(version, revoked, &revocationReason) != 0)
        revocationReason = 0;
      zrpkiex_crlentry_release(version, revoked);
      reason = ZRPKI_VERIFY_REVOKED;
    }
    if (zrpki_verifyres_set_judged(version, result, cert, reason,
                                   static_cast<int>(revocationReason)) == 0)
      answer = reason == ZRPKI_VERIFY_REVOKED ? 1 : 0;
  }
  zrpki_mem_free(version, serial);
  crlRelease(version, crl);
  return answer;
}

void* query(int version, void* iface, Zrpki_IID iid);

void release(int version, void* iface) {
  auto* validator = static_cast<CrlValidator*>(zrpki::objectOf(iface));
  if (!zrpki::dropReference(validator)) return;
  zrpki::releaseInterface(version, validator->issuers);
  zrpki_mem_free(version, validator);
}

const Zrpki_ValidatorOps kValidatorOps = {0, release, query, validate};
const CrlValidatorOps kCrlOps = {kCrlOpsOffset, release, query, addCrl, clearCrls};
const zrpki::InterfaceEntry kInterfaces[] = {
    {&zrpki_iid_Validator, 0, &kValidatorOps},
    {&zrpki_iid_CrlValidator, static_cast<int32_t>(kCrlOpsOffset), &kCrlOps}};

void* query(int, void* iface, Zrpki_IID iid) {
  return zrpki::queryInterfaces(iface, iid, kInterfaces);
}

// The validator's CRL interface with a reference, or null with the entry
// `message` pushed.
const CrlValidatorOps* const* crlInterface(int version, Zrpki_Validator* validator,
                                           const char* message) {
  void* found = zrpki_iface_query(version, validator, &zrpki_iid_CrlValidator);
  if (found == nullptr) fail(version, kNotCrlValidator, message);
  return static_cast<const CrlValidatorOps* const*>(found);
}

}  // namespace

extern "C" {

int zrpkiex_create_crlval(int version, Zrpki_Validator** validator) {
  zrpki::Trace trace("zrpkiex_create_crlval", kModVerify, version, validator);
  if (validator == nullptr)
    return trace.ret(fail(version, zrpki::kErrParameter, "Invalid parameter(s)"));
  *validator = nullptr;
  auto* made = static_cast<CrlValidator*>(zrpki_mem_alloc(version, sizeof(CrlValidator)));
  if (made == nullptr)
    return trace.ret(fail(version, zrpki::kErrMemory, "memory allocation failure"));
  query(version, made, nullptr);
  made->issuers = nullptr;
  if (zrpki_array_create(version, 1, nullptr, nullptr, entryAddref, entryRelease, &made->issuers) !=
      0) {
    zrpki_mem_free(version, made);
    return trace.ret(-1);
  }
  *validator = reinterpret_cast<Zrpki_Validator*>(made);
  return trace.ret(0);
}

int zrpkiex_crlval_add_crl(int version, Zrpki_Validator* validator, Zrpki_Crl* crl,
                           Zrpki_Cert* issuer) {
  zrpki::Trace trace("zrpkiex_crlval_add_crl", kModVerify, version, validator, crl, issuer);
  const CrlValidatorOps* const* ops = crlInterface(version, validator, "cannot add crls");
  if (ops == nullptr) return trace.ret(-1);
  const int result = (*ops)->add_crl(version, const_cast<CrlValidatorOps**>(ops), crl, issuer);
  zrpki::releaseInterface(version, const_cast<CrlValidatorOps**>(ops));
  return trace.ret(result);
}

int zrpkiex_crlval_clear(int version, Zrpki_Validator* validator) {
  zrpki::Trace trace("zrpkiex_crlval_clear", kModVerify, version, validator);
  const CrlValidatorOps* const* ops = crlInterface(version, validator, "cannot remove crls");
  if (ops == nullptr) return trace.ret(-1);
  const int result = (*ops)->clear(version, const_cast<CrlValidatorOps**>(ops));
  zrpki::releaseInterface(version, const_cast<CrlValidatorOps**>(ops));
  return trace.ret(result);
}

}  // extern "C"
