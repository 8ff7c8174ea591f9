// CMC request messages: the request bodies (revocation, CRL and
// certificate retrieval, enrolment with key archival, key recovery), their
// PKCS#7 wrapping and the HTTP request that carries them.
#include <cstdio>
#include <cstring>

#include "crypto_thunks.h"
#include "pki/cert/cert.h"
#include "pki/cmc/cmc.h"
#include "pki/crypto/key.h"
#include "pki/time_values.h"
#include "pki/utils/utils.h"

namespace {

using zrpki::kCmcHeaderRoom;

constexpr int kRsaPkcs1Padding = 2;

OPENSSL_STACK* stackOf(void* list) { return static_cast<OPENSSL_STACK*>(list); }

// Appends a made part to a list of the body, which then owns it; a part
// that cannot be appended is freed with `release`.
template <typename T>
bool append(void* list, T* part, void (*release)(T*)) {
  if (part == nullptr) return false;
  if (mvopenssl_OPENSSL_sk_push(stackOf(list), part) > 0) return true;
  release(part);
  return false;
}

bool appendControl(PKIData* data, TaggedAttribute* control) {
  return append(data->controlSequence, control, mvopenssl_TaggedAttribute_free);
}

// Wipes the values of the body's controls (a shared secret travels in one).
void wipeControls(PKIData* data) {
  auto* controls = stackOf(data->controlSequence);
  for (int i = 0; i < mvopenssl_OPENSSL_sk_num(controls); ++i) {
    auto* control = static_cast<TaggedAttribute*>(mvopenssl_OPENSSL_sk_value(controls, i));
    auto* values = stackOf(control->attrValues);
    for (int v = 0; v < mvopenssl_OPENSSL_sk_num(values); ++v) {
      auto* value = static_cast<ASN1_TYPE*>(mvopenssl_OPENSSL_sk_value(values, v));
      if (value->type == V_ASN1_OCTET_STRING && value->value.octet_string->data != nullptr) {
        mvopenssl_OPENSSL_cleanse(value->value.octet_string->data,
                                  static_cast<size_t>(value->value.octet_string->length));
      }
    }
  }
}

void freeBody(int version, PKIData* data, bool secret) {
  if (data != nullptr && secret) wipeControls(data);
  zrpki_cmc_pkidata_free(version, data);
}

// A string member of `type` holding `length` bytes; null when it fails.
ASN1_STRING* stringOf(int type, const void* bytes, int length) {
  ASN1_STRING* string = mvopenssl_ASN1_STRING_type_new(type);
  if (string != nullptr && mvopenssl_ASN1_STRING_set(string, bytes, length) != 1) {
    mvopenssl_ASN1_STRING_free(string);
    return nullptr;
  }
  return string;
}

ASN1_GENERALIZEDTIME* generalizedTime(const Zrpki_Time* time) {
  char text[32] = {};
  if (zrpki_time_to_gentime(time, text) <= 0) return nullptr;
  return stringOf(V_ASN1_GENERALIZEDTIME, text, static_cast<int>(std::strlen(text)));
}

// A body of one control of `nid` whose value is `value`'s encoding, when
// the value was `built`: 0 with the body in `*data`, or -1.
template <typename T>
int controlBody(int version, bool built, int (*encoder)(const T*, unsigned char**), const T* value,
                int nid, long body_part, bool secret, PKIData** data) {
  const int length = built ? encoder(value, nullptr) : -1;
  auto* der = length > 0 ? static_cast<unsigned char*>(zrpki_mem_alloc(version, length)) : nullptr;
  unsigned char* cursor = der;
  PKIData* made = nullptr;
  TaggedAttribute* control = nullptr;
  bool added = der != nullptr && encoder(value, &cursor) == length &&
               zrpki_cmc_pkidata_create(version, &made) == 0 &&
               zrpki_cmc_attr_create(version, &control) == 0;
  if (added && zrpki_cmc_attr_add_der(version, control, nid, body_part, der, length,
                                      made->controlSequence) != 0) {
    zrpki_cmc_attr_free(version, control);
    added = false;
  }
  if (secret) {
    zrpki::wipeAndFree(version, der, length > 0 ? length : 0);
  } else {
    zrpki_mem_free(version, der);
  }
  if (!added) {
    freeBody(version, made, secret);
    return -1;
  }
  *data = made;
  return 0;
}

// The HTTP request for a body of `length` bytes that `write` puts at the
// given place: header and body in one buffer; its length, or -1.
template <typename Writer>
int message(int version, const char* url, bool pkcs10, int length, unsigned char** out,
            Writer write) {
  *out = nullptr;
  if (length <= 0) return -1;
  auto* buffer = static_cast<unsigned char*>(
      zrpki_mem_alloc(version, static_cast<size_t>(length) + kCmcHeaderRoom));
  if (buffer == nullptr) return -1;
  const int header =
      zrpki_cmc_http_header(version, url, pkcs10 ? 1 : 0, length, reinterpret_cast<char*>(buffer));
  unsigned char* body = buffer + (header > 0 ? header : 0);
  if (header <= 0 || write(&body) != length) {
    zrpki_mem_free(version, buffer);
    return -1;
  }
  *out = buffer;
  return header + length;
}

// Wraps the body as a data message (`key` or `signer` null) or as signed
// data and makes the HTTP request of it. The body is freed.
int wrapped(int version, const char* url, PKIData* data, bool secret, Zrpki_Key* key,
            Zrpki_Cert* signer, bool sign, unsigned char** out) {
  *out = nullptr;
  unsigned char* der = nullptr;
  const int length = data != nullptr ? zrpki_cmc_pkidata_to_der(version, data, &der) : -1;
  freeBody(version, data, secret);
  if (length <= 0) return -1;
  Zrpki_Pkcs7* p7 = nullptr;
  const int made = sign ? zrpki_p7_create_signed(version, &p7, der, length, key, signer)
                        : zrpki_p7_create_data(version, &p7, der, length);
  if (secret) {
    zrpki::wipeAndFree(version, der, length);
  } else {
    zrpki_mem_free(version, der);
  }
  if (made != 0) return -1;
  const int result =
      message(version, url, false, zrpkiex_p7_der_size(version, p7), out,
              [&](unsigned char** at) { return zrpkiex_p7_to_der_buf(version, p7, at); });
  if (secret && !sign && p7->message->d.data != nullptr) {
    mvopenssl_OPENSSL_cleanse(p7->message->d.data->data,
                              static_cast<size_t>(p7->message->d.data->length));
  }
  zrpkiex_p7_release(version, p7);
  return result;
}

// The DER of a body that `make` builds, in a new buffer: its length, or -1.
template <typename Make>
int bodyDer(int version, unsigned char** der, Make make) {
  *der = nullptr;
  PKIData* data = nullptr;
  if (make(&data) != 0) return -1;
  const int length = zrpki_cmc_pkidata_to_der(version, data, der);
  zrpki_cmc_pkidata_free(version, data);
  return length;
}

// A fresh triple-DES session key wrapped for the certificate's key in a
// dataReturn control of the body: the session key, or null.
Zrpki_Key* addDataReturn(int version, PKIData* data, Zrpki_Cert* ca_cert) {
  Zrpki_KeyGen* generator = nullptr;
  Zrpki_Key* session = nullptr;
  Zrpki_Key* authority = nullptr;
  unsigned char* wrappedKey = nullptr;
  int length = -1;
  if (zrpkiex_create_keygen(version, &generator) == 0 &&
      zrpkiex_keygen_create_des3_key(version, generator, &session) == 0 &&
      zrpkiex_cert_get_pubkey(version, ca_cert, &authority) == 0) {
    length = zrpkiex_rsa_key_wrap(version, authority, kRsaPkcs1Padding, session, &wrappedKey);
  }
  TaggedAttribute* control = nullptr;
  const bool added = length > 0 &&
                     zrpki_cmc_attr_data_return(version, wrappedKey, length, &control) == 0 &&
                     appendControl(data, control);
  zrpki_mem_free(version, wrappedKey);
  zrpkiex_key_release(version, authority);
  zrpkiex_keygen_release(version, generator);
  if (!added) {
    zrpkiex_key_release(version, session);
    return nullptr;
  }
  return session;
}

}  // namespace

