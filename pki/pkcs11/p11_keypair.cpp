// RSA and DSA key pairs generated on a token (C_GenerateKeyPair) and
// software keys stored on it (C_CreateObject), handed back as token key
// objects; the templates they send, their defaults without attribute sets
// and the vendor rule on CKA_EXTRACTABLE.
#include <openssl/dsa.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/crypto/crypto_module.h"
#include "pki/crypto/dsa.h"
#include "pki/crypto/key.h"
#include "pki/pkcs11/p11_storage.h"

using zrpki::kCryptoFailed;
using zrpki::kErrMemory;
using zrpki::kModPkcs11;
using zrpki::kP11False;
using zrpki::kP11True;

namespace {

constexpr int32_t kNoDsa = 0x90019;
constexpr char kVendor[] = "Rainbow";

// Tokens of this vendor refuse CKA_EXTRACTABLE in a template: whether the
// slot's manufacturer ID begins with its name.
bool vendorToken(int version, Zrpki_P11Token* token) {
  char* manufacturer = nullptr;
  char* description = nullptr;
  bool vendor = false;
  if (zrpkiex_p11_slot_get_vend_info(version, token->slot, &manufacturer, &description) == 0) {
    vendor =
        manufacturer != nullptr && std::strncmp(manufacturer, kVendor, sizeof kVendor - 1) == 0;
  } else {
    zrpkiex_error_clear(version);
  }
  zrpki_mem_free(version, manufacturer);
  zrpki_mem_free(version, description);
  return vendor;
}

// Whether an object with this CKA_ID is on the token (false when the
// search fails).
bool idTaken(int version, Zrpki_P11Session* session, const char* id) {
  CK_ATTRIBUTE entry = {CKA_ID, const_cast<char*>(id), std::strlen(id)};
  Zrpki_P11Lib* lib = session->token->slot->lib;
  zrpki::ModuleCall guard(version, lib);
  if (!guard.ok()) return false;
  CK_FUNCTION_LIST* f = lib->functions;
  if (f->C_FindObjectsInit(session->handle, &entry, 1) != CKR_OK) return false;
  CK_OBJECT_HANDLE found = 0;
  CK_ULONG count = 0;
  const bool taken = f->C_FindObjects(session->handle, &found, 1, &count) == CKR_OK && count > 0;
  f->C_FindObjectsFinal(session->handle);
  return taken;
}

// The default label (the time in seconds, in decimal) and ID (the same,
// with "-" and a count when the token already holds that ID, so that two
// pairs made within one second stay apart).
struct Defaults {
  char label[24];
  char id[40];
  Defaults(int version, Zrpki_P11Session* session) {
    std::snprintf(label, sizeof label, "%lld", static_cast<long long>(std::time(nullptr)));
    std::snprintf(id, sizeof id, "%s", label);
    for (int count = 1; count < 1000 && idTaken(version, session, id); ++count) {
      std::snprintf(id, sizeof id, "%s-%d", label, count);
    }
  }
};

template <int N>
void addDefaultStorage(zrpki::P11Template<N>& entries, Defaults& defaults) {
  entries.add(CKA_TOKEN, &kP11True, 1);
  entries.add(CKA_LABEL, defaults.label, std::strlen(defaults.label));
  entries.add(CKA_ID, defaults.id, std::strlen(defaults.id));
}

// The private key's head: the set's entries with the key flags, or the
// defaults (token, private, sensitive, not extractable unless the vendor's,
// label and ID).
template <int N>
void addPrivateHead(int version, zrpki::P11Template<N>& entries,
                    Zrpki_PKCS11KeyObjectAttributes* koa, Defaults& defaults, bool vendor) {
  if (koa != nullptr) {
    int written = 0;
    zrpki_p11_koa_template(version, koa, entries.next(), &written, 1);
    entries.count += written;
    return;
  }
  entries.add(CKA_TOKEN, &kP11True, 1);
  entries.add(CKA_PRIVATE, &kP11True, 1);
  entries.add(CKA_SENSITIVE, &kP11True, 1);
  if (!vendor) entries.add(CKA_EXTRACTABLE, &kP11False, 1);
  entries.add(CKA_LABEL, defaults.label, std::strlen(defaults.label));
  entries.add(CKA_ID, defaults.id, std::strlen(defaults.id));
}

unsigned char* storageFlag(Zrpki_PKCS11KeyObjectAttributes* koa, int position) {
  if (koa == nullptr || koa->storage == nullptr) return nullptr;
  Zrpki_PKCS11StorageObjectAttributes* soa = koa->storage;
  unsigned char* flag = position == 0   ? &soa->token
                        : position == 1 ? &soa->isPrivate
                                        : &soa->modifiable;
  return *flag != zrpki::kP11Unset ? flag : nullptr;
}

const Zrpki_P11Bytes* bytesOf(Zrpki_PKCS11KeyObjectAttributes* koa, int field) {
  if (koa == nullptr) return nullptr;
  static thread_local Zrpki_P11Bytes label;
  const Zrpki_P11Bytes* bytes = &koa->id;
  if (field == 0) {
    if (koa->storage == nullptr) return nullptr;
    label = {koa->storage->label, koa->storage->labelLength};
    bytes = &label;
  } else if (field == 2) {
    bytes = &koa->subjectDer;
  }
  return bytes->length != 0 ? bytes : nullptr;
}

// The public key's head: each storage attribute, the ID and the subject
// from the public set when it gives them, else from the private set; the
// defaults without a public set.
template <int N>
void addPublicHead(zrpki::P11Template<N>& entries, Zrpki_PKCS11KeyObjectAttributes* pub,
                   Zrpki_PKCS11KeyObjectAttributes* priv, Defaults& defaults) {
  if (pub == nullptr) {
    addDefaultStorage(entries, defaults);
    return;
  }
  const CK_ATTRIBUTE_TYPE flags[] = {CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE};
  for (int position = 0; position < 3; ++position) {
    unsigned char* flag = storageFlag(pub, position);
    if (flag == nullptr) flag = storageFlag(priv, position);
    if (flag != nullptr) entries.add(flags[position], flag, 1);
  }
  const CK_ATTRIBUTE_TYPE fields[] = {CKA_LABEL, CKA_ID, CKA_SUBJECT};
  for (int field = 0; field < 3; ++field) {
    const Zrpki_P11Bytes* bytes = bytesOf(pub, field);
    if (bytes == nullptr) bytes = bytesOf(priv, field);
    if (bytes != nullptr) entries.addBytes(fields[field], *bytes);
  }
}

// A pooled session for a generation or import: null after "failed to get
// PKCS#11 session" (`suffix` appended).
Zrpki_P11Session* pairSessionFor(int version, Zrpki_P11Token* token, const char* suffix = "") {
  Zrpki_P11Session* session =
      token != nullptr ? zrpki_p11_session_acquire(version, token) : nullptr;
  if (session == nullptr) {
    ZRPKI_PUSHF(version, kModPkcs11, kCryptoFailed, "failed to get PKCS#11 session%s", suffix);
  }
  return session;
}

using EvpFromHandle = EVP_PKEY* (*)(int, Zrpki_P11Session*, CK_OBJECT_HANDLE);
using KeyNew = int (*)(int, EVP_PKEY*, Zrpki_Key**);

// What differs between RSA and DSA pairs.
struct PairKind {
  CK_MECHANISM_TYPE mechanism;
  EvpFromHandle evpFromHandle;
  KeyNew keyNew;
  bool copyParameters;  // DSA: the private key takes the public key's p, q, g
};

// Copies p, q and g of one DSA key's EVP_PKEY into another's.
bool copyDsaParameters(const BIGNUM* p, const BIGNUM* q, const BIGNUM* g, EVP_PKEY* into) {
  BIGNUM* copies[3] = {mvopenssl_BN_dup(p), mvopenssl_BN_dup(q), mvopenssl_BN_dup(g)};
  DSA* dsa = const_cast<DSA*>(mvopenssl_EVP_PKEY_get0_DSA(into));
  if (dsa != nullptr && copies[0] != nullptr && copies[1] != nullptr && copies[2] != nullptr &&
      mvopenssl_DSA_set0_pqg(dsa, copies[0], copies[1], copies[2]) == 1) {
    return true;
  }
  for (BIGNUM* copy : copies) mvopenssl_BN_free(copy);
  return false;
}

// Generates the pair with the two templates and makes its key objects.
template <int N>
int generatePair(int version, Zrpki_P11Session* session, const PairKind& kind,
                 zrpki::P11Template<N>& pub, zrpki::P11Template<N>& priv, Zrpki_Key** pubKey,
                 Zrpki_Key** privKey) {
  CK_MECHANISM mechanism = {kind.mechanism, nullptr, 0};
  CK_OBJECT_HANDLE pubHandle = 0;
  CK_OBJECT_HANDLE privHandle = 0;
  if (!zrpki::p11Call(version, session->token->slot->lib, kCryptoFailed,
                      "C_GenerateKeyPair() failed with: %s", [&](CK_FUNCTION_LIST* f) {
                        return f->C_GenerateKeyPair(session->handle, &mechanism, pub.entries,
                                                    pub.size(), priv.entries, priv.size(),
                                                    &pubHandle, &privHandle);
                      })) {
    return -1;
  }
  EVP_PKEY* pubPkey = kind.evpFromHandle(version, session, pubHandle);
  EVP_PKEY* privPkey =
      pubPkey != nullptr ? kind.evpFromHandle(version, session, privHandle) : nullptr;
  int result = -1;
  if (pubPkey == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed,
               "failed to create evp key from PKCS#11 public key handle");
  } else if (privPkey == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed,
               "failed to create evp key from PKCS#11 private key handle");
  } else {
    bool ok = true;
    if (kind.copyParameters) {
      const BIGNUM* p = nullptr;
      const BIGNUM* q = nullptr;
      const BIGNUM* g = nullptr;
      mvopenssl_DSA_get0_pqg(mvopenssl_EVP_PKEY_get0_DSA(pubPkey), &p, &q, &g);
      ok = copyDsaParameters(p, q, g, privPkey);
    }
    if (!ok || kind.keyNew(version, pubPkey, pubKey) != 0) {
      ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, "public evp key to zrpki conversion");
    } else if (kind.keyNew(version, privPkey, privKey) != 0) {
      ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, "private evp key to zrpki conversion");
      zrpkiex_key_release(version, *pubKey);
      *pubKey = nullptr;
    } else {
      result = 0;
    }
  }
  mvopenssl_EVP_PKEY_free(pubPkey);
  mvopenssl_EVP_PKEY_free(privPkey);
  return result;
}

