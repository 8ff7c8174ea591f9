// Diffie-Hellman and message digests computed on a PKCS#11 token. A token
// DH state is an OpenSSL DH object with a method of ours: the own key pair
// is generated on the token (the private key never leaves it) and the
// shared secret is derived there. A token digest state is an OpenSSL digest
// context whose description hashes on the token through a pooled session
// held from init to final. After creation both are driven by the library's
// ordinary DH and digest functions.
#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstring>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/crypto/crypto_module.h"
#include "pki/crypto/dh.h"
#include "pki/crypto/digest.h"
#include "pki/crypto/key.h"
#include "pki/pkcs11/p11_storage.h"

using zrpki::kErrMemory;
using zrpki::kErrParameter;
using zrpki::kErrUnderlying;
using zrpki::kModPkcs11;
using zrpki::kP11False;
using zrpki::kP11True;
using zrpki::kP11Unset;

extern "C" {

// Extra data item 1 of a token DH object (item 0 borrows the caller's key
// attribute set).
struct Zrpki_P11DHRecord {
  Zrpki_P11Token* token;        // one reference
  CK_OBJECT_HANDLE privateKey;  // 0 before the first generation
  int version;
};

// The per-context data of a token digest.
struct Zrpki_P11DigestData {
  int32_t version;
  int32_t nid;
  CK_MECHANISM mechanism;
  Zrpki_P11Token* token;      // borrowed from the caller
  Zrpki_P11Session* session;  // held from init to final
};

}  // extern "C"

