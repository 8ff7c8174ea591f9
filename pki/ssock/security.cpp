// The security policy: its setters (refused once the TLS context exists),
// getters, and the building of the shared TLS context. Every context runs
// at security level 2 whatever the system's configuration, so the default
// cipher list's anonymous and weak suites never run.
#include "pki/ssock/security.h"

#include <cstring>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/cert/cert.h"
#include "pki/certdb/certdb.h"
#include "pki/crypto/crypto_module.h"
#include "pki/crypto/key.h"
#include "pki/verify/verify.h"
#include "ssl_thunks.h"

extern "C" const char zrpki_security_default_ciphers[] =
    "kEDH:ALL:!ADH:!DES:!LOW:!EXPORT40:+SSLv2:@STRENGTH";

namespace {

// What the context is built with for the default list. Its "kEDH" first
// asks for ephemeral Diffie-Hellman; OpenSSL 3 names only the finite-field
// kind so, and a TLS 1.2 client offering those first gets them from a
// server that follows the client's order, at a third of the handshake rate
// of the elliptic-curve kind. Same suites, elliptic-curve ephemeral first
// ("+ALL": without the null-encryption ones that "kEECDH" alone would add).
constexpr char kDefaultCiphersApplied[] =
    "kEECDH+ALL:kEDH:ALL:!ADH:!DES:!LOW:!EXPORT40:+SSLv2:@STRENGTH";

const char* appliedCiphers(const char* ciphers) {
  return std::strcmp(ciphers, zrpki_security_default_ciphers) == 0 ? kDefaultCiphersApplied
                                                                   : ciphers;
}

}  // namespace

struct Zrpki_Security {
  int64_t references;
  void* lock;
  SSL_CTX* context;
  int32_t protocol;
  char* ciphers;
  Zrpki_Key* key;
  Zrpki_Cert* cert;
  Zrpki_CertDB* chain;
  Zrpki_Trust* trust;
  int32_t peerAuth;
  int32_t options;
};

