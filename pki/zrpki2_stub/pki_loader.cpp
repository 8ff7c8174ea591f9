#include "pki/zrpki2_stub/pki_loader.h"

#include <string>

#include "mvpki_layout.h"
#include "pki/loader_support.h"

void* mvpki_lib_interface[MVPKI_INTERFACE_SLOTS];

namespace {

// The companion loaders libmvpki must offer, and their unloaders.
constexpr int kThreadLoadSlot = 698;
constexpr int kCryptoLoadSlot = 699;
constexpr int kSslLoadSlot = 700;
constexpr int kThreadUnloadSlot = 1;
constexpr int kCryptoUnloadSlot = 3;
constexpr int kSslUnloadSlot = 5;

// After the table is filled: libmvpki binds its companions from the same
// directory (crypto and ssl get the library's path, the thread loader the
// bare directory); the first failure fails the load.
int bindCompanions(void* const* staged, int version, const std::string& path,
                   Zrpki_NameCallback nameCb) {
  using Load = int (*)(int, const char*, Zrpki_NameCallback);
  auto crypto = reinterpret_cast<Load>(staged[kCryptoLoadSlot]);
  auto ssl = reinterpret_cast<Load>(staged[kSslLoadSlot]);
  auto thread = reinterpret_cast<Load>(staged[kThreadLoadSlot]);
  if (crypto == nullptr || ssl == nullptr || thread == nullptr) {
    std::fputs("Could not load dependency library functions\n", stderr);
    return -1;
  }
  if (crypto(version, path.c_str(), nameCb) < 0) {
    std::fputs("Call to mvopenssl_crypto_load_functions_ext failed\n", stderr);
    return -1;
  }
  if (ssl(version, path.c_str(), nameCb) < 0) {
    std::fputs("Call to mvopenssl_ssl_load_functions_ext failed\n", stderr);
    return -1;
  }
  std::string directory;
  zrpki::directoryOf(path.c_str(), directory);
  if (thread(version, directory.c_str(), nameCb) < 0) {
    std::fputs("Call to zrpkiex_thread_load_functions_ext failed\n", stderr);
    return -1;
  }
  return 0;
}

// Before the last unload empties the table: the companions go first.
void unbindCompanions(void* const* table, int version) {
  for (int slot : {kCryptoUnloadSlot, kSslUnloadSlot, kThreadUnloadSlot}) {
    if (auto unload = reinterpret_cast<void (*)(int)>(zrpki::slotOf(table, slot))) unload(version);
  }
}

zrpki::OpenSslLibrary g_pki{
    {mvpki_lib_interface, MVPKI_INTERFACE_SLOTS},
    {0},
    MVPKI_LIBRARY_PKI,
    MVPKI_LIB_FILE,
    MVPKI_GET_INTERFACE,
    "Could not open MVPKI shared library, errno is %d\n",
    "Could not find mvpki_lib_get_interface function from MVPKI library\n",
    "Could not get function dispatch table for MVPKI library\n",
    nullptr,
    0,
    0,
    bindCompanions,
    unbindCompanions,
    "Please check atleast one of the following conditions are met.\n"
    "\t*) Install MVPKI using MVPKI installer.\n"
    "\t*) Set MVPKIHOME environment variable. \n"
    "\t*) Pass valid second parameter to zrpki_lib_init function. Ex: if the second parameter "
    "is /a/b/c/[lib]cryptocme2.[dll][so][sl], it is assumed that /a/b/c has all the required "
    "MVPKI shared libraries \n"};

void* mvpki_forwarder_slot(int slot) { return zrpki::slotOf(mvpki_lib_interface, slot); }

template <typename Fn>
Fn slotFunction(int slot) {
  return reinterpret_cast<Fn>(mvpki_forwarder_slot(slot));
}

}  // namespace

extern "C" {

int LoadPkiLibrary(int version, const char* libraryPath, Zrpki_NameCallback nameCb) {
  return zrpki::loadOpenSslLibrary(g_pki, version, libraryPath, nameCb);
}

void UnloadPkiLibrary(int version) { zrpki::unloadOpenSslLibrary(g_pki, version); }

// The load-first forwarders: each successful call holds one load, which
// only zrpkiex_lib_cleanup gives back.
int zrpkiex_lib_init(int version) {
  if (LoadPkiLibrary(version, nullptr, nullptr) != 0) return -1;
  auto fn = slotFunction<mvpki_fn_zrpkiex_lib_init>(MVPKI_SLOT_zrpkiex_lib_init);
  return fn != nullptr ? fn(version) : -1;
}

int zrpkiex_lib_init_ex(int version, int fips_mode, const char* lib_dir) {
  if (LoadPkiLibrary(version, lib_dir, nullptr) != 0) return -1;
  auto fn = slotFunction<mvpki_fn_zrpkiex_lib_init_ex>(MVPKI_SLOT_zrpkiex_lib_init_ex);
  return fn != nullptr ? fn(version, fips_mode, lib_dir) : -1;
}

int zrpkiex_lib_init_ext(int version, int fips_mode, const char* lib_dir,
                         Zrpki_NameCallback name_cb) {
  if (LoadPkiLibrary(version, lib_dir, name_cb) != 0) return -1;
  auto fn = slotFunction<mvpki_fn_zrpkiex_lib_init_ext>(MVPKI_SLOT_zrpkiex_lib_init_ext);
  return fn != nullptr ? fn(version, fips_mode, lib_dir, name_cb) : -1;
}

int zrpkiex_lib_set_home(int version, const char* home) {
  if (LoadPkiLibrary(version, nullptr, nullptr) != 0) return -1;
  auto fn = slotFunction<mvpki_fn_zrpkiex_lib_set_home>(MVPKI_SLOT_zrpkiex_lib_set_home);
  return fn != nullptr ? fn(version, home) : -1;
}

int zrpki_mem_set_hooks(int version, const Zrpki_MemHooks* hooks) {
  if (LoadPkiLibrary(version, nullptr, nullptr) != 0) return -1;
  auto fn = slotFunction<mvpki_fn_zrpki_mem_set_hooks>(MVPKI_SLOT_zrpki_mem_set_hooks);
  return fn != nullptr ? fn(version, hooks) : -1;
}

// The unload-after forwarder.
int zrpkiex_lib_cleanup(int version) {
  auto fn = slotFunction<mvpki_fn_zrpkiex_lib_cleanup>(MVPKI_SLOT_zrpkiex_lib_cleanup);
  if (fn == nullptr) return -1;
  const int result = fn(version);
  if (result != -1) UnloadPkiLibrary(version);
  return result;
}

void zrpkiex_error_printf(int version, int code, const char* format, va_list args) {
  auto fn = slotFunction<mvpki_fn_zrpkiex_error_printf>(MVPKI_SLOT_zrpkiex_error_printf);
  if (fn != nullptr) fn(version, code, format, args);
}

void zrpki2_error_printf(int version, int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  zrpkiex_error_printf(version, code, format, args);
  va_end(args);
}

}  // extern "C"

#include "mvpki_forwarders.inc"

namespace zrpki2 {

PkiLoaderState pkiLoaderState() {
  zrpki::LoaderState s = zrpki::stateOf(g_pki);
  return {s.count, s.lockFlag, s.handleSet};
}

void setPkiLoadLockFlag(int32_t value) { g_pki.lock.store(value); }

}  // namespace zrpki2
