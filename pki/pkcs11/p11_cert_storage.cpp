// Certificates as token objects: their attribute sets, storing, searching
// (with the issuer compared as a name), reading back and deleting.
#include <cstring>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/pkcs11/p11_storage.h"
#include "pki/utils/utils.h"

using zrpki::kCryptoFailed;
using zrpki::kErrParameter;
using zrpki::kErrUnderlying;
using zrpki::kModPkcs11;

namespace {

enum CertParam : int { kId = 0x2000, kSubject = 0x4000, kIssuer = 0x8000, kSerial = 0x10000 };

// The serial's text kept and its hex digits encoded as an INTEGER's DER.
int setSerial(int version, Zrpki_PKCS11CertObjectAttributes* coa, const unsigned char* value,
              unsigned int length) {
  zrpki::p11ClearBytes(version, &coa->serialText);
  zrpki::p11ClearBytes(version, &coa->serialDer);
  if (value == nullptr) return 0;
  if (!zrpki::p11SetBytes(version, &coa->serialText, value, length)) return -1;
  if (length == 0) return 0;
  const size_t textLength = strnlen(reinterpret_cast<const char*>(value), length);
  char* text = static_cast<char*>(zrpki_mem_alloc(version, textLength + 1));
  if (text == nullptr) return -1;
  std::memcpy(text, value, textLength);
  text[textLength] = '\0';
  ASN1_INTEGER* integer = nullptr;
  int encoded = 0;
  if (zrpki_hex_to_asn1_integer(version, &integer, text) == 0) {
    encoded = mvopenssl_i2d_ASN1_INTEGER(integer, nullptr);
    if (encoded > 0) {
      coa->serialDer.bytes = static_cast<unsigned char*>(zrpki_mem_alloc(version, encoded));
      unsigned char* cursor = coa->serialDer.bytes;
      if (cursor == nullptr || mvopenssl_i2d_ASN1_INTEGER(integer, &cursor) != encoded) {
        zrpki::p11ClearBytes(version, &coa->serialDer);
        encoded = 0;
      } else {
        coa->serialDer.length = static_cast<uint32_t>(encoded);
      }
    }
  }
  mvopenssl_ASN1_INTEGER_free(integer);
  zrpki_mem_free(version, text);
  if (encoded <= 0) {
    ZRPKI_PUSH(version, kModPkcs11, kErrUnderlying, "Der output of serial number failed");
    return -1;
  }
  return 0;
}

// The certificate template's head: class, type, storage, ID, subject and,
// when stored, issuer; the serial number.
template <int N>
void certTemplate(zrpki::P11Template<N>& entries, Zrpki_PKCS11CertObjectAttributes* coa,
                  CK_OBJECT_CLASS* certClass, CK_CERTIFICATE_TYPE* certType, bool issuer) {
  entries.add(CKA_CLASS, certClass, sizeof *certClass);
  entries.add(CKA_CERTIFICATE_TYPE, certType, sizeof *certType);
  if (coa == nullptr) return;
  entries.addStorage(coa->storage);
  entries.addBytes(CKA_ID, coa->id);
  entries.addBytes(CKA_SUBJECT, coa->subjectDer);
  if (issuer) entries.addBytes(CKA_ISSUER, coa->issuerDer);
  entries.addBytes(CKA_SERIAL_NUMBER, coa->serialDer);
}

// The search's filter: the stored issuer equal to the set's as a name. Runs
// with the module-call lock already held.
bool sameIssuer(int version, Zrpki_P11Session* session, CK_OBJECT_HANDLE handle, void* context) {
  const auto* wanted = static_cast<const Zrpki_P11Bytes*>(context);
  unsigned char* issuer = nullptr;
  CK_ULONG length = 0;
  const CK_RV rv =
      zrpki::p11AttrRead(version, session, handle, CKA_ISSUER, &issuer, &length, false);
  if (rv != CKR_OK) {
    ZRPKI_PUSHF(version, kModPkcs11, kCryptoFailed,
                "Error extracting ISSUER attribute from certificate handle: %s",
                zrpki_p11_rv_name(rv));
    return false;
  }
  const bool same = zrpki_p11_koa_subject_cmp(version, issuer, static_cast<unsigned int>(length),
                                              wanted->bytes, wanted->length) == 0;
  zrpki_mem_free(version, issuer);
  return same;
}

// The serial's INTEGER content bytes as upper-case hex text.
bool setSerialFromDer(int version, Zrpki_PKCS11CertObjectAttributes* coa, const unsigned char* der,
                      CK_ULONG length) {
  if (length == 0) return setSerial(version, coa, nullptr, 0) == 0;
  const unsigned char* cursor = der;
  ASN1_INTEGER* integer = mvopenssl_d2i_ASN1_INTEGER(nullptr, &cursor, static_cast<long>(length));
  if (integer == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, kErrUnderlying,
               "converting serial number to ASN1 Integer failed");
    return false;
  }
  char* text = nullptr;
  const int textLength = zrpki_asn1_integer_to_hex(version, integer, &text);
  mvopenssl_ASN1_INTEGER_free(integer);
  const bool ok = textLength >= 0 && setSerial(version, coa, reinterpret_cast<unsigned char*>(text),
                                               static_cast<unsigned int>(textLength)) == 0;
  zrpki_mem_free(version, text);
  return ok;
}

