// What every certificate database shares: the filtered lookups over an
// iterator, the copies to and from OpenSSL certificate stacks, and the
// bridge that lets an OpenSSL certificate store fetch issuers from a
// database while it builds a chain.
#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/certdb/certdb.h"
#include "pki/crypto/key.h"
#include "pki/loaders.h"

namespace {

using zrpki::kModCertDb;

using CertText = int (*)(int, Zrpki_Cert*, const char*, int*);

// The match callbacks of the filter iterators: 0 with the order, or -1.
template <CertText Compare>
int matchText(int version, void* item, void* text, int* result) {
  return Compare(version, static_cast<Zrpki_Cert*>(item), static_cast<const char*>(text), result);
}

int matchKey(int version, void* item, void* key, int* result) {
  return zrpkiex_cert_cmp_key(version, static_cast<Zrpki_Cert*>(item), static_cast<Zrpki_Key*>(key),
                              result);
}

void freeText(int version, void* text) { zrpki_mem_free(version, text); }
void releaseKey(int version, void* key) {
  zrpkiex_key_release(version, static_cast<Zrpki_Key*>(key));
}

template <CertText Compare>
int byText(int version, Zrpki_Iterator* base, const char* text, Zrpki_Iterator** iterator) {
  *iterator = nullptr;
  if (text == nullptr) return -1;
  char* copy = zrpki_mem_strdup(version, text);
  if (copy == nullptr) return -1;
  if (zrpki_filter_iter_create(version, base, matchText<Compare>, copy, freeText, iterator) != 0) {
    zrpki_mem_free(version, copy);
    return -1;
  }
  return 0;
}

// ---- The store bridge -----------------------------------------------------------

constexpr int kApiVersion = MVPKI_API_VERSION;

X509_LOOKUP_METHOD* g_lookupMethod = nullptr;

Zrpki_CertDB* attachedDb(const X509_LOOKUP* lookup) {
  return static_cast<Zrpki_CertDB*>(mvopenssl_X509_LOOKUP_get_method_data(lookup));
}

void lookupFree(X509_LOOKUP* lookup) { zrpkiex_certdb_release(-1, attachedDb(lookup)); }

// Adds every certificate of `db` whose subject text is `subject` to the
// store (a run of copies of one certificate once). false when the store
// refused one.
bool addMatches(int version, X509_STORE* store, Zrpki_Iterator* matches) {
  X509* previous = nullptr;
  Zrpki_Cert* cert = nullptr;
  bool ok = true;
  while (ok && zrpkiex_cert_iter_next(version, matches, &cert) == 1) {
    X509* x509 = nullptr;
    zrpki_cert_get_x509(version, cert, &x509);
    zrpkiex_cert_release(version, cert);
    if (previous == nullptr || mvopenssl_X509_cmp(previous, x509) != 0) {
      if (mvopenssl_X509_STORE_add_cert(store, x509) != 1) {
        ZRPKI_PUSH(version, kModCertDb, zrpki::kErrUnderlying, "adding cert to X509_STORE");
        ok = false;
      }
    }
    mvopenssl_X509_free(previous);
    previous = x509;
  }
  mvopenssl_X509_free(previous);
  return ok;
}

// Answers the store's question for certificates with the subject `name`:
// copies the database's matches into the store and hands out the store's
// object for the name. 1 found, 0 not.
int lookupBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                    X509_OBJECT* result) {
  Zrpki_CertDB* db = attachedDb(lookup);
  if (type != X509_LU_X509 || name == nullptr || db == nullptr) return 0;
  const int version = kApiVersion;
  char* subject = nullptr;
  if (zrpki_cert_name_to_str(version, name, &subject) < 0) return 0;
  Zrpki_Iterator* matches = nullptr;
  const int found = zrpkiex_certdb_find_by_subject(version, db, subject, &matches);
  zrpki_mem_free(version, subject);
  if (found != 0) return 0;
  X509_STORE* store = mvopenssl_X509_LOOKUP_get_store(lookup);
  const bool added = store != nullptr && addMatches(version, store, matches);
  zrpkiex_cert_iter_release(version, matches);
  if (!added || mvopenssl_X509_STORE_lock(store) != 1) return 0;
  X509* x509 = nullptr;
  const X509_OBJECT* object = mvopenssl_X509_OBJECT_retrieve_by_subject(
      mvopenssl_X509_STORE_get0_objects(store), X509_LU_X509, name);
  if (object != nullptr) x509 = mvopenssl_X509_OBJECT_get0_X509(object);
  // The result borrows the store's certificate, as the store's own lookups
  // do; the caller takes its reference of it.
  int answer = 0;
  if (x509 != nullptr && mvopenssl_X509_OBJECT_set1_X509(result, x509) == 1) {
    mvopenssl_X509_free(x509);
    answer = 1;
  }
  mvopenssl_X509_STORE_unlock(store);
  return answer;
}

