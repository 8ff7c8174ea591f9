// libmvpki's run-time binding of its companion libraries: the thread library
// and the OpenSSL crypto and ssl libraries. Each is reached only through a
// table of function pointers that the companion fills itself; the thunks
// (generated from the slot lists) read those tables. Private to libmvpki and
// to the ssl companion, which binds the crypto companion with the same code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mvpki_interface.h"

constexpr int kThreadSlots = 27;
constexpr int kCryptoSlots = 3121;
constexpr int kSslSlots = 227;

extern "C" {

// Slot n holds the companion's n-th function, or null while it is not
// loaded. Written only by a load at count 0 and an unload to count 0, with
// atomic stores; the thunks read their slot with an atomic load.
extern void* mvpki_threadlib_interface[kThreadSlots];
extern void* mvopenssl_cryptolib_interface[kCryptoSlots];
extern void* mvopenssl_ssllib_interface[kSslSlots];

// The loaders behind the interface's load operations.
int zrpki_crypto_stub_load(int version, const char* lib_dir, Zrpki_NameCallback name_cb);
int zrpki_ssl_stub_load(int version, const char* lib_dir, Zrpki_NameCallback name_cb);

// Load the crypto (ssl) library if needed and run its initialisation entry;
// 1 is success, -1 when the library or its entry is missing. The cleanups
// run its cleanup entry and unload the library when that reports its last
// user gone.
int mvopenssl_crypto_init(int fips_mode, const char* lib_dir);
int mvopenssl_crypto_cleanup(void);
int mvopenssl_ssl_init(int fips_mode, const char* lib_dir);
int mvopenssl_ssl_cleanup(void);

// The length of a text, at most `limit`; 0 for null.
size_t zrpki_stub_strnlen(const char* text, size_t limit);

}  // extern "C"

namespace zrpki {

// What the loaders ask of the system; tests install their own.
struct LoaderSystem {
  void* (*open)(const char* path);  // dlopen; null with errno set on failure
  void* (*symbol)(void* handle, const char* name);
  void (*close)(void* handle);
  void (*sleepMs)(int milliseconds);  // the pause between tries of a held load lock
};

// Installs `system` (null: the real one) and returns the one in force before.
const LoaderSystem* setLoaderSystem(const LoaderSystem* system);

// For tests: a library's load count and its load lock flag.
struct LoaderState {
  int32_t count;
  int32_t lockFlag;
  bool handleSet;
};
LoaderState threadLoaderState();
LoaderState cryptoLoaderState();
LoaderState sslLoaderState();
// Sets the crypto library's load lock flag as another loader would hold it.
void setCryptoLoadLockFlag(int32_t value);
// Runs `hook` once, just before the crypto library's last unload empties its
// table (null: nothing). For what the library keeps of OpenSSL's for its
// life, which nothing can use once the crypto library is gone.
void setCryptoUnloadHook(void (*hook)());

}  // namespace zrpki
