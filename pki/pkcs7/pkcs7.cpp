// PKCS#7 messages: DER in and out, certificates-only containers, data and
// signed-data messages over bytes and their content, checked against the
// signatures.
#include "pki/pkcs7/pkcs7.h"

#include <cstring>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/cert/cert.h"
#include "pki/certdb/certdb.h"
#include "pki/crypto/der.h"
#include "pki/crypto/key.h"

namespace {

using zrpki::kModPkcs7;

int fail(int version, int code, const char* message) {
  ZRPKI_PUSH(version, kModPkcs7, code, message);
  return -1;
}

d2i_of_void* messageDecoder() { return reinterpret_cast<d2i_of_void*>(mvopenssl_d2i_PKCS7); }
i2d_of_void* messageEncoder() { return reinterpret_cast<i2d_of_void*>(mvopenssl_i2d_PKCS7); }

int typeOf(const PKCS7* message) { return mvopenssl_OBJ_obj2nid(message->type); }

// An object over `message`, which it takes over (freed on failure).
int adopt(int version, PKCS7* message, Zrpki_Pkcs7** p7) {
  auto* made = static_cast<Zrpki_Pkcs7*>(zrpki_mem_alloc(version, sizeof(Zrpki_Pkcs7)));
  if (made == nullptr) {
    mvopenssl_PKCS7_free(message);
    return -1;
  }
  made->references = 1;
  made->message = message;
  *p7 = made;
  return 0;
}

// A signed-data message's list, with the entries of the list readers.
template <typename List>
int signedList(int version, Zrpki_Pkcs7* p7, List** list, const char* nullOut,
               List* PKCS7_SIGNED::*member) {
  if (p7 == nullptr || p7->message == nullptr)
    return fail(version, zrpki::kErrParameter, "NULL p7");
  if (list == nullptr) return fail(version, zrpki::kErrParameter, nullOut);
  if (typeOf(p7->message) != NID_pkcs7_signed || p7->message->d.sign == nullptr)
    return fail(version, zrpki::kP7NotSigned, "must be signed data type");
  *list = p7->message->d.sign->*member;
  return 0;
}

// A copy of a data message's octets: the length, or -1 (also for data
// without its octet string).
int copyData(int version, const PKCS7* data, unsigned char** out) {
  if (data == nullptr || typeOf(data) != NID_pkcs7_data || data->d.data == nullptr) return -1;
  const int length = mvopenssl_ASN1_STRING_length(data->d.data);
  auto* copy = static_cast<unsigned char*>(zrpki_mem_alloc(version, length > 0 ? length : 1));
  if (copy == nullptr) return -1;
  if (length > 0) std::memcpy(copy, mvopenssl_ASN1_STRING_get0_data(data->d.data), length);
  *out = copy;
  return length;
}

// Reads the content stream to its end (feeding the digests), then checks
// every signer's signature with its certificate from the message.
bool signaturesHold(PKCS7* message) {
  auto* signers = reinterpret_cast<OPENSSL_STACK*>(mvopenssl_PKCS7_get_signer_info(message));
  if (signers == nullptr) return false;
  BIO* content = mvopenssl_PKCS7_dataInit(message, nullptr);
  if (content == nullptr) return false;
  unsigned char chunk[4096];
  while (mvopenssl_BIO_read(content, chunk, sizeof chunk) > 0) {
  }
  bool valid = true;
  const int count = mvopenssl_OPENSSL_sk_num(signers);
  for (int i = 0; valid && i < count; ++i) {
    auto* signer = static_cast<PKCS7_SIGNER_INFO*>(mvopenssl_OPENSSL_sk_value(signers, i));
    X509* certificate =
        signer == nullptr ? nullptr : mvopenssl_PKCS7_cert_from_signer_info(message, signer);
    valid = certificate != nullptr &&
            mvopenssl_PKCS7_signatureVerify(content, message, signer, certificate) > 0;
  }
  mvopenssl_BIO_free_all(content);
  mvopenssl_ERR_clear_error();
  return valid;
}

}  // namespace

