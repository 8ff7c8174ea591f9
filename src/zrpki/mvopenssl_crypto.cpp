// libmvopenssl_crypto.so: the system's OpenSSL 3 crypto library as libmvpki
// binds it, through one exported function that fills libmvpki's crypto table.
// Calls of the OpenSSL 1.0 era without an OpenSSL 3 form are wrappers here.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include <atomic>

#include "crypto_companion.h"
#include "src/zrpki/companion_users.h"

namespace {

zrpki_companion::Users g_users;
// Set up by the first user and torn down by the last, under g_users' lock.
OSSL_PROVIDER* g_defaultProvider = nullptr;
OSSL_PROVIDER* g_legacyProvider = nullptr;
std::atomic<int> g_fipsMode{0};

void unloadProviders() {
  if (g_legacyProvider != nullptr) OSSL_PROVIDER_unload(g_legacyProvider);
  if (g_defaultProvider != nullptr) OSSL_PROVIDER_unload(g_defaultProvider);
  g_legacyProvider = g_defaultProvider = nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int mvopenssl_cryptolib_get_interface(
    int /*version*/, void** table) {
  if (table == nullptr) return -1;
  zrpki_companion::fillCryptoTable(table);
  return 0;
}

// The first user loads the default and the legacy provider (DES, RC4 and
// RC2 live in the latter). The FIPS mode is the library's own policy: it is
// recorded for FIPS_mode, and no FIPS provider is asked for.
int companion_crypto_init(int fips_mode, const char* /*lib_path*/) {
  const int result = g_users.start([] {
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) return false;
    g_defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
    g_legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
    if (g_defaultProvider != nullptr && g_legacyProvider != nullptr) return true;
    unloadProviders();
    return false;
  });
  if (result == 1) g_fipsMode.store(fips_mode);
  return result;
}

// 1 when the last user has gone.
int companion_crypto_cleanup() { return g_users.stop(unloadProviders); }

int companion_fips_mode() { return g_fipsMode.load(); }

// OpenSSL 3 keeps per-thread state of the calling thread only.
void companion_thread_stop(const void* /*thread_id*/) { OPENSSL_thread_stop(); }
void companion_thread_stop_pid(unsigned long /*pid*/) { OPENSSL_thread_stop(); }

// OpenSSL 1.0's number of locks: OpenSSL 3 locks itself, and libmvpki's lock
// array keeps the numbers of that era (39 and 40 the FIPS locks).
int companion_num_locks() { return 41; }

void companion_add_all_algorithms() {
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

// An HMAC context; the MAC itself is fetched once per context.
EVP_MAC_CTX* companion_mac_ctx_new_hmac() {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  if (mac == nullptr) return nullptr;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);  // the context keeps its own reference
  return ctx;
}

// Starts an HMAC with the key and the digest of that name.
int companion_mac_init_digest(EVP_MAC_CTX* ctx, const unsigned char* key, size_t key_length,
                              const char* digest) {
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end()};
  return EVP_MAC_init(ctx, key, key_length, params);
}

// An RSA key pair of `bits` with the public exponent `exponent`.
EVP_PKEY* companion_rsa_keygen(int bits, unsigned long exponent) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  BIGNUM* e = BN_new();
  EVP_PKEY* key = nullptr;
  if (ctx == nullptr || e == nullptr || BN_set_word(e, exponent) != 1 ||
      EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  BN_free(e);
  EVP_PKEY_CTX_free(ctx);
  return key;
}

// A random DES key with odd parity (8 bytes); 1, or 0 when it fails.
int companion_des_random_key(unsigned char* key) {
  return DES_random_key(reinterpret_cast<DES_cblock*>(key));
}
