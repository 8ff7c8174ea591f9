// The software key generator: RSA key pairs, symmetric and HMAC keys made
// at random or imported from given bytes, RSA keys imported from DER, and
// the per-kind settings kept between calls.
#include "pki/crypto/keygen.h"

#include <cstring>

#include "crypto_thunks.h"
#include "pki/base/trace.h"
#include "pki/crypto/crypto_module.h"
#include "pki/crypto/digest.h"

extern "C" {
const char* const zrpki_iid_RsaKeyGen = "RsaKeyGen";
const char* const zrpki_iid_DsaKeyGen = "DsaKeyGen";
const char* const zrpki_iid_DesKeyGen = "DesKeyGen";
const char* const zrpki_iid_Des2KeyGen = "Des2KeyGen";
const char* const zrpki_iid_Des3KeyGen = "Des3KeyGen";
const char* const zrpki_iid_Aes128KeyGen = "Aes128KeyGen";
const char* const zrpki_iid_Aes192KeyGen = "Aes192KeyGen";
const char* const zrpki_iid_Aes256KeyGen = "Aes256KeyGen";
const char* const zrpki_iid_PbeKeyGen = "PbeKeyGen";
const char* const zrpki_iid_RC4KeyGen = "RC4KeyGen";
const char* const zrpki_iid_RC2KeyGen = "RC2KeyGen";
const char* const zrpki_iid_HmacKeyGen = "HmacKeyGen";
}  // extern "C"

namespace {

using zrpki::kModCrypto;

// The interfaces after the primary one, in the order of their words.
enum Word : int {
  kRsa,
  kDsa,
  kDes,
  kDes2,
  kDes3,
  kAes128,
  kAes192,
  kAes256,
  kPbe,
  kRc4,
  kRc2,
  kHmac,
  kWords
};

struct KeyGenObject {
  const void* primary;
  int64_t references;
  const void* words[kWords];
  int32_t rsaBits;
  uint32_t rsaExponent;
  Zrpki_DsaParamRecord dsa;
  int32_t rc4Bits;
  int32_t rc2Bits;
  int32_t rc2EffectiveBits;
  int32_t hmacBits;
};

constexpr int32_t wordOffset(Word word) {
  return static_cast<int32_t>(offsetof(KeyGenObject, words) + word * sizeof(void*));
}

KeyGenObject* generatorOf(void* iface) {
  return static_cast<KeyGenObject*>(zrpki::objectOf(iface));
}

// Which interface word `iface` is.
Word wordOf(void* iface) {
  const auto distance = static_cast<char*>(iface) - reinterpret_cast<char*>(generatorOf(iface));
  return static_cast<Word>((distance - wordOffset(kRsa)) / static_cast<int>(sizeof(void*)));
}

void releaseKeyGen(int version, void* iface) {
  KeyGenObject* gen = generatorOf(iface);
  if (!zrpki::dropReference(gen)) return;
  zrpki_dsaparams_clear(version, &gen->dsa);
  zrpki_mem_free(version, gen);
}

void* query(int version, void* iface, Zrpki_IID iid);

// ---- RSA -----------------------------------------------------------------

// Releases both out keys of a failed key-pair creation.
int failPair(int version, Zrpki_Key** pub, Zrpki_Key** priv, const char* message) {
  ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoBadKey, message);
  zrpkiex_key_release(version, *pub);
  zrpkiex_key_release(version, *priv);
  *pub = *priv = nullptr;
  return -1;
}

// The public half of a key, read back from its SubjectPublicKeyInfo.
EVP_PKEY* publicHalf(int version, EVP_PKEY* key) {
  const int length = mvopenssl_i2d_PUBKEY(key, nullptr);
  if (length <= 0) return nullptr;
  auto* der = static_cast<unsigned char*>(zrpki_mem_alloc(version, length));
  if (der == nullptr) return nullptr;
  unsigned char* end = der;
  EVP_PKEY* half = nullptr;
  if (mvopenssl_i2d_PUBKEY(key, &end) == length) {
    const unsigned char* cursor = der;
    half = mvopenssl_d2i_PUBKEY(nullptr, &cursor, length);
  }
  zrpki_mem_free(version, der);
  return half;
}

// The messages of an algorithm's key creation and import.
struct Algorithm {
  int evpType;
  const char* generateFailure;
  const char* unreadable;
  const char* notPkcs8Key;
  const char* publicConversion;
  const char* privateConversion;
};
constexpr Algorithm kRsaAlgorithm = {EVP_PKEY_RSA,
                                     "rsa key gen failure",
                                     "unable to read RSA data",
                                     "key must be an RSA private key",
                                     "public rsa key to evp conversion",
                                     "private rsa key to evp conversion"};
constexpr Algorithm kDsaAlgorithm = {EVP_PKEY_DSA,
                                     "dsa key gen failure",
                                     "unable to read DSA data",
                                     "key must be an DSA private key",
                                     "public dsa key to evp conversion",
                                     "private dsa key to evp conversion"};

// The key objects of a new pair (`made` null: its generation failed).
int wrapPair(int version, const Algorithm& algorithm, EVP_PKEY* made, Zrpki_Key** pub,
             Zrpki_Key** priv) {
  if (made == nullptr) return failPair(version, pub, priv, algorithm.generateFailure);
  EVP_PKEY* half = publicHalf(version, made);
  int status = 0;
  if (half == nullptr) {
    status = failPair(version, pub, priv, algorithm.publicConversion);
  } else if (zrpki_key_from_evp_pkey(version, half, pub) != 0) {
    status = failPair(version, pub, priv, "public evp key to zrpki conversion");
  } else if (zrpki_key_from_evp_pkey(version, made, priv) != 0) {
    status = failPair(version, pub, priv, "private evp key to zrpki conversion");
  }
  mvopenssl_EVP_PKEY_free(half);
  mvopenssl_EVP_PKEY_free(made);
  return status;
}

int rsaGenerateWith(int version, Zrpki_KeyGenIface*, int bits, unsigned long exponent,
                    Zrpki_Key** pub, Zrpki_Key** priv) {
  *pub = *priv = nullptr;
  return wrapPair(version, kRsaAlgorithm,
                  mvopenssl_EVP_PKEY_keygen_rsa(bits, exponent == 0 ? 65537UL : exponent), pub,
                  priv);
}

int rsaGenerate(int version, Zrpki_KeyGenIface* iface, Zrpki_Key** pub, Zrpki_Key** priv) {
  const KeyGenObject* gen = generatorOf(iface);
  return rsaGenerateWith(version, iface, gen->rsaBits, gen->rsaExponent, pub, priv);
}

using Der = Zrpki_KeyDerForm;

