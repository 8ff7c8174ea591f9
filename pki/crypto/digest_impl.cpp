// Digests: the digest-type map and the digest states.
#include <cstring>

#include "crypto_thunks.h"
#include "pki/base/trace.h"
#include "pki/crypto/crypto_module.h"
#include "pki/crypto/digest.h"
#include "pki/crypto/md_state.h"

namespace {

using zrpki::kModCrypto;

// The digest context's operations for the shared state rules.
struct DigestOps {
  static void push(int version, int code, const char* message) {
    zrpkiex_error_push_msg(version, kModCrypto, __FILE_NAME__, __LINE__, code, message);
  }
  static void update(EVP_MD_CTX* ctx, const void* data, size_t length) {
    mvopenssl_EVP_DigestUpdate(ctx, data, length);
  }
  static int size(EVP_MD_CTX* ctx) {
    return mvopenssl_EVP_MD_get_size(mvopenssl_EVP_MD_CTX_get0_md(ctx));
  }
  static int finish(EVP_MD_CTX* ctx, unsigned char* out, int) {
    unsigned int length = 0;
    return mvopenssl_EVP_DigestFinal_ex(ctx, out, &length) == 1 ? static_cast<int>(length) : -1;
  }
  static void abandon(EVP_MD_CTX* ctx) { mvopenssl_EVP_MD_CTX_reset(ctx); }
  static void free(EVP_MD_CTX* ctx) { mvopenssl_EVP_MD_CTX_free(ctx); }
};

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
  DigestOps::free(state->ctx);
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
  return trace.ret(zrpki_digest_state_start(version, md, kModCrypto, state));
}

int zrpki_digest_state_start(int version, const EVP_MD* md, const char* module,
                             Zrpki_DigestState** state) {
  Zrpki_DigestState* made = newState(version);
  if (made == nullptr) return -1;
  if (mvopenssl_EVP_DigestInit(made->ctx, md) != 1) {
    zrpkiex_error_push_msg(version, module, __FILE_NAME__, __LINE__, zrpki::kErrUnderlying,
                           "Failed to initialize digest");
    freeState(version, made);
    return -1;
  }
  *state = made;
  return 0;
}

int zrpkiex_digest_clone(int version, Zrpki_DigestState* state, Zrpki_DigestState** clone) {
  zrpki::Trace trace("zrpkiex_digest_clone", kModCrypto, version, state, clone);
  if (state == nullptr || clone == nullptr) {
    DigestOps::push(version, zrpki::kErrParameter, "state parameter must be non NULL");
    return trace.ret(-1);
  }
  Zrpki_DigestState* made = newState(version);
  if (made == nullptr) return trace.ret(-1);
  if (mvopenssl_EVP_MD_CTX_copy_ex(made->ctx, state->ctx) != 1) {
    DigestOps::push(version, zrpki::kErrUnderlying, "problem cloning digest state context");
    freeState(version, made);
    return trace.ret(-1);
  }
  made->finished = state->finished;
  *clone = made;
  return trace.ret(0);
}

int zrpkiex_digest_update(int version, Zrpki_DigestState* state, const void* data, size_t length) {
  zrpki::Trace trace("zrpkiex_digest_update", kModCrypto, version, state, data, length);
  return trace.ret(zrpki::md::update<DigestOps>(version, state, data, length));
}

int zrpkiex_digest_size(int version, Zrpki_DigestState* state) {
  zrpki::Trace trace("zrpkiex_digest_size", kModCrypto, version, state);
  return trace.ret(
      zrpki::md::size<DigestOps>(version, state, "cannot call digest_size after final"));
}

int zrpkiex_digest_final(int version, Zrpki_DigestState* state, unsigned char** digest) {
  zrpki::Trace trace("zrpkiex_digest_final", kModCrypto, version, state, digest);
  return trace.ret(zrpki::md::final<DigestOps>(version, state, digest));
}

void zrpkiex_digest_release(int version, Zrpki_DigestState* state) {
  zrpki::Trace trace("zrpkiex_digest_release", kModCrypto, version, state);
  zrpki::md::release<DigestOps>(version, state);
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
