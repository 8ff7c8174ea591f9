// PKCS#12 SafeBags: certificate, key (plain or shrouded), CRL, secret and
// nested safe-contents bags, their contents and attributes, and their DER
// form. Every bag object holds a private copy of its SafeBag.
#include <cstring>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/cert/cert.h"
#include "pki/crl/crl.h"
#include "pki/crypto/der.h"
#include "pki/crypto/key.h"
#include "pki/pkcs12/pkcs12.h"

namespace {

using zrpki::kModPkcs12;
using zrpki::p12Fail;

d2i_of_void* bagDecoder() { return reinterpret_cast<d2i_of_void*>(mvopenssl_d2i_PKCS12_SAFEBAG); }
i2d_of_void* bagEncoder() { return reinterpret_cast<i2d_of_void*>(mvopenssl_i2d_PKCS12_SAFEBAG); }

bool nullBag(int version, Zrpki_Pkcs12Bag* bag) {
  if (bag != nullptr && bag->safeBag != nullptr) return false;
  p12Fail(version, zrpki::kErrParameter, "NULL bag object");
  return true;
}

bool wrongType(int version, Zrpki_Pkcs12Bag* bag, int type, const char* message) {
  if (zrpki::bagTypeOf(bag->safeBag) == type) return false;
  p12Fail(version, zrpki::kP12BagType, message);
  return true;
}

// A new bag object around `safeBag`, which it takes over (freed on failure).
int adopt(int version, PKCS12_SAFEBAG* safeBag, Zrpki_Pkcs12Bag** bag) {
  auto* made = static_cast<Zrpki_Pkcs12Bag*>(zrpki_mem_alloc(version, sizeof(Zrpki_Pkcs12Bag)));
  if (made == nullptr) {
    mvopenssl_PKCS12_SAFEBAG_free(safeBag);
    return p12Fail(version, zrpki::kErrMemory, "allocating Zrpki_Pkcs12Bag");
  }
  made->references = 1;
  made->safeBag = safeBag;
  *bag = made;
  return 0;
}

// A bag object around a copy of the SafeBag OpenSSL just made (`made` is
// freed either way); `message` names a failed creation.
int wrapMade(int version, PKCS12_SAFEBAG* made, const char* message, Zrpki_Pkcs12Bag** bag) {
  if (made == nullptr) return p12Fail(version, zrpki::kErrMemory, message);
  const int result = zrpki_p12_bag_from_safebag(version, made, bag);
  mvopenssl_PKCS12_SAFEBAG_free(made);
  return result;
}

// DER built from the inside out in library memory that is wiped when
// replaced or freed (secret bags carry secrets).
class Der {
 public:
  explicit Der(int version) : version_(version) {}
  Der(const Der&) = delete;
  Der& operator=(const Der&) = delete;
  ~Der() { zrpki::freeSecret(version_, data_, length_); }

  // `bytes` before the current content.
  bool prepend(const unsigned char* bytes, size_t length) {
    return replace(nullptr, 0, bytes, length);
  }
  // The current content as the value of a TLV of `tag`.
  bool wrap(unsigned char tag) {
    unsigned char header[6] = {tag};
    size_t size = 1;
    if (length_ < 0x80) {
      header[size++] = static_cast<unsigned char>(length_);
    } else {
      int bytes = 0;
      for (size_t rest = length_; rest != 0; rest >>= 8) ++bytes;
      header[size++] = static_cast<unsigned char>(0x80 | bytes);
      for (int i = bytes - 1; i >= 0; --i)
        header[size++] = static_cast<unsigned char>(length_ >> (8 * i));
    }
    return replace(nullptr, 0, header, size);
  }
  bool append(const unsigned char* bytes, size_t length) {
    return replace(bytes, length, nullptr, 0);
  }
  const unsigned char* data() const { return data_; }
  size_t length() const { return length_; }

