// RSA's own operations: raw encryption and decryption with either half of
// a key, wrapping and unwrapping of DES keys, and the key's components;
// the operations of the `RsaKey` interface and the API over them.
#include <openssl/rsa.h>

#include "crypto_thunks.h"
#include "pki/base/trace.h"
#include "pki/crypto/crypto_module.h"
#include "pki/crypto/keygen.h"

namespace {

using zrpki::kModCrypto;

int fail(int version, int code, const char* message) {
  ZRPKI_PUSH(version, kModCrypto, code, message);
  return -1;
}

EVP_PKEY* pkeyOf(void* iface) {
  return static_cast<Zrpki_AsymKeyObject*>(zrpki::objectOf(iface))->pkey;
}

enum Operation : int { kPublicEncrypt, kPublicDecrypt, kPrivateEncrypt, kPrivateDecrypt };

// One raw operation into a new buffer of the key's size; the length
// written, or -1 (an OpenSSL refusal leaves only OpenSSL's own entry).
int raw(int version, void* iface, Operation operation, int padding, const unsigned char* data,
        unsigned long length, unsigned char** out) {
  *out = nullptr;
  int openssl = 0;
  if (padding == zrpki::kPaddingNone) {
    openssl = RSA_NO_PADDING;
  } else if (padding == zrpki::kPaddingPkcs1) {
    openssl = RSA_PKCS1_PADDING;
  } else {
    return fail(version, zrpki::kErrParameter, "Unknown padding mode");
  }
  EVP_PKEY* pkey = pkeyOf(iface);
  const int size = mvopenssl_EVP_PKEY_get_size(pkey);
  if (size <= 0) return fail(version, zrpki::kCryptoBadKey, "unknown key size");
  auto* buffer = static_cast<unsigned char*>(zrpki_mem_alloc(version, size));
  if (buffer == nullptr) return -1;
  size_t written = static_cast<size_t>(size);
  if (mvopenssl_EVP_PKEY_rsa_raw(pkey, operation, openssl, data, length, buffer, &written) <= 0) {
    zrpki::wipeAndFree(version, buffer, size);
    return -1;
  }
  *out = buffer;
  return static_cast<int>(written);
}

int wrap(int version, void* iface, int padding, Zrpki_Key* key, unsigned char** out) {
  *out = nullptr;
  unsigned char* bytes = nullptr;
  const int length = key != nullptr ? zrpkiex_key_export(version, key, &bytes) : -1;
  if (length <= 0) {
    zrpki::wipeAndFree(version, bytes, length > 0 ? length : 0);
    return fail(version, zrpki::kErrUnderlying, "accessing raw symmetric_key data");
  }
  const int wrapped = raw(version, iface, kPublicEncrypt, padding, bytes, length, out);
  zrpki::wipeAndFree(version, bytes, length);
  if (wrapped < 0) return fail(version, zrpki::kErrUnderlying, "encrypting symmetric_key data");
  return wrapped;
}

int unwrap(int version, void* iface, int padding, const unsigned char* data, unsigned long length,
           Zrpki_KeyGen* gen, int type, Zrpki_Key** key) {
  unsigned char* plain = nullptr;
  const int count = raw(version, iface, kPrivateDecrypt, padding, data, length, &plain);
  if (count < 0) return fail(version, zrpki::kErrUnderlying, "decrypting symmetric_key data");
  int status = -1;
  switch (type) {
    case zrpki::kKeyDes:
      status = zrpkiex_keygen_import_des_key(version, gen, plain, count, key);
      break;
    case zrpki::kKeyDes2:
      status = zrpkiex_keygen_import_des2_key(version, gen, plain, count, key);
      break;
    case zrpki::kKeyDes3:
      status = zrpkiex_keygen_import_des3_key(version, gen, plain, count, key);
      break;
    default:
      fail(version, zrpki::kErrUnderlying, "Specified key type not supported for key unwrapping");
      break;
  }
  zrpki::wipeAndFree(version, plain, count);
  return status;
}

// The big-endian bytes of the key's number `name` into a new buffer.
int component(int version, EVP_PKEY* pkey, const char* name, unsigned char** bytes, int* length) {
  BIGNUM* value = nullptr;
  if (mvopenssl_EVP_PKEY_get_bn_param(pkey, name, &value) != 1) {
    mvopenssl_BN_free(value);
    return fail(version, zrpki::kCryptoBadKey, "unknown key type");
  }
  const int count = (mvopenssl_BN_num_bits(value) + 7) / 8;
  *bytes = static_cast<unsigned char*>(zrpki_mem_alloc(version, count > 0 ? count : 1));
  int status = -1;
  if (*bytes != nullptr && mvopenssl_BN_bn2bin(value, *bytes) == count) {
    *length = count;
    status = 0;
  } else if (*bytes != nullptr) {
    zrpki_mem_free(version, *bytes);
    *bytes = nullptr;
  }
  mvopenssl_BN_clear_free(value);
  return status;
}

// The private exponent when the key holds it, else the public one.
int params(int version, void* iface, int* bits, unsigned char** exponent, int* exponentLength,
           unsigned char** modulus, int* modulusLength) {
  EVP_PKEY* pkey = pkeyOf(iface);
  if (bits != nullptr) *bits = mvopenssl_EVP_PKEY_get_bits(pkey);
  if (exponent != nullptr) {
    BIGNUM* d = nullptr;
    const bool holdsPrivate = mvopenssl_EVP_PKEY_get_bn_param(pkey, "d", &d) == 1;
    mvopenssl_BN_clear_free(d);
    if (component(version, pkey, holdsPrivate ? "d" : "e", exponent, exponentLength) != 0) {
      return -1;
    }
  }
  if (modulus != nullptr && component(version, pkey, "n", modulus, modulusLength) != 0) {
    return -1;
  }
  return 0;
}

// A key's `RsaKey` interface with a reference of its own; null when the
// key is null or not an RSA key.
class RsaOf {
 public:
  RsaOf(int version, Zrpki_Key* key)
      : version_(version),
        iface_(key != nullptr ? zrpki_iface_query(version, key, &zrpki_iid_RsaKey) : nullptr) {}
  ~RsaOf() { zrpki::releaseInterface(version_, iface_); }
  RsaOf(const RsaOf&) = delete;
  RsaOf& operator=(const RsaOf&) = delete;
  explicit operator bool() const { return iface_ != nullptr; }
  const Zrpki_RsaKeyOps* ops() const { return *static_cast<const Zrpki_RsaKeyOps* const*>(iface_); }
  void* get() const { return iface_; }

