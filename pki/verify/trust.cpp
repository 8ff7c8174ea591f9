// The trust policy and chain verification: an OpenSSL certificate store
// whose trust anchors are the certificates of the trusted database (read
// from it at each verification), where every certificate that is
// itself in the trusted database is trusted, and the revocation validators
// that judge a valid chain. A policy's lock guards its setters and the
// reading of its validator list, as TLS sessions of several threads verify
// through one policy.
#include <ctime>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/cert/cert.h"
#include "pki/certdb/certdb.h"
#include "pki/frmwrk/array.h"
#include "pki/ocsp/ocsp.h"
#include "pki/verify/verify.h"

extern "C" {
const char* const zrpki_iid_Validator = "Zrpki_Validator";
const char* const zrpki_iid_OcspValidator = "OcspValidator";
const char* const zrpki_iid_CrlValidator = "CrlValidator";
}

struct Zrpki_Trust {
  int64_t references;
  Zrpki_CertDB* trusted;
  Zrpki_CertDB* second;  // never set here; released with the policy
  X509_STORE* store;
  void* lock;
};

namespace {

using zrpki::kModVerify;

constexpr int kValidatorSlot = 0;  // the store's application data slot
constexpr int kInitialDepth = 1000;

bool nullArgument(int version, const void* a, const void* b = "") {
  if (a != nullptr && b != nullptr) return false;
  ZRPKI_PUSH(version, kModVerify, zrpki::kErrParameter, "Invalid parameter(s)");
  return true;
}

Zrpki_Array* validatorsOf(const Zrpki_Trust* trust) {
  return static_cast<Zrpki_Array*>(mvopenssl_X509_STORE_get_ex_data(trust->store, kValidatorSlot));
}

class Locked {
 public:
  Locked(int version, Zrpki_Trust* trust) : version_(version), trust_(trust) {
    zrpkiex_mutex_lock(version_, &trust_->lock);
  }
  ~Locked() { zrpkiex_mutex_unlock(version_, &trust_->lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  int version_;
  Zrpki_Trust* trust_;
};

void freeTrust(int version, Zrpki_Trust* trust) {
  if (trust->store != nullptr) {
    // A TLS context may hold the store a little longer than the policy.
    zrpki::releaseInterface(version, validatorsOf(trust));
    mvopenssl_X509_STORE_set_ex_data(trust->store, kValidatorSlot, nullptr);
    mvopenssl_X509_STORE_free(trust->store);
  }
  zrpkiex_certdb_release(version, trust->trusted);
  zrpkiex_certdb_release(version, trust->second);
  if (trust->lock != nullptr) zrpkiex_mutex_destroy(version, &trust->lock);
  zrpki_mem_free(version, trust);
}

// Errors after which a certificate found in the trusted database may still
// make the chain trusted.
bool anchorMayHelp(int error) {
  switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return true;
    default:
      return false;
  }
}

// Whether the store holds this very certificate: a policy's store asks its
// trusted database as it is now, another store looks at what it holds.
bool inStore(X509_STORE_CTX* context, X509* x509) {
  X509_STORE_CTX_lookup_certs_fn lookup = mvopenssl_X509_STORE_CTX_get_lookup_certs(context);
  auto* held = lookup == nullptr ? nullptr
                                 : reinterpret_cast<OPENSSL_STACK*>(
                                       lookup(context, mvopenssl_X509_get_subject_name(x509)));
  bool same = false;
  for (int i = 0; held != nullptr && i < mvopenssl_OPENSSL_sk_num(held) && !same; ++i)
    same = mvopenssl_X509_cmp(static_cast<X509*>(mvopenssl_OPENSSL_sk_value(held, i)), x509) == 0;
  if (held != nullptr) {
    mvopenssl_OPENSSL_sk_pop_free(
        held, [](void* item) { mvopenssl_X509_free(static_cast<X509*>(item)); });
  }
  return same;
}

// The store's verification callback: a failure of a missing or untrusted
// issuer is forgiven when a certificate of the chain up to the failing
// position is itself in the trusted database.
int policyCallback(int ok, X509_STORE_CTX* context) {
  if (ok != 0) {
    mvopenssl_X509_STORE_CTX_set_error(context, X509_V_OK);
    return ok;
  }
  if (!anchorMayHelp(mvopenssl_X509_STORE_CTX_get_error(context))) return 0;
  auto* chain = reinterpret_cast<OPENSSL_STACK*>(mvopenssl_X509_STORE_CTX_get0_chain(context));
  const int count = chain == nullptr ? 0 : mvopenssl_OPENSSL_sk_num(chain);
  const int depth = mvopenssl_X509_STORE_CTX_get_error_depth(context);
  for (int i = 0; i <= depth && i < count; ++i) {
    if (inStore(context, static_cast<X509*>(mvopenssl_OPENSSL_sk_value(chain, i)))) {
      mvopenssl_X509_STORE_CTX_set_error(context, X509_V_OK);
      return 1;
    }
  }
  return 0;
}

// The reason code of an OpenSSL verification error; -1 for an error that is
// not mapped.
int reasonOf(int error) {
  switch (error) {
    case X509_V_OK:
      return ZRPKI_VERIFY_OK;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      return ZRPKI_VERIFY_NO_ISSUER;
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      return ZRPKI_VERIFY_CHAIN_TOO_LONG;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return ZRPKI_VERIFY_EXPIRED;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return ZRPKI_VERIFY_NOT_YET_VALID;
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return ZRPKI_VERIFY_BAD_SIGNATURE;
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
      return ZRPKI_VERIFY_BAD_ISSUER_KEY;
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
      return ZRPKI_VERIFY_BAD_NOT_BEFORE;
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return ZRPKI_VERIFY_BAD_NOT_AFTER;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
    case X509_V_ERR_APPLICATION_VERIFICATION:
    // Codes of OpenSSL 3 that judge a certificate.
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_CA_MD_TOO_WEAK:
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return ZRPKI_VERIFY_NOT_TRUSTED;
    case X509_V_ERR_CERT_REVOKED:
      return ZRPKI_VERIFY_REVOKED;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
      return ZRPKI_VERIFY_REVOCATION_UNKNOWN;
    default:
      return -1;
  }
}

// The validators of the policy, each with a reference of its own, in a new
// buffer (null and 0 for none); false when the list is missing or memory
// runs out.
bool takeValidators(int version, Zrpki_Trust* trust, Zrpki_Validator*** validators, int* count) {
  *validators = nullptr;
  *count = 0;
  Locked locked(version, trust);
  Zrpki_Array* list = validatorsOf(trust);
  if (list == nullptr) return false;
  const int n = list->ops->count(version, list);
  if (n <= 0) return n == 0;
  auto* taken =
      static_cast<Zrpki_Validator**>(zrpki_mem_alloc(version, sizeof(Zrpki_Validator*) * n));
  if (taken == nullptr) return false;
  int got = 0;
  for (; got < n; ++got) {
    void* item = nullptr;
    // An owning array hands out each item with a reference.
    if (list->ops->get(version, list, got, &item) != 0) break;
    taken[got] = static_cast<Zrpki_Validator*>(item);
  }
  *validators = taken;
  *count = got;
  return true;
}

// The validators' say on a valid chain: 1 good, 0 revoked or unknown, -1
// failure. The last good or unknown answer decides; the first revoked one
// ends the walk.
int consultValidators(int version, Zrpki_Validator** validators, int count, Zrpki_Cert* cert,
                      uint64_t when, Zrpki_VerifyResult* result) {
  int outcome = 1;
  bool stop = false;
  for (int i = 0; i < count; ++i) {
    Zrpki_Validator* validator = validators[i];
    if (!stop) {
      const int answer = validator->ops->validate(version, validator, cert, when, result);
      if (answer < 0) {
        outcome = -1;
        stop = true;
      } else if (answer == 0) {
        outcome = 1;
        zrpki_verifyres_set_revocation(version, result, ZRPKI_VERIFY_OK, 0);
      } else if (answer == 1) {
        outcome = 0;
        stop = true;
      } else if (answer == 2) {
        outcome = 0;
        int revocationReason = 0;
        zrpkiex_verifyres_get_rev_reas(version, result, &revocationReason);
        zrpki_verifyres_set_revocation(version, result, ZRPKI_VERIFY_REVOCATION_UNKNOWN,
                                       revocationReason);
      }
    }
    zrpkiex_val_release(version, validator);
  }
  return outcome;
}

// The verification result of a finished store context: 0 with the result,
// or -1.
int makeResult(int version, Zrpki_Trust* trust, X509_STORE_CTX* context, Zrpki_Cert* cert,
               int reason, Zrpki_VerifyResult** result) {
  if (zrpkiex_create_verifyres(version, result) != 0) {
    ZRPKI_PUSH(version, kModVerify, zrpki::kErrMemory, "trust check result");
    return -1;
  }
  Zrpki_CertDB* chain = nullptr;
  Zrpki_CertDB* trusted = nullptr;
  bool ok = zrpki_certdb_new(version, 1, &chain) == 0 &&
            zrpki_certdb_add_x509_stack(version, chain,
                                        mvopenssl_X509_STORE_CTX_get0_chain(context)) == 0 &&
            zrpkiex_trust_get_trusted_db(version, trust, &trusted) == 0;
  ok = ok && zrpkiex_verifyres_set(version, *result, trusted, chain, cert,
                                   mvopenssl_X509_STORE_CTX_get_error_depth(context), reason) == 0;
  zrpkiex_certdb_release(version, chain);
  zrpkiex_certdb_release(version, trusted);
  if (ok) return 0;
  zrpkiex_verifyres_release(version, *result);
  *result = nullptr;
  return -1;
}

// Builds and checks the chain and consults the validators: 1 valid, 0 not,
// -1 failure (no result handed out).
int verify(int version, Zrpki_Trust* trust, uint64_t when, Zrpki_Cert* cert,
           Zrpki_CertDB* untrusted, Zrpki_VerifyResult** out) {
  if (out != nullptr) *out = nullptr;
  X509* x509 = nullptr;
  if (zrpki_cert_get_x509(version, cert, &x509) != 0) return -1;
  STACK_OF(X509)* others = nullptr;
  if (untrusted != nullptr && zrpki_certdb_to_x509_stack(version, untrusted, &others) != 0) {
    mvopenssl_X509_free(x509);
    return -1;
  }
  X509_STORE_CTX* context = mvopenssl_X509_STORE_CTX_new();
  int value = -1;
  Zrpki_VerifyResult* result = nullptr;
  if (context == nullptr) {
    ZRPKI_PUSH(version, kModVerify, zrpki::kErrMemory, "out of memory");
  } else if (mvopenssl_X509_STORE_CTX_init(context, trust->store, x509, others) == 1) {
    mvopenssl_X509_STORE_CTX_set_depth(context, mvopenssl_X509_VERIFY_PARAM_get_depth(
                                                    mvopenssl_X509_STORE_get0_param(trust->store)));
    // The full 64 bits, never cut; beyond time_t's range the latest time.
    const time_t at = when == 0                                 ? time(nullptr)
                      : when > static_cast<uint64_t>(INT64_MAX) ? static_cast<time_t>(INT64_MAX)
                                                                : static_cast<time_t>(when);
    mvopenssl_X509_STORE_CTX_set_time(context, 0, at);
    value = mvopenssl_X509_verify_cert(context);
    if (value >= 0) {
      const int error = mvopenssl_X509_STORE_CTX_get_error(context);
      const int reason = reasonOf(error);
      if (error == X509_V_ERR_OUT_OF_MEM) {
        ZRPKI_PUSH(version, kModVerify, zrpki::kErrMemory, "chain building");
        value = -1;
      } else if (reason < 0) {
        ZRPKI_PUSH(version, kModVerify, zrpki::kErrUnderlying, "CRL problems?");
        value = -1;
      } else if (makeResult(version, trust, context, cert, reason, &result) != 0) {
        value = -1;
      } else {
        value = reason == ZRPKI_VERIFY_OK ? 1 : 0;
        if (reason == ZRPKI_VERIFY_OK) {
          Zrpki_Validator** validators = nullptr;
          int count = 0;
          if (!takeValidators(version, trust, &validators, &count)) {
            value = -1;
          } else if (count > 0) {
            value = consultValidators(version, validators, count, cert, when, result);
          }
          zrpki_mem_free(version, validators);
        }
        if (value < 0) {
          zrpkiex_verifyres_release(version, result);
          result = nullptr;
        }
      }
    }
  }
  if (out != nullptr) {
    *out = result;
  } else {
    zrpkiex_verifyres_release(version, result);
  }
  if (context != nullptr) mvopenssl_X509_STORE_CTX_free(context);
  if (others != nullptr) {
    mvopenssl_OPENSSL_sk_pop_free(reinterpret_cast<OPENSSL_STACK*>(others), [](void* item) {
      mvopenssl_X509_free(static_cast<X509*>(item));
    });
  }
  mvopenssl_X509_free(x509);
  return value;
}

int verifyCounter = 0;  // the module's start count

}  // namespace

extern "C" {

int zrpkiex_create_trust(int version, Zrpki_Trust** trust) {
  zrpki::Trace trace("zrpkiex_create_trust", kModVerify, version, trust);
  if (nullArgument(version, trust)) return trace.ret(-1);
  *trust = nullptr;
  auto* made = static_cast<Zrpki_Trust*>(zrpki_mem_alloc(version, sizeof(Zrpki_Trust)));
  if (made == nullptr) {
    ZRPKI_PUSH(version, kModVerify, zrpki::kErrMemory, "out of memory");
    return trace.ret(-1);
  }
  *made = Zrpki_Trust{};
  made->references = 1;
  bool ok = zrpkiex_mutex_init(version, &made->lock) == 0;
  if (!ok) {
    made->lock = nullptr;
    ZRPKI_PUSH(version, kModVerify, zrpki::kErrMemory, "out of memory");
  }
  if (ok && (made->store = mvopenssl_X509_STORE_new()) == nullptr) {
    ZRPKI_PUSH(version, kModVerify, zrpki::kErrMemory, "creating certificate store");
    ok = false;
  }
  if (ok && mvopenssl_X509_STORE_add_lookup(made->store, zrpki_certdb_lookup_method()) == nullptr) {
    ZRPKI_PUSH(version, kModVerify, zrpki::kErrUnderlying, "add certdb lookup");
    ok = false;
  }
  // Every verification asks the trusted database as it is then: a
  // certificate removed from it is no longer an anchor.
  if (ok) zrpki_certdb_store_read_fresh(made->store);
  // OpenSSL 3 sets the callback without a way to fail.
  if (ok) mvopenssl_X509_STORE_set_verify_cb(made->store, policyCallback);
  Zrpki_Array* list = nullptr;
  // A certificate found in the trusted database is a trust anchor.
  ok = ok && mvopenssl_X509_STORE_set_flags(made->store, X509_V_FLAG_PARTIAL_CHAIN) == 1 &&
       mvopenssl_X509_STORE_set_depth(made->store, kInitialDepth) == 1 &&
       zrpki_array_create(version, 1, nullptr, nullptr, zrpkiex_val_addref, zrpkiex_val_release,
                          &list) == 0;
  if (ok && mvopenssl_X509_STORE_set_ex_data(made->store, kValidatorSlot, list) != 1) {
    zrpki::releaseInterface(version, list);
    ok = false;
  }
  if (!ok) {
    freeTrust(version, made);
    return trace.ret(-1);
  }
  *trust = made;
  return trace.ret(0);
}

void zrpkiex_trust_addref(int version, Zrpki_Trust* trust) {
  zrpki::Trace trace("zrpkiex_trust_addref", kModVerify, version, trust);
  if (trust != nullptr) zrpkiex_atomic_inc(version, &trust->references);
  trace.retVoid();
}

void zrpkiex_trust_release(int version, Zrpki_Trust* trust) {
  zrpki::Trace trace("zrpkiex_trust_release", kModVerify, version, trust);
  if (trust != nullptr && zrpkiex_atomic_dec(version, &trust->references) == 0) {
    freeTrust(version, trust);
  }
  trace.retVoid();
}

int zrpkiex_trust_set_depth(int version, Zrpki_Trust* trust, int depth) {
  zrpki::Trace trace("zrpkiex_trust_set_depth", kModVerify, version, trust, depth);
  if (nullArgument(version, trust)) return trace.ret(-1);
  Locked locked(version, trust);
  mvopenssl_X509_STORE_set_depth(trust->store, depth);
  return trace.ret(0);
}

int zrpkiex_trust_get_depth(int version, Zrpki_Trust* trust, int* depth) {
  zrpki::Trace trace("zrpkiex_trust_get_depth", kModVerify, version, trust, depth);
  if (nullArgument(version, trust, depth)) return trace.ret(-1);
  *depth = mvopenssl_X509_VERIFY_PARAM_get_depth(mvopenssl_X509_STORE_get0_param(trust->store));
  return trace.ret(0);
}

int zrpkiex_trust_set_trusted_db(int version, Zrpki_Trust* trust, Zrpki_CertDB* db) {
  zrpki::Trace trace("zrpkiex_trust_set_trusted_db", kModVerify, version, trust, db);
  if (nullArgument(version, trust, db)) return trace.ret(-1);
  Locked locked(version, trust);
  // Adding the lookup again hands out the one the store has.
  X509_LOOKUP* lookup = mvopenssl_X509_STORE_add_lookup(trust->store, zrpki_certdb_lookup_method());
  if (lookup == nullptr) {
    ZRPKI_PUSH(version, kModVerify, zrpki::kErrUnderlying, "cannot find lookup object");
    return trace.ret(-1);
  }
  if (zrpki_certdb_lookup_set_certdb(version, lookup, db) != 0) return trace.ret(-1);
  zrpkiex_certdb_addref(version, db);
  zrpkiex_certdb_release(version, trust->trusted);
  trust->trusted = db;
  return trace.ret(0);
}

int zrpkiex_trust_get_trusted_db(int version, Zrpki_Trust* trust, Zrpki_CertDB** db) {
  zrpki::Trace trace("zrpkiex_trust_get_trusted_db", kModVerify, version, trust, db);
  if (nullArgument(version, trust, db)) return trace.ret(-1);
  Locked locked(version, trust);
  if (trust->trusted != nullptr) zrpkiex_certdb_addref(version, trust->trusted);
  *db = trust->trusted;
  return trace.ret(0);
}

int zrpkiex_trust_val_add(int version, Zrpki_Trust* trust, Zrpki_Validator* validator) {
  zrpki::Trace trace("zrpkiex_trust_val_add", kModVerify, version, trust, validator);
  if (nullArgument(version, trust, validator)) return trace.ret(-1);
  Locked locked(version, trust);
  Zrpki_Array* list = validatorsOf(trust);
  if (list == nullptr || list->ops->add(version, list, validator) < 0) return trace.ret(-1);
  return trace.ret(0);
}

int zrpkiex_trust_remove_all_val(int version, Zrpki_Trust* trust) {
  zrpki::Trace trace("zrpkiex_trust_remove_all_val", kModVerify, version, trust);
  if (nullArgument(version, trust)) return trace.ret(-1);
  Locked locked(version, trust);
  Zrpki_Array* list = validatorsOf(trust);
  if (list == nullptr || list->ops->clear(version, list) < 0) return trace.ret(-1);
  return trace.ret(0);
}

int zrpkiex_trust_cert_verify(int version, Zrpki_Trust* trust, uint64_t when, Zrpki_Cert* cert,
                              Zrpki_CertDB* untrusted, Zrpki_VerifyResult** result) {
  zrpki::Trace trace("zrpkiex_trust_cert_verify", kModVerify, version, trust, when, cert, untrusted,
                     result);
  if (result != nullptr) *result = nullptr;
  if (nullArgument(version, trust, cert)) return trace.ret(-1);
  return trace.ret(verify(version, trust, when, cert, untrusted, result));
}

int zrpkiex_trust_simple_verify(int version, Zrpki_Trust* trust, uint64_t when, Zrpki_Cert* cert,
                                Zrpki_CertDB* untrusted, int* reason) {
  zrpki::Trace trace("zrpkiex_trust_simple_verify", kModVerify, version, trust, when, cert,
                     untrusted, reason);
  if (nullArgument(version, trust, cert)) return trace.ret(-1);
  if (when != 0) {
    ZRPKI_PUSH(version, kModVerify, zrpki::kErrParameter, "when must be 0");
    return trace.ret(-1);
  }
  Zrpki_VerifyResult* result = nullptr;
  const int value = verify(version, trust, 0, cert, untrusted, &result);
  if (value >= 0 && reason != nullptr)
    zrpkiex_verifyres_get_reason(version, result, nullptr, reason);
  zrpkiex_verifyres_release(version, result);
  return trace.ret(value);
}

void zrpkiex_val_addref(int version, void* validator) {
  zrpki::addrefTraced("zrpkiex_val_addref", kModVerify, version, validator);
}

void zrpkiex_val_release(int version, void* validator) {
  zrpki::releaseTraced("zrpkiex_val_release", kModVerify, version, validator);
}

X509_STORE* zrpki_trust_get_store(Zrpki_Trust* trust) {
  return trust != nullptr ? trust->store : nullptr;
}

int zrpki_trust_policy_callback(int ok, X509_STORE_CTX* context) {
  return policyCallback(ok, context);
}

// Whether the first start started the OCSP module (a failed OCSP start
// leaves nothing to stop).
static bool verifyOcspStarted = false;

int zrpki_libverify_init(int version, int fips_mode, const char* lib_dir) {
  if (__atomic_fetch_add(&verifyCounter, 1, __ATOMIC_SEQ_CST) > 0) return 0;
  if (zrpki_libcert_init(version, fips_mode, lib_dir) != 0) {
    zrpkiex_error_push_msg(version, kModVerify, __FILE_NAME__, __LINE__, 0x60001,
                           "unable to initialise zrpki_libverify");
    return -1;
  }
  // Verification works without OCSP; the validator reports its own failure.
  verifyOcspStarted = zrpki_libocsp_init(version, fips_mode, lib_dir) == 0;
  if (zrpki_ssl_reserve_index() < 0) {
    if (verifyOcspStarted) zrpki_libocsp_cleanup(version);
    zrpki_libcert_cleanup(version);
    zrpkiex_error_push_msg(version, kModVerify, __FILE_NAME__, __LINE__, 0x60001,
                           "unable to initialise zrpki_libverify");
    return -1;
  }
  return 0;
}

int zrpki_libverify_cleanup(int version) {
  const int count = __atomic_sub_fetch(&verifyCounter, 1, __ATOMIC_SEQ_CST);
  if (count == 0) {
    zrpki_ssl_forget_index();
    if (verifyOcspStarted) zrpki_libocsp_cleanup(version);
    verifyOcspStarted = false;
    zrpki_libcert_cleanup(version);
  }
  if (count < 0) __atomic_store_n(&verifyCounter, 0, __ATOMIC_SEQ_CST);
  return 0;
}

}  // extern "C"
