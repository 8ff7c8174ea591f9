// The token key generator: a key generator whose keys are made on a
// PKCS#11 token. It answers the software generator's interfaces except
// HMAC and password-based keys; secret keys are generated (C_GenerateKey)
// or stored from given bytes, key pairs and DER imports go to the token's
// key-pair operations. The attributes of its keys come from up to three
// attribute sets the caller attaches and keeps alive.
#include <cstring>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/crypto/crypto_module.h"
#include "pki/crypto/dsa.h"
#include "pki/crypto/key.h"
#include "pki/crypto/keygen.h"
#include "pki/pkcs11/p11_storage.h"

using zrpki::kCryptoFailed;
using zrpki::kErrUnderlying;
using zrpki::kModPkcs11;
using zrpki::kP11PrivateSet;
using zrpki::kP11PublicSet;
using zrpki::kP11SecretSet;

namespace {

// The interfaces after the primary one, in the order of their words.
enum Word : int { kRsa, kDsa, kDes, kDes2, kDes3, kAes128, kAes192, kAes256, kRc2, kRc4, kWords };

struct P11KeyGen {
  const void* primary;
  int64_t references;
  const void* words[kWords];
  Zrpki_P11Token* token;                     // one reference
  Zrpki_PKCS11KeyObjectAttributes* sets[3];  // borrowed
  int32_t rsaBits;
  uint32_t rsaExponent;
  Zrpki_DsaParamRecord dsa;
  int32_t rc2Bits;
  int32_t rc2EffectiveBits;
  int32_t rc4Bits;
};

constexpr int32_t wordOffset(Word word) {
  return static_cast<int32_t>(offsetof(P11KeyGen, words) + word * sizeof(void*));
}

P11KeyGen* generatorOf(void* iface) { return static_cast<P11KeyGen*>(zrpki::objectOf(iface)); }

Word wordOf(void* iface) {
  const auto distance = static_cast<char*>(iface) - reinterpret_cast<char*>(generatorOf(iface));
  return static_cast<Word>((distance - wordOffset(kRsa)) / static_cast<int>(sizeof(void*)));
}

void releaseKeyGen(int version, void* iface) {
  P11KeyGen* gen = generatorOf(iface);
  if (!zrpki::dropReference(gen)) return;
  zrpkiex_p11_token_release(version, gen->token);
  zrpki_dsaparams_clear(version, &gen->dsa);
  zrpki_mem_free(version, gen);
}

void* query(int version, void* iface, Zrpki_IID iid);

// ---- Limits of the token's mechanisms -------------------------------------

// The key size limits of `mechanism` on the token's slot: false when the
// module does not give them.
bool keySizeLimits(int version, Zrpki_P11Token* token, CK_MECHANISM_TYPE mechanism,
                   CK_MECHANISM_INFO* info) {
  Zrpki_P11Lib* lib = token->slot->lib;
  zrpki::ModuleCall guard(version, lib);
  return guard.ok() &&
         lib->functions->C_GetMechanismInfo(token->slot->slotId, mechanism, info) == CKR_OK;
}

// `bits` brought within the mechanism's limits (unchanged when the module
// does not give them).
int32_t clampedBits(int version, Zrpki_P11Token* token, CK_MECHANISM_TYPE mechanism, int32_t bits) {
  CK_MECHANISM_INFO info = {};
  if (!keySizeLimits(version, token, mechanism, &info)) return bits;
  const auto wanted = static_cast<CK_ULONG>(bits);
  if (wanted > info.ulMaxKeySize) return static_cast<int32_t>(info.ulMaxKeySize);
  if (wanted < info.ulMinKeySize) return static_cast<int32_t>(info.ulMinKeySize);
  return bits;
}

// ---- RSA and DSA ----------------------------------------------------------

int rsaGenerateWith(int version, Zrpki_KeyGenIface* iface, int bits, unsigned long exponent,
                    Zrpki_Key** pub, Zrpki_Key** priv) {
  P11KeyGen* gen = generatorOf(iface);
  return zrpki_p11_rsa_generate_pair(version, gen->token, bits, exponent, gen->sets[kP11PrivateSet],
                                     gen->sets[kP11PublicSet], pub, priv);
}

int rsaGenerate(int version, Zrpki_KeyGenIface* iface, Zrpki_Key** pub, Zrpki_Key** priv) {
  const P11KeyGen* gen = generatorOf(iface);
  return rsaGenerateWith(version, iface, gen->rsaBits, gen->rsaExponent, pub, priv);
}

int rsaGetBits(int, Zrpki_KeyGenIface* iface, int* bits) {
  if (bits == nullptr) return -1;
  *bits = generatorOf(iface)->rsaBits;
  return 0;
}

// Stores the bit length unless it lies outside the token's limits
// (compared as unsigned 32-bit numbers); kept when the limits are unknown.
int rsaSetBits(int version, Zrpki_KeyGenIface* iface, int bits) {
  P11KeyGen* gen = generatorOf(iface);
  const int32_t old = gen->rsaBits;
  gen->rsaBits = bits;
  CK_MECHANISM_INFO info = {};
  if (!keySizeLimits(version, gen->token, CKM_RSA_PKCS_KEY_PAIR_GEN, &info)) return 0;
  const CK_ULONG wanted = static_cast<uint32_t>(bits);
  if (wanted < info.ulMinKeySize || wanted > info.ulMaxKeySize) {
    gen->rsaBits = old;
    ZRPKI_PUSH(version, kModPkcs11, zrpki::kErrData, "key size not allowed");
    return -1;
  }
  return 0;
}

int rsaGetExponent(int, Zrpki_KeyGenIface* iface, unsigned long* value) {
  if (value == nullptr) return -1;
  *value = generatorOf(iface)->rsaExponent;
  return 0;
}

int rsaSetExponent(int, Zrpki_KeyGenIface* iface, unsigned long value) {
  generatorOf(iface)->rsaExponent = static_cast<uint32_t>(value);
  return 0;
}

int dsaGenerate(int version, Zrpki_KeyGenIface* iface, Zrpki_Key** pub, Zrpki_Key** priv) {
  P11KeyGen* gen = generatorOf(iface);
  return zrpki_p11_dsa_generate_pair(version, gen->token, &gen->dsa, gen->sets[kP11PrivateSet],
                                     gen->sets[kP11PublicSet], pub, priv);
}

// A pair on given parameters (none: generated for this pair alone).
int dsaGenerateWith(int version, Zrpki_KeyGenIface* iface, int bits, const Zrpki_DsaParams* params,
                    Zrpki_Key** pub, Zrpki_Key** priv) {
  *pub = *priv = nullptr;
  P11KeyGen* gen = generatorOf(iface);
  Zrpki_DsaParamRecord record;
  zrpki_dsaparams_init(version, &record);
  record.bits = bits;
  int status = -1;
  if (params == nullptr || zrpki_dsa_set_params(version, &record, params) == 0) {
    status = zrpki_p11_dsa_generate_pair(version, gen->token, &record, gen->sets[kP11PrivateSet],
                                         gen->sets[kP11PublicSet], pub, priv);
  }
  zrpki_dsaparams_clear(version, &record);
  return status;
}

Zrpki_DsaParamRecord* dsaRecordOf(Zrpki_KeyGenIface* iface) { return &generatorOf(iface)->dsa; }
using DsaSlots = zrpki::DsaRecordSlots<dsaRecordOf>;

int dsaGetBits(int, Zrpki_KeyGenIface* iface, int* bits) {
  if (bits == nullptr) return -1;
  *bits = dsaRecordOf(iface)->bits;
  return 0;
}

// ---- DER imports ----------------------------------------------------------

using Der = Zrpki_KeyDerForm;
using TokenImport = Zrpki_Key* (*)(int, Zrpki_P11Token*, Zrpki_PKCS11KeyObjectAttributes*,
                                   EVP_PKEY*);

// What an algorithm's front ends read, store and say.
struct FrontEnd {
  int evpType;
  TokenImport import;
  bool needsDsa;  // the public forms need a token that makes DSA pairs
  const char* unreadable;
  const char* undecodablePkcs8;
  const char* notPkcs8Key;
  const char* publicFailed;
  const char* privateFailed;
};
constexpr FrontEnd kRsaFrontEnd = {EVP_PKEY_RSA,
                                   zrpki_p11_rsa_import,
                                   false,
                                   "unable to read RSA data",
                                   "unable to read private key data",
                                   "key must be an RSA private key",
                                   "failed to import public rsa key into PKCS#11 token",
                                   "failed to import private rsa key into PKCS#11 token"};
constexpr FrontEnd kDsaFrontEnd = {EVP_PKEY_DSA,
                                   zrpki_p11_dsa_import,
                                   true,
                                   "unable to read DSA data",
                                   "unable to read DSA data",
                                   "key must be an DSA private key",
                                   "failed to import public dsa key into PKCS#11 token",
                                   "failed to import private dsa key into PKCS#11 token"};

int importDer(int version, Zrpki_KeyGenIface* iface, const FrontEnd& end, Der form,
              const unsigned char* bytes, int length, Zrpki_Key** key) {
  *key = nullptr;
  P11KeyGen* gen = generatorOf(iface);
  const bool isPublic = form == Der::kPublic || form == Der::kX509;
  if (end.needsDsa && isPublic && zrpki_p11_token_can_dsa(version, gen->token) == 0) {
    ZRPKI_PUSH(version, kModPkcs11, 0x90019, "the device cannot perform DSA");
    return -1;
  }
  int undecodable = 1;
  EVP_PKEY* pkey = bytes != nullptr && length > 0
                       ? zrpki_key_from_der(end.evpType, form, bytes, length, &undecodable)
                       : nullptr;
  const char* failure = nullptr;
  int32_t code = zrpki::kErrData;
  if (pkey == nullptr) {
    failure = form != Der::kPkcs8 ? end.unreadable
              : undecodable != 0  ? end.undecodablePkcs8
                                  : "unable to read PKCS8 data";
  } else if (mvopenssl_EVP_PKEY_get_base_id(pkey) != end.evpType) {
    failure = form == Der::kPkcs8 ? end.notPkcs8Key : end.unreadable;
  } else {
    *key =
        end.import(version, gen->token, gen->sets[isPublic ? kP11PublicSet : kP11PrivateSet], pkey);
    if (*key == nullptr) {
      failure = isPublic ? end.publicFailed : end.privateFailed;
      code = kCryptoFailed;
    }
  }
  mvopenssl_EVP_PKEY_free(pkey);
  if (failure == nullptr) return 0;
  ZRPKI_PUSH(version, kModPkcs11, code, failure);
  return -1;
}

template <const FrontEnd& end, Der form>
int importAs(int version, Zrpki_KeyGenIface* iface, const unsigned char* bytes, int length,
             Zrpki_Key** key) {
  return importDer(version, iface, end, form, bytes, length, key);
}

// ---- Secret keys ----------------------------------------------------------

struct SecretKind {
  CK_MECHANISM_TYPE mechanism;
  int type;          // the library's key type code
  bool valueLength;  // CKA_VALUE_LEN sent
};
// By word, kDes to kRc4.
constexpr SecretKind kSecretKinds[] = {
    {CKM_DES_KEY_GEN, zrpki::kKeyDes, false},   {CKM_DES2_KEY_GEN, zrpki::kKeyDes2, false},
    {CKM_DES3_KEY_GEN, zrpki::kKeyDes3, false}, {CKM_AES_KEY_GEN, zrpki::kKeyAes128, true},
    {CKM_AES_KEY_GEN, zrpki::kKeyAes192, true}, {CKM_AES_KEY_GEN, zrpki::kKeyAes256, true},
    {CKM_RC2_KEY_GEN, zrpki::kKeyRc2, true},    {CKM_RC4_KEY_GEN, zrpki::kKeyRc4, true},
};

const SecretKind& secretKindOf(Zrpki_KeyGenIface* iface) {
  return kSecretKinds[wordOf(iface) - kDes];
}

Zrpki_KeyGen* asKeyGen(P11KeyGen* gen) { return reinterpret_cast<Zrpki_KeyGen*>(gen); }

// A pooled session of the generator's token: null after "failed to get
// PKCS#11 session".
Zrpki_P11Session* sessionOf(int version, P11KeyGen* gen) {
  Zrpki_P11Session* session = zrpki_p11_session_acquire(version, gen->token);
  if (session == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, kErrUnderlying, "failed to get PKCS#11 session");
  }
  return session;
}

