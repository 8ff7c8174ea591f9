// The digests MD5 (RFC 1321), SHA-256, SHA-384 and SHA-512 (FIPS 180-4) of
// one buffer, computed by libcrypto (its EVP interface).
#include <openssl/evp.h>

#include <cstdint>

#include "jxcore.h"

namespace {

enum Algorithm { kMd5, kSha256, kSha384, kSha512, kAlgorithms };

// Fetched once each: an explicit fetch spares every digest the lookup by name.
const EVP_MD* fetched(Algorithm a) {
  static EVP_MD* const table[kAlgorithms] = {
      EVP_MD_fetch(nullptr, "MD5", nullptr), EVP_MD_fetch(nullptr, "SHA2-256", nullptr),
      EVP_MD_fetch(nullptr, "SHA2-384", nullptr), EVP_MD_fetch(nullptr, "SHA2-512", nullptr)};
  return table[a];
}

// The digest of (data, length) into out; the export's result: 0, or -1 for
// missing data (and when libcrypto fails). A length of 0 or below digests
// nothing; without an output nothing happens.
int32_t digest(const void* data, int32_t length, uint8_t* out, Algorithm a) {
  if (out == nullptr) return 0;
  if (length <= 0) {
    data = "";
    length = 0;
  } else if (data == nullptr) {
    return -1;
  }
  const EVP_MD* md = fetched(a);
  if (md == nullptr) return -1;
  return EVP_Digest(data, static_cast<size_t>(length), out, nullptr, md, nullptr) == 1 ? 0 : -1;
}

}  // namespace

JXCORE_API int32_t ZUHASH_Md5(const void* data, int32_t length, uint8_t* out) {
  return digest(data, length, out, kMd5);
}

JXCORE_API int32_t ZUHASH_Sha256(const void* data, int32_t length, uint8_t* out) {
  return digest(data, length, out, kSha256);
}

JXCORE_API int32_t ZUHASH_Sha384(const void* data, int32_t length, uint8_t* out) {
  return digest(data, length, out, kSha384);
}

JXCORE_API int32_t ZUHASH_Sha512(const void* data, int32_t length, uint8_t* out) {
  return digest(data, length, out, kSha512);
}
