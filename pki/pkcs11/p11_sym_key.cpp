// Secret keys that live on a token: a `Zrpki_Key` whose encryption runs on
// the token through OpenSSL cipher descriptions of our own (init, cipher
// and clean-up call C_EncryptInit / C_DecryptInit, the updates and the
// finals on a pooled session held from init to clean-up). Also the "soft"
// keys: a token key's material read and imported through a key generator.
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <array>
#include <cstring>
#include <utility>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/crypto/crypto_module.h"
#include "pki/crypto/der.h"
#include "pki/crypto/key.h"
#include "pki/pkcs11/p11_storage.h"

using zrpki::kCryptoFailed;
using zrpki::kErrParameter;
using zrpki::kErrUnderlying;
using zrpki::kModPkcs11;

extern "C" {

// A token secret key object.
struct Zrpki_P11SymKey {
  const Zrpki_KeyOps* ops;
  int64_t references;
  int32_t type;
  int32_t rc2Bits;             // RC2 effective key length
  Zrpki_P11KeyRecord* record;  // owned; holds a token reference
};

// The parameter of CKM_RC2_CBC (p11-kit's header leaves the RC2
// parameters out); CKM_RC2_ECB takes the effective bits alone.
struct Zrpki_P11Rc2CbcParams {
  CK_ULONG ulEffectiveBits;
  CK_BYTE iv[8];
};

// The per-context data of a token cipher.
struct Zrpki_P11CipherData {
  int32_t nid;
  int32_t encrypt;
  int32_t version;
  const Zrpki_P11KeyRecord* record;  // read by the init only: the key may go first
  Zrpki_P11Lib* lib;                 // alive while the session is held
  CK_MECHANISM mechanism;
  Zrpki_P11Rc2CbcParams rc2;  // the RC2 mechanisms' parameter
  Zrpki_P11Session* session;  // held from init to clean-up
};

}  // extern "C"

