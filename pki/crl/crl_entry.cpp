// CRL entries: one revoked certificate (serial, revocation date, reason)
// over an OpenSSL X509_REVOKED, its creation and its DER forms.
#include <cstring>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/crl/crl.h"
#include "pki/crypto/der.h"
#include "pki/time_values.h"
#include "pki/utils/utils.h"

namespace {

using zrpki::kModCrl;

d2i_of_void* entryDecoder() { return reinterpret_cast<d2i_of_void*>(mvopenssl_d2i_X509_REVOKED); }
i2d_of_void* entryEncoder() { return reinterpret_cast<i2d_of_void*>(mvopenssl_i2d_X509_REVOKED); }

bool nullEntry(int version, const void* pointer) {
  if (pointer != nullptr) return false;
  ZRPKI_PUSH(version, kModCrl, zrpki::kErrParameter, "invalid parameter");
  return true;
}

// The entry over a decoded X509_REVOKED, which it takes over; the out entry
// is written only on success.
int adopt(int version, int decoded, void* revoked, Zrpki_CrlEntry** entry) {
  if (decoded != 0) return -1;
  auto* made = static_cast<Zrpki_CrlEntry*>(zrpki_mem_alloc(version, sizeof(Zrpki_CrlEntry)));
  if (made == nullptr) {
    mvopenssl_X509_REVOKED_free(static_cast<X509_REVOKED*>(revoked));
    return -1;
  }
  made->revoked = static_cast<X509_REVOKED*>(revoked);
  made->references = 1;
  *entry = made;
  return 0;
}

// Reasons that RFC 5280 codes in a reasonCode extension (unspecified and
// the unused value 7 are left out).
bool listedReason(int reason) { return (reason >= 1 && reason <= 6) || reason == 8; }

bool setReason(X509_REVOKED* revoked, int reason) {
  if (!listedReason(reason)) return true;
  ASN1_ENUMERATED* value = mvopenssl_ASN1_ENUMERATED_new();
  const bool ok = value != nullptr && mvopenssl_ASN1_ENUMERATED_set(value, reason) == 1 &&
                  mvopenssl_X509_REVOKED_add1_ext_i2d(revoked, NID_crl_reason, value, 0, 0) == 1;
  mvopenssl_ASN1_ENUMERATED_free(value);
  return ok;
}

X509_REVOKED* makeRevoked(int version, const char* serial, const Zrpki_Time* date, int reason) {
  X509_REVOKED* revoked = mvopenssl_X509_REVOKED_new();
  ASN1_INTEGER* number = nullptr;
  ASN1_TIME* when = nullptr;
  bool ok = revoked != nullptr && zrpki_hex_to_asn1_integer(version, &number, serial) == 0 &&
            mvopenssl_X509_REVOKED_set_serialNumber(revoked, number) == 1;
  if (ok) {
    Zrpki_Time normal = *date;
    zrpki_time_normalize(&normal);
    when = mvopenssl_ASN1_TIME_adj(nullptr, static_cast<time_t>(static_cast<uint32_t>(normal.sec)),
                                   0, 0);
    ok = when != nullptr && mvopenssl_X509_REVOKED_set_revocationDate(revoked, when) == 1 &&
         setReason(revoked, reason);
  }
  mvopenssl_ASN1_INTEGER_free(number);
  mvopenssl_ASN1_TIME_free(when);
  if (ok) return revoked;
  mvopenssl_X509_REVOKED_free(revoked);
  return nullptr;
}

}  // namespace

