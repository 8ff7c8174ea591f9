// The subject key identifier extension (2.5.29.14): an OCTET STRING, filled
// from a key as the SHA-1 of its subjectPublicKey bits (RFC 5280 4.2.1.2,
// method 1).
#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/cert/extension.h"
#include "pki/crypto/key.h"

namespace {

using zrpki::kModCert;

constexpr int kSkiNid = 82;

int skiFail(int version, int code, const char* message) {
  ZRPKI_PUSH(version, kModCert, code, message);
  return -1;
}

void* newKeyId() { return mvopenssl_ASN1_STRING_type_new(V_ASN1_OCTET_STRING); }
void freeKeyId(void* value) { mvopenssl_ASN1_STRING_free(static_cast<ASN1_OCTET_STRING*>(value)); }
int encodeKeyId(const void* value, unsigned char** der) {
  return mvopenssl_i2d_ASN1_OCTET_STRING(static_cast<const ASN1_OCTET_STRING*>(value), der);
}
void* decodeKeyId(const unsigned char** der, long length) {
  return mvopenssl_d2i_ASN1_OCTET_STRING(nullptr, der, length);
}

const zrpki::ValueKind kSki = {kSkiNid,
                               "2.5.29.14",
                               newKeyId,
                               freeKeyId,
                               encodeKeyId,
                               decodeKeyId,
                               "creating subject key id structure",
                               "creating subject key id",
                               "creating subject key ID structure",
                               "converting subject key ID structure"};

// The SHA-1 of the subjectPublicKey bits of `pkey` into `keyid`.
int setDigest(int version, EVP_PKEY* pkey, ASN1_OCTET_STRING* keyid) {
  X509_PUBKEY* pubkey = nullptr;
  if (mvopenssl_X509_PUBKEY_set(&pubkey, pkey) != 1) {
    return skiFail(version, zrpki::kErrUnderlying, "Creating an X509_PUBKEY");
  }
  const unsigned char* bits = nullptr;
  int length = 0;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const bool ok = mvopenssl_X509_PUBKEY_get0_param(nullptr, &bits, &length, nullptr, pubkey) == 1 &&
                  mvopenssl_EVP_Digest(bits, static_cast<size_t>(length), digest, &size,
                                       mvopenssl_EVP_sha1(), nullptr) == 1 &&
                  mvopenssl_ASN1_STRING_set(keyid, digest, static_cast<int>(size)) == 1;
  mvopenssl_X509_PUBKEY_free(pubkey);
  if (!ok) {
    skiFail(version, zrpki::kErrUnderlying, "setting the subject key identifier");
    return skiFail(version, zrpki::kErrUnderlying, "setting subject key id");
  }
  return 0;
}

}  // namespace

extern "C" {

int zrpki_create_ski_ext(int version, Zrpki_Extension** ext) {
  return zrpki::createValueExt(version, kSki, ext);
}

int zrpki_ski_ext_set_from_key(int version, Zrpki_Extension* ext, Zrpki_Key* key) {
  if (ext == nullptr)
    return skiFail(version, zrpki::kErrUnderlying, "retrieving interface instance");
  if (key == nullptr) return skiFail(version, zrpki::kErrUnderlying, "public key not specified");
  zrpki::ValueExt* object = zrpki::valueExtOf(version, ext, kSki);
  if (object == nullptr) return -1;
  EVP_PKEY* pkey = nullptr;
  if (zrpki_key_get_evp_pkey(version, key, &pkey) != 0) {
    return skiFail(version, zrpki::kErrUnderlying, "Creating an X509_PUBKEY");
  }
  auto* keyid = static_cast<ASN1_OCTET_STRING*>(newKeyId());
  int result = keyid == nullptr ? skiFail(version, zrpki::kErrMemory, "creating subject key id")
                                : setDigest(version, pkey, keyid);
  mvopenssl_EVP_PKEY_free(pkey);
  if (result != 0) {
    freeKeyId(keyid);
    return -1;
  }
  zrpki::replaceValue(object, keyid);
  zrpkiex_error_clear(version);
  return 0;
}

int zrpkiex_ski_ext_get_keyid(int version, Zrpki_Extension* ext, unsigned char** keyid,
                              int* length) {
  zrpki::Trace trace("zrpkiex_ski_ext_get_keyid", kModCert, version, ext, keyid, length);
  const zrpki::ValueExt* object = zrpki::valueExtOf(version, ext, kSki);
  if (object == nullptr) return trace.ret(-1);
  const auto* value = static_cast<const ASN1_OCTET_STRING*>(object->value);
  const int size = value == nullptr ? 0 : mvopenssl_ASN1_STRING_length(value);
  if (size <= 0) return trace.ret(skiFail(version, zrpki::kErrParameter, "NULL keyid value"));
  return trace.ret(
      zrpki::copyBytes(version, mvopenssl_ASN1_STRING_get0_data(value), size, keyid, length));
}

}  // extern "C"
