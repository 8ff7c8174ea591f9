// Store descriptions and store objects: creating and applying their flags,
// opening the key and certificate halves, closing, deleting, emptying and
// saving.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/capi/capi.h"
#include "pki/crypto/random.h"
#include "platform/files.h"

namespace {

using namespace zrpki::capi;
using zrpki::kErrMemory;
using zrpki::kErrParameter;

struct Provider {
  const char* name;
  uint32_t type;
};
constexpr Provider kProviders[] = {
    {"Microsoft Base Cryptographic Provider v1.0", 1},
    {"Microsoft Enhanced Cryptographic Provider v1.0", 1},
    {"Microsoft Strong Cryptographic Provider", 1},
    {"Microsoft RSA Signature Cryptographic Provider", 2},
    {"Microsoft RSA SChannel Cryptographic Provider", 12},
    {"Microsoft Base DSS Cryptographic Provider", 3},
    {"Microsoft Base DSS and Diffie-Hellman Cryptographic Provider", 13},
    {"Microsoft Enhanced DSS and Diffie-Hellman Cryptographic Provider", 13},
    {"Microsoft Base Smart Card Crypto Provider", 1},
    {nullptr, 1},
    {nullptr, 24},
    {nullptr, 2},
    {nullptr, 12},
    {nullptr, 3},
    {nullptr, 13},
    {nullptr, 4},
    {nullptr, 5},
    {nullptr, 6},
};
constexpr int kDefaultProvider = 9;

// Location flags of type 0, in the order in which the first present wins.
struct LocationFlag {
  unsigned long flag;
  uint32_t location;
};
constexpr LocationFlag kLocations[] = {
    {0x20000, 0x40000},  {0x40000, 0x10000},  {0x80000, 0x70000},  {0x100000, 0x20000},
    {0x200000, 0x90000}, {0x400000, 0x80000}, {0x800000, 0x50000}, {0x1000000, 0x60000},
};
constexpr uint32_t kLocationMask = 0xFF0000;

const char* const kSystemNames[] = {"MY", "AddressBook", "CA", "ROOT"};

template <typename T>
void atomicAdd(T* object, int64_t delta, int64_t* after) {
  *after = __atomic_add_fetch(&object->references, delta, __ATOMIC_ACQ_REL);
}

void freeKeyId(int version, Zrpki_CapiKeyStoreId* id) {
  zrpki_mem_free(version, id->container);
  zrpki_mem_free(version, id->provider);
  zrpki_mem_free(version, id);
}

Zrpki_CapiKeyStoreId* newKeyId(int version) {
  auto* id =
      static_cast<Zrpki_CapiKeyStoreId*>(zrpki_mem_alloc(version, sizeof(Zrpki_CapiKeyStoreId)));
  if (id == nullptr) {
    CAPI_PUSH(version, kErrMemory, "out of memory");
    return nullptr;
  }
  std::memset(id, 0, sizeof *id);
  id->references = 1;
  id->providerType = 1;
  id->openMode = 8;
  id->providerIndex = kDefaultProvider;
  return id;
}

Zrpki_CapiCertStoreId* newCertId(int version) {
  auto* id =
      static_cast<Zrpki_CapiCertStoreId*>(zrpki_mem_alloc(version, sizeof(Zrpki_CapiCertStoreId)));
  if (id == nullptr) {
    CAPI_PUSH(version, kErrMemory, "out of memory");
    return nullptr;
  }
  std::memset(id, 0, sizeof *id);
  id->references = 1;
  id->provider = kProvMemory;
  id->openFlags = 1;
  return id;
}

// Sets open mode, acquire flags and name from key store flags: 0 or -1
// (a name copy or the random name failed).
int applyKeyFlags(int version, Zrpki_CapiKeyStoreId* id, const char* name, unsigned long flags) {
  id->callerFlags = static_cast<uint32_t>(flags);
  if ((flags & 0x2) != 0) {
    id->acquireFlags |= kNewKeyset;
    id->openMode = 2;
  } else if ((flags & 0x8) != 0 && (flags & 0x4) == 0) {
    id->openMode = 8;
  } else {
    id->acquireFlags &= ~kNewKeyset;
    id->openMode = 4;
  }
  if ((flags & 0x10) != 0) id->acquireFlags |= kMachineKeyset;
  if ((flags & 0x20) != 0) id->deleteOnClose = 1;
  if ((flags & 0x80) != 0) id->notAcquired = 1;
  char* replacement = nullptr;
  if ((flags & 0x40) != 0) {
    char random[32] = {};
    // A failing generator fails the call: an empty name is the default
    // container, which a delete at close would then remove.
    if (zrpki_random_string(version, random, sizeof random, 2) == nullptr) return -1;
    replacement = zrpki_mem_strdup(version, random);
  } else if (name != nullptr) {
    replacement = zrpki_mem_strdup(version, name);
  } else {
    return 0;
  }
  if (replacement == nullptr) return -1;
  zrpki_mem_free(version, id->container);
  id->container = replacement;
  return 0;
}

layer::KeySpec specOf(const Zrpki_CapiKeyStoreId* id) {
  layer::KeySpec spec;
  spec.name = id->container == nullptr ? "" : id->container;
  spec.provider = id->providerIndex;
  spec.machine = (id->acquireFlags & kMachineKeyset) != 0;
  return spec;
}

void pushAcquireFailure(int version) {
  const uint32_t error = layer::lastError();
  const int32_t reason = error == layer::kKeysetExists ? kKeysetExists
                         : error == layer::kBadKeyset  ? kNoKeyset
                                                       : kOpenStore;
  CAPI_PUSH_LAYER(version, code(reason), "Failed to acquire handle to CSP: %s");
}

int openKeys(int version, Zrpki_CapiStore* store, Zrpki_CapiKeyStoreId* id) {
  if (store == nullptr) {
    CAPI_PUSH(version, kErrParameter, "Invalid parameter, null store");
    return -1;
  }
  if (id != nullptr) {
    zrpkiex_capi_keyst_id_addref(version, id);
  } else if ((id = newKeyId(version)) == nullptr) {
    return -1;
  }
  store->keyId = id;
  if (id->notAcquired != 0) return 0;
  const layer::KeySpec spec = specOf(id);
  const bool create = (id->acquireFlags & kNewKeyset) != 0;
  bool ok = layer::acquireContainer(spec, create);
  if (!ok && id->openMode == 8) {
    if ((layer::lastError() == layer::kBadKeyset && !create) ||
        (layer::lastError() == layer::kKeysetExists && create))
      ok = layer::acquireContainer(spec, !create);
  }
  if (!ok) {
    pushAcquireFailure(version);
    return -1;
  }
  store->keys = new KeyContainer{spec};
  return 0;
}

layer::OpenMode openModeOf(uint32_t openFlags) {
  if ((openFlags & kCreateNewFlag) != 0) return layer::OpenMode::kCreateNew;
  if ((openFlags & kOpenExistingFlag) != 0) return layer::OpenMode::kOpenExisting;
  return layer::OpenMode::kOpenAlways;
}

layer::Location locationOf(uint32_t openFlags) {
  switch (openFlags & kLocationMask) {
    case 0x40000:
      return layer::Location::kCurrentService;
    case 0x70000:
      return layer::Location::kCurrentUserGroupPolicy;
    case 0x20000:
      return layer::Location::kLocalMachine;
    case 0x90000:
      return layer::Location::kLocalMachineEnterprise;
    case 0x80000:
      return layer::Location::kLocalMachineGroupPolicy;
    case 0x50000:
      return layer::Location::kServices;
    case 0x60000:
      return layer::Location::kUsers;
    default:
      return layer::Location::kCurrentUser;
  }
}

const char* textOf(const void* parameter) {
  return parameter == nullptr ? "" : static_cast<const char*>(parameter);
}

// The layer's store of a description with the given open flags.
StoreRef openWith(const Zrpki_CapiCertStoreId* id, uint32_t openFlags) {
  const layer::OpenMode mode = openModeOf(openFlags);
  const bool named = id->parameter != nullptr;
  switch (id->provider) {
    case kProvMemory:
      return layer::Store::memory();
    case kProvFile:
      if (named) return layer::Store::openFile(textOf(id->parameter), mode);
      break;
    case kProvRegistry:
      if (named)
        return layer::Store::openSystem(layer::Location::kRegistry, textOf(id->parameter), mode);
      break;
    case kProvSystem:
      if (named)
        return layer::Store::openSystem(locationOf(openFlags), textOf(id->parameter), mode);
      break;
    default:
      layer::setError(layer::kNotSupported, "not supported");
      return nullptr;
  }
  layer::setError(layer::kInvalidParameter, "no store name");
  return nullptr;
}

// Whether this opening makes the store: a temporary file or registry store
// opened with "create if needed" is deleted at close only then. The answer
// stays in the description for its later openings.
void probeTemporary(Zrpki_CapiCertStoreId* id) {
  if (id->deleteOnClose != 0 || (id->callerFlags & 0xC) != 0xC) return;
  if (id->provider != kProvFile && id->provider != kProvRegistry) return;
  if (id->parameter == nullptr) return;
  const std::string path =
      id->provider == kProvFile
          ? std::string(textOf(id->parameter))
          : layer::Store::systemPath(layer::Location::kRegistry, textOf(id->parameter));
  struct stat info {};
  id->deleteOnClose = path.empty() || ::lstat(path.c_str(), &info) != 0 ? 1 : 0;
}

int openCerts(int version, Zrpki_CapiStore* store, Zrpki_CapiCertStoreId* id) {
  if (store == nullptr) {
    CAPI_PUSH(version, kErrParameter, "Invalid parameter, null store");
    return -1;
  }
  if (id != nullptr) {
    zrpkiex_capi_certst_id_addref(version, id);
  } else if ((id = newCertId(version)) == nullptr) {
    return -1;
  }
  store->certId = id;
  if (id->notOpened != 0) return 0;
  probeTemporary(id);
  StoreRef opened = openWith(id, id->openFlags);
  if (opened == nullptr) {
    CAPI_PUSH_LAYER(version, code(kOpenStore), "Failed to open certificate store: %s");
    return -1;
  }
  store->certStore = new StoreRef(std::move(opened));
  return 0;
}

Zrpki_CapiStore* newStore(int version) {
  auto* store = static_cast<Zrpki_CapiStore*>(zrpki_mem_alloc(version, sizeof(Zrpki_CapiStore)));
  if (store == nullptr) {
    CAPI_PUSH(version, kErrMemory, "out of memory");
    return nullptr;
  }
  std::memset(store, 0, sizeof *store);
  store->references = 1;
  return store;
}

// Drops what a failed creating call left in the caller's variable.
void clearStoreSlot(int version, Zrpki_CapiStore** slot) {
  if (slot == nullptr || *slot == nullptr) return;
  zrpkiex_capi_store_release(version, *slot);
  *slot = nullptr;
}

// The common body of the three openings: which halves to open.
int openStore(int version, Zrpki_CapiKeyStoreId* keys, Zrpki_CapiCertStoreId* certs,
              Zrpki_CapiStore** out, bool withKeys, bool withCerts) {
  if (out == nullptr) return invalidParameter(version);
  if (CAPI_NOT_LOADED(version)) {
    clearStoreSlot(version, out);
    return -1;
  }
  Zrpki_CapiStore* store = newStore(version);
  if (store == nullptr) {
    clearStoreSlot(version, out);
    return -1;
  }
  if ((withKeys && openKeys(version, store, keys) != 0) ||
      (withCerts && openCerts(version, store, certs) != 0)) {
    zrpkiex_capi_store_release(version, store);
    clearStoreSlot(version, out);
    return -1;
  }
  *out = store;
  return 0;
}

void closeStore(int version, Zrpki_CapiStore* store) {
  if (store->certStore != nullptr) {
    Zrpki_CapiCertStoreId* id = store->certId;
    const bool remove = id != nullptr && id->deleteOnClose != 0;
    if (remove) {
      (*store->certStore)->discard();
    } else if (store->certStore->use_count() == 1 && !(*store->certStore)->commit()) {
      CAPI_PUSH_LAYER(version, code(kCertStore), "Failed to save the store: %s");
    }
    delete store->certStore;
    store->certStore = nullptr;
    if (remove && id->provider == kProvFile) {
      layer::Store::deleteFile(textOf(id->parameter));
    } else if (remove && id->provider == kProvRegistry) {
      layer::Store::deleteSystem(layer::Location::kRegistry, textOf(id->parameter));
    }
  }
  if (store->keys != nullptr) {
    const layer::KeySpec spec = store->keys->spec;
    delete store->keys;
    store->keys = nullptr;
    if (store->keyId != nullptr && store->keyId->deleteOnClose != 0) layer::deleteContainer(spec);
  }
}

// The provider name a key container reports: the description's, else the
// first of the table with its type.
std::string providerName(const Zrpki_CapiKeyStoreId* id) {
  if (id != nullptr && id->provider != nullptr) return id->provider;
  for (const Provider& provider : kProviders)
    if (provider.name != nullptr && id != nullptr && provider.type == id->providerType)
      return provider.name;
  return {};
}

int nameOut(int version, Zrpki_CapiStore* store, char** out, bool provider) {
  if (store == nullptr || out == nullptr) return invalidParameter(version);
  if (store->keys == nullptr) {
    CAPI_PUSH(version, kErrParameter, "NULL provider");
    return -1;
  }
  if (CAPI_NOT_LOADED(version)) return -1;
  const std::string name =
      provider ? providerName(store->keyId) : layer::containerName(store->keys->spec);
  char* copy = zrpki_mem_strdup(version, name.c_str());
  if (copy == nullptr) {
    CAPI_PUSH(version, kErrMemory, "Allocating provider name");
    return -1;
  }
  *out = copy;
  return 0;
}

// Saves the store's certificate store in a form: the text, or false with
// the entry pushed.
bool saveForm(int version, Zrpki_CapiStore* store, int form, std::string* out) {
  if (form != 1 && form != 2) {
    CAPI_PUSH(version, kErrParameter, "Invalid save_as parameter.");
    return false;
  }
  if (!certStoreOf(store)->save(form, out)) {
    CAPI_PUSH_LAYER(version, code(kCertStore), "Failed to save the store: %s");
    return false;
  }
  return true;
}

int needCertStore(int version, Zrpki_CapiStore* store) {
  if (certStoreOf(store) == nullptr) {
    CAPI_PUSH(version, code(kCertStore), "Certificate store is not open.");
    return -1;
  }
  return CAPI_NOT_LOADED(version) ? -1 : 0;
}

}  // namespace

