// RSA and DSA keys that live on a token as ordinary key objects: an
// EVP_PKEY whose RSA or DSA object runs on the token (p11_rsa_dsa.cpp)
// behind the `Zrpki_Key`, `Zrpki_AsymmetricKey` and `RsaKey` or `DsaKey`
// interfaces; the key objects of search results; the private key of a
// certificate, found by its modulus.
#include <openssl/dsa.h>
#include <openssl/rsa.h>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/cert/cert.h"
#include "pki/crypto/crypto_module.h"
#include "pki/crypto/der.h"
#include "pki/crypto/dsa.h"
#include "pki/crypto/key.h"
#include "pki/pkcs11/p11_storage.h"

using zrpki::kCryptoFailed;
using zrpki::kErrMemory;
using zrpki::kErrParameter;
using zrpki::kErrUnderlying;
using zrpki::kModPkcs11;

namespace {

using Object = Zrpki_AsymKeyObject;

constexpr intptr_t kAsymmetricOffset = offsetof(Object, asymmetric);
constexpr intptr_t kAlgorithmOffset = offsetof(Object, algorithm);

Object* objectOf(void* iface) { return static_cast<Object*>(zrpki::objectOf(iface)); }

RSA* rsaOf(EVP_PKEY* pkey) { return const_cast<RSA*>(mvopenssl_EVP_PKEY_get0_RSA(pkey)); }
DSA* dsaOf(EVP_PKEY* pkey) { return const_cast<DSA*>(mvopenssl_EVP_PKEY_get0_DSA(pkey)); }

// Whether the key's record says its object is a private key.
bool recordPrivate(EVP_PKEY* pkey) {
  const Zrpki_P11KeyRecord* record = mvopenssl_EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA
                                         ? zrpki_p11_rsa_record(rsaOf(pkey))
                                         : zrpki_p11_dsa_record(dsaOf(pkey));
  return record != nullptr && record->isPrivate != 0;
}

void release(int version, void* iface) {
  Object* object = objectOf(iface);
  if (zrpki::dropReference(object)) zrpki_rsa_key_free(version, object);
}

bool isRsa(EVP_PKEY* pkey) { return mvopenssl_EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA; }

int rsaIsPrivate(int version, Zrpki_Key* key, int* flag) {
  EVP_PKEY* pkey = objectOf(key)->pkey;
  if (!isRsa(pkey)) {
    ZRPKI_PUSH(version, zrpki::kModCrypto, kCryptoFailed, "unknown key type");
    return -1;
  }
  *flag = recordPrivate(pkey) ? 1 : 0;
  return 0;
}

int refusePrivateExport(int version) {
  ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, "unable to export private key");
  return -1;
}

int rsaExport(int version, Zrpki_Key* key, unsigned char** out) {
  EVP_PKEY* pkey = objectOf(key)->pkey;
  if (recordPrivate(pkey)) return refusePrivateExport(version);
  return zrpki_asn1_to_der_buf(version, reinterpret_cast<i2d_of_void*>(mvopenssl_i2d_PublicKey),
                               pkey, out);
}

// A token DSA private key holds no public value to encode: refused as a
// private key.
int dsaExport(int version, Zrpki_Key* key, unsigned char** out) {
  if (*out != nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, kErrParameter, "key buffer must not already be allocated");
    return -1;
  }
  EVP_PKEY* pkey = objectOf(key)->pkey;
  int held = 0;
  if (recordPrivate(pkey) || (zrpki_dsa_key_is_private(version, key, &held) == 0 && held != 0)) {
    ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, "cannot export DSA private key");
    return -1;
  }
  return zrpki_asn1_to_der_buf(version, reinterpret_cast<i2d_of_void*>(mvopenssl_i2d_DSAPublicKey),
                               dsaOf(pkey), out);
}

int exportPkcs8(int version, Zrpki_AsymmetricKey*, unsigned char**) {
  return refusePrivateExport(version);
}

