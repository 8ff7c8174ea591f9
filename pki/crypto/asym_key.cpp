// The software RSA and DSA key objects: one EVP_PKEY behind the `Zrpki_Key`,
// `Zrpki_AsymmetricKey` and `RsaKey` or `DsaKey` interfaces.
#include "crypto_thunks.h"
#include "pki/base/trace.h"
#include "pki/crypto/crypto_module.h"
#include "pki/crypto/der.h"
#include "pki/crypto/digest.h"
#include "pki/crypto/dsa.h"
#include "pki/crypto/key.h"

namespace {

using zrpki::kModCrypto;
using Object = Zrpki_AsymKeyObject;

constexpr intptr_t kAsymmetricOffset = offsetof(Object, asymmetric);
constexpr intptr_t kAlgorithmOffset = offsetof(Object, algorithm);

Object* objectOf(void* iface) { return static_cast<Object*>(zrpki::objectOf(iface)); }

// Whether the key holds its private part: RSA's first prime, DSA's private
// value.
bool holdsPrivate(EVP_PKEY* pkey) {
  const char* name = mvopenssl_EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA ? "rsa-factor1" : "priv";
  BIGNUM* value = nullptr;
  const bool held = mvopenssl_EVP_PKEY_get_bn_param(pkey, name, &value) == 1;
  mvopenssl_BN_free(value);
  return held;
}

bool knownType(int version, EVP_PKEY* pkey, int wanted) {
  if (mvopenssl_EVP_PKEY_get_base_id(pkey) == wanted) return true;
  ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoBadKey, "unknown key type");
  return false;
}

void release(int version, void* iface) {
  Object* object = objectOf(iface);
  if (zrpki::dropReference(object)) zrpki_rsa_key_free(version, object);
}

int rsaType(int version, Zrpki_Key* key) {
  EVP_PKEY* pkey = objectOf(key)->pkey;
  switch (mvopenssl_EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_RSA:
      return zrpki::kKeyRsa;
    case EVP_PKEY_DSA:
      return zrpki::kKeyDsa;
    default:
      ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoBadKey, "unknown key type");
      return -1;
  }
}

int dsaType(int version, Zrpki_Key* key) {
  return knownType(version, objectOf(key)->pkey, EVP_PKEY_DSA) ? zrpki::kKeyDsa : -1;
}

int isPrivate(int version, Zrpki_Key* key, int* flag, int wanted) {
  EVP_PKEY* pkey = objectOf(key)->pkey;
  if (!knownType(version, pkey, wanted)) return -1;
  *flag = holdsPrivate(pkey) ? 1 : 0;
  return 0;
}

int rsaIsPrivate(int version, Zrpki_Key* key, int* flag) {
  return isPrivate(version, key, flag, EVP_PKEY_RSA);
}

int size(int version, Zrpki_Key* key) {
  const int bits = mvopenssl_EVP_PKEY_get_bits(objectOf(key)->pkey);
  if (bits > 0) return bits;
  ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoBadKey, "unknown key size");
  return -1;
}

EVP_PKEY* evpPkey(int, Zrpki_Key* key) {
  EVP_PKEY* pkey = objectOf(key)->pkey;
  return mvopenssl_EVP_PKEY_up_ref(pkey) == 1 ? pkey : nullptr;
}

// An export's buffer pointer must hold null.
bool bufferFree(int version, unsigned char** out) {
  if (*out == nullptr) return true;
  ZRPKI_PUSH(version, kModCrypto, zrpki::kErrParameter, "key buffer must not already be allocated");
  return false;
}

// The DER of `value` through `encode` into a new buffer.
int exportDer(int version, unsigned char** out, i2d_of_void* encode, const void* value) {
  if (!bufferFree(version, out)) return -1;
  return zrpki_asn1_to_der_buf(version, encode, value, out);
}

i2d_of_void* encoder(int (*encode)(const EVP_PKEY*, unsigned char**)) {
  return reinterpret_cast<i2d_of_void*>(encode);
}

// The private key's DER (PKCS#1 RSAPrivateKey or OpenSSL's DSA private
// key), or the public key's.
int exportValue(int version, Zrpki_Key* key, unsigned char** out) {
  EVP_PKEY* pkey = objectOf(key)->pkey;
  if (rsaType(version, key) < 0) return -1;
  return exportDer(version, out,
                   encoder(holdsPrivate(pkey) ? mvopenssl_i2d_PrivateKey : mvopenssl_i2d_PublicKey),
                   pkey);
}

int exportX509(int version, Zrpki_AsymmetricKey* iface, unsigned char** out) {
  EVP_PKEY* pkey = objectOf(iface)->pkey;
  if (holdsPrivate(pkey)) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kErrParameter, "key must be a public key");
    return -1;
  }
  return exportDer(version, out, encoder(mvopenssl_i2d_PUBKEY), pkey);
}

