// Keys as token objects: their attribute sets, RSA and DSA keys stored from
// their components, symmetric keys from their value, and a key object's
// attribute set and library key type read back.
#include <openssl/bn.h>

#include <cstring>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/crypto/key.h"
#include "pki/pkcs11/p11_storage.h"

using zrpki::kCryptoFailed;
using zrpki::kErrParameter;
using zrpki::kErrUnderlying;
using zrpki::kModPkcs11;

namespace zrpki {

P11Components::~P11Components() {
  for (int i = 0; i < count_; ++i) wipeAndFree(version_, parts_[i].bytes, parts_[i].length);
}

bool P11Components::has(const char* name) const {
  BIGNUM* value = nullptr;
  const bool held = mvopenssl_EVP_PKEY_get_bn_param(pkey_, name, &value) == 1;
  mvopenssl_BN_clear_free(value);
  return held;
}

Zrpki_P11Bytes* P11Components::get(const char* name) {
  if (count_ == kMax) return nullptr;
  BIGNUM* value = nullptr;
  if (mvopenssl_EVP_PKEY_get_bn_param(pkey_, name, &value) != 1 || value == nullptr) {
    mvopenssl_BN_clear_free(value);
    return nullptr;
  }
  const int bits = mvopenssl_BN_num_bits(value);
  const int size = bits < 0 ? -1 : (bits + 7) / 8;
  Zrpki_P11Bytes* part = nullptr;
  if (size > 0) {
    auto* bytes = static_cast<unsigned char*>(zrpki_mem_alloc(version_, size));
    if (bytes == nullptr) {
      ZRPKI_PUSH(version_, kModPkcs11, kCryptoFailed, "out of memory");
    } else {
      parts_[count_] = {bytes, static_cast<uint32_t>(size)};
      part = &parts_[count_++];
      if (mvopenssl_BN_bn2bin(value, bytes) != size) part = nullptr;
    }
  }
  mvopenssl_BN_clear_free(value);
  return part;
}

}  // namespace zrpki

namespace {

enum KeyParam : int {
  kSensitive = 16,
  kExtractable = 32,
  kAlwaysSensitive = 64,
  kNeverExtractable = 128,
  kKeyId = 256,
  kKeySubject = 512,
};

unsigned char* keyFlag(Zrpki_PKCS11KeyObjectAttributes* koa, int param) {
  switch (param) {
    case kSensitive:
      return &koa->sensitive;
    case kExtractable:
      return &koa->extractable;
    case kAlwaysSensitive:
      return &koa->alwaysSensitive;
    case kNeverExtractable:
      return &koa->neverExtractable;
    default:
      return nullptr;
  }
}

// The library's key type codes and the standard's key types.
struct KeyTypeCode {
  int code;
  CK_KEY_TYPE type;
};
constexpr KeyTypeCode kKeyTypes[] = {
    {4, CKK_DES},  {8, CKK_DES2}, {12, CKK_DES3}, {20, CKK_RC2}, {24, CKK_RC4},
    {28, CKK_AES}, {32, CKK_AES}, {36, CKK_AES},  {5, CKK_RSA},  {9, CKK_DSA},
};

// A session for a store: null after "failed to get PKCS#11 session".
Zrpki_P11Session* storeSession(int version, Zrpki_P11Token* token) {
  Zrpki_P11Session* session = zrpki_p11_session_acquire(version, token);
  if (session == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, "failed to get PKCS#11 session");
  }
  return session;
}

// The key's EVP_PKEY (one reference for the caller), or null after "Not
// able to get EVP_PKEY from this key".
EVP_PKEY* pkeyOf(int version, Zrpki_Key* key) {
  EVP_PKEY* pkey = nullptr;
  if (key == nullptr || zrpki_key_get_evp_pkey(version, key, &pkey) != 0) {
    ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, "Not able to get EVP_PKEY from this key");
    return nullptr;
  }
  return pkey;
}

// The storage, ID and subject entries of the set.
template <int N>
void keyStorageHead(int version, zrpki::P11Template<N>& entries,
                    Zrpki_PKCS11KeyObjectAttributes* koa) {
  int written = 0;
  zrpki_p11_koa_template(version, koa, entries.next(), &written, 0);
  entries.count += written;
}

template <int N>
void addPart(zrpki::P11Template<N>& entries, CK_ATTRIBUTE_TYPE type, const Zrpki_P11Bytes* part) {
  entries.add(type, part->bytes, part->length);
}

