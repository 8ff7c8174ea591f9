// CRLs: conversion from and to OpenSSL's X509_CRL, getters, signature
// verification over the stored digest, DER in and out, the entry iterator
// and the module's start and stop.
#include "pki/crl/crl.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>

#include "crypto_thunks.h"
#include "pki/base/base_module.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/cert/cert.h"
#include "pki/crl/crl_der.h"
#include "pki/crypto/crypto_module.h"
#include "pki/crypto/der.h"
#include "pki/crypto/key.h"
#include "pki/time_values.h"
#include "pki/utils/utils.h"

namespace {

using zrpki::kModCrl;
namespace der = zrpki::der;

constexpr int kDigestBytes = 64;

int fail(int version, int code, const char* message) {
  ZRPKI_PUSH(version, kModCrl, code, message);
  return -1;
}

template <typename Stack>
OPENSSL_STACK* stackOf(Stack* stack) {
  return reinterpret_cast<OPENSSL_STACK*>(stack);
}

// ---- the entry array's callbacks -------------------------------------------------

int compareEntries(int, void* item, void* other, int* result) {
  const auto* a = static_cast<Zrpki_CrlEntry*>(item);
  const auto* b = static_cast<Zrpki_CrlEntry*>(other);
  *result = mvopenssl_ASN1_STRING_cmp(mvopenssl_X509_REVOKED_get0_serialNumber(a->revoked),
                                      mvopenssl_X509_REVOKED_get0_serialNumber(b->revoked));
  return 0;
}

// The key is a serial as hexadecimal text.
int compareSerial(int version, void* item, void* key, int* result) {
  ASN1_INTEGER* serial = nullptr;
  if (zrpki_hex_to_asn1_integer(version, &serial, static_cast<const char*>(key)) != 0) return -1;
  const auto* entry = static_cast<Zrpki_CrlEntry*>(item);
  *result =
      mvopenssl_ASN1_STRING_cmp(mvopenssl_X509_REVOKED_get0_serialNumber(entry->revoked), serial);
  mvopenssl_ASN1_INTEGER_free(serial);
  return 0;
}

void holdEntry(int version, void* entry) {
  zrpkiex_crlentry_addref(version, static_cast<Zrpki_CrlEntry*>(entry));
}
void dropEntry(int version, void* entry) {
  zrpkiex_crlentry_release(version, static_cast<Zrpki_CrlEntry*>(entry));
}

int countEntries(int version, const Zrpki_Crl* crl) {
  return crl->entries->ops->count(version, crl->entries);
}

// A new entry over `revoked`, which it takes over.
int adoptRevoked(int version, X509_REVOKED* revoked, Zrpki_CrlEntry** entry) {
  auto* made = static_cast<Zrpki_CrlEntry*>(zrpki_mem_alloc(version, sizeof(Zrpki_CrlEntry)));
  if (made == nullptr) {
    mvopenssl_X509_REVOKED_free(revoked);
    return -1;
  }
  made->revoked = revoked;
  made->references = 1;
  *entry = made;
  return 0;
}

// A copy of `revoked` through its encoding.
X509_REVOKED* copyRevoked(const X509_REVOKED* revoked) {
  std::string encoded;
  if (!der::append(encoded, mvopenssl_i2d_X509_REVOKED, revoked)) return nullptr;
  const auto* in = reinterpret_cast<const unsigned char*>(encoded.data());
  return mvopenssl_d2i_X509_REVOKED(nullptr, &in, static_cast<long>(encoded.size()));
}

void freeExtensions(STACK_OF(X509_EXTENSION) * extensions) {
  if (extensions == nullptr) return;
  while (void* extension = mvopenssl_OPENSSL_sk_pop(stackOf(extensions))) {
    mvopenssl_X509_EXTENSION_free(static_cast<X509_EXTENSION*>(extension));
  }
  mvopenssl_OPENSSL_sk_free(stackOf(extensions));
}

// ---- from an X509_CRL ------------------------------------------------------------

bool copyEntries(int version, X509_CRL* x509, Zrpki_Crl* crl) {
  STACK_OF(X509_REVOKED)* revoked = mvopenssl_X509_CRL_get_REVOKED(x509);
  const int count = revoked == nullptr ? 0 : mvopenssl_OPENSSL_sk_num(stackOf(revoked));
  for (int i = 0; i < count; ++i) {
    const auto* one = static_cast<X509_REVOKED*>(mvopenssl_OPENSSL_sk_value(stackOf(revoked), i));
    X509_REVOKED* copy = copyRevoked(one);
    Zrpki_CrlEntry* entry = nullptr;
    if (copy == nullptr || adoptRevoked(version, copy, &entry) != 0) {
      return fail(version, zrpki::kErrMemory, "convert revoked cert info to openssl") == 0;
    }
    const int added = crl->entries->ops->add(version, crl->entries, entry);
    zrpkiex_crlentry_release(version, entry);
    if (added != 0) return false;
  }
  crl->entriesRead = count;
  return true;
}

bool copyExtensions(int version, X509_CRL* x509, Zrpki_Crl* crl) {
  const STACK_OF(X509_EXTENSION)* extensions = mvopenssl_X509_CRL_get0_extensions(x509);
  const int count =
      extensions == nullptr
          ? 0
          : mvopenssl_OPENSSL_sk_num(reinterpret_cast<const OPENSSL_STACK*>(extensions));
  if (count <= 0) return true;
  crl->extensions = reinterpret_cast<STACK_OF(X509_EXTENSION)*>(mvopenssl_OPENSSL_sk_new_null());
  if (crl->extensions == nullptr) return fail(version, zrpki::kErrMemory, "create crl extensions");
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* copy = mvopenssl_X509_EXTENSION_dup(static_cast<X509_EXTENSION*>(
        mvopenssl_OPENSSL_sk_value(reinterpret_cast<const OPENSSL_STACK*>(extensions), i)));
    if (copy == nullptr || mvopenssl_OPENSSL_sk_push(stackOf(crl->extensions), copy) <= 0) {
      mvopenssl_X509_EXTENSION_free(copy);
      return fail(version, zrpki::kErrMemory, "set crl extension") == 0;
    }
  }
  return true;
}