namespace {

constexpr int kAttributeSetItem = 0;
constexpr int kRecordItem = 1;
constexpr const char* kNoRecord = "Problem in getting ex_data from DH at index 1";
constexpr const char* kNoSession = "failed to get PKCS#11 session";

void push(int version, int code, const char* message) {
  zrpkiex_error_push_msg(version, kModPkcs11, __FILE_NAME__, __LINE__, code, message);
}

Zrpki_P11Lib* libOf(Zrpki_P11Token* token) { return token->slot->lib; }

// A pooled session, or null after "failed to get PKCS#11 session".
Zrpki_P11Session* takeSession(int version, Zrpki_P11Token* token, int32_t code) {
  Zrpki_P11Session* session = zrpki_p11_session_acquire(version, token);
  if (session == nullptr) push(version, code, kNoSession);
  return session;
}

bool destroyObject(int version, Zrpki_P11Session* session, CK_OBJECT_HANDLE object) {
  return zrpki::p11Call(
      version, libOf(session->token), kErrUnderlying, "C_DestroyObject() failed with: %s",
      [&](CK_FUNCTION_LIST* f) { return f->C_DestroyObject(session->handle, object); });
}

// An attribute's value read on the token: false after `failed` (with the
// module's answer) or `empty` (code 10).
bool readValue(int version, Zrpki_P11Session* session, CK_OBJECT_HANDLE object, const char* empty,
               unsigned char** value, CK_ULONG* length) {
  const CK_RV rv = zrpki::p11AttrRead(version, session, object, CKA_VALUE, value, length, true);
  if (rv != CKR_OK) {
    ZRPKI_PUSHF(version, kModPkcs11, kErrUnderlying, "C_GetAttributeValue() failed with: %s",
                zrpki_p11_rv_name(rv));
    return false;
  }
  if (*length < 1) {
    push(version, kErrUnderlying, empty);
    return false;
  }
  return true;
}

// A number as big-endian bytes of (bits + 7) / 8 bytes in library memory;
// null with no entry for an empty number.
unsigned char* dhNumberBytes(int version, const BIGNUM* number, int* length, int32_t code,
                             const char* failed) {
  *length = number != nullptr ? (mvopenssl_BN_num_bits(number) + 7) / 8 : 0;
  if (*length <= 0) return nullptr;
  auto* bytes = static_cast<unsigned char*>(zrpki_mem_alloc(version, *length));
  if (bytes == nullptr) {
    push(version, code, failed);
    return nullptr;
  }
  mvopenssl_BN_bn2bin(number, bytes);
  return bytes;
}

// The record of a token DH object, or null after the entry naming what is
// missing (the version kept in the record, 0 without one).
Zrpki_P11DHRecord* recordOf(DH* dh, bool needKey) {
  auto* record = static_cast<Zrpki_P11DHRecord*>(mvopenssl_DH_get_ex_data(dh, kRecordItem));
  if (record == nullptr) {
    push(0, kErrParameter, kNoRecord);
    return nullptr;
  }
  if (needKey && record->privateKey == 0) {
    push(record->version, kErrParameter, "Invalid handle");
    return nullptr;
  }
  if (record->token == nullptr) {
    push(record->version, kErrParameter, "Invalid token value");
    return nullptr;
  }
  return record;
}

// The own key pair generated on the token; the public object is read and
// destroyed again, the private one stays until the state is finished.
int dhGenerateKey(DH* dh) {
  Zrpki_P11DHRecord* record = recordOf(dh, false);
  if (record == nullptr) return 0;
  const int version = record->version;
  auto* koa = static_cast<Zrpki_PKCS11KeyObjectAttributes*>(
      mvopenssl_DH_get_ex_data(dh, kAttributeSetItem));
  CK_BBOOL publicToken = CK_TRUE;
  CK_BBOOL privateToken = CK_TRUE;
  CK_BBOOL isPrivate = CK_FALSE;
  CK_BBOOL sensitive = CK_FALSE;
  if (koa != nullptr) {
    if (koa->sensitive != kP11Unset) sensitive = koa->sensitive;
    if (koa->storage != nullptr && koa->storage->token != kP11Unset) {
      publicToken = privateToken = koa->storage->token;
    }
    if (koa->storage != nullptr && koa->storage->isPrivate != kP11Unset) {
      isPrivate = koa->storage->isPrivate;
    }
  }
  Zrpki_P11Session* session = takeSession(version, record->token, kErrUnderlying);
  if (session == nullptr) return 0;
  const BIGNUM* p = nullptr;
  const BIGNUM* g = nullptr;
  mvopenssl_DH_get0_pqg(dh, &p, nullptr, &g);
  int pLength = 0;
  int gLength = 0;
  unsigned char* pBytes = dhNumberBytes(version, p, &pLength, kErrParameter, "malloc problem");
  unsigned char* gBytes = pBytes != nullptr
                              ? dhNumberBytes(version, g, &gLength, kErrParameter, "malloc problem")
                              : nullptr;
  CK_OBJECT_HANDLE publicKey = 0;
  CK_OBJECT_HANDLE privateKey = 0;
  unsigned char* value = nullptr;
  CK_ULONG valueLength = 0;
  bool ok = gBytes != nullptr;
  if (ok) {
    CK_ATTRIBUTE publicTemplate[] = {{CKA_PRIVATE, &kP11False, 1},
                                     {CKA_PRIME, pBytes, static_cast<CK_ULONG>(pLength)},
                                     {CKA_BASE, gBytes, static_cast<CK_ULONG>(gLength)},
                                     {CKA_TOKEN, &publicToken, 1}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_PRIVATE, &isPrivate, 1},
                                      {CKA_SENSITIVE, &sensitive, 1},
                                      {CKA_DERIVE, &kP11True, 1},
                                      {CKA_TOKEN, &privateToken, 1}};
    CK_MECHANISM mechanism = {CKM_DH_PKCS_KEY_PAIR_GEN, nullptr, 0};
    ok =
        zrpki::p11Call(version, libOf(record->token), kErrUnderlying,
                       "C_GenerateKeyPair() failed with: %s", [&](CK_FUNCTION_LIST* f) {
                         return f->C_GenerateKeyPair(session->handle, &mechanism, publicTemplate, 4,
                                                     privateTemplate, 4, &publicKey, &privateKey);
                       });
  }
  if (ok) {
    ok = readValue(version, session, publicKey, "Problem with getting attribute", &value,
                   &valueLength);
  }
  if (ok) {
    BIGNUM* pub = mvopenssl_BN_bin2bn(value, static_cast<int>(valueLength), nullptr);
    ok = pub != nullptr && mvopenssl_DH_set0_key(dh, pub, nullptr) == 1;
    if (!ok) mvopenssl_BN_free(pub);
  }
  if (ok) {
    // Only the newest pair is used: an older private object would stay on
    // the token for good.
    if (record->privateKey != 0) destroyObject(version, session, record->privateKey);
    record->privateKey = privateKey;
  } else if (privateKey != 0) {
    destroyObject(version, session, privateKey);
  }
  if (publicKey != 0 && !destroyObject(version, session, publicKey)) ok = false;
  zrpki_mem_free(version, pBytes);
  zrpki_mem_free(version, gBytes);
  zrpki_mem_free(version, value);
  zrpki_p11_session_release(version, session);
  return ok ? 1 : 0;
}