int secretGenerate(int version, Zrpki_KeyGenIface* iface, Zrpki_Key** key) {
  *key = nullptr;
  P11KeyGen* gen = generatorOf(iface);
  const SecretKind& kind = secretKindOf(iface);
  // The value length in bytes: fixed for AES, the setting for RC2 and RC4.
  int length = zrpki::exactKeyLength(kind.type);
  if (kind.type == zrpki::kKeyRc2 || kind.type == zrpki::kKeyRc4) {
    length = (kind.type == zrpki::kKeyRc2 ? gen->rc2Bits : gen->rc4Bits) / 8;
    if (length < 1) {
      ZRPKI_PUSH(version, kModPkcs11, kErrUnderlying, "Not able to get RC2 keylen");
      return -1;
    }
  }
  Zrpki_P11Session* session = sessionOf(version, gen);
  if (session == nullptr) return -1;
  zrpki::P11Template<16> entries;
  int written = 0;
  zrpki_p11_secret_key_template(version, gen->sets[kP11SecretSet], entries.next(), &written,
                                &zrpki::kP11True);
  entries.count += written;
  CK_ULONG valueLength = static_cast<CK_ULONG>(length);
  if (kind.valueLength) entries.add(CKA_VALUE_LEN, &valueLength, sizeof valueLength);
  CK_MECHANISM mechanism = {kind.mechanism, nullptr, 0};
  CK_OBJECT_HANDLE handle = 0;
  int status = -1;
  if (zrpki::p11Call(version, gen->token->slot->lib, kCryptoFailed,
                     "C_GenerateKey() failed with: %s", [&](CK_FUNCTION_LIST* f) {
                       return f->C_GenerateKey(session->handle, &mechanism, entries.entries,
                                               entries.size(), &handle);
                     })) {
    status = zrpki_p11_sym_key_from_handle(version, session, asKeyGen(gen), handle, key, nullptr);
  }
  zrpki_p11_session_release(version, session);
  return status;
}

