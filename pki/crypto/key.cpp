// The API functions every caller uses on any key, and the bridges between a
// key and OpenSSL's EVP_PKEY.
#include "pki/crypto/key.h"

#include <cstring>

#include "crypto_thunks.h"
#include "pki/base/trace.h"
#include "pki/crypto/crypto_module.h"

namespace {

using zrpki::kModCrypto;

bool isSymmetricType(int type) {
  return type >= zrpki::kKeyDes && type <= zrpki::kKeyHmac && (type & 3) == 0;
}

// The BIGNUM parameter `name` of a key, or null.
BIGNUM* numberOf(EVP_PKEY* pkey, const char* name) {
  BIGNUM* value = nullptr;
  if (mvopenssl_EVP_PKEY_get_bn_param(pkey, name, &value) != 1) return nullptr;
  return value;
}

// BN_cmp of the parameter `name` of both keys; false when either lacks it.
bool compareNumbers(EVP_PKEY* a, EVP_PKEY* b, const char* name, int* result) {
  BIGNUM* x = numberOf(a, name);
  BIGNUM* y = numberOf(b, name);
  const bool both = x != nullptr && y != nullptr;
  if (both) *result = mvopenssl_BN_cmp(x, y);
  mvopenssl_BN_free(x);
  mvopenssl_BN_free(y);
  return both;
}

// Compares two keys of one type; -1 when they cannot be compared.
int compareSameType(int version, Zrpki_Key* key, Zrpki_Key* other, int type, int* result) {
  if (isSymmetricType(type) || type == zrpki::kKeyDesx) {
    unsigned char* a = nullptr;
    unsigned char* b = nullptr;
    const int lengthA = zrpkiex_key_export(version, key, &a);
    const int lengthB = lengthA < 0 ? -1 : zrpkiex_key_export(version, other, &b);
    int status = -1;
    if (lengthA >= 0 && lengthB >= 0) {
      *result = lengthA != lengthB ? lengthA - lengthB : std::memcmp(a, b, lengthA);
      status = 0;
    }
    zrpki::wipeAndFree(version, a, lengthA > 0 ? lengthA : 0);
    zrpki::wipeAndFree(version, b, lengthB > 0 ? lengthB : 0);
    return status;
  }
  if (type != zrpki::kKeyRsa && type != zrpki::kKeyDsa) return -1;
  EVP_PKEY* a = nullptr;
  EVP_PKEY* b = nullptr;
  int status = -1;
  if (zrpki_key_get_evp_pkey(version, key, &a) == 0 &&
      zrpki_key_get_evp_pkey(version, other, &b) == 0) {
    int compared = 0;
    bool ok;
    if (type == zrpki::kKeyRsa) {
      ok = compareNumbers(a, b, "n", &compared);
      if (ok && compared == 0) ok = compareNumbers(a, b, "e", &compared);
    } else {
      ok = compareNumbers(a, b, "pub", &compared);
    }
    if (ok) {
      *result = compared;
      status = 0;
    }
  }
  mvopenssl_EVP_PKEY_free(a);
  mvopenssl_EVP_PKEY_free(b);
  return status;
}

// The asymmetric interface of a key (with a reference), or null with
// "key must be an asymmetric key".
Zrpki_AsymmetricKey* asymmetricOf(int version, Zrpki_Key* key) {
  auto* asymmetric = key != nullptr ? static_cast<Zrpki_AsymmetricKey*>(
                                          zrpki_iface_query(version, key, &zrpki_iid_AsymmetricKey))
                                    : nullptr;
  if (asymmetric == nullptr) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kErrParameter, "key must be an asymmetric key");
  }
  return asymmetric;
}

using AsymmetricExport = int (*)(int, Zrpki_AsymmetricKey*, unsigned char**);

