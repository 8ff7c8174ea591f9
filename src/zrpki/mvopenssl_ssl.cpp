// libmvopenssl_ssl.so: the system's OpenSSL 3 ssl library as libmvpki binds
// it. Like its original it binds the crypto companion beside it (slot 204,
// the same loader code libmvpki has) and starts and stops it with itself.
#include <openssl/ssl.h>

#include <mutex>

#include "src/zrpki/loader_support.h"
#include "ssl_companion.h"

namespace {

constexpr int kCryptoInitSlot = 418;
constexpr int kCryptoCleanupSlot = 419;

std::mutex g_lock;
int g_users = 0;  // guarded by g_lock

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
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_users == 0) {
    auto init = reinterpret_cast<int (*)(int, const char*)>(
        zrpki::slotOf(mvopenssl_cryptolib_interface, kCryptoInitSlot));
    if (init == nullptr || init(fips_mode, lib_path) != 1) return 0;
    if (OPENSSL_init_ssl(0, nullptr) != 1) {
      cryptoCleanup();
      return 0;
    }
  }
  ++g_users;
  return 1;
}

// 1 when the last user has gone.
int companion_ssl_cleanup() {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_users == 0 || --g_users > 0) return 0;
  cryptoCleanup();
  return 1;
}
