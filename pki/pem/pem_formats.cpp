// CRLs, PKCS#7 messages and certification requests as PEM in memory and in files, read and
// written in the pattern of the certificate's PEM.
#include "pki/base/trace.h"
#include "pki/crl/crl.h"
#include "pki/pem/pem.h"
#include "pki/pkcs10/pkcs10.h"
#include "pki/pkcs7/pkcs7.h"

namespace {

using zrpki::kModPem;
namespace pem = zrpki::pem;

// OpenSSL would ask on the terminal for the passphrase of an encrypted
// block; these objects have none to give.
int noPassphrase(char*, int, int, void*) { return -1; }

struct Texts {
  const char* noStart;
  const char* failed;
  const char* writeFailed;
};
constexpr Texts kCrlTexts{"looking for start of crl", "loading crl from PEM",
                          "writing crl in PEM format"};
constexpr Texts kP7Texts{"looking for start of pkcs7", "loading pkcs7 from PEM",
                         "writing pkcs7 in PEM format"};
constexpr Texts kP10Texts{"looking for start of certificate request",
                          "loading certificate request from PEM", "writing pkcs10 in PEM format"};

// One OpenSSL type's PEM reader and writer and the library's conversions.
template <typename Ossl, typename Object>
struct Member {
  Ossl* (*read)(BIO*, Ossl**, pem_password_cb*, void*);
  int (*write)(BIO*, const Ossl*);
  int (*from)(int, Ossl*, Object**);
  int (*to)(int, Object*, Ossl**);
  void (*free)(Ossl*);
  const Texts& texts;
};

const Member<X509_CRL, Zrpki_Crl> kCrl{
    mvopenssl_PEM_read_bio_X509_CRL, mvopenssl_PEM_write_bio_X509_CRL, zrpki_crl_from_x509_crl,
    zrpki_crl_to_x509_crl,           mvopenssl_X509_CRL_free,          kCrlTexts};
const Member<PKCS7, Zrpki_Pkcs7> kP7{mvopenssl_PEM_read_bio_PKCS7, mvopenssl_PEM_write_bio_PKCS7,
                                     zrpki_p7_from_pkcs7,          zrpki_p7_to_pkcs7,
                                     mvopenssl_PKCS7_free,         kP7Texts};
const Member<X509_REQ, Zrpki_Pkcs10> kP10{
    mvopenssl_PEM_read_bio_X509_REQ, mvopenssl_PEM_write_bio_X509_REQ, zrpki_p10_from_x509_req,
    zrpki_p10_to_x509_req,           mvopenssl_X509_REQ_free,          kP10Texts};

// The first block of the member's labels in the stream (which is freed).
template <typename Ossl, typename Object>
int readFrom(int version, BIO* in, Object** object, const Member<Ossl, Object>& member) {
  if (object == nullptr) {
    ZRPKI_PUSH(version, kModPem, zrpki::kErrParameter, "invalid parameter");
    mvopenssl_BIO_free(in);
    return -1;
  }
  *object = nullptr;
  if (in == nullptr) return -1;
  Ossl* decoded = member.read(in, nullptr, noPassphrase, nullptr);
  mvopenssl_BIO_free(in);
  if (decoded == nullptr) {
    pem::readFailure(version, member.texts.noStart, member.texts.failed);
    return -1;
  }
  const int made = member.from(version, decoded, object);
  member.free(decoded);
  if (made != 0) *object = nullptr;
  return made == 0 ? 0 : -1;
}

template <const auto& member, typename Object>
int writeOne(int version, Object* object, BIO* out) {
  decltype(member.read(nullptr, nullptr, nullptr, nullptr)) openssl = nullptr;
  if (member.to(version, object, &openssl) != 0) return -1;
  const int written = member.write(out, openssl);
  member.free(openssl);
  if (written == 1) return 0;
  ZRPKI_PUSH(version, kModPem, zrpki::kErrUnderlying, member.texts.writeFailed);
  return -1;
}

constexpr char kOutputFailure[] = "creating file based output stream: %s";

}  // namespace