int exportAsymmetric(int version, Zrpki_Key* key, unsigned char** buffer, bool pkcs8) {
  Zrpki_AsymmetricKey* asymmetric = asymmetricOf(version, key);
  if (asymmetric == nullptr) return -1;
  const AsymmetricExport operation =
      pkcs8 ? asymmetric->ops->export_pkcs8 : asymmetric->ops->export_x509;
  int result = -1;
  if (operation == nullptr) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoKeyKind,
               "cannot export data from this type of key");
  } else if (buffer == nullptr || *buffer != nullptr) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kErrParameter, "Cannot add to an existing buffer");
  } else {
    result = operation(version, asymmetric, buffer);
  }
  zrpki::releaseInterface(version, asymmetric);
  return result;
}

}  // namespace

namespace zrpki {

void wipeAndFree(int version, void* bytes, size_t length) {
  if (bytes == nullptr) return;
  mvopenssl_OPENSSL_cleanse(bytes, length);
  zrpki_mem_free(version, bytes);
}

int exportCopy(int version, const unsigned char* bytes, int length, unsigned char** out) {
  auto* copy = static_cast<unsigned char*>(zrpki_mem_alloc(version, length > 0 ? length : 1));
  if (copy == nullptr) return -1;
  if (length > 0) std::memcpy(copy, bytes, length);
  *out = copy;
  return length;
}

}  // namespace zrpki

extern "C" {

int zrpkiex_key_type(int version, Zrpki_Key* key) {
  zrpki::Trace trace("zrpkiex_key_type", kModCrypto, version, key);
  if (key == nullptr) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kErrParameter, "key cannot be NULL");
    return trace.ret(-1);
  }
  return trace.ret(key->ops->type(version, key));
}

int zrpkiex_key_size(int version, Zrpki_Key* key) {
  zrpki::Trace trace("zrpkiex_key_size", kModCrypto, version, key);
  if (key == nullptr) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kErrParameter, "key cannot be NULL");
    return trace.ret(-1);
  }
  return trace.ret(key->ops->size(version, key));
}

int zrpkiex_key_is_private(int version, Zrpki_Key* key, int* flag) {
  zrpki::Trace trace("zrpkiex_key_is_private", kModCrypto, version, key, zrpki::IntOut{flag});
  if (key == nullptr) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kErrParameter, "key cannot be NULL");
    return trace.ret(-1);
  }
  if (flag == nullptr) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kErrParameter, "is_priv cannot be NULL");
    return trace.ret(-1);
  }
  return trace.ret(key->ops->is_private(version, key, flag));
}

int zrpkiex_key_export(int version, Zrpki_Key* key, unsigned char** out) {
  zrpki::Trace trace("zrpkiex_key_export", kModCrypto, version, key, out);
  if (key == nullptr) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kErrParameter, "the input key is NULL");
    return trace.ret(-1);
  }
  if (key->ops->export_value == nullptr) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoKeyKind,
               "cannot export data from this type of key");
    return trace.ret(-1);
  }
  if (out == nullptr || *out != nullptr) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kErrParameter, "Cannot add to an existing buffer");
    return trace.ret(-1);
  }
  return trace.ret(key->ops->export_value(version, key, out));
}

int zrpkiex_key_cmp(int version, Zrpki_Key* key, Zrpki_Key* other, int* result) {
  zrpki::Trace trace("zrpkiex_key_cmp", kModCrypto, version, key, other, zrpki::IntOut{result});
  if (key == nullptr || other == nullptr || result == nullptr) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoBadKey, "input key pointers are NULL");
    return trace.ret(-1);
  }
  const int type = key->ops->type(version, key);
  const int otherType = other->ops->type(version, other);
  if (type != otherType) {
    *result = type - otherType;
    return trace.ret(0);
  }
  return trace.ret(compareSameType(version, key, other, type, result));
}

