// libmvpki_thread.so: the thread library that libmvpki binds at run time,
// over POSIX threads. Mutexes and conditions are heap objects behind
// pointer-sized handles; a handle of -1 is libmvpki's static initializer,
// which only slot 12 turns into a mutex. Results are 0 or an errno value.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "thread_companion.h"

namespace {

void* const kStatic = reinterpret_cast<void*>(-1);

bool usable(void* handle) { return handle != nullptr && handle != kStatic; }

pthread_mutex_t* asMutex(void* handle) { return static_cast<pthread_mutex_t*>(handle); }
pthread_cond_t* asCond(void* handle) { return static_cast<pthread_cond_t*>(handle); }

// Runs `operation` on the object behind a usable handle.
template <typename T>
int apply(void* handle, int (*operation)(T*)) {
  return usable(handle) ? operation(static_cast<T*>(handle)) : EINVAL;
}

// Destroys the object behind a usable handle and frees it.
template <typename T>
int destroy(void* handle, int (*destroyer)(T*)) {
  if (const int result = apply(handle, destroyer); result != 0) return result;
  delete static_cast<T*>(handle);
  return 0;
}

// A new mutex or condition on the heap, made with its init function.
template <typename T, typename Attributes>
int make(T*& made, int (*init)(T*, const Attributes*)) {
  made = new (std::nothrow) T;
  if (made == nullptr) return ENOMEM;
  if (const int result = init(made, nullptr); result != 0) {
    delete made;
    return result;
  }
  return 0;
}

// Makes an object for `*handle` and publishes it there.
template <typename T, typename Attributes>
int makeAt(void** handle, int (*init)(T*, const Attributes*)) {
  if (handle == nullptr) return EINVAL;
  T* made;
  if (const int result = make(made, init); result != 0) return result;
  __atomic_store_n(handle, static_cast<void*>(made), __ATOMIC_RELEASE);
  return 0;
}

// The one key the library keeps its threads' values under.
pthread_mutex_t g_keyLock = PTHREAD_MUTEX_INITIALIZER;
pthread_key_t g_key;
std::atomic<bool> g_keyMade{false};

bool validRequest(const Zrpki_TimeSpec* t) {
  return t != nullptr && t->sec >= 0 && t->nsec >= 0 && t->nsec < 1000000000;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int mvpki_threadlib_get_interface(int /*version*/,
                                                                                    void** table) {
  if (table == nullptr) return -1;
  zrpki_companion::fillThreadTable(table);
  return 0;
}

// Nothing to bind or release: the threads are the C library's.
int ipthreads_load_functions_ext(int, const char*, Zrpki_NameCallback) { return 0; }
void ipthreads_unload_functions(int) {}

int ipthreads_mutex_init(int, void** mutex) { return makeAt(mutex, pthread_mutex_init); }

// Many threads may lock one static mutex first: one of them makes it, the
// others throw theirs away and use the winner's.
int ipthreads_mutex_check_init(int, void** mutex) {
  if (mutex == nullptr) return EINVAL;
  if (__atomic_load_n(mutex, __ATOMIC_ACQUIRE) != kStatic) return 0;
  pthread_mutex_t* made;
  if (const int result = make(made, pthread_mutex_init); result != 0) return result;
  void* expected = kStatic;
  if (!__atomic_compare_exchange_n(mutex, &expected, static_cast<void*>(made), false,
                                   __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    pthread_mutex_destroy(made);
    delete made;
  }
  return 0;
}

int ipthreads_mutex_destroy(int, void* mutex) { return destroy(mutex, pthread_mutex_destroy); }

int ipthreads_mutex_lock(int, void* mutex) { return apply(mutex, pthread_mutex_lock); }

int ipthreads_mutex_trylock(int, void* mutex) { return apply(mutex, pthread_mutex_trylock); }

int ipthreads_mutex_unlock(int, void* mutex) { return apply(mutex, pthread_mutex_unlock); }

int ipthreads_cond_init(int, void** cond) { return makeAt(cond, pthread_cond_init); }

int ipthreads_cond_destroy(int, void* cond, void*) { return destroy(cond, pthread_cond_destroy); }

int ipthreads_cond_signal(int, void* cond) { return apply(cond, pthread_cond_signal); }

int ipthreads_cond_broadcast(int, void* cond) { return apply(cond, pthread_cond_broadcast); }

// The deadline is absolute, on the real-time clock (what libmvpki's
// deadlines are built from); null waits without end.
int ipthreads_cond_timedwait(int, void* cond, void* mutex, const Zrpki_TimeSpec* deadline) {
  if (!usable(cond) || !usable(mutex)) return EINVAL;
  if (deadline == nullptr) return pthread_cond_wait(asCond(cond), asMutex(mutex));
  if (deadline->nsec < 0 || deadline->nsec >= 1000000000) return EINVAL;
  const timespec until{static_cast<time_t>(deadline->sec), deadline->nsec};
  return pthread_cond_timedwait(asCond(cond), asMutex(mutex), &until);
}

int ipthreads_create(int, uintptr_t* thread, void* (*start)(void*), void* arg) {
  if (thread == nullptr || start == nullptr) return EINVAL;
  pthread_t made;
  if (const int result = pthread_create(&made, nullptr, start, arg); result != 0) return result;
  *thread = static_cast<uintptr_t>(made);
  return 0;
}

// Slot 9 joins a thread that slot 8 created.
int ipthreads_op9(int, uintptr_t thread, void** result, void*) {
  return pthread_join(static_cast<pthread_t>(thread), result);
}

int ipthreads_key_create(int, void (*destructor)(void*)) {
  pthread_mutex_lock(&g_keyLock);
  int result = 0;
  if (!g_keyMade.load()) {
    result = pthread_key_create(&g_key, destructor);
    if (result == 0) g_keyMade.store(true);
  }
  pthread_mutex_unlock(&g_keyLock);
  return result;
}

void ipthreads_key_delete(int) {
  pthread_mutex_lock(&g_keyLock);
  if (g_keyMade.load()) {
    pthread_key_delete(g_key);
    g_keyMade.store(false);
  }
  pthread_mutex_unlock(&g_keyLock);
}

void* ipthreads_getspecific(int) { return g_keyMade.load() ? pthread_getspecific(g_key) : nullptr; }

int ipthreads_setspecific(int, void* value) {
  return g_keyMade.load() ? pthread_setspecific(g_key, value) : EINVAL;
}

int ipthreads_nanosleep(int, const Zrpki_TimeSpec* request, Zrpki_TimeSpec* remaining) {
  if (!validRequest(request)) return EINVAL;
  if (remaining != nullptr) *remaining = {0, 0};
  const timespec wanted{static_cast<time_t>(request->sec), request->nsec};
  timespec left{0, 0};
  if (::nanosleep(&wanted, &left) == 0) return 0;
  const int error = errno;
  if (remaining != nullptr) *remaining = {left.tv_sec, static_cast<int32_t>(left.tv_nsec)};
  return error;
}

uint64_t ipthreads_self(int) { return static_cast<uint64_t>(pthread_self()); }
