// libmvpki's base module: the first module to start and the last to stop.
// Its start loads the thread library, creates the locks the base services
// need (key, condition, logger and error-stack locks) and turns per-thread
// error stacks on; its last stop undoes it all. It also owns the library's
// allocator, which an application may redirect before the first
// allocation, and the home directory where the logger looks for its files.
// The memory functions of the interface are declared in mvpki_interface.h.
#pragma once

#include <string>

#include "mvpki_interface.h"

extern "C" {

// 0, or -1 with the count unchanged. Every success is matched by one
// cleanup; the thread library stays loaded while starts outnumber stops.
int zrpki_libbase_init(int version);
// 0 or the failure of the base lock (then nothing changes).
int zrpki_libbase_cleanup(int version);
// Destroys the base lock itself, at the library's unload.
int zrpki_libbase_lock_destroy(int version);

// 1 when an application installed hooks.
int zrpki_mem_hooks_installed(void);
// The current hooks; asking marks the allocator as in use.
void* (*zrpki_mem_get_alloc_hook(void))(size_t);
void* (*zrpki_mem_get_realloc_hook(void))(void*, size_t);
void (*zrpki_mem_get_free_hook(void))(void*);

// Keeps a copy of `home` (1 to 4095 characters) for the logger's files: 0,
// or -1 (the previous home stays unless the copy failed).
int zrpki_set_home(int version, const char* home);

}  // extern "C"

namespace zrpki {

// A copy of the home directory set by zrpki_set_home; empty when none.
std::string homeDirectory();
// Whether the base module is initialised (its locks exist).
bool baseRunning();
// The base module's reference count.
int baseReferences();

namespace test {
// Forgets that the allocator was used and puts the C library's functions
// back, so that a test can install hooks.
void resetMemory();
}  // namespace test

}  // namespace zrpki
