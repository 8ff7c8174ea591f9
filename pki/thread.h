// libmvpki's threads, locks and thread-specific data over the thread
// library: mutex and condition handles that come into being on first use
// (-1 is the static initializer, null no object), library keys on top of the
// thread library's single key, sleeping and atomic counters. The interface
// functions are declared in mvpki_interface.h; these are the parts the base
// module drives.
#pragma once

#include <cstdint>

#include "mvpki_interface.h"

extern "C" {

// One per thread, kept as the thread library's value of the thread.
struct Zrpki_ThreadEntry {
  void* value;
  Zrpki_ValueDestructor destructor;
};
struct Zrpki_ThreadData {
  int32_t count;     // entries whose value is set
  int32_t capacity;  // entries
  Zrpki_ThreadEntry* entries;
};

// The key lock (assignment of key indexes) and the condition lock (creation
// of static conditions): mutexes of the thread library that the base module
// creates at its first initialisation and destroys at its last cleanup.
extern void* zrpki_key_lock;
extern void* zrpki_cond_lock;

// Mutexes with the static initializer that the library keeps for its whole
// life (the library lock, the base module's lock) but whose objects the
// thread library makes: tracked, they are destroyed and set back to -1 just
// before the thread library's last unload, so that no handle outlives the
// library that made its object (the next use makes it again). Tracking a
// handle twice is tracking it once; at most eight handles.
void zrpki_thread_track_static_mutex(void** mutex);
// Called by the thread loader before it unloads the library.
void zrpki_thread_release_static_mutexes(int version);

// The version given to destructors of thread values: what the base module
// recorded at its first initialisation, 324 while none is recorded.
void zrpki_thread_set_destructor_version(int version);

// The destructor the base module gives the thread library's key: runs every
// destructor of the ending thread's values, then frees its table.
void zrpki_thread_data_destroy(void* table);
// The same for a given table, recording `version` for destructors first.
void zrpki_thread_data_free(int version, Zrpki_ThreadData* table);
// The same for the calling thread's table, at the base module's last
// cleanup; the thread is left without a table.
void zrpki_thread_data_cleanup(int version);

}  // extern "C"