int secretImport(int version, Zrpki_KeyGenIface* iface, const unsigned char* bytes, int length,
                 Zrpki_Key** key) {
  *key = nullptr;
  P11KeyGen* gen = generatorOf(iface);
  CK_OBJECT_HANDLE handle = 0;
  if (bytes == nullptr || length <= 0 ||
      zrpki_p11_store_secret_value(version, gen->token, gen->sets[kP11SecretSet], bytes,
                                   static_cast<unsigned int>(length), secretKindOf(iface).type,
                                   &handle) != 0) {
    ZRPKI_PUSH(version, kModPkcs11, kErrUnderlying, "Failed to import the buffer into key");
    return -1;
  }
  Zrpki_P11Session* session = sessionOf(version, gen);
  if (session == nullptr) return -1;
  const int status =
      zrpki_p11_sym_key_from_handle(version, session, asKeyGen(gen), handle, key, nullptr);
  zrpki_p11_session_release(version, session);
  if (status != 0) {
    ZRPKI_PUSH(version, kModPkcs11, kErrUnderlying, "Failed to import the object handle into key");
  }
  return status;
}

// The RC2 and RC4 settings, stored and read without a check.
int32_t* streamSetting(Zrpki_KeyGenIface* iface, bool effective) {
  P11KeyGen* gen = generatorOf(iface);
  if (wordOf(iface) == kRc4) return &gen->rc4Bits;
  return effective ? &gen->rc2EffectiveBits : &gen->rc2Bits;
}

