// Digests: the digest-type map and the digest states.
#include <cstring>

#include "crypto_thunks.h"
#include "src/zrpki/base/trace.h"
#include "src/zrpki/crypto/crypto_module.h"
#include "src/zrpki/crypto/digest.h"

namespace {

using zrpki::kModCrypto;

constexpr int kScratch = 256;  // room for any digest an unfinished state is finished into

void push(int version, int code, const char* message) {
  zrpkiex_error_push_msg(version, kModCrypto, __FILE_NAME__, __LINE__, code, message);
}

// A failed final leaves the state finished: later calls are refused.
int failFinal(Zrpki_DigestState* state) {
  mvopenssl_EVP_MD_CTX_reset(state->ctx);
  state->finished = 1;
  return -1;
}

Zrpki_DigestState* newState(int version) {
  auto* state =
      static_cast<Zrpki_DigestState*>(zrpki_mem_alloc(version, sizeof(Zrpki_DigestState)));
  if (state == nullptr) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kErrMemory, "allocating memory for digest state");
    return nullptr;
  }
  state->ctx = mvopenssl_EVP_MD_CTX_new();
  state->finished = 0;
  if (state->ctx == nullptr) {
    zrpki_mem_free(version, state);
    ZRPKI_PUSH(version, kModCrypto, zrpki::kErrMemory, "allocating memory for digest state");
    return nullptr;
  }
  return state;
}

void freeState(int version, Zrpki_DigestState* state) {
  mvopenssl_EVP_MD_CTX_free(state->ctx);
  zrpki_mem_free(version, state);
}

}  // namespace