const PairKind kRsaPair = {CKM_RSA_PKCS_KEY_PAIR_GEN, zrpki_p11_rsa_evp_from_handle,
                           zrpki_p11_rsa_key_new, false};
const PairKind kDsaPair = {CKM_DSA_KEY_PAIR_GEN, zrpki_p11_dsa_evp_from_handle,
                           zrpki_p11_dsa_key_new, true};

// A number's big-endian bytes into `out`: false after `allocating` or
// `converting` (code 2).
bool pairNumberBytes(int version, const BIGNUM* value, zrpki::P11OwnedBytes* out,
                     const char* allocating, const char* converting) {
  const int size = (mvopenssl_BN_num_bits(value) + 7) / 8;
  out->bytes = static_cast<unsigned char*>(zrpki_mem_alloc(version, size > 0 ? size : 1));
  if (out->bytes == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, kErrMemory, allocating);
    return false;
  }
  const int written = mvopenssl_BN_bn2bin(value, out->bytes);
  out->length = written > 0 ? static_cast<CK_ULONG>(written) : 0;
  if (written != size) {
    ZRPKI_PUSH(version, kModPkcs11, kErrMemory, converting);
    return false;
  }
  return true;
}

// Stores a software key's half on the token and makes its token key.
template <int N>
Zrpki_Key* createAndWrap(int version, Zrpki_P11Session* session, zrpki::P11Template<N>& entries,
                         EvpFromHandle evpFromHandle, KeyNew keyNew, EVP_PKEY* source,
                         bool copyParameters) {
  CK_OBJECT_HANDLE handle = 0;
  if (!zrpki::p11CreateObject(version, session, entries.entries, entries.size(), &handle, __FILE__,
                              __LINE__)) {
    return nullptr;
  }
  EVP_PKEY* pkey = evpFromHandle(version, session, handle);
  Zrpki_Key* key = nullptr;
  bool ok = pkey != nullptr;
  if (ok && copyParameters) {
    BIGNUM* pqg[3] = {};
    const char* names[] = {"p", "q", "g"};
    for (int i = 0; i < 3; ++i) mvopenssl_EVP_PKEY_get_bn_param(source, names[i], &pqg[i]);
    ok = copyDsaParameters(pqg[0], pqg[1], pqg[2], pkey);
    for (BIGNUM* value : pqg) mvopenssl_BN_free(value);
  }
  if (!ok) {
    ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed,
               "failed to create evp key from PKCS#11 key handle");
  } else if (keyNew(version, pkey, &key) != 0) {
    ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, "evp key to zrpki conversion");
  }
  mvopenssl_EVP_PKEY_free(pkey);
  return key;
}

