// Loading PKCS#11 modules: one record per module file (its realpath), shared
// by every load of that file, initialised with the library's locking
// callbacks (or without arguments when the module refuses them) and
// finalised and unloaded when the last reference goes.
#include <dlfcn.h>
#include <link.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/pkcs11/p11_objects.h"

using zrpki::kModPkcs11;
using zrpki::kP11Load;
using zrpki::p11Code;

namespace {

// Guards the list of loaded modules, the default path and every load and
// last release, so that a record whose count reached zero is never handed
// out and a module is finalised before it can be initialised again.
void* g_listLock = zrpki::kP11StaticLock;
Zrpki_P11Lib* g_libs = nullptr;
char* g_defaultPath = nullptr;

constexpr size_t kMaxDefaultPath = 4096;

// The callbacks' lines flood the host's standard error (one per lock), so
// they are written only while MVPKI_INIT_DEBUG is set; read at each load.
bool g_mutexDebug = false;

void mutexDebug(const char* line) {
  if (__atomic_load_n(&g_mutexDebug, __ATOMIC_RELAXED)) std::fputs(line, stderr);
}

// The opaque mutex a module receives: a cell holding one library mutex.
CK_RV mutexCreate(void** out) {
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  auto* cell = static_cast<void**>(zrpki_mem_alloc(-1, sizeof(void*)));
  if (cell == nullptr) return CKR_HOST_MEMORY;
  *cell = nullptr;
  if (zrpkiex_mutex_init(-1, cell) != 0) {
    zrpki_mem_free(-1, cell);
    return CKR_GENERAL_ERROR;
  }
  *out = cell;
  mutexDebug("mutex created\n");
  return CKR_OK;
}

CK_RV mutexDestroy(void* mutex) {
  mutexDebug("mutex destroy\n");
  auto* cell = static_cast<void**>(mutex);
  if (cell == nullptr || zrpkiex_mutex_destroy(-1, cell) != 0) return CKR_GENERAL_ERROR;
  zrpki_mem_free(-1, cell);
  return CKR_OK;
}

CK_RV mutexLock(void* mutex) {
  mutexDebug("mutex locked\n");
  if (mutex == nullptr || zrpkiex_mutex_lock(-1, static_cast<void**>(mutex)) != 0) {
    return CKR_GENERAL_ERROR;
  }
  return CKR_OK;
}

CK_RV mutexUnlock(void* mutex) {
  mutexDebug("mutex unlocked\n");
  if (mutex == nullptr || zrpkiex_mutex_unlock(-1, static_cast<void**>(mutex)) != 0) {
    return CKR_GENERAL_ERROR;
  }
  return CKR_OK;
}

// The realpath of `path`, from zrpki_mem_alloc; a copy of the text itself
// when it does not resolve (the loader then reports the failure).
char* resolvedPath(int version, const char* path) {
  char* real = realpath(path, nullptr);
  char* copy = zrpki_mem_strdup(version, real != nullptr ? real : path);
  std::free(real);
  return copy;
}

// The realpath of the file behind a dlopen handle; null when unknown.
char* loadedPath(int version, void* handle) {
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr ||
      map->l_name[0] == '\0') {
    return nullptr;
  }
  char* real = realpath(map->l_name, nullptr);
  if (real == nullptr) return nullptr;
  char* copy = zrpki_mem_strdup(version, real);
  std::free(real);
  return copy;
}

// Under the list lock.
Zrpki_P11Lib* findLib(const char* fullPath) {
  for (Zrpki_P11Lib* lib = g_libs; lib != nullptr; lib = lib->next) {
    if (std::strcmp(lib->fullPath, fullPath) == 0) return lib;
  }
  return nullptr;
}

void clearDefaultPath(int version) {
  zrpki_mem_free(version, g_defaultPath);
  g_defaultPath = nullptr;
}

// Finalises (when initialised), unloads and frees a record that is in no
// list; under the list lock. A record that goes takes the default path with
// it, except the duplicate of a record that is shared instead
// (`forgetDefault` false).
void destroyLib(int version, Zrpki_P11Lib* lib, bool forgetDefault = true) {
  if (lib->initialized) {
    const CK_RV rv = lib->functions->C_Finalize(nullptr);
    if (rv != CKR_OK) {
      ZRPKI_PUSHF(version, kModPkcs11, p11Code(zrpki::kP11Param),
                  "C_Finalize(NULL_PTR) failed with %s", zrpki_p11_rv_name(rv));
    }
  }
  zrpki_mem_free(version, lib->fullPath);
  if (forgetDefault) clearDefaultPath(version);
  if (lib->handle != nullptr) dlclose(lib->handle);
  zrpki_mem_free(version, lib->info);
  zrpki_mem_free(version, lib->slotIds);
  zrpki_mem_free(version, lib->slots);
  zrpki::p11DestroyLock(version, &lib->callLock);
  zrpki::p11DestroyLock(version, &lib->slotLock);
  zrpki_mem_free(version, lib);
}