int exportPkcs8(int version, Zrpki_AsymmetricKey* iface, unsigned char** out) {
  EVP_PKEY* pkey = objectOf(iface)->pkey;
  if (!holdsPrivate(pkey)) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kErrParameter, "key must be a private key");
    return -1;
  }
  if (!bufferFree(version, out)) return -1;
  PKCS8_PRIV_KEY_INFO* info = mvopenssl_EVP_PKEY2PKCS8(pkey);
  if (info == nullptr) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kErrData,
               mvopenssl_EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA
                   ? "unable to read RSA data to convert to pkcs#8"
                   : "unable to read DSA data to convert to pkcs#8");
    return -1;
  }
  const int length = exportDer(
      version, out, reinterpret_cast<i2d_of_void*>(mvopenssl_i2d_PKCS8_PRIV_KEY_INFO), info);
  mvopenssl_PKCS8_PRIV_KEY_INFO_free(info);
  return length;
}

int rsaDigest(int version, Zrpki_AsymmetricKey*, int type, const EVP_MD** md) {
  return zrpki_digest_get_evp_md(version, type, md);
}

// DSA signs with SHA-1 only (OpenSSL 3 has no separate DSS1 digest).
int dsaDigest(int version, Zrpki_AsymmetricKey*, int type, const EVP_MD** md) {
  *md = nullptr;
  if (type != zrpki::kDigestSha1) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoUnknownDigest, "DSA uses only SHA-1");
    return -1;
  }
  *md = mvopenssl_EVP_sha1();
  return *md != nullptr ? 0 : -1;
}

void* rsaQuery(int version, void* iface, Zrpki_IID iid);
void* dsaQuery(int version, void* iface, Zrpki_IID iid);

const Zrpki_KeyOps kRsaKeyOps = {0,    release, rsaQuery, rsaType,    rsaIsPrivate,
                                 size, evpPkey, nullptr,  exportValue};
const Zrpki_KeyOps kDsaKeyOps = {0,    release, dsaQuery, dsaType,    zrpki_dsa_key_is_private,
                                 size, evpPkey, nullptr,  exportValue};
const Zrpki_AsymmetricKeyOps kRsaAsymmetricOps = {kAsymmetricOffset, release,    rsaQuery,
                                                  rsaDigest,         exportX509, exportPkcs8};
const Zrpki_AsymmetricKeyOps kDsaAsymmetricOps = {kAsymmetricOffset, release,    dsaQuery,
                                                  dsaDigest,         exportX509, exportPkcs8};
const Zrpki_RsaKeyOps kRsaOps = {kAlgorithmOffset,
                                 release,
                                 rsaQuery,
                                 zrpki_rsa_public_encrypt_op,
                                 zrpki_rsa_public_decrypt_op,
                                 zrpki_rsa_private_encrypt_op,
                                 zrpki_rsa_private_decrypt_op,
                                 zrpki_rsa_wrap_op,
                                 zrpki_rsa_unwrap_op,
                                 zrpki_rsa_params_op};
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

int create(int version, EVP_PKEY* pkey, Zrpki_Key** key, Zrpki_QueryFn query) {
  *key = nullptr;
  auto* object = static_cast<Object*>(zrpki_mem_alloc(version, sizeof(Object)));
  if (object == nullptr || mvopenssl_EVP_PKEY_up_ref(pkey) != 1) {
    zrpki_mem_free(version, object);
    ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoBadKey, "out of memory");
    return -1;
  }
  query(version, object, nullptr);
  object->pkey = pkey;
  *key = reinterpret_cast<Zrpki_Key*>(object);
  return 0;
}

}  // namespace

extern "C" {

int zrpki_rsa_key_create(int version, EVP_PKEY* pkey, Zrpki_Key** key) {
  return create(version, pkey, key, rsaQuery);
}

int zrpki_dsa_key_create(int version, EVP_PKEY* pkey, Zrpki_Key** key) {
  return create(version, pkey, key, dsaQuery);
}

void zrpki_rsa_key_free(int version, Zrpki_AsymKeyObject* object) {
  mvopenssl_EVP_PKEY_free(object->pkey);
  zrpki_mem_free(version, object);
}

void zrpki_dsa_key_free(int version, Zrpki_AsymKeyObject* object) {
  zrpki_rsa_key_free(version, object);
}

int zrpki_dsa_key_is_private(int version, Zrpki_Key* key, int* flag) {
  return isPrivate(version, key, flag, EVP_PKEY_DSA);
}

int zrpki_rsa_key_type(int version, Zrpki_Key* key) { return rsaType(version, key); }
int zrpki_dsa_key_type(int version, Zrpki_Key* key) { return dsaType(version, key); }
int zrpki_asym_key_size(int version, Zrpki_Key* key) { return size(version, key); }
EVP_PKEY* zrpki_asym_key_evp_pkey(int version, Zrpki_Key* key) { return evpPkey(version, key); }

int zrpki_rsa_key_digest(int version, Zrpki_AsymmetricKey* key, int type, const EVP_MD** md) {
  return rsaDigest(version, key, type, md);
}

int zrpki_dsa_key_digest(int version, Zrpki_AsymmetricKey* key, int type, const EVP_MD** md) {
  return dsaDigest(version, key, type, md);
}

int zrpki_asym_key_export_x509(int version, Zrpki_AsymmetricKey* key, unsigned char** out) {
  return exportX509(version, key, out);
}

}  // extern "C"
