// OCSP requests, responses and certificate ids: the objects, certificate ids
// (the issuer's key hashed with the chosen digest when the issuer is at
// hand, else a SHA-1 authority key identifier), request building with
// service locators, nonces and signatures, DER and text forms, and the
// module's start and stop.
#include <atomic>
#include <cstring>
#include <vector>

#include "crypto_thunks.h"
#include "pki/base/base_module.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/cert/cert.h"
#include "pki/cert/extension.h"
#include "pki/certdb/certdb.h"
#include "pki/crypto/der.h"
#include "pki/crypto/key.h"
#include "pki/ocsp/ocsp.h"

namespace zrpki {

int ocspFail(int version, int code, const char* message) {
  zrpkiex_error_push_msg(version, kModOcsp, __FILE_NAME__, __LINE__, code, message);
  return -1;
}

namespace {
void freeX509(void* x509) { mvopenssl_X509_free(static_cast<X509*>(x509)); }

X509* at(const OPENSSL_STACK* set, int i) {
  return static_cast<X509*>(mvopenssl_OPENSSL_sk_value(set, i));
}
int countOf(const OPENSSL_STACK* set) { return set == nullptr ? 0 : mvopenssl_OPENSSL_sk_num(set); }
bool selfIssued(X509* cert) {
  return mvopenssl_X509_NAME_cmp(mvopenssl_X509_get_subject_name(cert),
                                 mvopenssl_X509_get_issuer_name(cert)) == 0;
}
}  // namespace

void ocspFreeStack(OPENSSL_STACK* stack) {
  if (stack != nullptr) mvopenssl_OPENSSL_sk_pop_free(stack, freeX509);
}

OPENSSL_STACK* ocspStackOf(int version, Zrpki_CertDB* db) {
  STACK_OF(X509)* stack = nullptr;
  if (db == nullptr) return mvopenssl_OPENSSL_sk_new_null();
  if (zrpki_certdb_to_x509_stack(version, db, &stack) != 0) return nullptr;
  return stack != nullptr ? reinterpret_cast<OPENSSL_STACK*>(stack)
                          : mvopenssl_OPENSSL_sk_new_null();
}

bool ocspSigns(X509* issuer, X509* cert) {
  EVP_PKEY* key = mvopenssl_X509_get_pubkey(issuer);
  const bool good = key != nullptr && mvopenssl_X509_verify(cert, key) == 1;
  mvopenssl_EVP_PKEY_free(key);
  mvopenssl_ERR_clear_error();
  return good;
}

X509* ocspIssuerIn(const OPENSSL_STACK* set, X509* cert) {
  const X509_NAME* wanted = mvopenssl_X509_get_issuer_name(cert);
  for (int i = 0; i < countOf(set); ++i) {
    X509* candidate = at(set, i);
    if (mvopenssl_X509_NAME_cmp(mvopenssl_X509_get_subject_name(candidate), wanted) == 0 &&
        ocspSigns(candidate, cert))
      return candidate;
  }
  return nullptr;
}

OPENSSL_STACK* ocspIssuerChain(const OPENSSL_STACK* set, X509* cert) {
  OPENSSL_STACK* chain = mvopenssl_OPENSSL_sk_new_null();
  if (chain == nullptr) return nullptr;
  X509* current = cert;
  while (X509* issuer = ocspIssuerIn(set, current)) {
    // A self-signed certificate has no issuers above it.
    if (mvopenssl_X509_cmp(issuer, cert) == 0) break;
    bool known = false;
    for (int i = 0; i < countOf(chain) && !known; ++i)
      known = mvopenssl_X509_NAME_cmp(mvopenssl_X509_get_subject_name(at(chain, i)),
                                      mvopenssl_X509_get_subject_name(issuer)) == 0;
    // A name seen before would walk in a circle.
    if (known) break;
    if (mvopenssl_OPENSSL_sk_push(chain, issuer) <= 0) {
      ocspFreeStack(chain);
      return nullptr;
    }
    mvopenssl_X509_up_ref(issuer);
    if (issuer == current || (selfIssued(issuer) && ocspSigns(issuer, issuer))) break;
    current = issuer;
  }
  return chain;
}

const EVP_MD* ocspDigestOf(const ASN1_OBJECT* algorithm) {
  const int nid = mvopenssl_OBJ_obj2nid(algorithm);
  const char* name = nid == NID_undef ? nullptr : mvopenssl_OBJ_nid2sn(nid);
  return name == nullptr ? nullptr : mvopenssl_EVP_get_digestbyname(name);
}

int ocspMakeCertId(int version, X509* cert, const OPENSSL_STACK* candidates, const EVP_MD* md,
                   OCSP_CERTID** id) {
  *id = nullptr;
  X509* issuer = nullptr;
  if (selfIssued(cert) && ocspSigns(cert, cert))
    issuer = cert;
  else
    issuer = ocspIssuerIn(candidates, cert);
  const ASN1_STRING* keyId = nullptr;
  if (issuer == nullptr) {
    // Without the issuer only a SHA-1 id can be had, from the key
    // identifier that is the SHA-1 of the issuer's key by convention.
    if (mvopenssl_EVP_MD_get_type(md) == NID_sha1)
      keyId = mvopenssl_X509_get0_authority_key_id(cert);
    mvopenssl_ERR_clear_error();
    if (keyId == nullptr)
      return ocspFail(version, kOcspNoIssuer, "No Issuing certificate or AKI available");
  }
  const ASN1_BIT_STRING* issuerKey = issuer != nullptr ? mvopenssl_X509_get0_pubkey_bitstr(issuer)
                                                       : static_cast<const ASN1_BIT_STRING*>(keyId);
  OCSP_CERTID* made = mvopenssl_OCSP_cert_id_new(md, mvopenssl_X509_get_issuer_name(cert),
                                                 issuerKey, mvopenssl_X509_get0_serialNumber(cert));
  if (made == nullptr) {
    zrpki_error_push_openssl(version, kModOcsp, __FILE_NAME__, __LINE__, kErrUnderlying,
                             "creating the certificate id");
    return -1;
  }
  if (keyId != nullptr) {
    ASN1_OCTET_STRING* keyHash = nullptr;
    mvopenssl_OCSP_id_get0_info(nullptr, nullptr, &keyHash, nullptr, made);
    if (keyHash == nullptr ||
        mvopenssl_ASN1_STRING_set(keyHash, mvopenssl_ASN1_STRING_get0_data(keyId),
                                  mvopenssl_ASN1_STRING_length(keyId)) != 1) {
      mvopenssl_OCSP_CERTID_free(made);
      return ocspFail(version, kErrMemory, "out of memory");
    }
  }
  *id = made;
  return 0;
}

}  // namespace zrpki

