// PKCS#10 certification requests: creation, version, subject, public key,
// signing and verification, the challengePassword attribute, the
// extensionRequest attribute, and DER in and out.
#include "pki/pkcs10/pkcs10.h"

#include <cstring>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/cert/cert.h"
#include "pki/cert/extension.h"
#include "pki/crypto/der.h"
#include "pki/crypto/digest.h"
#include "pki/crypto/key.h"

namespace {

using zrpki::kModPkcs10;

constexpr int kNidChallenge = NID_pkcs9_challengePassword;  // 54
constexpr int kNidExtensionRequest = NID_ext_req;           // 172

int fail(int version, int code, const char* message) {
  ZRPKI_PUSH(version, kModPkcs10, code, message);
  return -1;
}

d2i_of_void* requestDecoder() { return reinterpret_cast<d2i_of_void*>(mvopenssl_d2i_X509_REQ); }
i2d_of_void* requestEncoder() { return reinterpret_cast<i2d_of_void*>(mvopenssl_i2d_X509_REQ); }

// A copy of `request` read back from its encoding, or null. Not
// X509_REQ_dup: OpenSSL 3.0's copy goes on with a null copy when the
// encoding of a request it read leniently does not read back, and crashes
// (a hostile request did so).
X509_REQ* copyRequest(int version, const X509_REQ* request) {
  unsigned char* der = nullptr;
  const int length = zrpki_asn1_to_der_buf(version, requestEncoder(), request, &der);
  if (length <= 0) return nullptr;
  void* copy = nullptr;
  if (zrpki_der_buf_to_asn1(version, requestDecoder(), der, length, &copy) != 0) copy = nullptr;
  zrpki_mem_free(version, der);
  return static_cast<X509_REQ*>(copy);
}

// A request object over `request`, which it takes over (freed on failure).
int adopt(int version, X509_REQ* request, Zrpki_Pkcs10** p10) {
  auto* made = static_cast<Zrpki_Pkcs10*>(zrpki_mem_alloc(version, sizeof(Zrpki_Pkcs10)));
  if (made == nullptr) {
    mvopenssl_X509_REQ_free(request);
    return fail(version, zrpki::kErrMemory, "out of memory ");
  }
  made->references = 1;
  made->request = request;
  *p10 = made;
  return 0;
}

int decoded(int version, int result, void* request, Zrpki_Pkcs10** p10) {
  if (result != 0) return -1;
  return adopt(version, static_cast<X509_REQ*>(request), p10);
}

// The challengePassword's value (step by step as the getter reports it):
// null with an entry when there is none.
ASN1_TYPE* challengeValue(int version, X509_REQ* request) {
  const int at = mvopenssl_X509_REQ_get_attr_by_NID(request, kNidChallenge, -1);
  if (at < 0) {
    fail(version, zrpki::kP10Challenge, "getting challenge password attribute");
    return nullptr;
  }
  X509_ATTRIBUTE* attribute = mvopenssl_X509_REQ_get_attr(request, at);
  ASN1_TYPE* value =
      attribute == nullptr ? nullptr : mvopenssl_X509_ATTRIBUTE_get0_type(attribute, 0);
  if (value == nullptr)
    fail(version, zrpki::kP10Challenge, "accessing challenge password attribute");
  return value;
}

// The string of an attribute value of any string type; null otherwise.
const ASN1_STRING* stringOf(const ASN1_TYPE* value) {
  switch (value->type) {
    case V_ASN1_BOOLEAN:
    case V_ASN1_NULL:
    case V_ASN1_OBJECT:
      return nullptr;
    default:
      return value->value.asn1_string;
  }
}

// The request's extensions with `extension` appended, in place of its
// extensionRequest attribute (a second one would stay unseen by readers).
int appendExtension(int version, X509_REQ* request, X509_EXTENSION* extension) {
  const int at = mvopenssl_X509_REQ_get_attr_by_NID(request, kNidExtensionRequest, -1);
  STACK_OF(X509_EXTENSION)* list =
      at >= 0 ? mvopenssl_X509_REQ_get_extensions(request)
              : reinterpret_cast<STACK_OF(X509_EXTENSION)*>(mvopenssl_OPENSSL_sk_new_null());
  if (list == nullptr) {
    mvopenssl_X509_EXTENSION_free(extension);
    return fail(version, zrpki::kErrMemory, "create extension stack");
  }
  auto* stack = reinterpret_cast<OPENSSL_STACK*>(list);
  int result = 0;
  if (mvopenssl_OPENSSL_sk_push(stack, extension) <= 0) {
    mvopenssl_X509_EXTENSION_free(extension);
    result = fail(version, zrpki::kErrMemory, "adding extension to stack");
  } else {
    X509_ATTRIBUTE* old = at >= 0 ? mvopenssl_X509_REQ_delete_attr(request, at) : nullptr;
    if (mvopenssl_X509_REQ_add_extensions(request, list) <= 0) {
      result = fail(version, zrpki::kErrMemory, "adding extension stack to the request");
      // Put the earlier attribute back: the request stays as it was.
      if (old != nullptr) {
        mvopenssl_X509_REQ_add1_attr(request, old);
      }
    }
    mvopenssl_X509_ATTRIBUTE_free(old);
  }
  while (void* one = mvopenssl_OPENSSL_sk_pop(stack)) {
    mvopenssl_X509_EXTENSION_free(static_cast<X509_EXTENSION*>(one));
  }
  mvopenssl_OPENSSL_sk_free(stack);
  return result;
}

}  // namespace