namespace {

constexpr int kModeCbc = 1024;
constexpr int kModeEcb = 2048;
constexpr int kModeCfb = 3072;
constexpr int kModeOfb = 4096;
constexpr int kModeStream = 5120;
constexpr int kDefaultRc2Bits = 128;

// How a description's mechanism takes its parameter.
enum class Param { kNone, kIv, kRc2, kRc2Cbc, kUnsupported };

struct CipherDesc {
  int nid;
  int blockSize;
  int keyLength;
  int ivLength;
  unsigned long flags;
  CK_MECHANISM_TYPE mechanism;
  Param param;
};

constexpr unsigned long kVariable = EVP_CIPH_VARIABLE_LENGTH;
constexpr Param kNo = Param::kUnsupported;

// Per algorithm the four block modes in the order ECB, CBC, CFB, OFB, then
// RC4. Only the modes the token offers a mechanism for have one.
constexpr CipherDesc kDescs[] = {
    {NID_des_ecb, 8, 8, 0, EVP_CIPH_ECB_MODE, CKM_DES_ECB, Param::kNone},
    {NID_des_cbc, 8, 8, 8, EVP_CIPH_CBC_MODE, CKM_DES_CBC, Param::kIv},
    {NID_des_cfb64, 1, 8, 8, EVP_CIPH_CFB_MODE, CKM_DES_CFB64, Param::kIv},
    {NID_des_ofb64, 1, 8, 8, EVP_CIPH_OFB_MODE, CKM_DES_OFB64, Param::kIv},
    {NID_des_ede_ecb, 8, 16, 0, EVP_CIPH_ECB_MODE, CKM_DES3_ECB, Param::kNone},
    {NID_des_ede_cbc, 8, 16, 8, EVP_CIPH_CBC_MODE, CKM_DES3_CBC, Param::kIv},
    {NID_des_ede_cfb64, 1, 16, 8, EVP_CIPH_CFB_MODE, 0, kNo},
    {NID_des_ede_ofb64, 1, 16, 8, EVP_CIPH_OFB_MODE, 0, kNo},
    {NID_des_ede3_ecb, 8, 24, 0, EVP_CIPH_ECB_MODE, CKM_DES3_ECB, Param::kNone},
    {NID_des_ede3_cbc, 8, 24, 8, EVP_CIPH_CBC_MODE, CKM_DES3_CBC, Param::kIv},
    {NID_des_ede3_cfb64, 1, 24, 8, EVP_CIPH_CFB_MODE, 0, kNo},
    {NID_des_ede3_ofb64, 1, 24, 8, EVP_CIPH_OFB_MODE, 0, kNo},
    {NID_aes_128_ecb, 16, 16, 0, EVP_CIPH_ECB_MODE, CKM_AES_ECB, Param::kNone},
    {NID_aes_128_cbc, 16, 16, 16, EVP_CIPH_CBC_MODE, CKM_AES_CBC, Param::kIv},
    {NID_aes_128_cfb128, 1, 16, 16, EVP_CIPH_CFB_MODE, 0, kNo},
    {NID_aes_128_ofb128, 1, 16, 16, EVP_CIPH_OFB_MODE, 0, kNo},
    {NID_aes_192_ecb, 16, 24, 0, EVP_CIPH_ECB_MODE, CKM_AES_ECB, Param::kNone},
    {NID_aes_192_cbc, 16, 24, 16, EVP_CIPH_CBC_MODE, CKM_AES_CBC, Param::kIv},
    {NID_aes_192_cfb128, 1, 24, 16, EVP_CIPH_CFB_MODE, 0, kNo},
    {NID_aes_192_ofb128, 1, 24, 16, EVP_CIPH_OFB_MODE, 0, kNo},
    {NID_aes_256_ecb, 16, 32, 0, EVP_CIPH_ECB_MODE, CKM_AES_ECB, Param::kNone},
    {NID_aes_256_cbc, 16, 32, 16, EVP_CIPH_CBC_MODE, CKM_AES_CBC, Param::kIv},
    {NID_aes_256_cfb128, 1, 32, 16, EVP_CIPH_CFB_MODE, 0, kNo},
    {NID_aes_256_ofb128, 1, 32, 16, EVP_CIPH_OFB_MODE, 0, kNo},
    {NID_rc2_ecb, 8, 16, 0, EVP_CIPH_ECB_MODE | kVariable, CKM_RC2_ECB, Param::kRc2},
    {NID_rc2_cbc, 8, 16, 8, EVP_CIPH_CBC_MODE | kVariable, CKM_RC2_CBC, Param::kRc2Cbc},
    {NID_rc2_cfb64, 1, 16, 8, EVP_CIPH_CFB_MODE | kVariable, 0, kNo},
    {NID_rc2_ofb64, 1, 16, 8, EVP_CIPH_OFB_MODE | kVariable, 0, kNo},
    {NID_rc4, 1, 16, 0, EVP_CIPH_STREAM_CIPHER | kVariable, CKM_RC4, Param::kNone},
};
constexpr int kDescCount = sizeof(kDescs) / sizeof(kDescs[0]);
constexpr int kRc4Index = kDescCount - 1;

EVP_CIPHER* g_ciphers[kDescCount] = {};

const CipherDesc* descByNid(int nid) {
  for (const CipherDesc& desc : kDescs) {
    if (desc.nid == nid) return &desc;
  }
  return nullptr;
}

Zrpki_P11Lib* symLibOf(const Zrpki_P11KeyRecord* record) { return record->token->slot->lib; }

Zrpki_P11CipherData* symDataOf(const EVP_CIPHER_CTX* ctx) {
  return static_cast<Zrpki_P11CipherData*>(mvopenssl_EVP_CIPHER_CTX_get_cipher_data(ctx));
}

// Token cipher init: `key` is the token key object, not key bytes.
int tokenInit(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int enc) {
  Zrpki_P11CipherData* data = symDataOf(ctx);
  const auto* symKey = reinterpret_cast<const Zrpki_P11SymKey*>(key);
  if (data == nullptr || symKey == nullptr) return 0;
  const Zrpki_P11KeyRecord* record = symKey->record;
  const int version = record->version;
  std::memset(data, 0, sizeof(*data));
  data->record = record;
  data->version = version;
  data->lib = symLibOf(record);
  data->encrypt = enc != 0 ? 1 : 0;
  data->nid = mvopenssl_EVP_CIPHER_CTX_get_nid(ctx);
  // Without an IV the token starts from the all-zero one, as software keys do.
  static const unsigned char kZeroIv[EVP_MAX_IV_LENGTH] = {};
  const int ivLength = mvopenssl_EVP_CIPHER_CTX_get_iv_length(ctx);
  const unsigned char* ivBytes = iv != nullptr ? iv : kZeroIv;
  const CipherDesc* desc = descByNid(data->nid);
  if (desc == nullptr || desc->param == Param::kUnsupported) {
    ZRPKI_PUSH(version, kModPkcs11, kErrUnderlying, "This algorithm is not yet supported");
    return 0;
  }
  data->mechanism = {desc->mechanism, nullptr, 0};
  data->rc2.ulEffectiveBits = static_cast<CK_ULONG>(symKey->rc2Bits);
  switch (desc->param) {
    case Param::kIv:
      data->mechanism.pParameter = const_cast<unsigned char*>(ivBytes);
      data->mechanism.ulParameterLen = static_cast<CK_ULONG>(ivLength > 0 ? ivLength : 0);
      break;
    case Param::kRc2:
      data->mechanism.pParameter = &data->rc2.ulEffectiveBits;
      data->mechanism.ulParameterLen = sizeof(CK_ULONG);
      break;
    case Param::kRc2Cbc:
      std::memcpy(data->rc2.iv, ivBytes, sizeof(data->rc2.iv));
      data->mechanism.pParameter = &data->rc2;
      data->mechanism.ulParameterLen = sizeof(Zrpki_P11Rc2CbcParams);
      break;
    default:
      break;
  }
  Zrpki_P11Session* session = zrpki_p11_session_acquire(version, record->token);
  if (session == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, kErrUnderlying, "failed to get PKCS#11 session");
    return 0;
  }
  const bool started =
      data->encrypt != 0
          ? zrpki::p11Call(
                version, symLibOf(record), kErrUnderlying, "C_EncryptInit() failed with: %s",
                [&](CK_FUNCTION_LIST* f) {
                  return f->C_EncryptInit(session->handle, &data->mechanism, record->handle);
                })
          : zrpki::p11Call(version, symLibOf(record), kErrUnderlying,
                           "C_DecryptInit() failed with: %s", [&](CK_FUNCTION_LIST* f) {
                             return f->C_DecryptInit(session->handle, &data->mechanism,
                                                     record->handle);
                           });
  if (!started) {
    zrpki_p11_session_release(version, session);
    return 0;
  }
  data->session = session;
  return 1;
}