// The shared secret derived on the token with the peer's public value,
// leading zero bytes left out: its length, 0 on failure.
int dhComputeKey(unsigned char* key, const BIGNUM* peer, DH* dh) {
  Zrpki_P11DHRecord* record = recordOf(dh, true);
  if (record == nullptr) return 0;
  const int version = record->version;
  Zrpki_P11Session* session = takeSession(version, record->token, kErrUnderlying);
  if (session == nullptr) return 0;
  int peerLength = 0;
  unsigned char* peerBytes =
      dhNumberBytes(version, peer, &peerLength, kErrUnderlying, "malloc failure");
  const int size = mvopenssl_DH_size(dh);
  CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
  CK_KEY_TYPE secretType = CKK_GENERIC_SECRET;
  CK_ULONG valueLength = size > 0 ? static_cast<CK_ULONG>(size) : 0;
  CK_ATTRIBUTE secretTemplate[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                                   {CKA_KEY_TYPE, &secretType, sizeof secretType},
                                   {CKA_VALUE_LEN, &valueLength, sizeof valueLength},
                                   {CKA_EXTRACTABLE, &kP11True, 1}};
  CK_MECHANISM mechanism = {CKM_DH_PKCS_DERIVE, peerBytes, static_cast<CK_ULONG>(peerLength)};
  CK_OBJECT_HANDLE derived = 0;
  unsigned char* value = nullptr;
  CK_ULONG length = 0;
  int result = 0;
  if (peerBytes != nullptr &&
      zrpki::p11Call(version, libOf(record->token), kErrUnderlying, "C_DeriveKey() failed with: %s",
                     [&](CK_FUNCTION_LIST* f) {
                       return f->C_DeriveKey(session->handle, &mechanism, record->privateKey,
                                             secretTemplate, 4, &derived);
                     }) &&
      readValue(version, session, derived, "problem with C_GetAttributeValue return value", &value,
                &length)) {
    CK_ULONG zeros = 0;
    while (zeros < length && value[zeros] == 0) ++zeros;
    // Never more than the caller's DH_size bytes, whatever the module says.
    if (length - zeros > valueLength) {
      push(version, kErrUnderlying, "problem with C_GetAttributeValue return value");
    } else {
      std::memcpy(key, value + zeros, length - zeros);
      result = static_cast<int>(length - zeros);
    }
  }
  if (derived != 0) destroyObject(version, session, derived);
  if (value != nullptr) zrpki::wipeAndFree(version, value, length);
  zrpki_mem_free(version, peerBytes);
  zrpki_p11_session_release(version, session);
  return result;
}

int dhInit(DH*) { return 1; }

// Destroys the private key object. The record is freed and its token
// reference dropped even when the object cannot be destroyed; the failure
// stays on the error stack.
int dhFinish(DH* dh) {
  auto* record = static_cast<Zrpki_P11DHRecord*>(mvopenssl_DH_get_ex_data(dh, kRecordItem));
  mvopenssl_DH_set_ex_data(dh, kRecordItem, nullptr);
  mvopenssl_DH_set_ex_data(dh, kAttributeSetItem, nullptr);
  if (record == nullptr) return 1;
  const int version = record->version;
  bool ok = true;
  if (record->token == nullptr) {
    push(0, kErrParameter, "Invalid token value");
    ok = false;
  } else if (record->privateKey != 0) {
    Zrpki_P11Session* session = takeSession(version, record->token, kErrUnderlying);
    ok = session != nullptr && destroyObject(version, session, record->privateKey);
    zrpki_p11_session_release(version, session);
  }
  if (record->token != nullptr) zrpkiex_p11_token_release(version, record->token);
  zrpki_mem_free(version, record);
  return ok ? 1 : 0;
}

DH_METHOD* makeDhMethod() {
  DH_METHOD* method = mvopenssl_DH_meth_new("ZRPKI PKCS#11 DH method", 0);
  if (method == nullptr) return nullptr;
  mvopenssl_DH_meth_set_generate_key(method, dhGenerateKey);
  mvopenssl_DH_meth_set_compute_key(method, dhComputeKey);
  mvopenssl_DH_meth_set_init(method, dhInit);
  mvopenssl_DH_meth_set_finish(method, dhFinish);
  return method;
}

