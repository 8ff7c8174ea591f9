// The certificate getters: names as RFC 2253 texts or name objects, the
// serial number and signature as hex, validity times, the public key and
// the signature algorithm. They only read the certificate.
#include <cstring>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/cert/cert.h"
#include "pki/crypto/key.h"
#include "pki/utils/utils.h"

namespace {

using zrpki::kModCert;

bool nullCertGet(int version, const Zrpki_Cert* cert) {
  if (cert != nullptr && cert->x509 != nullptr) return false;
  ZRPKI_PUSH(version, kModCert, zrpki::kErrParameter, "NULL certificate");
  return true;
}

using NameOf = X509_NAME* (*)(const X509* x509);

int nameText(int version, Zrpki_Cert* cert, NameOf nameOf, char** text) {
  if (nullCertGet(version, cert)) return -1;
  return zrpki_cert_name_to_str(version, nameOf(cert->x509), text);
}

int nameObject(int version, Zrpki_Cert* cert, NameOf nameOf, Zrpki_DN** dn) {
  if (cert == nullptr) {
    ZRPKI_PUSH(version, kModCert, zrpki::kErrParameter, "NULL certificate");
    return -1;
  }
  const X509_NAME* name = cert->x509 == nullptr ? nullptr : nameOf(cert->x509);
  if (name == nullptr) {
    ZRPKI_PUSH(version, kModCert, zrpki::kErrParameter, "Invalid certificate");
    return -1;
  }
  if (dn == nullptr) {
    ZRPKI_PUSH(version, kModCert, zrpki::kErrParameter, "NULL DN pointer");
    return -1;
  }
  return zrpki_dn_from_x509_name(version, name, dn);
}

int formattedName(int version, Zrpki_Cert* cert, NameOf nameOf, int format, char** text) {
  Zrpki_DN* dn = nullptr;
  if (nameObject(version, cert, nameOf, &dn) != 0) return -1;
  const int length = zrpki_dn_format(version, dn, format, text);
  zrpkiex_dn_release(version, dn);
  return length;
}

int validity(int version, Zrpki_Cert* cert, const ASN1_TIME* (*timeOf)(const X509*),
             Zrpki_Time* time) {
  if (nullCertGet(version, cert)) return -1;
  return zrpki_time_from_asn1(version, timeOf(cert->x509), time);
}

}  // namespace