int importKey(int version, const Algorithm& algorithm, Der form, const unsigned char* bytes,
              int length, Zrpki_Key** key) {
  *key = nullptr;
  if (bytes == nullptr || length <= 0) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kErrData, algorithm.unreadable);
    return -1;
  }
  EVP_PKEY* pkey = zrpki_key_from_der(algorithm.evpType, form, bytes, length, nullptr);
  int status = -1;
  if (pkey == nullptr) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kErrData,
               form == Der::kPkcs8 ? "unable to read PKCS8 data" : algorithm.unreadable);
  } else if (mvopenssl_EVP_PKEY_get_base_id(pkey) != algorithm.evpType) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kErrData,
               form == Der::kPkcs8 ? algorithm.notPkcs8Key : algorithm.unreadable);
  } else if (zrpki_key_from_evp_pkey(version, pkey, key) != 0) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoBadKey,
               form == Der::kPublic || form == Der::kX509 ? algorithm.publicConversion
                                                          : algorithm.privateConversion);
  } else {
    status = 0;
  }
  mvopenssl_EVP_PKEY_free(pkey);
  return status;
}

template <const Algorithm& algorithm, Der form>
int importAs(int version, Zrpki_KeyGenIface*, const unsigned char* bytes, int length,
             Zrpki_Key** key) {
  return importKey(version, algorithm, form, bytes, length, key);
}

// The settings of a generator as fields reached from an interface.
int* settingOf(Zrpki_KeyGenIface* iface, bool effective) {
  KeyGenObject* gen = generatorOf(iface);
  switch (wordOf(iface)) {
    case kRsa:
      return &gen->rsaBits;
    case kDsa:
      return &gen->dsa.bits;
    case kRc4:
      return &gen->rc4Bits;
    case kRc2:
      return effective ? &gen->rc2EffectiveBits : &gen->rc2Bits;
    default:
      return &gen->hmacBits;
  }
}

int getSetting(int, Zrpki_KeyGenIface* iface, int* value) {
  if (value == nullptr) return -1;
  *value = *settingOf(iface, false);
  return 0;
}

int setSetting(int, Zrpki_KeyGenIface* iface, int value) {
  *settingOf(iface, false) = value;
  return 0;
}

int getEffective(int version, Zrpki_KeyGenIface* iface, int* value) {
  return zrpki_get_second_int(version, settingOf(iface, false), value);
}

int setEffective(int, Zrpki_KeyGenIface* iface, int value) {
  *settingOf(iface, true) = value;
  return 0;
}

int getExponent(int, Zrpki_KeyGenIface* iface, unsigned long* value) {
  if (value == nullptr) return -1;
  *value = generatorOf(iface)->rsaExponent;
  return 0;
}

int setExponent(int, Zrpki_KeyGenIface* iface, unsigned long value) {
  generatorOf(iface)->rsaExponent = static_cast<uint32_t>(value);
  return 0;
}

// ---- DSA -----------------------------------------------------------------

Zrpki_DsaParamRecord* dsaRecordOf(Zrpki_KeyGenIface* iface) { return &generatorOf(iface)->dsa; }
using DsaSlots = zrpki::DsaRecordSlots<dsaRecordOf>;

// A key pair on the record's parameters, made first when it has none.
int dsaGenerateFrom(int version, Zrpki_DsaParamRecord* record, Zrpki_Key** pub, Zrpki_Key** priv) {
  *pub = *priv = nullptr;
  if ((record->p == nullptr || record->q == nullptr || record->g == nullptr) &&
      zrpki_dsaparams_generate(version, nullptr, 0, record) != 0) {
    return -1;
  }
  EVP_PKEY* params =
      mvopenssl_EVP_PKEY_fromdata_ffc("DSA", record->p, record->q, record->g, nullptr);
  EVP_PKEY* made = params != nullptr ? mvopenssl_EVP_PKEY_keygen_from(params) : nullptr;
  mvopenssl_EVP_PKEY_free(params);
  return wrapPair(version, kDsaAlgorithm, made, pub, priv);
}

int dsaGenerate(int version, Zrpki_KeyGenIface* iface, Zrpki_Key** pub, Zrpki_Key** priv) {
  return dsaGenerateFrom(version, dsaRecordOf(iface), pub, priv);
}

int dsaGenerateWith(int version, Zrpki_KeyGenIface*, int bits, const Zrpki_DsaParams* params,
                    Zrpki_Key** pub, Zrpki_Key** priv) {
  *pub = *priv = nullptr;
  Zrpki_DsaParamRecord record;
  zrpki_dsaparams_init(version, &record);
  record.bits = bits;
  const int status = zrpki_dsa_set_params(version, &record, params) == 0
                         ? dsaGenerateFrom(version, &record, pub, priv)
                         : -1;
  zrpki_dsaparams_clear(version, &record);
  return status;
}

// ---- Symmetric and HMAC keys ---------------------------------------------

struct SymKind {
  int type;
  int length;
};
// By word, kDes to kAes256.
constexpr SymKind kSymKinds[] = {
    {zrpki::kKeyDes, 8},     {zrpki::kKeyDes2, 16},   {zrpki::kKeyDes3, 24},
    {zrpki::kKeyAes128, 16}, {zrpki::kKeyAes192, 24}, {zrpki::kKeyAes256, 32},
};

const SymKind& symKindOf(Zrpki_KeyGenIface* iface) { return kSymKinds[wordOf(iface) - kDes]; }

int symGenerate(int version, Zrpki_KeyGenIface* iface, Zrpki_Key** key) {
  *key = nullptr;
  const SymKind& kind = symKindOf(iface);
  unsigned char bytes[32];
  const bool des = kind.type <= zrpki::kKeyDes3;
  int status = 0;
  for (int block = 0; status == 0 && block < kind.length; block += des ? 8 : kind.length) {
    if (des ? mvopenssl_DES_random_key(bytes + block) == 0
            : mvopenssl_RAND_bytes(bytes, kind.length) <= 0) {
      ZRPKI_PUSH(version, kModCrypto, des ? zrpki::kCryptoBadKey : zrpki::kCryptoRandom,
                 des ? "could not generate des key" : "could not generate AES key");
      status = -1;
    }
  }
  if (status == 0) status = zrpki_symkey_create(version, kind.type, bytes, kind.length, key);
  mvopenssl_OPENSSL_cleanse(bytes, sizeof bytes);
  return status;
}

int symImport(int version, Zrpki_KeyGenIface* iface, const unsigned char* bytes, int length,
              Zrpki_Key** key) {
  return zrpki_symkey_import(version, symKindOf(iface).type, bytes, length, 0, key);
}

bool isRc2(Zrpki_KeyGenIface* iface) { return wordOf(iface) == kRc2; }

int streamImport(int version, Zrpki_KeyGenIface* iface, const unsigned char* bytes, int length,
                 Zrpki_Key** key) {
  const bool rc2 = isRc2(iface);
  return zrpki_symkey_import(version, rc2 ? zrpki::kKeyRc2 : zrpki::kKeyRc4, bytes, length,
                             rc2 ? generatorOf(iface)->rc2EffectiveBits : 0, key);
}

int streamGenerate(int version, Zrpki_KeyGenIface* iface, Zrpki_Key** key) {
  *key = nullptr;
  const bool rc2 = isRc2(iface);
  const int length = *settingOf(iface, false) / 8;
  unsigned char bytes[32];
  if (length < 1 || length > static_cast<int>(sizeof bytes) ||
      zrpkiex_random_data(version, bytes, length) < 0) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoRandom,
               rc2 ? "could not generate rc2 key" : "could not generate rc4 key");
    return -1;
  }
  const int status = streamImport(version, iface, bytes, length, key);
  mvopenssl_OPENSSL_cleanse(bytes, sizeof bytes);
  return status;
}

