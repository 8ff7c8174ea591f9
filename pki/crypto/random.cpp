#include "pki/crypto/random.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto_thunks.h"
#include "pki/base/private_file.h"
#include "pki/base/trace.h"
#include "pki/crypto/crypto_module.h"

namespace {

using zrpki::kModCrypto;
using zrpki::temporaryBeside;

}  // namespace

extern "C" {

void zrpkiex_random_seed(int version, const void* data, int length, double entropy) {
  zrpki::Trace trace("zrpkiex_random_seed", kModCrypto, version, data, length, entropy);
  mvopenssl_RAND_add(data, length, entropy);
  trace.retVoid();
}

int zrpkiex_random_data(int version, unsigned char* buffer, int length) {
  zrpki::Trace trace("zrpkiex_random_data", kModCrypto, version, buffer, length);
  if (mvopenssl_RAND_bytes(buffer, length) > 0) return trace.ret(0);
  ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoRandom, "random number generator not seeded");
  return trace.ret(-1);
}

// The state goes into a new file (mode 0600) that replaces the old one only
// once it is written.
int zrpkiex_random_save_state(int version, const char* path) {
  zrpki::Trace trace("zrpkiex_random_save_state", kModCrypto, version, zrpki::Path{path});
  if (path == nullptr) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kErrParameter, "Invalid parameter(s)");
    return trace.ret(-1);
  }
  const std::string temporary = temporaryBeside(path);
  if (!temporary.empty()) {
    if (mvopenssl_RAND_write_file(temporary.c_str()) > 0 &&
        ::rename(temporary.c_str(), path) == 0) {
      return trace.ret(0);
    }
    ::unlink(temporary.c_str());
  }
  ZRPKI_PUSHF(version, kModCrypto, zrpki::kErrFile, "saving random state to file: %s", path);
  return trace.ret(-1);
}

int zrpkiex_random_load_state(int version, const char* path) {
  zrpki::Trace trace("zrpkiex_random_load_state", kModCrypto, version, zrpki::Path{path});
  if (path == nullptr) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kErrParameter, "Invalid parameter(s)");
    return trace.ret(-1);
  }
  const int loaded = mvopenssl_RAND_load_file(path, -1);
  if (loaded > 0) return trace.ret(loaded);
  ZRPKI_PUSHF(version, kModCrypto, zrpki::kErrFile, "loading random state from file: %s", path);
  return trace.ret(-1);
}

// OpenSSL seeds itself from the system.
void zrpkiex_random_system(int version) {
  zrpki::Trace trace("zrpkiex_random_system", kModCrypto, version);
  trace.retVoid();
}

char* zrpki_random_string(int version, char* buffer, size_t n, int kind) {
  if (buffer == nullptr || n == 0) {
    ZRPKI_PUSH(version, kModCrypto, zrpki::kErrParameter, "Invalid parameter(s)");
    return nullptr;
  }
  // Kinds other than 1 and 2 draw as kind 0.
  const bool alnumOnly = kind == 1 || kind == 2;
  const uint32_t low = kind == 1 ? 65 : (kind == 2 ? 48 : 32);
  const uint32_t high = alnumOnly ? 122 : 126;
  const uint32_t range = high - low + 1;
  // Draws at or above the last whole multiple of the range are drawn again,
  // so that every character is as likely as every other.
  const uint32_t limit = UINT32_MAX - (UINT32_MAX % range);
  for (size_t i = 0; i + 1 < n; ++i) {
    for (;;) {
      unsigned char bytes[4];
      if (zrpkiex_random_data(version, bytes, sizeof bytes) != 0) return nullptr;
      const uint32_t r = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t{bytes[3]} << 24;
      if (r >= limit) continue;
      const int c = static_cast<int>(low + r % range);
      if (alnumOnly && !std::isalnum(c)) continue;
      buffer[i] = static_cast<char>(c);
      break;
    }
  }
  buffer[n - 1] = '\0';
  return buffer;
}

}  // extern "C"