extern "C" {

int zrpkiex_pem_buf_to_crl(int version, const char* buffer, int length, Zrpki_Crl** crl) {
  zrpki::Trace trace("zrpkiex_pem_buf_to_crl", kModPem, version, static_cast<const void*>(buffer),
                     length, crl);
  return trace.ret(readFrom(version, pem::openBuffer(version, buffer, length), crl, kCrl));
}

int zrpkiex_pem_file_to_crl(int version, const char* path, Zrpki_Crl** crl) {
  zrpki::Trace trace("zrpkiex_pem_file_to_crl", kModPem, version, zrpki::Path{path}, crl);
  return trace.ret(readFrom(version, pem::openFile(version, path, "r"), crl, kCrl));
}

int zrpkiex_crl_to_pem_buf(int version, Zrpki_Crl* crl, char** text) {
  zrpki::Trace trace("zrpkiex_crl_to_pem_buf", kModPem, version, crl, text);
  return trace.ret(pem::writeToBuffer(version, crl, text, writeOne<kCrl, Zrpki_Crl>));
}

int zrpkiex_crl_to_pem_file(int version, Zrpki_Crl* crl, const char* path) {
  zrpki::Trace trace("zrpkiex_crl_to_pem_file", kModPem, version, crl, zrpki::Path{path});
  return trace.ret(pem::writeToFile(version, crl, path, kOutputFailure, writeOne<kCrl, Zrpki_Crl>));
}

int zrpkiex_pem_buf_to_p7(int version, const char* buffer, int length, Zrpki_Pkcs7** p7) {
  zrpki::Trace trace("zrpkiex_pem_buf_to_p7", kModPem, version, static_cast<const void*>(buffer),
                     length, p7);
  return trace.ret(readFrom(version, pem::openBuffer(version, buffer, length), p7, kP7));
}

int zrpkiex_pem_file_to_p7(int version, const char* path, Zrpki_Pkcs7** p7) {
  zrpki::Trace trace("zrpkiex_pem_file_to_p7", kModPem, version, zrpki::Path{path}, p7);
  return trace.ret(readFrom(version, pem::openFile(version, path, "r"), p7, kP7));
}

// Unlike OpenSSL's own stream storage, the text comes from the library's
// allocator and ends with a NUL, as every other writer's.
int zrpkiex_p7_to_pem_buf(int version, Zrpki_Pkcs7* p7, char** text) {
  zrpki::Trace trace("zrpkiex_p7_to_pem_buf", kModPem, version, p7, text);
  return trace.ret(pem::writeToBuffer(version, p7, text, writeOne<kP7, Zrpki_Pkcs7>));
}

int zrpkiex_p7_to_pem_file(int version, Zrpki_Pkcs7* p7, const char* path) {
  zrpki::Trace trace("zrpkiex_p7_to_pem_file", kModPem, version, p7, zrpki::Path{path});
  return trace.ret(pem::writeToFile(version, p7, path, kOutputFailure, writeOne<kP7, Zrpki_Pkcs7>));
}

int zrpkiex_pem_buf_to_p10(int version, const char* buffer, int length, Zrpki_Pkcs10** request) {
  zrpki::Trace trace("zrpkiex_pem_buf_to_p10", kModPem, version, static_cast<const void*>(buffer),
                     length, request);
  return trace.ret(readFrom(version, pem::openBuffer(version, buffer, length), request, kP10));
}

int zrpkiex_pem_file_to_p10(int version, const char* path, Zrpki_Pkcs10** request) {
  zrpki::Trace trace("zrpkiex_pem_file_to_p10", kModPem, version, zrpki::Path{path}, request);
  return trace.ret(readFrom(version, pem::openFile(version, path, "r"), request, kP10));
}

// As the PKCS#7 writer: the library's allocation, with a NUL.
int zrpkiex_p10_to_pem_buf(int version, Zrpki_Pkcs10* request, char** text) {
  zrpki::Trace trace("zrpkiex_p10_to_pem_buf", kModPem, version, request, text);
  return trace.ret(pem::writeToBuffer(version, request, text, writeOne<kP10, Zrpki_Pkcs10>));
}

int zrpkiex_p10_to_pem_file(int version, Zrpki_Pkcs10* request, const char* path) {
  zrpki::Trace trace("zrpkiex_p10_to_pem_file", kModPem, version, request, zrpki::Path{path});
  return trace.ret(
      pem::writeToFile(version, request, path, kOutputFailure, writeOne<kP10, Zrpki_Pkcs10>));
}

}  // extern "C"