 private:
  bool replace(const unsigned char* after, size_t afterLength, const unsigned char* before,
               size_t beforeLength) {
    const size_t length = beforeLength + length_ + afterLength;
    if (length > 0x7fffffff) return false;
    auto* grown = static_cast<unsigned char*>(zrpki_mem_alloc(version_, length > 0 ? length : 1));
    if (grown == nullptr) return false;
    if (beforeLength > 0) std::memcpy(grown, before, beforeLength);
    if (length_ > 0) std::memcpy(grown + beforeLength, data_, length_);
    if (afterLength > 0) std::memcpy(grown + beforeLength + length_, after, afterLength);
    zrpki::freeSecret(version_, data_, length_);
    data_ = grown;
    length_ = length;
    return true;
  }

  int version_;
  unsigned char* data_ = nullptr;
  size_t length_ = 0;
};

// bagId values of RFC 7292 (pkcs-12 10 1 5 and 6) as DER.
constexpr unsigned char kSecretBagOid[] = {0x06, 0x0b, 0x2a, 0x86, 0x48, 0x86, 0xf7,
                                           0x0d, 0x01, 0x0c, 0x0a, 0x01, 0x05};
constexpr unsigned char kSafeContentsBagOid[] = {0x06, 0x0b, 0x2a, 0x86, 0x48, 0x86, 0xf7,
                                                 0x0d, 0x01, 0x0c, 0x0a, 0x01, 0x06};

// A SafeBag { bagId, [0] value } around the value's DER in `der`, decoded
// into a bag object.
int safeBagOf(int version, Der& der, const unsigned char* bagOid, size_t oidLength,
              const char* message, Zrpki_Pkcs12Bag** bag) {
  if (!der.wrap(0xa0) || !der.prepend(bagOid, oidLength) || !der.wrap(0x30))
    return p12Fail(version, zrpki::kErrMemory, message);
  const unsigned char* cursor = der.data();
  PKCS12_SAFEBAG* made =
      mvopenssl_d2i_PKCS12_SAFEBAG(nullptr, &cursor, static_cast<long>(der.length()));
  if (made == nullptr) mvopenssl_ERR_clear_error();
  return wrapMade(version, made, message, bag);
}

// The type OID of a secret as DER, from its dotted text only (no name is
// registered in OpenSSL's global table).
bool oidDer(const char* text, Der& der) {
  ASN1_OBJECT* object = mvopenssl_OBJ_txt2obj(text, 1);
  if (object == nullptr) {
    mvopenssl_ERR_clear_error();
    return false;
  }
  unsigned char* encoded = nullptr;
  const int length = mvopenssl_i2d_ASN1_OBJECT(object, &encoded);
  mvopenssl_ASN1_OBJECT_free(object);
  const bool made = length > 0 && der.prepend(encoded, static_cast<size_t>(length));
  mvopenssl_CRYPTO_free(encoded, __FILE_NAME__, __LINE__);
  return made;
}

// A copy of `length` bytes from zrpki_mem_alloc (no terminator).
int copyBytes(int version, const unsigned char* bytes, int length, unsigned char** out,
              const char* message) {
  auto* copy = static_cast<unsigned char*>(zrpki_mem_alloc(version, length > 0 ? length : 1));
  if (copy == nullptr) return p12Fail(version, zrpki::kErrMemory, message);
  if (length > 0) std::memcpy(copy, bytes, length);
  *out = copy;
  return 0;
}

}  // namespace

