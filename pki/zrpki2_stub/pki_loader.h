// The service manager's run-time binding of libmvpki: the library is found
// and loaded when it is first needed, fills the 709-slot interface table
// through its export mvpki_lib_get_interface, and binds its own companion
// libraries from the same directory. Every function of the interface has a
// forwarder of the same name and prototype (mvpki_interface.h): it calls
// through its slot, or returns its failure value at once while the slot is
// empty. zrpkiex_lib_init, _init_ex, _init_ext, _set_home and
// zrpki_mem_set_hooks load the library first; zrpkiex_lib_cleanup gives that
// load back.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "mvpki_interface.h"

extern "C" {

// Slot n holds the library's n-th interface function while it is loaded.
extern void* mvpki_lib_interface[MVPKI_INTERFACE_SLOTS];

// 0 when the library is loaded (a load while loaded only counts up), -1 on
// failure, or the nonzero result of mvpki_lib_get_interface. `libraryPath`
// names any file in the libraries' directory (only its directory counts);
// null: MVPKIHOME, else the registry's InstallDir. `nameCb` is asked for the
// library's file name (1) and handed on to the companion loaders.
int LoadPkiLibrary(int version, const char* libraryPath, Zrpki_NameCallback nameCb);
// Drops one load; the last one unloads the companions and the library.
void UnloadPkiLibrary(int version);

// Slot 211 for callers that hold their arguments rather than an argument
// list (zrpkiex_error_printf takes the list).
void zrpki2_error_printf(int version, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // extern "C"

namespace zrpki2 {

// For tests: the load count, the lock flag and whether a library is held.
struct PkiLoaderState {
  int32_t count;
  int32_t lockFlag;
  bool loaded;
};
PkiLoaderState pkiLoaderState();
// Sets the load lock flag as another loader would hold it.
void setPkiLoadLockFlag(int32_t value);

}  // namespace zrpki2