int zrpkiex_key_iv_bits(int version, Zrpki_Key* key, int mode) {
  zrpki::Trace trace("zrpkiex_key_iv_bits", kModCrypto, version, key, mode);
  const int type = key != nullptr ? key->ops->type(version, key) : -1;
  if (type < 0) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoBadKey, "bad key");
    return trace.ret(-1);
  }
  if ((type & 3) != 0) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoKeyKind, "key must be symmetric");
    return trace.ret(-1);
  }
  switch (type) {
    case zrpki::kKeyRc4:
      return trace.ret(0);
    case zrpki::kKeyDes:
    case zrpki::kKeyDes2:
    case zrpki::kKeyDes3:
    case zrpki::kKeyRc2:
      return trace.ret(mode == zrpki::kModeEcb ? 0 : 64);
    case zrpki::kKeyAes128:
    case zrpki::kKeyAes192:
    case zrpki::kKeyAes256:
      return trace.ret(mode == zrpki::kModeEcb ? 0 : 128);
    default:
      ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoBadKey, "unknown key type");
      return trace.ret(-1);
  }
}

int zrpkiex_key_iv_size(int version, Zrpki_Key* key, int mode) {
  zrpki::Trace trace("zrpkiex_key_iv_size", kModCrypto, version, key, mode);
  const int bits = zrpkiex_key_iv_bits(version, key, mode);
  return trace.ret(bits <= 0 ? bits : (bits + 7) / 8);
}

void zrpkiex_key_addref(int version, Zrpki_Key* key) {
  zrpki::Trace trace("zrpkiex_key_addref", kModCrypto, version, key);
  if (key != nullptr) zrpki_iface_addref(version, key);
  trace.retVoid();
}

void zrpkiex_key_release(int version, Zrpki_Key* key) {
  zrpki::Trace trace("zrpkiex_key_release", kModCrypto, version, key);
  zrpki::releaseInterface(version, key);
  trace.retVoid();
}

int zrpkiex_key_exp_x509_pub_key(int version, Zrpki_Key* key, unsigned char** buffer) {
  zrpki::Trace trace("zrpkiex_key_exp_x509_pub_key", kModCrypto, version, key, buffer);
  return trace.ret(exportAsymmetric(version, key, buffer, false));
}

int zrpkiex_key_exp_p8_priv_key(int version, Zrpki_Key* key, unsigned char** buffer) {
  zrpki::Trace trace("zrpkiex_key_exp_p8_priv_key", kModCrypto, version, key, buffer);
  return trace.ret(exportAsymmetric(version, key, buffer, true));
}

int zrpki_key_get_evp_pkey(int version, Zrpki_Key* key, EVP_PKEY** pkey) {
  *pkey = key->ops->evp_pkey != nullptr ? key->ops->evp_pkey(version, key) : nullptr;
  if (*pkey != nullptr) return 0;
  ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoKeyKind,
             "cannot convert this type of key to EVP_PKEY");
  return -1;
}

// Without traces, as callers of the companion's era expect.
int zrpkiex_key_get_evp_pkey(int version, Zrpki_Key* key, EVP_PKEY** pkey) {
  if (key == nullptr || pkey == nullptr) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoBadKey, "input key pointers are NULL");
    return -1;
  }
  return zrpki_key_get_evp_pkey(version, key, pkey);
}

void zrpkiex_evp_pkey_free(int version, EVP_PKEY* pkey) {
  if (pkey == nullptr) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoBadKey, "input Zrpki_evp_PKey  pointers is NULL");
    return;
  }
  mvopenssl_EVP_PKEY_free(pkey);
}

int zrpki_key_from_evp_pkey(int version, EVP_PKEY* pkey, Zrpki_Key** key) {
  *key = nullptr;
  switch (pkey != nullptr ? mvopenssl_EVP_PKEY_get_base_id(pkey) : 0) {
    case EVP_PKEY_RSA:
      return zrpki_rsa_key_create(version, pkey, key);
    case EVP_PKEY_DSA:
      return zrpki_dsa_key_create(version, pkey, key);
    default:
      ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoBadKey, "unknown key type");
      return -1;
  }
}

}  // extern "C"