int hmacGenerate(int version, Zrpki_KeyGenIface* iface, Zrpki_Key** key) {
  return zrpki_hmac_key_generate(version, generatorOf(iface)->hmacBits, key);
}

int hmacImport(int version, Zrpki_KeyGenIface*, const unsigned char* bytes, int length,
               Zrpki_Key** key) {
  return zrpki_hmac_key_create(version, bytes, length, key);
}

// ---- Password-based keys -------------------------------------------------

int derivePbkdf2(int version, Zrpki_KeyGenIface*, int prf, int type, const unsigned char* salt,
                 int saltLength, const char* password, int passwordLength, int iterations,
                 Zrpki_Key** key) {
  *key = nullptr;
  const int length = zrpki::exactKeyLength(type);
  const char* failure = nullptr;
  unsigned char bytes[32];
  if (length == 0) {
    failure = "operation not supported for given key type";
  } else if (prf != 1) {
    failure = "Unknown pbkd p5v2 pseudo random function";
  } else if (mvopenssl_PKCS5_PBKDF2_HMAC_SHA1(password, passwordLength, salt, saltLength,
                                              iterations, length, bytes) != 1) {
    failure = "pbkdf2 - failure generating key data";
  } else if (zrpki_symkey_create(version, type, bytes, length, key) != 0) {
    failure = "pbkdf2 keygen - failed to create key";
  }
  mvopenssl_OPENSSL_cleanse(bytes, sizeof bytes);
  if (failure == nullptr) return 0;
  ZRPKI_PUSH(version, kModCrypto, zrpki::kErrUnderlying, failure);
  return -1;
}

// The legacy schemes: bits 16 to 18 the derivation, the low bits the
// cipher id.
enum Derivation : int { kPbkdf1 = 1, kPkcs12 = 2 };
struct LegacyScheme {
  int mechanism;
  Derivation derivation;
  const EVP_MD* (*digest)();  // null: MD2, which OpenSSL 3 does not offer
  int type;
};
constexpr LegacyScheme kLegacySchemes[] = {
    {0x110404, kPbkdf1, nullptr, zrpki::kKeyDes},
    {0x210404, kPbkdf1, mvopenssl_EVP_md5, zrpki::kKeyDes},
    {0x310404, kPbkdf1, mvopenssl_EVP_sha1, zrpki::kKeyDes},
    {0x120408, kPkcs12, mvopenssl_EVP_sha1, zrpki::kKeyDes2},
    {0x12040c, kPkcs12, mvopenssl_EVP_sha1, zrpki::kKeyDes3},
};

// PKCS #5 v1.5: T = H(password || salt), then T = H(T) for each further
// iteration; the key from the front of T, the IV from the bytes ending at
// byte 16. The error text, or null.
const char* pbkdf1(int version, const EVP_MD* md, const unsigned char* salt, int saltLength,
                   const char* password, int passwordLength, int iterations, int keyLength,
                   int ivLength, unsigned char* iv, int type, Zrpki_Key** key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_MD_CTX* ctx = mvopenssl_EVP_MD_CTX_new();
  const char* failure = nullptr;
  if (ctx == nullptr || mvopenssl_EVP_DigestInit(ctx, md) != 1) {
    failure = "pbkdf1 keygen - failed to init digest";
  } else if (mvopenssl_EVP_DigestUpdate(ctx, password, passwordLength) != 1 ||
             mvopenssl_EVP_DigestUpdate(ctx, salt, saltLength) != 1 ||
             mvopenssl_EVP_DigestFinal_ex(ctx, digest, &size) != 1) {
    failure = "pbkdf1 keygen - failed to hash";
  }
  for (int round = 1; failure == nullptr && round < iterations; ++round) {
    if (mvopenssl_EVP_DigestInit(ctx, md) != 1 ||
        mvopenssl_EVP_DigestUpdate(ctx, digest, size) != 1 ||
        mvopenssl_EVP_DigestFinal_ex(ctx, digest, &size) != 1) {
      failure = "pbkdf1 keygen - failed to hash";
    }
  }
  mvopenssl_EVP_MD_CTX_free(ctx);
  if (failure == nullptr && (size < 16 || keyLength > 16 || ivLength > 16)) {
    failure = "pbkdf1 keygen - digest too short";
  }
  if (failure == nullptr) {
    if (zrpki_symkey_create(version, type, digest, keyLength, key) != 0) {
      failure = "pbkdf1 keygen - failed to create key";
    } else {
      std::memcpy(iv, digest + 16 - ivLength, ivLength);
    }
  }
  mvopenssl_OPENSSL_cleanse(digest, sizeof digest);
  return failure;
}

// PKCS #12 key (ID 1) and IV (ID 2) derivation. The error text, or null.
const char* pkcs12Kdf(int version, const EVP_MD* md, const unsigned char* salt, int saltLength,
                      const char* password, int passwordLength, int iterations, int keyLength,
                      int ivLength, unsigned char* iv, int type, Zrpki_Key** key) {
  unsigned char bytes[EVP_MAX_KEY_LENGTH];
  auto* saltBytes = const_cast<unsigned char*>(salt);
  const char* failure = nullptr;
  if (keyLength > static_cast<int>(sizeof bytes) ||
      mvopenssl_PKCS12_key_gen_asc(password, passwordLength, saltBytes, saltLength, 1, iterations,
                                   keyLength, bytes, md) != 1) {
    failure = "pkcs12 keygen failure generating key data";
  } else if (zrpki_symkey_create(version, type, bytes, keyLength, key) != 0) {
    failure = "pkcs12 keygen - failed to create key";
  } else if (mvopenssl_PKCS12_key_gen_asc(password, passwordLength, saltBytes, saltLength, 2,
                                          iterations, ivLength, iv, md) != 1) {
    failure = "pkcs12 keygen failure generating IV data";
    zrpkiex_key_release(version, *key);
    *key = nullptr;
  }
  mvopenssl_OPENSSL_cleanse(bytes, sizeof bytes);
  return failure;
}

