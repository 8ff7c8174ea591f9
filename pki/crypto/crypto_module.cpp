#include "pki/crypto/crypto_module.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>

#include "crypto_thunks.h"
#include "pki/base/base_module.h"
#include "pki/base/trace.h"
#include "pki/crypto/random.h"
#include "pki/loaders.h"

namespace {

using zrpki::kModCrypto;

// The module's state. Its start and stop run under the library lock of the
// staged initialisation; the FIPS mode is read by any thread.
int g_count = 0;
std::atomic<int> g_fipsMode{zrpki::kFipsUnset};
int g_lockCount = 0;
void** g_locks = nullptr;  // g_lockCount mutex handles while started
// Each thread's id for OpenSSL, cached under this key.
int64_t g_threadIdKey = -1;

constexpr int kFipsLockFirst = 39;  // OpenSSL 1.0's two FIPS locks
constexpr int kFipsLockSecond = 40;

// Set when the recorded mode has bit 0 or 1 set.
std::atomic<bool> g_restricted{false};

// The application's hooks as OpenSSL calls them.
void* (*g_allocHook)(size_t) = nullptr;
void* (*g_reallocHook)(void*, size_t) = nullptr;
void (*g_freeHook)(void*) = nullptr;
void* hookAlloc(size_t size, const char*, int) { return g_allocHook(size); }
void* hookRealloc(void* memory, size_t size, const char*, int) {
  return g_reallocHook(memory, size);
}
void hookFree(void* memory, const char*, int) { g_freeHook(memory); }

void handHooksToOpenSsl() {
  g_allocHook = zrpki_mem_get_alloc_hook();
  g_reallocHook = zrpki_mem_get_realloc_hook();
  g_freeHook = zrpki_mem_get_free_hook();
  mvopenssl_CRYPTO_set_mem_functions(hookAlloc, hookRealloc, hookFree);
}

void destroyLocks(int version) {
  if (g_locks == nullptr) return;
  for (int i = 0; i < g_lockCount; ++i) zrpkiex_mutex_destroy(version, &g_locks[i]);
  zrpki_mem_free(version, g_locks);
  g_locks = nullptr;
}

// One mutex per OpenSSL lock number. OpenSSL 3 takes no callbacks: the
// array serves the locking callback when something calls it.
bool setUpLocks(int version) {
  const int count = mvopenssl_CRYPTO_num_locks();
  if (count <= 0) return false;
  auto* locks = static_cast<void**>(zrpki_mem_alloc(version, sizeof(void*) * count));
  if (locks == nullptr) return false;
  for (int i = 0; i < count; ++i) locks[i] = nullptr;
  g_lockCount = count;
  g_locks = locks;
  for (int i = 0; i < count; ++i) {
    if (zrpkiex_mutex_init(version, &g_locks[i]) != 0) {
      destroyLocks(version);
      return false;
    }
  }
  return true;
}

int initFailed(int version) {
  ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoInit, "unable to initialise zrpki_libcrypto");
  return -1;
}

struct CipherEntry {
  int id;
  const EVP_CIPHER* (*cipher)(void);
};

// The cipher-id map: mode + key type.
const CipherEntry kCiphers[] = {
    {1028, mvopenssl_EVP_des_cbc},        {1032, mvopenssl_EVP_des_ede_cbc},
    {1036, mvopenssl_EVP_des_ede3_cbc},   {1040, mvopenssl_EVP_desx_cbc},
    {1044, mvopenssl_EVP_rc2_cbc},        {1052, mvopenssl_EVP_aes_128_cbc},
    {1056, mvopenssl_EVP_aes_192_cbc},    {1060, mvopenssl_EVP_aes_256_cbc},
    {2052, mvopenssl_EVP_des_ecb},        {2056, mvopenssl_EVP_des_ede},
    {2060, mvopenssl_EVP_des_ede3},       {2068, mvopenssl_EVP_rc2_ecb},
    {2076, mvopenssl_EVP_aes_128_ecb},    {2080, mvopenssl_EVP_aes_192_ecb},
    {2084, mvopenssl_EVP_aes_256_ecb},    {3076, mvopenssl_EVP_des_cfb64},
    {3080, mvopenssl_EVP_des_ede_cfb64},  {3084, mvopenssl_EVP_des_ede3_cfb64},
    {3092, mvopenssl_EVP_rc2_cfb64},      {3100, mvopenssl_EVP_aes_128_cfb128},
    {3104, mvopenssl_EVP_aes_192_cfb128}, {3108, mvopenssl_EVP_aes_256_cfb128},
    {4100, mvopenssl_EVP_des_ofb},        {4104, mvopenssl_EVP_des_ede_ofb},
    {4108, mvopenssl_EVP_des_ede3_ofb},   {4116, mvopenssl_EVP_rc2_ofb},
    {4124, mvopenssl_EVP_aes_128_ofb},    {4128, mvopenssl_EVP_aes_192_ofb},
    {4132, mvopenssl_EVP_aes_256_ofb},    {5144, mvopenssl_EVP_rc4},
    {8220, mvopenssl_EVP_aes_128_ctr},    {8224, mvopenssl_EVP_aes_192_ctr},
    {8228, mvopenssl_EVP_aes_256_ctr},
};

}  // namespace