// The entries after the class, type and numbers of an import: the set's
// (with the key flags for a private key) or the defaults.
template <int N>
void addImportHead(int version, zrpki::P11Template<N>& entries,
                   Zrpki_PKCS11KeyObjectAttributes* koa, bool isPrivate, bool vendor) {
  if (koa != nullptr) {
    int written = 0;
    zrpki_p11_koa_template(version, koa, entries.next(), &written, isPrivate ? 1 : 0);
    entries.count += written;
    return;
  }
  entries.add(CKA_TOKEN, &kP11True, 1);
  if (!isPrivate) return;
  entries.add(CKA_PRIVATE, &kP11True, 1);
  entries.add(CKA_SENSITIVE, &kP11True, 1);
  if (!vendor) entries.add(CKA_EXTRACTABLE, &kP11False, 1);
}

struct Usage {
  CK_ATTRIBUTE_TYPE type;
  bool value;
};

template <int N, size_t M>
void addUsage(zrpki::P11Template<N>& entries, const Usage (&usage)[M]) {
  for (const Usage& entry : usage) entries.add(entry.type, entry.value ? &kP11True : &kP11False, 1);
}

// How a software key's half is laid out as a token object: class and type,
// the head numbers, the attribute set's entries or the defaults, the value
// (DSA), the private numbers (RSA) and the usage flags.
using Number = zrpki::P11Number;
struct ImportLayout {
  int pkeyType;
  CK_KEY_TYPE keyType;
  const char* privateMarker;  // the parameter only a private key holds
  Number head[3];
  const char* headFailed;
  Number publicValue;
  Number privateValue;
  const Number* privateNumbers;  // six entries, unnamed ones last
  const char* publicFailed;
  const char* privateFailed;
  Usage publicUsage[4];
  Usage privateUsage[4];
  EvpFromHandle evpFromHandle;
  KeyNew keyNew;
};

