// What the three loaders of libmvpki's companion libraries share: their debug
// output, the spin flag that serialises the OpenSSL loaders, the path rules
// and the binding of one companion (load at count 0, counts, unload).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "pki/loaders.h"

namespace zrpki {

const LoaderSystem& loaderSystem();

// The debug output of one loader call, set up at its entry from
// MVPKI_INIT_DEBUG and MVPKI_INIT_DEBUG_FILE and closed when it returns.
class LoaderDebug {
 public:
  LoaderDebug();
  ~LoaderDebug();
  LoaderDebug(const LoaderDebug&) = delete;
  LoaderDebug& operator=(const LoaderDebug&) = delete;

  // "*** [source:line] ***\t" and the formatted text.
  void line(const char* source, int line, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

 private:
  FILE* out_ = nullptr;
  bool owned_ = false;
};

#define ZRPKI_DEBUG(debug, ...) (debug).line(__FILE_NAME__, __LINE__, __VA_ARGS__)

// Prints `message` (its "%d" is the open's errno) and, as a debug line, the
// dynamic linker's reason.
void reportOpenFailure(LoaderDebug& debug, const char* message);

// A load_functions_lock: 0 free, 1 held. Taking it gives up after 4800
// failed tries 25 ms apart (about two minutes).
bool takeLoadLock(std::atomic<int32_t>& flag);
void releaseLoadLock(std::atomic<int32_t>& flag);

// A library path longer than the system takes is refused with its line on
// standard error, never cut (a cut path names another file).
bool pathFits(const std::string& path);

// The directory of a path: up to and including its last separator, '\' or
// '/', whichever comes later; false when it has none.
bool directoryOf(const char* path, std::string& directory);

// The file name a loader uses: the callback's answer, else the default.
std::string fileName(Zrpki_NameCallback nameCb, int library, const char* defaultName);

// One companion library as bound: its table, module handle and load count.
struct Binding {
  void** table;
  int slots;
  void* handle = nullptr;
  int32_t count = 0;

  // Makes the staged slots visible to the thunks, all at once.
  void publish(void* const* staged, void* module);
  // Empties the table and releases the file.
  void release();
};

// The crypto and ssl libraries: loaded alike, each under its own lock.
struct OpenSslLibrary {
  Binding binding;
  std::atomic<int32_t> lock{0};
  int library;  // MVPKI_LIBRARY_CRYPTO or MVPKI_LIBRARY_SSL
  const char* defaultName;
  const char* exportName;
  const char* openFailed;    // "... errno is %d\n"
  const char* noExport;      // the export is missing
  const char* noTable;       // the export refused to fill the table
  const char* lastHelpLine;  // the fourth line of the help text
  int initSlot;              // the companion's initialisation (FIPS mode, path)
  int cleanupSlot;           // and cleanup, 1 when its last user has gone
  // Run after the table is filled and before it is published (the ssl
  // library binds its crypto library here); 0 or -1.
  int (*afterFill)(void* const* staged, int version, const std::string& path,
                   Zrpki_NameCallback nameCb);
  // Run before an unload to count 0 empties the table.
  void (*beforeUnload)(void* const* table, int version);
  // The whole help text when it is not the companions' (their first three
  // lines and lastHelpLine).
  const char* helpText = nullptr;
};

int loadOpenSslLibrary(OpenSslLibrary& library, int version, const char* libDir,
                       Zrpki_NameCallback nameCb);
void unloadOpenSslLibrary(OpenSslLibrary& library, int version);
// Loads the library (at the highest API version) and runs its initialisation:
// its result, 1 on success, or -1 when the library or the entry is missing.
int startOpenSslLibrary(OpenSslLibrary& library, int fipsMode, const char* libDir);
// Runs its cleanup, and unloads it once when that reports its last user gone.
int stopOpenSslLibrary(OpenSslLibrary& library);
LoaderState stateOf(OpenSslLibrary& library);

// Reads a slot as the thunks do.
inline void* slotOf(void* const* table, int slot) {
  return __atomic_load_n(&table[slot], __ATOMIC_ACQUIRE);
}

}  // namespace zrpki