extern "C" {

int zrpkiex_cert_get_version(int version, Zrpki_Cert* cert, int* value) {
  zrpki::Trace trace("zrpkiex_cert_get_version", kModCert, version, cert, value);
  *value = cert != nullptr && cert->x509 != nullptr
               ? static_cast<int>(mvopenssl_X509_get_version(cert->x509))
               : 0;
  return trace.ret(0);
}

int zrpkiex_cert_get_serial(int version, Zrpki_Cert* cert, char** text) {
  zrpki::Trace trace("zrpkiex_cert_get_serial", kModCert, version, cert, text);
  if (nullCertGet(version, cert)) return trace.ret(-1);
  return trace.ret(
      zrpki_asn1_integer_to_hex(version, mvopenssl_X509_get0_serialNumber(cert->x509), text));
}

int zrpkiex_cert_get_issuer(int version, Zrpki_Cert* cert, char** text) {
  zrpki::Trace trace("zrpkiex_cert_get_issuer", kModCert, version, cert, text);
  return trace.ret(nameText(version, cert, mvopenssl_X509_get_issuer_name, text));
}

int zrpkiex_cert_get_subject(int version, Zrpki_Cert* cert, char** text) {
  zrpki::Trace trace("zrpkiex_cert_get_subject", kModCert, version, cert, text);
  return trace.ret(nameText(version, cert, mvopenssl_X509_get_subject_name, text));
}

int zrpkiex_cert_get_issuer_ex(int version, Zrpki_Cert* cert, Zrpki_DN** dn) {
  zrpki::Trace trace("zrpkiex_cert_get_issuer_ex", kModCert, version, cert, dn);
  return trace.ret(nameObject(version, cert, mvopenssl_X509_get_issuer_name, dn));
}

int zrpkiex_cert_get_subject_ex(int version, Zrpki_Cert* cert, Zrpki_DN** dn) {
  zrpki::Trace trace("zrpkiex_cert_get_subject_ex", kModCert, version, cert, dn);
  return trace.ret(nameObject(version, cert, mvopenssl_X509_get_subject_name, dn));
}

int zrpkiex_cert_get_issuer_str(int version, Zrpki_Cert* cert, int format, char** text) {
  zrpki::Trace trace("zrpkiex_cert_get_issuer_str", kModCert, version, cert, format, text);
  return trace.ret(formattedName(version, cert, mvopenssl_X509_get_issuer_name, format, text));
}

int zrpkiex_cert_get_subject_str(int version, Zrpki_Cert* cert, int format, char** text) {
  zrpki::Trace trace("zrpkiex_cert_get_subject_str", kModCert, version, cert, format, text);
  return trace.ret(formattedName(version, cert, mvopenssl_X509_get_subject_name, format, text));
}

int zrpkiex_cert_get_subject_rdn(int version, Zrpki_Cert* cert, const char* type, char** value) {
  zrpki::Trace trace("zrpkiex_cert_get_subject_rdn", kModCert, version, cert, zrpki::Text{type},
                     value);
  if (cert == nullptr || cert->x509 == nullptr || type == nullptr) {
    ZRPKI_PUSH(version, kModCert, zrpki::kErrParameter, "null cert or type name");
    return trace.ret(-1);
  }
  char* subject = nullptr;
  if (zrpkiex_cert_get_subject(version, cert, &subject) < 0) return trace.ret(-1);
  int result = -1;
  char* cursor = subject;
  for (;;) {
    char* name = nullptr;
    char* found = nullptr;
    int length = 0;
    const int pair = zrpki_ldapdn_next_pair(version, &cursor, &name, &found, &length);
    if (pair < 0) break;
    if (pair == 2) {
      ZRPKI_PUSHF(version, kModCert, zrpki::kCertNotFound, "%s not found", type);
      break;
    }
    if (strcmp(name, type) != 0) continue;
    *value = static_cast<char*>(zrpki_mem_alloc(version, static_cast<size_t>(length) + 1));
    if (*value != nullptr) {
      memcpy(*value, found, static_cast<size_t>(length));
      (*value)[length] = '\0';
      result = length;
    }
    break;
  }
  zrpki_mem_free(version, subject);
  return trace.ret(result);
}

int zrpkiex_cert_get_notbefore(int version, Zrpki_Cert* cert, Zrpki_Time* time) {
  zrpki::Trace trace("zrpkiex_cert_get_notbefore", kModCert, version, cert, time);
  return trace.ret(validity(version, cert, mvopenssl_X509_get0_notBefore, time));
}

int zrpkiex_cert_get_notafter(int version, Zrpki_Cert* cert, Zrpki_Time* time) {
  zrpki::Trace trace("zrpkiex_cert_get_notafter", kModCert, version, cert, time);
  return trace.ret(validity(version, cert, mvopenssl_X509_get0_notAfter, time));
}

int zrpkiex_cert_get_pubkey(int version, Zrpki_Cert* cert, Zrpki_Key** key) {
  zrpki::Trace trace("zrpkiex_cert_get_pubkey", kModCert, version, cert, key);
  *key = nullptr;
  if (nullCertGet(version, cert)) return trace.ret(-1);
  EVP_PKEY* pkey = mvopenssl_X509_get_pubkey(cert->x509);
  if (pkey == nullptr) {
    ZRPKI_PUSH(version, kModCert, zrpki::kErrUnderlying, "extracting public key from certificate");
    return trace.ret(-1);
  }
  const int result = zrpki_key_from_evp_pkey(version, pkey, key);
  mvopenssl_EVP_PKEY_free(pkey);
  if (result != 0) *key = nullptr;
  return trace.ret(result);
}

int zrpkiex_cert_get_signature_algorithm(int version, Zrpki_Cert* cert, char** text) {
  zrpki::Trace trace("zrpkiex_cert_get_signature_algorithm", kModCert, version, cert, text);
  if (nullCertGet(version, cert)) return trace.ret(-1);
  const X509_ALGOR* algorithm = mvopenssl_X509_get0_tbs_sigalg(cert->x509);
  const ASN1_OBJECT* object = nullptr;
  if (algorithm != nullptr) mvopenssl_X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
  if (object == nullptr) {
    ZRPKI_PUSH(version, kModCert, zrpki::kErrUnderlying, "Null signature algorithm in certificate");
    return trace.ret(-1);
  }
  char name[100] = {};
  mvopenssl_i2t_ASN1_OBJECT(name, sizeof name, object);
  *text = zrpki_mem_strdup(version, name);
  if (*text == nullptr) {
    ZRPKI_PUSH(version, kModCert, zrpki::kErrMemory, "Allocating value");
    return trace.ret(-1);
  }
  return trace.ret(0);
}

int zrpkiex_cert_get_signature(int version, Zrpki_Cert* cert, char** text) {
  zrpki::Trace trace("zrpkiex_cert_get_signature", kModCert, version, cert, text);
  if (nullCertGet(version, cert)) return trace.ret(-1);
  const ASN1_BIT_STRING* signature = nullptr;
  mvopenssl_X509_get0_signature(&signature, nullptr, cert->x509);
  const unsigned char* data =
      signature == nullptr ? nullptr : mvopenssl_ASN1_STRING_get0_data(signature);
  const int length = signature == nullptr ? 0 : mvopenssl_ASN1_STRING_length(signature);
  if (data == nullptr || length <= 0) {
    ZRPKI_PUSH(version, kModCert, zrpki::kErrUnderlying, "Null signature data in certificate");
    return trace.ret(-1);
  }
  *text = zrpki::hexText(version, data, length);
  return trace.ret(*text == nullptr ? -1 : 0);
}

}  // extern "C"