namespace zrpki {

int p12Fail(int version, int code, const char* message) {
  ZRPKI_PUSH(version, kModPkcs12, code, message);
  return -1;
}

int bagTypeOf(const PKCS12_SAFEBAG* safeBag) {
  switch (mvopenssl_PKCS12_SAFEBAG_get_nid(safeBag)) {
    case NID_keyBag:
      return kBagKey;
    case NID_pkcs8ShroudedKeyBag:
      return kBagShroudedKey;
    case NID_certBag:
      return kBagCert;
    case NID_crlBag:
      return kBagCrl;
    case NID_secretBag:
      return kBagSecret;
    case NID_safeContentsBag:
      return kBagSafeContents;
    default:
      return kBagUnknown;
  }
}

char* copySecret(int version, const char* bytes, int length) {
  if (bytes == nullptr || length < 0) return nullptr;
  auto* copy = static_cast<char*>(zrpki_mem_alloc(version, static_cast<size_t>(length) + 1));
  if (copy == nullptr) return nullptr;
  if (length > 0) std::memcpy(copy, bytes, length);
  copy[length] = '\0';
  return copy;
}

void freeSecret(int version, void* bytes, size_t length) {
  if (bytes == nullptr) return;
  mvopenssl_OPENSSL_cleanse(bytes, length);
  zrpki_mem_free(version, bytes);
}

}  // namespace zrpki