int deriveLegacy(int version, Zrpki_KeyGenIface*, int mechanism, const unsigned char* salt,
                 int saltLength, const char* password, int passwordLength, int iterations,
                 unsigned char* iv, Zrpki_Key** key) {
  *key = nullptr;
  const LegacyScheme* scheme = nullptr;
  for (const LegacyScheme& known : kLegacySchemes) {
    if (known.mechanism == mechanism) scheme = &known;
  }
  const EVP_CIPHER* cipher = nullptr;
  const char* failure = nullptr;
  int ivLength = 0;
  if (scheme == nullptr) {
    failure = "Unknown pbkd legacy mechanism";
  } else if (zrpki_cipher_get_evp(version, zrpki::kModeCbc + scheme->type, &cipher) != 0) {
    return -1;
  } else if (scheme->derivation == kPbkdf1 && zrpki::fipsRestricted()) {
    return -1;  // refused without an entry
  } else if (scheme->digest == nullptr) {
    failure = "MD2 is not available";
  } else if (iv == nullptr) {
    failure = scheme->derivation == kPbkdf1
                  ? "for pkcs#5 - pbkdf1 key gen. the IV buffer cannot be NULL"
                  : "for pkcs#12 key gen. the IV buffer cannot be NULL";
  } else {
    const int keyLength = mvopenssl_EVP_CIPHER_get_key_length(cipher);
    ivLength = mvopenssl_EVP_CIPHER_get_iv_length(cipher);
    failure = (scheme->derivation == kPbkdf1 ? pbkdf1 : pkcs12Kdf)(
        version, scheme->digest(), salt, saltLength, password, passwordLength, iterations,
        keyLength, ivLength, iv, scheme->type, key);
  }
  if (failure == nullptr) return ivLength;
  ZRPKI_PUSH(version, kModCrypto, zrpki::kErrUnderlying, failure);
  return -1;
}

// ---- Tables --------------------------------------------------------------

const Zrpki_OpsHeader kPrimaryOps = {0, releaseKeyGen, query};
const Zrpki_RsaKeyGenOps kRsaGenOps = {wordOffset(kRsa),
                                       releaseKeyGen,
                                       query,
                                       rsaGenerate,
                                       rsaGenerateWith,
                                       importAs<kRsaAlgorithm, Der::kPublic>,
                                       importAs<kRsaAlgorithm, Der::kX509>,
                                       importAs<kRsaAlgorithm, Der::kPrivate>,
                                       importAs<kRsaAlgorithm, Der::kPkcs8>,
                                       getSetting,
                                       setSetting,
                                       getExponent,
                                       setExponent};
const Zrpki_DsaKeyGenOps kDsaGenOps = {wordOffset(kDsa),
                                       releaseKeyGen,
                                       query,
                                       dsaGenerate,
                                       dsaGenerateWith,
                                       DsaSlots::generateParams,
                                       importAs<kDsaAlgorithm, Der::kPublic>,
                                       importAs<kDsaAlgorithm, Der::kX509>,
                                       importAs<kDsaAlgorithm, Der::kPrivate>,
                                       importAs<kDsaAlgorithm, Der::kPkcs8>,
                                       getSetting,
                                       DsaSlots::setBits,
                                       DsaSlots::getParams,
                                       DsaSlots::setParams};
#define ZRPKI_SYM_OPS(word) \
  { wordOffset(word), releaseKeyGen, query, symGenerate, symImport }
const Zrpki_SymKeyGenOps kSymOps[] = {ZRPKI_SYM_OPS(kDes),    ZRPKI_SYM_OPS(kDes2),
                                      ZRPKI_SYM_OPS(kDes3),   ZRPKI_SYM_OPS(kAes128),
                                      ZRPKI_SYM_OPS(kAes192), ZRPKI_SYM_OPS(kAes256)};
#undef ZRPKI_SYM_OPS
const Zrpki_StreamKeyGenOps kRc4Ops = {wordOffset(kRc4), releaseKeyGen,  query,
                                       streamImport,     streamGenerate, setSetting,
                                       getSetting,       nullptr,        nullptr};
const Zrpki_StreamKeyGenOps kRc2Ops = {wordOffset(kRc2), releaseKeyGen,  query,
                                       streamImport,     streamGenerate, setSetting,
                                       getSetting,       setEffective,   getEffective};
const Zrpki_HmacKeyGenOps kHmacOps = {wordOffset(kHmac), releaseKeyGen, query,     hmacGenerate,
                                      hmacImport,        setSetting,    getSetting};

const Zrpki_PbeKeyGenOps kPbeOps = {wordOffset(kPbe), releaseKeyGen, query, deriveLegacy,
                                    derivePbkdf2};

const zrpki::InterfaceEntry kInterfaces[] = {
    {&zrpki_iid_KeyGen, 0, &kPrimaryOps},
    {&zrpki_iid_RsaKeyGen, wordOffset(kRsa), &kRsaGenOps},
    {&zrpki_iid_DsaKeyGen, wordOffset(kDsa), &kDsaGenOps},
    {&zrpki_iid_DesKeyGen, wordOffset(kDes), &kSymOps[0]},
    {&zrpki_iid_Des2KeyGen, wordOffset(kDes2), &kSymOps[1]},
    {&zrpki_iid_Des3KeyGen, wordOffset(kDes3), &kSymOps[2]},
    {&zrpki_iid_Aes128KeyGen, wordOffset(kAes128), &kSymOps[3]},
    {&zrpki_iid_Aes192KeyGen, wordOffset(kAes192), &kSymOps[4]},
    {&zrpki_iid_Aes256KeyGen, wordOffset(kAes256), &kSymOps[5]},
    {&zrpki_iid_PbeKeyGen, wordOffset(kPbe), &kPbeOps},
    {&zrpki_iid_RC4KeyGen, wordOffset(kRc4), &kRc4Ops},
    {&zrpki_iid_RC2KeyGen, wordOffset(kRc2), &kRc2Ops},
    {&zrpki_iid_HmacKeyGen, wordOffset(kHmac), &kHmacOps},
};

void* query(int, void* iface, Zrpki_IID iid) {
  return zrpki::queryInterfaces(iface, iid, kInterfaces);
}

// ---- API helpers ---------------------------------------------------------