bool copyTimes(int version, X509_CRL* x509, Zrpki_Crl* crl) {
  const ASN1_TIME* thisUpdate = mvopenssl_X509_CRL_get0_lastUpdate(x509);
  const ASN1_TIME* nextUpdate = mvopenssl_X509_CRL_get0_nextUpdate(x509);
  if (thisUpdate == nullptr || zrpki_time_from_asn1(version, thisUpdate, &crl->thisUpdate) != 0) {
    return false;
  }
  crl->thisUpdateAsn1 = mvopenssl_ASN1_STRING_dup(thisUpdate);
  if (crl->thisUpdateAsn1 == nullptr) return false;
  if (nextUpdate == nullptr) return true;
  if (zrpki_time_from_asn1(version, nextUpdate, &crl->nextUpdate) != 0) return false;
  crl->nextUpdateAsn1 = mvopenssl_ASN1_STRING_dup(nextUpdate);
  return crl->nextUpdateAsn1 != nullptr;
}

const EVP_MD* signatureDigest(int version, int signatureNid) {
  const char* name = mvopenssl_OBJ_nid2sn(signatureNid);
  const EVP_MD* md = name == nullptr ? nullptr : mvopenssl_EVP_get_digestbyname(name);
  if (md == nullptr)
    fail(version, zrpki::kErrUnderlying, "Could not get the digest type from X509 CRL");
  return md;
}