// The database attached to the bridge of the context's store, or null.
Zrpki_CertDB* contextDb(X509_STORE_CTX* context) {
  X509_STORE* store = mvopenssl_X509_STORE_CTX_get0_store(context);
  X509_LOOKUP_METHOD* method = __atomic_load_n(&g_lookupMethod, __ATOMIC_ACQUIRE);
  // Adding the lookup again hands out the one the store has (the store
  // that reads afresh always has it).
  X509_LOOKUP* lookup = store == nullptr || method == nullptr
                            ? nullptr
                            : mvopenssl_X509_STORE_add_lookup(store, method);
  return lookup == nullptr ? nullptr : attachedDb(lookup);
}

// The database's certificates named `name` (a run of copies of one
// certificate once), each with a reference; null when there are none.
STACK_OF(X509) * freshCerts(X509_STORE_CTX* context, const X509_NAME* name) {
  Zrpki_CertDB* db = contextDb(context);
  if (db == nullptr || name == nullptr) return nullptr;
  const int version = kApiVersion;
  char* subject = nullptr;
  if (zrpki_cert_name_to_str(version, name, &subject) < 0) return nullptr;
  Zrpki_Iterator* matches = nullptr;
  const int searched = zrpkiex_certdb_find_by_subject(version, db, subject, &matches);
  zrpki_mem_free(version, subject);
  if (searched != 0) return nullptr;
  OPENSSL_STACK* found = mvopenssl_OPENSSL_sk_new_null();
  Zrpki_Cert* cert = nullptr;
  while (found != nullptr && zrpkiex_cert_iter_next(version, matches, &cert) == 1) {
    X509* x509 = nullptr;
    zrpki_cert_get_x509(version, cert, &x509);
    zrpkiex_cert_release(version, cert);
    const int count = mvopenssl_OPENSSL_sk_num(found);
    const bool again =
        x509 == nullptr ||
        (count > 0 &&
         mvopenssl_X509_cmp(static_cast<X509*>(mvopenssl_OPENSSL_sk_value(found, count - 1)),
                            x509) == 0);
    if (again || mvopenssl_OPENSSL_sk_push(found, x509) <= 0) mvopenssl_X509_free(x509);
  }
  zrpkiex_cert_iter_release(version, matches);
  if (found != nullptr && mvopenssl_OPENSSL_sk_num(found) == 0) {
    mvopenssl_OPENSSL_sk_free(found);
    found = nullptr;
  }
  return reinterpret_cast<STACK_OF(X509)*>(found);
}

void freeX509Stack(OPENSSL_STACK* stack) {
  mvopenssl_OPENSSL_sk_pop_free(stack,
                                [](void* x509) { mvopenssl_X509_free(static_cast<X509*>(x509)); });
}