int fetchInfo(int version, Zrpki_P11Lib* lib) {
  if (lib->info != nullptr) return 0;
  auto* info = static_cast<CK_INFO*>(zrpki_mem_alloc(version, sizeof(CK_INFO)));
  if (info == nullptr) return -1;
  const CK_RV rv = lib->functions->C_GetInfo(info);
  if (rv != CKR_OK) {
    ZRPKI_PUSHF(version, kModPkcs11, p11Code(zrpki::kP11Info), "C_GetInfo() failed with %s",
                zrpki_p11_rv_name(rv));
    zrpki_mem_free(version, info);
    return -1;
  }
  zrpki::p11CopyTrimmed(lib->manufacturer, info->manufacturerID, sizeof info->manufacturerID);
  zrpki::p11CopyTrimmed(lib->description, info->libraryDescription,
                        sizeof info->libraryDescription);
  lib->info = info;
  return 0;
}

// C_Initialize with the locking callbacks, else without arguments.
bool initialize(int version, Zrpki_P11Lib* lib) {
  CK_C_INITIALIZE_ARGS args{};
  args.CreateMutex = mutexCreate;
  args.DestroyMutex = mutexDestroy;
  args.LockMutex = mutexLock;
  args.UnlockMutex = mutexUnlock;
  args.flags = CKF_OS_LOCKING_OK;
  args.pReserved = nullptr;
  CK_RV rv = lib->functions->C_Initialize(&args);
  if (rv != CKR_OK) {
    lib->callbacksAccepted = 0;
    ZRPKI_PUSHF(version, kModPkcs11, p11Code(kP11Load),
                "C_Initialize(&initArgs) failed with %s, will try with no initArgs",
                zrpki_p11_rv_name(rv));
    rv = lib->functions->C_Initialize(nullptr);
    if (rv != CKR_OK) {
      ZRPKI_PUSHF(version, kModPkcs11, p11Code(kP11Load), "C_Initialize(NULL_PTR) failed with %s",
                  zrpki_p11_rv_name(rv));
      return false;
    }
    zrpkiex_error_pop(version);  // the warning: the load goes on
  }
  lib->initialized = 1;
  return true;
}

bool readSlotList(int version, Zrpki_P11Lib* lib) {
  CK_ULONG count = 0;
  CK_RV rv = lib->functions->C_GetSlotList(CK_FALSE, nullptr, &count);
  if (rv != CKR_OK) {
    ZRPKI_PUSHF(version, kModPkcs11, p11Code(kP11Load), "failed to determine number of slots: %s",
                zrpki_p11_rv_name(rv));
    return false;
  }
  lib->slotIds = static_cast<CK_SLOT_ID*>(
      zrpki_mem_alloc(version, (count > 0 ? count : 1) * sizeof(CK_SLOT_ID)));
  if (lib->slotIds == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, p11Code(kP11Load),
               "out of memory while creating PKCS#11 slot id list");
    return false;
  }
  rv = lib->functions->C_GetSlotList(CK_FALSE, lib->slotIds, &count);
  if (rv != CKR_OK) {
    ZRPKI_PUSHF(version, kModPkcs11, p11Code(kP11Load), "failed to get slot id list: %s",
                zrpki_p11_rv_name(rv));
    return false;
  }
  const size_t entries = count > 0 ? count : 1;
  lib->slots =
      static_cast<Zrpki_P11Slot**>(zrpki_mem_alloc(version, entries * sizeof(Zrpki_P11Slot*)));
  if (lib->slots == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, p11Code(kP11Load),
               "out of memory while creating PKCS#11 slot list");
    return false;
  }
  for (size_t i = 0; i < entries; ++i) lib->slots[i] = nullptr;
  lib->slotCount = static_cast<int>(count);
  return true;
}

