// libmvopenssl_crypto.so: the system's OpenSSL 3 crypto library as libmvpki
// binds it, through one exported function that fills libmvpki's crypto table.
// Calls of the OpenSSL 1.0 era without an OpenSSL 3 form are wrappers here.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include <atomic>

#include "crypto_companion.h"
#include "pki/companion_users.h"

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
// recorded for FIPS_mode, and no FIPS provider is asked for. The process's
// own providers come first: loading one turns OpenSSL's fallback (the
// default provider, loaded by the first fetch) off, so once the last user
// unloaded ours, the process's other users of OpenSSL (a PKCS#11 module, a
// TLS link) would find no algorithm at all unless the fallback was loaded
// already.
int companion_crypto_init(int fips_mode, const char* /*lib_path*/) {
  const int result = g_users.start([] {
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) return false;
    OSSL_PROVIDER_do_all(
        nullptr, [](OSSL_PROVIDER*, void*) { return 1; }, nullptr);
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

namespace {

// One OpenSSL call on a context made from a key or by algorithm name, with
// the context freed afterwards.
EVP_PKEY_CTX* contextFor(EVP_PKEY* key, const char* name) {
  return key != nullptr ? EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr)
                        : EVP_PKEY_CTX_new_from_name(nullptr, name, nullptr);
}

}  // namespace

// DSA parameters of `bits` in the FIPS 186-2 form (q of 160 bits), as
// DSA_generate_parameters made them: a seed shorter than 20 bytes is
// ignored, a longer one cut to 20.
EVP_PKEY* companion_dsa_paramgen(int bits, const unsigned char* seed, int seed_length) {
  EVP_PKEY_CTX* ctx = contextFor(nullptr, "DSA");
  size_t pbits = bits > 0 ? static_cast<size_t>(bits) : 0;
  size_t qbits = 160;
  OSSL_PARAM params[5];
  int count = 0;
  params[count++] =
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_FFC_TYPE, const_cast<char*>("fips186_2"), 0);
  params[count++] = OSSL_PARAM_construct_size_t(OSSL_PKEY_PARAM_FFC_PBITS, &pbits);
  params[count++] = OSSL_PARAM_construct_size_t(OSSL_PKEY_PARAM_FFC_QBITS, &qbits);
  if (seed != nullptr && seed_length >= 20) {
    params[count++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_FFC_SEED,
                                                        const_cast<unsigned char*>(seed), 20);
  }
  params[count] = OSSL_PARAM_construct_end();
  EVP_PKEY* made = nullptr;
  if (ctx == nullptr || EVP_PKEY_paramgen_init(ctx) != 1 ||
      EVP_PKEY_CTX_set_params(ctx, params) != 1 || EVP_PKEY_paramgen(ctx, &made) != 1) {
    EVP_PKEY_free(made);
    made = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  return made;
}

// A "DSA" or "DH" key from its numbers: parameters alone when `pub` is
// null, else a public key. q may be null.
EVP_PKEY* companion_ffc_fromdata(const char* type, const BIGNUM* p, const BIGNUM* q,
                                 const BIGNUM* g, const BIGNUM* pub) {
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = contextFor(nullptr, type);
  EVP_PKEY* made = nullptr;
  const bool built =
      build != nullptr && OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_FFC_P, p) == 1 &&
      (q == nullptr || OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_FFC_Q, q) == 1) &&
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_FFC_G, g) == 1 &&
      (pub == nullptr || OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PUB_KEY, pub) == 1) &&
      (params = OSSL_PARAM_BLD_to_param(build)) != nullptr;
  if (!built || ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &made, pub == nullptr ? EVP_PKEY_KEY_PARAMETERS : EVP_PKEY_PUBLIC_KEY,
                        params) != 1) {
    EVP_PKEY_free(made);
    made = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  return made;
}

// A key pair on the parameters of `params` (DSA or DH). DSA parameters are
// taken as FIPS 186-2 ones, so that 512 to 1024 bits pass.
EVP_PKEY* companion_keygen_from(EVP_PKEY* params) {
  EVP_PKEY_CTX* ctx = contextFor(params, nullptr);
  EVP_PKEY* made = nullptr;
  OSSL_PARAM type[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_FFC_TYPE, const_cast<char*>("fips186_2"), 0),
      OSSL_PARAM_construct_end()};
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 ||
      (EVP_PKEY_is_a(params, "DSA") == 1 && EVP_PKEY_CTX_set_params(ctx, type) != 1) ||
      EVP_PKEY_keygen(ctx, &made) != 1) {
    EVP_PKEY_free(made);
    made = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  return made;
}