// RSA with either half on the token; padding 1 none, 2 PKCS#1 v1.5.
int rsaOperation(int version, void* iface, int padding, const unsigned char* data,
                 unsigned long length, unsigned char** out,
                 int (*operation)(int, const unsigned char*, unsigned char*, RSA*, int),
                 const char* notRsa) {
  EVP_PKEY* pkey = objectOf(iface)->pkey;
  if (!isRsa(pkey)) {
    ZRPKI_PUSH(version, kModPkcs11, kErrParameter, notRsa);
    return -1;
  }
  const int mode = padding == 1 ? RSA_NO_PADDING : padding == 2 ? RSA_PKCS1_PADDING : 0;
  if (mode == 0) {
    ZRPKI_PUSH(version, kModPkcs11, kErrParameter, "Unknown padding mode");
    return -1;
  }
  RSA* rsa = rsaOf(pkey);
  const int size = mvopenssl_RSA_size(rsa);
  *out = size > 0 ? static_cast<unsigned char*>(zrpki_mem_alloc(version, size)) : nullptr;
  if (*out == nullptr) return -1;
  const int result = operation(static_cast<int>(length), data, *out, rsa, mode);
  if (result < 0) {
    zrpki_mem_free(version, *out);
    *out = nullptr;
  }
  return result;
}

using RsaFn = int (*)(int, const unsigned char*, unsigned char*, RSA*, int);
constexpr char kPublicNotRsa[] = "public key must be an RSA key";
constexpr char kPrivateNotRsa[] = "private key must be an RSA key";

// `RsaKey` slots 3 to 6.
template <RsaFn Operation, const char* NotRsa>
int rsaSlot(int version, void* iface, int padding, const unsigned char* data, unsigned long length,
            unsigned char** out) {
  return rsaOperation(version, iface, padding, data, length, out, Operation, NotRsa);
}

int refuseWrapping(int version) {
  ZRPKI_PUSH(version, kModPkcs11, kErrUnderlying,
             "unwrapping of PKCS#11 keys not currently supported");
  return -1;
}

int wrap(int version, void*, int, Zrpki_Key*, unsigned char**) { return refuseWrapping(version); }

int unwrap(int version, void*, int, const unsigned char*, unsigned long, Zrpki_KeyGen*, int,
           Zrpki_Key** key) {
  if (key != nullptr) *key = nullptr;
  return refuseWrapping(version);
}

// A number's big-endian bytes in a new buffer: false after "out of memory".
bool numberBytes(int version, const BIGNUM* value, unsigned char** out, int* length) {
  const int size = value != nullptr ? (mvopenssl_BN_num_bits(value) + 7) / 8 : -1;
  *out = size > 0 ? static_cast<unsigned char*>(zrpki_mem_alloc(version, size)) : nullptr;
  if (*out == nullptr || mvopenssl_BN_bn2bin(value, *out) != size) {
    zrpki_mem_free(version, *out);
    *out = nullptr;
    ZRPKI_PUSH(version, kModPkcs11, kErrMemory, "out of memory");
    return false;
  }
  if (length != nullptr) *length = size;
  return true;
}

int params(int version, void* iface, int* bits, unsigned char** exponent, int* exponentLength,
           unsigned char** modulus, int* modulusLength) {
  EVP_PKEY* pkey = objectOf(iface)->pkey;
  if (bits != nullptr) *bits = mvopenssl_EVP_PKEY_get_bits(pkey);
  const BIGNUM* n = nullptr;
  const BIGNUM* e = nullptr;
  mvopenssl_RSA_get0_key(rsaOf(pkey), &n, &e, nullptr);
  if (exponent != nullptr) {
    if (recordPrivate(pkey)) {
      ZRPKI_PUSH(version, kModPkcs11, kErrUnderlying,
                 "extracting exponent of PKCS#11 keys is not supported");
      return -1;
    }
    if (!numberBytes(version, e, exponent, exponentLength)) return -1;
  }
  if (modulus != nullptr && !numberBytes(version, n, modulus, modulusLength)) {
    if (exponent != nullptr) {
      zrpki_mem_free(version, *exponent);
      *exponent = nullptr;
    }
    return -1;
  }
  return 0;
}

void* rsaQuery(int version, void* iface, Zrpki_IID iid);
void* dsaQuery(int version, void* iface, Zrpki_IID iid);