// Creates the object of an asymmetric key: the components named in
// `publicParts` and, for a private key, `privateParts`, then `usage` (all
// CK_TRUE) and for a private key the key flags.
struct AsymmetricLayout {
  CK_KEY_TYPE type;
  const char* privateMarker;  // the component only a private key holds
  struct Part {
    CK_ATTRIBUTE_TYPE attribute;
    const char* name;
  };
  Part publicParts[4];
  const zrpki::P11Number* privateParts;  // six entries, unnamed ones last
  CK_ATTRIBUTE_TYPE publicUsage[4];
  CK_ATTRIBUTE_TYPE privateUsage[4];
  const char* publicFailed;
  const char* privateFailed;
};

const AsymmetricLayout kRsaLayout = {
    CKK_RSA,
    "rsa-factor1",
    {{CKA_MODULUS, "n"}, {CKA_PUBLIC_EXPONENT, "e"}, {0, nullptr}, {0, nullptr}},
    zrpki::kP11RsaPrivateNumbers,
    {CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP},
    {CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER, CKA_UNWRAP},
    "failed to extract public key components from RSA key",
    "failed to extract private key components from RSA key",
};

// A DSA key's value is y for a public and x for a private key; no usage
// flags.
const zrpki::P11Number kDsaPrivateParts[6] = {{CKA_VALUE, "priv"}};
const AsymmetricLayout kDsaLayout = {
    CKK_DSA,
    "priv",
    {{CKA_PRIME, "p"}, {CKA_SUBPRIME, "q"}, {CKA_BASE, "g"}, {CKA_VALUE, "pub"}},
    kDsaPrivateParts,
    {},
    {},
    "failed to extract public key components from DSA key",
    "failed to extract private key components from DSA key",
};

int storeAsymmetric(int version, Zrpki_P11Token* token, Zrpki_PKCS11KeyObjectAttributes* koa,
                    Zrpki_Key* key, const AsymmetricLayout& layout) {
  Zrpki_P11Session* session = storeSession(version, token);
  if (session == nullptr) return -1;
  EVP_PKEY* pkey = pkeyOf(version, key);
  int result = -1;
  if (pkey != nullptr) {
    zrpki::P11Components parts(version, pkey);
    const bool isPrivate = parts.has(layout.privateMarker);
    CK_KEY_TYPE keyType = layout.type;
    CK_OBJECT_CLASS keyClass = isPrivate ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
    zrpki::P11Template<24> entries;
    entries.add(CKA_KEY_TYPE, &keyType, sizeof keyType);
    keyStorageHead(version, entries, koa);
    entries.add(CKA_CLASS, &keyClass, sizeof keyClass);
    bool ok = true;
    for (const auto& part : layout.publicParts) {
      if (part.name == nullptr || !ok) continue;
      // A private DSA key carries x as its value instead of y.
      if (isPrivate && part.attribute == CKA_VALUE) continue;
      const Zrpki_P11Bytes* bytes = parts.get(part.name);
      if (bytes == nullptr) {
        ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, layout.publicFailed);
        ok = false;
      } else {
        addPart(entries, part.attribute, bytes);
      }
    }
    if (ok && !isPrivate) {
      for (CK_ATTRIBUTE_TYPE usage : layout.publicUsage) {
        if (usage != 0) entries.add(usage, &zrpki::kP11True, 1);
      }
    }
    if (ok && isPrivate) {
      for (int i = 0; i < 6; ++i) {
        const zrpki::P11Number& part = layout.privateParts[i];
        if (part.name == nullptr || !ok) continue;
        const Zrpki_P11Bytes* bytes = parts.get(part.name);
        if (bytes == nullptr) {
          ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, layout.privateFailed);
          ok = false;
        } else {
          addPart(entries, part.type, bytes);
        }
      }
      for (CK_ATTRIBUTE_TYPE usage : layout.privateUsage) {
        if (usage != 0) entries.add(usage, &zrpki::kP11True, 1);
      }
      entries.addKeyFlags(koa);
    }
    if (ok && zrpki::p11CreateObject(version, session, entries.entries, entries.size(), nullptr,
                                     __FILE__, __LINE__)) {
      result = 0;
    }
    mvopenssl_EVP_PKEY_free(pkey);
  }
  zrpki_p11_session_release(version, session);
  return result;
}