bool buildCoa(int version, Zrpki_P11Session* session, CK_OBJECT_HANDLE handle,
              Zrpki_PKCS11CertObjectAttributes* coa) {
  if (!zrpki::p11ReadStorageFlags(version, session, handle, coa->storage, kCryptoFailed,
                                  "Error extracting %d attribute from PKCS#11 key: %s")) {
    return false;
  }
  unsigned char* value = nullptr;
  CK_ULONG length = 0;
  struct Step {
    CK_ATTRIBUTE_TYPE type;
    int32_t code;
    const char* failed;
  };
  static constexpr Step kSteps[] = {
      {CKA_LABEL, kCryptoFailed, "Error extracting LABEL attribute from PKCS#11 key: %s"},
      {CKA_ID, kCryptoFailed, "Error extracting ID attribute from PKCS#11 key: %s"},
      {CKA_SUBJECT, kCryptoFailed, "Error extracting SUBJECT attribute from PKCS#11 key: %s"},
      {CKA_ISSUER, kCryptoFailed, "Error extracting ISSUER attribute from PKCS#11 key: %s"},
      {CKA_SERIAL_NUMBER, kErrUnderlying,
       "Error extracting SERIAL NUMBER attribute from PKCS#11 key: %s"},
  };
  bool ok = true;
  for (const Step& step : kSteps) {
    if (!ok) break;
    ok = zrpki::p11ReadOrPush(version, session, handle, step.type, step.code, step.failed, &value,
                              &length);
    if (!ok) break;
    const auto size = static_cast<unsigned int>(length);
    switch (step.type) {
      case CKA_LABEL:
        ok = zrpkiex_p11_cert_object_attributes_set_params(version, coa, zrpki::kP11Label, value,
                                                           size) == 0;
        break;
      case CKA_ID:
        ok = zrpki::p11SetBytes(version, &coa->id, value, size);
        break;
      case CKA_SUBJECT:
        ok =
            zrpki::p11SetNameFromDer(version, &coa->subjectText, &coa->subjectDer, value, length,
                                     "Error occurred while converting subject from DER to Internal");
        break;
      case CKA_ISSUER:
        ok = zrpki::p11SetNameFromDer(version, &coa->issuerText, &coa->issuerDer, value, length,
                                      "Error occurred while converting issuer from DER to Internal");
        break;
      default:
        ok = setSerialFromDer(version, coa, value, length);
        break;
    }
    zrpki_mem_free(version, value);
    value = nullptr;
  }
  return ok;
}

}  // namespace

int zrpkiex_p11_cert_object_attributes_init(int version, Zrpki_PKCS11CertObjectAttributes** coa) {
  zrpki::Trace trace("zrpkiex_p11_cert_object_attributes_init", kModPkcs11, version, coa);
  if (zrpki::p11NullSet(version, coa, "p11_coa")) return trace.ret(-1);
  return trace.ret(zrpki::p11NewSet(version, coa));
}

int zrpkiex_p11_cert_object_attributes_release(int version, Zrpki_PKCS11CertObjectAttributes* coa) {
  zrpki::Trace trace("zrpkiex_p11_cert_object_attributes_release", kModPkcs11, version, coa);
  if (zrpki::p11NullSet(version, coa, "p11_coa")) return trace.ret(-1);
  return trace.ret(
      zrpki::p11FreeSet(version, coa,
                        {&coa->id, &coa->subjectText, &coa->subjectDer, &coa->issuerText,
                         &coa->issuerDer, &coa->serialText, &coa->serialDer}));
}