int tokenCipher(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t length) {
  Zrpki_P11CipherData* data = symDataOf(ctx);
  if (data == nullptr || data->session == nullptr) {
    ZRPKI_PUSH(data != nullptr ? data->version : 0, kModPkcs11, kErrParameter,
               "invalid parameters");
    return 0;
  }
  const int version = data->version;
  const CK_SESSION_HANDLE session = data->session->handle;
  auto* input = const_cast<CK_BYTE_PTR>(in);
  CK_ULONG written = length;
  const bool done =
      data->encrypt != 0
          ? zrpki::p11Call(version, data->lib, kErrUnderlying, "C_EncryptUpdate() failed with: %s",
                           [&](CK_FUNCTION_LIST* f) {
                             return f->C_EncryptUpdate(session, input, length, out, &written);
                           })
          : zrpki::p11Call(version, data->lib, kErrUnderlying, "C_DecryptUpdate() failed with: %s",
                           [&](CK_FUNCTION_LIST* f) {
                             return f->C_DecryptUpdate(session, input, length, out, &written);
                           });
  return done ? 1 : 0;
}

// Ends the token operation (OpenSSL pads itself, so no output is due) and
// gives the session back.
int tokenCleanup(EVP_CIPHER_CTX* ctx) {
  Zrpki_P11CipherData* data = symDataOf(ctx);
  if (data == nullptr) {
    ZRPKI_PUSH(0, kModPkcs11, kErrParameter, "invalid parameters");
    return 0;
  }
  if (data->session == nullptr) return 1;
  const int version = data->version;
  const CK_SESSION_HANDLE session = data->session->handle;
  unsigned char scratch[16];
  CK_ULONG length = sizeof(scratch);
  if (data->encrypt != 0) {
    zrpki::p11Call(
        version, data->lib, kErrUnderlying, "C_EncryptFinal() failed with: %s",
        [&](CK_FUNCTION_LIST* f) { return f->C_EncryptFinal(session, scratch, &length); });
  } else {
    zrpki::p11Call(
        version, data->lib, kErrUnderlying, "C_DecryptFinal() failed with: %s",
        [&](CK_FUNCTION_LIST* f) { return f->C_DecryptFinal(session, scratch, &length); });
  }
  zrpki_p11_session_release(version, data->session);
  data->session = nullptr;
  return 1;
}

template <int Index>
EVP_CIPHER* makeCipher() {
  const CipherDesc& desc = kDescs[Index];
  EVP_CIPHER* cipher = mvopenssl_EVP_CIPHER_meth_new(desc.nid, desc.blockSize, desc.keyLength);
  if (cipher == nullptr) return nullptr;
  const bool asn1 = Index != kRc4Index;
  if (mvopenssl_EVP_CIPHER_meth_set_iv_length(cipher, desc.ivLength) != 1 ||
      mvopenssl_EVP_CIPHER_meth_set_flags(cipher, desc.flags) != 1 ||
      mvopenssl_EVP_CIPHER_meth_set_impl_ctx_size(cipher, sizeof(Zrpki_P11CipherData)) != 1 ||
      mvopenssl_EVP_CIPHER_meth_set_init(cipher, tokenInit) != 1 ||
      mvopenssl_EVP_CIPHER_meth_set_do_cipher(cipher, tokenCipher) != 1 ||
      mvopenssl_EVP_CIPHER_meth_set_cleanup(cipher, tokenCleanup) != 1 ||
      (asn1 && (mvopenssl_EVP_CIPHER_meth_set_set_asn1_params(
                    cipher, mvopenssl_EVP_CIPHER_set_asn1_iv) != 1 ||
                mvopenssl_EVP_CIPHER_meth_set_get_asn1_params(
                    cipher, mvopenssl_EVP_CIPHER_get_asn1_iv) != 1))) {
    mvopenssl_EVP_CIPHER_meth_free(cipher);
    return nullptr;
  }
  return cipher;
}