bool buildKoa(int version, Zrpki_P11Session* session, CK_OBJECT_HANDLE handle,
              CK_OBJECT_CLASS objectClass, Zrpki_PKCS11KeyObjectAttributes* koa) {
  if (!zrpki::p11ReadStorageFlags(version, session, handle, koa->storage, kCryptoFailed,
                                  "Error extracting %d attribute from PKCS#11 key: %s")) {
    return false;
  }
  unsigned char* value = nullptr;
  CK_ULONG length = 0;
  if (!zrpki::p11ReadOrPush(version, session, handle, CKA_LABEL, kCryptoFailed,
                            "Error extracting LABEL attribute from PKCS#11 key: %s", &value,
                            &length)) {
    return false;
  }
  bool ok = zrpki::p11SetStorage(version, koa->storage, zrpki::kP11Label, value,
                                 static_cast<unsigned int>(length)) == 0;
  zrpki_mem_free(version, value);
  if (!ok || !zrpki::p11ReadOrPush(version, session, handle, CKA_ID, kCryptoFailed,
                                   "Error extracting ID attribute from PKCS#11 key: %s", &value,
                                   &length)) {
    return false;
  }
  ok = zrpki::p11SetBytes(version, &koa->id, value, static_cast<uint32_t>(length));
  zrpki_mem_free(version, value);
  if (!ok) return false;
  if (objectClass == CKO_PRIVATE_KEY || objectClass == CKO_PUBLIC_KEY) {
    if (!zrpki::p11ReadOrPush(version, session, handle, CKA_SUBJECT, kCryptoFailed,
                              "Error extracting SUBJECT attribute from PKCS#11 key: %s", &value,
                              &length)) {
      return false;
    }
    ok = zrpki::p11SetNameFromDer(version, &koa->subjectText, &koa->subjectDer, value, length,
                                  "Error occurred while converting subject from DER to Internal");
    zrpki_mem_free(version, value);
    if (!ok) return false;
  }
  if (objectClass == CKO_PRIVATE_KEY || objectClass == CKO_SECRET_KEY) {
    const CK_ATTRIBUTE_TYPE types[] = {CKA_SENSITIVE, CKA_ALWAYS_SENSITIVE, CKA_EXTRACTABLE,
                                       CKA_NEVER_EXTRACTABLE};
    unsigned char* flags[] = {&koa->sensitive, &koa->alwaysSensitive, &koa->extractable,
                              &koa->neverExtractable};
    for (int position = 0; position < 4; ++position) {
      const CK_RV rv =
          zrpki_p11_attr_read(version, session, handle, types[position], &value, &length);
      if (rv != CKR_OK) {
        ZRPKI_PUSHF(version, kModPkcs11, kCryptoFailed,
                    "Error extracting %d attribute from PKCS#11 key: %s", position,
                    zrpki_p11_rv_name(rv));
        return false;
      }
      if (length == 0) return false;
      zrpki::p11SetFlagFromByte(flags[position], value[0]);
      zrpki_mem_free(version, value);
    }
  }
  return true;
}

}  // namespace

bool zrpki::p11KeyTypeOfCode(int code, CK_KEY_TYPE* type) {
  for (const KeyTypeCode& entry : kKeyTypes) {
    if (entry.code == code) {
      *type = entry.type;
      return true;
    }
  }
  return false;
}

int zrpkiex_p11_key_object_attributes_init(int version, Zrpki_PKCS11KeyObjectAttributes** koa) {
  zrpki::Trace trace("zrpkiex_p11_key_object_attributes_init", kModPkcs11, version, koa);
  if (zrpki::p11NullSet(version, koa, "p11_koa")) return trace.ret(-1);
  if (zrpki::p11NewSet(version, koa) != 0) return trace.ret(-1);
  (*koa)->sensitive = (*koa)->extractable = zrpki::kP11Unset;
  (*koa)->alwaysSensitive = (*koa)->neverExtractable = zrpki::kP11Unset;
  return trace.ret(0);
}

int zrpkiex_p11_key_object_attributes_release(int version, Zrpki_PKCS11KeyObjectAttributes* koa) {
  zrpki::Trace trace("zrpkiex_p11_key_object_attributes_release", kModPkcs11, version, koa);
  if (zrpki::p11NullSet(version, koa, "p11_koa")) return trace.ret(-1);
  return trace.ret(
      zrpki::p11FreeSet(version, koa, {&koa->id, &koa->subjectText, &koa->subjectDer}));
}