// Loads, initialises and reads a new module under the list lock; an already
// loaded file found through its realpath is shared instead. The record with
// the caller's reference, or null.
Zrpki_P11Lib* loadNew(int version, const char* path) {
  auto* lib = static_cast<Zrpki_P11Lib*>(zrpki_mem_alloc(version, sizeof(Zrpki_P11Lib)));
  if (lib == nullptr) {
    ZRPKI_PUSHF(version, kModPkcs11, p11Code(kP11Load),
                "out of memory while loading PKCS#11 library: %s", path);
    return nullptr;
  }
  std::memset(lib, 0, sizeof *lib);
  lib->refs = 1;
  lib->callbacksAccepted = 1;
  lib->slotLock = zrpki::kP11StaticLock;
  lib->callLock = zrpki::kP11StaticLock;
  lib->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (lib->handle == nullptr) {
    ZRPKI_PUSHF(version, kModPkcs11, p11Code(kP11Load), "error loading PKCS#11 library: %s", path);
    destroyLib(version, lib);
    return nullptr;
  }
  lib->fullPath = loadedPath(version, lib->handle);
  if (lib->fullPath == nullptr) {
    ZRPKI_PUSHF(version, kModPkcs11, p11Code(kP11Load),
                "failed to get the full path name of PKCS#11 library: %s", path);
    destroyLib(version, lib);
    return nullptr;
  }
  // A name the loader found on its search path, spelled differently from the
  // loaded record's, still means the module loaded already.
  if (Zrpki_P11Lib* loaded = findLib(lib->fullPath)) {
    destroyLib(version, lib, false);
    zrpkiex_atomic_inc(version, &loaded->refs);
    return loaded;
  }
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib->handle, "C_GetFunctionList"));
  if (getList == nullptr) {
    ZRPKI_PUSHF(version, kModPkcs11, p11Code(kP11Load),
                "error getting C_GetFunctionList symbol from PKCS#11 library: %s", path);
    destroyLib(version, lib);
    return nullptr;
  }
  if (getList(&lib->functions) != CKR_OK || lib->functions == nullptr) {
    ZRPKI_PUSHF(version, kModPkcs11, p11Code(kP11Load),
                "unable to get list of functions from PKCS#11 library: %s", path);
    lib->functions = nullptr;
    destroyLib(version, lib);
    return nullptr;
  }
  __atomic_store_n(&g_mutexDebug, std::getenv("MVPKI_INIT_DEBUG") != nullptr, __ATOMIC_RELAXED);
  if (!initialize(version, lib) || !readSlotList(version, lib)) {
    destroyLib(version, lib);
    return nullptr;
  }
  if (fetchInfo(version, lib) != 0) {
    ZRPKI_PUSH(version, kModPkcs11, p11Code(kP11Load), "failed to set the library info");
    destroyLib(version, lib);
    return nullptr;
  }
  lib->next = g_libs;
  g_libs = lib;
  return lib;
}

}  // namespace

namespace zrpki {

bool p11Lock(int version, void** mutex) {
  if (zrpkiex_mutex_lock(version, mutex) == 0) return true;
  ZRPKI_PUSH(version, kModPkcs11, kErrUnderlying, "locking mutex");
  return false;
}

void p11Unlock(int version, void** mutex) { zrpkiex_mutex_unlock(version, mutex); }

void p11DestroyLock(int version, void** mutex) {
  if (*mutex != kP11StaticLock && *mutex != nullptr) zrpkiex_mutex_destroy(version, mutex);
  *mutex = kP11StaticLock;
}

void p11CopyTrimmed(char* out, const unsigned char* field, size_t size) {
  std::memcpy(out, field, size);
  size_t length = size;
  while (length > 0 && std::isspace(static_cast<unsigned char>(out[length - 1]))) --length;
  out[length] = '\0';
}

ModuleCall::ModuleCall(int version, Zrpki_P11Lib* lib) : version_(version) {
  if (lib->callbacksAccepted) return;
  ok_ = p11Lock(version, &lib->callLock);
  if (ok_) lock_ = &lib->callLock;
}

ModuleCall::~ModuleCall() {
  if (lock_ != nullptr) p11Unlock(version_, lock_);
}

}  // namespace zrpki

int zrpkiex_p11_set_lib_path(int version, const char* path) {
  zrpki::Trace trace("zrpkiex_p11_set_lib_path", kModPkcs11, version, zrpki::Path{path});
  if (!zrpki::p11Lock(version, &g_listLock)) return trace.ret(-1);
  clearDefaultPath(version);
  if (path != nullptr) {
    const size_t length = strnlen(path, kMaxDefaultPath);
    auto* copy = static_cast<char*>(zrpki_mem_alloc(version, length + 1));
    if (copy != nullptr) {
      std::memcpy(copy, path, length);
      copy[length] = '\0';
    }
    g_defaultPath = copy;
  }
  zrpki::p11Unlock(version, &g_listLock);
  return trace.ret(0);
}