// RSA without a digest: operation 0 public encrypt, 1 public decrypt
// (verify-recover), 2 private encrypt (sign), 3 private decrypt; `padding`
// is OpenSSL's padding number. 1, or 0 / less when OpenSSL refuses.
int companion_rsa_raw(EVP_PKEY* key, int operation, int padding, const unsigned char* in,
                      size_t in_length, unsigned char* out, size_t* out_length) {
  EVP_PKEY_CTX* ctx = contextFor(key, nullptr);
  int result = 0;
  if (ctx != nullptr) {
    switch (operation) {
      case 0:
        result = EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) > 0
                     ? EVP_PKEY_encrypt(ctx, out, out_length, in, in_length)
                     : 0;
        break;
      case 1:
        result =
            EVP_PKEY_verify_recover_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) > 0
                ? EVP_PKEY_verify_recover(ctx, out, out_length, in, in_length)
                : 0;
        break;
      case 2:
        result = EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) > 0
                     ? EVP_PKEY_sign(ctx, out, out_length, in, in_length)
                     : 0;
        break;
      default:
        result = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) > 0
                     ? EVP_PKEY_decrypt(ctx, out, out_length, in, in_length)
                     : 0;
        break;
    }
  }
  EVP_PKEY_CTX_free(ctx);
  return result;
}

// Diffie-Hellman parameters with a safe prime of `prime_length` bits.
EVP_PKEY* companion_dh_paramgen(int prime_length, int generator) {
  EVP_PKEY_CTX* ctx = contextFor(nullptr, "DH");
  EVP_PKEY* made = nullptr;
  if (ctx == nullptr || EVP_PKEY_paramgen_init(ctx) != 1 ||
      EVP_PKEY_CTX_set_dh_paramgen_prime_len(ctx, prime_length) != 1 ||
      EVP_PKEY_CTX_set_dh_paramgen_generator(ctx, generator) != 1 ||
      EVP_PKEY_paramgen(ctx, &made) != 1) {
    EVP_PKEY_free(made);
    made = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  return made;
}

// The MODP group of an IKE group number with generator 2: 1 and 2 of RFC
// 2409, 5 and 14 to 18 of RFC 3526; null for another number.
EVP_PKEY* companion_dh_modp(int group) {
  BIGNUM* (*prime)(BIGNUM*) = nullptr;
  switch (group) {
    case 1:
      prime = BN_get_rfc2409_prime_768;
      break;
    case 2:
      prime = BN_get_rfc2409_prime_1024;
      break;
    case 5:
      prime = BN_get_rfc3526_prime_1536;
      break;
    case 14:
      prime = BN_get_rfc3526_prime_2048;
      break;
    case 15:
      prime = BN_get_rfc3526_prime_3072;
      break;
    case 16:
      prime = BN_get_rfc3526_prime_4096;
      break;
    case 17:
      prime = BN_get_rfc3526_prime_6144;
      break;
    case 18:
      prime = BN_get_rfc3526_prime_8192;
      break;
    default:
      return nullptr;
  }
  BIGNUM* p = prime(nullptr);
  BIGNUM* g = BN_new();
  EVP_PKEY* made = p != nullptr && g != nullptr && BN_set_word(g, 2) == 1
                       ? companion_ffc_fromdata("DH", p, nullptr, g, nullptr)
                       : nullptr;
  BN_free(g);
  BN_free(p);
  return made;
}

// The shared secret of `key` and `peer` without padding (leading zero bytes
// dropped), after OpenSSL's check of the peer's value.
int companion_dh_derive(EVP_PKEY* key, EVP_PKEY* peer, unsigned char* out, size_t* out_length) {
  EVP_PKEY_CTX* ctx = contextFor(key, nullptr);
  const int result = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                             EVP_PKEY_CTX_set_dh_pad(ctx, 0) == 1 &&
                             EVP_PKEY_derive_set_peer(ctx, peer) == 1
                         ? EVP_PKEY_derive(ctx, out, out_length)
                         : 0;
  EVP_PKEY_CTX_free(ctx);
  return result;
}