namespace {

using zrpki::kModOcsp;
using zrpki::ocspFail;

template <typename T>
T* newRecord(int version) {
  auto* made = static_cast<T*>(zrpki_mem_alloc(version, sizeof(T)));
  if (made == nullptr) {
    ocspFail(version, zrpki::kErrMemory, "out of memory");
    return nullptr;
  }
  std::memset(made, 0, sizeof(T));
  made->references = 1;
  return made;
}

template <typename T>
int createEmpty(const char* function, int version, T** out) {
  zrpki::Trace trace(function, kModOcsp, version, out);
  if (out == nullptr)
    return trace.ret(ocspFail(version, zrpki::kErrParameter, "Invalid parameter(s)"));
  *out = newRecord<T>(version);
  return trace.ret(*out != nullptr ? 0 : -1);
}

template <typename T>
void addref(const char* function, int version, T* object) {
  zrpki::Trace trace(function, kModOcsp, version, object);
  if (object != nullptr) zrpkiex_atomic_inc(version, &object->references);
  trace.retVoid();
}

// Drops a reference; true when it was the last (the caller frees).
template <typename T>
bool dropped(int version, T* object) {
  return object != nullptr && zrpkiex_atomic_dec(version, &object->references) == 0;
}

const EVP_MD* digestNamed(int version, const char* name) {
  if (name == nullptr) {
    const EVP_MD* md = mvopenssl_EVP_sha1();
    if (md == nullptr) ocspFail(version, zrpki::kOcspDigest, "Unsupported digest (SHA.1)");
    return md;
  }
  const EVP_MD* md = mvopenssl_EVP_get_digestbyname(name);
  if (md == nullptr) ocspFail(version, zrpki::kOcspDigest, "Invalid digest");
  return md;
}

int buildCertId(int version, Zrpki_Cert* cert, Zrpki_CertDB* db, const EVP_MD* md,
                Zrpki_OcspCertId** out) {
  OPENSSL_STACK* candidates = zrpki::ocspStackOf(version, db);
  if (candidates == nullptr) return ocspFail(version, zrpki::kErrMemory, "out of memory");
  OCSP_CERTID* id = nullptr;
  int result = zrpki::ocspMakeCertId(version, cert->x509, candidates, md, &id);
  zrpki::ocspFreeStack(candidates);
  if (result != 0) return -1;
  auto* made = newRecord<Zrpki_OcspCertId>(version);
  if (made == nullptr) {
    mvopenssl_OCSP_CERTID_free(id);
    return -1;
  }
  made->id = id;
  *out = made;
  return 0;
}

void appendLength(std::vector<unsigned char>& out, size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<unsigned char>(length));
    return;
  }
  unsigned char bytes[sizeof(size_t)];
  int n = 0;
  for (size_t rest = length; rest != 0; rest >>= 8) bytes[n++] = static_cast<unsigned char>(rest);
  out.push_back(static_cast<unsigned char>(0x80 | n));
  while (n > 0) out.push_back(bytes[--n]);
}