// The encoding, where its parts lie, the signature and the digest of the
// tbsCertList.
bool copyEncoding(int version, X509_CRL* x509, Zrpki_Crl* crl) {
  std::string encoded;
  der::CrlParts parts;
  if (!der::append(encoded, mvopenssl_i2d_X509_CRL, x509) || !der::splitCrl(encoded, &parts)) {
    return fail(version, zrpki::kErrUnderlying, "reading DER data") == 0;
  }
  const EVP_MD* md = signatureDigest(version, mvopenssl_X509_CRL_get_signature_nid(x509));
  if (md == nullptr) return false;
  crl->der = static_cast<unsigned char*>(zrpki_mem_alloc(version, encoded.size()));
  crl->digest = static_cast<unsigned char*>(zrpki_mem_alloc(version, kDigestBytes));
  const ASN1_BIT_STRING* signature = nullptr;
  mvopenssl_X509_CRL_get0_signature(x509, &signature, nullptr);
  const int signatureLength = signature == nullptr ? 0 : mvopenssl_ASN1_STRING_length(signature);
  crl->signature = static_cast<unsigned char*>(
      zrpki_mem_alloc(version, static_cast<size_t>(signatureLength) + 1));
  if (crl->der == nullptr || crl->digest == nullptr || crl->signature == nullptr) {
    return fail(version, zrpki::kErrMemory, "Could not allocate memory") == 0;
  }
  std::memcpy(crl->der, encoded.data(), encoded.size());
  crl->derLength = static_cast<int32_t>(encoded.size());
  crl->innerAlgOffset = parts.innerAlgOffset;
  crl->innerAlgLength = parts.innerAlgLength;
  crl->tailOffset = parts.tailOffset;
  crl->tailLength = parts.tailLength;
  if (signatureLength > 0) {
    std::memcpy(crl->signature, mvopenssl_ASN1_STRING_get0_data(signature),
                static_cast<size_t>(signatureLength));
  }
  crl->signatureLength = signatureLength;
  unsigned int digestLength = 0;
  if (mvopenssl_EVP_Digest(crl->der + parts.tbsOffset, static_cast<size_t>(parts.tbsLength),
                           crl->digest, &digestLength, md, nullptr) != 1) {
    return fail(version, zrpki::kErrUnderlying, "Could not finalise the hashing operation") == 0;
  }
  crl->digestLength = static_cast<int32_t>(digestLength);
  return true;
}

bool copyCrl(int version, X509_CRL* x509, Zrpki_Crl* crl) {
  if (!copyEntries(version, x509, crl)) return false;
  crl->version = static_cast<int32_t>(mvopenssl_X509_CRL_get_version(x509));
  crl->issuerName = mvopenssl_X509_NAME_dup(mvopenssl_X509_CRL_get_issuer(x509));
  if (crl->issuerName == nullptr) return fail(version, zrpki::kErrMemory, "set crl issuer") == 0;
  if (zrpki_cert_name_to_str(version, crl->issuerName, &crl->issuerText) < 0) return false;
  return copyTimes(version, x509, crl) && copyExtensions(version, x509, crl) &&
         copyEncoding(version, x509, crl);
}

// ---- to an X509_CRL --------------------------------------------------------------

// A time in the type RFC 5280 asks for its year: UTCTime before 2050.
bool appendTime(std::string& out, const ASN1_TIME* time) {
  struct tm parts {};
  if (mvopenssl_ASN1_TIME_to_tm(time, &parts) != 1) return false;
  ASN1_TIME* fresh =
      mvopenssl_ASN1_TIME_adj(nullptr, static_cast<time_t>(zrpki_timegm(&parts)), 0, 0);
  const bool ok = fresh != nullptr && der::append(out, mvopenssl_i2d_ASN1_TIME, fresh);
  mvopenssl_ASN1_TIME_free(fresh);
  return ok;
}

bool appendEntries(int version, Zrpki_Crl* crl, std::string& tbs) {
  if (countEntries(version, crl) == 0) return true;
  Zrpki_Iterator* items = nullptr;
  if (zrpki_array_iter_create(version, crl->entries, 0, -1, &items) != 0) {
    return fail(version, zrpki::kErrMemory, "creating iterator") == 0;
  }
  std::string list;
  void* item = nullptr;
  int next;
  bool ok = true;
  while (ok && (next = items->ops->next(version, items, &item)) == 1) {
    auto* entry = static_cast<Zrpki_CrlEntry*>(item);
    ok = der::append(list, mvopenssl_i2d_X509_REVOKED, entry->revoked);
    zrpkiex_crlentry_release(version, entry);
  }
  items->ops->release(version, items);
  if (!ok || next < 0)
    return fail(version, zrpki::kErrMemory, "add revoked certificate into crl") == 0;
  der::appendTlv(tbs, 0x30, list);
  return true;
}

