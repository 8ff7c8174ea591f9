// HMAC states over EVP_MAC ("HMAC"), and the HMAC key object.
#include <cstring>

#include "crypto_thunks.h"
#include "pki/base/trace.h"
#include "pki/crypto/crypto_module.h"
#include "pki/crypto/digest.h"
#include "pki/crypto/key.h"
#include "pki/crypto/md_state.h"

namespace {

using zrpki::kModCrypto;
using zrpki::wipeAndFree;

// The HMAC context's operations for the shared state rules. A failed final
// leaves the context to the release, which frees it without finishing it.
struct HmacOps {
  static void push(int version, int code, const char* message) {
    zrpkiex_error_push_msg(version, kModCrypto, __FILE_NAME__, __LINE__, code, message);
  }
  static void update(EVP_MAC_CTX* ctx, const void* data, size_t length) {
    mvopenssl_EVP_MAC_update(ctx, static_cast<const unsigned char*>(data), length);
  }
  static int size(EVP_MAC_CTX* ctx) {
    return static_cast<int>(mvopenssl_EVP_MAC_CTX_get_mac_size(ctx));
  }
  static int finish(EVP_MAC_CTX* ctx, unsigned char* out, int size) {
    size_t length = 0;
    return mvopenssl_EVP_MAC_final(ctx, out, &length, size) == 1 ? static_cast<int>(length) : -1;
  }
  static void abandon(EVP_MAC_CTX*) {}
  static void free(EVP_MAC_CTX* ctx) { mvopenssl_EVP_MAC_CTX_free(ctx); }
};

void freeHmacState(int version, Zrpki_HmacState* state) {
  HmacOps::free(state->ctx);
  zrpki_mem_free(version, state);
}

// ---- HMAC key object -----------------------------------------------------------

struct HmacKey {
  const Zrpki_KeyOps* ops;
  int64_t references;
  unsigned char* bytes;
  int32_t length;
};

HmacKey* hmacKey(void* iface) { return static_cast<HmacKey*>(zrpki::objectOf(iface)); }

void keyRelease(int version, void* iface) {
  HmacKey* key = hmacKey(iface);
  if (!zrpki::dropReference(key)) return;
  wipeAndFree(version, key->bytes, key->length);
  zrpki_mem_free(version, key);
}

void* keyQuery(int version, void* iface, Zrpki_IID iid);

int keyType(int, Zrpki_Key*) { return zrpki::kKeyHmac; }

int keyIsPrivate(int version, Zrpki_Key*, int* flag) {
  if (flag != nullptr) *flag = 0;
  HmacOps::push(version, zrpki::kCryptoKeyKind, "invalid for HMAC key");
  return -1;
}

int keySize(int, Zrpki_Key* key) { return hmacKey(key)->length * 8; }

int keyExport(int version, Zrpki_Key* iface, unsigned char** out) {
  const HmacKey* key = hmacKey(iface);
  return zrpki::exportCopy(version, key->bytes, key->length, out);
}

const Zrpki_KeyOps kHmacKeyOps = {0,       keyRelease, keyQuery, keyType,  keyIsPrivate,
                                  keySize, nullptr,    nullptr,  keyExport};
const zrpki::InterfaceEntry kHmacKeyInterfaces[] = {{&zrpki_iid_Key, 0, &kHmacKeyOps}};

void* keyQuery(int, void* iface, Zrpki_IID iid) {
  return zrpki::queryInterfaces(iface, iid, kHmacKeyInterfaces);
}

}  // namespace