extern "C" {

int zrpki_digest_get_evp_md(int version, int type, const EVP_MD** md) {
  *md = nullptr;
  switch (type) {
    case zrpki::kDigestSha1:
      *md = mvopenssl_EVP_sha1();
      break;
    case zrpki::kDigestMd5:
      if (!zrpki::fipsRestricted()) *md = mvopenssl_EVP_md5();
      break;
    case zrpki::kDigestMd4:
      if (!zrpki::fipsRestricted()) *md = mvopenssl_EVP_md4();
      break;
    case zrpki::kDigestSha256:
      *md = mvopenssl_EVP_sha256();
      break;
    case zrpki::kDigestSha384:
      *md = mvopenssl_EVP_sha384();
      break;
    case zrpki::kDigestSha512:
      *md = mvopenssl_EVP_sha512();
      break;
    default:
      ZRPKI_PUSHF(version, kModCrypto, zrpki::kCryptoUnknownDigest, "invalid digest type: %d\n",
                  type);
      return -1;
  }
  return *md != nullptr ? 0 : -1;
}

int zrpkiex_digest_init(int version, int type, Zrpki_DigestState** state) {
  zrpki::Trace trace("zrpkiex_digest_init", kModCrypto, version, type, state);
  const EVP_MD* md = nullptr;
  if (zrpki_digest_get_evp_md(version, type, &md) != 0) return trace.ret(-1);
  Zrpki_DigestState* made = newState(version);
  if (made == nullptr) return trace.ret(-1);
  if (mvopenssl_EVP_DigestInit(made->ctx, md) != 1) {
    push(version, zrpki::kErrUnderlying, "Failed to initialize digest");
    freeState(version, made);
    return trace.ret(-1);
  }
  *state = made;
  return trace.ret(0);
}

int zrpkiex_digest_clone(int version, Zrpki_DigestState* state, Zrpki_DigestState** clone) {
  zrpki::Trace trace("zrpkiex_digest_clone", kModCrypto, version, state, clone);
  if (state == nullptr || clone == nullptr) {
    push(version, zrpki::kErrParameter, "state parameter must be non NULL");
    return trace.ret(-1);
  }
  Zrpki_DigestState* made = newState(version);
  if (made == nullptr) return trace.ret(-1);
  if (mvopenssl_EVP_MD_CTX_copy_ex(made->ctx, state->ctx) != 1) {
    push(version, zrpki::kErrUnderlying, "problem cloning digest state context");
    freeState(version, made);
    return trace.ret(-1);
  }
  made->finished = state->finished;
  *clone = made;
  return trace.ret(0);
}

int zrpkiex_digest_update(int version, Zrpki_DigestState* state, const void* data, size_t length) {
  zrpki::Trace trace("zrpkiex_digest_update", kModCrypto, version, state, data, length);
  if (state == nullptr) {
    push(version, zrpki::kErrParameter, "state parameter must be non NULL");
    return trace.ret(-1);
  }
  if (state->finished != 0) {
    push(version, zrpki::kErrUnderlying, "cannot call update after final");
    return trace.ret(-1);
  }
  mvopenssl_EVP_DigestUpdate(state->ctx, data, length);
  return trace.ret(0);
}

int zrpkiex_digest_size(int version, Zrpki_DigestState* state) {
  zrpki::Trace trace("zrpkiex_digest_size", kModCrypto, version, state);
  if (state == nullptr) {
    push(version, zrpki::kErrParameter, "state parameter must be non NULL");
    return trace.ret(-1);
  }
  if (state->finished != 0) {
    push(version, zrpki::kErrUnderlying, "cannot call digest_size after final");
    return trace.ret(-1);
  }
  return trace.ret(mvopenssl_EVP_MD_get_size(mvopenssl_EVP_MD_CTX_get0_md(state->ctx)));
}

int zrpkiex_digest_final(int version, Zrpki_DigestState* state, unsigned char** digest) {
  zrpki::Trace trace("zrpkiex_digest_final", kModCrypto, version, state, digest);
  if (state == nullptr || digest == nullptr) {
    push(version, zrpki::kErrParameter, "state and/or digest parameter was NULL");
    return trace.ret(state != nullptr ? failFinal(state) : -1);
  }
  if (state->finished != 0) {
    push(version, zrpki::kErrUnderlying, "cannot call final multiple times");
    return trace.ret(-1);
  }
  const int size = mvopenssl_EVP_MD_get_size(mvopenssl_EVP_MD_CTX_get0_md(state->ctx));
  bool allocated = false;
  if (*digest == nullptr) {
    *digest = size > 0 ? static_cast<unsigned char*>(zrpki_mem_alloc(version, size)) : nullptr;
    if (*digest == nullptr) {
      push(version, zrpki::kErrMemory, "allocating memory for digest buffer");
      return trace.ret(failFinal(state));
    }
    allocated = true;
  }
  unsigned int length = 0;
  const int result = mvopenssl_EVP_DigestFinal_ex(state->ctx, *digest, &length);
  state->finished = 1;
  if (result != 1 && allocated) {
    zrpki_mem_free(version, *digest);
    *digest = nullptr;
  }
  return trace.ret(result == 1 ? static_cast<int>(length) : -1);
}

void zrpkiex_digest_release(int version, Zrpki_DigestState* state) {
  zrpki::Trace trace("zrpkiex_digest_release", kModCrypto, version, state);
  if (state != nullptr) {
    if (state->finished == 0) {
      unsigned char scratch[kScratch];
      unsigned int length = 0;
      mvopenssl_EVP_DigestFinal_ex(state->ctx, scratch, &length);
    }
    freeState(version, state);
  }
  trace.retVoid();
}

int zrpki_digest_der(int version, void* object, int type,
                     int (*encode)(int version, void* object, unsigned char** der),
                     unsigned char** digest) {
  const bool hadBuffer = *digest != nullptr;
  Zrpki_DigestState* state = nullptr;
  unsigned char* der = nullptr;
  int length = -1;
  if (zrpkiex_digest_init(version, type, &state) == 0) {
    const int derLength = encode(version, object, &der);
    if (derLength >= 0 && zrpkiex_digest_update(version, state, der, derLength) == 0) {
      length = zrpkiex_digest_final(version, state, digest);
    }
  }
  zrpki_mem_free(version, der);
  zrpkiex_digest_release(version, state);
  if (length < 0 && !hadBuffer && *digest != nullptr) {
    zrpki_mem_free(version, *digest);
    *digest = nullptr;
  }
  return length;
}

}  // extern "C"