const Zrpki_KeyOps kRsaKeyOps = {0,
                                 release,
                                 rsaQuery,
                                 zrpki_rsa_key_type,
                                 rsaIsPrivate,
                                 zrpki_asym_key_size,
                                 zrpki_asym_key_evp_pkey,
                                 nullptr,
                                 rsaExport};
const Zrpki_KeyOps kDsaKeyOps = {0,
                                 release,
                                 dsaQuery,
                                 zrpki_dsa_key_type,
                                 zrpki_dsa_key_is_private,
                                 zrpki_asym_key_size,
                                 zrpki_asym_key_evp_pkey,
                                 nullptr,
                                 dsaExport};
const Zrpki_AsymmetricKeyOps kRsaAsymmetricOps = {
    kAsymmetricOffset,          release,    rsaQuery, zrpki_rsa_key_digest,
    zrpki_asym_key_export_x509, exportPkcs8};
const Zrpki_AsymmetricKeyOps kDsaAsymmetricOps = {
    kAsymmetricOffset,          release,    dsaQuery, zrpki_dsa_key_digest,
    zrpki_asym_key_export_x509, exportPkcs8};
const Zrpki_RsaKeyOps kRsaOps = {kAlgorithmOffset,
                                 release,
                                 rsaQuery,
                                 rsaSlot<mvopenssl_RSA_public_encrypt, kPublicNotRsa>,
                                 rsaSlot<mvopenssl_RSA_public_decrypt, kPublicNotRsa>,
                                 rsaSlot<mvopenssl_RSA_private_encrypt, kPrivateNotRsa>,
                                 rsaSlot<mvopenssl_RSA_private_decrypt, kPrivateNotRsa>,
                                 wrap,
                                 unwrap,
                                 params};
const Zrpki_DsaKeyOps kDsaOps = {kAlgorithmOffset, release, dsaQuery, zrpki_dsa_key_params};

const zrpki::InterfaceEntry kRsaInterfaces[] = {
    {&zrpki_iid_Key, 0, &kRsaKeyOps},
    {&zrpki_iid_AsymmetricKey, kAsymmetricOffset, &kRsaAsymmetricOps},
    {&zrpki_iid_RsaKey, kAlgorithmOffset, &kRsaOps}};
const zrpki::InterfaceEntry kDsaInterfaces[] = {
    {&zrpki_iid_Key, 0, &kDsaKeyOps},
    {&zrpki_iid_AsymmetricKey, kAsymmetricOffset, &kDsaAsymmetricOps},
    {&zrpki_iid_DsaKey, kAlgorithmOffset, &kDsaOps}};

void* rsaQuery(int, void* iface, Zrpki_IID iid) {
  return zrpki::queryInterfaces(iface, iid, kRsaInterfaces);
}
void* dsaQuery(int, void* iface, Zrpki_IID iid) {
  return zrpki::queryInterfaces(iface, iid, kDsaInterfaces);
}

int newKey(int version, EVP_PKEY* pkey, Zrpki_Key** key, Zrpki_QueryFn query, int32_t code,
           const char* failed) {
  if (key == nullptr) return -1;
  *key = nullptr;
  auto* object = static_cast<Object*>(zrpki_mem_alloc(version, sizeof(Object)));
  if (object == nullptr || pkey == nullptr || mvopenssl_EVP_PKEY_up_ref(pkey) != 1) {
    zrpki_mem_free(version, object);
    ZRPKI_PUSH(version, kModPkcs11, code, failed);
    return -1;
  }
  query(version, object, nullptr);
  object->pkey = pkey;
  *key = reinterpret_cast<Zrpki_Key*>(object);
  return 0;
}

// An attribute read for an EVP_PKEY maker: false after `failed`.
bool readFor(int version, Zrpki_P11Session* session, CK_OBJECT_HANDLE handle,
             CK_ATTRIBUTE_TYPE type, const char* failed, unsigned char** value, CK_ULONG* length) {
  if (zrpki_p11_attr_read(version, session, handle, type, value, length) == CKR_OK) return true;
  ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, failed);
  return false;
}

