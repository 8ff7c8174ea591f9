// The PEM module ("zrpki_pem", module number 11): certificates, certificate
// databases and private and public keys as PEM text in memory and in files,
// and Base64. The zrpkiex_ functions of the interface are declared in
// mvpki_interface.h; this header holds the reading and writing pattern the
// PEM readers and writers of every object share: the input streams, the
// mapping of OpenSSL's read failures and the hand-over of written text.
#pragma once

#include <openssl/bio.h>

#include <cstdint>

#include "crypto_thunks.h"
#include "mvpki_interface.h"
#include "pki/base/error_stack.h"

extern "C" {

// The module's start and stop: one more (one less) start of the
// certificate-database module.
int zrpki_libpem_init(int version, int fips_mode, const char* lib_dir);
int zrpki_libpem_cleanup(int version);

}  // extern "C"

namespace zrpki {

inline constexpr char kModPem[] = "zrpki_pem";
// No accepted PEM block before the end of the input.
inline constexpr int32_t kPemNoStart = 0xb0001;

namespace pem {

// A read-only memory stream over `length` bytes (-1: a NUL-terminated
// text), with OpenSSL's error queue cleared; null with "creating memory
// based input stream" (2).
BIO* openBuffer(int version, const char* buffer, int length);
// The file in `mode`, with OpenSSL's error queue cleared; null with
// "creating file based input stream: <path>" (8).
BIO* openFile(int version, const char* path, const char* mode);
// After a failed PEM read: `noStart` (code 0xb0001) when OpenSSL found no
// further block, else `failed` (code 10); OpenSSL's queue is emptied.
void readFailure(int version, const char* noStart, const char* failed);
// The same with the answer to "no further block" given.
void readFailureAs(int version, bool noBlock, const char* noStart, const char* failed);
// Whether OpenSSL's oldest pending error reports that no block was found.
bool noStartLine();
// A growable memory stream for a buffer writer, after the out pointer's
// check; null with "Cannot add to an existing buffer" (3) or "creating
// memory based output stream" (2). A `secret` stream (for private keys)
// wipes its memory when it grows and when it is freed.
BIO* openOutput(int version, char** text, bool secret = false);
// The stream's contents as a new NUL-terminated text in `*text`: its length
// without the NUL, or -1.
int handOver(int version, BIO* bio, char** text);

// Writes one object's PEM into a stream: 0, or -1.
template <typename Object>
using Writer = int (*)(int version, Object* object, BIO* out);

template <typename Object>
int writeToBuffer(int version, Object* object, char** text, Writer<Object> write) {
  if (object == nullptr) {
    ZRPKI_PUSH(version, kModPem, kErrParameter, "invalid parameter");
    return -1;
  }
  BIO* out = pem::openOutput(version, text);
  if (out == nullptr) return -1;
  const int length = write(version, object, out) == 0 ? pem::handOver(version, out, text) : -1;
  mvopenssl_BIO_free(out);
  return length;
}

template <typename Object>
int writeToFile(int version, Object* object, const char* path, const char* openFailure,
                Writer<Object> write) {
  if (object == nullptr || path == nullptr) {
    ZRPKI_PUSH(version, kModPem, kErrParameter, "invalid parameter");
    return -1;
  }
  BIO* out = mvopenssl_BIO_new_file(path, "w");
  if (out == nullptr) {
    ZRPKI_PUSHF(version, kModPem, kErrFile, openFailure, path);
    return -1;
  }
  const int result = write(version, object, out);
  // The data reach the file when the stream closes.
  return mvopenssl_BIO_free(out) == 1 ? result : -1;
}

}  // namespace pem
}  // namespace zrpki