bool appendExtensions(int version, Zrpki_Crl* crl, std::string& tbs) {
  const int count =
      crl->extensions == nullptr ? 0 : mvopenssl_OPENSSL_sk_num(stackOf(crl->extensions));
  if (count <= 0) return true;
  std::string list;
  for (int i = 0; i < count; ++i) {
    const auto* extension =
        static_cast<X509_EXTENSION*>(mvopenssl_OPENSSL_sk_value(stackOf(crl->extensions), i));
    if (extension == nullptr || !der::append(list, mvopenssl_i2d_X509_EXTENSION, extension)) {
      return fail(version, zrpki::kErrMemory, "set crl extension") == 0;
    }
  }
  std::string sequence;
  der::appendTlv(sequence, 0x30, list);
  der::appendTlv(tbs, 0xa0, sequence);
  return true;
}

// The CRL encoded anew from its fields with the stored algorithms and
// signature.
bool rebuild(int version, Zrpki_Crl* crl, std::string& out) {
  if (crl->der == nullptr)
    return fail(version, zrpki::kErrMemory, "set crl signing algorithm") == 0;
  std::string tbs;
  if (crl->version != 0) {
    if (crl->version < 0 || crl->version > 127)
      return fail(version, zrpki::kErrMemory, "create crl version") == 0;
    tbs += std::string{'\x02', '\x01', static_cast<char>(crl->version)};
  }
  tbs.append(reinterpret_cast<const char*>(crl->der) + crl->innerAlgOffset,
             static_cast<size_t>(crl->innerAlgLength));
  if (!der::append(tbs, mvopenssl_i2d_X509_NAME, crl->issuerName))
    return fail(version, zrpki::kErrUnderlying, "set crl issuer") == 0;
  if (!appendTime(tbs, crl->thisUpdateAsn1))
    return fail(version, zrpki::kErrUnderlying, "set crl this update date") == 0;
  if (crl->nextUpdateAsn1 != nullptr && !appendTime(tbs, crl->nextUpdateAsn1))
    return fail(version, zrpki::kErrUnderlying, "set crl next update date") == 0;
  if (!appendEntries(version, crl, tbs) || !appendExtensions(version, crl, tbs)) return false;
  std::string body;
  der::appendTlv(body, 0x30, tbs);
  body.append(reinterpret_cast<const char*>(crl->der) + crl->tailOffset,
              static_cast<size_t>(crl->tailLength));
  der::appendTlv(out, 0x30, body);
  return true;
}

bool modified(int version, Zrpki_Crl* crl) {
  return crl->der == nullptr || countEntries(version, crl) != crl->entriesRead;
}

int toX509(int version, Zrpki_Crl* crl, X509_CRL** x509) {
  if (crl == nullptr) return fail(version, zrpki::kErrParameter, "NULL crl");
  if (x509 == nullptr) return fail(version, zrpki::kErrParameter, "NULL X509_CRL");
  *x509 = nullptr;
  std::string rebuilt;
  const unsigned char* in = crl->der;
  long length = crl->derLength;
  if (modified(version, crl)) {
    if (!rebuild(version, crl, rebuilt)) return -1;
    in = reinterpret_cast<const unsigned char*>(rebuilt.data());
    length = static_cast<long>(rebuilt.size());
  }
  *x509 = mvopenssl_d2i_X509_CRL(nullptr, &in, length);
  if (*x509 == nullptr) {
    zrpki_error_push_openssl(version, kModCrl, __FILE__, __LINE__, zrpki::kErrMemory,
                             "creating X509_CRL");
    return -1;
  }
  return 0;
}

