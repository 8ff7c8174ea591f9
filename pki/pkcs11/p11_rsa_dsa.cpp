// OpenSSL RSA and DSA methods whose operations run on a token: an OpenSSL
// key object carries a key record (extra data item 0) naming the token and
// the key object, and every private operation (and the public ones where
// the token does them) is a pair of module calls on a pooled session. The
// public RSA operations fall back to software with the key's public numbers
// when the token refuses them.
//
// OpenSSL calls these functions without an API version: they pass -1.
#include <openssl/dsa.h>
#include <openssl/rsa.h>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/pkcs11/p11_storage.h"

using zrpki::kCryptoFailed;
using zrpki::kModPkcs11;

namespace {

constexpr int kNoVersion = -1;

void freeRecord(Zrpki_P11KeyRecord* record) {
  if (record == nullptr) return;
  zrpkiex_p11_token_release(record->version, record->token);
  zrpki_mem_free(record->version, record);
}

// The mechanism of a padding: raw RSA, PKCS#1 v1.5 or OAEP (SHA-1 and MGF1
// with SHA-1, OpenSSL's OAEP for the RSA_ functions); false after an entry
// for any other padding.
bool mechanismFor(int padding, CK_MECHANISM* mechanism) {
  static CK_RSA_PKCS_OAEP_PARAMS oaep = {CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
  switch (padding) {
    case RSA_NO_PADDING:
      *mechanism = {CKM_RSA_X_509, nullptr, 0};
      return true;
    case RSA_PKCS1_PADDING:
      *mechanism = {CKM_RSA_PKCS, nullptr, 0};
      return true;
    case RSA_PKCS1_OAEP_PADDING:
      *mechanism = {CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep};
      return true;
    default:
      ZRPKI_PUSHF(kNoVersion, kModPkcs11, zrpki::kErrParameter, "Unknown padding mode: %d",
                  padding);
      return false;
  }
}

// Runs `calls(functions, session handle)` on a pooled session of the
// record's token, under the module-call lock when the module needs it.
// False without a session, lock or record, else what `calls` says.
template <typename Calls>
bool onToken(Zrpki_P11KeyRecord* record, Calls calls) {
  if (record == nullptr) return false;
  Zrpki_P11Session* session = zrpki_p11_session_acquire(kNoVersion, record->token);
  if (session == nullptr) return false;
  bool ok = false;
  {
    Zrpki_P11Lib* lib = record->token->slot->lib;
    zrpki::ModuleCall guard(kNoVersion, lib);
    if (guard.ok()) ok = calls(lib->functions, session->handle);
  }
  zrpki_p11_session_release(kNoVersion, session);
  return ok;
}

// Pushes `failed` naming `rv` when it is not CKR_OK; whether it is.
bool checked(CK_RV rv, const char* failed) {
  if (rv == CKR_OK) return true;
  ZRPKI_PUSHF(kNoVersion, kModPkcs11, kCryptoFailed, failed, zrpki_p11_rv_name(rv));
  return false;
}

using InitFn = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE);
using RunFn = CK_RV (*)(CK_SESSION_HANDLE, unsigned char*, CK_ULONG, unsigned char*, CK_ULONG*);

// One RSA operation on the token: init and run, with their failure texts.
struct RsaCall {
  InitFn CK_FUNCTION_LIST::*init;
  RunFn CK_FUNCTION_LIST::*run;
  const char* initFailed;
  const char* runFailed;
};

// The token's answer to the init that sends a public operation to software.
enum class Outcome { kDone, kFailed, kSoftware };

Outcome rsaOnToken(const RsaCall& call, int flen, const unsigned char* from, unsigned char* to,
                   RSA* rsa, int padding, CK_RV* initRv, int* length, bool (*software)(CK_RV rv)) {
  CK_MECHANISM mechanism;
  if (!mechanismFor(padding, &mechanism)) return Outcome::kFailed;
  Zrpki_P11KeyRecord* record = zrpki_p11_rsa_record(rsa);
  Outcome outcome = Outcome::kFailed;
  onToken(record, [&](CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session) {
    *initRv = (f->*call.init)(session, &mechanism, record->handle);
    if (software != nullptr && software(*initRv)) {
      outcome = Outcome::kSoftware;
      return true;
    }
    if (!checked(*initRv, call.initFailed)) return false;
    CK_ULONG written = static_cast<CK_ULONG>(mvopenssl_RSA_size(rsa));
    if (!checked((f->*call.run)(session, const_cast<unsigned char*>(from),
                                static_cast<CK_ULONG>(flen), to, &written),
                 call.runFailed)) {
      return false;
    }
    *length = static_cast<int>(written);
    outcome = Outcome::kDone;
    return true;
  });
  return outcome;
}

// The public operation in software with copies of the key's modulus and
// public exponent and the caller's padding; 0 when nothing was computed.
int rsaSoftware(int (*operation)(int, const unsigned char*, unsigned char*, RSA*, int), int flen,
                const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  if (flen <= 0 || from == nullptr || to == nullptr || rsa == nullptr) return 0;
  const BIGNUM* n = nullptr;
  const BIGNUM* e = nullptr;
  mvopenssl_RSA_get0_key(rsa, &n, &e, nullptr);
  RSA* plain = mvopenssl_RSA_new();
  if (plain == nullptr) return 0;
  BIGNUM* nCopy = mvopenssl_BN_dup(n);
  BIGNUM* eCopy = mvopenssl_BN_dup(e);
  int result = 0;
  if (nCopy != nullptr && eCopy != nullptr &&
      mvopenssl_RSA_set0_key(plain, nCopy, eCopy, nullptr)) {
    result = operation(flen, from, to, plain, padding);
  } else {
    mvopenssl_BN_free(nCopy);
    mvopenssl_BN_free(eCopy);
  }
  mvopenssl_RSA_free(plain);
  return result;
}

const RsaCall kSign = {&CK_FUNCTION_LIST::C_SignInit, &CK_FUNCTION_LIST::C_Sign,
                       "C_SignInit() failed with: %s", "C_Sign() failed with: %s"};
const RsaCall kDecrypt = {&CK_FUNCTION_LIST::C_DecryptInit, &CK_FUNCTION_LIST::C_Decrypt,
                          "C_DecryptInit() failed with: %s", "C_Decrypt() failed with: %s"};
const RsaCall kEncrypt = {&CK_FUNCTION_LIST::C_EncryptInit, &CK_FUNCTION_LIST::C_Encrypt,
                          "C_EncryptInit() failed with: %s", "C_Encrypt() failed with: %s"};
const RsaCall kVerifyRecover = {
    &CK_FUNCTION_LIST::C_VerifyRecoverInit, &CK_FUNCTION_LIST::C_VerifyRecover,
    "C_VerifyRecoverInit() failed with: %s", "C_VerifyRecover() failed with: %s"};

int rsaPrivate(const RsaCall& call, int flen, const unsigned char* from, unsigned char* to,
               RSA* rsa, int padding) {
  CK_RV rv = CKR_OK;
  int length = -1;
  return rsaOnToken(call, flen, from, to, rsa, padding, &rv, &length, nullptr) == Outcome::kDone
             ? length
             : -1;
}

// A public operation: on the token, or in software when the init's answer
// says so; a software result of 0 is a failure naming that answer.
int rsaPublic(const RsaCall& call, bool (*software)(CK_RV rv),
              int (*operation)(int, const unsigned char*, unsigned char*, RSA*, int), int flen,
              const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  CK_RV rv = CKR_OK;
  int length = -1;
  switch (rsaOnToken(call, flen, from, to, rsa, padding, &rv, &length, software)) {
    case Outcome::kDone:
      return length;
    case Outcome::kFailed:
      return -1;
    case Outcome::kSoftware:
      break;
  }
  const int result = rsaSoftware(operation, flen, from, to, rsa, padding);
  if (result == 0) {
    checked(rv, call.initFailed);
    return -1;
  }
  return result;
}

bool encryptInSoftware(CK_RV rv) { return rv == CKR_FUNCTION_NOT_SUPPORTED; }
bool recoverInSoftware(CK_RV rv) {
  return rv == CKR_FUNCTION_NOT_SUPPORTED || rv == CKR_KEY_TYPE_INCONSISTENT;
}

int rsaPrivEnc(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  return rsaPrivate(kSign, flen, from, to, rsa, padding);
}

int rsaPrivDec(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  return rsaPrivate(kDecrypt, flen, from, to, rsa, padding);
}

int rsaPubEnc(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  return rsaPublic(kEncrypt, encryptInSoftware, mvopenssl_RSA_public_encrypt, flen, from, to, rsa,
                   padding);
}

int rsaPubDec(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  return rsaPublic(kVerifyRecover, recoverInSoftware, mvopenssl_RSA_public_decrypt, flen, from, to,
                   rsa, padding);
}

int rsaInit(RSA* rsa) {
  mvopenssl_RSA_set_flags(rsa, RSA_FLAG_CACHE_PUBLIC | RSA_FLAG_CACHE_PRIVATE);
  return 1;
}

int rsaFinish(RSA* rsa) {
  freeRecord(zrpki_p11_rsa_record(rsa));
  mvopenssl_RSA_set_ex_data(rsa, 0, nullptr);
  mvopenssl_RSA_meth_free(const_cast<RSA_METHOD*>(mvopenssl_RSA_get_method(rsa)));
  return 1;
}

RSA_METHOD* newRsaMethod() {
  RSA_METHOD* method = mvopenssl_RSA_meth_new("PKCS#11 RSA", RSA_METHOD_FLAG_NO_CHECK);
  if (method == nullptr) return nullptr;
  if (mvopenssl_RSA_meth_set_pub_enc(method, rsaPubEnc) == 1 &&
      mvopenssl_RSA_meth_set_pub_dec(method, rsaPubDec) == 1 &&
      mvopenssl_RSA_meth_set_priv_enc(method, rsaPrivEnc) == 1 &&
      mvopenssl_RSA_meth_set_priv_dec(method, rsaPrivDec) == 1 &&
      mvopenssl_RSA_meth_set_init(method, rsaInit) == 1 &&
      mvopenssl_RSA_meth_set_finish(method, rsaFinish) == 1) {
    return method;
  }
  mvopenssl_RSA_meth_free(method);
  return nullptr;
}

// The length of the DSA key's q in bytes; 0 while the key has none.
int qBytes(DSA* dsa) {
  const BIGNUM* q = nullptr;
  mvopenssl_DSA_get0_pqg(dsa, nullptr, &q, nullptr);
  return q != nullptr ? (mvopenssl_BN_num_bits(q) + 7) / 8 : 0;
}

// Large enough for r and s of any DSA key the standard knows (q of at most
// 256 bits), used for a key whose q is not known here.
constexpr int kLargestQ = 64;

DSA_SIG* dsaSign(const unsigned char* digest, int length, DSA* dsa) {
  Zrpki_P11KeyRecord* record = zrpki_p11_dsa_record(dsa);
  const int known = qBytes(dsa);
  const int half = known > 0 ? known : kLargestQ;
  unsigned char signature[2 * kLargestQ];
  if (half > kLargestQ) {
    ZRPKI_PUSH(kNoVersion, kModPkcs11, kCryptoFailed, "DSA key size not supported");
    return nullptr;
  }
  CK_ULONG written = static_cast<CK_ULONG>(2 * half);
  CK_MECHANISM mechanism = {CKM_DSA, nullptr, 0};
  const bool signed_ = onToken(record, [&](CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session) {
    return checked(f->C_SignInit(session, &mechanism, record->handle),
                   "C_SignInit() failed with: %s") &&
           checked(f->C_Sign(session, const_cast<unsigned char*>(digest),
                             static_cast<CK_ULONG>(length), signature, &written),
                   "C_Sign() failed with: %s");
  });
  // r and s take one half each; with q known, each exactly its length.
  if (!signed_ || written == 0 || written % 2 != 0 ||
      (known > 0 && written != static_cast<CK_ULONG>(2 * known))) {
    if (signed_) checked(CKR_SIGNATURE_LEN_RANGE, "C_Sign() failed with: %s");
    return nullptr;
  }
  const int size = static_cast<int>(written / 2);
  DSA_SIG* sig = mvopenssl_DSA_SIG_new();
  BIGNUM* r = mvopenssl_BN_bin2bn(signature, size, nullptr);
  BIGNUM* s = mvopenssl_BN_bin2bn(signature + size, size, nullptr);
  if (sig == nullptr || r == nullptr || s == nullptr || mvopenssl_DSA_SIG_set0(sig, r, s) != 1) {
    mvopenssl_BN_free(r);
    mvopenssl_BN_free(s);
    mvopenssl_DSA_SIG_free(sig);
    return nullptr;
  }
  return sig;
}

// 1 valid, 0 invalid (with an entry naming CKR_SIGNATURE_INVALID), -1 on
// failure. r and s are laid out at q's length each; a value longer than q
// is refused.
int dsaVerify(const unsigned char* digest, int length, DSA_SIG* sig, DSA* dsa) {
  Zrpki_P11KeyRecord* record = zrpki_p11_dsa_record(dsa);
  const int half = qBytes(dsa);
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  if (sig != nullptr) mvopenssl_DSA_SIG_get0(sig, &r, &s);
  unsigned char signature[2 * kLargestQ];
  if (half == 0 || half > kLargestQ || r == nullptr || s == nullptr ||
      mvopenssl_BN_bn2binpad(r, signature, half) != half ||
      mvopenssl_BN_bn2binpad(s, signature + half, half) != half) {
    ZRPKI_PUSH(kNoVersion, kModPkcs11, kCryptoFailed, "DSA signature does not fit the key");
    return -1;
  }
  CK_MECHANISM mechanism = {CKM_DSA, nullptr, 0};
  CK_RV verified = CKR_GENERAL_ERROR;
  const bool ran = onToken(record, [&](CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session) {
    if (!checked(f->C_VerifyInit(session, &mechanism, record->handle),
                 "C_VerifyInit() failed with: %s")) {
      return false;
    }
    verified =
        f->C_Verify(session, const_cast<unsigned char*>(digest), static_cast<CK_ULONG>(length),
                    signature, static_cast<CK_ULONG>(2 * half));
    checked(verified, "C_Verify() failed with: %s");
    return true;
  });
  if (!ran) return -1;
  if (verified == CKR_OK) return 1;
  return verified == CKR_SIGNATURE_INVALID ? 0 : -1;
}

int dsaInit(DSA*) { return 1; }

int dsaFinish(DSA* dsa) {
  freeRecord(zrpki_p11_dsa_record(dsa));
  mvopenssl_DSA_set_ex_data(dsa, 0, nullptr);
  mvopenssl_DSA_meth_free(const_cast<DSA_METHOD*>(mvopenssl_DSA_get_method(dsa)));
  return 1;
}

DSA_METHOD* newDsaMethod() {
  DSA_METHOD* method = mvopenssl_DSA_meth_new("PKCS#11 DSA", 0);
  if (method == nullptr) return nullptr;
  if (mvopenssl_DSA_meth_set_sign(method, dsaSign) == 1 &&
      mvopenssl_DSA_meth_set_verify(method, dsaVerify) == 1 &&
      mvopenssl_DSA_meth_set_init(method, dsaInit) == 1 &&
      mvopenssl_DSA_meth_set_finish(method, dsaFinish) == 1) {
    return method;
  }
  mvopenssl_DSA_meth_free(method);
  return nullptr;
}

// Gives the key a new method of its own and the record; from the method
// on, the key's finish frees both.
template <typename Key, typename Method>
int attach(Key* key, Zrpki_P11KeyRecord* record, Method* (*make)(),
           int (*setMethod)(Key*, const Method*), void (*freeMethod)(Method*),
           int (*setData)(Key*, int, void*)) {
  Method* method = make();
  if (method == nullptr || setMethod(key, method) != 1) {
    freeMethod(method);
    freeRecord(record);
    return 0;
  }
  if (setData(key, 0, record) != 1) {
    freeRecord(record);
    return 0;
  }
  return 1;
}

}  // namespace

extern "C" {

int zrpki_p11_rsa_attach(RSA* rsa, Zrpki_P11KeyRecord* record) {
  return attach(rsa, record, newRsaMethod, mvopenssl_RSA_set_method, mvopenssl_RSA_meth_free,
                mvopenssl_RSA_set_ex_data);
}

int zrpki_p11_dsa_attach(DSA* dsa, Zrpki_P11KeyRecord* record) {
  return attach(dsa, record, newDsaMethod, mvopenssl_DSA_set_method, mvopenssl_DSA_meth_free,
                mvopenssl_DSA_set_ex_data);
}

Zrpki_P11KeyRecord* zrpki_p11_rsa_record(const RSA* rsa) {
  if (rsa == nullptr) return nullptr;
  return static_cast<Zrpki_P11KeyRecord*>(mvopenssl_RSA_get_ex_data(rsa, 0));
}

Zrpki_P11KeyRecord* zrpki_p11_dsa_record(const DSA* dsa) {
  if (dsa == nullptr) return nullptr;
  return static_cast<Zrpki_P11KeyRecord*>(mvopenssl_DSA_get_ex_data(dsa, 0));
}

}  // extern "C"