template <bool effective>
int getStream(int, Zrpki_KeyGenIface* iface, int* bits) {
  if (bits == nullptr) return -1;
  *bits = *streamSetting(iface, effective);
  return 0;
}

template <bool effective>
int setStream(int, Zrpki_KeyGenIface* iface, int bits) {
  *streamSetting(iface, effective) = bits;
  return 0;
}

// ---- Tables ---------------------------------------------------------------

const Zrpki_OpsHeader kPrimaryOps = {0, releaseKeyGen, query};
const Zrpki_RsaKeyGenOps kRsaGenOps = {wordOffset(kRsa),
                                       releaseKeyGen,
                                       query,
                                       rsaGenerate,
                                       rsaGenerateWith,
                                       importAs<kRsaFrontEnd, Der::kPublic>,
                                       importAs<kRsaFrontEnd, Der::kX509>,
                                       importAs<kRsaFrontEnd, Der::kPrivate>,
                                       importAs<kRsaFrontEnd, Der::kPkcs8>,
                                       rsaGetBits,
                                       rsaSetBits,
                                       rsaGetExponent,
                                       rsaSetExponent};
const Zrpki_DsaKeyGenOps kDsaGenOps = {wordOffset(kDsa),
                                       releaseKeyGen,
                                       query,
                                       dsaGenerate,
                                       dsaGenerateWith,
                                       DsaSlots::generateParams,
                                       importAs<kDsaFrontEnd, Der::kPublic>,
                                       importAs<kDsaFrontEnd, Der::kX509>,
                                       importAs<kDsaFrontEnd, Der::kPrivate>,
                                       importAs<kDsaFrontEnd, Der::kPkcs8>,
                                       dsaGetBits,
                                       DsaSlots::setBits,
                                       DsaSlots::getParams,
                                       DsaSlots::setParams};
