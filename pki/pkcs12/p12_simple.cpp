// One-call PKCS#12: a certificate, its private key and an optional chain
// packed under a password, and a PKCS#12 taken apart into certificate, key,
// chain and friendly name.
#include <cstring>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/cert/cert.h"
#include "pki/certdb/certdb.h"
#include "pki/crypto/crypto_module.h"
#include "pki/crypto/key.h"
#include "pki/pkcs12/pkcs12.h"

namespace {

using zrpki::kModPkcs12;
using zrpki::p12Fail;

// Choice codes of the caller and the encryption they stand for.
struct Choice {
  int code;
  int nid;
};
// The default (0) is triple DES: the weaker 40-bit RC2 of older defaults
// is read by current OpenSSL only with its legacy provider.
constexpr Choice kChoices[] = {{0, NID_pbe_WithSHA1And3_Key_TripleDES_CBC},
                               {1, NID_pbe_WithSHA1And128BitRC4},
                               {2, NID_pbe_WithSHA1And40BitRC4},
                               {4, NID_pbe_WithSHA1And3_Key_TripleDES_CBC},
                               {8, NID_pbe_WithSHA1And2_Key_TripleDES_CBC},
                               {16, NID_pbe_WithSHA1And128BitRC2_CBC},
                               {32, NID_pbe_WithSHA1And40BitRC2_CBC},
                               {-1, -1}};

bool choiceNid(int code, int* nid) {
  for (const Choice& choice : kChoices) {
    if (choice.code == code) {
      *nid = choice.nid;
      return true;
    }
  }
  return false;
}

void freeX509Stack(STACK_OF(X509) * stack) {
  if (stack == nullptr) return;
  auto* list = reinterpret_cast<OPENSSL_STACK*>(stack);
  while (void* one = mvopenssl_OPENSSL_sk_pop(list)) mvopenssl_X509_free(static_cast<X509*>(one));
  mvopenssl_OPENSSL_sk_free(list);
}

// The subject's common name as its one-line form shows it: after the first
// "CN=" up to the next comma; the whole form without one. Null when the
// form cannot be had; freed with CRYPTO_free.
char* nameFromSubject(X509* x509) {
  char* oneline = mvopenssl_X509_NAME_oneline(mvopenssl_X509_get_subject_name(x509), nullptr, 0);
  if (oneline == nullptr) return nullptr;
  const char* start = std::strstr(oneline, "CN=");
  if (start == nullptr) return oneline;
  start += 3;
  const char* comma = std::strchr(start, ',');
  const size_t length = comma != nullptr ? static_cast<size_t>(comma - start) : std::strlen(start);
  std::memmove(oneline, start, length);
  oneline[length] = '\0';
  return oneline;
}

int createSimple(int version, const char* password, const char* name, Zrpki_Cert* cert,
                 Zrpki_Key* key, Zrpki_CertDB* chain, Zrpki_Pkcs12** p12, int keyNid, int certNid) {
  X509* x509 = nullptr;
  EVP_PKEY* pkey = nullptr;
  STACK_OF(X509)* stack = nullptr;
  char* derived = nullptr;
  int result = -1;
  if (zrpki_cert_get_x509(version, cert, &x509) != 0 ||
      zrpki_key_get_evp_pkey(version, key, &pkey) != 0) {
    // The service pushed its own entry.
  } else if (chain != nullptr && zrpki_certdb_to_x509_stack(version, chain, &stack) != 0) {
    p12Fail(version, zrpki::kErrUnderlying, "certdb to stack of x509");
  } else {
    if (name == nullptr) {
      derived = nameFromSubject(x509);
      name = derived != nullptr ? derived : "";
    }
    // No MAC from OpenSSL (its default digest varies between versions): the
    // module's own, SHA-1, follows.
    const char* used = password != nullptr ? password : "";
    PKCS12* made = mvopenssl_PKCS12_create(used, name, pkey, x509, stack, keyNid, certNid,
                                           zrpki::kP12Iterations, -1, 0);
    if (made != nullptr && zrpki::setP12Mac(made, used) != 0) {
      mvopenssl_PKCS12_free(made);
      made = nullptr;
    }
    if (made == nullptr) {
      mvopenssl_ERR_clear_error();
      p12Fail(version, zrpki::kErrUnderlying, "building pkcs12 object");
    } else {
      result = zrpki_p12_from_pkcs12(version, made, used, p12);
      mvopenssl_PKCS12_free(made);
    }
  }
  if (derived != nullptr) mvopenssl_CRYPTO_free(derived, __FILE_NAME__, __LINE__);
  freeX509Stack(stack);
  mvopenssl_EVP_PKEY_free(pkey);
  mvopenssl_X509_free(x509);
  return result;
}

}  // namespace