DH_METHOD* g_dhMethod = nullptr;

// The token digests by library type.
struct TokenDigest {
  int type;
  int nid;
  int signatureNid;
  int size;
  unsigned long flags;
  int blockSize;
  CK_MECHANISM_TYPE mechanism;
};

// Flags 0xc: no algorithm parameter in signatures (EVP_MD_FLAG_DIGALGID_ABSENT)
// and the old signing-through-the-key flag, which OpenSSL 3 ignores; it
// signs with any key type, so the descriptions name no sign or verify
// function of their own.
constexpr TokenDigest kTokenDigests[] = {
    {1, NID_sha1, NID_sha1WithRSAEncryption, 20, 0xc, 64, CKM_SHA_1},
    {2, NID_md5, NID_md5WithRSAEncryption, 16, 0, 64, CKM_MD5},
    {4, NID_sha256, NID_sha256WithRSAEncryption, 32, 0xc, 64, CKM_SHA256},
    {5, NID_sha384, NID_sha384WithRSAEncryption, 48, 0xc, 128, CKM_SHA384},
    {6, NID_sha512, NID_sha512WithRSAEncryption, 64, 0xc, 128, CKM_SHA512},
};
constexpr int kTokenDigestCount = sizeof kTokenDigests / sizeof kTokenDigests[0];
EVP_MD* g_digests[kTokenDigestCount] = {};

const TokenDigest* digestByNid(int nid) {
  for (const TokenDigest& digest : kTokenDigests) {
    if (digest.nid == nid) return &digest;
  }
  return nullptr;
}

// The version and token a starting digest takes: OpenSSL runs the
// description's init inside EVP_DigestInit, which passes only the context.
struct PendingDigest {
  int version;
  Zrpki_P11Token* token;
};
thread_local PendingDigest t_pending = {0, nullptr};

Zrpki_P11DigestData* dataOf(const EVP_MD_CTX* ctx) {
  return static_cast<Zrpki_P11DigestData*>(mvopenssl_EVP_MD_CTX_get0_md_data(ctx));
}

// The data block with a session, or null after "Invalid parameters are
// passed".
Zrpki_P11DigestData* openData(const EVP_MD_CTX* ctx) {
  Zrpki_P11DigestData* data = dataOf(ctx);
  if (data == nullptr || data->session == nullptr) {
    push(data != nullptr ? data->version : 0, kErrParameter, "Invalid parameters are passed");
    return nullptr;
  }
  return data;
}

// C_DigestInit on a pooled session kept in the data.
bool startOnToken(Zrpki_P11DigestData* data) {
  const int version = data->version;
  const TokenDigest* digest = digestByNid(data->nid);
  if (digest == nullptr) {
    push(version, kErrUnderlying, "This algorithm is not yet supported");
    return false;
  }
  data->mechanism = {digest->mechanism, nullptr, 0};
  Zrpki_P11Session* session = takeSession(version, data->token, kErrUnderlying);
  if (session == nullptr) return false;
  if (!zrpki::p11Call(version, libOf(data->token), kErrUnderlying, "C_DigestInit() failed with: %s",
                      [&](CK_FUNCTION_LIST* f) {
                        return f->C_DigestInit(session->handle, &data->mechanism);
                      })) {
    zrpki_p11_session_release(version, session);
    return false;
  }
  data->session = session;
  return true;
}

int digestInit(EVP_MD_CTX* ctx) {
  Zrpki_P11DigestData* data = dataOf(ctx);
  if (data == nullptr || t_pending.token == nullptr) {
    push(t_pending.version, kErrParameter, "Invalid parameters are passed");
    return 0;
  }
  data->version = t_pending.version;
  data->token = t_pending.token;
  data->nid = mvopenssl_EVP_MD_get_type(mvopenssl_EVP_MD_CTX_get0_md(ctx));
  data->session = nullptr;
  return startOnToken(data) ? 1 : 0;
}