// The serviceLocator extension of RFC 6960 4.4.6 that names the
// certificate's issuer and copies its authority information access.
X509_EXTENSION* locatorFromAia(X509* x509) {
  const int location = mvopenssl_X509_get_ext_by_NID(x509, NID_info_access, -1);
  if (location < 0) return nullptr;
  const ASN1_OCTET_STRING* aia =
      mvopenssl_X509_EXTENSION_get_data(mvopenssl_X509_get_ext(x509, location));
  unsigned char* name = nullptr;
  const int nameLength = mvopenssl_i2d_X509_NAME(mvopenssl_X509_get_issuer_name(x509), &name);
  if (aia == nullptr || nameLength <= 0) {
    mvopenssl_CRYPTO_free(name, __FILE_NAME__, __LINE__);
    return nullptr;
  }
  const int aiaLength = mvopenssl_ASN1_STRING_length(aia);
  std::vector<unsigned char> der{0x30};
  appendLength(der, static_cast<size_t>(nameLength) + static_cast<size_t>(aiaLength));
  der.insert(der.end(), name, name + nameLength);
  const unsigned char* aiaBytes = mvopenssl_ASN1_STRING_get0_data(aia);
  der.insert(der.end(), aiaBytes, aiaBytes + aiaLength);
  mvopenssl_CRYPTO_free(name, __FILE_NAME__, __LINE__);
  ASN1_STRING* value = mvopenssl_ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
  X509_EXTENSION* extension = nullptr;
  if (value != nullptr &&
      mvopenssl_ASN1_STRING_set(value, der.data(), static_cast<int>(der.size())) == 1)
    extension =
        mvopenssl_X509_EXTENSION_create_by_NID(nullptr, NID_id_pkix_OCSP_serviceLocator, 0, value);
  mvopenssl_ASN1_STRING_free(value);
  return extension;
}

