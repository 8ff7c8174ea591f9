#include "pki/base/base_module.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/loaders.h"
#include "pki/thread.h"
#include "thread_thunks.h"

namespace {

void* const kStatic = reinterpret_cast<void*>(-1);
constexpr size_t kHomeLimit = 4096;  // a home of this many characters is refused

// Serialises the module's start and stop; lives until the library goes.
void* g_baseLock = kStatic;
int g_references = 0;  // guarded by g_baseLock
// Set from the end of the first start to the logger's release in the last
// stop: the logger is bound once per life of the module.
std::atomic<bool> g_running{false};

std::mutex g_homeLock;
char* g_home = nullptr;  // guarded by g_homeLock, from zrpki_mem_alloc

// Creates a lock the first start owns (a handle still holding the static
// initializer may already have been made by a lock call).
int createLock(int version, void** lock) {
  void* const handle = __atomic_load_n(lock, __ATOMIC_ACQUIRE);
  if (handle != nullptr && handle != kStatic) return 0;
  return mvpki_thread_mutex_init(version, lock);
}

void freeHome(int version) {
  std::lock_guard<std::mutex> guard(g_homeLock);
  zrpki_mem_free(version, g_home);
  g_home = nullptr;
}

// The first start's steps after the count went to 1; false when one failed.
bool startFirst(int version) {
  zrpki_error_stack_reset(version);
  zrpki_thread_set_destructor_version(version);
  return createLock(version, &zrpki_key_lock) == 0 && createLock(version, &zrpki_cond_lock) == 0 &&
         createLock(version, &zrpki_logger_lock) == 0 && zrpki_error_stack_init(version) == 0;
}

// The last stop.
void stopLast(int version) {
  zrpki_logger_release(version);
  g_running.store(false, std::memory_order_release);
  freeHome(version);
  zrpki_error_stack_cleanup(version);
  zrpki_thread_data_cleanup(version);
  zrpkiex_mutex_destroy(version, &zrpki_logger_lock);
  zrpkiex_mutex_destroy(version, &zrpki_key_lock);
  zrpkiex_mutex_destroy(version, &zrpki_cond_lock);
  mvpki_thread_key_delete(version);
}

}  // namespace

extern "C" {

int zrpki_libbase_init(int version) {
  if (zrpkiex_thread_load_functions(version, nullptr) < 0) return -1;
  zrpki_thread_track_static_mutex(&g_baseLock);
  // A failed start gives its load of the thread library back.
  if (mvpki_thread_key_create(version, zrpki_thread_data_destroy) < 0 ||
      zrpkiex_mutex_lock(version, &g_baseLock) != 0) {
    zrpkiex_thread_unload_functions(version);
    return -1;
  }
  if (g_references++ > 0) {
    zrpkiex_mutex_unlock(version, &g_baseLock);
    return 0;
  }
  if (!startFirst(version)) {
    zrpkiex_mutex_unlock(version, &g_baseLock);
    zrpki_libbase_cleanup(version);
    return -1;
  }
  g_running.store(true, std::memory_order_release);
  zrpkiex_mutex_unlock(version, &g_baseLock);
  return 0;
}

int zrpki_libbase_cleanup(int version) {
  if (const int result = zrpkiex_mutex_lock(version, &g_baseLock); result != 0) return result;
  // A stop without a start has no load of the thread library to give back.
  const bool started = g_references > 0;
  if (started && --g_references == 0) stopLast(version);
  if (g_references < 0) g_references = 0;
  // Unlocked first: the lock is the thread library's, which the unload may
  // take away.
  const int result = zrpkiex_mutex_unlock(version, &g_baseLock);
  if (started) zrpkiex_thread_unload_functions(version);
  return result;
}

int zrpki_libbase_lock_destroy(int version) { return zrpkiex_mutex_destroy(version, &g_baseLock); }

int zrpki_set_home(int version, const char* home) {
  if (home == nullptr || home[0] == '\0') return -1;
  const size_t length = strnlen(home, kHomeLimit);
  if (length >= kHomeLimit) return -1;
  std::lock_guard<std::mutex> guard(g_homeLock);
  zrpki_mem_free(version, g_home);
  g_home = static_cast<char*>(zrpki_mem_alloc(version, length + 1));
  if (g_home == nullptr) return -1;
  std::memcpy(g_home, home, length + 1);
  return 0;
}

}  // extern "C"

namespace zrpki {

std::string homeDirectory() {
  std::lock_guard<std::mutex> guard(g_homeLock);
  return g_home != nullptr ? g_home : "";
}

bool baseRunning() { return g_running.load(std::memory_order_acquire); }

int baseReferences() {
  int references = 0;
  if (zrpkiex_mutex_lock(MVPKI_API_VERSION, &g_baseLock) == 0) {
    references = g_references;
    zrpkiex_mutex_unlock(MVPKI_API_VERSION, &g_baseLock);
  }
  return references;
}

}  // namespace zrpki
