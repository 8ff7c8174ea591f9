// Diffie-Hellman key agreement: a state holds the group's parameters
// (generated, a MODP group or imported as DER) and, after the first public
// value, the own key pair, from which the secrets with any number of peers
// are derived.
#include <openssl/err.h>

#include <cstring>

#include "crypto_thunks.h"
#include "pki/base/trace.h"
#include "pki/crypto/crypto_module.h"
#include "pki/crypto/dh.h"
#include "pki/crypto/key.h"

extern "C" {
struct Zrpki_DHState {
  EVP_PKEY* params;  // p and g (and q when the DER gave one)
  EVP_PKEY* key;     // the own pair, made by the first public value
  DH* method;        // null, or the DH object whose method holds the own pair
};
}  // extern "C"

namespace {

using zrpki::kModCrypto;

constexpr int kBadGeneratorReason = 101;  // OpenSSL's DH_R_BAD_GENERATOR
constexpr const char* kNullPointer = "at least one pointer parameter was NULL";

int dhFail(int version, int code, const char* message) {
  ZRPKI_PUSH(version, kModCrypto, code, message);
  return -1;
}

void replaceParams(Zrpki_DHState* state, EVP_PKEY* params) {
  mvopenssl_EVP_PKEY_free(state->key);
  mvopenssl_EVP_PKEY_free(state->params);
  state->key = nullptr;
  state->params = params;
}

// New parameters, or the failure told by OpenSSL's oldest entry; OpenSSL's
// queue is emptied (its providers add entries above the reason).
int takeParams(int version, Zrpki_DHState* state, EVP_PKEY* made) {
  if (made != nullptr) {
    replaceParams(state, made);
    return 0;
  }
  const unsigned long oldest = mvopenssl_ERR_peek_error();
  mvopenssl_ERR_clear_error();
  if (ERR_GET_REASON(oldest) == kBadGeneratorReason) {
    return dhFail(version, zrpki::kCryptoDhGenerator, "Bad generator value");
  }
  return dhFail(version, zrpki::kErrData, "DH state initialization failure");
}

// The peer's public value as a key on the state's parameters.
EVP_PKEY* peerKey(EVP_PKEY* params, const unsigned char* bytes, int length) {
  BIGNUM* numbers[4] = {};
  const char* const names[3] = {"p", "q", "g"};
  for (int i = 0; i < 3; ++i) mvopenssl_EVP_PKEY_get_bn_param(params, names[i], &numbers[i]);
  numbers[3] = mvopenssl_BN_bin2bn(bytes, length, nullptr);
  EVP_PKEY* peer =
      numbers[0] != nullptr && numbers[2] != nullptr && numbers[3] != nullptr
          ? mvopenssl_EVP_PKEY_fromdata_ffc("DH", numbers[0], numbers[1], numbers[2], numbers[3])
          : nullptr;
  for (BIGNUM* number : numbers) mvopenssl_BN_free(number);
  return peer;
}

// The state's p, q and g handed to its DH object, when it has parameters.
bool methodParams(Zrpki_DHState* state) {
  if (state->params == nullptr) return false;
  BIGNUM* numbers[3] = {};
  const char* const names[3] = {"p", "q", "g"};
  for (int i = 0; i < 3; ++i) mvopenssl_EVP_PKEY_get_bn_param(state->params, names[i], &numbers[i]);
  if (numbers[0] != nullptr && numbers[2] != nullptr &&
      mvopenssl_DH_set0_pqg(state->method, numbers[0], numbers[1], numbers[2]) == 1) {
    return true;
  }
  for (BIGNUM* number : numbers) mvopenssl_BN_free(number);
  return false;
}

// The public value through the DH object's method: a new pair each time.
bool methodPubval(Zrpki_DHState* state, BIGNUM** value) {
  const BIGNUM* pub = nullptr;
  if (methodParams(state) && mvopenssl_DH_generate_key(state->method) == 1) {
    pub = mvopenssl_DH_get0_pub_key(state->method);
  }
  *value = pub != nullptr ? mvopenssl_BN_dup(pub) : nullptr;
  return *value != nullptr;
}

// The secret through the DH object's method, leading zero bytes left out.
int methodSecret(int version, Zrpki_DHState* state, const unsigned char* peer, int peer_length,
                 unsigned char** secret, int* secret_length) {
  const BIGNUM* p = nullptr;
  mvopenssl_DH_get0_pqg(state->method, &p, nullptr, nullptr);
  if (p == nullptr) methodParams(state);
  const int size = mvopenssl_DH_size(state->method);
  auto* buffer = static_cast<unsigned char*>(zrpki_mem_alloc(version, size > 0 ? size : 1));
  if (buffer == nullptr)
    return dhFail(version, zrpki::kErrMemory, "allocating memory for secret value");
  BIGNUM* other = mvopenssl_BN_bin2bn(peer, peer_length, nullptr);
  const int written = other != nullptr ? mvopenssl_DH_compute_key(buffer, other, state->method) : 0;
  mvopenssl_BN_free(other);
  if (written <= 0) {
    zrpki::wipeAndFree(version, buffer, size > 0 ? size : 1);
    return dhFail(version, zrpki::kErrUnderlying, "Failed to generate secret value");
  }
  *secret_length = written;
  *secret = buffer;
  return 0;
}

}  // namespace

