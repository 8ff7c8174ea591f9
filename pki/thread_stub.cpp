// The thread library's binding. The base module loads it before anything
// else; it is found through the caller's directory or MVPKIHOME only.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "mvpki_layout.h"
#include "pki/loader_support.h"
#include "pki/thread.h"

void* mvpki_threadlib_interface[kThreadSlots];

namespace {

constexpr int kThreadUnloadSlot = 1;
constexpr int kStartSlot = 2;  // ipthreads_load_functions_ext

// Two threads may start the base module at once, and its loads of the thread
// library happen before it takes its own lock: this one keeps them apart.
std::mutex g_lock;
zrpki::Binding g_thread{mvpki_threadlib_interface, kThreadSlots};  // guarded by g_lock

int loadLocked(zrpki::LoaderDebug& debug, int version, const char* libDir,
               Zrpki_NameCallback nameCb) {
  if (g_thread.count != 0) {
    ++g_thread.count;
    return 0;
  }
  std::string directory;
  if (libDir != nullptr) {
    ZRPKI_DEBUG(debug, "Input argument zrpki_lib_dir=[%s]\n", libDir);
    directory = libDir;
  } else if (const char* home = std::getenv(MVPKI_HOME_ENV)) {
    directory = std::string(home) + "/" MVPKI_PLATFORM_DIR "/lib";
  } else {
    std::fputs("Please make sure you pass valid directory containing MVPKI threads library.\n",
               stderr);
    return -1;
  }
  directory += '/';
  const std::string path =
      directory + zrpki::fileName(nameCb, MVPKI_LIBRARY_THREAD, MVPKI_THREAD_LIB_FILE);
  ZRPKI_DEBUG(debug, "Absolute path to the library to be loaded [%s]\n", path.c_str());
  if (!zrpki::pathFits(path)) return -1;

  const zrpki::LoaderSystem& system = zrpki::loaderSystem();
  errno = 0;
  void* module = system.open(path.c_str());
  if (module == nullptr) {
    zrpki::reportOpenFailure(debug,
                             "Could not open MVPKI posix threads shared library, errno is %d\n");
    return -1;
  }
  auto getInterface =
      reinterpret_cast<int (*)(int, void**)>(system.symbol(module, MVPKI_THREADLIB_GET_INTERFACE));
  if (getInterface == nullptr) {
    system.close(module);
    return -1;
  }
  std::vector<void*> staged(kThreadSlots, nullptr);
  if (const int result = getInterface(version, staged.data()); result != 0) {
    system.close(module);
    return result;
  }
  auto start = reinterpret_cast<int (*)(int, const char*, Zrpki_NameCallback)>(staged[kStartSlot]);
  if (start == nullptr) {
    std::fputs("Could not call ipthreads_load_functions_ext \n", stderr);
    system.close(module);
    return -1;
  }
  if (start(version, directory.c_str(), nameCb) < 0) {
    std::fputs("Call to ipthreads_load_functions_ext failed\n", stderr);
    system.close(module);
    return -1;
  }
  g_thread.publish(staged.data(), module);
  g_thread.count = 1;
  return 0;
}

}  // namespace

int zrpkiex_thread_load_functions_ext(int version, const char* lib_dir,
                                      Zrpki_NameCallback name_cb) {
  zrpki::LoaderDebug debug;
  std::lock_guard<std::mutex> guard(g_lock);
  return loadLocked(debug, version, lib_dir, name_cb);
}

int zrpkiex_thread_load_functions(int version, const char* lib_dir) {
  return zrpkiex_thread_load_functions_ext(version, lib_dir, nullptr);
}

void zrpkiex_thread_unload_functions(int version) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_thread.count > 0) --g_thread.count;
  if (g_thread.count != 0) return;
  zrpki_thread_release_static_mutexes(version);
  if (auto unload = reinterpret_cast<void (*)(int)>(
          zrpki::slotOf(mvpki_threadlib_interface, kThreadUnloadSlot))) {
    unload(version);
  }
  g_thread.release();
}

namespace zrpki {

LoaderState threadLoaderState() {
  std::lock_guard<std::mutex> guard(g_lock);
  return {g_thread.count, 0, g_thread.handle != nullptr};
}

}  // namespace zrpki