int addCertId(int version, Zrpki_OcspRequest* request, Zrpki_OcspCertId* id, Zrpki_Cert* cert,
              const char** urls, int serviceLocator) {
  if (request == nullptr || id == nullptr || id->id == nullptr)
    return ocspFail(version, zrpki::kErrParameter, "Invalid parameter(s)");
  if (request->request == nullptr)
    return ocspFail(version, zrpki::kOcspBadRequest, "Invalid request object");
  X509_EXTENSION* locator = nullptr;
  if (serviceLocator != 0 && cert != nullptr && cert->x509 != nullptr) {
    if (urls != nullptr && urls[0] != nullptr && urls[0][0] != '\0')
      locator = mvopenssl_OCSP_url_svcloc_new(mvopenssl_X509_get_issuer_name(cert->x509), urls);
    else
      locator = locatorFromAia(cert->x509);
  }
  OCSP_CERTID* copy = mvopenssl_OCSP_CERTID_dup(id->id);
  OCSP_ONEREQ* one =
      copy == nullptr ? nullptr : mvopenssl_OCSP_request_add0_id(request->request, copy);
  int result = 0;
  if (one == nullptr) {
    mvopenssl_OCSP_CERTID_free(copy);
    result = ocspFail(version, zrpki::kErrMemory, "out of memory");
  } else if (locator != nullptr && mvopenssl_OCSP_ONEREQ_add_ext(one, locator, -1) != 1) {
    result = ocspFail(version, zrpki::kErrMemory, "out of memory");
  }
  mvopenssl_X509_EXTENSION_free(locator);
  return result;
}

// The length of the DER element at `der` (at most `size` bytes), or 0.
size_t elementLength(const unsigned char* der, size_t size) {
  if (size < 2) return 0;
  size_t length = der[1];
  size_t header = 2;
  if ((length & 0x80) != 0) {
    const size_t octets = length & 0x7f;
    if (octets == 0 || octets > sizeof(size_t) || size < 2 + octets) return 0;
    length = 0;
    for (size_t i = 0; i < octets; ++i) length = (length << 8) | der[2 + i];
    header += octets;
  }
  return length <= size - header ? header + length : 0;
}

// A copy of the request without its signature (OpenSSL's signing would
// drop an earlier signature without freeing it): the OCSPRequest rebuilt
// around its tbsRequest alone.
OCSP_REQUEST* unsignedCopy(OCSP_REQUEST* request) {
  unsigned char* der = nullptr;
  const int size = mvopenssl_i2d_OCSP_REQUEST(request, &der);
  OCSP_REQUEST* copy = nullptr;
  const size_t outer = size > 0 ? elementLength(der, static_cast<size_t>(size)) : 0;
  if (outer == static_cast<size_t>(size)) {
    const size_t header = (der[1] & 0x80) != 0 ? 2 + (der[1] & 0x7f) : 2;
    const size_t tbs = elementLength(der + header, outer - header);
    if (tbs != 0) {
      std::vector<unsigned char> bytes{0x30};
      appendLength(bytes, tbs);
      bytes.insert(bytes.end(), der + header, der + header + tbs);
      const unsigned char* cursor = bytes.data();
      copy = mvopenssl_d2i_OCSP_REQUEST(nullptr, &cursor, static_cast<long>(bytes.size()));
    }
  }
  mvopenssl_CRYPTO_free(der, __FILE_NAME__, __LINE__);
  return copy;
}

bool invalidRequest(int version, Zrpki_OcspRequest* request) {
  if (request == nullptr) {
    ocspFail(version, zrpki::kErrParameter, "Invalid parameter(s)");
    return true;
  }
  if (request->request == nullptr) {
    ocspFail(version, zrpki::kOcspBadRequest, "Invalid request object");
    return true;
  }
  return false;
}

int toDer(int version, i2d_of_void* i2d, const void* object, unsigned char** der, int* length) {
  const int size = i2d(object, nullptr);
  if (size <= 0) return -1;
  auto* buffer = static_cast<unsigned char*>(zrpki_mem_alloc(version, size));
  if (buffer == nullptr) return -1;
  std::memset(buffer, 0, size);
  unsigned char* cursor = buffer;
  if (i2d(object, &cursor) != size) {
    zrpki_mem_free(version, buffer);
    return -1;
  }
  *der = buffer;
  *length = size;
  return 0;
}