 private:
  int version_;
  void* iface_;
};

constexpr const char* kNotRsa = "public_key must be an rsa key";
constexpr const char* kBufferTaken = "Cannot add to an existing buffer";

enum class Slot { kPublicEncrypt, kPublicDecrypt, kPrivateEncrypt, kPrivateDecrypt };

int apiRaw(int version, Zrpki_Key* key, Slot slot, int padding, const unsigned char* data,
           unsigned long length, unsigned char** out) {
  RsaOf rsa(version, key);
  if (!rsa) return fail(version, zrpki::kErrParameter, kNotRsa);
  if (out == nullptr || *out != nullptr) return fail(version, zrpki::kErrParameter, kBufferTaken);
  const Zrpki_RsaKeyOps* ops = rsa.ops();
  const Zrpki_RsaRawFn operations[] = {ops->public_encrypt, ops->public_decrypt,
                                       ops->private_encrypt, ops->private_decrypt};
  return operations[static_cast<int>(slot)](version, rsa.get(), padding, data, length, out);
}

// The exponent (`modulus` false) or the modulus of an RSA key.
int apiComponent(int version, Zrpki_Key* key, bool modulus, unsigned char** bytes, int* length) {
  RsaOf rsa(version, key);
  if (!rsa) return fail(version, zrpki::kErrParameter, "key must be an rsa key");
  if (bytes == nullptr) {
    return fail(version, zrpki::kErrParameter,
                modulus ? "mod_data cannot be NULL" : "exponent_data cannot be NULL");
  }
  if (length == nullptr) {
    return fail(version, zrpki::kErrParameter,
                modulus ? "mod_size cannot be NULL" : "exponent_size cannot be NULL");
  }
  return modulus ? rsa.ops()->params(version, rsa.get(), nullptr, nullptr, nullptr, bytes, length)
                 : rsa.ops()->params(version, rsa.get(), nullptr, bytes, length, nullptr, nullptr);
}

}  // namespace