// An interface of a generator with a reference of its own, dropped at the
// end of the scope; null when the generator is null or lacks it.
template <typename Ops>
class Held {
 public:
  Held(int version, Zrpki_KeyGen* gen, Zrpki_IID iid)
      : version_(version),
        iface_(gen != nullptr
                   ? static_cast<Zrpki_KeyGenIface*>(zrpki_iface_query(version, gen, iid))
                   : nullptr) {}
  ~Held() { zrpki::releaseInterface(version_, iface_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  explicit operator bool() const { return iface_ != nullptr; }
  const Ops* ops() const { return static_cast<const Ops*>(iface_->ops); }
  Zrpki_KeyGenIface* get() const { return iface_; }

 private:
  int version_;
  Zrpki_KeyGenIface* iface_;
};

constexpr const char* kNullKey = "key cannot be NULL";

int keyGenFail(int version, int code, const char* message) {
  ZRPKI_PUSH(version, kModCrypto, code, message);
  return -1;
}

struct CreateKind {
  int type;
  Zrpki_IID iid;
};
constexpr CreateKind kCreateKinds[] = {
    {zrpki::kKeyDes, &zrpki_iid_DesKeyGen},       {zrpki::kKeyDes2, &zrpki_iid_Des2KeyGen},
    {zrpki::kKeyDes3, &zrpki_iid_Des3KeyGen},     {zrpki::kKeyAes128, &zrpki_iid_Aes128KeyGen},
    {zrpki::kKeyAes192, &zrpki_iid_Aes192KeyGen}, {zrpki::kKeyAes256, &zrpki_iid_Aes256KeyGen},
    {zrpki::kKeyHmac, &zrpki_iid_HmacKeyGen},     {zrpki::kKeyRc2, &zrpki_iid_RC2KeyGen},
    {zrpki::kKeyRc4, &zrpki_iid_RC4KeyGen},
};

int createKey(int version, Zrpki_KeyGen* gen, int type, Zrpki_Key** key) {
  constexpr const char* kRefused = "key creation not available for requested key type";
  if (key == nullptr) return keyGenFail(version, zrpki::kErrParameter, kNullKey);
  for (const CreateKind& kind : kCreateKinds) {
    if (kind.type != type) continue;
    const bool stream = type == zrpki::kKeyRc2 || type == zrpki::kKeyRc4;
    Held<Zrpki_SymKeyGenOps> held(version, gen, kind.iid);
    if (!held || (stream && zrpki::fipsRestricted())) break;
    // The slot of `generate` differs between the two table shapes.
    const Zrpki_KeyGenCreateFn generate =
        stream ? reinterpret_cast<const Zrpki_StreamKeyGenOps*>(held.ops())->generate
               : held.ops()->generate;
    if (generate == nullptr) break;
    return generate(version, held.get(), key);
  }
  return keyGenFail(version, zrpki::kCryptoKeyGen, kRefused);
}

// RC2, RC4 and HMAC settings: the range check (when `maxBits` > 0) comes
// before the generator is looked at.
struct SettingCheck {
  Zrpki_IID iid;
  const char* badLength;
  const char* noGenerator;
  bool wholeBytes;
};
const SettingCheck kRc2Check = {&zrpki_iid_RC2KeyGen, "invalid RC2 keygen key length",
                                "invalid RC2 keygen", true};
const SettingCheck kRc2EffectiveCheck = {&zrpki_iid_RC2KeyGen, "invalid RC2 keygen key length",
                                         "invalid RC2 keygen", false};
const SettingCheck kRc4Check = {&zrpki_iid_RC4KeyGen, "invalid RC4 keygen key length",
                                "invalid RC4 keygen", true};
const SettingCheck kHmacCheck = {&zrpki_iid_HmacKeyGen, nullptr, "invalid HMAC keygen", false};

enum class KeyGenSlot { kKeylen, kEffective };

int setStreamSetting(int version, Zrpki_KeyGen* gen, const SettingCheck& check, KeyGenSlot slot,
                     int bits) {
  if (check.badLength != nullptr &&
      (bits < 1 || bits > 256 || (check.wholeBytes && bits % 8 != 0))) {
    return keyGenFail(version, zrpki::kCryptoKeyLength, check.badLength);
  }
  Held<Zrpki_StreamKeyGenOps> held(version, gen, check.iid);
  if (!held) return keyGenFail(version, zrpki::kCryptoKeyGen, check.noGenerator);
  const Zrpki_KeyGenSetFn set =
      check.iid == &zrpki_iid_HmacKeyGen
          ? reinterpret_cast<const Zrpki_HmacKeyGenOps*>(held.ops())->set_keylen
      : slot == KeyGenSlot::kKeylen ? held.ops()->set_keylen
                                    : held.ops()->set_effective_keylen;
  return set(version, held.get(), bits);
}

int getStreamSetting(int version, Zrpki_KeyGen* gen, const SettingCheck& check, KeyGenSlot slot,
                     int* bits) {
  Held<Zrpki_StreamKeyGenOps> held(version, gen, check.iid);
  if (!held) return keyGenFail(version, zrpki::kCryptoKeyGen, check.noGenerator);
  if (bits == nullptr) return keyGenFail(version, zrpki::kErrParameter, "bitlen cannot be NULL");
  const Zrpki_KeyGenGetFn get =
      check.iid == &zrpki_iid_HmacKeyGen
          ? reinterpret_cast<const Zrpki_HmacKeyGenOps*>(held.ops())->get_keylen
      : slot == KeyGenSlot::kKeylen ? held.ops()->get_keylen
                                    : held.ops()->get_effective_keylen;
  return get(version, held.get(), bits);
}

constexpr const char* kNoRsa = "cannot create rsa keys";
constexpr const char* kNoDsa = "cannot create dsa keys";

// Runs an RSA or DSA import slot.
int importAsymmetric(int version, Zrpki_KeyGen* gen, int type, Der form, const unsigned char* der,
                     int length, Zrpki_Key** key) {
  if (type != zrpki::kKeyRsa && type != zrpki::kKeyDsa) {
    return keyGenFail(version, zrpki::kErrParameter, "Unknown key type.");
  }
  if (key == nullptr) return keyGenFail(version, zrpki::kErrParameter, kNullKey);
  const int index = static_cast<int>(form);
  if (type == zrpki::kKeyRsa) {
    Held<Zrpki_RsaKeyGenOps> held(version, gen, &zrpki_iid_RsaKeyGen);
    if (!held) return keyGenFail(version, zrpki::kCryptoKeyGen, kNoRsa);
    const Zrpki_RsaKeyGenOps* ops = held.ops();
    const Zrpki_KeyGenImportFn operations[] = {ops->import_public, ops->import_x509,
                                               ops->import_private, ops->import_pkcs8};
    return operations[index](version, held.get(), der, length, key);
  }
  Held<Zrpki_DsaKeyGenOps> held(version, gen, &zrpki_iid_DsaKeyGen);
  if (!held) return keyGenFail(version, zrpki::kCryptoKeyGen, kNoDsa);
  const Zrpki_DsaKeyGenOps* ops = held.ops();
  const Zrpki_KeyGenImportFn operations[] = {ops->import_public, ops->import_x509,
                                             ops->import_private, ops->import_pkcs8};
  return operations[index](version, held.get(), der, length, key);
}

// The DES and AES imports.
int importSymmetric(int version, Zrpki_KeyGen* gen, Zrpki_IID iid, const unsigned char* bytes,
                    int length, Zrpki_Key** key) {
  if (key == nullptr) return keyGenFail(version, zrpki::kErrParameter, kNullKey);
  Held<Zrpki_SymKeyGenOps> held(version, gen, iid);
  if (!held || held.ops()->import_key == nullptr) {
    *key = nullptr;
    return keyGenFail(version, zrpki::kCryptoKeyGen, "key generator function not implemented");
  }
  return held.ops()->import_key(version, held.get(), bytes, length, key);
}

// The RC2, RC4 and HMAC imports; `badSize` null takes any count.
int importStream(int version, Zrpki_KeyGen* gen, Zrpki_IID iid, const char* badSize,
                 const char* noGenerator, const unsigned char* bytes, int length, Zrpki_Key** key) {
  if (badSize != nullptr && (length < 0 || length > 32)) {
    return keyGenFail(version, zrpki::kCryptoKeyLength, badSize);
  }
  Held<Zrpki_StreamKeyGenOps> held(version, gen, iid);
  if (!held) return keyGenFail(version, zrpki::kCryptoKeyGen, noGenerator);
  if (key == nullptr) return keyGenFail(version, zrpki::kErrParameter, kNullKey);
  const Zrpki_KeyGenImportFn import =
      iid == &zrpki_iid_HmacKeyGen
          ? reinterpret_cast<const Zrpki_HmacKeyGenOps*>(held.ops())->import_key
          : held.ops()->import_key;
  return import(version, held.get(), bytes, length, key);
}

}  // namespace

extern "C" {

EVP_PKEY* zrpki_key_from_der(int type, Zrpki_KeyDerForm form, const unsigned char* bytes,
                             int length, int* undecodable) {
  if (undecodable != nullptr) *undecodable = 0;
  const unsigned char* cursor = bytes;
  switch (form) {
    case Der::kPublic:
      return mvopenssl_d2i_PublicKey(type, nullptr, &cursor, length);
    case Der::kX509:
      return mvopenssl_d2i_PUBKEY(nullptr, &cursor, length);
    case Der::kPrivate:
      return mvopenssl_d2i_PrivateKey(type, nullptr, &cursor, length);
    case Der::kPkcs8:
      break;
  }
  PKCS8_PRIV_KEY_INFO* info = mvopenssl_d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, length);
  if (info == nullptr) {
    if (undecodable != nullptr) *undecodable = 1;
    return nullptr;
  }
  EVP_PKEY* key = mvopenssl_EVP_PKCS82PKEY(info);
  mvopenssl_PKCS8_PRIV_KEY_INFO_free(info);
  return key;
}

int zrpki_get_second_int(int, const int32_t* record, int* value) {
  if (value == nullptr) return -1;
  *value = record[1];
  return 0;
}

int zrpkiex_create_keygen(int version, Zrpki_KeyGen** gen) {
  zrpki::Trace trace("zrpkiex_create_keygen", kModCrypto, version, gen);
  auto* made = static_cast<KeyGenObject*>(zrpki_mem_alloc(version, sizeof(KeyGenObject)));
  if (made == nullptr || gen == nullptr) {
    zrpki_mem_free(version, made);
    return trace.ret(keyGenFail(version, zrpki::kCryptoKeyGen, "memory allocation failure"));
  }
  std::memset(made, 0, sizeof(KeyGenObject));
  query(version, made, nullptr);
  made->rsaBits = 1024;
  made->rsaExponent = 65537;
  made->dsa.bits = 1024;
  made->dsa.flag = 1;
  made->rc4Bits = made->rc2Bits = made->rc2EffectiveBits = 128;
  made->hmacBits = 512;
  *gen = reinterpret_cast<Zrpki_KeyGen*>(made);
  return trace.ret(0);
}

void zrpkiex_keygen_addref(int version, Zrpki_KeyGen* gen) {
  zrpki::Trace trace("zrpkiex_keygen_addref", kModCrypto, version, gen);
  if (gen != nullptr) zrpki_iface_addref(version, gen);
  trace.retVoid();
}

void zrpkiex_keygen_release(int version, Zrpki_KeyGen* gen) {
  zrpki::Trace trace("zrpkiex_keygen_release", kModCrypto, version, gen);
  zrpki::releaseInterface(version, gen);
  trace.retVoid();
}

int zrpkiex_keygen_create_key(int version, Zrpki_KeyGen* gen, int type, Zrpki_Key** key) {
  zrpki::Trace trace("zrpkiex_keygen_create_key", kModCrypto, version, gen, type, key);
  return trace.ret(createKey(version, gen, type, key));
}

#define ZRPKI_CREATE_WRAPPER(name, type)                                  \
  int name(int version, Zrpki_KeyGen* gen, Zrpki_Key** key) {             \
    zrpki::Trace trace(#name, kModCrypto, version, gen, key);             \
    return trace.ret(zrpkiex_keygen_create_key(version, gen, type, key)); \
  }
ZRPKI_CREATE_WRAPPER(zrpkiex_keygen_create_rc2_key, zrpki::kKeyRc2)
ZRPKI_CREATE_WRAPPER(zrpkiex_keygen_create_rc4_key, zrpki::kKeyRc4)
ZRPKI_CREATE_WRAPPER(zrpkiex_keygen_create_hmac_key, zrpki::kKeyHmac)
ZRPKI_CREATE_WRAPPER(zrpkiex_keygen_create_des_key, zrpki::kKeyDes)
ZRPKI_CREATE_WRAPPER(zrpkiex_keygen_create_des2_key, zrpki::kKeyDes2)
ZRPKI_CREATE_WRAPPER(zrpkiex_keygen_create_des3_key, zrpki::kKeyDes3)
ZRPKI_CREATE_WRAPPER(zrpkiex_keygen_gen_aes_128_key, zrpki::kKeyAes128)
ZRPKI_CREATE_WRAPPER(zrpkiex_keygen_gen_aes_192_key, zrpki::kKeyAes192)
ZRPKI_CREATE_WRAPPER(zrpkiex_keygen_gen_aes_256_key, zrpki::kKeyAes256)
#undef ZRPKI_CREATE_WRAPPER

int zrpkiex_keygen_create_keypair(int version, Zrpki_KeyGen* gen, int type, Zrpki_Key** pub,
                                  Zrpki_Key** priv) {
  zrpki::Trace trace("zrpkiex_keygen_create_keypair", kModCrypto, version, gen, type, pub, priv);
  if (pub != nullptr) *pub = nullptr;
  if (priv != nullptr) *priv = nullptr;
  if (type != zrpki::kKeyRsa && type != zrpki::kKeyDsa) {
    return trace.ret(keyGenFail(version, zrpki::kCryptoKeyGen,
                                "keypair creation not available for requested key type"));
  }
  // Slot 3 of both interfaces has the same shape.
  const bool rsa = type == zrpki::kKeyRsa;
  Held<Zrpki_RsaKeyGenOps> held(version, gen, rsa ? &zrpki_iid_RsaKeyGen : &zrpki_iid_DsaKeyGen);
  if (!held || held.ops()->generate == nullptr || pub == nullptr || priv == nullptr) {
    return trace.ret(keyGenFail(version, zrpki::kErrUnderlying,
                                rsa ? "Could not access RSA key gen. interface"
                                    : "Could not access DSA key gen. interface"));
  }
  return trace.ret(held.ops()->generate(version, held.get(), pub, priv));
}

int zrpkiex_keygen_create_rsa_keys(int version, Zrpki_KeyGen* gen, int bits, unsigned long exponent,
                                   Zrpki_Key** pub, Zrpki_Key** priv) {
  zrpki::Trace trace("zrpkiex_keygen_create_rsa_keys", kModCrypto, version, gen, bits, exponent,
                     pub, priv);
  Held<Zrpki_RsaKeyGenOps> held(version, gen, &zrpki_iid_RsaKeyGen);
  if (!held || pub == nullptr || priv == nullptr) {
    return trace.ret(keyGenFail(version, zrpki::kCryptoKeyGen, kNoRsa));
  }
  return trace.ret(held.ops()->generate_with(version, held.get(), bits, exponent, pub, priv));
}

int zrpkiex_keygen_create_dsa_keys(int version, Zrpki_KeyGen* gen, int bits,
                                   Zrpki_DsaParams* params, Zrpki_Key** pub, Zrpki_Key** priv) {
  zrpki::Trace trace("zrpkiex_keygen_create_dsa_keys", kModCrypto, version, gen, bits, params, pub,
                     priv);
  Held<Zrpki_DsaKeyGenOps> held(version, gen, &zrpki_iid_DsaKeyGen);
  if (!held || pub == nullptr || priv == nullptr) {
    return trace.ret(keyGenFail(version, zrpki::kCryptoKeyGen, kNoDsa));
  }
  if (params == nullptr) {
    return trace.ret(keyGenFail(version, zrpki::kErrParameter, "DSA parmeter cannot be NULL"));
  }
  return trace.ret(held.ops()->generate_with(version, held.get(), bits, params, pub, priv));
}

int zrpkiex_keygen_dsa_gen_parms(int version, Zrpki_KeyGen* gen, const unsigned char* seed,
                                 int seed_length) {
  zrpki::Trace trace("zrpkiex_keygen_dsa_gen_parms", kModCrypto, version, gen, seed, seed_length);
  unsigned char* copy = nullptr;
  if (seed != nullptr && seed_length > 0) {
    copy = static_cast<unsigned char*>(zrpki_mem_alloc(version, seed_length));
    if (copy == nullptr) {
      return trace.ret(keyGenFail(version, zrpki::kErrMemory, "generating dsa parameters"));
    }
    std::memcpy(copy, seed, seed_length);
  }
  Held<Zrpki_DsaKeyGenOps> held(version, gen, &zrpki_iid_DsaKeyGen);
  const int status = held ? held.ops()->generate_params(version, held.get(), copy, seed_length)
                          : keyGenFail(version, zrpki::kCryptoKeyGen, kNoDsa);
  zrpki_mem_free(version, copy);
  return trace.ret(status);
}

int zrpkiex_keygen_dsa_get_bitlen(int version, Zrpki_KeyGen* gen, int* bits) {
  zrpki::Trace trace("zrpkiex_keygen_dsa_get_bitlen", kModCrypto, version, gen, bits);
  Held<Zrpki_DsaKeyGenOps> held(version, gen, &zrpki_iid_DsaKeyGen);
  if (!held) return trace.ret(keyGenFail(version, zrpki::kCryptoKeyGen, kNoDsa));
  if (bits == nullptr)
    return trace.ret(keyGenFail(version, zrpki::kErrParameter, "bitlen cannot be NULL"));
  return trace.ret(held.ops()->get_bitlen(version, held.get(), bits));
}

int zrpkiex_keygen_dsa_set_bitlen(int version, Zrpki_KeyGen* gen, int bits) {
  zrpki::Trace trace("zrpkiex_keygen_dsa_set_bitlen", kModCrypto, version, gen, bits);
  Held<Zrpki_DsaKeyGenOps> held(version, gen, &zrpki_iid_DsaKeyGen);
  if (!held) return trace.ret(keyGenFail(version, zrpki::kCryptoKeyGen, kNoDsa));
  return trace.ret(held.ops()->set_bitlen(version, held.get(), bits));
}

int zrpkiex_keygen_dsa_get_parms(int version, Zrpki_KeyGen* gen, Zrpki_DsaParams** params) {
  zrpki::Trace trace("zrpkiex_keygen_dsa_get_parms", kModCrypto, version, gen, params);
  Held<Zrpki_DsaKeyGenOps> held(version, gen, &zrpki_iid_DsaKeyGen);
  if (!held) return trace.ret(keyGenFail(version, zrpki::kCryptoKeyGen, kNoDsa));
  if (params == nullptr)
    return trace.ret(keyGenFail(version, zrpki::kErrParameter, "parms cannot be NULL"));
  return trace.ret(held.ops()->get_params(version, held.get(), params));
}

int zrpkiex_keygen_dsa_set_parms(int version, Zrpki_KeyGen* gen, Zrpki_DsaParams* params) {
  zrpki::Trace trace("zrpkiex_keygen_dsa_set_parms", kModCrypto, version, gen, params);
  Held<Zrpki_DsaKeyGenOps> held(version, gen, &zrpki_iid_DsaKeyGen);
  if (!held) return trace.ret(keyGenFail(version, zrpki::kCryptoKeyGen, kNoDsa));
  if (params == nullptr)
    return trace.ret(keyGenFail(version, zrpki::kErrParameter, "parms cannot be NULL"));
  return trace.ret(held.ops()->set_params(version, held.get(), params));
}

int zrpkiex_keygen_rsa_get_bitlen(int version, Zrpki_KeyGen* gen, int* bits) {
  zrpki::Trace trace("zrpkiex_keygen_rsa_get_bitlen", kModCrypto, version, gen, bits);
  Held<Zrpki_RsaKeyGenOps> held(version, gen, &zrpki_iid_RsaKeyGen);
  if (!held) return trace.ret(keyGenFail(version, zrpki::kCryptoKeyGen, kNoRsa));
  if (bits == nullptr)
    return trace.ret(keyGenFail(version, zrpki::kErrParameter, "bitlen cannot be NULL"));
  return trace.ret(held.ops()->get_bitlen(version, held.get(), bits));
}

int zrpkiex_keygen_rsa_set_bitlen(int version, Zrpki_KeyGen* gen, int bits) {
  zrpki::Trace trace("zrpkiex_keygen_rsa_set_bitlen", kModCrypto, version, gen, bits);
  Held<Zrpki_RsaKeyGenOps> held(version, gen, &zrpki_iid_RsaKeyGen);
  if (!held) return trace.ret(keyGenFail(version, zrpki::kCryptoKeyGen, kNoRsa));
  return trace.ret(held.ops()->set_bitlen(version, held.get(), bits));
}

int zrpkiex_keygen_rsa_get_exp(int version, Zrpki_KeyGen* gen, unsigned long* exponent) {
  zrpki::Trace trace("zrpkiex_keygen_rsa_get_exp", kModCrypto, version, gen, exponent);
  Held<Zrpki_RsaKeyGenOps> held(version, gen, &zrpki_iid_RsaKeyGen);
  if (!held) return trace.ret(keyGenFail(version, zrpki::kCryptoKeyGen, kNoRsa));
  if (exponent == nullptr) {
    return trace.ret(keyGenFail(version, zrpki::kErrParameter, "exponent cannot be NULL"));
  }
  return trace.ret(held.ops()->get_exponent(version, held.get(), exponent));
}

int zrpkiex_keygen_rsa_set_exp(int version, Zrpki_KeyGen* gen, unsigned long exponent) {
  zrpki::Trace trace("zrpkiex_keygen_rsa_set_exp", kModCrypto, version, gen, exponent);
  Held<Zrpki_RsaKeyGenOps> held(version, gen, &zrpki_iid_RsaKeyGen);
  if (!held) return trace.ret(keyGenFail(version, zrpki::kCryptoKeyGen, kNoRsa));
  return trace.ret(held.ops()->set_exponent(version, held.get(), exponent));
}

#define ZRPKI_SETTING(setName, getName, check, slot)                     \
  int setName(int version, Zrpki_KeyGen* gen, int bits) {                \
    zrpki::Trace trace(#setName, kModCrypto, version, gen, bits);        \
    return trace.ret(setStreamSetting(version, gen, check, slot, bits)); \
  }                                                                      \
  int getName(int version, Zrpki_KeyGen* gen, int* bits) {               \
    zrpki::Trace trace(#getName, kModCrypto, version, gen, bits);        \
    return trace.ret(getStreamSetting(version, gen, check, slot, bits)); \
  }
ZRPKI_SETTING(zrpkiex_keygen_rc2_set_keylen, zrpkiex_keygen_rc2_get_keylen, kRc2Check,
              KeyGenSlot::kKeylen)
ZRPKI_SETTING(zrpkiex_keygen_rc2_set_effective_keylen, zrpkiex_keygen_rc2_get_effective_keylen,
              kRc2EffectiveCheck, KeyGenSlot::kEffective)
ZRPKI_SETTING(zrpkiex_keygen_rc4_set_keylen, zrpkiex_keygen_rc4_get_keylen, kRc4Check,
              KeyGenSlot::kKeylen)
ZRPKI_SETTING(zrpkiex_keygen_hmac_set_keylen, zrpkiex_keygen_hmac_get_keylen, kHmacCheck,
              KeyGenSlot::kKeylen)
#undef ZRPKI_SETTING

#define ZRPKI_IMPORT(name, call)                                                   \
  int name(int version, Zrpki_KeyGen* gen, const unsigned char* bytes, int length, \
           Zrpki_Key** key) {                                                      \
    zrpki::Trace trace(#name, kModCrypto, version, gen, bytes, length, key);       \
    return trace.ret(call);                                                        \
  }
ZRPKI_IMPORT(zrpkiex_keygen_import_rc2_key,
             importStream(version, gen, &zrpki_iid_RC2KeyGen, "invalid RC2 key size",
                          "cannot import RC2 key", bytes, length, key))
ZRPKI_IMPORT(zrpkiex_keygen_import_rc4_key,
             importStream(version, gen, &zrpki_iid_RC4KeyGen, "invalid RC4 key size",
                          "cannot import RC4 key", bytes, length, key))
ZRPKI_IMPORT(zrpkiex_keygen_import_hmac_key,
             importStream(version, gen, &zrpki_iid_HmacKeyGen, nullptr, "cannot import HMAC key",
                          bytes, length, key))
ZRPKI_IMPORT(zrpkiex_keygen_import_des_key,
             importSymmetric(version, gen, &zrpki_iid_DesKeyGen, bytes, length, key))
ZRPKI_IMPORT(zrpkiex_keygen_import_des2_key,
             importSymmetric(version, gen, &zrpki_iid_Des2KeyGen, bytes, length, key))
ZRPKI_IMPORT(zrpkiex_keygen_import_des3_key,
             importSymmetric(version, gen, &zrpki_iid_Des3KeyGen, bytes, length, key))
ZRPKI_IMPORT(zrpkiex_keygen_imp_aes_128_key,
             importSymmetric(version, gen, &zrpki_iid_Aes128KeyGen, bytes, length, key))
ZRPKI_IMPORT(zrpkiex_keygen_imp_aes_192_key,
             importSymmetric(version, gen, &zrpki_iid_Aes192KeyGen, bytes, length, key))
ZRPKI_IMPORT(zrpkiex_keygen_imp_aes_256_key,
             importSymmetric(version, gen, &zrpki_iid_Aes256KeyGen, bytes, length, key))
ZRPKI_IMPORT(zrpkiex_keygen_imp_rsa_pub_key,
             importAsymmetric(version, gen, zrpki::kKeyRsa, Der::kPublic, bytes, length, key))
ZRPKI_IMPORT(zrpkiex_keygen_imp_rsa_priv_key,
             importAsymmetric(version, gen, zrpki::kKeyRsa, Der::kPrivate, bytes, length, key))
ZRPKI_IMPORT(zrpkiex_keygen_imp_dsa_pub_key,
             importAsymmetric(version, gen, zrpki::kKeyDsa, Der::kPublic, bytes, length, key))
ZRPKI_IMPORT(zrpkiex_keygen_imp_dsa_priv_key,
             importAsymmetric(version, gen, zrpki::kKeyDsa, Der::kPrivate, bytes, length, key))
#undef ZRPKI_IMPORT

int zrpkiex_keygen_imp_x509_pub_key(int version, Zrpki_KeyGen* gen, int type,
                                    const unsigned char* der, int length, Zrpki_Key** key) {
  zrpki::Trace trace("zrpkiex_keygen_imp_x509_pub_key", kModCrypto, version, gen, type, der, length,
                     key);
  return trace.ret(importAsymmetric(version, gen, type, Der::kX509, der, length, key));
}

int zrpkiex_keygen_imp_p8_priv_key(int version, Zrpki_KeyGen* gen, int type,
                                   const unsigned char* der, int length, Zrpki_Key** key) {
  zrpki::Trace trace("zrpkiex_keygen_imp_p8_priv_key", kModCrypto, version, gen, type, der, length,
                     key);
  return trace.ret(importAsymmetric(version, gen, type, Der::kPkcs8, der, length, key));
}

int zrpkiex_keygen_pbkd_legacy_key(int version, Zrpki_KeyGen* gen, int mechanism,
                                   const unsigned char* salt, int salt_length, const char* password,
                                   int password_length, int iterations, unsigned char* iv,
                                   Zrpki_Key** key) {
  Held<Zrpki_PbeKeyGenOps> held(version, gen, &zrpki_iid_PbeKeyGen);
  zrpki::Trace trace("zrpkiex_keygen_pbkd_legacy_key", kModCrypto, version, gen, mechanism, salt,
                     salt_length, zrpki::Secret{password}, password_length, iterations, iv, key);
  if (!held || held.ops()->derive_legacy == nullptr) {
    return trace.ret(keyGenFail(version, zrpki::kErrUnderlying,
                                "pbkd legacy key derivation not supported by this key generator"));
  }
  if (key == nullptr) return trace.ret(keyGenFail(version, zrpki::kErrParameter, kNullKey));
  return trace.ret(held.ops()->derive_legacy(version, held.get(), mechanism, salt, salt_length,
                                             password, password_length, iterations, iv, key));
}

int zrpkiex_keygen_pbkd_p5v2_key(int version, Zrpki_KeyGen* gen, int prf, int type,
                                 const unsigned char* salt, int salt_length, const char* password,
                                 int password_length, int iterations, Zrpki_Key** key) {
  Held<Zrpki_PbeKeyGenOps> held(version, gen, &zrpki_iid_PbeKeyGen);
  zrpki::Trace trace("zrpkiex_keygen_pbkd_p5v2_key", kModCrypto, version, gen, prf, type, salt,
                     salt_length, static_cast<const void*>(password), password_length, iterations,
                     key);
  if (!held || held.ops()->derive_pbkdf2 == nullptr) {
    return trace.ret(keyGenFail(version, zrpki::kErrUnderlying,
                                "pbkd p5v2 key derivation not supported by this key generator"));
  }
  if (key == nullptr) return trace.ret(keyGenFail(version, zrpki::kErrParameter, kNullKey));
  return trace.ret(held.ops()->derive_pbkdf2(version, held.get(), prf, type, salt, salt_length,
                                             password, password_length, iterations, key));
}

}  // extern "C"
