// The PEM module ("zrpki_pem", module number 11): certificates, certificate
// databases and private and public keys as PEM text in memory and in files,
// and Base64. The zrpkiex_ functions of the interface are declared in
// mvpki_interface.h; this header holds the reading and writing pattern the
// PEM readers and writers of every object share: the input streams, the
// mapping of OpenSSL's read failures and the hand-over of written text.
#pragma once

#include <openssl/bio.h>

#include <cstdint>

#include "mvpki_interface.h"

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

}  // namespace pem
}  // namespace zrpki