int zrpkiex_p11_cert_object_attributes_set_params(int version,
                                                  Zrpki_PKCS11CertObjectAttributes* coa, int param,
                                                  const unsigned char* value, unsigned int length) {
  zrpki::Trace trace("zrpkiex_p11_cert_object_attributes_set_params", kModPkcs11, version, coa,
                     param, value, length);
  if (zrpki::p11NullSet(version, coa, "p11_coa")) return trace.ret(-1);
  if (zrpki::p11IsStorageParam(param)) {
    return trace.ret(zrpki::p11SetStorage(version, coa->storage, param, value, length));
  }
  switch (param) {
    case kId:
      return trace.ret(zrpki::p11SetBytes(version, &coa->id, value, length) ? 0 : -1);
    case kSubject:
      return trace.ret(zrpki::p11SetName(version, kModPkcs11, &coa->subjectText, &coa->subjectDer,
                                         value, length));
    case kIssuer:
      return trace.ret(
          zrpki::p11SetName(version, kModPkcs11, &coa->issuerText, &coa->issuerDer, value, length));
    case kSerial:
      return trace.ret(setSerial(version, coa, value, length));
    default:
      return trace.ret(-1);
  }
}

int zrpkiex_p11_cert_object_attributes_get_params(int version,
                                                  Zrpki_PKCS11CertObjectAttributes* coa, int param,
                                                  unsigned char** value, unsigned int* length) {
  zrpki::Trace trace("zrpkiex_p11_cert_object_attributes_get_params", kModPkcs11, version, coa,
                     param, value, length);
  if (zrpki::p11NullSet(version, coa, "p11_coa")) return trace.ret(-1);
  if (zrpki::p11IsStorageParam(param)) {
    return trace.ret(zrpki::p11GetStorage(version, coa->storage, param, value, length));
  }
  const Zrpki_P11Bytes* field = param == kId        ? &coa->id
                                : param == kSubject ? &coa->subjectText
                                : param == kIssuer  ? &coa->issuerText
                                : param == kSerial  ? &coa->serialText
                                                    : nullptr;
  if (field == nullptr || value == nullptr || length == nullptr) return trace.ret(-1);
  return trace.ret(zrpki::p11CopyOut(version, *field, value, length) ? 0 : -1);
}

int zrpkiex_p11_token_store_cert(int version, Zrpki_P11Token* token,
                                 Zrpki_PKCS11CertObjectAttributes* coa, Zrpki_Cert* cert) {
  zrpki::Trace trace("zrpkiex_p11_token_store_cert", kModPkcs11, version, token, coa, cert);
  if (token == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, kErrParameter, "NULL value passed for token parameter");
    return trace.ret(-1);
  }
  Zrpki_P11Session* session = zrpki_p11_session_acquire(version, token);
  if (session == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, "failed to get PKCS#11 session");
    return trace.ret(-1);
  }
  int result = -1;
  unsigned char* der = nullptr;
  int derLength = -1;
  if (cert == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, kErrParameter, "bad certificate");
  } else if ((derLength = zrpkiex_cert_to_der_buf(version, cert, &der)) <= 0) {
    ZRPKI_PUSH(version, kModPkcs11, kErrUnderlying, "Certificate to DER buf failed");
  } else {
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE certType = CKC_X_509;
    zrpki::P11Template<14> entries;
    certTemplate(entries, coa, &certClass, &certType, true);
    entries.add(CKA_VALUE, der, static_cast<CK_ULONG>(derLength));
    if (zrpki::p11CreateObject(version, session, entries.entries, entries.size(), nullptr, __FILE__,
                               __LINE__)) {
      result = 0;
    }
  }
  zrpki_mem_free(version, der);
  zrpki_p11_session_release(version, session);
  return trace.ret(result);
}

int zrpkiex_p11_token_search_certs(int version, Zrpki_P11Token* token,
                                   Zrpki_PKCS11CertObjectAttributes* filter,
                                   Zrpki_PKCS11CertSearchResults** results, int* count) {
  zrpki::Trace trace("zrpkiex_p11_token_search_certs", kModPkcs11, version, token, filter, results,
                     zrpki::IntOut{count});
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE certType = CKC_X_509;
  zrpki::P11Template<14> entries;
  certTemplate(entries, filter, &certClass, &certType, false);
  const bool byIssuer = filter != nullptr && filter->issuerDer.length != 0;
  Zrpki_P11SearchResults* found = nullptr;
  const int result = zrpki::p11Search(
      version, token, entries.entries, entries.size(), results != nullptr ? &found : nullptr, count,
      byIssuer ? sameIssuer : nullptr, byIssuer ? &filter->issuerDer : nullptr, __FILE_NAME__);
  if (results != nullptr) *results = static_cast<Zrpki_PKCS11CertSearchResults*>(found);
  return trace.ret(result);
}