// DES and two-key triple DES are generated only.
const Zrpki_SymKeyGenOps kSecretOps[] = {
    {wordOffset(kDes), releaseKeyGen, query, secretGenerate, nullptr},
    {wordOffset(kDes2), releaseKeyGen, query, secretGenerate, nullptr},
    {wordOffset(kDes3), releaseKeyGen, query, secretGenerate, secretImport},
    {wordOffset(kAes128), releaseKeyGen, query, secretGenerate, secretImport},
    {wordOffset(kAes192), releaseKeyGen, query, secretGenerate, secretImport},
    {wordOffset(kAes256), releaseKeyGen, query, secretGenerate, secretImport},
};
const Zrpki_StreamKeyGenOps kRc2Ops = {wordOffset(kRc2), releaseKeyGen,   query,
                                       secretImport,     secretGenerate,  setStream<false>,
                                       getStream<false>, setStream<true>, getStream<true>};
const Zrpki_StreamKeyGenOps kRc4Ops = {wordOffset(kRc4), releaseKeyGen,  query,
                                       secretImport,     secretGenerate, setStream<false>,
                                       getStream<false>, nullptr,        nullptr};

const zrpki::InterfaceEntry kInterfaces[] = {
    {&zrpki_iid_KeyGen, 0, &kPrimaryOps},
    {&zrpki_iid_RsaKeyGen, wordOffset(kRsa), &kRsaGenOps},
    {&zrpki_iid_DsaKeyGen, wordOffset(kDsa), &kDsaGenOps},
    {&zrpki_iid_DesKeyGen, wordOffset(kDes), &kSecretOps[0]},
    {&zrpki_iid_Des2KeyGen, wordOffset(kDes2), &kSecretOps[1]},
    {&zrpki_iid_Des3KeyGen, wordOffset(kDes3), &kSecretOps[2]},
    {&zrpki_iid_Aes128KeyGen, wordOffset(kAes128), &kSecretOps[3]},
    {&zrpki_iid_Aes192KeyGen, wordOffset(kAes192), &kSecretOps[4]},
    {&zrpki_iid_Aes256KeyGen, wordOffset(kAes256), &kSecretOps[5]},
    {&zrpki_iid_RC2KeyGen, wordOffset(kRc2), &kRc2Ops},
    {&zrpki_iid_RC4KeyGen, wordOffset(kRc4), &kRc4Ops},
};

void* query(int, void* iface, Zrpki_IID iid) {
  return zrpki::queryInterfaces(iface, iid, kInterfaces);
}

}  // namespace

extern "C" {

int zrpkiex_p11_token_create_keygen(int version, Zrpki_P11Token* token, Zrpki_KeyGen** gen) {
  zrpki::Trace trace("zrpkiex_p11_token_create_keygen", kModPkcs11, version, token, gen);
  if (token == nullptr || gen == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, zrpki::kErrParameter, "bad parameter");
    return trace.ret(-1);
  }
  *gen = nullptr;
  auto* made = static_cast<P11KeyGen*>(zrpki_mem_alloc(version, sizeof(P11KeyGen)));
  if (made == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, zrpki::kCryptoKeyGen, "memory allocation failure");
    return trace.ret(-1);
  }
  std::memset(made, 0, sizeof(P11KeyGen));
  query(version, made, nullptr);
  made->rsaExponent = 65537;
  made->rsaBits = clampedBits(version, token, CKM_RSA_PKCS_KEY_PAIR_GEN, 1024);
  zrpki_dsaparams_init(version, &made->dsa);
  made->dsa.flag = zrpki_p11_token_can_dsa(version, token);
  if (made->dsa.flag != 0) {
    made->dsa.bits = clampedBits(version, token, CKM_DSA_KEY_PAIR_GEN, made->dsa.bits);
  }
  made->rc2Bits = made->rc2EffectiveBits = made->rc4Bits = 128;
  zrpkiex_p11_token_addref(version, token);
  made->token = token;
  *gen = asKeyGen(made);
  return trace.ret(0);
}

int zrpkiex_p11_keygen_set_key_object_attributes(int version, Zrpki_KeyGen* gen, int index,
                                                 Zrpki_PKCS11KeyObjectAttributes* koa) {
  zrpki::Trace trace("zrpkiex_p11_keygen_set_key_object_attributes", kModPkcs11, version, gen,
                     index, koa);
  if (gen == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, zrpki::kErrParameter, "keygen should not be NULL");
    return trace.ret(-1);
  }
  // Only a token generator has the sets; another generator's fields are
  // not written.
  if (gen->ops != &kPrimaryOps) {
    ZRPKI_PUSH(version, kModPkcs11, zrpki::kErrParameter, "keygen is not a PKCS#11 key generator");
    return trace.ret(-1);
  }
  auto* made = reinterpret_cast<P11KeyGen*>(gen);
  made->sets[index == 0 ? kP11SecretSet : index == 1 ? kP11PrivateSet : kP11PublicSet] = koa;
  return trace.ret(0);
}

}  // extern "C"