template <int... I>
constexpr auto makers(std::integer_sequence<int, I...>) {
  return std::array<EVP_CIPHER* (*)(), sizeof...(I)>{makeCipher<I>...};
}
constexpr auto kMakeCipher = makers(std::make_integer_sequence<int, kDescCount>());

// The description's index for a key type and mode; -1 when the type has
// no such mode.
int descIndex(int type, int mode) {
  if (type == zrpki::kKeyRc4) return mode == kModeStream ? kRc4Index : -1;
  int group = -1;
  switch (type) {
    case zrpki::kKeyDes:
      group = 0;
      break;
    case zrpki::kKeyDes2:
      group = 1;
      break;
    case zrpki::kKeyDes3:
      group = 2;
      break;
    case zrpki::kKeyAes128:
      group = 3;
      break;
    case zrpki::kKeyAes192:
      group = 4;
      break;
    case zrpki::kKeyAes256:
      group = 5;
      break;
    case zrpki::kKeyRc2:
      group = 6;
      break;
    default:
      return -1;
  }
  const int entry = mode == kModeEcb   ? 0
                    : mode == kModeCbc ? 1
                    : mode == kModeCfb ? 2
                    : mode == kModeOfb ? 3
                                       : -1;
  return entry < 0 ? -1 : group * 4 + entry;
}

// ---- The key object ----

Zrpki_P11SymKey* symKeyOf(void* iface) {
  return static_cast<Zrpki_P11SymKey*>(zrpki::objectOf(iface));
}

void dropSymRecord(int version, Zrpki_P11KeyRecord* record) {
  if (record == nullptr) return;
  zrpkiex_p11_token_release(version, record->token);
  zrpki_mem_free(version, record);
}

void symRelease(int version, void* iface) {
  Zrpki_P11SymKey* key = symKeyOf(iface);
  if (!zrpki::dropReference(key)) return;
  dropSymRecord(version, key->record);
  zrpki_mem_free(version, key);
}

void* symQuery(int version, void* iface, Zrpki_IID iid);

int type(int, Zrpki_Key* key) { return symKeyOf(key)->type; }

int isPrivate(int version, Zrpki_Key*, int* flag) {
  *flag = 0;
  ZRPKI_PUSH(version, kModPkcs11, zrpki::kCryptoKeyKind, "invalid for symmetric key");
  return -1;
}

int size(int version, Zrpki_Key* iface) {
  const Zrpki_P11SymKey* key = symKeyOf(iface);
  if (key->type == zrpki::kKeyRc2 || key->type == zrpki::kKeyRc4) {
    Zrpki_P11Session* session = zrpki_p11_session_acquire(version, key->record->token);
    if (session == nullptr) return -1;
    CK_ULONG length = 0;
    const CK_RV rv =
        zrpki::p11ReadUlong(version, session, key->record->handle, CKA_VALUE_LEN, &length);
    zrpki_p11_session_release(version, session);
    return rv == CKR_OK ? static_cast<int>(length * 8) : -1;
  }
  const int bits = zrpki::fixedKeyBits(key->type);
  if (bits == 0) ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, "unknown key size");
  return bits != 0 ? bits : -1;
}

int cipherInit(int version, Zrpki_Key* iface, EVP_CIPHER_CTX* ctx, int mode, int encrypt,
               const unsigned char* iv, int) {
  const Zrpki_P11SymKey* key = symKeyOf(iface);
  const int index = descIndex(key->type, mode);
  EVP_CIPHER* cipher = index < 0 ? nullptr
                                 : zrpki::p11MadeOnce(&g_ciphers[index], kMakeCipher[index],
                                                      mvopenssl_EVP_CIPHER_meth_free);
  if (cipher == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, zrpki::kCryptoKeyKind,
               "operation not supported by this key type");
    return -1;
  }
  return mvopenssl_EVP_CipherInit(ctx, cipher, reinterpret_cast<const unsigned char*>(key), iv,
                                  encrypt != 0 ? 1 : 0) != 0
             ? 0
             : -1;
}

// The value never leaves the token.
int exportValue(int, Zrpki_Key*, unsigned char**) { return -1; }

const Zrpki_KeyOps kOps = {0,    symRelease, symQuery,   type,       isPrivate,
                           size, nullptr,    cipherInit, exportValue};
const zrpki::InterfaceEntry kSymInterfaces[] = {{&zrpki_iid_Key, 0, &kOps}};