// A new object of `Record` over the object decoded from `der`: 0, or -1
// with the out pointer null.
template <typename Record, typename Object>
int fromDer(int version, const unsigned char* der, unsigned int length,
            Object* (*d2i)(Object**, const unsigned char**, long), void (*release)(Object*),
            Object* Record::*field, int badCode, const char* badText, Record** out) {
  if (der == nullptr || length == 0 || out == nullptr)
    return ocspFail(version, zrpki::kErrParameter, "Invalid parameter(s)");
  *out = nullptr;
  const unsigned char* cursor = der;
  Object* decoded = d2i(nullptr, &cursor, static_cast<long>(length));
  if (decoded == nullptr) {
    mvopenssl_ERR_clear_error();
    return ocspFail(version, badCode, badText);
  }
  auto* made = newRecord<Record>(version);
  if (made == nullptr) {
    release(decoded);
    return -1;
  }
  made->*field = decoded;
  *out = made;
  return 0;
}

// OpenSSL's text dump of an object in a new text.
int printed(int version, int (*print)(BIO*, void*), void* object, char** text) {
  BIO* bio = mvopenssl_BIO_new(mvopenssl_BIO_s_mem());
  if (bio == nullptr) return ocspFail(version, zrpki::kErrMemory, "out of memory");
  int result = -1;
  if (print(bio, object) > 0) {
    char* data = nullptr;
    const long size = mvopenssl_BIO_ctrl(bio, BIO_CTRL_INFO, 0, &data);
    auto* copy = static_cast<char*>(zrpki_mem_alloc(version, size + 1));
    if (copy != nullptr && size >= 0) {
      if (size > 0) std::memcpy(copy, data, size);
      copy[size] = '\0';
      *text = copy;
      result = 0;
    }
  }
  mvopenssl_BIO_free(bio);
  return result;
}

int printRequest(BIO* bio, void* request) {
  return mvopenssl_OCSP_REQUEST_print(bio, static_cast<OCSP_REQUEST*>(request), 0);
}
int printResponse(BIO* bio, void* response) {
  return mvopenssl_OCSP_RESPONSE_print(bio, static_cast<OCSP_RESPONSE*>(response), 0);
}

bool outTaken(int version, const void* out, const void* current) {
  if (out == nullptr) {
    ocspFail(version, zrpki::kErrParameter, "Invalid parameter(s)");
    return true;
  }
  if (current != nullptr) {
    ocspFail(version, zrpki::kErrParameter, "Cannot add to an existing buffer");
    return true;
  }
  return false;
}

}  // namespace