// A new key record for the session's token (one more token reference):
// null when memory runs out. Its class read from the object.
Zrpki_P11KeyRecord* newRecord(int version, Zrpki_P11Session* session, CK_OBJECT_HANDLE handle,
                              int recordVersion) {
  auto* record =
      static_cast<Zrpki_P11KeyRecord*>(zrpki_mem_alloc(version, sizeof(Zrpki_P11KeyRecord)));
  if (record == nullptr) return nullptr;
  zrpkiex_p11_token_addref(version, session->token);
  *record = {session->token, handle, 0, recordVersion};
  CK_ULONG objectClass = 0;
  if (zrpki::p11ReadUlong(version, session, handle, CKA_CLASS, &objectClass) != CKR_OK) {
    ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed,
               "Error extracting object class attribute from PKCS#11 key");
    zrpkiex_p11_token_release(version, record->token);
    zrpki_mem_free(version, record);
    return nullptr;
  }
  record->isPrivate = objectClass == CKO_PRIVATE_KEY ? 1 : 0;
  return record;
}

void dropRecord(int version, Zrpki_P11KeyRecord* record) {
  if (record == nullptr) return;
  zrpkiex_p11_token_release(version, record->token);
  zrpki_mem_free(version, record);
}

using Read = zrpki::P11OwnedBytes;

BIGNUM* numberOf(const Read& read) {
  return mvopenssl_BN_bin2bn(read.bytes, static_cast<int>(read.length), nullptr);
}

// The EVP_PKEY holding `key` as `type`: null after an entry (`key` freed).
EVP_PKEY* wrapKey(int version, int type, void* key, void (*free)(void*)) {
  EVP_PKEY* pkey = mvopenssl_EVP_PKEY_new();
  if (pkey == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, "EVP_PKEY_new failed while getting PKCS#11 key");
  } else if (mvopenssl_EVP_PKEY_assign(pkey, type, key) == 1) {
    return pkey;
  }
  mvopenssl_EVP_PKEY_free(pkey);
  free(key);
  return nullptr;
}

void freeRsa(void* rsa) { mvopenssl_RSA_free(static_cast<RSA*>(rsa)); }
void freeDsa(void* dsa) { mvopenssl_DSA_free(static_cast<DSA*>(dsa)); }

}  // namespace

extern "C" {

EVP_PKEY* zrpki_p11_rsa_evp_from_handle(int version, Zrpki_P11Session* session,
                                        CK_OBJECT_HANDLE handle) {
  zrpki::Trace trace("zrpki_p11_rsa_evp_from_handle", kModPkcs11, version, session, handle);
  if (session == nullptr || handle == 0) return trace.ret<EVP_PKEY*>(nullptr);
  Zrpki_P11KeyRecord* record = newRecord(version, session, handle, -1);
  if (record == nullptr) return trace.ret<EVP_PKEY*>(nullptr);
  Read modulus(version);
  Read exponent(version);
  if (!readFor(version, session, handle, CKA_MODULUS,
               "Error extracting modulus attribute from PKCS#11 key", &modulus.bytes,
               &modulus.length) ||
      !readFor(version, session, handle, CKA_PUBLIC_EXPONENT,
               "Error extracting exponent attribute from PKCS#11 key", &exponent.bytes,
               &exponent.length)) {
    dropRecord(version, record);
    return trace.ret<EVP_PKEY*>(nullptr);
  }
  RSA* rsa = mvopenssl_RSA_new();
  if (rsa == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, "RSA_new failed while getting PKCS#11 key");
    dropRecord(version, record);
    return trace.ret<EVP_PKEY*>(nullptr);
  }
  // From here on the RSA object owns the record.
  if (zrpki_p11_rsa_attach(rsa, record) != 1) {
    ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, "RSA_new failed while getting PKCS#11 key");
    mvopenssl_RSA_free(rsa);
    return trace.ret<EVP_PKEY*>(nullptr);
  }
  BIGNUM* n = numberOf(modulus);
  BIGNUM* e = numberOf(exponent);
  if (n == nullptr || e == nullptr || mvopenssl_RSA_set0_key(rsa, n, e, nullptr) != 1) {
    ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed,
               n == nullptr ? "BN_bin2bn(mod) failed while getting PKCS#11 key"
                            : "BN_bin2bn(exp) failed while getting PKCS#11 key");
    mvopenssl_BN_free(n);
    mvopenssl_BN_free(e);
    mvopenssl_RSA_free(rsa);
    return trace.ret<EVP_PKEY*>(nullptr);
  }
  mvopenssl_RSA_set_flags(rsa, RSA_FLAG_EXT_PKEY);
  return trace.ret(wrapKey(version, EVP_PKEY_RSA, rsa, freeRsa));
}