void* symQuery(int, void* iface, Zrpki_IID iid) {
  return zrpki::queryInterfaces(iface, iid, kSymInterfaces);
}

// ---- Soft keys ----

bool checkSession(int version, Zrpki_P11Session* session) {
  if (session != nullptr) return true;
  ZRPKI_PUSH(version, kModPkcs11, kErrParameter, "invalid PKCS#11 session");
  return false;
}

bool keyTypeOf(int version, Zrpki_P11Session* session, CK_OBJECT_HANDLE handle, int* keyType) {
  if (zrpki_p11_object_key_type(version, session, handle, keyType) == 0) return true;
  ZRPKI_PUSH(version, kModPkcs11, kErrUnderlying, "unable to get keytype from object handle");
  return false;
}

// The attribute set asked for (none when `koa` is null): false after its
// entry.
bool attributesFor(int version, Zrpki_P11Session* session, CK_OBJECT_HANDLE handle,
                   CK_OBJECT_CLASS objectClass, Zrpki_PKCS11KeyObjectAttributes** koa) {
  if (koa == nullptr ||
      zrpkiex_p11_get_koa_from_object_handle(version, session, handle, objectClass, koa) == 0) {
    return true;
  }
  ZRPKI_PUSH(version, kModPkcs11, kErrUnderlying,
             "unable to get Zrpki_PKCS11KeyObjectAttributes from Object handle");
  return false;
}

// The failure path every maker shares: both results released and cleared.
int failWith(int version, Zrpki_Key** key, Zrpki_PKCS11KeyObjectAttributes** koa) {
  if (key != nullptr) {
    zrpkiex_key_release(version, *key);
    *key = nullptr;
  }
  if (koa != nullptr) {
    if (*koa != nullptr) zrpkiex_p11_key_object_attributes_release(version, *koa);
    *koa = nullptr;
  }
  return -1;
}

// Bytes read from the token, wiped and freed at the end of the scope.
struct Secret {
  int version;
  unsigned char* bytes = nullptr;
  CK_ULONG length = 0;
  explicit Secret(int v) : version(v) {}
  ~Secret() {
    if (bytes != nullptr) mvopenssl_OPENSSL_cleanse(bytes, length);
    zrpki_mem_free(version, bytes);
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
};

// An attribute read for a soft key: false after `failed` (code 0x30002,
// "%s" naming the module's answer).
bool readSecret(int version, Zrpki_P11Session* session, CK_OBJECT_HANDLE handle,
                CK_ATTRIBUTE_TYPE type, const char* failed, Secret* out) {
  const CK_RV rv = zrpki_p11_attr_read(version, session, handle, type, &out->bytes, &out->length);
  if (rv == CKR_OK) return true;
  ZRPKI_PUSHF(version, kModPkcs11, kCryptoFailed, failed, zrpki_p11_rv_name(rv));
  return false;
}

using ImportFn = int (*)(int, Zrpki_KeyGen*, const unsigned char*, int, Zrpki_Key**);

ImportFn symImporter(int keyType) {
  switch (keyType) {
    case zrpki::kKeyDes:
      return zrpkiex_keygen_import_des_key;
    case zrpki::kKeyDes2:
      return zrpkiex_keygen_import_des2_key;
    case zrpki::kKeyDes3:
      return zrpkiex_keygen_import_des3_key;
    case zrpki::kKeyRc2:
      return zrpkiex_keygen_import_rc2_key;
    case zrpki::kKeyRc4:
      return zrpkiex_keygen_import_rc4_key;
    case zrpki::kKeyAes128:
      return zrpkiex_keygen_imp_aes_128_key;
    case zrpki::kKeyAes192:
      return zrpkiex_keygen_imp_aes_192_key;
    case zrpki::kKeyAes256:
      return zrpkiex_keygen_imp_aes_256_key;
    default:
      return nullptr;
  }
}

constexpr char kNotSupported[] = "This type of key is not supported";

// ---- Soft RSA and DSA keys ----

BIGNUM* symNumberOf(const Secret& read) {
  return mvopenssl_BN_bin2bn(read.bytes, static_cast<int>(read.length), nullptr);
}

// The DER of `pkey` (private or public) imported through `gen`.
int importSymDer(int version, EVP_PKEY* pkey, bool isPrivate, Zrpki_KeyGen* gen, ImportFn import,
                 Zrpki_Key** key) {
  unsigned char* der = nullptr;
  const int length =
      zrpki_asn1_to_der_buf(version,
                            reinterpret_cast<i2d_of_void*>(isPrivate ? mvopenssl_i2d_PrivateKey
                                                                     : mvopenssl_i2d_PublicKey),
                            pkey, &der);
  if (length <= 0) {
    ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, "EVP_PKEY to der buf conversion failed");
    return -1;
  }
  const int result = import(version, gen, der, length, key);
  mvopenssl_OPENSSL_cleanse(der, static_cast<size_t>(length));
  zrpki_mem_free(version, der);
  return result;
}

