#include "pki/thread.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "thread_thunks.h"

void* zrpki_key_lock = nullptr;
void* zrpki_cond_lock = nullptr;

namespace {

void* const kStatic = reinterpret_cast<void*>(-1);
constexpr int64_t kUnsetKey = -1;

// Handles may be created by one thread while another reads them.
void* load(void* const* handle) { return __atomic_load_n(handle, __ATOMIC_ACQUIRE); }

// The next library key index; taken under the key lock, read anywhere.
int64_t g_nextIndex = 0;
int g_destructorVersion = 0;

int destructorVersion() {
  const int version = __atomic_load_n(&g_destructorVersion, __ATOMIC_RELAXED);
  return version != 0 ? version : MVPKI_API_VERSION;
}

// Runs the destructors of every set value until none is left (a destructor
// may set values again), then frees the table.
void runDestructors(int version, Zrpki_ThreadData* table) {
  while (table->count > 0) {
    for (int32_t i = 0; i < table->capacity && table->count > 0; ++i) {
      Zrpki_ThreadEntry& entry = table->entries[i];
      if (entry.value == nullptr) continue;
      void* value = entry.value;
      const Zrpki_ValueDestructor destructor = entry.destructor;
      entry.value = nullptr;
      entry.destructor = nullptr;
      --table->count;
      if (destructor != nullptr) destructor(version, value);  // may move table->entries
    }
  }
  zrpki_mem_free(version, table->entries);
  zrpki_mem_free(version, table);
}

// Takes `lock` (the key or condition lock) with the thread table directly.
int lockModule(int version, void* lock) { return mvpki_thread_mutex_lock(version, lock); }
void unlockModule(int version, void* lock) { mvpki_thread_mutex_unlock(version, lock); }

int condWait(int version, void** cond, void** mutex, const Zrpki_TimeSpec* deadline) {
  if (cond == nullptr || load(cond) == nullptr || mutex == nullptr || load(mutex) == nullptr ||
      load(mutex) == kStatic) {
    return EINVAL;
  }
  if (load(cond) == kStatic) {
    void* const lock = load(&zrpki_cond_lock);
    if (const int result = lockModule(version, lock); result != 0) return result;
    int result = 0;
    if (load(cond) == kStatic) {
      result = mvpki_thread_cond_init(version, cond);
    } else if (load(cond) == nullptr) {
      result = EINVAL;
    }
    unlockModule(version, lock);
    if (result != 0) return result;
  }
  return mvpki_thread_cond_timedwait(version, load(cond), load(mutex), deadline);
}

int condWake(int version, void** cond, int (*wake)(int, void*)) {
  if (cond == nullptr || load(cond) == nullptr) return EINVAL;
  if (load(cond) == kStatic) return 0;  // nobody can wait on a condition never made
  return wake(version, load(cond));
}

}  // namespace

namespace {

constexpr int kStaticMutexes = 8;
std::mutex g_staticLock;
void** g_staticMutexes[kStaticMutexes];  // guarded by g_staticLock
int g_staticCount = 0;

}  // namespace

void zrpki_thread_track_static_mutex(void** mutex) {
  std::lock_guard<std::mutex> guard(g_staticLock);
  for (int i = 0; i < g_staticCount; ++i) {
    if (g_staticMutexes[i] == mutex) return;
  }
  if (g_staticCount < kStaticMutexes) g_staticMutexes[g_staticCount++] = mutex;
}

void zrpki_thread_release_static_mutexes(int version) {
  std::lock_guard<std::mutex> guard(g_staticLock);
  for (int i = 0; i < g_staticCount; ++i) {
    void** const mutex = g_staticMutexes[i];
    void* const handle = load(mutex);
    if (handle == nullptr || handle == kStatic) continue;
    if (mvpki_thread_mutex_destroy(version, handle) == 0) {
      __atomic_store_n(mutex, kStatic, __ATOMIC_RELEASE);
    }
  }
}

void zrpki_thread_set_destructor_version(int version) {
  __atomic_store_n(&g_destructorVersion, version, __ATOMIC_RELAXED);
}

// ---- Mutexes and conditions ------------------------------------------------

int zrpkiex_mutex_init(int version, void** mutex) {
  return mutex != nullptr ? mvpki_thread_mutex_init(version, mutex) : EINVAL;
}

int zrpkiex_mutex_destroy(int version, void** mutex) {
  if (mutex == nullptr || load(mutex) == nullptr) return EINVAL;
  const int result = mvpki_thread_mutex_destroy(version, load(mutex));
  if (result == 0) __atomic_store_n(mutex, nullptr, __ATOMIC_RELEASE);
  return result;
}

int zrpkiex_mutex_lock(int version, void** mutex) {
  if (const int result = mvpki_thread_mutex_check_init(version, mutex); result != 0) return result;
  return mvpki_thread_mutex_lock(version, load(mutex));
}