extern "C" {

const char* zrpki_cmc_url_path(int /*version*/, const char* url) {
  const char* scheme = std::strstr(url, "://");
  const char* path = std::strchr(scheme != nullptr ? scheme + 3 : url, '/');
  return path != nullptr ? path : "/";
}

int zrpki_cmc_http_header(int version, const char* url, int pkcs10, int length, char* text) {
  if (url == nullptr) return -1;
  // A blank or control character would end the request line or start a
  // header of its own.
  for (const char* c = url; *c != '\0'; ++c) {
    if (static_cast<unsigned char>(*c) <= 0x20 || *c == 0x7F) return -1;
  }
  const char* scheme = std::strstr(url, "://");
  const char* host = scheme != nullptr ? scheme + 3 : url;
  const char* path = zrpki_cmc_url_path(version, url);
  const char* hostEnd = host + std::strcspn(host, "/?#");
  // Credentials before an "@" are no part of the host.
  for (const char* c = host; c < hostEnd; ++c) {
    if (*c == '@') host = c + 1;
  }
  const char* accept = pkcs10 != 0 ? "application/pkcs7-mime; smime-type=certs-only"
                                   : "application/pkcs7-mime; smime-type=CMC-request";
  const char* type =
      pkcs10 != 0 ? "application/pkcs10" : "application/pkcs7-mime; smime-type=CMC-request";
  const int written = std::snprintf(
      text, kCmcHeaderRoom,
      "POST %s HTTP/1.1\r\nHost: %.*s\r\nAccept: %s\r\nUser-Agent: ZRPKI\r\nContent-Type: "
      "%s\r\nContent-Encoding: binary\r\nContent-Length: %d\r\nConnection: Close\r\n\r\n",
      path, static_cast<int>(hostEnd - host), host, accept, type, length);
  return written > 0 && written < kCmcHeaderRoom ? written : -1;
}

int zrpki_cmc_build_simple_enroll(int version, const char* url, Zrpki_Pkcs10* request,
                                  unsigned char** out) {
  *out = nullptr;
  if (request == nullptr) return -1;
  return message(version, url, true, zrpkiex_p10_der_size(version, request), out,
                 [&](unsigned char** at) { return zrpkiex_p10_to_der_buf(version, request, at); });
}

int zrpki_cmc_build_enroll_request(int version, const char* url, Zrpki_Pkcs10* request,
                                   long transaction_id, Zrpki_Key* key, Zrpki_Cert* ca_cert,
                                   unsigned char** out) {
  *out = nullptr;
  PKIData* data = nullptr;
  if (zrpki_cmc_pkidata_create(version, &data) != 0) return -1;
  TaggedRequest* tcr = nullptr;
  TaggedAttribute* archival = nullptr;
  TaggedAttribute* transaction = nullptr;
  bool built =
      zrpki_cmc_tagged_request_from_p10(version, request, zrpki::kBodyPartRequest, &tcr) == 0 &&
      append(data->reqSequence, tcr, mvopenssl_TaggedRequest_free) &&
      zrpki_cmc_attr_key_archival(version, zrpki::kBodyPartArchival, zrpki::kBodyPartRequest,
                                  zrpki::kBodyPartKeyContent, &archival) == 0 &&
      appendControl(data, archival) &&
      zrpki_cmc_attr_transaction_id(version, transaction_id, &transaction) == 0 &&
      appendControl(data, transaction);
  // The second round archives the key: a part that cannot be added fails
  // the request rather than leaving the key unarchived.
  if (built && key != nullptr && ca_cert != nullptr) {
    Zrpki_Key* session = addDataReturn(version, data, ca_cert);
    TaggedContentInfo* content = nullptr;
    built =
        session != nullptr &&
        zrpki_cmc_tci_from_key(version, key, zrpki::kBodyPartKeyContent, session, &content) == 0 &&
        append(data->cmsSequence, content, mvopenssl_TaggedContentInfo_free);
    zrpkiex_key_release(version, session);
  }
  if (!built) {
    zrpki_cmc_pkidata_free(version, data);
    return -1;
  }
  return wrapped(version, url, data, false, nullptr, nullptr, false, out);
}

int zrpki_cmc_build_recovery_request(int version, const char* url, long transaction_id,
                                     Zrpki_Cert* signer, Zrpki_Key* signer_key, Zrpki_Cert* cert,
                                     Zrpki_Cert* ca_cert, Zrpki_Key** session,
                                     unsigned char** out) {
  *out = nullptr;
  if (session != nullptr) *session = nullptr;
  PKIData* data = nullptr;
  if (zrpki_cmc_pkidata_create(version, &data) != 0) return -1;
  Zrpki_Key* recovered = nullptr;
  TaggedAttribute* recoverReq = nullptr;
  TaggedAttribute* transaction = nullptr;
  const bool built = cert != nullptr && zrpkiex_cert_get_pubkey(version, cert, &recovered) == 0 &&
                     zrpki_cmc_attr_key_recover_req(version, zrpki::kBodyPartRecoverReq, recovered,
                                                    &recoverReq) == 0 &&
                     appendControl(data, recoverReq) &&
                     zrpki_cmc_attr_transaction_id(version, transaction_id, &transaction) == 0 &&
                     appendControl(data, transaction);
  zrpkiex_key_release(version, recovered);
  if (!built) {
    zrpki_cmc_pkidata_free(version, data);
    return -1;
  }
  // Without the session key the request goes without its dataReturn.
  Zrpki_Key* made = ca_cert != nullptr ? addDataReturn(version, data, ca_cert) : nullptr;
  const int length = wrapped(version, url, data, false, signer_key, signer, true, out);
  if (length < 0 || session == nullptr) {
    zrpkiex_key_release(version, made);
  } else {
    *session = made;
  }
  return length;
}

int zrpki_cmc_pkidata_revoke(int version, const char* issuer, const char* serial,
                             const unsigned char* secret, int secret_length, int reason,
                             const Zrpki_Time* invalidity, const char* comment, long body_part,
                             PKIData** data) {
  *data = nullptr;
  if (issuer == nullptr || serial == nullptr) return -1;
  RevRequest* value = mvopenssl_RevRequest_new();
  BIGNUM* number = nullptr;
  Zrpki_Time now{};
  X509_NAME* name = nullptr;
  const bool withSecret = secret != nullptr && secret_length > 0;
  bool built = value != nullptr && mvopenssl_BN_hex2bn(&number, serial) > 0 &&
               mvopenssl_BN_to_ASN1_INTEGER(number, value->serialNumber) != nullptr &&
               zrpki_cert_str_to_name(version, issuer, &name) == 0 &&
               mvopenssl_ASN1_ENUMERATED_set(value->reason, reason) == 1 &&
               (invalidity != nullptr || zrpki_time_now(&now) == 0) &&
               (value->invalidityDate =
                    generalizedTime(invalidity != nullptr ? invalidity : &now)) != nullptr;
  mvopenssl_BN_free(number);
  if (built) {
    mvopenssl_X509_NAME_free(value->issuerName);
    value->issuerName = name;
    name = nullptr;
  }
  if (built && withSecret) {
    built = (value->sharedSecret = stringOf(V_ASN1_OCTET_STRING, secret, secret_length)) != nullptr;
  }
  if (built && comment != nullptr) {
    built = (value->comment = stringOf(V_ASN1_UTF8STRING, comment,
                                       static_cast<int>(std::strlen(comment)))) != nullptr;
  }
  const int result = controlBody(version, built, mvopenssl_i2d_RevRequest, value,
                                 zrpki::kNidCmcRevokeRequest, body_part, withSecret, data);
  mvopenssl_X509_NAME_free(name);
  if (value != nullptr && value->sharedSecret != nullptr) {
    mvopenssl_OPENSSL_cleanse(value->sharedSecret->data,
                              static_cast<size_t>(value->sharedSecret->length));
  }
  mvopenssl_RevRequest_free(value);
  return result;
}

int zrpki_cmc_revoke_der(int version, const char* issuer, const char* serial,
                         const unsigned char* secret, int secret_length, int reason,
                         const Zrpki_Time* invalidity, const char* comment, long body_part,
                         unsigned char** der) {
  return bodyDer(version, der, [&](PKIData** data) {
    return zrpki_cmc_pkidata_revoke(version, issuer, serial, secret, secret_length, reason,
                                    invalidity, comment, body_part, data);
  });
}

int zrpki_cmc_build_revoke_request(int version, const char* url, const char* issuer,
                                   const char* serial, const unsigned char* secret,
                                   int secret_length, int reason, const Zrpki_Time* invalidity,
                                   const char* comment, Zrpki_Key* key, Zrpki_Cert* signer,
                                   long body_part, unsigned char** out) {
  *out = nullptr;
  const bool withSecret = secret != nullptr && secret_length > 0;
  // A shared secret authenticates a data message; otherwise it is signed.
  if (!withSecret && (key == nullptr || signer == nullptr)) return -1;
  PKIData* data = nullptr;
  if (zrpki_cmc_pkidata_revoke(version, issuer, serial, secret, secret_length, reason, invalidity,
                               comment, body_part, &data) != 0) {
    return -1;
  }
  return wrapped(version, url, data, withSecret, key, signer, !withSecret, out);
}

// cRLName and reasons stay absent: no name, and all reasons.
int zrpki_cmc_pkidata_getcrl(int version, const char* issuer, const Zrpki_Time* time,
                             long body_part, PKIData** data) {
  *data = nullptr;
  if (issuer == nullptr) return -1;
  GetCRL* value = mvopenssl_GetCRL_new();
  X509_NAME* name = nullptr;
  bool built = value != nullptr && zrpki_cert_str_to_name(version, issuer, &name) == 0;
  if (built) {
    mvopenssl_X509_NAME_free(value->issuerName);
    value->issuerName = name;
  }
  if (built && time != nullptr) built = (value->time = generalizedTime(time)) != nullptr;
  const int result = controlBody(version, built, mvopenssl_i2d_GetCRL, value, zrpki::kNidCmcGetCrl,
                                 body_part, false, data);
  mvopenssl_GetCRL_free(value);
  return result;
}

int zrpki_cmc_getcrl_der(int version, const char* issuer, const Zrpki_Time* time, long body_part,
                         unsigned char** der) {
  return bodyDer(version, der, [&](PKIData** data) {
    return zrpki_cmc_pkidata_getcrl(version, issuer, time, body_part, data);
  });
}

int zrpki_cmc_build_getcrl_request(int version, const char* url, const char* issuer,
                                   const Zrpki_Time* time, Zrpki_Key* key, Zrpki_Cert* signer,
                                   long body_part, unsigned char** out) {
  *out = nullptr;
  PKIData* data = nullptr;
  if (zrpki_cmc_pkidata_getcrl(version, issuer, time, body_part, &data) != 0) return -1;
  return wrapped(version, url, data, false, key, signer, true, out);
}

// The issuer as a directoryName general name.
int zrpki_cmc_pkidata_getcert(int version, const char* issuer, const char* serial, long body_part,
                              PKIData** data) {
  *data = nullptr;
  if (issuer == nullptr || serial == nullptr) return -1;
  GetCert* value = mvopenssl_GetCert_new();
  X509_NAME* name = nullptr;
  bool built = value != nullptr && zrpki_cert_str_to_name(version, issuer, &name) == 0 &&
               zrpki_hex_to_asn1_integer(version, &value->serialNumber, serial) == 0;
  if (built) {
    value->issuerName->type = GEN_DIRNAME;
    value->issuerName->d.directoryName = name;
    name = nullptr;
  }
  mvopenssl_X509_NAME_free(name);
  const int result = controlBody(version, built, mvopenssl_i2d_GetCert, value,
                                 zrpki::kNidCmcGetCert, body_part, false, data);
  mvopenssl_GetCert_free(value);
  return result;
}

int zrpki_cmc_getcert_der(int version, const char* issuer, const char* serial, long body_part,
                          unsigned char** der) {
  return bodyDer(version, der, [&](PKIData** data) {
    return zrpki_cmc_pkidata_getcert(version, issuer, serial, body_part, data);
  });
}

int zrpki_cmc_build_getcert_request(int version, const char* url, const char* issuer,
                                    const char* serial, Zrpki_Key* key, Zrpki_Cert* signer,
                                    long body_part, unsigned char** out) {
  *out = nullptr;
  PKIData* data = nullptr;
  if (zrpki_cmc_pkidata_getcert(version, issuer, serial, body_part, &data) != 0) return -1;
  return wrapped(version, url, data, false, key, signer, true, out);
}

}  // extern "C"