// The numbers of an RSA key object.
struct RsaRead {
  CK_ATTRIBUTE_TYPE type;
  const char* failed;
  const char* unconvertible;
};
constexpr RsaRead kRsaReads[] = {
    {CKA_MODULUS, "Error extracting modulus attribute from PKCS#11 key: %s",
     "BN_bin2bn(mod) failed while getting PKCS#11 key"},
    {CKA_PUBLIC_EXPONENT, "Error extracting exponent attribute from PKCS#11 key: %s",
     "BN_bin2bn(exp) failed while getting PKCS#11 key"},
    {CKA_PRIVATE_EXPONENT, "Error extracting private exponent attribute from PKCS#11 key: %s",
     "BN_bin2bn(priv_exp) failed while getting PKCS#11 key"},
    {CKA_PRIME_1, "Error extracting prime-1 attribute from PKCS#11 key: %s", nullptr},
    {CKA_PRIME_2, "Error extracting prime-2 attribute from PKCS#11 key: %s", nullptr},
    {CKA_EXPONENT_1, "Error extracting exponent-1 attribute from PKCS#11 key: %s", nullptr},
    {CKA_EXPONENT_2, "Error extracting exponent-2 attribute from PKCS#11 key: %s", nullptr},
    {CKA_COEFFICIENT, "Error extracting coefficient attribute from PKCS#11 key: %s", nullptr},
};

// A number of the table, or zero for one that could not be read (OpenSSL's
// private key encoding needs every number present).
BIGNUM* rsaNumber(int version, const Secret& read, const RsaRead& entry, bool* ok) {
  BIGNUM* number = read.bytes != nullptr ? symNumberOf(read) : mvopenssl_BN_new();
  if (number == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed,
               entry.unconvertible != nullptr
                   ? entry.unconvertible
                   : "BN_bin2bn(value) failed while getting PKCS#11 key");
    *ok = false;
  }
  return number;
}

bool softRsa(int version, Zrpki_P11Session* session, CK_OBJECT_HANDLE handle, bool isPrivate,
             Zrpki_KeyGen* gen, Zrpki_Key** key) {
  Secret reads[8] = {Secret(version), Secret(version), Secret(version), Secret(version),
                     Secret(version), Secret(version), Secret(version), Secret(version)};
  const int count = isPrivate ? 8 : 2;
  for (int i = 0; i < count; ++i) {
    // Of the private numbers only the private exponent is needed.
    if (!readSecret(version, session, handle, kRsaReads[i].type, kRsaReads[i].failed, &reads[i]) &&
        i < 3) {
      return false;
    }
  }
  RSA* rsa = mvopenssl_RSA_new();
  if (rsa == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, "RSA_new failed while getting PKCS#11 key");
    return false;
  }
  bool ok = true;
  BIGNUM* numbers[8] = {};
  for (int i = 0; i < count; ++i) numbers[i] = rsaNumber(version, reads[i], kRsaReads[i], &ok);
  // set0 takes the numbers over once it accepts them.
  const bool keySet = ok && mvopenssl_RSA_set0_key(rsa, numbers[0], numbers[1], numbers[2]) == 1;
  if (!keySet) {
    for (BIGNUM* number : numbers) mvopenssl_BN_free(number);
    mvopenssl_RSA_free(rsa);
    return false;
  }
  if (isPrivate && (mvopenssl_RSA_set0_factors(rsa, numbers[3], numbers[4]) != 1 ||
                    mvopenssl_RSA_set0_crt_params(rsa, numbers[5], numbers[6], numbers[7]) != 1)) {
    mvopenssl_RSA_free(rsa);
    return false;
  }
  EVP_PKEY* pkey = mvopenssl_EVP_PKEY_new();
  if (pkey == nullptr || mvopenssl_EVP_PKEY_assign(pkey, EVP_PKEY_RSA, rsa) != 1) {
    ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, "EVP_PKEY_new failed while getting PKCS#11 key");
    mvopenssl_EVP_PKEY_free(pkey);
    mvopenssl_RSA_free(rsa);
    return false;
  }
  const int result = importSymDer(
      version, pkey, isPrivate, gen,
      isPrivate ? zrpkiex_keygen_imp_rsa_priv_key : zrpkiex_keygen_imp_rsa_pub_key, key);
  mvopenssl_EVP_PKEY_free(pkey);
  if (result != 0) ZRPKI_PUSH(version, kModPkcs11, kErrUnderlying, "importing of rsa key failed");
  return result == 0;
}