int zrpkiex_p11_key_object_attributes_set_params(int version, Zrpki_PKCS11KeyObjectAttributes* koa,
                                                 int param, const unsigned char* value,
                                                 unsigned int length) {
  zrpki::Trace trace("zrpkiex_p11_key_object_attributes_set_params", kModPkcs11, version, koa,
                     param, value, length);
  if (zrpki::p11NullSet(version, koa, "p11_koa")) return trace.ret(-1);
  if (zrpki::p11IsStorageParam(param)) {
    return trace.ret(zrpki::p11SetStorage(version, koa->storage, param, value, length));
  }
  if (unsigned char* flag = keyFlag(koa, param)) {
    return trace.ret(zrpki::p11ParseFlag(version, kModPkcs11, value, length, flag));
  }
  if (param == kKeyId)
    return trace.ret(zrpki::p11SetBytes(version, &koa->id, value, length) ? 0 : -1);
  if (param == kKeySubject) {
    return trace.ret(
        zrpki::p11SetName(version, kModPkcs11, &koa->subjectText, &koa->subjectDer, value, length));
  }
  return trace.ret(-1);
}

int zrpkiex_p11_key_object_attributes_get_params(int version, Zrpki_PKCS11KeyObjectAttributes* koa,
                                                 int param, unsigned char** value,
                                                 unsigned int* length) {
  zrpki::Trace trace("zrpkiex_p11_key_object_attributes_get_params", kModPkcs11, version, koa,
                     param, value, length);
  if (zrpki::p11NullSet(version, koa, "p11_koa")) return trace.ret(-1);
  if (zrpki::p11IsStorageParam(param)) {
    return trace.ret(zrpki::p11GetStorage(version, koa->storage, param, value, length));
  }
  if (value == nullptr || length == nullptr) return trace.ret(-1);
  if (const unsigned char* flag = keyFlag(koa, param)) {
    return trace.ret(zrpki::p11FlagWord(version, *flag, value, length));
  }
  const Zrpki_P11Bytes* field = param == kKeyId        ? &koa->id
                                : param == kKeySubject ? &koa->subjectText
                                                       : nullptr;
  if (field == nullptr) return trace.ret(-1);
  return trace.ret(zrpki::p11CopyOut(version, *field, value, length) ? 0 : -1);
}

int zrpkiex_p11_token_store_key(int version, Zrpki_P11Token* token,
                                Zrpki_PKCS11KeyObjectAttributes* koa, Zrpki_Key* key) {
  zrpki::Trace trace("zrpkiex_p11_token_store_key", kModPkcs11, version, token, koa, key);
  if (token == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, kErrParameter, "NULL value passed for token parameter");
    return trace.ret(-1);
  }
  const int type = key != nullptr ? zrpkiex_key_type(version, key) : -1;
  if (type < 0) {
    ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, "bad key");
    return trace.ret(-1);
  }
  if ((type & 3) == 0) {
    if (zrpkiex_p11_token_store_sym_key(version, token, koa, key, nullptr) == 0) {
      return trace.ret(0);
    }
    ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, "Failed to store symmetric key");
    return trace.ret(-1);
  }
  if (type == 5) {
    if (zrpkiex_p11_token_store_rsa_key(version, token, koa, key) == 0) return trace.ret(0);
    ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, "Failed to store rsa key");
    return trace.ret(-1);
  }
  if (type == 9) {
    if (zrpkiex_p11_token_store_dsa_key(version, token, koa, key) == 0) return trace.ret(0);
    ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, "Failed to store dsa key");
    return trace.ret(-1);
  }
  ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, "This key type is not supported");
  return trace.ret(-1);
}

int zrpkiex_p11_token_store_rsa_key(int version, Zrpki_P11Token* token,
                                    Zrpki_PKCS11KeyObjectAttributes* koa, Zrpki_Key* key) {
  zrpki::Trace trace("zrpkiex_p11_token_store_rsa_key", kModPkcs11, version, token, koa, key);
  return trace.ret(storeAsymmetric(version, token, koa, key, kRsaLayout));
}

int zrpkiex_p11_token_store_dsa_key(int version, Zrpki_P11Token* token,
                                    Zrpki_PKCS11KeyObjectAttributes* koa, Zrpki_Key* key) {
  zrpki::Trace trace("zrpkiex_p11_token_store_dsa_key", kModPkcs11, version, token, koa, key);
  return trace.ret(storeAsymmetric(version, token, koa, key, kDsaLayout));
}

int zrpkiex_p11_token_store_sym_key(int version, Zrpki_P11Token* token,
                                    Zrpki_PKCS11KeyObjectAttributes* koa, Zrpki_Key* key,
                                    CK_OBJECT_HANDLE* object) {
  zrpki::Trace trace("zrpkiex_p11_token_store_sym_key", kModPkcs11, version, token, koa, key,
                     object);
  const int type = key != nullptr ? zrpkiex_key_type(version, key) : -1;
  if (type < 0) {
    ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, "bad key");
    return trace.ret(-1);
  }
  unsigned char* value = nullptr;
  const int length = zrpkiex_key_export(version, key, &value);
  if (length < 0) {
    ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, "key is not exportable");
    return trace.ret(-1);
  }
  const int stored = zrpki_p11_store_secret_value(version, token, koa, value,
                                                  static_cast<unsigned int>(length), type, object);
  zrpki::wipeAndFree(version, value, static_cast<size_t>(length));
  if (stored != 0) {
    ZRPKI_PUSH(version, kModPkcs11, kErrUnderlying, "storing_sym_key failed");
    return trace.ret(-1);
  }
  return trace.ret(0);
}