int zrpkiex_mutex_trylock(int version, void** mutex) {
  if (const int result = mvpki_thread_mutex_check_init(version, mutex); result != 0) return result;
  return mvpki_thread_mutex_trylock(version, load(mutex));
}

int zrpkiex_mutex_unlock(int version, void** mutex) {
  if (mutex == nullptr || load(mutex) == nullptr || load(mutex) == kStatic) return EINVAL;
  return mvpki_thread_mutex_unlock(version, load(mutex));
}

int zrpkiex_cond_init(int version, void** cond) {
  return cond != nullptr ? mvpki_thread_cond_init(version, cond) : EINVAL;
}

int zrpkiex_cond_destroy(int version, void** cond, void* arg) {
  if (cond == nullptr || load(cond) == nullptr) return EINVAL;
  if (load(cond) == kStatic) {
    void* const lock = load(&zrpki_cond_lock);
    if (const int result = lockModule(version, lock); result != 0) return result;
    int result = EBUSY;  // another thread made it meanwhile
    if (load(cond) == kStatic) {
      __atomic_store_n(cond, nullptr, __ATOMIC_RELEASE);
      result = 0;
    }
    unlockModule(version, lock);
    return result;
  }
  const int result = mvpki_thread_cond_destroy(version, load(cond), arg);
  if (result == 0) __atomic_store_n(cond, nullptr, __ATOMIC_RELEASE);
  return result;
}

int zrpkiex_cond_signal(int version, void** cond) {
  return condWake(version, cond, mvpki_thread_cond_signal);
}

int zrpkiex_cond_broadcast(int version, void** cond) {
  return condWake(version, cond, mvpki_thread_cond_broadcast);
}

int zrpkiex_cond_wait(int version, void** cond, void** mutex) {
  return condWait(version, cond, mutex, nullptr);
}

int zrpkiex_cond_timedwait(int version, void** cond, void** mutex, const Zrpki_TimeSpec* deadline) {
  return condWait(version, cond, mutex, deadline);
}

int zrpkiex_mutexcond_init(int version, void** mutex, void** cond) {
  if (const int result = zrpkiex_mutex_init(version, mutex); result != 0) return result;
  const int result = zrpkiex_cond_init(version, cond);
  if (result != 0) zrpkiex_mutex_destroy(version, mutex);
  return result;
}

int zrpkiex_mutexcond_destroy(int version, void** mutex, void** cond) {
  const int condResult = zrpkiex_cond_destroy(version, cond, cond);
  const int mutexResult = zrpkiex_mutex_destroy(version, mutex);
  return condResult != 0 ? condResult : mutexResult;
}

// ---- Thread-specific data --------------------------------------------------

int zrpkiex_thread_setspecific(int version, int64_t* key, void* value,
                               Zrpki_ValueDestructor destructor) {
  if (key == nullptr) return EINVAL;
  if (__atomic_load_n(key, __ATOMIC_ACQUIRE) == kUnsetKey) {
    void* const lock = load(&zrpki_key_lock);
    if (const int result = lockModule(version, lock); result != 0) return result;
    if (__atomic_load_n(key, __ATOMIC_ACQUIRE) == kUnsetKey) {
      const int64_t index = __atomic_fetch_add(&g_nextIndex, 1, __ATOMIC_ACQ_REL);
      __atomic_store_n(key, index & 0xffffffff, __ATOMIC_RELEASE);
    }
    unlockModule(version, lock);
  }
  const auto index = static_cast<uint32_t>(__atomic_load_n(key, __ATOMIC_ACQUIRE));
  // Only indexes given out here name a key; another would size the table.
  const int64_t given = __atomic_load_n(&g_nextIndex, __ATOMIC_ACQUIRE);
  if (index >= given) return EINVAL;

  auto* table = static_cast<Zrpki_ThreadData*>(mvpki_thread_getspecific(version));
  if (table == nullptr) {
    table = static_cast<Zrpki_ThreadData*>(zrpki_mem_alloc(version, sizeof(Zrpki_ThreadData)));
    if (table == nullptr) return ENOMEM;
    *table = {0, 0, nullptr};
    if (const int result = mvpki_thread_setspecific(version, table); result != 0) {
      zrpki_thread_data_free(version, table);
      return result;
    }
  }
  if (value != nullptr) {
    if (index >= static_cast<uint32_t>(table->capacity)) {
      const auto capacity = static_cast<int32_t>(__atomic_load_n(&g_nextIndex, __ATOMIC_ACQUIRE));
      void* grown =
          zrpki_mem_realloc(version, table->entries, sizeof(Zrpki_ThreadEntry) * capacity);
      if (grown == nullptr) return ENOMEM;
      table->entries = static_cast<Zrpki_ThreadEntry*>(grown);
      std::memset(table->entries + table->capacity, 0,
                  sizeof(Zrpki_ThreadEntry) * (capacity - table->capacity));
      table->capacity = capacity;
    }
    Zrpki_ThreadEntry& entry = table->entries[index];
    if (entry.value == nullptr) ++table->count;
    entry.value = value;
    entry.destructor = destructor;
  } else if (index < static_cast<uint32_t>(table->capacity) &&
             table->entries[index].value != nullptr) {
    --table->count;
    table->entries[index].value = nullptr;  // the destructor stays and is not called
  }
  return 0;
}