const Number kNoNumbers[6] = {};

const ImportLayout kRsaImport = {
    EVP_PKEY_RSA,
    CKK_RSA,
    "d",
    {{CKA_MODULUS, "n"}, {CKA_PUBLIC_EXPONENT, "e"}, {0, nullptr}},
    "failed to extract public key components from RSA key",
    {0, nullptr},
    {0, nullptr},
    zrpki::kP11RsaPrivateNumbers,
    "failed to extract public key components from RSA key",
    "failed to extract private key components from RSA key",
    {{CKA_ENCRYPT, true}, {CKA_VERIFY, true}, {CKA_VERIFY_RECOVER, true}, {CKA_WRAP, true}},
    {{CKA_DECRYPT, true}, {CKA_SIGN, true}, {CKA_SIGN_RECOVER, true}, {CKA_UNWRAP, true}},
    zrpki_p11_rsa_evp_from_handle,
    zrpki_p11_rsa_key_new,
};

const ImportLayout kDsaImport = {
    EVP_PKEY_DSA,
    CKK_DSA,
    "priv",
    {{CKA_PRIME, "p"}, {CKA_SUBPRIME, "q"}, {CKA_BASE, "g"}},
    "failed to extract domain parameters from DSA key",
    {CKA_VALUE, "pub"},
    {CKA_VALUE, "priv"},
    kNoNumbers,
    "failed to extract public key components from DSA key",
    "failed to extract private key components from DSA key",
    {{CKA_ENCRYPT, false}, {CKA_VERIFY, true}, {CKA_VERIFY_RECOVER, true}, {CKA_WRAP, false}},
    {{CKA_DECRYPT, false}, {CKA_SIGN, true}, {CKA_SIGN_RECOVER, true}, {CKA_UNWRAP, false}},
    zrpki_p11_dsa_evp_from_handle,
    zrpki_p11_dsa_key_new,
};