extern "C" {

int zrpkiex_create_simple_p12_2_ext(int version, const char* password, const char* name,
                                    Zrpki_Cert* cert, Zrpki_Key* key, Zrpki_CertDB* chain,
                                    Zrpki_Pkcs12** p12, int key_pbe, int cert_pbe) {
  zrpki::Trace trace("zrpkiex_create_simple_p12_2_ext", kModPkcs12, version,
                     zrpki::Secret{password}, zrpki::Text{name}, cert, key, chain, p12, key_pbe,
                     cert_pbe);
  if (p12 == nullptr) return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL p12"));
  *p12 = nullptr;
  if (cert == nullptr) return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL certificate"));
  if (key == nullptr) return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL private key"));
  int keyNid = 0;
  int certNid = 0;
  if (!choiceNid(key_pbe, &keyNid) || !choiceNid(cert_pbe, &certNid))
    return trace.ret(p12Fail(version, zrpki::kErrParameter, "Non valid PBE algorithm"));
  return trace.ret(createSimple(version, password, name, cert, key, chain, p12, keyNid, certNid));
}

int zrpkiex_create_simple_p12_2(int version, const char* password, const char* name,
                                Zrpki_Cert* cert, Zrpki_Key* key, Zrpki_CertDB* chain,
                                Zrpki_Pkcs12** p12) {
  zrpki::Trace trace("zrpkiex_create_simple_p12_2", kModPkcs12, version, zrpki::Secret{password},
                     zrpki::Text{name}, cert, key, chain, p12);
  // The defaults are triple DES for both, FIPS mode or not.
  return trace.ret(
      zrpkiex_create_simple_p12_2_ext(version, password, name, cert, key, chain, p12, 0, 0));
}

int zrpkiex_create_simple_p12(int version, const char* password, Zrpki_Cert* cert, Zrpki_Key* key,
                              Zrpki_CertDB* chain, Zrpki_Pkcs12** p12) {
  zrpki::Trace trace("zrpkiex_create_simple_p12", kModPkcs12, version, zrpki::Secret{password},
                     cert, key, chain, p12);
  return trace.ret(zrpkiex_create_simple_p12_2(version, password, nullptr, cert, key, chain, p12));
}

int zrpkiex_p12_simple_extract_2(int version, Zrpki_Pkcs12* p12, const char* password,
                                 Zrpki_Cert** cert, Zrpki_Key** key, Zrpki_CertDB** chain,
                                 char** name, int* name_length) {
  zrpki::Trace trace("zrpkiex_p12_simple_extract_2", kModPkcs12, version, p12,
                     zrpki::Secret{password}, cert, key, chain, name, name_length);
  const bool wantName = name != nullptr && name_length != nullptr;
  if (cert != nullptr) *cert = nullptr;
  if (key != nullptr) *key = nullptr;
  if (wantName) {
    *name = nullptr;
    *name_length = 0;
  }
  if (p12 == nullptr || p12->p12 == nullptr)
    return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL pkcs12 object"));
  EVP_PKEY* pkey = nullptr;
  X509* x509 = nullptr;
  STACK_OF(X509)* stack = nullptr;
  if (mvopenssl_PKCS12_parse(p12->p12, password, &pkey, &x509, &stack) != 1) {
    mvopenssl_ERR_clear_error();
    return trace.ret(p12Fail(version, zrpki::kErrUnderlying, "parsing pkcs12 object"));
  }
  Zrpki_CertDB* madeChain = nullptr;
  bool failed = false;
  if (cert != nullptr && x509 != nullptr && zrpki_cert_from_x509(version, x509, cert) != 0) {
    failed = p12Fail(version, zrpki::kErrUnderlying, "extracting pkcs12 certificate") != 0;
  }
  if (!failed && key != nullptr && pkey != nullptr &&
      zrpki_key_from_evp_pkey(version, pkey, key) != 0) {
    failed = p12Fail(version, zrpki::kErrUnderlying, "extracting pkcs12 private key") != 0;
  }
  if (!failed && chain != nullptr) {
    if (*chain != nullptr) {
      failed = p12Fail(version, zrpki::kErrParameter, "Cannot add to an existing certdb") != 0;
    } else if (stack != nullptr &&
               mvopenssl_OPENSSL_sk_num(reinterpret_cast<OPENSSL_STACK*>(stack)) > 0) {
      failed = zrpkiex_create_certdb(version, &madeChain) != 0 ||
               zrpki_certdb_add_x509_stack(version, madeChain, stack) != 0;
    }
  }
  if (!failed && wantName && x509 != nullptr) {
    int length = 0;
    const unsigned char* alias = mvopenssl_X509_alias_get0(x509, &length);
    if (alias != nullptr && length > 0) {
      *name = zrpki::copySecret(version, reinterpret_cast<const char*>(alias), length);
      if (*name == nullptr) {
        failed = p12Fail(version, zrpki::kErrMemory, "Allocating buffer for friendly name") != 0;
      } else {
        *name_length = length;
      }
    }
  }
  freeX509Stack(stack);
  mvopenssl_X509_free(x509);
  mvopenssl_EVP_PKEY_free(pkey);
  if (failed) {
    if (cert != nullptr) {
      zrpkiex_cert_release(version, *cert);
      *cert = nullptr;
    }
    if (key != nullptr) {
      zrpkiex_key_release(version, *key);
      *key = nullptr;
    }
    zrpkiex_certdb_release(version, madeChain);
    if (wantName) {
      zrpki_mem_free(version, *name);
      *name = nullptr;
      *name_length = 0;
    }
    return trace.ret(-1);
  }
  if (chain != nullptr && madeChain != nullptr) *chain = madeChain;
  return trace.ret(0);
}

int zrpkiex_p12_simple_extract(int version, Zrpki_Pkcs12* p12, const char* password,
                               Zrpki_Cert** cert, Zrpki_Key** key, Zrpki_CertDB** chain) {
  zrpki::Trace trace("zrpkiex_p12_simple_extract", kModPkcs12, version, p12,
                     zrpki::Secret{password}, cert, key, chain);
  return trace.ret(
      zrpkiex_p12_simple_extract_2(version, p12, password, cert, key, chain, nullptr, nullptr));
}

}  // extern "C"
