// libmvopenssl_ssl.so: the system's OpenSSL 3 ssl library as libmvpki binds
// it. It binds the crypto companion beside it (slot 204, with the loader code
// libmvpki has) and starts and stops that with itself.
#include <openssl/ssl.h>

#include "src/zrpki/companion_users.h"
#include "src/zrpki/loader_support.h"
#include "ssl_companion.h"

namespace {

constexpr int kCryptoInitSlot = 418;
constexpr int kCryptoCleanupSlot = 419;

zrpki_companion::Users g_users;

int cryptoCleanup() {
  auto cleanup =
      reinterpret_cast<int (*)()>(zrpki::slotOf(mvopenssl_cryptolib_interface, kCryptoCleanupSlot));
  return cleanup != nullptr ? cleanup() : -1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int mvopenssl_ssllib_get_interface(
    int /*version*/, void** table) {
  if (table == nullptr) return -1;
  zrpki_companion::fillSslTable(table);
  return 0;
}

// Releases the crypto companion that slot 204 bound.
void companion_ssl_unload(int version) { mvopenssl_crypto_unload_functions(version); }

int companion_ssl_init(int fips_mode, const char* lib_path) {
  return g_users.start([&] {
    auto init = reinterpret_cast<int (*)(int, const char*)>(
        zrpki::slotOf(mvopenssl_cryptolib_interface, kCryptoInitSlot));
    if (init == nullptr || init(fips_mode, lib_path) != 1) return false;
    if (OPENSSL_init_ssl(0, nullptr) == 1) return true;
    cryptoCleanup();
    return false;
  });
}

// 1 when the last user has gone.
int companion_ssl_cleanup() { return g_users.stop(cryptoCleanup); }
