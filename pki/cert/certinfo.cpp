// Certificate templates and the creation of signed certificates from them.
// A creation works on a copy of the template (which it never changes), adds
// the authority key identifier (under an issuer) and the subject key
// identifier after the caller's extensions, and signs. Validity arithmetic
// is 64-bit, so long validities end after 2038 where they should.
#include "pki/cert/certinfo.h"

#include <ctime>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/cert/cert.h"
#include "pki/cert/extension.h"
#include "pki/crypto/digest.h"
#include "pki/crypto/key.h"
#include "pki/time_values.h"
#include "pki/utils/utils.h"

namespace {

using zrpki::kModCert;

constexpr int kVersion3 = 2;
constexpr int kSecondsPerDay = 86400;
// The authority key identifier of a certificate under an issuer: its key
// identifier if it has one, its issuer name and serial number always.
constexpr int kAkiOptions = 9;

int fail(int version, int code, const char* message) {
  ZRPKI_PUSH(version, kModCert, code, message);
  return -1;
}

void freeExtension(void* extension) {
  mvopenssl_X509_EXTENSION_free(static_cast<X509_EXTENSION*>(extension));
}

void freeFields(Zrpki_CertInfo* info) {
  mvopenssl_ASN1_INTEGER_free(info->serial);
  mvopenssl_X509_NAME_free(info->subject);
  mvopenssl_X509_PUBKEY_free(info->pubkey);
  mvopenssl_ASN1_STRING_free(info->not_before);
  mvopenssl_ASN1_STRING_free(info->not_after);
  if (info->extensions != nullptr) mvopenssl_OPENSSL_sk_pop_free(info->extensions, freeExtension);
}

// A new template record of `certVersion` with every field empty.
Zrpki_CertInfo* newInfo(int version, int certVersion) {
  auto* info = static_cast<Zrpki_CertInfo*>(zrpki_mem_alloc(version, sizeof(Zrpki_CertInfo)));
  if (info == nullptr) return nullptr;
  *info = Zrpki_CertInfo{1, certVersion, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return info;
}

// The template given to a setter, or null with "NULL Zrpki_CertInfo".
Zrpki_CertInfo* templateOf(int version, Zrpki_CertInfo* info) {
  if (info == nullptr) fail(version, zrpki::kErrParameter, "NULL Zrpki_CertInfo");
  return info;
}

bool emptyText(const char* text) { return text == nullptr || *text == '\0'; }

void replaceName(Zrpki_CertInfo* info, X509_NAME* name) {
  mvopenssl_X509_NAME_free(info->subject);
  info->subject = name;
}

void replaceTime(ASN1_TIME** field, ASN1_TIME* time) {
  mvopenssl_ASN1_STRING_free(*field);
  *field = time;
}

// A time field from the seconds of a Zrpki_Time, read as unsigned 32-bit.
int setTime(int version, Zrpki_CertInfo* info, const Zrpki_Time* time, bool before) {
  if (templateOf(version, info) == nullptr) return -1;
  if (time == nullptr) return fail(version, zrpki::kErrParameter, "NULL time");
  const time_t seconds = static_cast<time_t>(static_cast<uint32_t>(time->sec));
  ASN1_TIME* made = mvopenssl_ASN1_TIME_set(nullptr, seconds);
  if (made == nullptr) {
    return fail(version, zrpki::kErrUnderlying, before ? "Setting notBefore" : "Setting notAfter");
  }
  replaceTime(before ? &info->not_before : &info->not_after, made);
  return 0;
}

bool holdsTime(const ASN1_TIME* time) {
  if (time == nullptr) return false;
  const int type = mvopenssl_ASN1_STRING_type(time);
  return type == V_ASN1_UTCTIME || type == V_ASN1_GENERALIZEDTIME;
}

// A deep copy of the template's fields into a new record, or null.
Zrpki_CertInfo* copyInfo(int version, const Zrpki_CertInfo* from) {
  Zrpki_CertInfo* copy = newInfo(version, from->version);
  if (copy == nullptr) return nullptr;
  bool ok = true;
  const auto dupInto = [&ok](auto* source, auto** target, auto duplicate) {
    if (source != nullptr && ok) ok = (*target = duplicate(source)) != nullptr;
  };
  dupInto(from->serial, &copy->serial, mvopenssl_ASN1_INTEGER_dup);
  dupInto(from->subject, &copy->subject, mvopenssl_X509_NAME_dup);
  dupInto(from->pubkey, &copy->pubkey, mvopenssl_X509_PUBKEY_dup);
  dupInto(from->not_before, &copy->not_before, mvopenssl_ASN1_STRING_dup);
  dupInto(from->not_after, &copy->not_after, mvopenssl_ASN1_STRING_dup);
  const int count = from->extensions == nullptr ? 0 : mvopenssl_OPENSSL_sk_num(from->extensions);
  if (ok && count > 0) ok = (copy->extensions = mvopenssl_OPENSSL_sk_new_null()) != nullptr;
  for (int i = 0; ok && i < count; ++i) {
    X509_EXTENSION* extension = mvopenssl_X509_EXTENSION_dup(
        static_cast<X509_EXTENSION*>(mvopenssl_OPENSSL_sk_value(from->extensions, i)));
    ok = extension != nullptr && mvopenssl_OPENSSL_sk_push(copy->extensions, extension) > 0;
    if (!ok) mvopenssl_X509_EXTENSION_free(extension);
  }
  if (!ok) {
    zrpkiex_certinfo_release(version, copy);
    return nullptr;
  }
  return copy;
}

// A key identifier extension made, filled and added to `work`; the
// messages name the step that failed (null: its own entries only).
struct KeyIdStep {
  int (*create)(int version, Zrpki_Extension** ext);
  const char* createMessage;
  const char* fillMessage;
  const char* addMessage;
};
const KeyIdStep kAkiStep = {zrpki_create_aki_ext, "Create an Authority Key Id extension",
                            "Setting the Authority Key Id extension",
                            "Adding the Authority Key Id extension"};
const KeyIdStep kSkiStep = {zrpki_create_ski_ext, "Create an Subject Key Id extension", nullptr,
                            "Adding the Subject Key Id extension"};

template <typename Fill>
int addKeyId(int version, Zrpki_CertInfo* work, const KeyIdStep& step, Fill fill) {
  Zrpki_Extension* ext = nullptr;
  if (step.create(version, &ext) != 0) return fail(version, zrpki::kErrMemory, step.createMessage);
  int result = 0;
  if (fill(ext) != 0) {
    result = step.fillMessage == nullptr ? -1 : fail(version, zrpki::kErrMemory, step.fillMessage);
  } else if (zrpkiex_certinfo_add_extension(version, work, ext) != 0) {
    result = fail(version, zrpki::kErrMemory, step.addMessage);
  }
  zrpkiex_ext_release(version, ext);
  return result;
}

// The fields of `work` put into `x509`: false when one is refused.
bool setFields(X509* x509, const Zrpki_CertInfo* work, EVP_PKEY* pubkey) {
  bool ok = mvopenssl_X509_set_version(x509, work->version) == 1 &&
            mvopenssl_X509_set_pubkey(x509, pubkey) == 1;
  if (ok && work->serial != nullptr) ok = mvopenssl_X509_set_serialNumber(x509, work->serial) == 1;
  if (ok && work->subject != nullptr)
    ok = mvopenssl_X509_set_subject_name(x509, work->subject) == 1;
  if (ok && work->not_before != nullptr) {
    ok = mvopenssl_X509_set1_notBefore(x509, work->not_before) == 1;
  }
  if (ok && work->not_after != nullptr) {
    ok = mvopenssl_X509_set1_notAfter(x509, work->not_after) == 1;
  }
  const int count = work->extensions == nullptr ? 0 : mvopenssl_OPENSSL_sk_num(work->extensions);
  for (int i = 0; ok && i < count; ++i) {
    auto* extension = static_cast<X509_EXTENSION*>(mvopenssl_OPENSSL_sk_value(work->extensions, i));
    ok = mvopenssl_X509_add_ext(x509, extension, -1) == 1;
  }
  return ok;
}

// What one creation holds; every member is freed once, whatever the path.
struct Creation {
  int version;
  Zrpki_CertInfo* work = nullptr;
  EVP_PKEY* signing = nullptr;
  Zrpki_Key* subjectKey = nullptr;
  EVP_PKEY* subjectPkey = nullptr;
  X509* x509 = nullptr;
  ~Creation() {
    mvopenssl_X509_free(x509);
    mvopenssl_EVP_PKEY_free(subjectPkey);
    zrpkiex_key_release(version, subjectKey);
    mvopenssl_EVP_PKEY_free(signing);
    zrpkiex_certinfo_release(version, work);
  }
};

int create(int version, Zrpki_CertInfo* info, Zrpki_Cert* issuer, int digest, Zrpki_Key* signKey,
           int selfSigned, Zrpki_Cert** out) {
  if (info == nullptr || signKey == nullptr || out == nullptr) {
    return fail(version, zrpki::kErrParameter, "NULL argument");
  }
  if (selfSigned == 0 && issuer == nullptr)
    return fail(version, zrpki::kErrParameter, "NULL signer");
  Creation made{version};
  made.work = copyInfo(version, info);
  if (made.work == nullptr) {
    return fail(version, zrpki::kErrMemory,
                "Allocating memory for the certificate information object");
  }
  if (zrpki_key_get_evp_pkey(version, signKey, &made.signing) != 0) {
    return fail(version, zrpki::kErrMemory, "Getting private key");
  }
  if (zrpki_certinfo_get_pubkey(version, made.work, &made.subjectKey) != 0 ||
      zrpki_key_get_evp_pkey(version, made.subjectKey, &made.subjectPkey) != 0) {
    return -1;
  }
  if (selfSigned != 0) {
    if (mvopenssl_EVP_PKEY_eq(made.subjectPkey, made.signing) != 1) {
      return fail(version, zrpki::kErrUnderlying,
                  "Creating self-signed certificate, keys do not match");
    }
  } else if (addKeyId(version, made.work, kAkiStep, [&](Zrpki_Extension* ext) {
               return zrpki_aki_ext_set_from_issuer(version, ext, issuer, kAkiOptions);
             }) != 0) {
    return -1;
  }
  if (addKeyId(version, made.work, kSkiStep, [&](Zrpki_Extension* ext) {
        return zrpki_ski_ext_set_from_key(version, ext, made.subjectKey);
      }) != 0) {
    return -1;
  }
  made.x509 = mvopenssl_X509_new();
  if (made.x509 == nullptr) {
    return fail(version, zrpki::kErrMemory, "Allocating memory for the certificate");
  }
  if (!setFields(made.x509, made.work, made.subjectPkey)) {
    return fail(version, zrpki::kErrMemory,
                "Allocating memory for the certificate information object");
  }
  const X509_NAME* issuerName = selfSigned != 0 ? mvopenssl_X509_get_subject_name(made.x509)
                                : issuer->x509 == nullptr
                                    ? nullptr
                                    : mvopenssl_X509_get_subject_name(issuer->x509);
  if (issuerName == nullptr || mvopenssl_X509_set_issuer_name(made.x509, issuerName) != 1) {
    return fail(version, zrpki::kErrUnderlying, "Setting issuer name");
  }
  const EVP_MD* md = nullptr;
  if (zrpki_digest_get_evp_md(version, digest, &md) != 0) {
    return fail(version, zrpki::kErrMemory, "Getting digest information");
  }
  if (mvopenssl_X509_sign(made.x509, made.signing, md) <= 0) {
    return fail(version, zrpki::kErrUnderlying, "Signing certificate");
  }
  if (zrpki_cert_from_x509(version, made.x509, out) != 0) {
    return fail(version, zrpki::kErrMemory, "Allocating memory for Zrpki_Cert");
  }
  return 0;
}

}  // namespace

extern "C" {

int zrpkiex_create_certinfo(int version, int cert_version, Zrpki_CertInfo** info) {
  zrpki::Trace trace("zrpkiex_create_certinfo", kModCert, version, cert_version, info);
  if (info == nullptr) {
    return trace.ret(fail(version, zrpki::kErrParameter, "Zrpki_CertInfo creation"));
  }
  if (cert_version < 0 || cert_version > kVersion3) {
    return trace.ret(fail(version, zrpki::kErrParameter, "Certificate version number"));
  }
  Zrpki_CertInfo* made = newInfo(version, cert_version);
  if (made == nullptr) {
    return trace.ret(fail(version, zrpki::kErrMemory, "Allocating memory for Zrpki_CertInfo"));
  }
  *info = made;
  return trace.ret(0);
}

void zrpkiex_certinfo_release(int version, Zrpki_CertInfo* info) {
  zrpki::Trace trace("zrpkiex_certinfo_release", kModCert, version, info);
  if (info != nullptr && zrpkiex_atomic_dec(version, &info->references) == 0) {
    freeFields(info);
    zrpki_mem_free(version, info);
  }
  trace.retVoid();
}

int zrpkiex_certinfo_set_serial(int version, Zrpki_CertInfo* info, const char* serial_hex) {
  zrpki::Trace trace("zrpkiex_certinfo_set_serial", kModCert, version, info,
                     zrpki::Text{serial_hex});
  if (templateOf(version, info) == nullptr) return trace.ret(-1);
  if (emptyText(serial_hex)) {
    return trace.ret(fail(version, zrpki::kErrParameter, "Empty or NULL serial number"));
  }
  ASN1_INTEGER* serial = nullptr;
  if (zrpki_hex_to_asn1_integer(version, &serial, serial_hex) != 0) {
    return trace.ret(fail(version, zrpki::kErrUnderlying, "Invalid serial number"));
  }
  mvopenssl_ASN1_INTEGER_free(info->serial);
  info->serial = serial;
  return trace.ret(0);
}

int zrpkiex_certinfo_set_subject(int version, Zrpki_CertInfo* info, const char* subject) {
  zrpki::Trace trace("zrpkiex_certinfo_set_subject", kModCert, version, info, zrpki::Text{subject});
  if (templateOf(version, info) == nullptr) return trace.ret(-1);
  if (emptyText(subject)) {
    return trace.ret(fail(version, zrpki::kErrParameter, "Empty or NULL subject name"));
  }
  X509_NAME* name = nullptr;
  if (zrpki_ldapdn_str_to_x509_name(version, subject, &name) != 0) {
    return trace.ret(fail(version, zrpki::kErrUnderlying, "Invalid subject name"));
  }
  replaceName(info, name);
  return trace.ret(0);
}

int zrpkiex_certinfo_set_subj_str(int version, Zrpki_CertInfo* info, const char* subject,
                                  int flags) {
  zrpki::Trace trace("zrpkiex_certinfo_set_subj_str", kModCert, version, info, zrpki::Text{subject},
                     flags);
  if (templateOf(version, info) == nullptr) return trace.ret(-1);
  if (emptyText(subject)) {
    return trace.ret(fail(version, zrpki::kErrParameter, "Empty or NULL subject name"));
  }
  if ((flags & 0xF0) != ZRPKI_DN_STR_RFC2253) {
    return trace.ret(fail(version, zrpki::kErrParameter,
                          "Incorrect flag, only ZRPKI_DN_STR_RFC2253 is currently accepted"));
  }
  X509_NAME* name = nullptr;
  if (zrpki_ldapdn_to_x509_name_enc(version, subject, flags, &name) != 0) {
    return trace.ret(fail(version, zrpki::kErrUnderlying, "Invalid subject name"));
  }
  replaceName(info, name);
  return trace.ret(0);
}

int zrpkiex_certinfo_set_pubkey(int version, Zrpki_CertInfo* info, Zrpki_Key* key) {
  zrpki::Trace trace("zrpkiex_certinfo_set_pubkey", kModCert, version, info, key);
  if (templateOf(version, info) == nullptr) return trace.ret(-1);
  if (key == nullptr) return trace.ret(fail(version, zrpki::kErrParameter, "NULL public key"));
  EVP_PKEY* pkey = nullptr;
  if (zrpki_key_get_evp_pkey(version, key, &pkey) != 0) {
    return trace.ret(fail(version, zrpki::kErrUnderlying, "Converting public key to EVP_PKEY"));
  }
  // Through the DER form, so the template keeps the public half only.
  unsigned char* der = nullptr;
  const int length = mvopenssl_i2d_PUBKEY(pkey, &der);
  const unsigned char* cursor = der;
  X509_PUBKEY* pubkey = length <= 0 ? nullptr : mvopenssl_d2i_X509_PUBKEY(nullptr, &cursor, length);
  mvopenssl_CRYPTO_free(der, __FILE_NAME__, __LINE__);
  mvopenssl_EVP_PKEY_free(pkey);
  if (pubkey == nullptr) {
    return trace.ret(fail(version, zrpki::kErrUnderlying, "Creating an X509_PUBKEY"));
  }
  mvopenssl_X509_PUBKEY_free(info->pubkey);
  info->pubkey = pubkey;
  return trace.ret(0);
}

int zrpkiex_certinfo_set_validity(int version, Zrpki_CertInfo* info, int days) {
  zrpki::Trace trace("zrpkiex_certinfo_set_validity", kModCert, version, info, days);
  if (templateOf(version, info) == nullptr) return trace.ret(-1);
  if (!holdsTime(info->not_before)) {
    ASN1_TIME* now = mvopenssl_ASN1_TIME_set(nullptr, time(nullptr));
    if (now == nullptr) {
      return trace.ret(fail(version, zrpki::kErrUnderlying, "Setting notBefore to today."));
    }
    replaceTime(&info->not_before, now);
  }
  tm start{};
  if (mvopenssl_ASN1_TIME_to_tm(info->not_before, &start) != 1) {
    return trace.ret(fail(version, zrpki::kErrUnderlying, "Calculating notBefore."));
  }
  // Whole days on 64-bit seconds: no wrap past 24,855 days or 2038.
  ASN1_TIME* end =
      mvopenssl_ASN1_TIME_adj(nullptr, static_cast<time_t>(zrpki_timegm(&start)), days, 0);
  if (end == nullptr) {
    return trace.ret(fail(version, zrpki::kErrUnderlying, "Calculating notAfter."));
  }
  replaceTime(&info->not_after, end);
  return trace.ret(0);
}

int zrpkiex_certinfo_set_notbefore(int version, Zrpki_CertInfo* info, const Zrpki_Time* time) {
  zrpki::Trace trace("zrpkiex_certinfo_set_notbefore", kModCert, version, info, time);
  return trace.ret(setTime(version, info, time, true));
}

int zrpkiex_certinfo_set_notafter(int version, Zrpki_CertInfo* info, const Zrpki_Time* time) {
  zrpki::Trace trace("zrpkiex_certinfo_set_notafter", kModCert, version, info, time);
  return trace.ret(setTime(version, info, time, false));
}

int zrpkiex_certinfo_add_extension(int version, Zrpki_CertInfo* info, Zrpki_Extension* ext) {
  zrpki::Trace trace("zrpkiex_certinfo_add_extension", kModCert, version, info, ext);
  if (templateOf(version, info) == nullptr) return trace.ret(-1);
  if (ext == nullptr) return trace.ret(fail(version, zrpki::kErrParameter, "NULL extension"));
  if (info->version != kVersion3) {
    return trace.ret(fail(version, zrpki::kErrUnderlying, "Invalid certificate version"));
  }
  X509_EXTENSION* copy = nullptr;
  if (zrpki_ext_get_x509_ext(version, ext, &copy) != 0) {
    return trace.ret(fail(version, zrpki::kErrUnderlying, "Converting extension"));
  }
  if (info->extensions == nullptr) info->extensions = mvopenssl_OPENSSL_sk_new_null();
  if (info->extensions == nullptr || mvopenssl_OPENSSL_sk_push(info->extensions, copy) <= 0) {
    mvopenssl_X509_EXTENSION_free(copy);
    return trace.ret(fail(version, zrpki::kErrUnderlying, "Adding extension to stack"));
  }
  return trace.ret(0);
}

int zrpki_certinfo_get_pubkey(int version, Zrpki_CertInfo* info, Zrpki_Key** key) {
  if (info == nullptr || key == nullptr) {
    return fail(version, zrpki::kErrParameter, "NULL Cert Info object");
  }
  *key = nullptr;
  EVP_PKEY* pkey = info->pubkey == nullptr ? nullptr : mvopenssl_X509_PUBKEY_get(info->pubkey);
  if (pkey == nullptr) {
    return fail(version, zrpki::kErrUnderlying, "Getting the public key from the cert info object");
  }
  const int result = zrpki_key_from_evp_pkey(version, pkey, key);
  mvopenssl_EVP_PKEY_free(pkey);
  return result;
}

int zrpkiex_create_crt_frm_crtinf(int version, Zrpki_CertInfo* info, Zrpki_Cert* issuer, int digest,
                                  Zrpki_Key* sign_key, int self_signed, Zrpki_Cert** cert) {
  zrpki::Trace trace("zrpkiex_create_crt_frm_crtinf", kModCert, version, info, issuer, digest,
                     sign_key, self_signed, cert);
  return trace.ret(create(version, info, issuer, digest, sign_key, self_signed, cert));
}

}  // extern "C"