extern "C" {

int zrpkiex_create_ocsp_request_empty(int version, Zrpki_OcspRequest** request) {
  return createEmpty("zrpkiex_create_ocsp_request_empty", version, request);
}
int zrpkiex_create_ocsp_response(int version, Zrpki_OcspResponse** response) {
  return createEmpty("zrpkiex_create_ocsp_response", version, response);
}
int zrpkiex_create_ocsp_certid_empty(int version, Zrpki_OcspCertId** id) {
  return createEmpty("zrpkiex_create_ocsp_certid_empty", version, id);
}

void zrpkiex_ocsp_request_addref(int version, Zrpki_OcspRequest* request) {
  addref("zrpkiex_ocsp_request_addref", version, request);
}
void zrpkiex_ocsp_response_addref(int version, Zrpki_OcspResponse* response) {
  addref("zrpkiex_ocsp_response_addref", version, response);
}
void zrpkiex_ocsp_certid_addref(int version, Zrpki_OcspCertId* id) {
  addref("zrpkiex_ocsp_certid_addref", version, id);
}

void zrpkiex_ocsp_request_release(int version, Zrpki_OcspRequest* request) {
  zrpki::Trace trace("zrpkiex_ocsp_request_release", kModOcsp, version, request);
  if (dropped(version, request)) {
    mvopenssl_OCSP_REQUEST_free(request->request);
    zrpki_mem_free(version, request);
  }
  trace.retVoid();
}
void zrpkiex_ocsp_response_release(int version, Zrpki_OcspResponse* response) {
  zrpki::Trace trace("zrpkiex_ocsp_response_release", kModOcsp, version, response);
  if (dropped(version, response)) {
    mvopenssl_OCSP_RESPONSE_free(response->response);
    zrpki_mem_free(version, response);
  }
  trace.retVoid();
}
void zrpkiex_ocsp_certid_release(int version, Zrpki_OcspCertId* id) {
  zrpki::Trace trace("zrpkiex_ocsp_certid_release", kModOcsp, version, id);
  if (dropped(version, id)) {
    mvopenssl_OCSP_CERTID_free(id->id);
    zrpki_mem_free(version, id);
  }
  trace.retVoid();
}

int zrpkiex_create_ocsp_certid(int version, Zrpki_Cert* cert, Zrpki_CertDB* db, const char* digest,
                               Zrpki_OcspCertId** id) {
  zrpki::Trace trace("zrpkiex_create_ocsp_certid", kModOcsp, version, cert, db, zrpki::Text{digest},
                     id);
  if (cert == nullptr || id == nullptr || cert->x509 == nullptr)
    return trace.ret(ocspFail(version, zrpki::kErrParameter, "Invalid parameter(s)"));
  const EVP_MD* md = digestNamed(version, digest);
  if (md == nullptr) return trace.ret(-1);
  return trace.ret(buildCertId(version, cert, db, md, id));
}

int zrpkiex_create_ocsp_request(int version, Zrpki_Cert* cert, Zrpki_CertDB* db,
                                Zrpki_ExtArray* extensions, Zrpki_OcspRequest** request) {
  zrpki::Trace trace("zrpkiex_create_ocsp_request", kModOcsp, version, cert, db, extensions,
                     request);
  if (request == nullptr)
    return trace.ret(ocspFail(version, zrpki::kErrParameter, "Invalid parameter(s)"));
  *request = nullptr;
  auto* made = newRecord<Zrpki_OcspRequest>(version);
  if (made == nullptr) return trace.ret(-1);
  made->request = mvopenssl_OCSP_REQUEST_new();
  bool ok = made->request != nullptr;
  if (!ok) ocspFail(version, zrpki::kErrMemory, "out of memory");
  if (ok && cert != nullptr && cert->x509 != nullptr)
    ok = mvopenssl_OCSP_request_set1_name(made->request,
                                          mvopenssl_X509_get_subject_name(cert->x509)) == 1;
  if (ok && extensions != nullptr && extensions->items != nullptr &&
      mvopenssl_OPENSSL_sk_num(extensions->items) > 0) {
    STACK_OF(X509_EXTENSION)* list = nullptr;
    ok = zrpki_extarray_to_x509_exts(version, extensions, &list) == 0;
    auto* stack = reinterpret_cast<OPENSSL_STACK*>(list);
    for (int i = 0; ok && i < mvopenssl_OPENSSL_sk_num(stack); ++i)
      ok = mvopenssl_OCSP_REQUEST_add_ext(
               made->request, static_cast<X509_EXTENSION*>(mvopenssl_OPENSSL_sk_value(stack, i)),
               -1) == 1;
    if (stack != nullptr) {
      while (void* one = mvopenssl_OPENSSL_sk_pop(stack))
        mvopenssl_X509_EXTENSION_free(static_cast<X509_EXTENSION*>(one));
      mvopenssl_OPENSSL_sk_free(stack);
    }
  }
  if (!ok) {
    zrpkiex_ocsp_request_release(version, made);
    return trace.ret(-1);
  }
  *request = made;
  return trace.ret(0);
}

int zrpkiex_ocsp_add_certid_req(int version, Zrpki_OcspRequest* request, Zrpki_OcspCertId* id,
                                Zrpki_Cert* cert, const char** urls, int service_locator) {
  zrpki::Trace trace("zrpkiex_ocsp_add_certid_req", kModOcsp, version, request, id, cert, urls,
                     service_locator);
  return trace.ret(addCertId(version, request, id, cert, urls, service_locator));
}

int zrpkiex_ocsp_add_cert_request(int version, Zrpki_OcspRequest* request, Zrpki_Cert* cert,
                                  Zrpki_CertDB* db, const char** urls, int service_locator) {
  zrpki::Trace trace("zrpkiex_ocsp_add_cert_request", kModOcsp, version, request, cert, db, urls,
                     service_locator);
  if (request == nullptr || cert == nullptr || cert->x509 == nullptr)
    return trace.ret(ocspFail(version, zrpki::kErrParameter, "Invalid parameter(s)"));
  const EVP_MD* md = digestNamed(version, nullptr);
  Zrpki_OcspCertId* id = nullptr;
  if (md == nullptr || buildCertId(version, cert, db, md, &id) != 0) return trace.ret(-1);
  const int result = addCertId(version, request, id, cert, urls, service_locator);
  zrpkiex_ocsp_certid_release(version, id);
  return trace.ret(result);
}

int zrpkiex_ocsp_set_nonce_request(int version, Zrpki_OcspRequest* request,
                                   const unsigned char* nonce, int length) {
  zrpki::Trace trace("zrpkiex_ocsp_set_nonce_request", kModOcsp, version, request, nonce, length);
  if (invalidRequest(version, request)) return trace.ret(-1);
  if (nonce == nullptr && length <= 0) length = 16;
  const int added = mvopenssl_OCSP_request_add1_nonce(request->request,
                                                      const_cast<unsigned char*>(nonce), length);
  return trace.ret(added == 1 ? 0 : -1);
}

int zrpkiex_ocsp_sign_request(int version, Zrpki_OcspRequest* request, Zrpki_Cert* signer,
                              Zrpki_CertDB* certs, Zrpki_Key* key, const char* digest, int flags) {
  zrpki::Trace trace("zrpkiex_ocsp_sign_request", kModOcsp, version, request, signer, certs, key,
                     zrpki::Text{digest}, flags);
  if (request == nullptr || signer == nullptr || key == nullptr || signer->x509 == nullptr)
    return trace.ret(ocspFail(version, zrpki::kErrParameter, "Invalid parameter(s)"));
  if (request->request == nullptr)
    return trace.ret(ocspFail(version, zrpki::kOcspBadRequest, "Invalid request object"));
  EVP_PKEY* pkey = nullptr;
  if (zrpki_key_get_evp_pkey(version, key, &pkey) != 0) return trace.ret(-1);
  const EVP_MD* md = nullptr;
  if (digest != nullptr && (md = digestNamed(version, digest)) == nullptr) {
    mvopenssl_EVP_PKEY_free(pkey);
    return trace.ret(-1);
  }
  OPENSSL_STACK* include = nullptr;
  if ((flags & 1) == 0 && certs != nullptr) {
    OPENSSL_STACK* all = zrpki::ocspStackOf(version, certs);
    if (all != nullptr && (flags & 2) != 0) {
      include = zrpki::ocspIssuerChain(all, signer->x509);
      zrpki::ocspFreeStack(all);
    } else {
      include = all;
    }
    if (include == nullptr) {
      mvopenssl_EVP_PKEY_free(pkey);
      return trace.ret(ocspFail(version, zrpki::kErrMemory, "out of memory"));
    }
  }
  // The signature is made on an unsigned copy, which replaces the request
  // once signed: a failure leaves the request as it was.
  OCSP_REQUEST* copy = unsignedCopy(request->request);
  const int signed_ =
      copy != nullptr && mvopenssl_OCSP_request_sign(copy, signer->x509, pkey, md,
                                                     reinterpret_cast<STACK_OF(X509)*>(include),
                                                     (flags & 1) != 0 ? OCSP_NOCERTS : 0) == 1;
  zrpki::ocspFreeStack(include);
  mvopenssl_EVP_PKEY_free(pkey);
  if (signed_) {
    mvopenssl_OCSP_REQUEST_free(request->request);
    request->request = copy;
    return trace.ret(0);
  }
  mvopenssl_OCSP_REQUEST_free(copy);
  if (copy == nullptr) return trace.ret(ocspFail(version, zrpki::kErrMemory, "out of memory"));
  if (ERR_GET_REASON(mvopenssl_ERR_peek_last_error()) ==
      OCSP_R_PRIVATE_KEY_DOES_NOT_MATCH_CERTIFICATE) {
    mvopenssl_ERR_clear_error();
    return trace.ret(ocspFail(version, zrpki::kOcspKeyMismatch, "Certificate/Key mismatch"));
  }
  zrpki_error_push_openssl(version, kModOcsp, __FILE_NAME__, __LINE__, zrpki::kErrUnderlying,
                           "signing the request");
  return trace.ret(-1);
}

int zrpkiex_ocsp_request_to_asn1(int version, Zrpki_OcspRequest* request, unsigned char** der,
                                 unsigned int* length) {
  zrpki::Trace trace("zrpkiex_ocsp_request_to_asn1", kModOcsp, version, request, der, length);
  if (invalidRequest(version, request) || outTaken(version, der, der == nullptr ? nullptr : *der) ||
      length == nullptr) {
    if (length == nullptr && der != nullptr && *der == nullptr)
      ocspFail(version, zrpki::kErrParameter, "Invalid parameter(s)");
    return trace.ret(-1);
  }
  int size = 0;
  if (toDer(version, reinterpret_cast<i2d_of_void*>(mvopenssl_i2d_OCSP_REQUEST), request->request,
            der, &size) != 0)
    return trace.ret(-1);
  *length = static_cast<unsigned int>(size);
  return trace.ret(0);
}

int zrpkiex_ocsp_response_to_asn1(int version, Zrpki_OcspResponse* response, unsigned char** der,
                                  int* length) {
  zrpki::Trace trace("zrpkiex_ocsp_response_to_asn1", kModOcsp, version, response, der, length);
  if (response == nullptr || length == nullptr)
    return trace.ret(ocspFail(version, zrpki::kErrParameter, "Invalid parameter(s)"));
  if (outTaken(version, der, der == nullptr ? nullptr : *der)) return trace.ret(-1);
  if (response->response == nullptr)
    return trace.ret(ocspFail(version, zrpki::kOcspBadResponse, "Invalid response object"));
  return trace.ret(toDer(version, reinterpret_cast<i2d_of_void*>(mvopenssl_i2d_OCSP_RESPONSE),
                         response->response, der, length));
}

int zrpkiex_ocsp_request_from_asn1(int version, const unsigned char* der, unsigned int length,
                                   Zrpki_OcspRequest** request) {
  zrpki::Trace trace("zrpkiex_ocsp_request_from_asn1", kModOcsp, version, der, length, request);
  return trace.ret(fromDer(version, der, length, mvopenssl_d2i_OCSP_REQUEST,
                           mvopenssl_OCSP_REQUEST_free, &Zrpki_OcspRequest::request,
                           zrpki::kOcspBadRequest, "Invalid request object", request));
}

int zrpkiex_ocsp_resp_from_asn1(int version, const unsigned char* der, unsigned int length,
                                Zrpki_OcspResponse** response) {
  zrpki::Trace trace("zrpkiex_ocsp_resp_from_asn1", kModOcsp, version, der, length, response);
  return trace.ret(fromDer(version, der, length, mvopenssl_d2i_OCSP_RESPONSE,
                           mvopenssl_OCSP_RESPONSE_free, &Zrpki_OcspResponse::response,
                           zrpki::kOcspBadResponse, "Invalid response object", response));
}

int zrpkiex_ocsp_request_print_buf(int version, Zrpki_OcspRequest* request, char** text) {
  zrpki::Trace trace("zrpkiex_ocsp_request_print_buf", kModOcsp, version, request, text);
  if (invalidRequest(version, request) ||
      outTaken(version, text, text == nullptr ? nullptr : *text))
    return trace.ret(-1);
  return trace.ret(printed(version, printRequest, request->request, text));
}

int zrpkiex_ocsp_resp_print_buf(int version, Zrpki_OcspResponse* response, char** text) {
  zrpki::Trace trace("zrpkiex_ocsp_resp_print_buf", kModOcsp, version, response, text);
  if (response == nullptr)
    return trace.ret(ocspFail(version, zrpki::kErrParameter, "Invalid parameter(s)"));
  if (outTaken(version, text, text == nullptr ? nullptr : *text)) return trace.ret(-1);
  if (response->response == nullptr)
    return trace.ret(ocspFail(version, zrpki::kOcspBadResponse, "Invalid response object"));
  return trace.ret(printed(version, printResponse, response->response, text));
}

}  // extern "C"
