// The certificate-store layer under the capi module: certificate and CRL
// stores (in memory, a PEM bundle file, or a directory per system or
// registry store under the store root) and key containers (one private key
// per directory, in a 0600 PEM file). Every failing call leaves a code and a
// text as the calling thread's last error, which the module puts into its
// error entries.
//
// Layout under the store root (MVPKI_STORE_ROOT, default
// /var/lib/mvpki/stores):
//   <location>/<NAME>/            a system store (per uid, 0700, for the
//                                 current user's locations)
//   registry/<KEY PATH>/          a registry store
//   keys/<machine|uid>/<provider>/<container>/key.pem
// A store directory holds <THUMBPRINT>.pem per certificate (its key link in
// <THUMBPRINT>.props), <SHA-1>.crl per CRL, and OpenSSL's subject-hash
// links (<hash>.N, <hash>.rN), so that `openssl verify -CApath` reads it.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zrpki::capi::layer {

// Last-error codes the module tells apart.
enum : uint32_t {
  kNoError = 0,
  kFileNotFound = 2,
  kAccessDenied = 5,
  kNotSupported = 50,
  kInvalidParameter = 87,
  kAlreadyExists = 183,
  kKeyNotExportable = 0x8009000B,
  kKeysetExists = 0x8009000F,
  kBadKeyset = 0x80090016,
  kNotFound = 0x80092004,
  kExists = 0x80092005,
  kSelfSigned = 0x80092007,
  kNoKeyProperty = 0x8009200B,
  kBadData = 0x8009310B,
  kBadPassword = 0x80070056,
};

void setError(uint32_t code, const std::string& text);
// The code of errno `err` (ENOENT 2, EEXIST 183, EACCES 5 ...), its text
// after `what`.
void setErrno(int err, const std::string& what);
uint32_t lastError();
// "Unknown error" when the thread has none.
std::string lastErrorText();

// The store root: the test root when set, else MVPKI_STORE_ROOT, else
// /var/lib/mvpki/stores.
std::string storeRoot();
void setStoreRootForTest(const std::string& root);

// System store locations and the registry's stores.
enum class Location {
  kCurrentUser,
  kCurrentService,
  kCurrentUserGroupPolicy,
  kLocalMachine,
  kLocalMachineEnterprise,
  kLocalMachineGroupPolicy,
  kServices,
  kUsers,
  kRegistry,
};

enum class OpenMode { kCreateNew, kOpenExisting, kOpenAlways };

// Add dispositions (the numbers the module maps add modes to).
enum Disposition : int {
  kAddNew = 1,
  kAddUseExisting = 2,
  kAddReplaceExisting = 3,
  kAddAlways = 4,
  kAddReplaceInherit = 5,
  kAddNewer = 6,
  kAddNewerInherit = 7,
};

struct Item {
  bool crl = false;
  std::string der;
  std::string keyLink;  // a certificate's key container (keys-root relative)
  bool deleted = false;
};
using ItemRef = std::shared_ptr<Item>;
using Match = std::function<bool(const Item&)>;

class Store {
 public:
  static std::shared_ptr<Store> memory();
  // A PEM bundle file; changes are written back when the last reference
  // goes (through a temporary file and a rename).
  static std::shared_ptr<Store> openFile(const std::string& path, OpenMode mode);
  // A system or registry store's directory; changes are written through.
  static std::shared_ptr<Store> openSystem(Location location, const std::string& name,
                                           OpenMode mode);
  static bool deleteFile(const std::string& path);
  static bool deleteSystem(Location location, const std::string& name);
  // The directory of a system store ("" with kInvalidParameter for a name
  // that cannot be one).
  static std::string systemPath(Location location, const std::string& name);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // The first live item of the kind after `after` (from the start when
  // null) that `match` accepts; null with kNotFound at the end.
  ItemRef find(bool crl, const ItemRef& after, const Match& match) const;
  // Adds DER with a disposition; false with kExists or a file error.
  bool add(bool crl, const std::string& der, int disposition, const std::string& keyLink = {});
  bool remove(const ItemRef& item);
  bool setKeyLink(const ItemRef& item, const std::string& link);
  // Form 1: the PEM bundle; form 2: DER PKCS#7 signed data without signers.
  bool save(int form, std::string* out) const;
  // A deleted file store is not written back.
  void discard() { discarded_ = true; }
  // Writes a changed file store back (also done when the last reference
  // goes, where a failure can only be lost).
  bool commit();

 private:
  enum class Kind { kMemory, kFile, kDirectory };
  Store(Kind kind, std::string path) : kind_(kind), path_(std::move(path)) {}
  bool load();
  bool writeThrough(const Item& item, bool removed);
  bool relink() const;
  std::vector<ItemRef> live(bool crl) const;

  Kind kind_;
  std::string path_;
  std::vector<ItemRef> items_;
  bool dirty_ = false;
  bool discarded_ = false;
};

// The DER of an OpenSSL object through its encoder ("" on failure), and
// an object decoded from DER (null when it does not decode).
void freeEncoding(unsigned char* der);
template <typename T>
std::string encoded(int (*encode)(const T*, unsigned char**), const T* object) {
  unsigned char* der = nullptr;
  const int length = object == nullptr ? -1 : encode(object, &der);
  std::string out;
  if (length > 0) out.assign(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  freeEncoding(der);
  return out;
}
template <typename T>
T* decoded(T* (*decode)(T**, const unsigned char**, long), const std::string& der) {
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  return decode(nullptr, &in, static_cast<long>(der.size()));
}

// Items whose encoding is `der`.
Match sameEncoding(const std::string& der);
// A certificate decoded (null when it does not decode) and encoded ("" on
// failure).
X509* decodeCert(const std::string& der);
std::string encodeCert(const X509* cert);
// Clears a text that held a secret.
void wipe(std::string& secret);

// The SHA-1 (or MD5) of bytes ("" on failure).
std::string digest(const std::string& der, bool sha1);
// The SHA-1 of bytes in upper-case hexadecimal (file and container names).
std::string thumbprint(const std::string& der);
// A certificate's or a CRL's name as DER ("" when undecodable).
std::string subjectDer(const std::string& certDer);
std::string issuerDer(const Item& item);

// Key containers.
struct KeySpec {
  std::string name;  // empty: the default container (the user's login name)
  int provider = 9;  // provider index, the directory below the key set
  bool machine = false;
};
// The container's name as the caller sees it.
std::string containerName(const KeySpec& spec);
// The container's keys-root relative link ("" for a name that cannot be one).
std::string containerLink(const KeySpec& spec);
// Opens (or with `create` makes) a container: false with kBadKeyset when it
// is missing, kKeysetExists when it exists and `create` was asked.
bool acquireContainer(const KeySpec& spec, bool create);
bool deleteContainer(const KeySpec& spec);
// The key of a container as PEM with its exportable flag; kNoKeyProperty
// when it holds none.
bool writeKey(const std::string& link, const std::string& pem, bool exportable);
bool readKey(const std::string& link, std::string* pem, bool* exportable);

}  // namespace zrpki::capi::layer