// g^x mod p in a new number; null after an entry.
BIGNUM* publicValue(int version, const BIGNUM* p, const BIGNUM* g, const BIGNUM* x) {
  BIGNUM* pub = mvopenssl_BN_new();
  BN_CTX* bnCtx = pub != nullptr ? mvopenssl_BN_CTX_new() : nullptr;
  if (pub == nullptr || bnCtx == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed,
               pub == nullptr ? "BN_new failed" : "BN_CTX_new failed");
  } else if (mvopenssl_BN_mod_exp(pub, g, x, p, bnCtx) != 1) {
    ZRPKI_PUSH(version, kModPkcs11, kErrUnderlying, "Public value calculation failed");
  } else {
    mvopenssl_BN_CTX_free(bnCtx);
    return pub;
  }
  mvopenssl_BN_CTX_free(bnCtx);
  mvopenssl_BN_free(pub);
  return nullptr;
}

bool softDsa(int version, Zrpki_P11Session* session, CK_OBJECT_HANDLE handle, bool isPrivate,
             Zrpki_KeyGen* gen, Zrpki_Key** key) {
  Secret reads[4] = {Secret(version), Secret(version), Secret(version), Secret(version)};
  const CK_ATTRIBUTE_TYPE types[4] = {CKA_PRIME, CKA_SUBPRIME, CKA_BASE, CKA_VALUE};
  const char* failed[4] = {"Error extracting CKA_PRIME attribute from PKCS#11 key: %s",
                           "Error extracting CKA_SUBPRIME attribute from PKCS#11 key: %s",
                           "Error extracting CKA_BASE attribute from PKCS#11 key: %s",
                           "Error extracting CKA_VALUE attribute from PKCS#11 key: %s"};
  const char* unconvertible[4] = {"BN_bin2bn(pparam) failed while getting PKCS#11 key",
                                  "BN_bin2bn(qparam) failed while getting PKCS#11 key",
                                  "BN_bin2bn(gparam) failed while getting PKCS#11 key",
                                  "BN_bin2bn(value) failed while getting PKCS#11 key"};
  for (int i = 0; i < 4; ++i) {
    if (!readSecret(version, session, handle, types[i], failed[i], &reads[i])) return false;
  }
  BIGNUM* numbers[4] = {};
  for (int i = 0; i < 4; ++i) {
    numbers[i] = symNumberOf(reads[i]);
    if (numbers[i] == nullptr) {
      ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, unconvertible[i]);
      for (BIGNUM* number : numbers) mvopenssl_BN_free(number);
      return false;
    }
  }
  // A private key object holds x alone: y = g^x mod p.
  BIGNUM* priv = isPrivate ? numbers[3] : nullptr;
  BIGNUM* pub = isPrivate ? publicValue(version, numbers[0], numbers[2], priv) : numbers[3];
  if (pub == nullptr) {
    for (BIGNUM* number : numbers) mvopenssl_BN_free(number);
    return false;
  }
  DSA* dsa = mvopenssl_DSA_new();
  if (dsa == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, "DSA_new failed while getting PKCS#11 key");
    if (isPrivate) mvopenssl_BN_free(pub);
    for (BIGNUM* number : numbers) mvopenssl_BN_free(number);
    return false;
  }
  if (mvopenssl_DSA_set0_pqg(dsa, numbers[0], numbers[1], numbers[2]) != 1) {
    for (BIGNUM* number : numbers) mvopenssl_BN_free(number);
    if (isPrivate) mvopenssl_BN_free(pub);
    mvopenssl_DSA_free(dsa);
    return false;
  }
  if (mvopenssl_DSA_set0_key(dsa, pub, priv) != 1) {
    mvopenssl_BN_free(pub);
    mvopenssl_BN_free(priv);
    mvopenssl_DSA_free(dsa);
    return false;
  }
  EVP_PKEY* pkey = mvopenssl_EVP_PKEY_new();
  if (pkey == nullptr || mvopenssl_EVP_PKEY_assign(pkey, EVP_PKEY_DSA, dsa) != 1) {
    ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, "EVP_PKEY_new failed while getting PKCS#11 key");
    mvopenssl_EVP_PKEY_free(pkey);
    mvopenssl_DSA_free(dsa);
    return false;
  }
  const int result = importSymDer(
      version, pkey, isPrivate, gen,
      isPrivate ? zrpkiex_keygen_imp_dsa_priv_key : zrpkiex_keygen_imp_dsa_pub_key, key);
  mvopenssl_EVP_PKEY_free(pkey);
  if (result != 0) ZRPKI_PUSH(version, kModPkcs11, kErrUnderlying, "importing of dsa key failed");
  return result == 0;
}

}  // namespace