void* zrpkiex_thread_getspecific(int version, int64_t key) {
  if (key == kUnsetKey) return nullptr;
  auto* table = static_cast<Zrpki_ThreadData*>(mvpki_thread_getspecific(version));
  if (table == nullptr) return nullptr;
  const auto index = static_cast<uint32_t>(key);
  return index < static_cast<uint32_t>(table->capacity) ? table->entries[index].value : nullptr;
}

void zrpki_thread_data_destroy(void* data) {
  const int version = destructorVersion();
  auto* table = static_cast<Zrpki_ThreadData*>(data);
  // The thread library has taken the value off the ending thread; put it
  // back while the destructors run, so that values they set land in it.
  mvpki_thread_setspecific(version, table);
  runDestructors(version, table);
  mvpki_thread_setspecific(version, nullptr);
}

void zrpki_thread_data_free(int version, Zrpki_ThreadData* table) {
  zrpki_thread_set_destructor_version(version);
  runDestructors(version, table);
}

void zrpki_thread_data_cleanup(int version) {
  auto* table = static_cast<Zrpki_ThreadData*>(mvpki_thread_getspecific(version));
  if (table != nullptr) runDestructors(version, table);
  mvpki_thread_setspecific(version, nullptr);
}

// ---- Threads, sleeping -----------------------------------------------------

int zrpkiex_thread_create(int version, uintptr_t* thread, void* (*start)(void*), void* arg) {
  return mvpki_thread_create(version, thread, start, arg);
}

int zrpkiex_thread_op9(int version, uintptr_t thread, void** result, void* reserved) {
  return mvpki_thread_op9(version, thread, result, reserved);
}

void zrpkiex_thread_op19(int version, void* arg1, void* arg2, void* arg3) {
  mvpki_thread_op19(version, arg1, arg2, arg3);
}

int zrpkiex_thread_op20(int version, void* arg1, void* arg2, void* arg3) {
  return mvpki_thread_op20(version, arg1, arg2, arg3);
}

int zrpkiex_thread_op21(int version, void* arg1, void* arg2, void* arg3) {
  return mvpki_thread_op21(version, arg1, arg2, arg3);
}

int zrpkiex_thread_op24(int version, void* arg1, void* arg2, void* arg3) {
  return mvpki_thread_op24(version, arg1, arg2, arg3);
}

uint64_t zrpkiex_thread_self(int version) { return mvpki_thread_self(version); }

int zrpkiex_thread_nanosleep(int version, const Zrpki_TimeSpec* request,
                             Zrpki_TimeSpec* remaining) {
  return mvpki_thread_nanosleep(version, request, remaining);
}

int zrpkiex_thread_sleep(int version, int64_t seconds, int64_t* seconds_left) {
  const Zrpki_TimeSpec request{seconds, 0};
  Zrpki_TimeSpec left{0, 0};
  const int result =
      mvpki_thread_nanosleep(version, &request, seconds_left != nullptr ? &left : nullptr);
  if (seconds_left != nullptr) *seconds_left = left.sec;
  return result;
}

int zrpkiex_thread_usleep(int version, uint32_t microseconds, uint32_t* microseconds_left) {
  const Zrpki_TimeSpec request{microseconds / 1000000,
                               static_cast<int32_t>(microseconds % 1000000) * 1000};
  Zrpki_TimeSpec left{0, 0};
  const int result =
      mvpki_thread_nanosleep(version, &request, microseconds_left != nullptr ? &left : nullptr);
  if (microseconds_left != nullptr) {
    *microseconds_left = static_cast<uint32_t>(left.nsec / 1000 + left.sec * 1000000);
  }
  return result;
}

// ---- Atomics -----------------------------------------------------------------

int64_t zrpkiex_atomic_inc(int, int64_t* counter) {
  return __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST);
}

int64_t zrpkiex_atomic_dec(int, int64_t* counter) {
  return __atomic_sub_fetch(counter, 1, __ATOMIC_SEQ_CST);
}

int64_t zrpkiex_atomic_add(int, int64_t* counter, int64_t amount) {
  return __atomic_add_fetch(counter, amount, __ATOMIC_SEQ_CST);
}

void* zrpkiex_atomic_exchange(int, void** target, void* value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

void* zrpkiex_atomic_cas(int, void** target, void* expected, void* value) {
  __atomic_compare_exchange_n(target, &expected, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return expected;
}
