#include "pki/loader_support.h"

#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mvpki_layout.h"
#include "platform/registry.h"

namespace zrpki {
namespace {

constexpr int kLockTries = 4800;
constexpr int kLockPauseMs = 25;

// dlopen does not say why it failed in errno: a file that cannot be read
// gives access's reason, one that can but does not load ENOEXEC.
void* systemOpen(const char* path) {
  void* handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr && ::access(path, R_OK) == 0) errno = ENOEXEC;
  return handle;
}
void* systemSymbol(void* handle, const char* name) { return ::dlsym(handle, name); }
void systemClose(void* handle) { ::dlclose(handle); }
void systemSleep(int milliseconds) {
  timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

constexpr LoaderSystem kSystem = {systemOpen, systemSymbol, systemClose, systemSleep};
std::atomic<const LoaderSystem*> g_system{&kSystem};

void printHelp(const OpenSslLibrary& library) {
  if (library.helpText != nullptr) {
    std::fputs(library.helpText, stderr);
    return;
  }
  std::fputs("Please check atleast one of the following conditions are met.\n", stderr);
  std::fputs("       *) Install MVPKI using MVPKI installer.\n", stderr);
  std::fputs("       *) Set MVPKIHOME environment variable. \n", stderr);
  std::fputs(library.lastHelpLine, stderr);
}

// The loader's steps once its lock is held.
int loadLocked(OpenSslLibrary& library, LoaderDebug& debug, int version, const char* libDir,
               Zrpki_NameCallback nameCb) {
  Binding& binding = library.binding;
  if (binding.count > 0) {
    ++binding.count;
    return 0;
  }
  // Both are read on every full load, whichever is used.
  const char* home = std::getenv(MVPKI_HOME_ENV);
  ZRPKI_DEBUG(debug, "MVPKIHOME=[%s]\n", home != nullptr ? home : "NULL");
  std::string installDir;
  platform::registry::readString(platform::registry::Hive::kLocalMachine, MVPKI_REGISTRY_KEY,
                                 MVPKI_REGISTRY_INSTALL_DIR, installDir);
  std::string directory, shown;
  if (libDir != nullptr) {
    ZRPKI_DEBUG(debug, "This is a private copy (No MVSHCOMP/MVPKIHOME): libbsafe_pathname: [%s]\n",
                libDir);
    if (!directoryOf(libDir, directory)) {
      printHelp(library);
      return -1;
    }
    shown = directory;
  } else {
    if (home != nullptr) {
      ZRPKI_DEBUG(debug, "MVPKIHOME=[%s]\n", home);
      shown = home;
    } else if (!installDir.empty()) {
      shown = installDir;
    } else {
      printHelp(library);
      return -1;
    }
    directory = shown + "/" MVPKI_PLATFORM_DIR "/" MVPKI_LIB_SUBDIR;
  }
  ZRPKI_DEBUG(debug, "Value in zrpki_home is %s\n", shown.c_str());
  const std::string path = directory + fileName(nameCb, library.library, library.defaultName);
  ZRPKI_DEBUG(debug, "lib file path is [%s]\n", path.c_str());
  if (!pathFits(path)) return -1;

  const LoaderSystem& system = loaderSystem();
  errno = 0;
  void* module = system.open(path.c_str());
  if (module == nullptr) {
    reportOpenFailure(debug, library.openFailed);
    return -1;
  }
  auto getInterface =
      reinterpret_cast<int (*)(int, void**)>(system.symbol(module, library.exportName));
  if (getInterface == nullptr) {
    std::fputs(library.noExport, stderr);
    system.close(module);
    return -1;
  }
  // Whatever version the caller passed, the table is asked for at the
  // highest one this library knows.
  std::vector<void*> staged(binding.slots, nullptr);
  if (const int result = getInterface(MVPKI_API_VERSION, staged.data()); result != 0) {
    std::fputs(library.noTable, stderr);
    system.close(module);
    return result;
  }
  if (library.afterFill != nullptr &&
      library.afterFill(staged.data(), version, path, nameCb) != 0) {
    system.close(module);
    return -1;
  }
  binding.publish(staged.data(), module);
  ++binding.count;
  return 0;
}

}  // namespace

const LoaderSystem& loaderSystem() { return *g_system.load(); }

const LoaderSystem* setLoaderSystem(const LoaderSystem* system) {
  return g_system.exchange(system != nullptr ? system : &kSystem);
}

LoaderDebug::LoaderDebug() {
  const char* debug = std::getenv(MVPKI_INIT_DEBUG_ENV);
  if (debug == nullptr) return;
  out_ = stderr;
  const char* file = std::getenv(MVPKI_INIT_DEBUG_FILE_ENV);
  if (std::strcmp(debug, "1") == 0 && file != nullptr) {
    if (FILE* opened = std::fopen(file, "a+e")) {
      out_ = opened;
      owned_ = true;
    }
  }
}

LoaderDebug::~LoaderDebug() {
  if (owned_) std::fclose(out_);
}

void LoaderDebug::line(const char* source, int line, const char* format, ...) {
  if (out_ == nullptr) return;
  std::fprintf(out_, "*** [%s:%d] ***\t", source, line);
  va_list args;
  va_start(args, format);
  std::vfprintf(out_, format, args);
  va_end(args);
  std::fflush(out_);
}

void reportOpenFailure(LoaderDebug& debug, const char* message) {
  const int error = errno;
  std::fprintf(stderr, message, error);
  const char* why = ::dlerror();
  ZRPKI_DEBUG(debug, "%s\n", why != nullptr ? why : "");
}

bool takeLoadLock(std::atomic<int32_t>& flag) {
  for (int failures = 0;;) {
    int32_t expected = 0;
    if (flag.compare_exchange_strong(expected, 1)) return true;
    if (++failures == kLockTries) return false;
    loaderSystem().sleepMs(kLockPauseMs);
  }
}

void releaseLoadLock(std::atomic<int32_t>& flag) {
  for (int tries = 0; tries < kLockTries; ++tries) {
    int32_t expected = 1;
    if (flag.compare_exchange_strong(expected, 0)) return;
    loaderSystem().sleepMs(kLockPauseMs);
  }
}

bool pathFits(const std::string& path) {
  if (path.size() < PATH_MAX) return true;
  std::fprintf(stderr, "Library path too long: %s\n", path.c_str());
  return false;
}

bool directoryOf(const char* path, std::string& directory) {
  const char* backslash = std::strrchr(path, '\\');
  const char* slash = std::strrchr(path, '/');
  const char* last = backslash > slash ? backslash : slash;
  if (last == nullptr) return false;
  directory.assign(path, last + 1);
  return true;
}

std::string fileName(Zrpki_NameCallback nameCb, int library, const char* defaultName) {
  const char* name = nameCb != nullptr ? nameCb(library) : nullptr;
  return name != nullptr ? name : defaultName;
}

void Binding::publish(void* const* staged, void* module) {
  for (int i = 0; i < slots; ++i) __atomic_store_n(&table[i], staged[i], __ATOMIC_RELEASE);
  handle = module;
}

void Binding::release() {
  for (int i = 0; i < slots; ++i) __atomic_store_n(&table[i], nullptr, __ATOMIC_RELEASE);
  if (handle != nullptr) loaderSystem().close(handle);
  handle = nullptr;
}

int loadOpenSslLibrary(OpenSslLibrary& library, int version, const char* libDir,
                       Zrpki_NameCallback nameCb) {
  LoaderDebug debug;
  if (!takeLoadLock(library.lock)) {
    std::fputs("Could not lock the mutex\n", stderr);
    return -1;
  }
  const int result = loadLocked(library, debug, version, libDir, nameCb);
  releaseLoadLock(library.lock);
  return result;
}

void unloadOpenSslLibrary(OpenSslLibrary& library, int version) {
  if (!takeLoadLock(library.lock)) {
    std::fputs("could not set the load_functions_lock\n", stderr);
    return;
  }
  Binding& binding = library.binding;
  if (binding.count > 0) --binding.count;
  if (binding.count == 0) {
    if (library.beforeUnload != nullptr) library.beforeUnload(binding.table, version);
    binding.release();
  }
  releaseLoadLock(library.lock);
}

int startOpenSslLibrary(OpenSslLibrary& library, int fipsMode, const char* libDir) {
  if (loadOpenSslLibrary(library, MVPKI_API_VERSION, libDir, nullptr) < 0) return -1;
  auto init =
      reinterpret_cast<int (*)(int, const char*)>(slotOf(library.binding.table, library.initSlot));
  return init != nullptr ? init(fipsMode, libDir) : -1;
}

int stopOpenSslLibrary(OpenSslLibrary& library) {
  auto cleanup = reinterpret_cast<int (*)()>(slotOf(library.binding.table, library.cleanupSlot));
  if (cleanup == nullptr) return -1;
  const int result = cleanup();
  if (result == 1) unloadOpenSslLibrary(library, MVPKI_API_VERSION);
  return result;
}

LoaderState stateOf(OpenSslLibrary& library) {
  return {library.binding.count, library.lock.load(), library.binding.handle != nullptr};
}

}  // namespace zrpki

extern "C" size_t zrpki_stub_strnlen(const char* text, size_t limit) {
  return text != nullptr ? ::strnlen(text, limit) : 0;
}