extern "C" {

int zrpki_p12_bag_from_safebag(int version, const PKCS12_SAFEBAG* safeBag, Zrpki_Pkcs12Bag** bag) {
  *bag = nullptr;
  unsigned char* der = nullptr;
  const int length = zrpki_asn1_to_der_buf(version, bagEncoder(), safeBag, &der);
  if (length < 0) return -1;
  void* copy = nullptr;
  const int decoded = zrpki_der_buf_to_asn1(version, bagDecoder(), der, length, &copy);
  zrpki::freeSecret(version, der, static_cast<size_t>(length));
  if (decoded != 0) return -1;
  return adopt(version, static_cast<PKCS12_SAFEBAG*>(copy), bag);
}

int zrpki_p12_bag_der(int version, Zrpki_Pkcs12Bag* bag, unsigned char** der) {
  *der = nullptr;
  return zrpki_asn1_to_der_buf(version, bagEncoder(), bag->safeBag, der);
}

int zrpkiex_create_p12_cert_bag(int version, Zrpki_Cert* cert, Zrpki_Pkcs12Bag** bag) {
  zrpki::Trace trace("zrpkiex_create_p12_cert_bag", kModPkcs12, version, cert, bag);
  if (bag == nullptr) return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL bag object"));
  *bag = nullptr;
  if (cert == nullptr) return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL certificate"));
  X509* x509 = nullptr;
  if (zrpki_cert_get_x509(version, cert, &x509) != 0) return trace.ret(-1);
  PKCS12_SAFEBAG* made = mvopenssl_PKCS12_SAFEBAG_create_cert(x509);
  mvopenssl_X509_free(x509);
  return trace.ret(wrapMade(version, made, "Creating a CertBag", bag));
}

int zrpkiex_create_p12_crl_bag(int version, Zrpki_Crl* crl, Zrpki_Pkcs12Bag** bag) {
  zrpki::Trace trace("zrpkiex_create_p12_crl_bag", kModPkcs12, version, crl, bag);
  if (bag == nullptr) return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL bag object"));
  *bag = nullptr;
  if (crl == nullptr) return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL CRL"));
  X509_CRL* x509Crl = nullptr;
  if (zrpki_crl_to_x509_crl(version, crl, &x509Crl) != 0) return trace.ret(-1);
  PKCS12_SAFEBAG* made = mvopenssl_PKCS12_SAFEBAG_create_crl(x509Crl);
  mvopenssl_X509_CRL_free(x509Crl);
  return trace.ret(wrapMade(version, made, "Creating a CRLBag", bag));
}

int zrpkiex_create_p12_key_bag(int version, Zrpki_Key* key, const char* password,
                               Zrpki_Pkcs12Bag** bag) {
  zrpki::Trace trace("zrpkiex_create_p12_key_bag", kModPkcs12, version, key,
                     zrpki::Secret{password}, bag);
  if (bag == nullptr) return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL bag object"));
  *bag = nullptr;
  if (key == nullptr) return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL key"));
  int isPrivate = 0;
  if (zrpkiex_key_is_private(version, key, &isPrivate) != 0 || isPrivate != 1)
    return trace.ret(p12Fail(version, zrpki::kErrParameter, "key must be a private key"));
  EVP_PKEY* pkey = nullptr;
  if (zrpki_key_get_evp_pkey(version, key, &pkey) != 0) return trace.ret(-1);
  PKCS8_PRIV_KEY_INFO* info = mvopenssl_EVP_PKEY2PKCS8(pkey);
  mvopenssl_EVP_PKEY_free(pkey);
  if (info == nullptr) {
    return trace.ret(
        p12Fail(version, zrpki::kErrData, "unable to read key data to convert to pkcs#8"));
  }
  if (password == nullptr) {
    // The bag takes the PKCS#8 form over.
    PKCS12_SAFEBAG* made = mvopenssl_PKCS12_SAFEBAG_create0_p8inf(info);
    if (made == nullptr) mvopenssl_PKCS8_PRIV_KEY_INFO_free(info);
    return trace.ret(wrapMade(version, made, "Creating a KeyBag", bag));
  }
  PKCS12_SAFEBAG* made = mvopenssl_PKCS12_SAFEBAG_create_pkcs8_encrypt(
      NID_pbe_WithSHA1And3_Key_TripleDES_CBC, password, static_cast<int>(std::strlen(password)),
      nullptr, 0, zrpki::kP12Iterations, info);
  mvopenssl_PKCS8_PRIV_KEY_INFO_free(info);
  return trace.ret(wrapMade(version, made, "Creating a PKCS8ShroudedKeyBag", bag));
}

int zrpkiex_create_p12_secret_bag(int version, const unsigned char* secret, int length,
                                  const char* oid, const char* short_name, const char* long_name,
                                  Zrpki_Pkcs12Bag** bag) {
  zrpki::Trace trace("zrpkiex_create_p12_secret_bag", kModPkcs12, version, zrpki::Secret{secret},
                     length, zrpki::Text{oid}, zrpki::Text{short_name}, zrpki::Text{long_name},
                     bag);
  if (bag == nullptr) return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL bag object"));
  *bag = nullptr;
  if (secret == nullptr || length < 0)
    return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL secret"));
  // SecretBag { secretTypeId, [0] OCTET STRING }; the names only label the
  // type and are not registered with OpenSSL.
  Der der(version);
  if (!der.append(secret, static_cast<size_t>(length)) || !der.wrap(0x04)) {
    return trace.ret(
        p12Fail(version, zrpki::kErrMemory, "Creating an octet string for the secret"));
  }
  if (!der.wrap(0xa0))
    return trace.ret(p12Fail(version, zrpki::kErrMemory, "Creating a holder for the secret"));
  if (oid == nullptr || !oidDer(oid, der))
    return trace.ret(p12Fail(version, zrpki::kErrMemory, "Creating an object for the secret"));
  if (!der.wrap(0x30))
    return trace.ret(p12Fail(version, zrpki::kErrMemory, "Creating the inner bag"));
  return trace.ret(
      safeBagOf(version, der, kSecretBagOid, sizeof kSecretBagOid, "Creating the secret bag", bag));
}

int zrpkiex_create_p12_safecont_bag(int version, Zrpki_Pkcs12Content* content,
                                    Zrpki_Pkcs12Bag** bag) {
  zrpki::Trace trace("zrpkiex_create_p12_safecont_bag", kModPkcs12, version, content, bag);
  if (bag == nullptr) return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL bag object"));
  *bag = nullptr;
  if (content == nullptr)
    return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL SafeContents"));
  if (content->bags == nullptr) {
    return trace.ret(
        p12Fail(version, zrpki::kErrParameter, "There are no bags in the SafeContents object"));
  }
  Der der(version);
  const int count = content->bags->ops->count(version, content->bags);
  for (int i = 0; i < count; ++i) {
    void* item = nullptr;
    if (content->bags->ops->get(version, content->bags, i, &item) != 0)
      return trace.ret(p12Fail(version, zrpki::kP12BagContent, "Cannot get bag from stack"));
    auto* one = static_cast<Zrpki_Pkcs12Bag*>(item);
    unsigned char* encoded = nullptr;
    const int length = zrpki_p12_bag_der(version, one, &encoded);
    zrpkiex_p12_bag_release(version, one);
    const bool appended = length > 0 && der.append(encoded, static_cast<size_t>(length));
    zrpki::freeSecret(version, encoded, length > 0 ? static_cast<size_t>(length) : 0);
    if (!appended)
      return trace.ret(p12Fail(version, zrpki::kErrMemory, "Creating a SafeContentsBag"));
  }
  if (!der.wrap(0x30))
    return trace.ret(p12Fail(version, zrpki::kErrMemory, "Creating a SafeContentsBag"));
  return trace.ret(safeBagOf(version, der, kSafeContentsBagOid, sizeof kSafeContentsBagOid,
                             "Creating a SafeContentsBag", bag));
}

int zrpkiex_der_buf_to_p12_bag(int version, const unsigned char* der, int length,
                               Zrpki_Pkcs12Bag** bag) {
  zrpki::Trace trace("zrpkiex_der_buf_to_p12_bag", kModPkcs12, version, der, length, bag);
  if (bag == nullptr) return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL bag object"));
  *bag = nullptr;
  void* safeBag = nullptr;
  if (der == nullptr || length <= 0 ||
      zrpki_der_buf_to_asn1(version, bagDecoder(), der, length, &safeBag) != 0) {
    return trace.ret(-1);
  }
  return trace.ret(adopt(version, static_cast<PKCS12_SAFEBAG*>(safeBag), bag));
}

int zrpkiex_p12_bag_type(int version, Zrpki_Pkcs12Bag* bag, int* type) {
  zrpki::Trace trace("zrpkiex_p12_bag_type", kModPkcs12, version, bag, type);
  if (nullBag(version, bag)) return trace.ret(-1);
  if (type == nullptr) return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL type object"));
  *type = zrpki::bagTypeOf(bag->safeBag);
  return trace.ret(0);
}

int zrpkiex_p12_bag_get_cert(int version, Zrpki_Pkcs12Bag* bag, Zrpki_Cert** cert) {
  zrpki::Trace trace("zrpkiex_p12_bag_get_cert", kModPkcs12, version, bag, cert);
  if (nullBag(version, bag)) return trace.ret(-1);
  if (cert == nullptr) return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL certificate"));
  *cert = nullptr;
  if (wrongType(version, bag, zrpki::kBagCert, "Bag is not a CertBag")) return trace.ret(-1);
  X509* x509 = mvopenssl_PKCS12_SAFEBAG_get1_cert(bag->safeBag);
  const int result = x509 != nullptr ? zrpki_cert_from_x509(version, x509, cert) : -1;
  mvopenssl_X509_free(x509);
  if (result != 0) {
    mvopenssl_ERR_clear_error();
    return trace.ret(
        p12Fail(version, zrpki::kP12BagContent, "Unable to get certificate from CertBag"));
  }
  return trace.ret(0);
}

int zrpkiex_p12_bag_get_crl(int version, Zrpki_Pkcs12Bag* bag, Zrpki_Crl** crl) {
  zrpki::Trace trace("zrpkiex_p12_bag_get_crl", kModPkcs12, version, bag, crl);
  if (nullBag(version, bag)) return trace.ret(-1);
  if (crl == nullptr) return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL CRL"));
  *crl = nullptr;
  if (wrongType(version, bag, zrpki::kBagCrl, "Bag is not a CRLBag")) return trace.ret(-1);
  X509_CRL* x509Crl = mvopenssl_PKCS12_SAFEBAG_get1_crl(bag->safeBag);
  const int result = x509Crl != nullptr ? zrpki_crl_from_x509_crl(version, x509Crl, crl) : -1;
  mvopenssl_X509_CRL_free(x509Crl);
  if (result != 0) {
    mvopenssl_ERR_clear_error();
    return trace.ret(
        p12Fail(version, zrpki::kP12BagContent, "Unable to get certificate from CRLBag"));
  }
  return trace.ret(0);
}

int zrpkiex_p12_bag_get_key(int version, Zrpki_Pkcs12Bag* bag, const char* password,
                            Zrpki_Key** key) {
  zrpki::Trace trace("zrpkiex_p12_bag_get_key", kModPkcs12, version, bag, zrpki::Secret{password},
                     key);
  if (nullBag(version, bag)) return trace.ret(-1);
  if (key == nullptr) return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL key"));
  *key = nullptr;
  PKCS8_PRIV_KEY_INFO* decrypted = nullptr;
  const PKCS8_PRIV_KEY_INFO* info = nullptr;
  const char* notConverted = "Unable to convert the KeyBag into a key";
  switch (zrpki::bagTypeOf(bag->safeBag)) {
    case zrpki::kBagKey:
      info = mvopenssl_PKCS12_SAFEBAG_get0_p8inf(bag->safeBag);
      break;
    case zrpki::kBagShroudedKey:
      decrypted = mvopenssl_PKCS12_decrypt_skey(
          bag->safeBag, password,
          password == nullptr ? 0 : static_cast<int>(std::strlen(password)));
      if (decrypted == nullptr && password != nullptr && password[0] == '\0')
        decrypted = mvopenssl_PKCS12_decrypt_skey(bag->safeBag, nullptr, 0);
      if (decrypted == nullptr) {
        mvopenssl_ERR_clear_error();
        return trace.ret(
            p12Fail(version, zrpki::kErrData, "Unable to get PKCS8 information from the SafeBag"));
      }
      info = decrypted;
      notConverted = "Unable to convert PKCS8 information into a key";
      break;
    default:
      return trace.ret(p12Fail(version, zrpki::kP12BagType,
                               "Bag is neither a KeyBag nor a PKCS8ShroudedKeyBag"));
  }
  EVP_PKEY* pkey = info != nullptr ? mvopenssl_EVP_PKCS82PKEY(info) : nullptr;
  mvopenssl_PKCS8_PRIV_KEY_INFO_free(decrypted);
  if (pkey == nullptr) {
    mvopenssl_ERR_clear_error();
    return trace.ret(p12Fail(version, zrpki::kP12BagContent, notConverted));
  }
  const int result = zrpki_key_from_evp_pkey(version, pkey, key);
  mvopenssl_EVP_PKEY_free(pkey);
  return trace.ret(result);
}

int zrpkiex_p12_bag_get_secret(int version, Zrpki_Pkcs12Bag* bag, unsigned char** secret,
                               int* length) {
  zrpki::Trace trace("zrpkiex_p12_bag_get_secret", kModPkcs12, version, bag, secret, length);
  if (nullBag(version, bag)) return trace.ret(-1);
  if (wrongType(version, bag, zrpki::kBagSecret, "Bag is not a SecretBag")) return trace.ret(-1);
  // OpenSSL reads the inner value as a certificate or CRL octet string for
  // those type ids, as any value otherwise; only the latter is a secret.
  const ASN1_OBJECT* type = mvopenssl_PKCS12_SAFEBAG_get0_bag_type(bag->safeBag);
  if (type == nullptr)
    return trace.ret(p12Fail(version, zrpki::kP12BagContent, "Cannot get the type of the secret"));
  const int nid = mvopenssl_OBJ_obj2nid(type);
  if (nid == NID_x509Certificate || nid == NID_x509Crl || nid == NID_sdsiCertificate)
    return trace.ret(p12Fail(version, zrpki::kP12BagContent, "Cannot get the secret"));
  const ASN1_TYPE* value = mvopenssl_PKCS12_SAFEBAG_get0_bag_obj(bag->safeBag);
  if (value == nullptr)
    return trace.ret(p12Fail(version, zrpki::kP12BagContent, "Cannot get to the secret bag"));
  if (value->type != V_ASN1_OCTET_STRING || value->value.octet_string == nullptr)
    return trace.ret(p12Fail(version, zrpki::kP12BagContent, "Cannot get the secret"));
  const int size = mvopenssl_ASN1_STRING_length(value->value.octet_string);
  if (secret != nullptr &&
      copyBytes(version, mvopenssl_ASN1_STRING_get0_data(value->value.octet_string), size, secret,
                "Allocating secret") != 0) {
    return trace.ret(-1);
  }
  if (length != nullptr) *length = size;
  return trace.ret(0);
}

int zrpkiex_p12_bag_get_safecont(int version, Zrpki_Pkcs12Bag* bag, Zrpki_Pkcs12Content** content) {
  zrpki::Trace trace("zrpkiex_p12_bag_get_safecont", kModPkcs12, version, bag, content);
  if (nullBag(version, bag)) return trace.ret(-1);
  if (content == nullptr)
    return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL content object"));
  *content = nullptr;
  if (wrongType(version, bag, zrpki::kBagSafeContents, "Bag is not a SafeContentsBag"))
    return trace.ret(-1);
  const auto* list =
      reinterpret_cast<const OPENSSL_STACK*>(mvopenssl_PKCS12_SAFEBAG_get0_safes(bag->safeBag));
  if (list == nullptr) {
    return trace.ret(p12Fail(version, zrpki::kP12BagContent, "The SafeBag stack does not exist"));
  }
  Zrpki_Pkcs12Content* made = nullptr;
  if (zrpki_p12_content_new(version, 1, &made) != 0) return trace.ret(-1);
  const int count = mvopenssl_OPENSSL_sk_num(list);
  for (int i = 0; i < count; ++i) {
    const auto* one = static_cast<const PKCS12_SAFEBAG*>(mvopenssl_OPENSSL_sk_value(list, i));
    if (one == nullptr) continue;
    Zrpki_Pkcs12Bag* copy = nullptr;
    const bool added = zrpki_p12_bag_from_safebag(version, one, &copy) == 0 &&
                       zrpkiex_p12_content_add_bag(version, made, copy) == 0;
    zrpkiex_p12_bag_release(version, copy);
    if (!added) {
      zrpkiex_p12_content_release(version, made);
      return trace.ret(-1);
    }
  }
  *content = made;
  return trace.ret(0);
}

int zrpkiex_p12_bag_set_fn(int version, Zrpki_Pkcs12Bag* bag, const char* name) {
  zrpki::Trace trace("zrpkiex_p12_bag_set_fn", kModPkcs12, version, bag, zrpki::Text{name});
  if (nullBag(version, bag)) return trace.ret(-1);
  if (name == nullptr || mvopenssl_PKCS12_add_friendlyname_asc(bag->safeBag, name, -1) != 1) {
    mvopenssl_ERR_clear_error();
    return trace.ret(p12Fail(version, zrpki::kP12SetName, "Unable to set friendly name"));
  }
  return trace.ret(0);
}

int zrpkiex_p12_bag_get_fn(int version, Zrpki_Pkcs12Bag* bag, char** name) {
  zrpki::Trace trace("zrpkiex_p12_bag_get_fn", kModPkcs12, version, bag, name);
  if (nullBag(version, bag)) return trace.ret(-1);
  if (name == nullptr) return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL name"));
  *name = nullptr;
  char* converted = mvopenssl_PKCS12_get_friendlyname(bag->safeBag);
  if (converted == nullptr) {
    mvopenssl_ERR_clear_error();
    return trace.ret(p12Fail(version, zrpki::kP12NoName, "There is no friendly name"));
  }
  *name = zrpki_mem_strdup(version, converted);
  mvopenssl_CRYPTO_free(converted, __FILE_NAME__, __LINE__);
  if (*name == nullptr)
    return trace.ret(p12Fail(version, zrpki::kErrMemory, "Allocating buffer for friendly name"));
  return trace.ret(0);
}

int zrpkiex_p12_bag_set_keyid(int version, Zrpki_Pkcs12Bag* bag, const unsigned char* keyid,
                              int length) {
  zrpki::Trace trace("zrpkiex_p12_bag_set_keyid", kModPkcs12, version, bag, keyid, length);
  if (nullBag(version, bag)) return trace.ret(-1);
  if (keyid == nullptr || length <= 0 ||
      mvopenssl_PKCS12_add_localkeyid(bag->safeBag, const_cast<unsigned char*>(keyid), length) !=
          1) {
    mvopenssl_ERR_clear_error();
    return trace.ret(p12Fail(version, zrpki::kP12KeyId, "Unable to set key id"));
  }
  return trace.ret(0);
}

int zrpkiex_p12_bag_get_keyid(int version, Zrpki_Pkcs12Bag* bag, unsigned char** keyid,
                              int* length) {
  zrpki::Trace trace("zrpkiex_p12_bag_get_keyid", kModPkcs12, version, bag, keyid, length);
  if (nullBag(version, bag)) return trace.ret(-1);
  if (keyid == nullptr || length == nullptr)
    return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL key id"));
  *keyid = nullptr;
  *length = 0;
  const ASN1_TYPE* value = mvopenssl_PKCS12_SAFEBAG_get0_attr(bag->safeBag, NID_localKeyID);
  if (value == nullptr)
    return trace.ret(p12Fail(version, zrpki::kP12NoKeyId, "Key ID does not exist"));
  if (value->type != V_ASN1_OCTET_STRING || value->value.octet_string == nullptr ||
      mvopenssl_ASN1_STRING_length(value->value.octet_string) <= 0) {
    return trace.ret(p12Fail(version, zrpki::kP12KeyId, "Invalid local key id attribute"));
  }
  const int size = mvopenssl_ASN1_STRING_length(value->value.octet_string);
  if (copyBytes(version, mvopenssl_ASN1_STRING_get0_data(value->value.octet_string), size, keyid,
                "Allocating key id buffer") != 0) {
    return trace.ret(-1);
  }
  *length = size;
  return trace.ret(0);
}

int zrpkiex_p12_bag_der_size(int version, Zrpki_Pkcs12Bag* bag) {
  zrpki::Trace trace("zrpkiex_p12_bag_der_size", kModPkcs12, version, bag);
  if (nullBag(version, bag)) return trace.ret(-1);
  return trace.ret(zrpki_asn1_der_size(version, bagEncoder(), bag->safeBag));
}

int zrpkiex_p12_bag_to_der_buf(int version, Zrpki_Pkcs12Bag* bag, unsigned char** buffer) {
  zrpki::Trace trace("zrpkiex_p12_bag_to_der_buf", kModPkcs12, version, bag, buffer);
  if (nullBag(version, bag)) return trace.ret(-1);
  if (buffer == nullptr) return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL buffer"));
  return trace.ret(zrpki_asn1_to_der_buf(version, bagEncoder(), bag->safeBag, buffer));
}

void zrpkiex_p12_bag_addref(int version, Zrpki_Pkcs12Bag* bag) {
  zrpki::Trace trace("zrpkiex_p12_bag_addref", kModPkcs12, version, bag);
  if (bag != nullptr) zrpkiex_atomic_inc(version, &bag->references);
  trace.retVoid();
}

void zrpkiex_p12_bag_release(int version, Zrpki_Pkcs12Bag* bag) {
  zrpki::Trace trace("zrpkiex_p12_bag_release", kModPkcs12, version, bag);
  if (bag != nullptr && zrpkiex_atomic_dec(version, &bag->references) <= 0) {
    // A key bag's PKCS#8 form is wiped by OpenSSL's own free.
    mvopenssl_PKCS12_SAFEBAG_free(bag->safeBag);
    zrpki_mem_free(version, bag);
  }
  trace.retVoid();
}

}  // extern "C"