int zrpkiex_p11_lib_load(int version, const char* path, Zrpki_P11Lib** out) {
  zrpki::Trace trace("zrpkiex_p11_lib_load", kModPkcs11, version, zrpki::Path{path}, out);
  if (!zrpki::p11Lock(version, &g_listLock)) return trace.ret(-1);
  const char* name = path != nullptr ? path : g_defaultPath;
  Zrpki_P11Lib* lib = nullptr;
  if (name == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, p11Code(kP11Load),
               "bad parameter: filename is NULL and it is not even set with "
               "zrpki_p11_set_lib_path function");
  } else if (out == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, p11Code(kP11Load), "bad parameter: library is NULL");
  } else if (char* key = resolvedPath(version, name); key == nullptr) {
    ZRPKI_PUSHF(version, kModPkcs11, p11Code(kP11Load),
                "out of memory while loading PKCS#11 library: %s", name);
  } else {
    lib = findLib(key);
    zrpki_mem_free(version, key);
    if (lib != nullptr) {
      zrpkiex_atomic_inc(version, &lib->refs);
    } else {
      lib = loadNew(version, name);
    }
  }
  zrpki::p11Unlock(version, &g_listLock);
  if (lib == nullptr) return trace.ret(-1);
  *out = lib;
  return trace.ret(0);
}

void zrpkiex_p11_lib_addref(int version, Zrpki_P11Lib* lib) {
  zrpki::Trace trace("zrpkiex_p11_lib_addref", kModPkcs11, version, lib);
  if (lib != nullptr) zrpkiex_atomic_inc(version, &lib->refs);
  trace.retVoid();
}

void zrpkiex_p11_lib_release(int version, Zrpki_P11Lib* lib) {
  zrpki::Trace trace("zrpkiex_p11_lib_release", kModPkcs11, version, lib);
  if (lib == nullptr) return trace.retVoid();
  // The count drops under the list lock, so a load never hands out a record
  // that is going, nor initialises its module before it was finalised.
  if (!zrpki::p11Lock(version, &g_listLock)) return trace.retVoid();
  if (zrpkiex_atomic_dec(version, &lib->refs) > 0) {
    zrpki::p11Unlock(version, &g_listLock);
    return trace.retVoid();
  }
  for (Zrpki_P11Lib** link = &g_libs; *link != nullptr; link = &(*link)->next) {
    if (*link == lib) {
      *link = lib->next;
      break;
    }
  }
  destroyLib(version, lib);
  zrpki::p11Unlock(version, &g_listLock);
  trace.retVoid();
}

int zrpkiex_p11_lib_get_vendor_info(int version, Zrpki_P11Lib* lib, char** manufacturer,
                                    char** description) {
  zrpki::Trace trace("zrpkiex_p11_lib_get_vendor_info", kModPkcs11, version, lib, manufacturer,
                     description);
  if (lib == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, p11Code(zrpki::kP11Param), "bad parameter: library is NULL");
    return trace.ret(-1);
  }
  char* made[2] = {nullptr, nullptr};
  const char* texts[2] = {lib->manufacturer, lib->description};
  char** outs[2] = {manufacturer, description};
  for (int i = 0; i < 2; ++i) {
    if (outs[i] == nullptr) continue;
    made[i] = zrpki_mem_strdup(version, texts[i]);
    if (made[i] == nullptr) {
      zrpki_mem_free(version, made[0]);
      return trace.ret(-1);
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (outs[i] != nullptr) *outs[i] = made[i];
  }
  return trace.ret(0);
}

int zrpkiex_p11_lib_get_ver_info(int version, Zrpki_P11Lib* lib, int* cryptoki_major,
                                 int* cryptoki_minor, int* lib_major, int* lib_minor) {
  zrpki::Trace trace("zrpkiex_p11_lib_get_ver_info", kModPkcs11, version, lib, cryptoki_major,
                     cryptoki_minor, lib_major, lib_minor);
  if (lib == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, p11Code(zrpki::kP11Param), "bad parameter: library is NULL");
    return trace.ret(-1);
  }
  if (lib->info == nullptr) return trace.ret(-1);
  if (cryptoki_major != nullptr) *cryptoki_major = lib->info->cryptokiVersion.major;
  if (cryptoki_minor != nullptr) *cryptoki_minor = lib->info->cryptokiVersion.minor;
  if (lib_major != nullptr) *lib_major = lib->info->libraryVersion.major;
  if (lib_minor != nullptr) *lib_minor = lib->info->libraryVersion.minor;
  return trace.ret(0);
}
