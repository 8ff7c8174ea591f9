/* The plain types that libmvpki's interface shares with its callers: the API
 * version, the time records and the callback types. Plain C. */
#ifndef MVPKI_TYPES_H
#define MVPKI_TYPES_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

/* The highest API version this library knows; every function takes the
 * caller's version first. */
#define MVPKI_API_VERSION 324

/* Seconds since 1970-01-01 00:00:00 UTC and microseconds. The seconds end in
 * January 2038: a later (or earlier) time saturates at the largest (smallest)
 * value instead of wrapping. Normal form: |usec| < 1000000, with the sign of
 * the seconds when they are not 0. */
typedef struct Zrpki_Time {
  int32_t sec;
  int32_t usec;
} Zrpki_Time;

/* Seconds and nanoseconds, for sleep requests and absolute deadlines. */
typedef struct Zrpki_TimeSpec {
  int64_t sec;
  int32_t nsec;
} Zrpki_TimeSpec;

/* Answers a loader's question for a library's file name (MVPKI_LIBRARY_*);
 * null means the default name. */
typedef const char* (*Zrpki_NameCallback)(int library);

/* Called with the caller's API version and a thread's value when the value
 * goes away with its thread. */
typedef void (*Zrpki_ValueDestructor)(int version, void* value);

/* The library's allocator: by default the C library's malloc, realloc and
 * free. An application may replace them before the library's first
 * allocation (zrpki_mem_set_hooks); the functions must be callable from any
 * thread. */
typedef struct Zrpki_MemHooks {
  void* (*alloc)(size_t size);
  void* (*realloc)(void* memory, size_t size);
  void (*free)(void* memory);
} Zrpki_MemHooks;

#endif /* MVPKI_TYPES_H */