// The store's issuer look-up: a database certificate that issued `cert`,
// one valid at the verification's time when there is one, with a
// reference. 1 found, 0 not.
int freshIssuer(X509** issuer, X509_STORE_CTX* context, X509* cert) {
  *issuer = nullptr;
  auto* candidates =
      reinterpret_cast<OPENSSL_STACK*>(freshCerts(context, mvopenssl_X509_get_issuer_name(cert)));
  if (candidates == nullptr) return 0;
  const X509_VERIFY_PARAM* parameters = mvopenssl_X509_STORE_CTX_get0_param(context);
  X509* chosen = nullptr;
  for (int i = 0; i < mvopenssl_OPENSSL_sk_num(candidates); ++i) {
    auto* candidate = static_cast<X509*>(mvopenssl_OPENSSL_sk_value(candidates, i));
    if (mvopenssl_X509_check_issued(candidate, cert) != X509_V_OK) continue;
    if (chosen == nullptr) chosen = candidate;
    if (mvopenssl_X509_cmp_timeframe(parameters, mvopenssl_X509_get0_notBefore(candidate),
                                     mvopenssl_X509_get0_notAfter(candidate)) == 0) {
      chosen = candidate;
      break;
    }
  }
  if (chosen != nullptr && mvopenssl_X509_up_ref(chosen) == 1) *issuer = chosen;
  freeX509Stack(candidates);
  mvopenssl_ERR_clear_error();
  return *issuer != nullptr ? 1 : 0;
}

X509_LOOKUP_METHOD* makeMethod() {
  X509_LOOKUP_METHOD* method = mvopenssl_X509_LOOKUP_meth_new("Lookup certificate in Zrpki_CertDB");
  if (method == nullptr) return nullptr;
  mvopenssl_X509_LOOKUP_meth_set_free(method, lookupFree);
  mvopenssl_X509_LOOKUP_meth_set_get_by_subject(method, lookupBySubject);
  return method;
}

void freeX509(void* x509) { mvopenssl_X509_free(static_cast<X509*>(x509)); }

void dropLookupMethod() {
  X509_LOOKUP_METHOD* method = __atomic_exchange_n(&g_lookupMethod, nullptr, __ATOMIC_ACQ_REL);
  if (method != nullptr) mvopenssl_X509_LOOKUP_meth_free(method);
}

}  // namespace