bool nullCrl(int version, const Zrpki_Crl* crl) {
  if (crl != nullptr) return false;
  fail(version, zrpki::kErrParameter, "NULL crl");
  return true;
}

template <typename Out>
bool nullOut(int version, const Out* out, const char* message) {
  if (out != nullptr) return false;
  fail(version, zrpki::kErrParameter, message);
  return true;
}

int fromDecoded(int version, int decoded, void* x509, Zrpki_Crl** crl) {
  if (decoded != 0) return -1;
  const int made = zrpki_crl_from_x509_crl(version, static_cast<X509_CRL*>(x509), crl);
  mvopenssl_X509_CRL_free(static_cast<X509_CRL*>(x509));
  return made;
}

d2i_of_void* crlDecoder() { return reinterpret_cast<d2i_of_void*>(mvopenssl_d2i_X509_CRL); }
i2d_of_void* crlEncoder() { return reinterpret_cast<i2d_of_void*>(mvopenssl_i2d_X509_CRL); }

std::atomic<int> g_starts{0};

}  // namespace

extern "C" {

int zrpki_crl_new(int version, Zrpki_Crl** crl) {
  *crl = nullptr;
  auto* made = static_cast<Zrpki_Crl*>(zrpki_mem_alloc(version, sizeof(Zrpki_Crl)));
  if (made == nullptr) return -1;
  std::memset(made, 0, sizeof *made);
  made->references = 1;
  if (zrpki_array_create(version, 1, compareEntries, compareSerial, holdEntry, dropEntry,
                         &made->entries) != 0) {
    zrpki_mem_free(version, made);
    return -1;
  }
  *crl = made;
  return 0;
}

int zrpki_crl_from_x509_crl(int version, X509_CRL* x509_crl, Zrpki_Crl** crl) {
  if (crl == nullptr) return fail(version, zrpki::kErrParameter, "NULL crl");
  *crl = nullptr;
  if (x509_crl == nullptr) return fail(version, zrpki::kErrParameter, "NULL X509_CRL");
  Zrpki_Crl* made = nullptr;
  if (zrpki_crl_new(version, &made) != 0) return -1;
  if (!copyCrl(version, x509_crl, made)) {
    zrpkiex_crl_release(version, made);
    return -1;
  }
  *crl = made;
  return 0;
}

int zrpki_crl_to_x509_crl(int version, Zrpki_Crl* crl, X509_CRL** x509_crl) {
  return toX509(version, crl, x509_crl);
}

int zrpki_crl_is_delta(int version, Zrpki_Crl* crl) {
  if (crl == nullptr) return -1;
  X509_CRL* x509 = nullptr;
  if (toX509(version, crl, &x509) != 0) return -1;
  void* indicator = mvopenssl_X509_CRL_get_ext_d2i(x509, NID_delta_crl, nullptr, nullptr);
  mvopenssl_X509_CRL_free(x509);
  if (indicator == nullptr) return 0;
  mvopenssl_ASN1_INTEGER_free(static_cast<ASN1_INTEGER*>(indicator));
  return 1;
}

int zrpki_libcrl_init(int version, int fips_mode, const char* lib_dir) {
  if (zrpki_libbase_init(version) != 0) return -1;
  if (zrpki_libcrypto_init(version, fips_mode, lib_dir) != 0) {
    zrpki_libbase_cleanup(version);
    return -1;
  }
  g_starts.fetch_add(1);
  return 0;
}

int zrpki_libcrl_cleanup(int version) {
  int starts = g_starts.load();
  while (starts > 0 && !g_starts.compare_exchange_weak(starts, starts - 1)) {
  }
  if (starts <= 0) return 0;
  zrpki_libcrypto_cleanup(version);
  zrpki_libbase_cleanup(version);
  return 0;
}

void zrpkiex_crl_addref(int version, Zrpki_Crl* crl) {
  zrpki::Trace trace("zrpkiex_crl_addref", kModCrl, version, crl);
  if (crl != nullptr) zrpkiex_atomic_inc(version, &crl->references);
  trace.retVoid();
}

void zrpkiex_crl_release(int version, Zrpki_Crl* crl) {
  zrpki::Trace trace("zrpkiex_crl_release", kModCrl, version, crl);
  if (crl == nullptr || zrpkiex_atomic_dec(version, &crl->references) != 0) return trace.retVoid();
  zrpki_mem_free(version, crl->issuerText);
  if (crl->entries != nullptr) crl->entries->ops->release(version, crl->entries);
  freeExtensions(crl->extensions);
  zrpki_mem_free(version, crl->digest);
  mvopenssl_X509_NAME_free(crl->issuerName);
  zrpki_mem_free(version, crl->der);
  mvopenssl_ASN1_TIME_free(crl->thisUpdateAsn1);
  mvopenssl_ASN1_TIME_free(crl->nextUpdateAsn1);
  zrpki_mem_free(version, crl->signature);
  zrpki_mem_free(version, crl);
  trace.retVoid();
}

int zrpkiex_crl_get_version(int version, Zrpki_Crl* crl, int* value) {
  zrpki::Trace trace("zrpkiex_crl_get_version", kModCrl, version, crl, value);
  if (nullCrl(version, crl) || nullOut(version, value, "NULL version")) return trace.ret(-1);
  *value = crl->version;
  return trace.ret(0);
}

int zrpkiex_crl_get_issuer(int version, Zrpki_Crl* crl, char** issuer) {
  zrpki::Trace trace("zrpkiex_crl_get_issuer", kModCrl, version, crl, issuer);
  if (nullCrl(version, crl) || nullOut(version, issuer, "NULL issuer")) return trace.ret(-1);
  if (crl->issuerText == nullptr) return trace.ret(0);
  *issuer = zrpki_mem_strdup(version, crl->issuerText);
  return trace.ret(*issuer == nullptr ? -1 : 0);
}

int zrpkiex_crl_get_issuer_ex(int version, Zrpki_Crl* crl, Zrpki_DN** dn) {
  zrpki::Trace trace("zrpkiex_crl_get_issuer_ex", kModCrl, version, crl, dn);
  if (nullCrl(version, crl) || nullOut(version, dn, "NULL dn")) return trace.ret(-1);
  if (crl->issuerName == nullptr)
    return trace.ret(fail(version, zrpki::kErrParameter, "CRL has missing issuer name"));
  return trace.ret(zrpki_dn_from_x509_name(version, crl->issuerName, dn));
}

int zrpkiex_crl_get_thisupdate(int version, Zrpki_Crl* crl, Zrpki_Time* time) {
  zrpki::Trace trace("zrpkiex_crl_get_thisupdate", kModCrl, version, crl, time);
  if (nullCrl(version, crl) || nullOut(version, time, "NULL thisupdate")) return trace.ret(-1);
  *time = crl->thisUpdate;
  return trace.ret(0);
}

int zrpkiex_crl_get_nextupdate(int version, Zrpki_Crl* crl, Zrpki_Time* time) {
  zrpki::Trace trace("zrpkiex_crl_get_nextupdate", kModCrl, version, crl, time);
  if (nullCrl(version, crl) || nullOut(version, time, "NULL nextupdate")) return trace.ret(-1);
  *time = crl->nextUpdate;
  return trace.ret(0);
}

int zrpkiex_crl_verify(int version, Zrpki_Crl* crl, Zrpki_Key* key) {
  zrpki::Trace trace("zrpkiex_crl_verify", kModCrl, version, crl, key);
  if (crl == nullptr || key == nullptr) {
    return trace.ret(fail(version, zrpki::kErrParameter, "NULL Zrpki_Crl and/or NULL Zrpki_Key"));
  }
  if (crl->der == nullptr) return trace.ret(0);
  EVP_PKEY* pkey = nullptr;
  if (zrpki_key_get_evp_pkey(version, key, &pkey) != 0) return trace.ret(-1);
  X509_CRL* x509 = nullptr;
  const unsigned char* in = crl->der;
  x509 = mvopenssl_d2i_X509_CRL(nullptr, &in, crl->derLength);
  const EVP_MD* md = x509 == nullptr
                         ? nullptr
                         : signatureDigest(version, mvopenssl_X509_CRL_get_signature_nid(x509));
  mvopenssl_X509_CRL_free(x509);
  if (md == nullptr) {
    mvopenssl_EVP_PKEY_free(pkey);
    return trace.ret(-1);
  }
  EVP_PKEY_CTX* ctx = mvopenssl_EVP_PKEY_CTX_new(pkey, nullptr);
  // A key of another algorithm than the signature's does not verify it.
  const int valid =
      ctx != nullptr && mvopenssl_EVP_PKEY_verify_init(ctx) == 1 &&
      mvopenssl_EVP_PKEY_CTX_set_signature_md(ctx, md) > 0 &&
      mvopenssl_EVP_PKEY_verify(ctx, crl->signature, static_cast<size_t>(crl->signatureLength),
                                crl->digest, static_cast<size_t>(crl->digestLength)) == 1;
  mvopenssl_EVP_PKEY_CTX_free(ctx);
  mvopenssl_EVP_PKEY_free(pkey);
  mvopenssl_ERR_clear_error();
  return trace.ret(valid ? 1 : 0);
}

int zrpkiex_crl_count(int version, Zrpki_Crl* crl) {
  zrpki::Trace trace("zrpkiex_crl_count", kModCrl, version, crl);
  if (nullCrl(version, crl)) return trace.ret(-1);
  return trace.ret(countEntries(version, crl));
}

int zrpkiex_crl_is_empty(int version, Zrpki_Crl* crl) {
  zrpki::Trace trace("zrpkiex_crl_is_empty", kModCrl, version, crl);
  if (nullCrl(version, crl)) return trace.ret(-1);
  return trace.ret(countEntries(version, crl) == 0 ? 1 : 0);
}

int zrpkiex_crl_items(int version, Zrpki_Crl* crl, Zrpki_Iterator** iterator) {
  zrpki::Trace trace("zrpkiex_crl_items", kModCrl, version, crl, iterator);
  if (nullCrl(version, crl) || nullOut(version, iterator, "NULL iterator")) return trace.ret(-1);
  return trace.ret(zrpki_array_iter_create(version, crl->entries, 0, -1, iterator));
}

int zrpkiex_crl_get_entry(int version, Zrpki_Crl* crl, const char* serial, Zrpki_CrlEntry** entry) {
  zrpki::Trace trace("zrpkiex_crl_get_entry", kModCrl, version, crl, zrpki::Text{serial}, entry);
  if (nullCrl(version, crl) || nullOut(version, entry, "NULL revoked")) return trace.ret(-1);
  if (serial == nullptr) return trace.ret(0);
  void* found = nullptr;
  if (crl->entries->ops->find(version, crl->entries, const_cast<char*>(serial), &found) != 0 ||
      found == nullptr) {
    return trace.ret(0);
  }
  *entry = static_cast<Zrpki_CrlEntry*>(found);
  return trace.ret(1);
}

int zrpkiex_der_buf_to_crl(int version, const unsigned char* der, int length, Zrpki_Crl** crl) {
  zrpki::Trace trace("zrpkiex_der_buf_to_crl", kModCrl, version, der, length, crl);
  if (nullOut(version, crl, "NULL crl")) return trace.ret(-1);
  void* x509 = nullptr;
  const int decoded = zrpki_der_buf_to_asn1(version, crlDecoder(), der, length, &x509);
  return trace.ret(fromDecoded(version, decoded, x509, crl));
}

int zrpkiex_der_file_to_crl(int version, const char* path, Zrpki_Crl** crl) {
  zrpki::Trace trace("zrpkiex_der_file_to_crl", kModCrl, version, zrpki::Path{path}, crl);
  if (nullOut(version, crl, "NULL crl")) return trace.ret(-1);
  void* x509 = nullptr;
  const int decoded = zrpki_der_file_to_asn1(version, crlDecoder(), path, &x509);
  return trace.ret(fromDecoded(version, decoded, x509, crl));
}

int zrpkiex_crl_der_size(int version, Zrpki_Crl* crl) {
  zrpki::Trace trace("zrpkiex_crl_der_size", kModCrl, version, crl);
  X509_CRL* x509 = nullptr;
  if (toX509(version, crl, &x509) != 0) return trace.ret(-1);
  const int size = zrpki_asn1_der_size(version, crlEncoder(), x509);
  mvopenssl_X509_CRL_free(x509);
  return trace.ret(size);
}

int zrpkiex_crl_to_der_buf(int version, Zrpki_Crl* crl, unsigned char** buffer) {
  zrpki::Trace trace("zrpkiex_crl_to_der_buf", kModCrl, version, crl, buffer);
  X509_CRL* x509 = nullptr;
  if (nullOut(version, buffer, "NULL buffer") || toX509(version, crl, &x509) != 0)
    return trace.ret(-1);
  const int length = zrpki_asn1_to_der_buf(version, crlEncoder(), x509, buffer);
  mvopenssl_X509_CRL_free(x509);
  return trace.ret(length);
}

int zrpkiex_crl_to_der_file(int version, Zrpki_Crl* crl, const char* path) {
  zrpki::Trace trace("zrpkiex_crl_to_der_file", kModCrl, version, crl, zrpki::Path{path});
  X509_CRL* x509 = nullptr;
  if (toX509(version, crl, &x509) != 0) return trace.ret(-1);
  const int written = zrpki_asn1_to_der_file(version, crlEncoder(), x509, path);
  mvopenssl_X509_CRL_free(x509);
  return trace.ret(written);
}

int zrpkiex_crl_to_x509_crl(int version, Zrpki_Crl* crl, X509_CRL** x509_crl) {
  zrpki::Trace trace("zrpkiex_crl_to_x509_crl", kModCrl, version, crl, x509_crl);
  return trace.ret(toX509(version, crl, x509_crl));
}

int zrpkiex_crlentry_iter_next(int version, Zrpki_Iterator* iterator, Zrpki_CrlEntry** entry) {
  zrpki::Trace trace("zrpkiex_crlentry_iter_next", kModCrl, version, iterator, entry);
  if (nullOut(version, iterator, "NULL iterator") || nullOut(version, entry, "NULL revoked"))
    return trace.ret(-1);
  void* item = nullptr;
  const int next = iterator->ops->next(version, iterator, &item);
  if (next == 1) *entry = static_cast<Zrpki_CrlEntry*>(item);
  return trace.ret(next);
}

int zrpkiex_crlentry_iter_reset(int version, Zrpki_Iterator* iterator) {
  zrpki::Trace trace("zrpkiex_crlentry_iter_reset", kModCrl, version, iterator);
  if (nullOut(version, iterator, "NULL iterator")) return trace.ret(-1);
  return trace.ret(iterator->ops->reset(version, iterator) < 0 ? -1 : 0);
}

int zrpkiex_crlentry_iter_remove(int version, Zrpki_Iterator* iterator, Zrpki_CrlEntry** entry) {
  zrpki::Trace trace("zrpkiex_crlentry_iter_remove", kModCrl, version, iterator, entry);
  if (nullOut(version, iterator, "NULL iterator") || nullOut(version, entry, "NULL revoked"))
    return trace.ret(-1);
  void* item = nullptr;
  const int left = iterator->ops->remove(version, iterator, &item);
  if (left < 0 || item == nullptr) return trace.ret(-1);
  // The array's reference goes; the caller's from the iterator keeps it.
  zrpkiex_crlentry_release(version, static_cast<Zrpki_CrlEntry*>(item));
  *entry = static_cast<Zrpki_CrlEntry*>(item);
  return trace.ret(left);
}

void zrpkiex_crlentry_iter_release(int version, Zrpki_Iterator* iterator) {
  zrpki::Trace trace("zrpkiex_crlentry_iter_release", kModCrl, version, iterator);
  if (iterator != nullptr) iterator->ops->release(version, iterator);
  trace.retVoid();
}

}  // extern "C"
