#include "pki/lib/lib_entry.h"

#include "pki/base/base_module.h"
#include "pki/base/counted_start.h"
#include "pki/capi/capi.h"
#include "pki/cert/cert.h"
#include "pki/certdb/certdb.h"
#include "pki/cmc/cmc.h"
#include "pki/crl/crl.h"
#include "pki/crypto/crypto_module.h"
#include "pki/frmwrk/object.h"
#include "pki/http/http_module.h"
#include "pki/loaders.h"
#include "pki/ocsp/ocsp_module.h"
#include "pki/pem/pem.h"
#include "pki/pkcs12/pkcs12.h"
#include "pki/ssock/ssock.h"
#include "pki/thread.h"
#include "pki/verify/verify.h"

namespace {

constexpr int kLowestVersion = 1;
// The version the unload hook passes on.
constexpr int kDetachVersion = MVPKI_API_VERSION;
void* const kStatic = reinterpret_cast<void*>(-1);

// The library lock (made on first use, destroyed when the library goes) and
// the bookkeeping it guards.
void* g_libLock = kStatic;
int g_initCount = 0;    // initialisations not yet matched by a clean-up
int g_stageCount = 0;   // stages the first initialisation started
int g_ocspStarted = 0;  // 1 when the ocsp stage's stop is owed
zrpki::test::StageHook g_hook = nullptr;

using zrpki::ModuleStart;

// The stages in start order (stage n at index n - 1).
const ModuleStart kStages[zrpki::kLibStages] = {
    zrpki::kBaseModule,
    {[](int, int, const char*) { return zrpki_nop_init(); },
     [](int version) {
       zrpki_nop(version);
       return 0;
     }},
    {zrpki_libcrypto_init, zrpki_libcrypto_cleanup},
    {zrpki_libcert_init, zrpki_libcert_cleanup},
    zrpki::kHttpModule,
    zrpki::kOcspModule,
    {zrpki_libverify_init, zrpki_libverify_cleanup},
    {zrpki_libpkcs12_init, zrpki_libpkcs12_cleanup},
    {zrpki_libpem_init, zrpki_libpem_cleanup},
    {zrpki_libssock_init, zrpki_libssock_cleanup},
    {zrpki_libcertdb_init, zrpki_libcertdb_cleanup},
    {zrpki_libcmc_init, zrpki_libcmc_cleanup},
    {zrpki_libcrl_init, zrpki_libcrl_cleanup},
    {zrpki_libcapi_init, zrpki_libcapi_cleanup},
};

int startStage(int stage, int version, int fips_mode, const char* lib_dir) {
  if (g_hook != nullptr && g_hook(stage, false) != 0) return -1;
  return kStages[stage - 1].start(version, fips_mode, lib_dir);
}

void stopStage(int stage, int version) {
  if (g_hook != nullptr) g_hook(stage, true);
  kStages[stage - 1].stop(version);
}

// The first initialisation's stages, under the lock. The ocsp stage may
// fail: it is counted all the same, and its stop is owed only when it
// started.
bool startLibrary(int version, int fips_mode, const char* lib_dir) {
  for (int stage = zrpki::kStageBase; stage <= zrpki::kLibStages; ++stage) {
    const int result = startStage(stage, version, fips_mode, lib_dir);
    if (stage == zrpki::kStageOcsp) {
      if (result == 0) g_ocspStarted = 1;
    } else if (result != 0) {
      return false;
    }
    ++g_stageCount;
  }
  return true;
}

// One clean-up, under the lock: 0 stopped, 1 still running, 2 nothing to undo.
int cleanupLocked(int version) {
  if (--g_initCount > 0) return 1;
  if (g_initCount < 0) {
    g_initCount = 0;
    return 2;
  }
  for (; g_stageCount > 0; --g_stageCount) {
    if (g_stageCount == zrpki::kStageOcsp) {
      if (g_ocspStarted == 0) continue;
      g_ocspStarted = 0;
    }
    stopStage(g_stageCount, version);
  }
  return 0;
}

// The unload hook: the library lock, then the base module's lock.
__attribute__((destructor)) void processDetach() {
  zrpkiex_mutex_destroy(kDetachVersion, &g_libLock);
  zrpki_libbase_lock_destroy(kDetachVersion);
}

}  // namespace

extern "C" {

int zrpkiex_lib_init(int version) { return zrpkiex_lib_init_ext(version, 0, nullptr, nullptr); }

int zrpkiex_lib_init_ex(int version, int fips_mode, const char* lib_dir) {
  return zrpkiex_lib_init_ext(version, fips_mode, lib_dir, nullptr);
}

// The file-name callback is taken and not used: the companions' loaders
// (slots 698 to 700) take their own.
int zrpkiex_lib_init_ext(int version, int fips_mode, const char* lib_dir, Zrpki_NameCallback) {
  if (version < kLowestVersion || version > MVPKI_API_VERSION) return -1;
  // The validating reference: it keeps the base module (and the thread
  // library behind the lock) for the whole call, and after a failed first
  // initialisation it stays, so that the caller can read its error stack.
  if (zrpki_libbase_init(version) != 0) return -1;
  zrpki_thread_track_static_mutex(&g_libLock);
  if (zrpkiex_mutex_lock(version, &g_libLock) != 0) {
    zrpki_libbase_cleanup(version);
    return -1;
  }
  if (g_initCount != 0) {
    // Running already: only in the FIPS mode it runs in.
    const int result = fips_mode == zrpki_libcrypto_fips_mode() ? 0 : -1;
    if (result == 0) ++g_initCount;
    zrpkiex_mutex_unlock(version, &g_libLock);
    zrpki_libbase_cleanup(version);
    return result;
  }
  g_initCount = 1;
  if (!startLibrary(version, fips_mode, lib_dir)) {
    // Unwound before the lock goes, so that no other initialisation can
    // count itself into a half-started library.
    cleanupLocked(version);
    zrpkiex_mutex_unlock(version, &g_libLock);
    return -1;
  }
  zrpkiex_mutex_unlock(version, &g_libLock);
  zrpki_libbase_cleanup(version);
  return 0;
}

int zrpkiex_lib_cleanup(int version) {
  // A load of the thread library of its own keeps the lock usable when the
  // last stop unloads the base module's. Without one nothing can be
  // running: every initialisation holds the thread library.
  if (zrpkiex_thread_load_functions(version, nullptr) < 0) return 2;
  zrpki_thread_track_static_mutex(&g_libLock);
  int result = 2;
  if (zrpkiex_mutex_lock(version, &g_libLock) == 0) {
    result = cleanupLocked(version);
    zrpkiex_mutex_unlock(version, &g_libLock);
  } else if (__atomic_load_n(&g_initCount, __ATOMIC_ACQUIRE) != 0) {
    result = -1;
  }
  zrpkiex_thread_unload_functions(version);
  return result;
}

int zrpkiex_lib_get_fips_mode(void) { return zrpki_libcrypto_fips_mode(); }

int zrpkiex_lib_set_home(int version, const char* home) { return zrpki_set_home(version, home); }

}  // extern "C"

namespace zrpki::test {

void setStageHook(StageHook hook) { g_hook = hook; }

LibState libState() {
  LibState state{};
  if (zrpkiex_mutex_lock(MVPKI_API_VERSION, &g_libLock) == 0) {
    state = {g_initCount, g_stageCount, g_ocspStarted};
    zrpkiex_mutex_unlock(MVPKI_API_VERSION, &g_libLock);
  }
  return state;
}

}  // namespace zrpki::test