// Adds the numbers of a list of `count` (up to the first without a name):
// false after `failed`.
template <int N>
bool addNumbers(int version, zrpki::P11Template<N>& entries, zrpki::P11Components& parts,
                const Number* numbers, int count, const char* failed) {
  for (int i = 0; i < count && numbers[i].name != nullptr; ++i) {
    const Zrpki_P11Bytes* bytes = parts.get(numbers[i].name);
    if (bytes == nullptr) {
      ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, failed);
      return false;
    }
    entries.addBytes(numbers[i].type, *bytes);
  }
  return true;
}

Zrpki_Key* importKey(int version, Zrpki_P11Token* token, Zrpki_PKCS11KeyObjectAttributes* koa,
                     EVP_PKEY* pkey, const ImportLayout& layout) {
  if (token == nullptr || pkey == nullptr ||
      mvopenssl_EVP_PKEY_get_base_id(pkey) != layout.pkeyType) {
    ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, "bad parameter");
    return nullptr;
  }
  zrpki::P11Components parts(version, pkey);
  const bool isPrivate = parts.has(layout.privateMarker);
  CK_OBJECT_CLASS keyClass = isPrivate ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
  CK_KEY_TYPE keyType = layout.keyType;
  zrpki::P11Template<28> entries;
  entries.add(CKA_CLASS, &keyClass, sizeof keyClass);
  entries.add(CKA_KEY_TYPE, &keyType, sizeof keyType);
  if (!addNumbers(version, entries, parts, layout.head, 3, layout.headFailed)) return nullptr;
  addImportHead(version, entries, koa, isPrivate, vendorToken(version, token));
  const Number& value = isPrivate ? layout.privateValue : layout.publicValue;
  if (!addNumbers(version, entries, parts, &value, 1,
                  isPrivate ? layout.privateFailed : layout.publicFailed) ||
      (isPrivate &&
       !addNumbers(version, entries, parts, layout.privateNumbers, 6, layout.privateFailed))) {
    return nullptr;
  }
  if (isPrivate) {
    addUsage(entries, layout.privateUsage);
  } else {
    addUsage(entries, layout.publicUsage);
  }
  Zrpki_P11Session* session = pairSessionFor(version, token, "\n");
  if (session == nullptr) return nullptr;
  // A token DSA private key takes p, q and g from the key it came from.
  Zrpki_Key* key = createAndWrap(version, session, entries, layout.evpFromHandle, layout.keyNew,
                                 pkey, isPrivate && layout.pkeyType == EVP_PKEY_DSA);
  zrpki_p11_session_release(version, session);
  return key;
}

