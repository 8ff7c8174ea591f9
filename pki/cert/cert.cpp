// The certificate handle: reference counting over one X509, DER in and out,
// the identity texts (thumbprint, fingerprint) and the comparisons that
// certificate collections sort and filter by, key comparison and signature
// verification.
#include "pki/cert/cert.h"

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/crypto/crypto_module.h"
#include "pki/crypto/der.h"
#include "pki/crypto/digest.h"
#include "pki/crypto/key.h"
#include "pki/utils/utils.h"

namespace {

using zrpki::kModCert;

constexpr int kDigestSha1 = 1;
constexpr int kDigestMd5 = 2;

d2i_of_void* certDecoder() { return reinterpret_cast<d2i_of_void*>(mvopenssl_d2i_X509); }
i2d_of_void* certEncoder() { return reinterpret_cast<i2d_of_void*>(mvopenssl_i2d_X509); }

// A handle for a decoded X509, taking over the decoder's reference.
int adoptDecoded(int version, X509* x509, Zrpki_Cert** cert) {
  auto* made = static_cast<Zrpki_Cert*>(zrpki_mem_alloc(version, sizeof(Zrpki_Cert)));
  if (made == nullptr) {
    ZRPKI_PUSH(version, kModCert, zrpki::kErrMemory, "out of memory");
    mvopenssl_X509_free(x509);
    *cert = nullptr;
    return -1;
  }
  made->references = 1;
  made->x509 = x509;
  *cert = made;
  return 0;
}

int encodeCert(int version, void* cert, unsigned char** der) {
  return zrpkiex_cert_to_der_buf(version, static_cast<Zrpki_Cert*>(cert), der);
}

// The digest of the DER encoding as upper-case hex: its length, or -1.
int digestText(int version, Zrpki_Cert* cert, int type, char** text) {
  unsigned char* digest = nullptr;
  const int length = zrpki_digest_der(version, cert, type, encodeCert, &digest);
  if (length <= 0) {
    zrpki_mem_free(version, digest);
    return -1;
  }
  *text = zrpki::hexText(version, digest, length);
  zrpki_mem_free(version, digest);
  return *text == nullptr ? -1 : 2 * length;
}

using TextOf = int (*)(int version, Zrpki_Cert* cert, char** text);

int compareText(int version, Zrpki_Cert* cert, const char* text, int* comparison, TextOf produce) {
  char* own = nullptr;
  if (produce(version, cert, &own) < 0 || own == nullptr) {
    zrpki_mem_free(version, own);
    return -1;
  }
  const auto* a = reinterpret_cast<const unsigned char*>(own);
  const auto* b = reinterpret_cast<const unsigned char*>(text);
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  *comparison = *a < *b ? -1 : (*a > *b ? 1 : 0);
  zrpki_mem_free(version, own);
  return 0;
}

bool nullCert(int version, const Zrpki_Cert* cert) {
  if (cert != nullptr && cert->x509 != nullptr) return false;
  ZRPKI_PUSH(version, kModCert, zrpki::kErrParameter, "null pointer");
  return true;
}

}  // namespace