int digestUpdate(EVP_MD_CTX* ctx, const void* bytes, size_t count) {
  Zrpki_P11DigestData* data = openData(ctx);
  if (data == nullptr) return 0;
  if (count == 0) return 1;
  return zrpki::p11Call(
             data->version, libOf(data->token), kErrUnderlying, "C_DigestUpdate() failed with: %s",
             [&](CK_FUNCTION_LIST* f) {
               return f->C_DigestUpdate(data->session->handle,
                                        static_cast<CK_BYTE_PTR>(const_cast<void*>(bytes)), count);
             })
             ? 1
             : 0;
}

// C_DigestFinal into `out` (room for the digest's size): the session goes
// back on success; the cleanup gives it back otherwise.
bool finishOnToken(Zrpki_P11DigestData* data, unsigned char* out) {
  const TokenDigest* digest = digestByNid(data->nid);
  CK_ULONG length = digest != nullptr ? static_cast<CK_ULONG>(digest->size) : 0;
  const CK_ULONG expected = length;
  if (!zrpki::p11Call(data->version, libOf(data->token), kErrUnderlying,
                      "C_DigestFinal() failed with: %s",
                      [&](CK_FUNCTION_LIST* f) {
                        return f->C_DigestFinal(data->session->handle, out, &length);
                      }) ||
      length != expected) {
    return false;
  }
  zrpki_p11_session_release(data->version, data->session);
  data->session = nullptr;
  return true;
}

int digestFinal(EVP_MD_CTX* ctx, unsigned char* out) {
  Zrpki_P11DigestData* data = openData(ctx);
  return data != nullptr && finishOnToken(data, out) ? 1 : 0;
}

// The destination starts its own token digest and takes over the source's
// operation state. OpenSSL has copied the source's data block into it.
int digestCopy(EVP_MD_CTX* to, const EVP_MD_CTX* from) {
  Zrpki_P11DigestData* source = openData(from);
  Zrpki_P11DigestData* target = dataOf(to);
  if (source == nullptr || target == nullptr) {
    if (source != nullptr) push(source->version, kErrParameter, "Invalid parameters are passed");
    return 0;
  }
  target->session = nullptr;
  if (!startOnToken(target)) return 0;
  const int version = source->version;
  Zrpki_P11Lib* lib = libOf(source->token);
  CK_ULONG length = 0;
  if (!zrpki::p11Call(version, lib, kErrUnderlying, "C_GetOperationState() failed with: %s",
                      [&](CK_FUNCTION_LIST* f) {
                        return f->C_GetOperationState(source->session->handle, nullptr, &length);
                      }) ||
      length == 0) {
    return 0;
  }
  auto* state = static_cast<unsigned char*>(zrpki_mem_alloc(version, length));
  if (state == nullptr) {
    push(version, kErrParameter, "memory allocation failed");
    return 0;
  }
  const bool ok =
      zrpki::p11Call(version, lib, kErrUnderlying, "C_GetOperationState() failed with: %s",
                     [&](CK_FUNCTION_LIST* f) {
                       return f->C_GetOperationState(source->session->handle, state, &length);
                     }) &&
      zrpki::p11Call(version, lib, kErrUnderlying, "C_SetOperationState() failed with: %s",
                     [&](CK_FUNCTION_LIST* f) {
                       return f->C_SetOperationState(target->session->handle, state, length, 0, 0);
                     });
  zrpki_mem_free(version, state);
  return ok ? 1 : 0;
}

// An unfinished token digest is finished into scratch memory so that its
// session goes back to the pool.
int digestCleanup(EVP_MD_CTX* ctx) {
  Zrpki_P11DigestData* data = dataOf(ctx);
  if (data == nullptr || data->session == nullptr) return 1;
  unsigned char scratch[EVP_MAX_MD_SIZE];
  if (!finishOnToken(data, scratch)) {
    zrpki_p11_session_release(data->version, data->session);
    data->session = nullptr;
  }
  return 1;
}