extern "C" {

int zrpkiex_dh_init(int version, Zrpki_DHState** state) {
  zrpki::Trace trace("zrpkiex_dh_init", kModCrypto, version, state);
  if (state == nullptr) {
    return trace.ret(dhFail(version, zrpki::kErrParameter, "state parameter was NULL"));
  }
  auto* made = static_cast<Zrpki_DHState*>(zrpki_mem_alloc(version, sizeof(Zrpki_DHState)));
  if (made == nullptr) {
    return trace.ret(dhFail(version, zrpki::kErrUnderlying, "Couldn't initialize Zrpki_DHState"));
  }
  made->params = made->key = nullptr;
  made->method = nullptr;
  *state = made;
  return trace.ret(0);
}

int zrpki_dh_state_with_method(int version, DH* dh, Zrpki_DHState** state) {
  if (zrpkiex_dh_init(version, state) != 0) return -1;
  (*state)->method = dh;
  return 0;
}

int zrpkiex_dh_gen_params(int version, Zrpki_DHState* state, int prime_length, int generator) {
  zrpki::Trace trace("zrpkiex_dh_gen_params", kModCrypto, version, state, prime_length, generator);
  if (state == nullptr) {
    return trace.ret(dhFail(version, zrpki::kErrParameter, "state parameter was NULL"));
  }
  return trace.ret(
      takeParams(version, state, mvopenssl_EVP_PKEY_paramgen_dh(prime_length, generator)));
}

int zrpkiex_dh_gen_params_modp(int version, Zrpki_DHState* state, int group) {
  zrpki::Trace trace("zrpkiex_dh_gen_params_modp", kModCrypto, version, state, group);
  if (state == nullptr) {
    return trace.ret(dhFail(version, zrpki::kErrParameter, "state parameter was NULL"));
  }
  return trace.ret(takeParams(version, state, mvopenssl_EVP_PKEY_dh_modp(group)));
}

int zrpkiex_dh_params_export(int version, Zrpki_DHState* state, unsigned char** der, int* length) {
  zrpki::Trace trace("zrpkiex_dh_params_export", kModCrypto, version, state, der, length);
  if (state == nullptr || der == nullptr || length == nullptr) {
    return trace.ret(dhFail(version, zrpki::kErrParameter, kNullPointer));
  }
  const int size = state->params != nullptr ? mvopenssl_i2d_KeyParams(state->params, nullptr) : 0;
  if (size <= 0) return trace.ret(-1);
  auto* buffer = static_cast<unsigned char*>(zrpki_mem_alloc(version, size));
  if (buffer == nullptr) {
    return trace.ret(dhFail(version, zrpki::kErrMemory, "allocating memory for params"));
  }
  unsigned char* cursor = buffer;
  *length = mvopenssl_i2d_KeyParams(state->params, &cursor);
  if (*length <= 0) {
    zrpki_mem_free(version, buffer);
    return trace.ret(-1);
  }
  *der = buffer;
  return trace.ret(0);
}

int zrpkiex_dh_params_import(int version, Zrpki_DHState* state, const unsigned char* der,
                             int length) {
  zrpki::Trace trace("zrpkiex_dh_params_import", kModCrypto, version, state, der, length);
  if (state == nullptr || der == nullptr) {
    return trace.ret(
        dhFail(version, zrpki::kErrParameter, "state and/or params parameter was NULL"));
  }
  // A failed decode leaves the state as it was.
  const unsigned char* cursor = der;
  EVP_PKEY* params = mvopenssl_d2i_KeyParams(EVP_PKEY_DH, nullptr, &cursor, length);
  if (params == nullptr) return trace.ret(-1);
  replaceParams(state, params);
  return trace.ret(0);
}

int zrpkiex_dh_gen_pubval(int version, Zrpki_DHState* state, unsigned char** pub, int* length) {
  zrpki::Trace trace("zrpkiex_dh_gen_pubval", kModCrypto, version, state, pub, length);
  if (state == nullptr || pub == nullptr || length == nullptr) {
    return trace.ret(dhFail(version, zrpki::kErrParameter, kNullPointer));
  }
  BIGNUM* value = nullptr;
  if (state->method != nullptr) {
    methodPubval(state, &value);
  } else if (state->key == nullptr && state->params != nullptr) {
    // A second call keeps the private value of the first.
    state->key = mvopenssl_EVP_PKEY_keygen_from(state->params);
  }
  if (value == nullptr &&
      (state->key == nullptr || mvopenssl_EVP_PKEY_get_bn_param(state->key, "pub", &value) != 1)) {
    mvopenssl_BN_free(value);
    return trace.ret(dhFail(version, zrpki::kErrUnderlying, "Failed to generate public value"));
  }
  const int count = (mvopenssl_BN_num_bits(value) + 7) / 8;
  auto* buffer = static_cast<unsigned char*>(zrpki_mem_alloc(version, count > 0 ? count : 1));
  int status = 0;
  if (buffer == nullptr) {
    status = dhFail(version, zrpki::kErrMemory, "allocating memory for public value");
  } else {
    *length = mvopenssl_BN_bn2bin(value, buffer);
    *pub = buffer;
  }
  mvopenssl_BN_free(value);
  return trace.ret(status);
}

int zrpkiex_dh_gen_secretval(int version, Zrpki_DHState* state, const unsigned char* peer,
                             int peer_length, unsigned char** secret, int* secret_length) {
  // The entry line shows the low 32 bits of the length pointer, as it
  // always has.
  zrpki::Trace trace("zrpkiex_dh_gen_secretval", kModCrypto, version, state, peer, peer_length,
                     secret, static_cast<int>(reinterpret_cast<uintptr_t>(secret_length)));
  if (state == nullptr || peer == nullptr || secret == nullptr || secret_length == nullptr) {
    return trace.ret(dhFail(version, zrpki::kErrParameter, kNullPointer));
  }
  if (state->method != nullptr) {
    return trace.ret(methodSecret(version, state, peer, peer_length, secret, secret_length));
  }
  const int size = state->key != nullptr ? mvopenssl_EVP_PKEY_get_size(state->key) : 0;
  auto* buffer = static_cast<unsigned char*>(zrpki_mem_alloc(version, size > 0 ? size : 1));
  if (buffer == nullptr) {
    return trace.ret(dhFail(version, zrpki::kErrMemory, "allocating memory for secret value"));
  }
  EVP_PKEY* other = state->key != nullptr && peer_length > 0
                        ? peerKey(state->params, peer, peer_length)
                        : nullptr;
  size_t written = static_cast<size_t>(size);
  const bool derived =
      other != nullptr && mvopenssl_EVP_PKEY_derive_dh(state->key, other, buffer, &written) > 0;
  mvopenssl_EVP_PKEY_free(other);
  if (!derived) {
    zrpki::wipeAndFree(version, buffer, size > 0 ? size : 1);
    return trace.ret(dhFail(version, zrpki::kErrUnderlying, "Failed to generate secret value"));
  }
  *secret_length = static_cast<int>(written);
  *secret = buffer;
  return trace.ret(0);
}

void zrpkiex_dh_final(int version, Zrpki_DHState* state) {
  zrpki::Trace trace("zrpkiex_dh_final", kModCrypto, version, state);
  if (state != nullptr) {
    mvopenssl_DH_free(state->method);
    replaceParams(state, nullptr);
    zrpki_mem_free(version, state);
  }
  trace.retVoid();
}

}  // extern "C"