extern "C" {

int zrpki_p7_from_pkcs7(int version, PKCS7* message, Zrpki_Pkcs7** p7) {
  *p7 = nullptr;
  PKCS7* copy = message == nullptr ? nullptr : mvopenssl_PKCS7_dup(message);
  if (copy == nullptr) return -1;
  return adopt(version, copy, p7);
}

int zrpki_p7_to_pkcs7(int, Zrpki_Pkcs7* p7, PKCS7** message) {
  if (p7 == nullptr || p7->message == nullptr || message == nullptr) return -1;
  *message = mvopenssl_PKCS7_dup(p7->message);
  return *message == nullptr ? -1 : 0;
}

int zrpki_p7_create_data(int version, Zrpki_Pkcs7** p7, const unsigned char* data, int length) {
  if (p7 == nullptr) return fail(version, zrpki::kErrParameter, "NULL p7");
  *p7 = nullptr;
  PKCS7* message = mvopenssl_PKCS7_new();
  if (message == nullptr || mvopenssl_PKCS7_set_type(message, NID_pkcs7_data) != 1 ||
      mvopenssl_ASN1_STRING_set(message->d.data, data, length) != 1) {
    mvopenssl_PKCS7_free(message);
    return -1;
  }
  return adopt(version, message, p7);
}

int zrpki_p7_create_signed(int version, Zrpki_Pkcs7** p7, const unsigned char* data, int length,
                           Zrpki_Key* key, Zrpki_Cert* signer) {
  if (p7 == nullptr) return fail(version, zrpki::kErrParameter, "NULL p7");
  *p7 = nullptr;
  BIO* in = mvopenssl_BIO_new_mem_buf(data, length);
  EVP_PKEY* pkey = nullptr;
  X509* certificate = nullptr;
  PKCS7* message = nullptr;
  if (in != nullptr && zrpki_key_get_evp_pkey(version, key, &pkey) == 0 &&
      zrpki_cert_get_x509(version, signer, &certificate) == 0) {
    message = mvopenssl_PKCS7_sign(certificate, pkey, nullptr, in,
                                   PKCS7_BINARY | PKCS7_NOATTR | PKCS7_NOSMIMECAP);
  }
  mvopenssl_BIO_free(in);
  mvopenssl_EVP_PKEY_free(pkey);
  mvopenssl_X509_free(certificate);
  if (message == nullptr) return -1;
  return adopt(version, message, p7);
}

int zrpki_p7_is_signed(Zrpki_Pkcs7* p7) { return typeOf(p7->message) == NID_pkcs7_signed ? 1 : 0; }

int zrpki_p7_signed_set_certs(int version, Zrpki_Pkcs7* p7, STACK_OF(X509) * certificates) {
  if (p7 == nullptr || p7->message == nullptr)
    return fail(version, zrpki::kErrParameter, "NULL p7");
  if (typeOf(p7->message) != NID_pkcs7_signed || p7->message->d.sign == nullptr)
    return fail(version, zrpki::kP7NotSigned, "must be signed data type");
  OPENSSL_STACK* copy = mvopenssl_OPENSSL_sk_dup(reinterpret_cast<OPENSSL_STACK*>(certificates));
  if (copy == nullptr) return -1;
  p7->message->d.sign->cert = reinterpret_cast<STACK_OF(X509)*>(copy);
  return 0;
}

int zrpki_p7_signed_get_certs(int version, Zrpki_Pkcs7* p7, STACK_OF(X509) * *certificates) {
  return signedList(version, p7, certificates, "NULL cert bag", &PKCS7_SIGNED::cert);
}

int zrpki_p7_signed_get_crls(int version, Zrpki_Pkcs7* p7, STACK_OF(X509_CRL) * *crls) {
  return signedList(version, p7, crls, "NULL crl bag", &PKCS7_SIGNED::crl);
}

int zrpki_p7_data_get_content(int version, Zrpki_Pkcs7* p7, unsigned char** data) {
  return copyData(version, p7->message, data);
}

int zrpki_p7_signed_get_content(int version, Zrpki_Pkcs7* p7, unsigned char** data) {
  PKCS7* message = p7->message;
  if (typeOf(message) != NID_pkcs7_signed || message->d.sign == nullptr ||
      message->d.sign->contents == nullptr || message->d.sign->contents->d.data == nullptr ||
      typeOf(message->d.sign->contents) != NID_pkcs7_data || !signaturesHold(message)) {
    return -1;
  }
  return copyData(version, message->d.sign->contents, data);
}

int zrpki_p7_get_content(int version, Zrpki_Pkcs7* p7, unsigned char** data) {
  switch (typeOf(p7->message)) {
    case NID_pkcs7_data:
      return zrpki_p7_data_get_content(version, p7, data);
    case NID_pkcs7_signed:
      return zrpki_p7_signed_get_content(version, p7, data);
    default:
      return -1;
  }
}

void zrpkiex_p7_release(int version, Zrpki_Pkcs7* p7) {
  zrpki::Trace trace("zrpkiex_p7_release", kModPkcs7, version, p7);
  if (p7 != nullptr && zrpkiex_atomic_dec(version, &p7->references) <= 0) {
    mvopenssl_PKCS7_free(p7->message);
    zrpki_mem_free(version, p7);
  }
  trace.retVoid();
}

int zrpkiex_der_buf_to_p7(int version, const unsigned char* der, int length, Zrpki_Pkcs7** p7) {
  zrpki::Trace trace("zrpkiex_der_buf_to_p7", kModPkcs7, version, der, length, p7);
  if (p7 == nullptr) return trace.ret(fail(version, zrpki::kErrParameter, "NULL p7"));
  *p7 = nullptr;
  void* message = nullptr;
  if (zrpki_der_buf_to_asn1(version, messageDecoder(), der, length, &message) != 0)
    return trace.ret(-1);
  return trace.ret(adopt(version, static_cast<PKCS7*>(message), p7));
}

int zrpkiex_p7_der_size(int version, Zrpki_Pkcs7* p7) {
  zrpki::Trace trace("zrpkiex_p7_der_size", kModPkcs7, version, p7);
  if (p7 == nullptr) return trace.ret(fail(version, zrpki::kErrParameter, "NULL p7"));
  return trace.ret(zrpki_asn1_der_size(version, messageEncoder(), p7->message));
}

int zrpkiex_p7_to_der_buf(int version, Zrpki_Pkcs7* p7, unsigned char** buffer) {
  zrpki::Trace trace("zrpkiex_p7_to_der_buf", kModPkcs7, version, p7, buffer);
  if (p7 == nullptr) return trace.ret(fail(version, zrpki::kErrParameter, "NULL p7"));
  return trace.ret(zrpki_asn1_to_der_buf(version, messageEncoder(), p7->message, buffer));
}

int zrpkiex_create_p7signed_certdb(int version, Zrpki_CertDB* db, Zrpki_Pkcs7** p7) {
  zrpki::Trace trace("zrpkiex_create_p7signed_certdb", kModPkcs7, version, db, p7);
  if (p7 == nullptr) return trace.ret(fail(version, zrpki::kErrParameter, "NULL p7"));
  PKCS7* message = mvopenssl_PKCS7_new();
  if (message == nullptr || mvopenssl_PKCS7_set_type(message, NID_pkcs7_signed) != 1 ||
      mvopenssl_PKCS7_content_new(message, NID_pkcs7_data) != 1) {
    mvopenssl_PKCS7_free(message);
    return trace.ret(-1);
  }
  Zrpki_Pkcs7* made = nullptr;
  if (adopt(version, message, &made) != 0) return trace.ret(-1);
  STACK_OF(X509)* certificates = nullptr;
  if (zrpki_certdb_to_x509_stack(version, db, &certificates) != 0 ||
      zrpki_p7_signed_set_certs(version, made, certificates) != 0) {
    if (certificates != nullptr) {
      while (void* one = mvopenssl_OPENSSL_sk_pop(reinterpret_cast<OPENSSL_STACK*>(certificates))) {
        mvopenssl_X509_free(static_cast<X509*>(one));
      }
    }
    mvopenssl_OPENSSL_sk_free(reinterpret_cast<OPENSSL_STACK*>(certificates));
    zrpkiex_p7_release(version, made);
    return trace.ret(-1);
  }
  // The references passed to the message with its copy of the list.
  mvopenssl_OPENSSL_sk_free(reinterpret_cast<OPENSSL_STACK*>(certificates));
  *p7 = made;
  return trace.ret(0);
}

int zrpkiex_p7_signed_get_certdb(int version, Zrpki_Pkcs7* p7, Zrpki_CertDB** db) {
  zrpki::Trace trace("zrpkiex_p7_signed_get_certdb", kModPkcs7, version, p7, db);
  if (db == nullptr) return trace.ret(fail(version, zrpki::kErrParameter, "NULL cert bag"));
  *db = nullptr;
  STACK_OF(X509)* certificates = nullptr;
  if (zrpki_p7_signed_get_certs(version, p7, &certificates) != 0)
    return trace.ret(fail(version, zrpki::kP7CertBag, "retrieving cert bag"));
  Zrpki_CertDB* made = nullptr;
  if (zrpkiex_create_certdb(version, &made) != 0) return trace.ret(-1);
  auto* list = reinterpret_cast<OPENSSL_STACK*>(certificates);
  const int count = list == nullptr ? 0 : mvopenssl_OPENSSL_sk_num(list);
  for (int i = 0; i < count; ++i) {
    Zrpki_Cert* cert = nullptr;
    const bool added =
        zrpki_cert_from_x509(version, static_cast<X509*>(mvopenssl_OPENSSL_sk_value(list, i)),
                             &cert) == 0 &&
        zrpkiex_certdb_add(version, made, cert) == 0;
    zrpkiex_cert_release(version, cert);
    if (!added) {
      zrpkiex_certdb_release(version, made);
      return trace.ret(-1);
    }
  }
  *db = made;
  return trace.ret(0);
}

}  // extern "C"