extern "C" {

int zrpkiex_create_crlentry(int version, const char* serial, Zrpki_Time* revocation_date,
                            int reason, Zrpki_CrlEntry** entry) {
  zrpki::Trace trace("zrpkiex_create_crlentry", kModCrl, version, zrpki::Text{serial},
                     revocation_date, reason, entry);
  if (nullEntry(version, entry)) return trace.ret(-1);
  *entry = nullptr;
  if (serial == nullptr || revocation_date == nullptr) return trace.ret(-1);
  X509_REVOKED* revoked = makeRevoked(version, serial, revocation_date, reason);
  if (revoked == nullptr) return trace.ret(-1);
  return trace.ret(adopt(version, 0, revoked, entry));
}

void zrpkiex_crlentry_addref(int version, Zrpki_CrlEntry* entry) {
  zrpki::Trace trace("zrpkiex_crlentry_addref", kModCrl, version, entry);
  if (entry != nullptr) zrpkiex_atomic_inc(version, &entry->references);
  trace.retVoid();
}

void zrpkiex_crlentry_release(int version, Zrpki_CrlEntry* entry) {
  zrpki::Trace trace("zrpkiex_crlentry_release", kModCrl, version, entry);
  if (entry != nullptr && zrpkiex_atomic_dec(version, &entry->references) == 0) {
    mvopenssl_X509_REVOKED_free(entry->revoked);
    zrpki_mem_free(version, entry);
  }
  trace.retVoid();
}

int zrpkiex_der_buf_to_crlentry(int version, const unsigned char* der, int length,
                                Zrpki_CrlEntry** entry) {
  zrpki::Trace trace("zrpkiex_der_buf_to_crlentry", kModCrl, version, der, length, entry);
  if (nullEntry(version, entry)) return trace.ret(-1);
  void* revoked = nullptr;
  const int decoded = zrpki_der_buf_to_asn1(version, entryDecoder(), der, length, &revoked);
  return trace.ret(adopt(version, decoded, revoked, entry));
}

int zrpkiex_der_file_to_crlentry(int version, const char* path, Zrpki_CrlEntry** entry) {
  zrpki::Trace trace("zrpkiex_der_file_to_crlentry", kModCrl, version, zrpki::Path{path}, entry);
  if (nullEntry(version, entry)) return trace.ret(-1);
  void* revoked = nullptr;
  const int decoded = zrpki_der_file_to_asn1(version, entryDecoder(), path, &revoked);
  return trace.ret(adopt(version, decoded, revoked, entry));
}

int zrpkiex_crlentry_der_size(int version, Zrpki_CrlEntry* entry) {
  zrpki::Trace trace("zrpkiex_crlentry_der_size", kModCrl, version, entry);
  if (nullEntry(version, entry)) return trace.ret(-1);
  return trace.ret(zrpki_asn1_der_size(version, entryEncoder(), entry->revoked));
}

int zrpkiex_crlentry_to_der_buf(int version, Zrpki_CrlEntry* entry, unsigned char** buffer) {
  zrpki::Trace trace("zrpkiex_crlentry_to_der_buf", kModCrl, version, entry, buffer);
  if (nullEntry(version, entry) || nullEntry(version, buffer)) return trace.ret(-1);
  return trace.ret(zrpki_asn1_to_der_buf(version, entryEncoder(), entry->revoked, buffer));
}

int zrpkiex_crlentry_to_der_file(int version, Zrpki_CrlEntry* entry, const char* path) {
  zrpki::Trace trace("zrpkiex_crlentry_to_der_file", kModCrl, version, entry, zrpki::Path{path});
  if (nullEntry(version, entry)) return trace.ret(-1);
  return trace.ret(zrpki_asn1_to_der_file(version, entryEncoder(), entry->revoked, path));
}

int zrpkiex_crlentry_get_serial(int version, Zrpki_CrlEntry* entry, char** serial) {
  zrpki::Trace trace("zrpkiex_crlentry_get_serial", kModCrl, version, entry, serial);
  if (nullEntry(version, entry) || nullEntry(version, serial)) return trace.ret(-1);
  char* text = nullptr;
  if (zrpki_asn1_integer_to_hex(version, mvopenssl_X509_REVOKED_get0_serialNumber(entry->revoked),
                                &text) < 0 ||
      text == nullptr) {
    return trace.ret(-1);
  }
  *serial = text;
  return trace.ret(static_cast<int>(std::strlen(text)));
}

int zrpkiex_crlentry_get_revdate(int version, Zrpki_CrlEntry* entry, Zrpki_Time* time) {
  zrpki::Trace trace("zrpkiex_crlentry_get_revdate", kModCrl, version, entry, time);
  if (nullEntry(version, entry) || nullEntry(version, time)) return trace.ret(-1);
  return trace.ret(zrpki_time_from_asn1(
      version, mvopenssl_X509_REVOKED_get0_revocationDate(entry->revoked), time));
}

int zrpkiex_crlentry_get_reason(int version, Zrpki_CrlEntry* entry, unsigned int* reason) {
  zrpki::Trace trace("zrpkiex_crlentry_get_reason", kModCrl, version, entry, reason);
  if (nullEntry(version, entry) || nullEntry(version, reason)) return trace.ret(-1);
  auto* value = static_cast<ASN1_ENUMERATED*>(
      mvopenssl_X509_REVOKED_get_ext_d2i(entry->revoked, NID_crl_reason, nullptr, nullptr));
  if (value == nullptr) return trace.ret(-1);
  *reason = static_cast<unsigned int>(mvopenssl_ASN1_ENUMERATED_get(value));
  mvopenssl_ASN1_ENUMERATED_free(value);
  return trace.ret(0);
}

}  // extern "C"