EVP_PKEY* zrpki_p11_dsa_evp_from_handle(int version, Zrpki_P11Session* session,
                                        CK_OBJECT_HANDLE handle) {
  zrpki::Trace trace("zrpki_p11_dsa_evp_from_handle", kModPkcs11, version, session, handle);
  if (session == nullptr || handle == 0) return trace.ret<EVP_PKEY*>(nullptr);
  Zrpki_P11KeyRecord* record = newRecord(version, session, handle, version);
  if (record == nullptr) return trace.ret<EVP_PKEY*>(nullptr);
  // A public key object gives its value and domain parameters; a private
  // one keeps everything on the token.
  Read parts[4] = {Read(version), Read(version), Read(version), Read(version)};
  if (record->isPrivate == 0) {
    const CK_ATTRIBUTE_TYPE types[] = {CKA_VALUE, CKA_PRIME, CKA_SUBPRIME, CKA_BASE};
    const char* failed[] = {"Error extracting value attribute from PKCS#11 key",
                            "Error extracting p parameter attribute from PKCS#11 key",
                            "Error extracting q parameter attribute from PKCS#11 key",
                            "Error extracting g parameter attribute from PKCS#11 key"};
    for (int i = 0; i < 4; ++i) {
      if (!readFor(version, session, handle, types[i], failed[i], &parts[i].bytes,
                   &parts[i].length)) {
        dropRecord(version, record);
        return trace.ret<EVP_PKEY*>(nullptr);
      }
    }
  }
  DSA* dsa = mvopenssl_DSA_new();
  if (dsa == nullptr || zrpki_p11_dsa_attach(dsa, record) != 1) {
    ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed,
               "DSA_new_method failed while getting PKCS#11 key");
    if (dsa == nullptr) dropRecord(version, record);
    mvopenssl_DSA_free(dsa);
    return trace.ret<EVP_PKEY*>(nullptr);
  }
  if (record->isPrivate != 0) {
    // A private key object found on the token carries its domain parameters
    // too: without q the token method cannot size a signature. A token that
    // gives none leaves the key without them, as before.
    const CK_ATTRIBUTE_TYPE types[] = {CKA_PRIME, CKA_SUBPRIME, CKA_BASE};
    bool readable = true;
    for (int i = 0; i < 3 && readable; ++i) {
      readable = zrpki_p11_attr_read(version, session, handle, types[i], &parts[i + 1].bytes,
                                     &parts[i + 1].length) == CKR_OK;
    }
    if (readable) {
      BIGNUM* p = numberOf(parts[1]);
      BIGNUM* q = numberOf(parts[2]);
      BIGNUM* g = numberOf(parts[3]);
      if (p == nullptr || q == nullptr || g == nullptr ||
          mvopenssl_DSA_set0_pqg(dsa, p, q, g) != 1) {
        mvopenssl_BN_free(p);
        mvopenssl_BN_free(q);
        mvopenssl_BN_free(g);
      }
    }
  } else {
    BIGNUM* numbers[4];
    for (int i = 0; i < 4; ++i) numbers[i] = numberOf(parts[i]);
    const bool made = numbers[0] != nullptr && numbers[1] != nullptr && numbers[2] != nullptr &&
                      numbers[3] != nullptr;
    const bool set = made && mvopenssl_DSA_set0_pqg(dsa, numbers[1], numbers[2], numbers[3]) == 1;
    if (!set || mvopenssl_DSA_set0_key(dsa, numbers[0], nullptr) != 1) {
      ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed,
                 "BN_bin2bn(mod) failed while getting PKCS#11 key");
      // p, q and g belong to the DSA object once set.
      for (int i = 0; i < (set ? 1 : 4); ++i) mvopenssl_BN_free(numbers[i]);
      mvopenssl_DSA_free(dsa);
      return trace.ret<EVP_PKEY*>(nullptr);
    }
  }
  return trace.ret(wrapKey(version, EVP_PKEY_DSA, dsa, freeDsa));
}