extern "C" {

int zrpki_libcrypto_init(int version, int fips_mode, const char* lib_dir) {
  if (g_count != 0) {
    if (fips_mode == g_fipsMode.load()) {
      ++g_count;
      return 0;
    }
    ZRPKI_PUSH(version, kModCrypto, zrpki::kCryptoInit,
               "library already initialized in conflicting FIPS mode.");
    return initFailed(version);
  }
  zrpki::Trace("zrpki_libcrypto_init: FIPS Mode ", kModCrypto, fips_mode);
  if (zrpki_libbase_init(version) != 0) return initFailed(version);
  // OpenSSL takes the hooks only before its first allocation; either way
  // the library hands out only memory of its own allocator.
  if (zrpki_mem_hooks_installed()) handHooksToOpenSsl();
  if (!setUpLocks(version)) {
    zrpki_libbase_cleanup(version);
    return initFailed(version);
  }
  if (mvopenssl_crypto_init(fips_mode, lib_dir) != 1) {
    destroyLocks(version);
    zrpki_libbase_cleanup(version);
    return initFailed(version);
  }
  g_fipsMode.store(fips_mode);
  g_restricted.store((fips_mode & 3) != 0);
  mvopenssl_OPENSSL_add_all_algorithms_noconf();
  zrpkiex_random_system(version);
  ++g_count;
  return 0;
}

int zrpki_libcrypto_cleanup(int version) {
  const int left = g_count - 1;
  if (left != 0) {
    g_count = left < 0 ? 0 : left;
    return g_count;
  }
  g_count = 0;
  mvopenssl_crypto_cleanup();
  g_fipsMode.store(zrpki::kFipsUnset);
  g_restricted.store(false);
  destroyLocks(version);
  return zrpki_libbase_cleanup(version);
}

int zrpki_libcrypto_fips_mode(void) { return g_fipsMode.load(); }

void zrpki_openssl_locking_cb(int mode, int lock, const char* file, int line) {
  constexpr int kVersion = -1;
  if (lock < 0 || lock >= g_lockCount || g_locks == nullptr) {
    ZRPKI_PUSH(kVersion, kModCrypto, zrpki::kErrParameter, "OpenSSL lock out of range");
    return;
  }
  if (lock == kFipsLockFirst || lock == kFipsLockSecond) return;
  const bool locking = (mode & CRYPTO_LOCK) != 0;
  const int result = locking ? zrpkiex_mutex_lock(kVersion, &g_locks[lock])
                             : zrpkiex_mutex_unlock(kVersion, &g_locks[lock]);
  if (result != 0) {
    ZRPKI_PUSHF(kVersion, kModCrypto, zrpki::kErrUnderlying,
                locking ? "%s:%d OpenSSL mutex LOCK" : "%s:%d OpenSSL mutex UNLOCK",
                file != nullptr ? file : "", line);
  }
}

unsigned long zrpki_openssl_thread_id_cb(void) {
  constexpr int kVersion = MVPKI_API_VERSION;
  const int64_t key = __atomic_load_n(&g_threadIdKey, __ATOMIC_ACQUIRE);
  if (void* id = zrpkiex_thread_getspecific(kVersion, key)) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(id));
  }
  const uint64_t self = zrpkiex_thread_self(kVersion);
  zrpkiex_thread_setspecific(kVersion, &g_threadIdKey, reinterpret_cast<void*>(self),
                             zrpki_openssl_thread_exit_cb);
  return static_cast<unsigned long>(self);
}

// OpenSSL 3 keeps per-thread state of the ending thread, which runs this.
void zrpki_openssl_thread_exit_cb(int, void*) { mvopenssl_ERR_remove_thread_state(nullptr); }

int zrpki_cipher_get_evp(int version, int cipher_id, const EVP_CIPHER** cipher) {
  *cipher = nullptr;
  for (const CipherEntry& entry : kCiphers) {
    if (entry.id != cipher_id) continue;
    *cipher = entry.cipher();
    return *cipher != nullptr ? 0 : -1;
  }
  ZRPKI_PUSHF(version, kModCrypto, zrpki::kCryptoUnknownCipher, "unknown cipher: %d", cipher_id);
  return -1;
}

}  // extern "C"

namespace zrpki {

bool fipsRestricted() { return g_restricted.load(); }

int cryptoLockCount() { return g_lockCount; }

bool cryptoLockHeld(int lock) {
  if (g_locks == nullptr || lock < 0 || lock >= g_lockCount) return false;
  if (zrpkiex_mutex_trylock(MVPKI_API_VERSION, &g_locks[lock]) != 0) return true;
  zrpkiex_mutex_unlock(MVPKI_API_VERSION, &g_locks[lock]);
  return false;
}

}  // namespace zrpki