template <int Index>
EVP_MD* makeDigest() {
  const TokenDigest& digest = kTokenDigests[Index];
  EVP_MD* md = mvopenssl_EVP_MD_meth_new(digest.nid, digest.signatureNid);
  if (md == nullptr) return nullptr;
  if (mvopenssl_EVP_MD_meth_set_result_size(md, digest.size) != 1 ||
      mvopenssl_EVP_MD_meth_set_input_blocksize(md, digest.blockSize) != 1 ||
      mvopenssl_EVP_MD_meth_set_app_datasize(md, sizeof(Zrpki_P11DigestData)) != 1 ||
      mvopenssl_EVP_MD_meth_set_flags(md, digest.flags) != 1 ||
      mvopenssl_EVP_MD_meth_set_init(md, digestInit) != 1 ||
      mvopenssl_EVP_MD_meth_set_update(md, digestUpdate) != 1 ||
      mvopenssl_EVP_MD_meth_set_final(md, digestFinal) != 1 ||
      mvopenssl_EVP_MD_meth_set_copy(md, digestCopy) != 1 ||
      mvopenssl_EVP_MD_meth_set_cleanup(md, digestCleanup) != 1) {
    mvopenssl_EVP_MD_meth_free(md);
    return nullptr;
  }
  return md;
}

constexpr EVP_MD* (*kMakeDigest[kTokenDigestCount])() = {
    makeDigest<0>, makeDigest<1>, makeDigest<2>, makeDigest<3>, makeDigest<4>};

// The token description of a library digest type; null for another type.
EVP_MD* tokenDigest(int type) {
  for (int i = 0; i < kTokenDigestCount; ++i) {
    if (kTokenDigests[i].type == type) {
      return zrpki::p11MadeOnce(&g_digests[i], kMakeDigest[i], mvopenssl_EVP_MD_meth_free);
    }
  }
  return nullptr;
}

}  // namespace

extern "C" {

int zrpkiex_p11_dh_init(int version, Zrpki_P11Token* token, Zrpki_PKCS11KeyObjectAttributes* koa,
                        Zrpki_DHState** state) {
  zrpki::Trace trace("zrpkiex_p11_dh_init", kModPkcs11, version, token, koa, state);
  if (state == nullptr) {
    push(version, kErrParameter, "state parameter is NULL");
    return trace.ret(-1);
  }
  if (token == nullptr) {
    push(version, kErrParameter, "token parameter is NULL");
    return trace.ret(-1);
  }
  DH_METHOD* method = zrpki::p11MadeOnce(&g_dhMethod, makeDhMethod, mvopenssl_DH_meth_free);
  DH* dh = method != nullptr ? mvopenssl_DH_new() : nullptr;
  if (dh == nullptr || mvopenssl_DH_set_method(dh, method) != 1) {
    mvopenssl_DH_free(dh);
    push(version, kErrUnderlying, "Couldn't create DH object");
    return trace.ret(-1);
  }
  auto* record =
      static_cast<Zrpki_P11DHRecord*>(zrpki_mem_alloc(version, sizeof(Zrpki_P11DHRecord)));
  if (record == nullptr) {
    mvopenssl_DH_free(dh);
    return trace.ret(-1);
  }
  zrpkiex_p11_token_addref(version, token);
  *record = {token, 0, version};
  mvopenssl_DH_set_ex_data(dh, kAttributeSetItem, koa);
  // Set last: from here DH_free's finish releases the record.
  if (mvopenssl_DH_set_ex_data(dh, kRecordItem, record) != 1) {
    zrpkiex_p11_token_release(version, token);
    zrpki_mem_free(version, record);
    mvopenssl_DH_free(dh);
    push(version, kErrUnderlying, "Couldn't create DH object");
    return trace.ret(-1);
  }
  if (zrpki_dh_state_with_method(version, dh, state) != 0) {
    mvopenssl_DH_free(dh);
    return trace.ret(-1);
  }
  return trace.ret(0);
}

int zrpkiex_p11_digest_init(int version, Zrpki_P11Token* token, int type,
                            Zrpki_DigestState** state) {
  zrpki::Trace trace("zrpkiex_p11_digest_init", kModPkcs11, version, token, type, state);
  if (token == nullptr || state == nullptr) {
    push(version, kErrParameter, "Invalid parameters are passed");
    return trace.ret(-1);
  }
  EVP_MD* md = tokenDigest(type);
  if (md == nullptr) {
    ZRPKI_PUSHF(version, kModPkcs11, zrpki::kCryptoUnknownDigest, "invalid digest type: %d\n",
                type);
    return trace.ret(-1);
  }
  t_pending = {version, token};
  const int result = zrpki_digest_state_start(version, md, kModPkcs11, state);
  t_pending = {0, nullptr};
  return trace.ret(result);
}

}  // extern "C"
