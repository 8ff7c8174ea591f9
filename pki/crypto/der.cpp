#include "pki/crypto/der.h"

#include <mutex>
#include <string>
#include <unordered_set>

#include "crypto_thunks.h"
#include "pki/crypto/crypto_module.h"

namespace {

// OpenSSL 3 keeps its own copy of an error's file name and frees it with
// the error; an error entry keeps the file name without copying, so the
// names are kept here for the life of the process (a small, fixed set).
const char* lastingFileName(const char* file) {
  if (file == nullptr) return nullptr;
  static std::mutex lock;
  static auto* names = new std::unordered_set<std::string>;
  std::lock_guard<std::mutex> held(lock);
  return names->insert(file).first->c_str();
}

using zrpki::kModCrypto;

}  // namespace

extern "C" {

int zrpki_der_buf_to_asn1(int version, d2i_of_void* d2i, const unsigned char* der, long length,
                          void** object) {
  const unsigned char* cursor = der;
  *object = d2i(nullptr, &cursor, length);
  if (*object != nullptr) return 0;
  ZRPKI_PUSH(version, kModCrypto, zrpki::kErrUnderlying, "reading DER data buffer");
  return -1;
}

int zrpki_der_file_to_asn1(int version, d2i_of_void* d2i, const char* path, void** object) {
  *object = nullptr;
  BIO* bio = mvopenssl_BIO_new_file(path, "r");
  if (bio == nullptr) {
    ZRPKI_PUSHF(version, kModCrypto, zrpki::kErrFile, "opening source file: %s",
                path != nullptr ? path : "(NULL)");
    return -1;
  }
  *object = mvopenssl_ASN1_d2i_bio(nullptr, d2i, bio, nullptr);
  mvopenssl_BIO_free(bio);
  if (*object != nullptr) return 0;
  ZRPKI_PUSH(version, kModCrypto, zrpki::kErrUnderlying, "reading DER data source");
  ZRPKI_PUSHF(version, kModCrypto, zrpki::kErrUnderlying, "reading DER data from file: %s", path);
  return -1;
}

int zrpki_asn1_der_size(int, i2d_of_void* i2d, const void* object) {
  const int length = i2d(object, nullptr);
  return length >= 1 ? length : -1;
}

int zrpki_asn1_to_der_buf(int version, i2d_of_void* i2d, const void* object,
                          unsigned char** buffer) {
  bool allocated = false;
  if (*buffer == nullptr) {
    const int size = zrpki_asn1_der_size(version, i2d, object);
    if (size < 1) return -1;
    *buffer = static_cast<unsigned char*>(zrpki_mem_alloc(version, size));
    if (*buffer == nullptr) return -1;
    allocated = true;
  }
  unsigned char* cursor = *buffer;
  const int length = i2d(object, &cursor);
  if (length > 0) return length;
  if (allocated) {
    zrpki_mem_free(version, *buffer);
    *buffer = nullptr;
  }
  return -1;
}

int zrpki_asn1_to_der_bio(int version, i2d_of_void* i2d, const void* object, BIO* bio) {
  unsigned char* der = nullptr;
  const int length = zrpki_asn1_to_der_buf(version, i2d, object, &der);
  if (length < 0) return -1;
  int written = 0;
  while (written < length) {
    const int n = mvopenssl_BIO_write(bio, der + written, length - written);
    if (n <= 0) break;
    written += n;
  }
  zrpki_mem_free(version, der);
  return written == length ? written : -1;
}

int zrpki_asn1_to_der_file(int version, i2d_of_void* i2d, const void* object, const char* path) {
  BIO* bio = mvopenssl_BIO_new_file(path, "w");
  if (bio == nullptr) {
    ZRPKI_PUSHF(version, kModCrypto, zrpki::kErrFile, "opening output file %s",
                path != nullptr ? path : "(NULL)");
    return -1;
  }
  const int written = zrpki_asn1_to_der_bio(version, i2d, object, bio);
  mvopenssl_BIO_free(bio);
  return written;
}

void zrpki_error_push_openssl(int version, const char* module, const char* file, int line, int code,
                              const char* message) {
  for (;;) {
    const char* sslFile = nullptr;
    int sslLine = 0;
    const unsigned long error =
        mvopenssl_ERR_get_error_all(&sslFile, &sslLine, nullptr, nullptr, nullptr);
    if (error == 0) break;
    zrpkiex_error_push_msg(version, module, lastingFileName(sslFile), sslLine,
                           static_cast<int>(error), mvopenssl_ERR_reason_error_string(error));
  }
  zrpkiex_error_push_msg(version, module, file, line, code, message);
}

}  // extern "C"