extern "C" {

int zrpkiex_capi_certst_id_create(int version, unsigned long type, unsigned long flags,
                                  const void* parameter, Zrpki_CapiCertStoreId** id) {
  zrpki::Trace trace("zrpkiex_capi_certst_id_create", kModCapi, version, type, flags, parameter,
                     id);
  if (id == nullptr) return trace.ret(invalidParameter(version));
  if (CAPI_NOT_LOADED(version)) {
    zrpkiex_capi_certst_id_release(version, *id);
    *id = nullptr;
    return trace.ret(-1);
  }
  Zrpki_CapiCertStoreId* made = newCertId(version);
  if (made == nullptr) {
    zrpkiex_capi_certst_id_release(version, *id);
    *id = nullptr;
    return trace.ret(-1);
  }
  made->callerFlags = static_cast<uint32_t>(flags);
  made->openFlags = 0x600;
  if ((flags & 0x1) != 0)
    made->openFlags |= kCreateNewFlag;
  else if ((flags & 0x2) != 0)
    made->openFlags |= kOpenExistingFlag;
  made->deleteOnClose = (flags & 0x9) == 0x9 ? 1 : 0;
  made->notOpened = (flags & 0x10) != 0 ? 1 : 0;
  made->parameter = parameter;
  switch (type) {
    case 0: {
      made->provider = kProvSystem;
      uint32_t location = 0x10000;
      for (const LocationFlag& entry : kLocations) {
        if ((flags & entry.flag) != 0) {
          location = entry.location;
          break;
        }
      }
      made->openFlags |= location;
      break;
    }
    case 1:
      made->provider = kProvMemory;
      made->parameter = nullptr;
      break;
    case 2:
      made->provider = kProvFile;
      made->encoding = 0x00010001;
      made->openFlags |= kCommitEnableFlag;
      break;
    case 3:
      made->provider = kProvRegistry;
      break;
    case 5:
      made->provider = kProvLdap;
      break;
    default:
      made->provider = kProvSystem;
      break;
  }
  // System stores are never deleted at close.
  if (made->provider == kProvSystem) made->deleteOnClose = 0;
  *id = made;
  return trace.ret(0);
}

void zrpkiex_capi_certst_id_addref(int version, Zrpki_CapiCertStoreId* id) {
  zrpki::Trace trace("zrpkiex_capi_certst_id_addref", kModCapi, version, id);
  if (CAPI_NOT_LOADED(version) || id == nullptr) return trace.retVoid();
  int64_t after = 0;
  atomicAdd(id, 1, &after);
  trace.retVoid();
}

void zrpkiex_capi_certst_id_release(int version, Zrpki_CapiCertStoreId* id) {
  zrpki::Trace trace("zrpkiex_capi_certst_id_release", kModCapi, version, id);
  if (CAPI_NOT_LOADED(version) || id == nullptr) return trace.retVoid();
  int64_t after = 0;
  atomicAdd(id, -1, &after);
  if (after == 0) zrpki_mem_free(version, id);
  trace.retVoid();
}

int zrpkiex_capi_keyst_id_create(int version, int provider, const char* container,
                                 unsigned long flags, Zrpki_CapiKeyStoreId** id) {
  zrpki::Trace trace("zrpkiex_capi_keyst_id_create", kModCapi, version, provider,
                     zrpki::Text{container}, flags, id);
  if (id == nullptr) return trace.ret(invalidParameter(version));
  auto failed = [&]() {
    zrpkiex_capi_keyst_id_release(version, *id);
    *id = nullptr;
    return trace.ret(-1);
  };
  if (CAPI_NOT_LOADED(version)) return failed();
  Zrpki_CapiKeyStoreId* made = newKeyId(version);
  if (made == nullptr) return failed();
  // The slot holds the description from here on, so that a failure below
  // releases it.
  zrpkiex_capi_keyst_id_release(version, *id);
  *id = made;
  if (provider < 0 || provider >= static_cast<int>(std::size(kProviders))) {
    CAPI_PUSH(version, kErrParameter, "Incorrectly specified provider");
    return failed();
  }
  made->providerIndex = provider;
  made->providerType = kProviders[provider].type;
  if (kProviders[provider].name != nullptr &&
      (made->provider = zrpki_mem_strdup(version, kProviders[provider].name)) == nullptr)
    return failed();
  if (applyKeyFlags(version, made, container, flags) != 0) return failed();
  return trace.ret(0);
}

void zrpkiex_capi_keyst_id_addref(int version, Zrpki_CapiKeyStoreId* id) {
  zrpki::Trace trace("zrpkiex_capi_keyst_id_addref", kModCapi, version, id);
  if (CAPI_NOT_LOADED(version) || id == nullptr) return trace.retVoid();
  int64_t after = 0;
  atomicAdd(id, 1, &after);
  trace.retVoid();
}

void zrpkiex_capi_keyst_id_release(int version, Zrpki_CapiKeyStoreId* id) {
  zrpki::Trace trace("zrpkiex_capi_keyst_id_release", kModCapi, version, id);
  if (id == nullptr) return trace.retVoid();
  int64_t after = 0;
  atomicAdd(id, -1, &after);
  if (after == 0) {
    if (CAPI_NOT_LOADED(version)) return trace.retVoid();
    freeKeyId(version, id);
  }
  trace.retVoid();
}

int zrpkiex_capi_keyst_set_flags(int version, Zrpki_CapiKeyStoreId* id, unsigned long flags) {
  zrpki::Trace trace("zrpkiex_capi_keyst_set_flags", kModCapi, version, id, flags);
  if (id == nullptr) {
    CAPI_PUSH(version, kErrParameter, "Invalid parameter, null key store parameter object");
    return trace.ret(-1);
  }
  char* name = nullptr;
  if (id->container != nullptr && (name = zrpki_mem_strdup(version, id->container)) == nullptr)
    return trace.ret(-1);
  const int result = applyKeyFlags(version, id, name, flags);
  zrpki_mem_free(version, name);
  return trace.ret(result);
}

int zrpkiex_capi_keyst_get_flags(int version, Zrpki_CapiKeyStoreId* id, unsigned int* flags) {
  zrpki::Trace trace("zrpkiex_capi_keyst_get_flags", kModCapi, version, id,
                     static_cast<unsigned long>(reinterpret_cast<uintptr_t>(flags)));
  if (id == nullptr || flags == nullptr) return trace.ret(invalidParameter(version));
  *flags = id->callerFlags;
  return trace.ret(0);
}

int zrpkiex_capi_store_open(int version, Zrpki_CapiKeyStoreId* keys, Zrpki_CapiCertStoreId* certs,
                            Zrpki_CapiStore** store) {
  zrpki::Trace trace("zrpkiex_capi_store_open", kModCapi, version, keys, certs, store);
  return trace.ret(openStore(version, keys, certs, store, true, true));
}

int zrpkiex_capi_cert_store_open(int version, Zrpki_CapiCertStoreId* id, Zrpki_CapiStore** store) {
  zrpki::Trace trace("zrpkiex_capi_cert_store_open", kModCapi, version, id, store);
  return trace.ret(openStore(version, nullptr, id, store, false, true));
}

int zrpkiex_capi_key_store_open(int version, Zrpki_CapiKeyStoreId* id, Zrpki_CapiStore** store) {
  zrpki::Trace trace("zrpkiex_capi_key_store_open", kModCapi, version, id, store);
  return trace.ret(openStore(version, id, nullptr, store, true, false));
}

int zrpkiex_capi_cert_store_open_ex(int version, unsigned long type, unsigned long flags,
                                    const void* parameter, Zrpki_CapiStore** store) {
  zrpki::Trace trace("zrpkiex_capi_cert_store_open_ex", kModCapi, version, type, flags, parameter,
                     store);
  if (store == nullptr) return trace.ret(invalidParameter(version));
  Zrpki_CapiCertStoreId* id = nullptr;
  if (zrpkiex_capi_certst_id_create(version, type, flags, parameter, &id) != 0) {
    clearStoreSlot(version, store);
    return trace.ret(-1);
  }
  const int result = zrpkiex_capi_cert_store_open(version, id, store);
  zrpkiex_capi_certst_id_release(version, id);
  return trace.ret(result);
}

int zrpkiex_capi_key_store_open_ex(int version, int provider, const char* container,
                                   unsigned long flags, Zrpki_CapiStore** store) {
  zrpki::Trace trace("zrpkiex_capi_key_store_open_ex", kModCapi, version, provider,
                     static_cast<const void*>(container), flags, store);
  if (store == nullptr) return trace.ret(invalidParameter(version));
  Zrpki_CapiKeyStoreId* id = nullptr;
  if (zrpkiex_capi_keyst_id_create(version, provider, container, flags, &id) != 0) {
    clearStoreSlot(version, store);
    return trace.ret(-1);
  }
  const int result = zrpkiex_capi_key_store_open(version, id, store);
  zrpkiex_capi_keyst_id_release(version, id);
  return trace.ret(result);
}

int zrpkiex_capi_store_open_system(int version, int which, Zrpki_CapiStore** store) {
  zrpki::Trace trace("zrpkiex_capi_store_open_system", kModCapi, version, which, store);
  if (store == nullptr) return trace.ret(invalidParameter(version));
  if (CAPI_NOT_LOADED(version)) {
    clearStoreSlot(version, store);
    return trace.ret(-1);
  }
  const char* name = "";
  if (which == 1) name = kSystemNames[0];
  if (which == 2) name = kSystemNames[1];
  if (which == 4) name = kSystemNames[2];
  if (which == 8) name = kSystemNames[3];
  Zrpki_CapiStore* made = newStore(version);
  StoreRef opened = made == nullptr ? nullptr
                                    : layer::Store::openSystem(layer::Location::kCurrentUser, name,
                                                               layer::OpenMode::kOpenAlways);
  if (opened == nullptr) {
    if (made != nullptr)
      CAPI_PUSH_LAYER(version, code(kOpenStore), "Failed to open certificate store: %s");
    if (made != nullptr) zrpkiex_capi_store_release(version, made);
    clearStoreSlot(version, store);
    return trace.ret(-1);
  }
  made->certStore = new StoreRef(std::move(opened));
  *store = made;
  return trace.ret(0);
}

void zrpkiex_capi_store_close(int version, Zrpki_CapiStore* store) {
  zrpki::Trace trace("zrpkiex_capi_store_close", kModCapi, version, store);
  if (store == nullptr) {
    invalidParameter(version);
    return trace.retVoid();
  }
  if (CAPI_NOT_LOADED(version)) return trace.retVoid();
  closeStore(version, store);
  trace.retVoid();
}

void zrpkiex_capi_store_release(int version, Zrpki_CapiStore* store) {
  zrpki::Trace trace("zrpkiex_capi_store_release", kModCapi, version, store);
  if (store == nullptr) {
    invalidParameter(version);
    return trace.retVoid();
  }
  int64_t after = 0;
  atomicAdd(store, -1, &after);
  if (after != 0 || CAPI_NOT_LOADED(version)) return trace.retVoid();
  closeStore(version, store);
  zrpkiex_capi_keyst_id_release(version, store->keyId);
  zrpkiex_capi_certst_id_release(version, store->certId);
  zrpki_mem_free(version, store);
  trace.retVoid();
}

int zrpkiex_capi_certst_from_store(int version, Zrpki_CapiStore* store,
                                   Zrpki_CapiCertStoreId** id) {
  zrpki::Trace trace("zrpkiex_capi_certst_from_store", kModCapi, version, store, id);
  if (store == nullptr || id == nullptr) return trace.ret(invalidParameter(version));
  if (store->certId == nullptr) {
    CAPI_PUSH(version, code(kCertStore), "Cert store specifications do not exist");
    return trace.ret(-1);
  }
  zrpkiex_capi_certst_id_addref(version, store->certId);
  *id = store->certId;
  return trace.ret(0);
}

int zrpkiex_capi_keyst_from_store(int version, Zrpki_CapiStore* store, Zrpki_CapiKeyStoreId** id) {
  zrpki::Trace trace("zrpkiex_capi_keyst_from_store", kModCapi, version, store, id);
  if (store == nullptr || id == nullptr) return trace.ret(invalidParameter(version));
  if (store->keyId == nullptr) {
    CAPI_PUSH(version, code(kKeySpec), "Key store specifications do not exist");
    return trace.ret(-1);
  }
  zrpkiex_capi_keyst_id_addref(version, store->keyId);
  *id = store->keyId;
  return trace.ret(0);
}

int zrpkiex_capi_keyst_prov_name(int version, Zrpki_CapiStore* store, char** name) {
  zrpki::Trace trace("zrpkiex_capi_keyst_prov_name", kModCapi, version, store, name);
  return trace.ret(nameOut(version, store, name, true));
}

int zrpkiex_capi_keyst_cont_name(int version, Zrpki_CapiStore* store, char** name) {
  zrpki::Trace trace("zrpkiex_capi_keyst_cont_name", kModCapi, version, store, name);
  return trace.ret(nameOut(version, store, name, false));
}

int zrpkiex_capi_cert_store_delete(int version, Zrpki_CapiCertStoreId* id) {
  zrpki::Trace trace("zrpkiex_capi_cert_store_delete", kModCapi, version, id);
  if (id == nullptr) return trace.ret(invalidParameter(version));
  if (CAPI_NOT_LOADED(version)) return trace.ret(-1);
  if (id->provider == kProvSystem) {
    CAPI_PUSH(version, code(kCertStore), "System stores cannot be deleted.");
    return trace.ret(-1);
  }
  bool ok = true;
  if (id->provider == kProvFile) {
    ok = id->parameter != nullptr && layer::Store::deleteFile(textOf(id->parameter));
  } else if (id->provider == kProvRegistry) {
    ok = id->parameter != nullptr &&
         layer::Store::deleteSystem(layer::Location::kRegistry, textOf(id->parameter));
  } else if (id->provider != kProvMemory) {
    layer::setError(layer::kNotSupported, "not supported");
    ok = false;
  }
  if (!ok) {
    if (id->parameter == nullptr) layer::setError(layer::kInvalidParameter, "no store name");
    CAPI_PUSH_LAYER(version, code(kCertStore), "Failed to delete certificate store: %s");
    return trace.ret(-1);
  }
  return trace.ret(0);
}

int zrpkiex_capi_key_store_delete(int version, Zrpki_CapiKeyStoreId* id) {
  zrpki::Trace trace("zrpkiex_capi_key_store_delete", kModCapi, version, id);
  if (id == nullptr) return trace.ret(invalidParameter(version));
  if (CAPI_NOT_LOADED(version)) return trace.ret(-1);
  layer::deleteContainer(specOf(id));
  return trace.ret(0);
}

int zrpkiex_capi_store_delete(int version, Zrpki_CapiStore* store, int what) {
  zrpki::Trace trace("zrpkiex_capi_store_delete", kModCapi, version, store, what);
  if (store == nullptr) return trace.ret(invalidParameter(version));
  if ((what & 3) == 0) {
    CAPI_PUSH(version, kErrParameter, "Invalid flag specification");
    return trace.ret(-1);
  }
  if (CAPI_NOT_LOADED(version)) return trace.ret(-1);
  if ((what & 1) != 0 && store->certId != nullptr) {
    if (zrpkiex_capi_cert_store_delete(version, store->certId) != 0) return trace.ret(-1);
    // The deleted store is dropped without being written back.
    if (store->certStore != nullptr) {
      (*store->certStore)->discard();
      delete store->certStore;
      store->certStore = nullptr;
    }
  }
  if ((what & 2) != 0 && store->keyId != nullptr) {
    zrpkiex_capi_key_store_delete(version, store->keyId);
    delete store->keys;
    store->keys = nullptr;
  }
  return trace.ret(0);
}

int zrpkiex_capi_store_clear(int version, Zrpki_CapiStore* store) {
  zrpki::Trace trace("zrpkiex_capi_store_clear", kModCapi, version, store);
  if (store == nullptr) return trace.ret(invalidParameter(version));
  if (needCertStore(version, store) != 0) return trace.ret(-1);
  layer::Store* certs = certStoreOf(store);
  layer::ItemRef item;
  while ((item = certs->find(false, nullptr, {})) != nullptr) {
    if (!certs->remove(item)) break;
  }
  return trace.ret(0);
}

int zrpkiex_capi_cert_store_to_file(int version, Zrpki_CapiStore* store, int form,
                                    const char* path) {
  zrpki::Trace trace("zrpkiex_capi_cert_store_to_file", kModCapi, version, store, form,
                     zrpki::Text{path});
  if (store == nullptr || path == nullptr) return trace.ret(invalidParameter(version));
  if (needCertStore(version, store) != 0) return trace.ret(-1);
  std::string saved;
  if (!saveForm(version, store, form, &saved)) return trace.ret(-1);
  if (platform::rewriteFile(path, saved.data(), saved.size(), 0644) != 0) {
    layer::setErrno(errno, path);
    CAPI_PUSH_LAYER(version, code(kCertStore), "Failed to save the store: %s");
    return trace.ret(-1);
  }
  return trace.ret(0);
}

int zrpkiex_capi_cert_store_to_buf(int version, Zrpki_CapiStore* store, int form,
                                   unsigned char** buffer) {
  zrpki::Trace trace("zrpkiex_capi_cert_store_to_buf", kModCapi, version, store, form, buffer);
  if (store == nullptr || buffer == nullptr) return trace.ret(invalidParameter(version));
  if (needCertStore(version, store) != 0) return trace.ret(-1);
  std::string saved;
  if (!saveForm(version, store, form, &saved)) return trace.ret(-1);
  auto* out = static_cast<unsigned char*>(zrpki_mem_alloc(version, saved.size() + 1));
  if (out == nullptr) {
    CAPI_PUSH(version, kErrMemory, "Allocating memory for the buffer.");
    *buffer = nullptr;
    return trace.ret(-1);
  }
  std::memcpy(out, saved.data(), saved.size());
  *buffer = out;
  return trace.ret(static_cast<int>(saved.size()));
}

}  // extern "C"