int zrpkiex_p11_cert_search_results_get_cert(int version, Zrpki_PKCS11CertSearchResults* results,
                                             int index, Zrpki_Cert** cert,
                                             Zrpki_PKCS11CertObjectAttributes** coa) {
  zrpki::Trace trace("zrpkiex_p11_cert_search_results_get_cert", kModPkcs11, version, results,
                     index, cert, coa);
  if (results == nullptr || cert == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, kErrParameter, "p11_csr/p11_cert should not be NULL");
    return trace.ret(-1);
  }
  *cert = nullptr;
  if (coa != nullptr) *coa = nullptr;
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  Zrpki_P11Session* session =
      zrpki::p11EntrySession(version, results, index, &handle, __FILE_NAME__);
  if (session == nullptr) return trace.ret(-1);
  unsigned char* der = nullptr;
  CK_ULONG length = 0;
  Zrpki_Cert* made = nullptr;
  Zrpki_PKCS11CertObjectAttributes* madeCoa = nullptr;
  bool ok = zrpki::p11ReadOrPush(version, session, handle, CKA_VALUE, kErrUnderlying,
                                 "Error extracting CKA_VALUE attribute from PKCS#11 key: %s", &der,
                                 &length);
  if (ok && (length > INT32_MAX ||
             zrpkiex_der_buf_to_cert(version, der, static_cast<int>(length), &made) != 0)) {
    ZRPKI_PUSHF(version, kModPkcs11, kErrUnderlying,
                "Error converting DER buffer to Certificate: %s", zrpki_p11_rv_name(CKR_OK));
    made = nullptr;
    ok = false;
  }
  if (ok && coa != nullptr &&
      zrpkiex_p11_get_coa_from_object_handle(version, session, handle, &madeCoa) != 0) {
    ZRPKI_PUSH(version, kModPkcs11, kErrUnderlying,
               "failed to get CertObjectAttributes from PKCS#11 session");
    ok = false;
  }
  zrpki_mem_free(version, der);
  zrpki_p11_session_release(version, session);
  if (!ok) {
    zrpkiex_cert_release(version, made);
    return trace.ret(-1);
  }
  *cert = made;
  if (coa != nullptr) *coa = madeCoa;
  return trace.ret(0);
}

int zrpkiex_p11_cert_search_results_delete_cert(int version, Zrpki_PKCS11CertSearchResults* results,
                                                int index) {
  zrpki::Trace trace("zrpkiex_p11_cert_search_results_delete_cert", kModPkcs11, version, results,
                     index);
  return trace.ret(
      zrpki::p11DeleteEntry(version, results, index, "p11_csr should not be NULL", __FILE_NAME__));
}

int zrpkiex_p11_cert_search_results_release(int version, Zrpki_PKCS11CertSearchResults* results) {
  zrpki::Trace trace("zrpkiex_p11_cert_search_results_release", kModPkcs11, version, results);
  return trace.ret(zrpki::p11ReleaseResults(version, results));
}

int zrpkiex_p11_get_coa_from_object_handle(int version, Zrpki_P11Session* session,
                                           CK_OBJECT_HANDLE handle,
                                           Zrpki_PKCS11CertObjectAttributes** coa) {
  zrpki::Trace trace("zrpkiex_p11_get_coa_from_object_handle", kModPkcs11, version, session, handle,
                     coa);
  if (session == nullptr || coa == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, kErrParameter, "session/p11_koa should not be NULL");
    return trace.ret(-1);
  }
  *coa = nullptr;
  Zrpki_PKCS11CertObjectAttributes* made = nullptr;
  if (zrpkiex_p11_cert_object_attributes_init(version, &made) != 0) {
    ZRPKI_PUSH(version, kModPkcs11, kErrUnderlying, "Initialization of p11_koa failed");
    return trace.ret(-1);
  }
  if (!buildCoa(version, session, handle, made)) {
    zrpkiex_p11_cert_object_attributes_release(version, made);
    return trace.ret(-1);
  }
  *coa = made;
  return trace.ret(0);
}

int zrpki_p11_koa_subject_cmp(int version, const unsigned char* a, unsigned int a_length,
                              const unsigned char* b, unsigned int b_length) {
  zrpki::Trace trace("zrpki_p11_koa_subject_cmp", kModPkcs11, version, a, a_length, b, b_length);
  if (b == nullptr || b_length == 0) return trace.ret(a == nullptr || a_length == 0 ? 0 : -1);
  if (a == nullptr || a_length == 0) return trace.ret(-1);
  const unsigned char* cursor = a;
  X509_NAME* first = mvopenssl_d2i_X509_NAME(nullptr, &cursor, a_length);
  cursor = b;
  X509_NAME* second =
      first != nullptr ? mvopenssl_d2i_X509_NAME(nullptr, &cursor, b_length) : nullptr;
  int result = -2;
  if (second == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, kErrUnderlying,
               "Error occurred while converting subject from DER to Internal");
  } else {
    result = mvopenssl_X509_NAME_cmp(first, second);
  }
  mvopenssl_X509_NAME_free(first);
  mvopenssl_X509_NAME_free(second);
  return trace.ret(result);
}