int zrpki_p11_rsa_key_new(int version, EVP_PKEY* pkey, Zrpki_Key** key) {
  zrpki::Trace trace("zrpki_p11_rsa_key_new", kModPkcs11, version, pkey, key);
  return trace.ret(newKey(version, pkey, key, rsaQuery, kCryptoFailed, "out of memory"));
}

int zrpki_p11_dsa_key_new(int version, EVP_PKEY* pkey, Zrpki_Key** key) {
  zrpki::Trace trace("zrpki_p11_dsa_key_new", kModPkcs11, version, pkey, key);
  return trace.ret(newKey(version, pkey, key, dsaQuery, kErrMemory, "allocating dsa key"));
}

int zrpki_p11_asym_key_from_handle(int version, Zrpki_P11Session* session, CK_OBJECT_HANDLE handle,
                                   CK_OBJECT_CLASS object_class, Zrpki_Key** key,
                                   Zrpki_PKCS11KeyObjectAttributes** koa) {
  zrpki::Trace trace("zrpki_p11_asym_key_from_handle", kModPkcs11, version, session, handle,
                     object_class, key, koa);
  if (session == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, kErrParameter, "invalid PKCS#11 session");
    return trace.ret(-1);
  }
  // A key type the library has no code for (EC and the like) is no error:
  // such an object makes no key.
  int type = 0;
  CK_ULONG rawType = 0;
  if (zrpki_p11_object_key_type(version, session, handle, &type) != 0 &&
      zrpki::p11ReadUlong(version, session, handle, CKA_KEY_TYPE, &rawType) != CKR_OK) {
    ZRPKI_PUSH(version, kModPkcs11, kErrUnderlying, "unable to get keytype from object handle");
    return trace.ret(-1);
  }
  bool ok = true;
  if (type == zrpki::kKeyRsa || type == zrpki::kKeyDsa) {
    const bool rsa = type == zrpki::kKeyRsa;
    EVP_PKEY* pkey = rsa ? zrpki_p11_rsa_evp_from_handle(version, session, handle)
                         : zrpki_p11_dsa_evp_from_handle(version, session, handle);
    if (pkey == nullptr) {
      ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed,
                 "failed to create evp key from PKCS#11 key handle");
      ok = false;
    } else if ((rsa ? zrpki_p11_rsa_key_new(version, pkey, key)
                    : zrpki_p11_dsa_key_new(version, pkey, key)) != 0) {
      ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, "evp key to zrpki conversion");
      ok = false;
    }
    mvopenssl_EVP_PKEY_free(pkey);
  }
  if (ok && koa != nullptr &&
      zrpkiex_p11_get_koa_from_object_handle(version, session, handle, object_class, koa) != 0) {
    ZRPKI_PUSH(version, kModPkcs11, kErrUnderlying,
               "unable to get Zrpki_PKCS11KeyObjectAttributes from Object handle");
    ok = false;
  }
  if (!ok) {
    if (key != nullptr && *key != nullptr) {
      zrpkiex_key_release(version, *key);
      *key = nullptr;
    }
    if (koa != nullptr && *koa != nullptr) {
      zrpkiex_p11_key_object_attributes_release(version, *koa);
      *koa = nullptr;
    }
    return trace.ret(-1);
  }
  return trace.ret(0);
}

