// Signing and verifying: the data is digested in pieces with the digest the
// key chooses, then signed or checked with the key's EVP_PKEY.
#include "crypto_thunks.h"
#include "pki/base/trace.h"
#include "pki/crypto/crypto_module.h"
#include "pki/crypto/key.h"
#include "pki/crypto/sign.h"

namespace {

using zrpki::kModCrypto;

constexpr int kRsaBadSignature = 104;  // RSA_R_BAD_SIGNATURE

// The texts that tell signing and verifying apart.
struct Kind {
  const char* allocating;
  const char* initialising;
};
const Kind kSign = {"cannot allocate sign state", "Failed to initialize signature context."};
const Kind kVerify = {"cannot allocate verify state", "Failed to initialize verification context."};

// Sign and verify states share their layout.
template <typename State>
void freeSignState(int version, State* state) {
  mvopenssl_EVP_MD_CTX_free(state->ctx);
  mvopenssl_EVP_PKEY_free(state->pkey);
  zrpki_mem_free(version, state);
}

// Finishes the digest into scratch memory so that OpenSSL lets go of it.
template <typename State>
void finishDigest(State* state) {
  unsigned char scratch[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  mvopenssl_EVP_DigestFinal_ex(state->ctx, scratch, &length);
  state->finished = 1;
}

template <typename State>
void failFinal(State* state) {
  mvopenssl_EVP_MD_CTX_reset(state->ctx);
  state->finished = 1;
}

// The key's digest for `type` through its asymmetric interface.
int digestOf(int version, Zrpki_Key* key, int type, const EVP_MD** md) {
  auto* asymmetric =
      static_cast<Zrpki_AsymmetricKey*>(zrpki_iface_query(version, key, &zrpki_iid_AsymmetricKey));
  if (asymmetric == nullptr) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kErrParameter, "key must be an asymmetric key");
    return -1;
  }
  int result = -1;
  if (asymmetric->ops->digest == nullptr) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoKeyKind,
               "cannot get digest type for this type of key");
  } else {
    result = asymmetric->ops->digest(version, asymmetric, type, md);
  }
  zrpki::releaseInterface(version, asymmetric);
  return result;
}

template <typename State>
int startSignState(int version, int type, Zrpki_Key* key, State** out, const Kind& kind) {
  auto* state = static_cast<State*>(zrpki_mem_alloc(version, sizeof(State)));
  if (state == nullptr) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kErrMemory, kind.allocating);
    return -1;
  }
  state->ctx = mvopenssl_EVP_MD_CTX_new();
  state->pkey = nullptr;
  state->finished = 0;
  const EVP_MD* md = nullptr;
  bool ok = false;
  if (state->ctx == nullptr) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kErrMemory, kind.allocating);
  } else if (key == nullptr) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kErrParameter, "key must be an asymmetric key");
  } else if (zrpki_key_get_evp_pkey(version, key, &state->pkey) == 0 &&
             digestOf(version, key, type, &md) == 0) {
    ok = mvopenssl_EVP_DigestInit(state->ctx, md) == 1;
    if (!ok) ZRPKI_PUSH(version, kModCrypto, zrpki::kErrUnderlying, kind.initialising);
  }
  if (!ok) {
    freeSignState(version, state);
    return -1;
  }
  *out = state;
  return 0;
}

template <typename State>
int update(int version, State* state, const void* data, size_t length) {
  if (state == nullptr) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kErrParameter, "state parameter must be non NULL");
    return -1;
  }
  if (state->finished != 0) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kErrUnderlying, "update cannot be called after final");
    return -1;
  }
  mvopenssl_EVP_DigestUpdate(state->ctx, data, length);
  return 0;
}

template <typename State>
void releaseSign(int version, State* state) {
  if (state == nullptr) return;
  if (state->finished == 0) finishDigest(state);
  freeSignState(version, state);
}

}  // namespace