namespace {

using zrpki::kModSsock;

constexpr int kErrInUse = 6;
constexpr long kAlwaysModes =
    SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_AUTO_RETRY;

bool invalid(int version, const void* a, const void* b = "") {
  if (a != nullptr && b != nullptr) return false;
  ZRPKI_PUSH(version, kModSsock, zrpki::kErrParameter, "invalid parameter");
  return true;
}

class Locked {
 public:
  Locked(int version, Zrpki_Security* policy) : version_(version), policy_(policy) {
    zrpkiex_mutex_lock(version_, &policy_->lock);
  }
  ~Locked() { zrpkiex_mutex_unlock(version_, &policy_->lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  int version_;
  Zrpki_Security* policy_;
};

// Runs `change` under the lock unless the context exists. 0 or -1.
template <typename Change>
int modify(int version, Zrpki_Security* policy, Change change) {
  if (invalid(version, policy)) return -1;
  Locked locked(version, policy);
  if (policy->context != nullptr) {
    ZRPKI_PUSH(version, kModSsock, kErrInUse, "cannot modify, socket security is in use");
    return -1;
  }
  return change();
}

void freePolicy(int version, Zrpki_Security* policy) {
  zrpkiex_key_release(version, policy->key);
  zrpkiex_cert_release(version, policy->cert);
  zrpkiex_certdb_release(version, policy->chain);
  zrpkiex_trust_release(version, policy->trust);
  if (policy->context != nullptr) mvopenssl_SSL_CTX_free(policy->context);
  zrpki_mem_free(version, policy->ciphers);
  if (policy->lock != nullptr) zrpkiex_mutex_destroy(version, &policy->lock);
  zrpki_mem_free(version, policy);
}

int verifyModeOf(int peerAuth) {
  switch (peerAuth) {
    case 1:
      return SSL_VERIFY_NONE;
    case 2:
      return SSL_VERIFY_PEER;
    case 3:
      return SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE;
    case 5:
      return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE;
    default:
      return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  }
}

// The protocol versions of a selector: 1 TLS 1.2 or 1.3, 4 TLS 1.2 only, 5
// TLS 1.2 and 1.3. false for the refused and unknown selectors.
bool versionsOf(int version, int selector, long* lowest, long* highest) {
  switch (selector) {
    case 1:
    case 5:
      *lowest = TLS1_2_VERSION;
      *highest = TLS1_3_VERSION;
      return true;
    case 4:
      *lowest = *highest = TLS1_2_VERSION;
      return true;
    case 2:
    case 3:
      ZRPKI_PUSHF(version, kModSsock, zrpki::kErrUnderlying,
                  "protocol selector %d (SSLv3 or TLS 1.0) is not supported", selector);
      return false;
    default:
      return false;
  }
}

// The own certificate, its key and the chain. false on any failure.
bool installIdentity(int version, const Zrpki_Security* policy, SSL_CTX* context) {
  if (policy->key == nullptr && policy->cert == nullptr) return true;
  if (policy->key == nullptr || policy->cert == nullptr) return false;
  X509* x509 = nullptr;
  if (zrpki_cert_get_x509(version, policy->cert, &x509) != 0) return false;
  const bool used = mvopenssl_SSL_CTX_use_certificate(context, x509) == 1;
  mvopenssl_X509_free(x509);
  if (!used) return false;
  EVP_PKEY* pkey = nullptr;
  const bool keyed = zrpki_key_get_evp_pkey(version, policy->key, &pkey) == 0 &&
                     mvopenssl_SSL_CTX_use_PrivateKey(context, pkey) == 1;
  mvopenssl_EVP_PKEY_free(pkey);
  if (!keyed) return false;
  if (policy->chain == nullptr) return true;
  Zrpki_Iterator* items = nullptr;
  if (zrpkiex_certdb_items(version, policy->chain, &items) != 0) return false;
  Zrpki_Cert* cert = nullptr;
  int next = 0;
  bool ok = true;
  while (ok && (next = zrpkiex_cert_iter_next(version, items, &cert)) == 1) {
    X509* extra = nullptr;
    ok = zrpki_cert_get_x509(version, cert, &extra) == 0;
    zrpkiex_cert_release(version, cert);
    // The context keeps the reference on success.
    if (ok && mvopenssl_SSL_CTX_ctrl(context, SSL_CTRL_EXTRA_CHAIN_CERT, 0, extra) != 1) {
      mvopenssl_X509_free(extra);
      ok = false;
    }
  }
  zrpkiex_cert_iter_release(version, items);
  return ok && next == 0;
}

SSL_CTX* build(int version, const Zrpki_Security* policy, long mode) {
  long lowest = 0, highest = 0;
  if (!versionsOf(version, policy->protocol, &lowest, &highest)) return nullptr;
  SSL_CTX* context = mvopenssl_SSL_CTX_new(mvopenssl_TLS_method());
  if (context == nullptr) return nullptr;
  mvopenssl_SSL_CTX_set_security_level(context, 2);
  bool ok =
      mvopenssl_SSL_CTX_ctrl(context, SSL_CTRL_SET_MIN_PROTO_VERSION, lowest, nullptr) == 1 &&
      mvopenssl_SSL_CTX_ctrl(context, SSL_CTRL_SET_MAX_PROTO_VERSION, highest, nullptr) == 1 &&
      mvopenssl_SSL_CTX_ctrl(context, SSL_CTRL_SET_DH_AUTO, 1, nullptr) == 1;
  if (ok && policy->options != 0) {
    mvopenssl_SSL_CTX_set_options(context, static_cast<uint32_t>(policy->options));
  }
  if (ok) mvopenssl_SSL_CTX_ctrl(context, SSL_CTRL_MODE, mode | kAlwaysModes, nullptr);
  ok = ok && (policy->ciphers == nullptr ||
              mvopenssl_SSL_CTX_set_cipher_list(context, appliedCiphers(policy->ciphers)) == 1);
  ok = ok && installIdentity(version, policy, context);
  if (ok) mvopenssl_SSL_CTX_set_verify(context, verifyModeOf(policy->peerAuth), nullptr);
  ok = ok &&
       (policy->trust == nullptr || zrpki_ssl_attach_trust(version, policy->trust, context) == 0);
  if (ok) return context;
  mvopenssl_SSL_CTX_free(context);
  return nullptr;
}

template <typename T>
int getRef(int version, Zrpki_Security* policy, T* stored, T** out, void (*addref)(int, T*)) {
  if (invalid(version, policy, out)) return -1;
  if (stored != nullptr) addref(version, stored);
  *out = stored;
  return 0;
}

template <typename T>
int setRef(int version, Zrpki_Security* policy, T* Zrpki_Security::*field, T* value,
           void (*addref)(int, T*), void (*release)(int, T*)) {
  return modify(version, policy, [&] {
    if (value != nullptr) addref(version, value);
    release(version, policy->*field);
    policy->*field = value;
    return 0;
  });
}

}  // namespace

extern "C" {

int zrpkiex_create_security(int version, Zrpki_Security** policy) {
  zrpki::Trace trace("zrpkiex_create_security", kModSsock, version, policy);
  if (invalid(version, policy)) return trace.ret(-1);
  *policy = nullptr;
  auto* made = static_cast<Zrpki_Security*>(zrpki_mem_alloc(version, sizeof(Zrpki_Security)));
  if (made == nullptr) {
    ZRPKI_PUSH(version, kModSsock, zrpki::kErrMemory, "allocating security policy memory");
    return trace.ret(-1);
  }
  *made = Zrpki_Security{};
  if (zrpkiex_mutex_init(version, &made->lock) != 0) {
    made->lock = nullptr;
    freePolicy(version, made);
    return trace.ret(-1);
  }
  made->references = 1;
  const int fips = zrpki_libcrypto_fips_mode();
  made->protocol = fips == 1 || fips == 2 ? 5 : 1;
  made->peerAuth = 4;
  made->ciphers = zrpki_mem_strdup(version, zrpki_security_default_ciphers);
  if (made->ciphers == nullptr) {
    ZRPKI_PUSH(version, kModSsock, zrpki::kErrMemory, "adding default ciphers");
    freePolicy(version, made);
    return trace.ret(-1);
  }
  *policy = made;
  return trace.ret(0);
}

void zrpkiex_security_addref(int version, Zrpki_Security* policy) {
  zrpki::Trace trace("zrpkiex_security_addref", kModSsock, version, policy);
  if (policy != nullptr) zrpkiex_atomic_inc(version, &policy->references);
  trace.retVoid();
}

void zrpkiex_security_release(int version, Zrpki_Security* policy) {
  zrpki::Trace trace("zrpkiex_security_release", kModSsock, version, policy);
  if (policy != nullptr && zrpkiex_atomic_dec(version, &policy->references) == 0) {
    freePolicy(version, policy);
  }
  trace.retVoid();
}

int zrpkiex_security_set_protocol(int version, Zrpki_Security* policy, int selector) {
  zrpki::Trace trace("zrpkiex_security_set_protocol", kModSsock, version, policy, selector);
  return trace.ret(modify(version, policy, [&] {
    policy->protocol = selector;
    return 0;
  }));
}

int zrpkiex_security_get_protocol(int version, Zrpki_Security* policy, int* selector) {
  zrpki::Trace trace("zrpkiex_security_get_protocol", kModSsock, version, policy, selector);
  if (invalid(version, policy, selector)) return trace.ret(-1);
  *selector = policy->protocol;
  return trace.ret(0);
}

int zrpkiex_security_set_peer_auth(int version, Zrpki_Security* policy, int mode) {
  zrpki::Trace trace("zrpkiex_security_set_peer_auth", kModSsock, version, policy, mode);
  return trace.ret(modify(version, policy, [&] {
    policy->peerAuth = mode;
    return 0;
  }));
}

int zrpkiex_security_get_peer_auth(int version, Zrpki_Security* policy, int* mode) {
  zrpki::Trace trace("zrpkiex_security_get_peer_auth", kModSsock, version, policy, mode);
  if (invalid(version, policy, mode)) return trace.ret(-1);
  *mode = policy->peerAuth;
  return trace.ret(0);
}

int zrpkiex_security_set_options(int version, Zrpki_Security* policy, int options) {
  zrpki::Trace trace("zrpkiex_security_set_options", kModSsock, version, policy, options);
  if (policy != nullptr && policy->protocol != 1) {
    ZRPKI_PUSH(version, kModSsock, zrpki::kErrParameter, "invalid parameter");
    return trace.ret(-1);
  }
  return trace.ret(modify(version, policy, [&] {
    policy->options |= options;
    return 0;
  }));
}

int zrpkiex_security_get_options(int version, Zrpki_Security* policy, int* options) {
  zrpki::Trace trace("zrpkiex_security_get_options", kModSsock, version, policy, options);
  if (policy == nullptr || options == nullptr) return trace.ret(-1);
  *options = policy->options;
  return trace.ret(0);
}

int zrpkiex_security_set_ciphers(int version, Zrpki_Security* policy, const char* ciphers) {
  return modify(version, policy, [&] {
    char* copy = ciphers != nullptr ? zrpki_mem_strdup(version, ciphers) : nullptr;
    if (copy == nullptr) {
      ZRPKI_PUSH(version, kModSsock, zrpki::kErrMemory, "cannot set ciphers");
      return -1;
    }
    zrpki_mem_free(version, policy->ciphers);
    policy->ciphers = copy;
    return 0;
  });
}

int zrpkiex_security_get_ciphers(int version, Zrpki_Security* policy, char** ciphers) {
  if (invalid(version, policy, ciphers)) return -1;
  *ciphers = policy->ciphers != nullptr ? zrpki_mem_strdup(version, policy->ciphers) : nullptr;
  return *ciphers != nullptr ? 0 : -1;
}

int zrpkiex_security_set_ident_key(int version, Zrpki_Security* policy, Zrpki_Key* key) {
  zrpki::Trace trace("zrpkiex_security_set_ident_key", kModSsock, version, policy, key);
  return trace.ret(
      setRef(version, policy, &Zrpki_Security::key, key, zrpkiex_key_addref, zrpkiex_key_release));
}

int zrpkiex_security_get_ident_key(int version, Zrpki_Security* policy, Zrpki_Key** key) {
  zrpki::Trace trace("zrpkiex_security_get_ident_key", kModSsock, version, policy, key);
  return trace.ret(
      getRef(version, policy, policy != nullptr ? policy->key : nullptr, key, zrpkiex_key_addref));
}

int zrpkiex_security_set_ident_cert(int version, Zrpki_Security* policy, Zrpki_Cert* cert) {
  zrpki::Trace trace("zrpkiex_security_set_ident_cert", kModSsock, version, policy, cert);
  return trace.ret(setRef(version, policy, &Zrpki_Security::cert, cert, zrpkiex_cert_addref,
                          zrpkiex_cert_release));
}

int zrpkiex_security_get_ident_cert(int version, Zrpki_Security* policy, Zrpki_Cert** cert) {
  zrpki::Trace trace("zrpkiex_security_get_ident_cert", kModSsock, version, policy, cert);
  return trace.ret(getRef(version, policy, policy != nullptr ? policy->cert : nullptr, cert,
                          zrpkiex_cert_addref));
}

int zrpkiex_security_set_idnt_chain(int version, Zrpki_Security* policy, Zrpki_CertDB* chain) {
  zrpki::Trace trace("zrpkiex_security_set_idnt_chain", kModSsock, version, policy, chain);
  return trace.ret(setRef(version, policy, &Zrpki_Security::chain, chain, zrpkiex_certdb_addref,
                          zrpkiex_certdb_release));
}

int zrpkiex_security_get_idnt_chain(int version, Zrpki_Security* policy, Zrpki_CertDB** chain) {
  zrpki::Trace trace("zrpkiex_security_get_idnt_chain", kModSsock, version, policy, chain);
  return trace.ret(getRef(version, policy, policy != nullptr ? policy->chain : nullptr, chain,
                          zrpkiex_certdb_addref));
}

int zrpkiex_security_set_trust_pol(int version, Zrpki_Security* policy, Zrpki_Trust* trust) {
  zrpki::Trace trace("zrpkiex_security_set_trust_pol", kModSsock, version, policy, trust);
  return trace.ret(setRef(version, policy, &Zrpki_Security::trust, trust, zrpkiex_trust_addref,
                          zrpkiex_trust_release));
}

int zrpkiex_security_get_trust_pol(int version, Zrpki_Security* policy, Zrpki_Trust** trust) {
  zrpki::Trace trace("zrpkiex_security_get_trust_pol", kModSsock, version, policy, trust);
  return trace.ret(getRef(version, policy, policy != nullptr ? policy->trust : nullptr, trust,
                          zrpkiex_trust_addref));
}

int zrpki_security_get_context(int version, Zrpki_Security* policy, long mode, SSL_CTX** context) {
  if (invalid(version, policy, context)) return -1;
  Locked locked(version, policy);
  if (policy->context == nullptr) policy->context = build(version, policy, mode);
  if (policy->context == nullptr) {
    *context = nullptr;
    ZRPKI_PUSH(version, kModSsock, zrpki::kErrUnderlying, "creating OpenSSL SSL_CTX");
    return -1;
  }
  mvopenssl_SSL_CTX_up_ref(policy->context);
  *context = policy->context;
  return 0;
}

}  // extern "C"
