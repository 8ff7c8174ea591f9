// The crypto library's binding: its loader, unloader and the init and
// cleanup pair that the crypto module calls. The ssl companion carries a copy
// of its own, through which it binds the crypto library beside it.
#include <atomic>

#include "mvpki_layout.h"
#include "pki/loader_support.h"

void* mvopenssl_cryptolib_interface[kCryptoSlots];

namespace {

// The companion's initialisation (FIPS mode, library path) and cleanup.
constexpr int kInitSlot = 418;
constexpr int kCleanupSlot = 419;

std::atomic<void (*)()> g_unloadHook{nullptr};

void beforeCryptoUnload(void* const* /*table*/, int /*version*/) {
  if (void (*hook)() = g_unloadHook.exchange(nullptr)) hook();
}

zrpki::OpenSslLibrary g_crypto{
    {mvopenssl_cryptolib_interface, kCryptoSlots},
    {0},
    MVPKI_LIBRARY_CRYPTO,
    MVOPENSSL_CRYPTO_LIB_FILE,
    MVOPENSSL_CRYPTOLIB_GET_INTERFACE,
    "Could not open MVOPENSSL crypto shared library, errno is %d\n",
    "Could not find mvopenssl_cryptolib_get_interface function for MV-OpenSSL Crypto library\n",
    "Could not get function dispatch table for MV-OpenSSL Crypto library\n",
    "       *) Pass valid second parameter. Ex: if second parameter is /a/b/c/library.so , we "
    "assume /a/b/c has all required MV-OpenSSL shared libraries \n",
    kInitSlot,
    kCleanupSlot,
    nullptr,
    beforeCryptoUnload};

}  // namespace

int zrpki_crypto_stub_load(int version, const char* lib_dir, Zrpki_NameCallback name_cb) {
  return zrpki::loadOpenSslLibrary(g_crypto, version, lib_dir, name_cb);
}

int mvopenssl_crypto_load_functions(int version, const char* lib_dir) {
  return zrpki_crypto_stub_load(version, lib_dir, nullptr);
}

int mvopenssl_crypto_load_functions_ext(int version, const char* lib_dir,
                                        Zrpki_NameCallback name_cb) {
  return zrpki_crypto_stub_load(version, lib_dir, name_cb);
}

void mvopenssl_crypto_unload_functions(int version) {
  zrpki::unloadOpenSslLibrary(g_crypto, version);
}

int mvopenssl_crypto_init(int fips_mode, const char* lib_dir) {
  return zrpki::startOpenSslLibrary(g_crypto, fips_mode, lib_dir);
}

int mvopenssl_crypto_cleanup(void) { return zrpki::stopOpenSslLibrary(g_crypto); }

namespace zrpki {

LoaderState cryptoLoaderState() { return stateOf(g_crypto); }

void setCryptoLoadLockFlag(int32_t value) { g_crypto.lock.store(value); }

void setCryptoUnloadHook(void (*hook)()) { g_unloadHook.store(hook); }

}  // namespace zrpki