extern "C" {

int zrpkiex_sign_init(int version, int type, Zrpki_Key* key, Zrpki_SignState** state) {
  zrpki::Trace trace("zrpkiex_sign_init", kModCrypto, version, type, key, state);
  return trace.ret(startSignState(version, type, key, state, kSign));
}

int zrpkiex_verify_init(int version, int type, Zrpki_Key* key, Zrpki_VerifyState** state) {
  zrpki::Trace trace("zrpkiex_verify_init", kModCrypto, version, type, key, state);
  return trace.ret(startSignState(version, type, key, state, kVerify));
}

int zrpkiex_sign_update(int version, Zrpki_SignState* state, const void* data, int length) {
  zrpki::Trace trace("zrpkiex_sign_update", kModCrypto, version, state, data, length);
  return trace.ret(update(version, state, data, length > 0 ? static_cast<size_t>(length) : 0));
}

int zrpkiex_verify_update(int version, Zrpki_VerifyState* state, const void* data, size_t length) {
  zrpki::Trace trace("zrpkiex_verify_update", kModCrypto, version, state, data, length);
  return trace.ret(update(version, state, data, length));
}

int zrpkiex_sign_final(int version, Zrpki_SignState* state, unsigned char** signature) {
  zrpki::Trace trace("zrpkiex_sign_final", kModCrypto, version, state, signature);
  if (state == nullptr || signature == nullptr) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kErrParameter, "state parameter must be non NULL");
    if (state != nullptr) failFinal(state);
    return trace.ret(-1);
  }
  const int size = mvopenssl_EVP_PKEY_get_size(state->pkey);
  if (state->finished != 0) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kErrUnderlying, "final can only be called once");
    return trace.ret(-1);
  }
  if (*signature != nullptr) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kErrParameter,
               "output buffer must not already be allocated");
    failFinal(state);
    return trace.ret(-1);
  }
  *signature = size > 0 ? static_cast<unsigned char*>(zrpki_mem_alloc(version, size)) : nullptr;
  if (*signature == nullptr) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kErrMemory, "cannot allocate verify state");
    failFinal(state);
    return trace.ret(-1);
  }
  unsigned int length = 0;
  if (mvopenssl_EVP_SignFinal(state->ctx, *signature, &length, state->pkey) != 1) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kErrData, "cannot construct signature");
    failFinal(state);
    return trace.ret(-1);
  }
  finishDigest(state);
  return trace.ret(static_cast<int>(length));
}

int zrpkiex_verify_final(int version, Zrpki_VerifyState* state, const unsigned char* signature,
                         int length) {
  zrpki::Trace trace("zrpkiex_verify_final", kModCrypto, version, state, signature, length);
  if (state == nullptr) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kErrParameter, "state parameter cannot be NULL");
    return trace.ret(-1);
  }
  if (state->finished != 0) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kErrUnderlying, "final can only be called once");
    failFinal(state);
    return trace.ret(-1);
  }
  // Only this call's errors may decide between "not valid" and a failure.
  mvopenssl_ERR_clear_error();
  const int r = mvopenssl_EVP_VerifyFinal(
      state->ctx, signature, length > 0 ? static_cast<unsigned>(length) : 0, state->pkey);
  int result = -1;
  switch (mvopenssl_EVP_PKEY_get_base_id(state->pkey)) {
    case EVP_PKEY_RSA:
      if (r > 0) {
        result = 1;
      } else if (r == 0 && (mvopenssl_ERR_peek_error() & 0xfff) == kRsaBadSignature) {
        result = 0;
      } else {
        ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoSignature, "not a valid signature");
      }
      break;
    case EVP_PKEY_DSA:
      if (r >= 0) {
        result = r > 0 ? 1 : 0;
      } else {
        ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoSignature,
                   "not a valid signature or DSA verification error");
      }
      break;
    default:
      ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoBadKey, "invalid key type");
      break;
  }
  if (result != 1) mvopenssl_ERR_clear_error();
  finishDigest(state);
  return trace.ret(result);
}

void zrpkiex_sign_release(int version, Zrpki_SignState* state) {
  zrpki::Trace trace("zrpkiex_sign_release", kModCrypto, version, state);
  releaseSign(version, state);
  trace.retVoid();
}

void zrpkiex_verify_release(int version, Zrpki_VerifyState* state) {
  zrpki::Trace trace("zrpkiex_verify_release", kModCrypto, version, state);
  releaseSign(version, state);
  trace.retVoid();
}

}  // extern "C"