extern "C" {

int zrpkiex_hmac_init(int version, int type, Zrpki_Key* key, Zrpki_HmacState** state) {
  zrpki::Trace trace("zrpkiex_hmac_init", kModCrypto, version, type, key, state);
  const EVP_MD* md = nullptr;
  if (zrpki_digest_get_evp_md(version, type, &md) != 0) return trace.ret(-1);
  auto* made = static_cast<Zrpki_HmacState*>(zrpki_mem_alloc(version, sizeof(Zrpki_HmacState)));
  if (made == nullptr) {
    HmacOps::push(version, zrpki::kErrMemory, "allocating memory for digest state");
    return trace.ret(-1);
  }
  made->ctx = mvopenssl_EVP_MAC_CTX_new_hmac();
  made->finished = 0;
  unsigned char* value = nullptr;
  const int length = made->ctx != nullptr ? zrpkiex_key_export(version, key, &value) : -1;
  if (length <= 0) {
    HmacOps::push(version, zrpki::kErrMemory, "allocating memory for key buffer");
    wipeAndFree(version, value, length > 0 ? length : 0);
    freeHmacState(version, made);
    return trace.ret(-1);
  }
  const int started =
      mvopenssl_EVP_MAC_init_digest(made->ctx, value, length, mvopenssl_EVP_MD_get0_name(md));
  wipeAndFree(version, value, length);
  if (started != 1) {
    HmacOps::push(version, zrpki::kErrUnderlying, "Failed to initialize digest");
    freeHmacState(version, made);
    return trace.ret(-1);
  }
  *state = made;
  return trace.ret(0);
}

int zrpkiex_hmac_update(int version, Zrpki_HmacState* state, const void* data, size_t length) {
  zrpki::Trace trace("zrpkiex_hmac_update", kModCrypto, version, state, data, length);
  return trace.ret(zrpki::md::update<HmacOps>(version, state, data, length));
}

int zrpkiex_hmac_size(int version, Zrpki_HmacState* state) {
  zrpki::Trace trace("zrpkiex_hmac_size", kModCrypto, version, state);
  return trace.ret(zrpki::md::size<HmacOps>(version, state, "cannot call hmac_size after final"));
}

int zrpkiex_hmac_final(int version, Zrpki_HmacState* state, unsigned char** mac) {
  zrpki::Trace trace("zrpkiex_hmac_final", kModCrypto, version, state, mac);
  return trace.ret(zrpki::md::final<HmacOps>(version, state, mac));
}

void zrpkiex_hmac_release(int version, Zrpki_HmacState* state) {
  zrpki::Trace trace("zrpkiex_hmac_release", kModCrypto, version, state);
  zrpki::md::release<HmacOps>(version, state);
  trace.retVoid();
}

int zrpki_hmac_key_create(int version, const unsigned char* bytes, int length, Zrpki_Key** key) {
  *key = nullptr;
  auto* made = static_cast<HmacKey*>(zrpki_mem_alloc(version, sizeof(HmacKey)));
  if (made == nullptr) {
    HmacOps::push(version, zrpki::kErrMemory, "allocating key");
    return -1;
  }
  keyQuery(version, made, nullptr);
  made->length = length > 0 ? length : 0;
  made->bytes =
      static_cast<unsigned char*>(zrpki_mem_alloc(version, made->length > 0 ? made->length : 1));
  if (made->bytes == nullptr) {
    HmacOps::push(version, zrpki::kErrMemory, "allocating key data");
    zrpki_mem_free(version, made);
    return -1;
  }
  if (made->length > 0) std::memcpy(made->bytes, bytes, made->length);
  *key = reinterpret_cast<Zrpki_Key*>(made);
  return 0;
}

int zrpki_hmac_key_generate(int version, int bits, Zrpki_Key** key) {
  *key = nullptr;
  const int length = bits / 8;
  auto* bytes = static_cast<unsigned char*>(zrpki_mem_alloc(version, length > 0 ? length : 1));
  if (bytes == nullptr) return -1;
  int result = -1;
  if (zrpkiex_random_data(version, bytes, length) != 0) {
    HmacOps::push(version, zrpki::kCryptoRandom, "could not generate hmac key");
  } else {
    result = zrpki_hmac_key_create(version, bytes, length, key);
  }
  wipeAndFree(version, bytes, length > 0 ? length : 0);
  return result;
}

}  // extern "C"