extern "C" {

int zrpki_p11_sym_key_from_handle(int version, Zrpki_P11Session* session, Zrpki_KeyGen* gen,
                                  CK_OBJECT_HANDLE handle, Zrpki_Key** key,
                                  Zrpki_PKCS11KeyObjectAttributes** koa) {
  zrpki::Trace trace("zrpki_p11_sym_key_from_handle", kModPkcs11, version, session, gen, handle,
                     key, koa);
  if (key == nullptr) return trace.ret(-1);
  *key = nullptr;
  if (koa != nullptr) *koa = nullptr;
  int keyType = 0;
  if (!checkSession(version, session) || !keyTypeOf(version, session, handle, &keyType)) {
    return trace.ret(-1);
  }
  auto* made = static_cast<Zrpki_P11SymKey*>(zrpki_mem_alloc(version, sizeof(Zrpki_P11SymKey)));
  auto* record =
      static_cast<Zrpki_P11KeyRecord*>(zrpki_mem_alloc(version, sizeof(Zrpki_P11KeyRecord)));
  if (made == nullptr || record == nullptr) {
    zrpki_mem_free(version, made);
    zrpki_mem_free(version, record);
    ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, "memory allocation failure");
    return trace.ret(-1);
  }
  std::memset(made, 0, sizeof(*made));
  symQuery(version, made, nullptr);
  made->type = keyType;
  made->rc2Bits = kDefaultRc2Bits;
  // The key keeps its token alive: a key used after its token's release
  // would otherwise reach freed memory.
  zrpkiex_p11_token_addref(version, session->token);
  *record = {session->token, handle, 0, version};
  made->record = record;
  *key = reinterpret_cast<Zrpki_Key*>(made);
  if (keyType == zrpki::kKeyRc2 && gen != nullptr) {
    int bits = 0;
    if (zrpkiex_keygen_rc2_get_effective_keylen(version, gen, &bits) != 0) {
      ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed,
                 "Problem in getting effective keylength from given keygen");
      return trace.ret(failWith(version, key, koa));
    }
    if (bits > 0) made->rc2Bits = bits;
  }
  if (!attributesFor(version, session, handle, CKO_SECRET_KEY, koa)) {
    return trace.ret(failWith(version, key, koa));
  }
  return trace.ret(0);
}

int zrpki_p11_soft_sym_key_from_handle(int version, Zrpki_P11Session* session, Zrpki_KeyGen* gen,
                                       CK_OBJECT_HANDLE handle, Zrpki_Key** key,
                                       Zrpki_PKCS11KeyObjectAttributes** koa) {
  zrpki::Trace trace("zrpki_p11_soft_sym_key_from_handle", kModPkcs11, version, session, gen,
                     handle, key, koa);
  if (key == nullptr) return trace.ret(-1);
  *key = nullptr;
  if (koa != nullptr) *koa = nullptr;
  int keyType = 0;
  if (!checkSession(version, session) || !keyTypeOf(version, session, handle, &keyType)) {
    return trace.ret(-1);
  }
  Secret value(version);
  if (!readSecret(version, session, handle, CKA_VALUE,
                  "Error extracting CKA_VALUE attribute from PKCS#11 key: %s", &value)) {
    return trace.ret(-1);
  }
  const ImportFn import = symImporter(keyType);
  if (import == nullptr ||
      import(version, gen, value.bytes, static_cast<int>(value.length), key) != 0) {
    ZRPKI_PUSH(version, kModPkcs11, kErrUnderlying, kNotSupported);
    return trace.ret(failWith(version, key, koa));
  }
  if (!attributesFor(version, session, handle, CKO_SECRET_KEY, koa)) {
    return trace.ret(failWith(version, key, koa));
  }
  return trace.ret(0);
}

int zrpki_p11_soft_asym_key_from_handle(int version, Zrpki_P11Session* session, Zrpki_KeyGen* gen,
                                        CK_OBJECT_HANDLE handle, int is_private, Zrpki_Key** key,
                                        Zrpki_PKCS11KeyObjectAttributes** koa) {
  zrpki::Trace trace("zrpki_p11_soft_asym_key_from_handle", kModPkcs11, version, session, gen,
                     handle, is_private, key, koa);
  if (key == nullptr) return trace.ret(-1);
  *key = nullptr;
  if (koa != nullptr) *koa = nullptr;
  int keyType = 0;
  if (!checkSession(version, session) || !keyTypeOf(version, session, handle, &keyType)) {
    return trace.ret(-1);
  }
  const bool isPrivate = is_private != 0;
  const bool made =
      keyType == zrpki::kKeyRsa   ? softRsa(version, session, handle, isPrivate, gen, key)
      : keyType == zrpki::kKeyDsa ? softDsa(version, session, handle, isPrivate, gen, key)
                                  : false;
  if (!made) {
    ZRPKI_PUSH(version, kModPkcs11, kErrUnderlying, kNotSupported);
    return trace.ret(failWith(version, key, koa));
  }
  if (!attributesFor(version, session, handle, isPrivate ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY, koa)) {
    return trace.ret(failWith(version, key, koa));
  }
  return trace.ret(0);
}

}  // extern "C"