extern "C" {

int zrpki_p10_from_x509_req(int version, X509_REQ* request, Zrpki_Pkcs10** p10) {
  *p10 = nullptr;
  X509_REQ* copy = request == nullptr ? nullptr : copyRequest(version, request);
  if (copy == nullptr) return -1;
  return adopt(version, copy, p10);
}

int zrpki_p10_to_x509_req(int version, Zrpki_Pkcs10* p10, X509_REQ** request) {
  if (p10 == nullptr || p10->request == nullptr || request == nullptr) return -1;
  *request = copyRequest(version, p10->request);
  return *request == nullptr ? -1 : 0;
}

int zrpkiex_create_p10(int version, Zrpki_Pkcs10** p10) {
  zrpki::Trace trace("zrpkiex_create_p10", kModPkcs10, version, p10);
  if (p10 == nullptr) return trace.ret(fail(version, zrpki::kErrParameter, "invalid parameter"));
  *p10 = nullptr;
  X509_REQ* request = mvopenssl_X509_REQ_new();
  if (request == nullptr) return trace.ret(fail(version, zrpki::kErrMemory, "out of memory"));
  if (mvopenssl_X509_REQ_set_version(request, 0) != 1) {
    mvopenssl_X509_REQ_free(request);
    return trace.ret(-1);
  }
  return trace.ret(adopt(version, request, p10));
}

void zrpkiex_p10_addref(int version, Zrpki_Pkcs10* p10) {
  zrpki::Trace trace("zrpkiex_p10_addref", kModPkcs10, version, p10);
  if (p10 != nullptr) zrpkiex_atomic_inc(version, &p10->references);
  trace.retVoid();
}

void zrpkiex_p10_release(int version, Zrpki_Pkcs10* p10) {
  zrpki::Trace trace("zrpkiex_p10_release", kModPkcs10, version, p10);
  if (p10 != nullptr && zrpkiex_atomic_dec(version, &p10->references) == 0) {
    mvopenssl_X509_REQ_free(p10->request);
    zrpki_mem_free(version, p10);
  }
  trace.retVoid();
}

int zrpkiex_p10_get_version(int version, Zrpki_Pkcs10* p10, int* value) {
  zrpki::Trace trace("zrpkiex_p10_get_version", kModPkcs10, version, p10, value);
  if (p10 == nullptr || p10->request == nullptr || value == nullptr) return trace.ret(-1);
  *value = static_cast<int>(mvopenssl_X509_REQ_get_version(p10->request));
  return trace.ret(0);
}

int zrpkiex_p10_set_version(int version, Zrpki_Pkcs10* p10, int value) {
  zrpki::Trace trace("zrpkiex_p10_set_version", kModPkcs10, version, p10, value);
  if (p10 == nullptr || p10->request == nullptr) return trace.ret(0);
  return trace.ret(mvopenssl_X509_REQ_set_version(p10->request, value) == 1 ? 1 : 0);
}

int zrpkiex_p10_get_subject(int version, Zrpki_Pkcs10* p10, char** subject) {
  zrpki::Trace trace("zrpkiex_p10_get_subject", kModPkcs10, version, p10, subject);
  return trace.ret(
      zrpki_cert_name_to_str(version, mvopenssl_X509_REQ_get_subject_name(p10->request), subject));
}

int zrpkiex_p10_get_subject_ex(int version, Zrpki_Pkcs10* p10, Zrpki_DN** dn) {
  zrpki::Trace trace("zrpkiex_p10_get_subject_ex", kModPkcs10, version, p10, dn);
  if (p10 == nullptr || p10->request == nullptr)
    return trace.ret(fail(version, zrpki::kErrParameter, "NULL PKCS#10 object"));
  if (dn == nullptr) return trace.ret(fail(version, zrpki::kErrParameter, "NULL DN object"));
  return trace.ret(
      zrpki_dn_from_x509_name(version, mvopenssl_X509_REQ_get_subject_name(p10->request), dn));
}

int zrpkiex_p10_set_subject(int version, Zrpki_Pkcs10* p10, const char* subject) {
  zrpki::Trace trace("zrpkiex_p10_set_subject", kModPkcs10, version, p10, zrpki::Text{subject});
  X509_NAME* name = nullptr;
  if (zrpki_cert_str_to_name(version, subject, &name) < 0 || name == nullptr) return trace.ret(-1);
  const int set = mvopenssl_X509_REQ_set_subject_name(p10->request, name);
  mvopenssl_X509_NAME_free(name);
  return trace.ret(set == 1 ? 0 : -1);
}

int zrpkiex_p10_get_pubkey(int version, Zrpki_Pkcs10* p10, Zrpki_Key** key) {
  zrpki::Trace trace("zrpkiex_p10_get_pubkey", kModPkcs10, version, p10, key);
  *key = nullptr;
  EVP_PKEY* pkey = mvopenssl_X509_REQ_get_pubkey(p10->request);
  if (pkey == nullptr)
    return trace.ret(fail(version, zrpki::kP10PublicKey, "extracting pkcs10 public key"));
  const int made = zrpki_key_from_evp_pkey(version, pkey, key);
  mvopenssl_EVP_PKEY_free(pkey);
  return trace.ret(made);
}

int zrpkiex_p10_set_pubkey(int version, Zrpki_Pkcs10* p10, Zrpki_Key* key) {
  zrpki::Trace trace("zrpkiex_p10_set_pubkey", kModPkcs10, version, p10, key);
  EVP_PKEY* pkey = nullptr;
  if (zrpki_key_get_evp_pkey(version, key, &pkey) != 0) return trace.ret(-1);
  const int set = mvopenssl_X509_REQ_set_pubkey(p10->request, pkey);
  mvopenssl_EVP_PKEY_free(pkey);
  return trace.ret(set == 1 ? 0 : -1);
}

int zrpkiex_p10_sign(int version, Zrpki_Pkcs10* p10, int digest_type, Zrpki_Key* key) {
  zrpki::Trace trace("zrpkiex_p10_sign", kModPkcs10, version, p10, digest_type, key);
  EVP_PKEY* pkey = nullptr;
  if (zrpki_key_get_evp_pkey(version, key, &pkey) != 0) return trace.ret(-1);
  const EVP_MD* md = nullptr;
  if (zrpki_digest_get_evp_md(version, digest_type, &md) != 0) {
    mvopenssl_EVP_PKEY_free(pkey);
    return trace.ret(-1);
  }
  const int signed_ = mvopenssl_X509_REQ_sign(p10->request, pkey, md);
  mvopenssl_EVP_PKEY_free(pkey);
  if (signed_ <= 0) {
    zrpki_error_push_openssl(version, kModPkcs10, __FILE__, __LINE__, zrpki::kP10Signature,
                             "signing pkcs10 request");
    return trace.ret(-1);
  }
  return trace.ret(0);
}

int zrpkiex_p10_verify(int version, Zrpki_Pkcs10* p10, Zrpki_Key* key) {
  zrpki::Trace trace("zrpkiex_p10_verify", kModPkcs10, version, p10, key);
  EVP_PKEY* pkey = nullptr;
  if (key != nullptr) {
    if (zrpki_key_get_evp_pkey(version, key, &pkey) != 0) return trace.ret(-1);
  } else if ((pkey = mvopenssl_X509_REQ_get_pubkey(p10->request)) == nullptr) {
    return trace.ret(fail(version, zrpki::kP10PublicKey, "extracting pkcs10 public key"));
  }
  const int valid = mvopenssl_X509_REQ_verify(p10->request, pkey);
  mvopenssl_EVP_PKEY_free(pkey);
  mvopenssl_ERR_clear_error();
  if (valid == 1) return trace.ret(0);
  return trace.ret(fail(version, zrpki::kP10Signature, "verifying pkcs10 request signature"));
}

int zrpkiex_p10_get_challenge(int version, Zrpki_Pkcs10* p10, char** challenge, int* length) {
  zrpki::Trace trace("zrpkiex_p10_get_challenge", kModPkcs10, version, p10, challenge, length);
  const ASN1_TYPE* value = challengeValue(version, p10->request);
  if (value == nullptr) return trace.ret(-1);
  const ASN1_STRING* string = stringOf(value);
  if (string == nullptr) {
    return trace.ret(fail(version, zrpki::kP10Challenge, "accessing challenge password attribute"));
  }
  const int size = mvopenssl_ASN1_STRING_length(string);
  if (challenge != nullptr) {
    auto* copy = static_cast<char*>(zrpki_mem_alloc(version, static_cast<size_t>(size) + 1));
    if (copy == nullptr) return trace.ret(-1);
    if (size > 0)
      std::memcpy(copy, mvopenssl_ASN1_STRING_get0_data(string), static_cast<size_t>(size));
    copy[size] = '\0';
    *challenge = copy;
  }
  if (length != nullptr) *length = size;
  return trace.ret(0);
}

int zrpkiex_p10_set_challenge(int version, Zrpki_Pkcs10* p10, const unsigned char* challenge,
                              int length) {
  zrpki::Trace trace("zrpkiex_p10_set_challenge", kModPkcs10, version, p10,
                     zrpki::Secret{challenge}, length);
  if (zrpkiex_p10_get_challenge(version, p10, nullptr, nullptr) == 0) {
    return trace.ret(fail(version, zrpki::kP10Challenge, "challenge password already exists"));
  }
  if (mvopenssl_X509_REQ_add1_attr_by_NID(p10->request, kNidChallenge, V_ASN1_T61STRING, challenge,
                                          length) != 1) {
    return trace.ret(fail(version, zrpki::kP10Challenge, "setting challenge password attribute"));
  }
  return trace.ret(0);
}

int zrpkiex_p10_add_extension(int version, Zrpki_Pkcs10* p10, Zrpki_Extension* ext) {
  zrpki::Trace trace("zrpkiex_p10_add_extension", kModPkcs10, version, p10, ext);
  if (ext == nullptr) return trace.ret(fail(version, zrpki::kErrParameter, "null extension"));
  if (p10 == nullptr || p10->request == nullptr)
    return trace.ret(fail(version, zrpki::kErrParameter, "null pkcs10"));
  X509_EXTENSION* extension = nullptr;
  if (zrpki_ext_get_x509_ext(version, ext, &extension) != 0 || extension == nullptr)
    return trace.ret(fail(version, zrpki::kErrMemory, "extracting extension"));
  return trace.ret(appendExtension(version, p10->request, extension));
}

int zrpkiex_der_buf_to_p10(int version, const unsigned char* der, int length, Zrpki_Pkcs10** p10) {
  zrpki::Trace trace("zrpkiex_der_buf_to_p10", kModPkcs10, version, der, length, p10);
  *p10 = nullptr;
  void* request = nullptr;
  const int result = zrpki_der_buf_to_asn1(version, requestDecoder(), der, length, &request);
  return trace.ret(decoded(version, result, request, p10));
}

int zrpkiex_der_file_to_p10(int version, const char* path, Zrpki_Pkcs10** p10) {
  zrpki::Trace trace("zrpkiex_der_file_to_p10", kModPkcs10, version, zrpki::Path{path}, p10);
  *p10 = nullptr;
  void* request = nullptr;
  const int result = zrpki_der_file_to_asn1(version, requestDecoder(), path, &request);
  return trace.ret(decoded(version, result, request, p10));
}

int zrpkiex_p10_der_size(int version, Zrpki_Pkcs10* p10) {
  zrpki::Trace trace("zrpkiex_p10_der_size", kModPkcs10, version, p10);
  return trace.ret(zrpki_asn1_der_size(version, requestEncoder(), p10->request));
}

int zrpkiex_p10_to_der_buf(int version, Zrpki_Pkcs10* p10, unsigned char** buffer) {
  zrpki::Trace trace("zrpkiex_p10_to_der_buf", kModPkcs10, version, p10, buffer);
  return trace.ret(zrpki_asn1_to_der_buf(version, requestEncoder(), p10->request, buffer));
}

int zrpkiex_p10_to_der_file(int version, Zrpki_Pkcs10* p10, const char* path) {
  zrpki::Trace trace("zrpkiex_p10_to_der_file", kModPkcs10, version, p10, zrpki::Path{path});
  return trace.ret(zrpki_asn1_to_der_file(version, requestEncoder(), p10->request, path) < 0 ? -1
                                                                                             : 0);
}

}  // extern "C"