extern "C" {

int zrpki_certdb_iter_by_thumbprint(int version, Zrpki_Iterator* base, const char* text,
                                    Zrpki_Iterator** iterator) {
  return byText<zrpki_cert_cmp_thumbprint>(version, base, text, iterator);
}

int zrpki_certdb_iter_by_fingerprint(int version, Zrpki_Iterator* base, const char* text,
                                     Zrpki_Iterator** iterator) {
  return byText<zrpki_cert_cmp_fingerprint>(version, base, text, iterator);
}

int zrpki_certdb_iter_by_serial(int version, Zrpki_Iterator* base, const char* text,
                                Zrpki_Iterator** iterator) {
  return byText<zrpki_cert_cmp_serial>(version, base, text, iterator);
}

int zrpki_certdb_iter_by_subject(int version, Zrpki_Iterator* base, const char* text,
                                 Zrpki_Iterator** iterator) {
  return byText<zrpki_cert_cmp_subject>(version, base, text, iterator);
}

int zrpki_certdb_iter_by_issuer(int version, Zrpki_Iterator* base, const char* text,
                                Zrpki_Iterator** iterator) {
  return byText<zrpki_cert_cmp_issuer>(version, base, text, iterator);
}

int zrpki_certdb_iter_by_key(int version, Zrpki_Iterator* base, Zrpki_Key* key,
                             Zrpki_Iterator** iterator) {
  *iterator = nullptr;
  if (key == nullptr) return -1;
  if (zrpki_filter_iter_create(version, base, matchKey, key, releaseKey, iterator) != 0) return -1;
  zrpkiex_key_addref(version, key);
  return 0;
}

int zrpki_certdb_add_x509_stack(int version, Zrpki_CertDB* db, STACK_OF(X509) * stack) {
  auto* certs = reinterpret_cast<OPENSSL_STACK*>(stack);
  const int count = certs == nullptr ? 0 : mvopenssl_OPENSSL_sk_num(certs);
  for (int i = 0; i < count; ++i) {
    Zrpki_Cert* cert = nullptr;
    auto* x509 = static_cast<X509*>(mvopenssl_OPENSSL_sk_value(certs, i));
    if (zrpki_cert_from_x509(version, x509, &cert) != 0) return -1;
    const int added = zrpkiex_certdb_add(version, db, cert);
    zrpkiex_cert_release(version, cert);
    if (added != 0) return -1;
  }
  return 0;
}

int zrpki_certdb_to_x509_stack(int version, Zrpki_CertDB* db, STACK_OF(X509) * *stack) {
  Zrpki_Iterator* items = nullptr;
  if (zrpkiex_certdb_items(version, db, &items) != 0) return -1;
  auto* given = reinterpret_cast<OPENSSL_STACK*>(*stack);
  OPENSSL_STACK* target = given != nullptr ? given : mvopenssl_OPENSSL_sk_new_null();
  const int before = target == nullptr ? 0 : mvopenssl_OPENSSL_sk_num(target);
  bool ok = target != nullptr;
  if (!ok) ZRPKI_PUSH(version, kModCertDb, zrpki::kErrMemory, "out of memory");
  Zrpki_Cert* cert = nullptr;
  int next = 0;
  while (ok && (next = zrpkiex_cert_iter_next(version, items, &cert)) == 1) {
    X509* x509 = nullptr;
    zrpki_cert_get_x509(version, cert, &x509);
    zrpkiex_cert_release(version, cert);
    if (mvopenssl_OPENSSL_sk_push(target, x509) <= 0) {
      mvopenssl_X509_free(x509);
      ZRPKI_PUSH(version, kModCertDb, zrpki::kErrMemory, "out of memory");
      ok = false;
    }
  }
  zrpkiex_cert_iter_release(version, items);
  if (ok && next == 0) {
    *stack = reinterpret_cast<STACK_OF(X509)*>(target);
    return 0;
  }
  if (given == nullptr) {
    mvopenssl_OPENSSL_sk_pop_free(target, freeX509);
  } else {
    // The caller's stack gets back the length it had.
    while (mvopenssl_OPENSSL_sk_num(given) > before) freeX509(mvopenssl_OPENSSL_sk_pop(given));
  }
  return -1;
}

X509_LOOKUP_METHOD* zrpki_certdb_lookup_method(void) {
  // One method while the crypto library is loaded; of two threads that make
  // it at once, the second frees its own. It goes just before the crypto
  // library's last unload (after which no store can be used or freed), so
  // that neither an unloaded libmvpki nor a load after it leaves one behind.
  X509_LOOKUP_METHOD* current = __atomic_load_n(&g_lookupMethod, __ATOMIC_ACQUIRE);
  if (current != nullptr) return current;
  X509_LOOKUP_METHOD* made = makeMethod();
  if (made == nullptr) return nullptr;
  if (__atomic_compare_exchange_n(&g_lookupMethod, &current, made, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    zrpki::setCryptoUnloadHook(dropLookupMethod);
    return made;
  }
  mvopenssl_X509_LOOKUP_meth_free(made);
  return current;
}

int zrpki_certdb_lookup_set_certdb(int version, X509_LOOKUP* lookup, Zrpki_CertDB* db) {
  if (lookup == nullptr || db == nullptr) {
    ZRPKI_PUSH(version, kModCertDb, zrpki::kErrParameter, "invalid parameter");
    return -1;
  }
  if (attachedDb(lookup) != nullptr) {
    ZRPKI_PUSH(version, kModCertDb, zrpki::kErrUnderlying, "adding db to X509_LOOKUP");
    return -1;
  }
  if (mvopenssl_X509_LOOKUP_set_method_data(lookup, db) != 1) {
    ZRPKI_PUSH(version, kModCertDb, zrpki::kErrUnderlying, "adding db to X509_LOOKUP");
    return -1;
  }
  zrpkiex_certdb_addref(version, db);
  return 0;
}

int zrpki_certdb_store_read_fresh(X509_STORE* store) {
  if (store == nullptr) return -1;
  mvopenssl_X509_STORE_set_get_issuer(store, freshIssuer);
  mvopenssl_X509_STORE_set_lookup_certs(store, freshCerts);
  return 0;
}

}  // extern "C"
