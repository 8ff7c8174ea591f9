// Symmetric key objects (DES, two- and three-key triple DES, RC2, RC4, AES):
// their raw bytes behind the `Zrpki_Key` interface, and the set-up of an
// OpenSSL cipher context for a mode.
#include <cstring>

#include "crypto_thunks.h"
#include "pki/base/trace.h"
#include "pki/crypto/crypto_module.h"
#include "pki/crypto/key.h"

namespace {

using zrpki::kModCrypto;

constexpr int kMaxKeyBytes = 64;

struct SymKey {
  const Zrpki_KeyOps* ops;
  int64_t references;
  int32_t type;
  unsigned char bytes[kMaxKeyBytes];
  int32_t length;
  int32_t effectiveBits;  // RC2 only; 0 leaves OpenSSL's default
};

SymKey* symKey(void* iface) { return static_cast<SymKey*>(zrpki::objectOf(iface)); }

void symRelease(int version, void* iface) {
  SymKey* key = symKey(iface);
  if (zrpki::dropReference(key)) zrpki::wipeAndFree(version, key, sizeof(SymKey));
}

void* symQuery(int version, void* iface, Zrpki_IID iid);

int type(int, Zrpki_Key* key) { return symKey(key)->type; }

int symIsPrivate(int version, Zrpki_Key*, int* flag) {
  *flag = 0;
  ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoKeyKind, "invalid for symmetric key");
  return -1;
}

int symSize(int version, Zrpki_Key* iface) {
  const SymKey* key = symKey(iface);
  if (key->type == zrpki::kKeyRc2 || key->type == zrpki::kKeyRc4) return key->length * 8;
  const int bits = zrpki::fixedKeyBits(key->type);
  if (bits == 0) ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoBadKey, "unknown key size");
  return bits != 0 ? bits : -1;
}

// Whether the key type has the mode: RC4 streams only, AES alone has mode
// 8192, the others the four block modes.
bool modeAllowed(int type, int mode) {
  if (type == zrpki::kKeyRc4) return mode == zrpki::kModeStream;
  const bool aes =
      type == zrpki::kKeyAes128 || type == zrpki::kKeyAes192 || type == zrpki::kKeyAes256;
  if (mode == zrpki::kModeCtr) return aes;
  return mode == zrpki::kModeCbc || mode == zrpki::kModeEcb || mode == zrpki::kModeCfb ||
         mode == zrpki::kModeOfb;
}

int cipherInit(int version, Zrpki_Key* iface, EVP_CIPHER_CTX* ctx, int mode, int encrypt,
               const unsigned char* iv, int) {
  const SymKey* key = symKey(iface);
  const EVP_CIPHER* cipher = nullptr;
  if (!modeAllowed(key->type, mode) ||
      zrpki_cipher_get_evp(version, mode + key->type, &cipher) != 0) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoKeyKind,
               "operation not supported by this key type");
    return -1;
  }
  // Without an IV the cipher starts from the all-zero one.
  static const unsigned char kZeroIv[EVP_MAX_IV_LENGTH] = {};
  if (iv == nullptr) iv = kZeroIv;
  if (key->type == zrpki::kKeyRc4 || key->type == zrpki::kKeyRc2) {
    // RC4 encrypts and decrypts alike and is always set up to encrypt.
    const int direction = key->type == zrpki::kKeyRc4 ? 1 : encrypt;
    if (mvopenssl_EVP_CipherInit(ctx, cipher, nullptr, nullptr, direction) != 1 ||
        mvopenssl_EVP_CIPHER_CTX_set_key_length(ctx, key->length) != 1) {
      return -1;
    }
    if (key->type == zrpki::kKeyRc2 && key->effectiveBits > 0 &&
        mvopenssl_EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, key->effectiveBits,
                                      nullptr) != 1) {
      return -1;
    }
    return mvopenssl_EVP_CipherInit(ctx, nullptr, key->bytes, iv, direction) == 1 ? 0 : -1;
  }
  return mvopenssl_EVP_CipherInit(ctx, cipher, key->bytes, iv, encrypt != 0 ? 1 : 0) == 1 ? 0 : -1;
}

int symExportValue(int version, Zrpki_Key* iface, unsigned char** out) {
  const SymKey* key = symKey(iface);
  return zrpki::exportCopy(version, key->bytes, key->length, out);
}

const Zrpki_KeyOps kSymKeyOps = {0,       symRelease, symQuery,   type,          symIsPrivate,
                                 symSize, nullptr,    cipherInit, symExportValue};
const zrpki::InterfaceEntry kSymKeyInterfaces[] = {{&zrpki_iid_Key, 0, &kSymKeyOps}};

void* symQuery(int, void* iface, Zrpki_IID iid) {
  return zrpki::queryInterfaces(iface, iid, kSymKeyInterfaces);
}

}  // namespace

extern "C" {

int zrpki_symkey_create_rc2(int version, int type, const unsigned char* bytes, int length,
                            int effective_bits, Zrpki_Key** key) {
  *key = nullptr;
  if (length < 1 || length > kMaxKeyBytes) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoKeyLength, "invalid key size");
    return -1;
  }
  auto* made = static_cast<SymKey*>(zrpki_mem_alloc(version, sizeof(SymKey)));
  if (made == nullptr) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoBadKey, "memory allocation failure");
    return -1;
  }
  std::memset(made, 0, sizeof(SymKey));
  symQuery(version, made, nullptr);
  made->type = type;
  std::memcpy(made->bytes, bytes, length);
  made->length = length;
  made->effectiveBits = type == zrpki::kKeyRc2 ? effective_bits : 0;
  *key = reinterpret_cast<Zrpki_Key*>(made);
  return 0;
}

int zrpki_symkey_create(int version, int type, const unsigned char* bytes, int length,
                        Zrpki_Key** key) {
  return zrpki_symkey_create_rc2(version, type, bytes, length, 0, key);
}

int zrpki_symkey_import(int version, int type, const unsigned char* bytes, int length,
                        int effective_bits, Zrpki_Key** key) {
  const int exact = zrpki::exactKeyLength(type);
  if (exact != 0 && length != exact) {
    *key = nullptr;
    return -1;
  }
  return zrpki_symkey_create_rc2(version, type, bytes, length, effective_bits, key);
}

}  // extern "C"

namespace zrpki {

// The exact key length of the DES and AES types; 0 for RC2 and RC4.
int exactKeyLength(int type) {
  switch (type) {
    case zrpki::kKeyDes:
      return 8;
    case zrpki::kKeyDes2:
    case zrpki::kKeyAes128:
      return 16;
    case zrpki::kKeyDes3:
    case zrpki::kKeyAes192:
      return 24;
    case zrpki::kKeyAes256:
      return 32;
    default:
      return 0;
  }
}

int fixedKeyBits(int type) {
  switch (type) {
    case zrpki::kKeyDes:
      return 56;
    case zrpki::kKeyDes2:
      return 112;
    case zrpki::kKeyDes3:
      return 168;
    default:
      return exactKeyLength(type) * 8;
  }
}

}  // namespace zrpki
