// The capi module ("zrpki_capi", module number 21): certificate stores and
// key containers of the store layer (store_layer.h) behind the library's
// certificate, CRL, PKCS#7 and PKCS#12 objects. This header holds the
// module's records, its start and stop, and the helpers its sources share;
// the zrpkiex_capi_ functions are declared in mvpki_interface.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mvpki_interface.h"
#include "pki/capi/store_layer.h"

namespace zrpki::capi {
using StoreRef = std::shared_ptr<layer::Store>;
// A key container held by a store object.
struct KeyContainer {
  layer::KeySpec spec;
};
}  // namespace zrpki::capi

extern "C" {

// The description of a certificate store.
struct Zrpki_CapiCertStoreId {
  int64_t references;
  uint64_t provider;  // 2 memory, 7 file, 4 registry, 16 LDAP, 9 system
  uint32_t encoding;
  uint32_t openFlags;
  const void* parameter;  // the caller's, not copied
  int32_t deleteOnClose;
  int32_t notOpened;
  uint32_t callerFlags;
};

// The description of a key container.
struct Zrpki_CapiKeyStoreId {
  int64_t references;
  char* container;  // null: the default container
  char* provider;   // null: the provider type's default
  uint32_t providerType;
  uint32_t acquireFlags;  // 0x8 new key set, 0x20 machine key set
  int32_t deleteOnClose;
  int32_t notAcquired;
  uint32_t callerFlags;
  uint32_t openMode;  // 2 create, 4 open, 8 open or create
  int32_t providerIndex;
};

// A store object: the open certificate store and key container.
struct Zrpki_CapiStore {
  int64_t references;
  zrpki::capi::StoreRef* certStore;  // null when none is open
  Zrpki_CapiCertStoreId* certId;
  zrpki::capi::KeyContainer* keys;  // null when none is held
  Zrpki_CapiKeyStoreId* keyId;
};

int zrpki_libcapi_init(int version, int fips_mode, const char* lib_dir);
int zrpki_libcapi_cleanup(int version);

}  // extern "C"

namespace zrpki::capi {

inline constexpr char kModCapi[] = "zrpki_capi";
inline constexpr int32_t kModCapiNumber = 21;

enum Reason : int32_t {
  kInit = 1,
  kNotLoaded = 2,
  kOpenStore = 3,
  kKeySpec = 4,
  kCertStore = 5,
  kCrlIter = 6,
  kTraverse = 7,
  kAddCert = 8,
  kDelCert = 9,
  kCertExists = 10,
  kCrlExists = 11,
  kCertNotFound = 12,
  kCrlNotFound = 13,
  kP12 = 14,
  kName = 15,
  kAddCrl = 17,
  kDelCrl = 18,
  kP7 = 19,
  kKeysetExists = 20,
  kNoKeyset = 21,
};

constexpr int32_t code(int32_t reason) { return kModCapiNumber << 16 | reason; }

// The platform's store flags the module keeps in descriptions.
enum : uint32_t {
  kCreateNewFlag = 0x2000,
  kOpenExistingFlag = 0x4000,
  kCommitEnableFlag = 0x10000,
  kNewKeyset = 0x8,
  kMachineKeyset = 0x20,
};

enum : uint64_t {
  kProvMemory = 2,
  kProvRegistry = 4,
  kProvFile = 7,
  kProvSystem = 9,
  kProvLdap = 16,
};

// Whether the store layer is present (false before the start, after the
// last stop, and when the test hook hides it).
bool available();
// Test hook: the next first start finds no store layer.
void hideLayerForTest(bool hidden);

// The add mode's disposition (any value not in the table: add always).
int disposition(int mode);

// Pushes an entry of the module: `format` may take the layer's last-error
// text through one "%s".
void push(int version, const char* file, int line, int32_t code, const char* message);
void pushLayer(int version, const char* file, int line, int32_t code, const char* format);
// The checks every function starts with: true when it may go on.
bool notLoaded(int version, const char* file, int line);
#define CAPI_PUSH(version, code, message) \
  ::zrpki::capi::push((version), __FILE_NAME__, __LINE__, (code), (message))
#define CAPI_PUSH_LAYER(version, code, format) \
  ::zrpki::capi::pushLayer((version), __FILE_NAME__, __LINE__, (code), (format))
#define CAPI_NOT_LOADED(version) ::zrpki::capi::notLoaded((version), __FILE_NAME__, __LINE__)

// The store object's open certificate store, or null.
inline layer::Store* certStoreOf(Zrpki_CapiStore* store) {
  return store == nullptr || store->certStore == nullptr ? nullptr : store->certStore->get();
}

// Pushes code 3 "Invalid parameter(s)": -1.
int invalidParameter(int version);
// The checks of operations on an open store with one more argument:
// arguments (code 3), the certificate store (reason 5), the layer (2).
bool storeReady(int version, Zrpki_CapiStore* store, const void* other);

// Certificates and CRLs as DER ("" with the conversion's entry pushed).
std::string certDer(int version, Zrpki_Cert* cert);
std::string crlDer(int version, Zrpki_Crl* crl);
// A new library certificate or CRL from DER: 0, or -1 with an entry.
int certFromDer(int version, const std::string& der, Zrpki_Cert** cert);
int crlFromDer(int version, const std::string& der, Zrpki_Crl** crl);

// Adds a certificate's DER with an add mode: reason 10 when it exists,
// reason 8 otherwise.
int addCertDer(int version, layer::Store* store, const std::string& der, int mode);

}  // namespace zrpki::capi