extern "C" {

#define ZRPKI_RSA_RAW_OP(name, operation)                                                          \
  int name(int version, void* iface, int padding, const unsigned char* data, unsigned long length, \
           unsigned char** out) {                                                                  \
    return raw(version, iface, operation, padding, data, length, out);                             \
  }
ZRPKI_RSA_RAW_OP(zrpki_rsa_public_encrypt_op, kPublicEncrypt)
ZRPKI_RSA_RAW_OP(zrpki_rsa_public_decrypt_op, kPublicDecrypt)
ZRPKI_RSA_RAW_OP(zrpki_rsa_private_encrypt_op, kPrivateEncrypt)
ZRPKI_RSA_RAW_OP(zrpki_rsa_private_decrypt_op, kPrivateDecrypt)
#undef ZRPKI_RSA_RAW_OP

int zrpki_rsa_wrap_op(int version, void* iface, int padding, Zrpki_Key* key, unsigned char** out) {
  return wrap(version, iface, padding, key, out);
}

int zrpki_rsa_unwrap_op(int version, void* iface, int padding, const unsigned char* data,
                        unsigned long length, Zrpki_KeyGen* gen, int type, Zrpki_Key** key) {
  return unwrap(version, iface, padding, data, length, gen, type, key);
}

int zrpki_rsa_params_op(int version, void* iface, int* bits, unsigned char** exponent,
                        int* exponent_length, unsigned char** modulus, int* modulus_length) {
  return params(version, iface, bits, exponent, exponent_length, modulus, modulus_length);
}

#define ZRPKI_RSA_RAW(name, slot)                                                    \
  int name(int version, Zrpki_Key* key, int padding, const unsigned char* data,      \
           unsigned long length, unsigned char** out) {                              \
    zrpki::Trace trace(#name, kModCrypto, version, key, padding, data, length, out); \
    return trace.ret(apiRaw(version, key, slot, padding, data, length, out));        \
  }
ZRPKI_RSA_RAW(zrpkiex_rsa_public_encrypt, Slot::kPublicEncrypt)
ZRPKI_RSA_RAW(zrpkiex_rsa_public_decrypt, Slot::kPublicDecrypt)
ZRPKI_RSA_RAW(zrpkiex_rsa_private_encrypt, Slot::kPrivateEncrypt)
ZRPKI_RSA_RAW(zrpkiex_rsa_private_decrypt, Slot::kPrivateDecrypt)
#undef ZRPKI_RSA_RAW

int zrpkiex_rsa_key_wrap(int version, Zrpki_Key* key, int padding, Zrpki_Key* symmetric,
                         unsigned char** out) {
  zrpki::Trace trace("zrpkiex_rsa_key_wrap", kModCrypto, version, key, padding, symmetric, out);
  RsaOf rsa(version, key);
  if (!rsa) return trace.ret(fail(version, zrpki::kErrParameter, kNotRsa));
  if (out == nullptr || *out != nullptr) {
    return trace.ret(fail(version, zrpki::kErrParameter, kBufferTaken));
  }
  return trace.ret(rsa.ops()->wrap(version, rsa.get(), padding, symmetric, out));
}

int zrpkiex_rsa_key_unwrap(int version, Zrpki_Key* key, int padding, const unsigned char* data,
                           unsigned long length, Zrpki_KeyGen* gen, int type,
                           Zrpki_Key** unwrapped) {
  zrpki::Trace trace("zrpkiex_rsa_key_unwrap", kModCrypto, version, key, padding, data, length, gen,
                     type, unwrapped);
  RsaOf rsa(version, key);
  if (!rsa) {
    return trace.ret(fail(version, zrpki::kErrParameter, "private_key must be an rsa key"));
  }
  return trace.ret(
      rsa.ops()->unwrap(version, rsa.get(), padding, data, length, gen, type, unwrapped));
}

int zrpkiex_rsa_get_bitlen(int version, Zrpki_Key* key, int* bits) {
  zrpki::Trace trace("zrpkiex_rsa_get_bitlen", kModCrypto, version, key, bits);
  RsaOf rsa(version, key);
  if (!rsa) return trace.ret(fail(version, zrpki::kErrParameter, "key must be an rsa key"));
  if (bits == nullptr) {
    return trace.ret(fail(version, zrpki::kErrParameter, "bitlen cannot be NULL"));
  }
  return trace.ret(rsa.ops()->params(version, rsa.get(), bits, nullptr, nullptr, nullptr, nullptr));
}

int zrpkiex_rsa_get_exp(int version, Zrpki_Key* key, unsigned char** exponent, int* exponent_size) {
  zrpki::Trace trace("zrpkiex_rsa_get_exp", kModCrypto, version, key, exponent, exponent_size);
  return trace.ret(apiComponent(version, key, false, exponent, exponent_size));
}

int zrpkiex_rsa_get_mod(int version, Zrpki_Key* key, unsigned char** mod, int* mod_size) {
  zrpki::Trace trace("zrpkiex_rsa_get_mod", kModCrypto, version, key, mod, mod_size);
  return trace.ret(apiComponent(version, key, true, mod, mod_size));
}

}  // extern "C"