extern "C" {

int zrpki_cert_from_x509(int version, X509* x509, Zrpki_Cert** cert) {
  mvopenssl_X509_up_ref(x509);
  return adoptDecoded(version, x509, cert);
}

int zrpki_cert_get_x509(int, Zrpki_Cert* cert, X509** x509) {
  mvopenssl_X509_up_ref(cert->x509);
  *x509 = cert->x509;
  return 0;
}

int zrpki_libcert_init(int version, int fips_mode, const char* lib_dir) {
  return zrpki_libcrypto_init(version, fips_mode, lib_dir);
}

int zrpki_libcert_cleanup(int version) { return zrpki_libcrypto_cleanup(version); }

int zrpkiex_der_buf_to_cert(int version, const unsigned char* der, int length, Zrpki_Cert** cert) {
  zrpki::Trace trace("zrpkiex_der_buf_to_cert", kModCert, version, der, length, cert);
  void* x509 = nullptr;
  if (zrpki_der_buf_to_asn1(version, certDecoder(), der, length, &x509) != 0) return trace.ret(-1);
  return trace.ret(adoptDecoded(version, static_cast<X509*>(x509), cert));
}

int zrpkiex_der_file_to_cert(int version, const char* path, Zrpki_Cert** cert) {
  zrpki::Trace trace("zrpkiex_der_file_to_cert", kModCert, version, zrpki::Path{path}, cert);
  void* x509 = nullptr;
  if (zrpki_der_file_to_asn1(version, certDecoder(), path, &x509) != 0) return trace.ret(-1);
  return trace.ret(adoptDecoded(version, static_cast<X509*>(x509), cert));
}

int zrpkiex_cert_der_size(int version, Zrpki_Cert* cert) {
  zrpki::Trace trace("zrpkiex_cert_der_size", kModCert, version, cert);
  if (nullCert(version, cert)) return trace.ret(-1);
  return trace.ret(zrpki_asn1_der_size(version, certEncoder(), cert->x509));
}

int zrpkiex_cert_to_der_buf(int version, Zrpki_Cert* cert, unsigned char** buffer) {
  zrpki::Trace trace("zrpkiex_cert_to_der_buf", kModCert, version, cert, buffer);
  if (nullCert(version, cert)) return trace.ret(-1);
  const int length = zrpki_asn1_to_der_buf(version, certEncoder(), cert->x509, buffer);
  return trace.ret(length > 0 ? length : -1);
}

int zrpkiex_cert_to_der_file(int version, Zrpki_Cert* cert, const char* path) {
  zrpki::Trace trace("zrpkiex_cert_to_der_file", kModCert, version, cert, zrpki::Path{path});
  if (nullCert(version, cert)) return trace.ret(-1);
  const int length = zrpki_asn1_to_der_file(version, certEncoder(), cert->x509, path);
  return trace.ret(length > 0 ? length : -1);
}

void zrpkiex_cert_addref(int version, Zrpki_Cert* cert) {
  zrpki::Trace trace("zrpkiex_cert_addref", kModCert, version, cert);
  if (cert != nullptr) zrpkiex_atomic_inc(version, &cert->references);
  trace.retVoid();
}

void zrpkiex_cert_release(int version, Zrpki_Cert* cert) {
  zrpki::Trace trace("zrpkiex_cert_release", kModCert, version, cert);
  if (cert != nullptr && zrpkiex_atomic_dec(version, &cert->references) == 0) {
    mvopenssl_X509_free(cert->x509);
    zrpki_mem_free(version, cert);
  }
  trace.retVoid();
}

int zrpkiex_cert_cmp_key(int version, Zrpki_Cert* cert, Zrpki_Key* key, int* result) {
  zrpki::Trace trace("zrpkiex_cert_cmp_key", kModCert, version, cert, key, result);
  Zrpki_Key* own = nullptr;
  if (zrpkiex_cert_get_pubkey(version, cert, &own) != 0) return trace.ret(-1);
  const int outcome = zrpkiex_key_cmp(version, key, own, result);
  zrpki::releaseInterface(version, own);
  return trace.ret(outcome);
}

int zrpkiex_cert_verify(int version, Zrpki_Cert* cert, Zrpki_Key* key) {
  zrpki::Trace trace("zrpkiex_cert_verify", kModCert, version, cert, key);
  if (cert == nullptr || cert->x509 == nullptr || key == nullptr) {
    ZRPKI_PUSH(version, kModCert, zrpki::kErrParameter, "null pointer");
    return trace.ret(-1);
  }
  X509* x509 = nullptr;
  zrpki_cert_get_x509(version, cert, &x509);
  EVP_PKEY* pkey = nullptr;
  int result = -1;
  if (zrpki_key_get_evp_pkey(version, key, &pkey) == 0) {
    result = mvopenssl_X509_verify(x509, pkey);
    if (result < 0) result = -1;
    mvopenssl_EVP_PKEY_free(pkey);
  }
  mvopenssl_X509_free(x509);
  return trace.ret(result);
}

int zrpkiex_cert_get_thumbprint(int version, Zrpki_Cert* cert, char** text) {
  zrpki::Trace trace("zrpkiex_cert_get_thumbprint", kModCert, version, cert, text);
  return trace.ret(digestText(version, cert, kDigestSha1, text));
}

int zrpkiex_cert_get_fingerprint(int version, Zrpki_Cert* cert, char** text) {
  zrpki::Trace trace("zrpkiex_cert_get_fingerprint", kModCert, version, cert, text);
  return trace.ret(digestText(version, cert, kDigestMd5, text));
}

int zrpkiex_cert_get_x509(int version, Zrpki_Cert* cert, X509** x509) {
  zrpki::Trace trace("zrpkiex_cert_get_x509", kModCert, version, cert, x509);
  if (cert == nullptr || x509 == nullptr) {
    ZRPKI_PUSH(version, kModCert, zrpki::kErrParameter, "null pointers passed ");
    return trace.ret(-1);
  }
  return trace.ret(zrpki_cert_get_x509(version, cert, x509));
}

void zrpkiex_x509_free(int version, X509* x509) {
  zrpki::Trace trace("zrpkiex_x509_free", kModCert, version, x509);
  if (x509 == nullptr) {
    ZRPKI_PUSH(version, kModCert, zrpki::kErrParameter, "null pointer");
  } else {
    mvopenssl_X509_free(x509);
  }
  trace.retVoid();
}

int zrpki_cert_cmp_serial(int version, Zrpki_Cert* cert, const char* text, int* comparison) {
  return compareText(version, cert, text, comparison, zrpkiex_cert_get_serial);
}

int zrpki_cert_cmp_subject(int version, Zrpki_Cert* cert, const char* text, int* comparison) {
  return compareText(version, cert, text, comparison, zrpkiex_cert_get_subject);
}

int zrpki_cert_cmp_issuer(int version, Zrpki_Cert* cert, const char* text, int* comparison) {
  return compareText(version, cert, text, comparison, zrpkiex_cert_get_issuer);
}

int zrpki_cert_cmp_thumbprint(int version, Zrpki_Cert* cert, const char* text, int* comparison) {
  return compareText(version, cert, text, comparison, zrpkiex_cert_get_thumbprint);
}

int zrpki_cert_cmp_fingerprint(int version, Zrpki_Cert* cert, const char* text, int* comparison) {
  return compareText(version, cert, text, comparison, zrpkiex_cert_get_fingerprint);
}

}  // extern "C"