int zrpki_p11_find_rsa_priv_key_of_cert(int version, Zrpki_P11Session* session, Zrpki_Cert* cert,
                                        CK_OBJECT_HANDLE* handle) {
  zrpki::Trace trace("zrpki_p11_find_rsa_priv_key_of_cert", kModPkcs11, version, session, cert,
                     handle);
  if (session == nullptr || cert == nullptr || handle == nullptr) return trace.ret(-1);
  X509* x509 = nullptr;
  if (zrpki_cert_get_x509(version, cert, &x509) != 0) return trace.ret(-1);
  EVP_PKEY* pkey = mvopenssl_X509_get_pubkey(x509);
  mvopenssl_X509_free(x509);
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  unsigned char* modulus = nullptr;
  int modulusLength = 0;
  bool found = false;
  if (pkey != nullptr && mvopenssl_EVP_PKEY_get_bn_param(pkey, "n", &n) == 1 &&
      mvopenssl_EVP_PKEY_get_bn_param(pkey, "e", &e) == 1 &&
      numberBytes(version, n, &modulus, &modulusLength)) {
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE keyType = CKK_RSA;
    zrpki::P11Template<3> entries;
    entries.add(CKA_CLASS, &keyClass, sizeof keyClass);
    entries.add(CKA_KEY_TYPE, &keyType, sizeof keyType);
    entries.add(CKA_MODULUS, modulus, static_cast<CK_ULONG>(modulusLength));
    Zrpki_P11Lib* lib = session->token->slot->lib;
    CK_FUNCTION_LIST* f = lib->functions;
    zrpki::ModuleCall guard(version, lib);
    CK_RV rv = guard.ok() ? f->C_FindObjectsInit(session->handle, entries.entries, entries.size())
                          : CKR_CANT_LOCK;
    if (guard.ok() && rv != CKR_OK) {
      ZRPKI_PUSHF(version, kModPkcs11, kCryptoFailed, "C_FindObjectsInit() failed with: %s",
                  zrpki_p11_rv_name(rv));
    } else if (guard.ok()) {
      while (!found) {
        CK_OBJECT_HANDLE candidate = 0;
        CK_ULONG count = 0;
        rv = f->C_FindObjects(session->handle, &candidate, 1, &count);
        if (rv == CKR_OK && count == 0) break;
        unsigned char* value = nullptr;
        CK_ULONG length = 0;
        if (rv == CKR_OK) {
          rv = zrpki::p11AttrRead(version, session, candidate, CKA_PUBLIC_EXPONENT, &value, &length,
                                  false);
        }
        if (rv != CKR_OK) {
          ZRPKI_PUSHF(version, kModPkcs11, kCryptoFailed, "C_FindObjects() failed with: %s",
                      zrpki_p11_rv_name(rv));
          break;
        }
        BIGNUM* exponent = mvopenssl_BN_bin2bn(value, static_cast<int>(length), nullptr);
        zrpki_mem_free(version, value);
        if (exponent != nullptr && mvopenssl_BN_cmp(exponent, e) == 0) {
          *handle = candidate;
          found = true;
        }
        mvopenssl_BN_free(exponent);
      }
      rv = f->C_FindObjectsFinal(session->handle);
      if (rv != CKR_OK) {
        ZRPKI_PUSHF(version, kModPkcs11, kCryptoFailed, "C_FindObjectsFinal() failed with: %s",
                    zrpki_p11_rv_name(rv));
        found = false;
      }
    }
  }
  zrpki_mem_free(version, modulus);
  mvopenssl_BN_free(n);
  mvopenssl_BN_free(e);
  mvopenssl_EVP_PKEY_free(pkey);
  return trace.ret(found ? 0 : -1);
}

int zrpkiex_p11_cert_find_priv_key(int version, Zrpki_P11Token* token, Zrpki_Cert* cert,
                                   Zrpki_Key** key) {
  zrpki::Trace trace("zrpkiex_p11_cert_find_priv_key", kModPkcs11, version, token, cert, key);
  if (token == nullptr || cert == nullptr || key == nullptr || *key != nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, kErrParameter, "invalid parameter");
    return trace.ret(-1);
  }
  Zrpki_P11Session* session = zrpki_p11_session_acquire(version, token);
  if (session == nullptr) return trace.ret(-1);
  CK_OBJECT_HANDLE handle = 0;
  int result = -1;
  if (zrpki_p11_find_rsa_priv_key_of_cert(version, session, cert, &handle) == 0) {
    EVP_PKEY* pkey = zrpki_p11_rsa_evp_from_handle(version, session, handle);
    if (pkey == nullptr) {
      ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed,
                 "failed to create evp key from PKCS#11 private key handle");
    } else if (zrpki_p11_rsa_key_new(version, pkey, key) != 0) {
      ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, "private evp key to zrpki conversion");
    } else {
      result = 0;
    }
    mvopenssl_EVP_PKEY_free(pkey);
  }
  zrpki_p11_session_release(version, session);
  return trace.ret(result);
}

}  // extern "C"