int zrpki_p11_store_secret_value(int version, Zrpki_P11Token* token,
                                 Zrpki_PKCS11KeyObjectAttributes* koa, const unsigned char* value,
                                 unsigned int length, int key_type, CK_OBJECT_HANDLE* object) {
  zrpki::Trace trace("zrpki_p11_store_secret_value", kModPkcs11, version, token, koa,
                     zrpki::Secret{value}, length, key_type, object);
  Zrpki_P11Session* session = storeSession(version, token);
  if (session == nullptr) return trace.ret(-1);
  CK_KEY_TYPE keyType = 0;
  int result = -1;
  if (!zrpki::p11KeyTypeOfCode(key_type, &keyType)) {
    ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, "key type not supported");
  } else {
    CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
    zrpki::P11Template<14> entries;
    entries.add(CKA_KEY_TYPE, &keyType, sizeof keyType);
    if (koa != nullptr) {
      entries.addStorage(koa->storage);
      entries.addBytes(CKA_ID, koa->id);
    }
    entries.add(CKA_CLASS, &keyClass, sizeof keyClass);
    entries.add(CKA_DECRYPT, &zrpki::kP11True, 1);
    entries.add(CKA_ENCRYPT, &zrpki::kP11True, 1);
    entries.add(CKA_VALUE, const_cast<unsigned char*>(value), length);
    entries.addKeyFlags(koa);
    if (zrpki::p11CreateObject(version, session, entries.entries, entries.size(), object, __FILE__,
                               __LINE__)) {
      result = 0;
    }
  }
  zrpki_p11_session_release(version, session);
  return trace.ret(result);
}

int zrpkiex_p11_get_koa_from_object_handle(int version, Zrpki_P11Session* session,
                                           CK_OBJECT_HANDLE handle, CK_OBJECT_CLASS object_class,
                                           Zrpki_PKCS11KeyObjectAttributes** koa) {
  zrpki::Trace trace("zrpkiex_p11_get_koa_from_object_handle", kModPkcs11, version, session, handle,
                     object_class, koa);
  if (session == nullptr || koa == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, kErrParameter, "session/p11_koa should not be NULL");
    return trace.ret(-1);
  }
  *koa = nullptr;
  Zrpki_PKCS11KeyObjectAttributes* made = nullptr;
  if (zrpkiex_p11_key_object_attributes_init(version, &made) != 0) {
    ZRPKI_PUSH(version, kModPkcs11, kErrUnderlying, "Initialization of p11_koa failed");
    return trace.ret(-1);
  }
  if (!buildKoa(version, session, handle, object_class, made)) {
    zrpkiex_p11_key_object_attributes_release(version, made);
    return trace.ret(-1);
  }
  *koa = made;
  return trace.ret(0);
}

int zrpki_p11_object_key_type(int version, Zrpki_P11Session* session, CK_OBJECT_HANDLE handle,
                              int* key_type) {
  zrpki::Trace trace("zrpki_p11_object_key_type", kModPkcs11, version, session, handle, key_type);
  if (session == nullptr || key_type == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, kErrParameter, "session/zrpki_keytype should not be NULL");
    return trace.ret(-1);
  }
  CK_ULONG type = 0;
  if (zrpki::p11ReadUlong(version, session, handle, CKA_KEY_TYPE, &type) != CKR_OK) {
    return trace.ret(-1);
  }
  if (type == CKK_AES) {
    CK_ULONG length = 0;
    if (zrpki::p11ReadUlong(version, session, handle, CKA_VALUE_LEN, &length) != CKR_OK) {
      return trace.ret(-1);
    }
    const int code = length == 16 ? 28 : length == 24 ? 32 : length == 32 ? 36 : -1;
    if (code < 0) return trace.ret(-1);
    *key_type = code;
    return trace.ret(0);
  }
  for (const KeyTypeCode& entry : kKeyTypes) {
    if (entry.type == type && type != CKK_AES) {
      *key_type = entry.code;
      return trace.ret(0);
    }
  }
  return trace.ret(-1);
}