// A pair on a pooled session: the private head and usage, the public head,
// what `addParameters` adds for the algorithm, the public usage.
template <typename AddParameters>
int makePair(int version, Zrpki_P11Token* token, const PairKind& kind,
             Zrpki_PKCS11KeyObjectAttributes* privKoa, Zrpki_PKCS11KeyObjectAttributes* pubKoa,
             const Usage (&privUsage)[3], const Usage (&pubUsage)[3], AddParameters addParameters,
             Zrpki_Key** pubKey, Zrpki_Key** privKey) {
  *pubKey = *privKey = nullptr;
  Zrpki_P11Session* session = pairSessionFor(version, token);
  if (session == nullptr) return -1;
  const bool vendor = vendorToken(version, token);
  Defaults defaults(version, session);
  zrpki::P11Template<20> priv;
  addPrivateHead(version, priv, privKoa, defaults, vendor);
  addUsage(priv, privUsage);
  zrpki::P11Template<20> pub;
  addPublicHead(pub, pubKoa, privKoa, defaults);
  addParameters(pub);
  addUsage(pub, pubUsage);
  const int result = generatePair(version, session, kind, pub, priv, pubKey, privKey);
  zrpki_p11_session_release(version, session);
  return result;
}

}  // namespace

extern "C" {

int zrpki_p11_token_can_dsa(int version, Zrpki_P11Token* token) {
  zrpki::Trace trace("zrpki_p11_token_can_dsa", kModPkcs11, version, token);
  if (token == nullptr) return trace.ret(0);
  Zrpki_P11Lib* lib = token->slot->lib;
  const CK_SLOT_ID slot = token->slot->slotId;
  CK_ULONG count = 0;
  zrpki::ModuleCall guard(version, lib);
  if (!guard.ok() || lib->functions->C_GetMechanismList(slot, nullptr, &count) != CKR_OK ||
      count == 0) {
    return trace.ret(0);
  }
  auto* list = static_cast<CK_MECHANISM_TYPE*>(
      zrpki_mem_alloc(version, static_cast<size_t>(count) * sizeof(CK_MECHANISM_TYPE)));
  int can = 0;
  if (list != nullptr && lib->functions->C_GetMechanismList(slot, list, &count) == CKR_OK) {
    for (CK_ULONG i = 0; i < count; ++i) {
      if (list[i] == CKM_DSA_KEY_PAIR_GEN) can = 1;
    }
  }
  zrpki_mem_free(version, list);
  return trace.ret(can);
}

int zrpki_p11_rsa_generate_pair(int version, Zrpki_P11Token* token, int bits,
                                unsigned long exponent, Zrpki_PKCS11KeyObjectAttributes* priv_koa,
                                Zrpki_PKCS11KeyObjectAttributes* pub_koa, Zrpki_Key** pub_key,
                                Zrpki_Key** priv_key) {
  zrpki::Trace trace("zrpki_p11_rsa_generate_pair", kModPkcs11, version, token, bits, exponent,
                     priv_koa, pub_koa, pub_key, priv_key);
  if (pub_key == nullptr || priv_key == nullptr) return trace.ret(-1);
  // The exponent as an unsigned big-endian integer of the fewest bytes.
  unsigned char exponentBytes[sizeof exponent];
  CK_ULONG exponentLength = 0;
  for (int shift = static_cast<int>(sizeof exponent) - 1; shift >= 0; --shift) {
    const auto byte = static_cast<unsigned char>(exponent >> (8 * shift));
    if (exponentLength == 0 && byte == 0) continue;
    exponentBytes[exponentLength++] = byte;
  }
  CK_ULONG modulusBits = bits > 0 ? static_cast<CK_ULONG>(bits) : 0;
  return trace.ret(makePair(
      version, token, kRsaPair, priv_koa, pub_koa,
      {{CKA_DECRYPT, true}, {CKA_SIGN, true}, {CKA_UNWRAP, true}},
      {{CKA_ENCRYPT, true}, {CKA_VERIFY, true}, {CKA_WRAP, true}},
      [&](zrpki::P11Template<20>& pub) {
        pub.add(CKA_MODULUS_BITS, &modulusBits, sizeof modulusBits);
        pub.add(CKA_PUBLIC_EXPONENT, exponentBytes, exponentLength);
      },
      pub_key, priv_key));
}

int zrpki_p11_dsa_generate_pair(int version, Zrpki_P11Token* token, Zrpki_DsaParamRecord* params,
                                Zrpki_PKCS11KeyObjectAttributes* priv_koa,
                                Zrpki_PKCS11KeyObjectAttributes* pub_koa, Zrpki_Key** pub_key,
                                Zrpki_Key** priv_key) {
  zrpki::Trace trace("zrpki_p11_dsa_generate_pair", kModPkcs11, version, token, params, priv_koa,
                     pub_koa, pub_key, priv_key);
  if (params == nullptr || pub_key == nullptr || priv_key == nullptr) return trace.ret(-1);
  if (params->flag != 0) params->flag = zrpki_p11_token_can_dsa(version, token);
  if (params->flag == 0) {
    ZRPKI_PUSH(version, kModPkcs11, kNoDsa, "the device cannot perform DSA");
    return trace.ret(-1);
  }
  if ((params->p == nullptr || params->q == nullptr || params->g == nullptr) &&
      zrpki_dsaparams_generate(version, nullptr, 0, params) != 0) {
    return trace.ret(-1);
  }
  zrpki::P11OwnedBytes p(version);
  zrpki::P11OwnedBytes q(version);
  zrpki::P11OwnedBytes g(version);
  if (!pairNumberBytes(version, params->p, &p, "allocating p parameter buffer",
                       "converting p parameter") ||
      !pairNumberBytes(version, params->q, &q, "allocating q parameter buffer",
                       "converting q parameter") ||
      !pairNumberBytes(version, params->g, &g, "allocating g parameter buffer",
                       "converting g parameter")) {
    return trace.ret(-1);
  }
  return trace.ret(makePair(
      version, token, kDsaPair, priv_koa, pub_koa,
      {{CKA_DECRYPT, false}, {CKA_SIGN, true}, {CKA_UNWRAP, false}},
      {{CKA_ENCRYPT, false}, {CKA_VERIFY, true}, {CKA_WRAP, false}},
      [&](zrpki::P11Template<20>& pub) {
        pub.add(CKA_PRIME, p.bytes, p.length);
        pub.add(CKA_SUBPRIME, q.bytes, q.length);
        pub.add(CKA_BASE, g.bytes, g.length);
      },
      pub_key, priv_key));
}

Zrpki_Key* zrpki_p11_rsa_import(int version, Zrpki_P11Token* token,
                                Zrpki_PKCS11KeyObjectAttributes* koa, EVP_PKEY* rsa) {
  zrpki::Trace trace("zrpki_p11_rsa_import", kModPkcs11, version, token, koa, rsa);
  return trace.ret(importKey(version, token, koa, rsa, kRsaImport));
}

Zrpki_Key* zrpki_p11_dsa_import(int version, Zrpki_P11Token* token,
                                Zrpki_PKCS11KeyObjectAttributes* koa, EVP_PKEY* dsa) {
  zrpki::Trace trace("zrpki_p11_dsa_import", kModPkcs11, version, token, koa, dsa);
  return trace.ret(importKey(version, token, koa, dsa, kDsaImport));
}

}  // extern "C"
