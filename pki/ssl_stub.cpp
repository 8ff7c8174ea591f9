// The ssl library's binding: loaded like the crypto library, and once its
// table is filled it binds the crypto library it needs itself (slot 204).
#include <cstdio>

#include "mvpki_layout.h"
#include "pki/loader_support.h"

void* mvopenssl_ssllib_interface[kSslSlots];

namespace {

constexpr int kUnloadSlot = 1;
constexpr int kInitSlot = 122;
constexpr int kCleanupSlot = 123;
constexpr int kBindCryptoSlot = 204;

int bindCrypto(void* const* staged, int version, const std::string& path,
               Zrpki_NameCallback nameCb) {
  auto bind =
      reinterpret_cast<int (*)(int, const char*, Zrpki_NameCallback)>(staged[kBindCryptoSlot]);
  if (bind == nullptr) {
    std::fputs("Could not call mvopenssl_crypto_load_functions_ext\n", stderr);
    return -1;
  }
  if (bind(version, path.c_str(), nameCb) < 0) {
    std::fputs("Call to mvopenssl_crypto_load_functions_ext failed\n", stderr);
    return -1;
  }
  return 0;
}

void unloadCompanion(void* const* table, int version) {
  if (auto unload = reinterpret_cast<void (*)(int)>(zrpki::slotOf(table, kUnloadSlot))) {
    unload(version);
  }
}

zrpki::OpenSslLibrary g_ssl{
    {mvopenssl_ssllib_interface, kSslSlots},
    {0},
    MVPKI_LIBRARY_SSL,
    MVOPENSSL_SSL_LIB_FILE,
    MVOPENSSL_SSLLIB_GET_INTERFACE,
    "Could not open MVOPENSSL ssl shared library, errno is %d\n",
    "Could not find mvopenssl_ssllib_get_interface function from MV-OpenSSL SSL library\n",
    "Could not get function dispatch table for MV-OpenSSL SSL library\n",
    "       *) Pass valid second parameter. Ex: if the second parameter is /a/b/c/library.so , we "
    "assume /a/b/c has all required MV-OpenSSL shared libraries \n",
    kInitSlot,
    kCleanupSlot,
    bindCrypto,
    unloadCompanion};

}  // namespace

int zrpki_ssl_stub_load(int version, const char* lib_dir, Zrpki_NameCallback name_cb) {
  return zrpki::loadOpenSslLibrary(g_ssl, version, lib_dir, name_cb);
}

int mvopenssl_ssl_load_functions(int version, const char* lib_dir) {
  return zrpki_ssl_stub_load(version, lib_dir, nullptr);
}

int mvopenssl_ssl_load_functions_ext(int version, const char* lib_dir, Zrpki_NameCallback name_cb) {
  return zrpki_ssl_stub_load(version, lib_dir, name_cb);
}

void mvopenssl_ssl_unload_functions(int version) { zrpki::unloadOpenSslLibrary(g_ssl, version); }

int mvopenssl_ssl_init(int fips_mode, const char* lib_dir) {
  return zrpki::startOpenSslLibrary(g_ssl, fips_mode, lib_dir);
}

int mvopenssl_ssl_cleanup(void) { return zrpki::stopOpenSslLibrary(g_ssl); }

namespace zrpki {

LoaderState sslLoaderState() { return stateOf(g_ssl); }

}  // namespace zrpki
