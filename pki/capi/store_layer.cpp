#include "pki/capi/store_layer.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <set>

#include "crypto_thunks.h"
#include "platform/files.h"

namespace zrpki::capi::layer {
namespace {

constexpr char kDefaultRoot[] = "/var/lib/mvpki/stores";
constexpr char kCertLabel[] = "CERTIFICATE";
constexpr char kCrlLabel[] = "X509 CRL";
constexpr char kKeyLinkTag[] = "key-container: ";
constexpr char kExportableTag[] = "Exportable: ";

struct LastError {
  uint32_t code = kNoError;
  std::string text;
};
thread_local LastError t_last;

std::mutex g_rootLock;
std::string g_testRoot;

bool fail(uint32_t code, const std::string& text) {
  setError(code, text);
  return false;
}

bool failErrno(const std::string& what) {
  setErrno(errno, what);
  return false;
}

std::string toHex(const unsigned char* bytes, size_t length) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// A name as one path component: letters, digits, '_', '-' and inner dots
// stay, every other byte becomes %XX; the empty name is "%".
std::string encodeName(const std::string& name, bool upper) {
  if (name.empty()) return "%";
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (upper && c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (std::isalnum(c) || c == '_' || c == '-' || (c == '.' && i > 0)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

bool makeDirs(const std::string& path, mode_t mode) {
  std::string partial;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start + 1);
    if (slash == std::string::npos) slash = path.size();
    partial = path.substr(0, slash);
    start = slash;
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return failErrno(partial);
  }
  return true;
}

bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool readFile(const std::string& path, std::string* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return failErrno(path);
  out->clear();
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int err = errno;
      ::close(fd);
      setErrno(err, path);
      return false;
    }
    if (got == 0) break;
    out->append(chunk, static_cast<size_t>(got));
  }
  ::close(fd);
  return true;
}

// Replaces `path` with `data` through a temporary file beside it.
bool writeFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
  if (platform::rewriteFile(path.c_str(), data.data(), data.size(), mode,
                            platform::ExistingMode::kSet) == 0)
    return true;
  return failErrno(path);
}

std::string base64(const std::string& der) {
  std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int length = mvopenssl_EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                               reinterpret_cast<const unsigned char*>(der.data()),
                                               static_cast<int>(der.size()));
  out.resize(length > 0 ? static_cast<size_t>(length) : 0);
  return out;
}

bool unbase64(const std::string& text, std::string* der) {
  std::string compact;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) compact += c;
  if (compact.size() % 4 != 0) return false;
  der->assign(compact.size() / 4 * 3 + 1, '\0');
  const int length = mvopenssl_EVP_DecodeBlock(
      reinterpret_cast<unsigned char*>(der->data()),
      reinterpret_cast<const unsigned char*>(compact.data()), static_cast<int>(compact.size()));
  if (length < 0) return false;
  size_t padding = 0;
  while (padding < 2 && padding < compact.size() && compact[compact.size() - 1 - padding] == '=')
    ++padding;
  der->resize(static_cast<size_t>(length) - padding);
  return true;
}

std::string pemBlock(const char* label, const std::string& der) {
  const std::string text = base64(der);
  std::string out = std::string("-----BEGIN ") + label + "-----\n";
  for (size_t i = 0; i < text.size(); i += 64) out += text.substr(i, 64) + "\n";
  return out + "-----END " + label + "-----\n";
}

// The blocks of a PEM bundle: certificates and CRLs, each certificate with
// the key link written before it. False for a block that does not decode.
bool parseBundle(const std::string& text, std::vector<ItemRef>* items) {
  size_t at = 0;
  std::string link;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(kKeyLinkTag, 0) == 0) {
      link = line.substr(sizeof kKeyLinkTag - 1);
      continue;
    }
    if (line.rfind("-----BEGIN ", 0) != 0) continue;
    const std::string label = line.substr(11, line.size() >= 16 ? line.size() - 16 : 0);
    const std::string endLine = "-----END " + label + "-----";
    const size_t close = text.find(endLine, at);
    if (close == std::string::npos) return false;
    auto item = std::make_shared<Item>();
    if (!unbase64(text.substr(at, close - at), &item->der)) return false;
    at = close + endLine.size();
    if (label == kCertLabel) {
      item->keyLink = link;
      items->push_back(item);
    } else if (label == kCrlLabel) {
      item->crl = true;
      items->push_back(item);
    }
    link.clear();
  }
  return true;
}

X509_CRL* decodeCrl(const std::string& der) { return decoded(mvopenssl_d2i_X509_CRL, der); }

std::string nameDer(const X509_NAME* name) { return encoded(mvopenssl_i2d_X509_NAME, name); }

// OpenSSL's hash of the name that `openssl verify -CApath` looks up: the
// subject of a certificate, the issuer of a CRL; false when undecodable.
bool nameHash(const Item& item, unsigned long* hash) {
  int ok = 0;
  if (item.crl) {
    X509_CRL* crl = decodeCrl(item.der);
    if (crl == nullptr) return false;
    *hash = mvopenssl_X509_NAME_hash_ex(mvopenssl_X509_CRL_get_issuer(crl), nullptr, nullptr, &ok);
    mvopenssl_X509_CRL_free(crl);
  } else {
    X509* cert = decodeCert(item.der);
    if (cert == nullptr) return false;
    *hash =
        mvopenssl_X509_NAME_hash_ex(mvopenssl_X509_get_subject_name(cert), nullptr, nullptr, &ok);
    mvopenssl_X509_free(cert);
  }
  mvopenssl_ERR_clear_error();
  return ok == 1;
}

// The time that orders two versions: a certificate's notBefore, a CRL's
// thisUpdate (0 when undecodable).
int64_t issuedAt(const Item& item) {
  const ASN1_TIME* time = nullptr;
  X509* cert = nullptr;
  X509_CRL* crl = nullptr;
  if (item.crl) {
    crl = decodeCrl(item.der);
    if (crl != nullptr) time = mvopenssl_X509_CRL_get0_lastUpdate(crl);
  } else {
    cert = decodeCert(item.der);
    if (cert != nullptr) time = mvopenssl_X509_get0_notBefore(cert);
  }
  struct tm parts {};
  const int64_t seconds =
      time != nullptr && mvopenssl_ASN1_TIME_to_tm(time, &parts) == 1 ? ::timegm(&parts) : 0;
  mvopenssl_X509_free(cert);
  mvopenssl_X509_CRL_free(crl);
  mvopenssl_ERR_clear_error();
  return seconds;
}

// Two items are the same entry: certificates with the same encoding, CRLs
// of the same issuer.
bool sameEntry(const Item& a, const Item& b) {
  if (a.crl != b.crl) return false;
  if (!a.crl) return a.der == b.der;
  const std::string issuer = issuerDer(a);
  return !issuer.empty() && issuer == issuerDer(b);
}

std::string fileNameOf(const Item& item) {
  return thumbprint(item.der) + (item.crl ? ".crl" : ".pem");
}

bool endsWith(const std::string& text, const char* tail) {
  const size_t length = std::strlen(tail);
  return text.size() >= length && text.compare(text.size() - length, length, tail) == 0;
}

// OpenSSL's link names: eight hex digits, '.', an optional 'r', digits.
bool isHashLink(const std::string& name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (size_t i = 0; i < 8; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  size_t i = name[9] == 'r' ? 10 : 9;
  if (i >= name.size()) return false;
  for (; i < name.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The directory of each location, in the order of Location.
constexpr const char* kLocationDirs[] = {
    "CurrentUser",
    "CurrentService",
    "CurrentUserGroupPolicy",
    "LocalMachine",
    "LocalMachineEnterprise",
    "LocalMachineGroupPolicy",
    "Services",
    "Users",
    "registry",
};
static_assert(std::size(kLocationDirs) == static_cast<size_t>(Location::kRegistry) + 1);

const char* locationDir(Location location) { return kLocationDirs[static_cast<size_t>(location)]; }

bool perUser(Location location) {
  return location == Location::kCurrentUser || location == Location::kCurrentService ||
         location == Location::kCurrentUserGroupPolicy;
}

std::string keyPath(const std::string& link) {
  if (link.empty() || link[0] == '/' || link.find("..") != std::string::npos) return {};
  return storeRoot() + "/keys/" + link;
}

}  // namespace

void setError(uint32_t code, const std::string& text) {
  t_last.code = code;
  t_last.text = text;
}

void setErrno(int err, const std::string& what) {
  uint32_t code = kInvalidParameter;
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      code = kFileNotFound;
      break;
    case EEXIST:
      code = kAlreadyExists;
      break;
    case EACCES:
    case EPERM:
      code = kAccessDenied;
      break;
    default:
      break;
  }
  setError(code, what + ": " + std::strerror(err));
}

uint32_t lastError() { return t_last.code; }

std::string lastErrorText() {
  return t_last.code == kNoError || t_last.text.empty() ? "Unknown error" : t_last.text;
}

std::string storeRoot() {
  {
    std::lock_guard<std::mutex> hold(g_rootLock);
    if (!g_testRoot.empty()) return g_testRoot;
  }
  const char* setting = std::getenv("MVPKI_STORE_ROOT");
  return setting != nullptr && *setting != '\0' ? setting : kDefaultRoot;
}

void setStoreRootForTest(const std::string& root) {
  std::lock_guard<std::mutex> hold(g_rootLock);
  g_testRoot = root;
}

Match sameEncoding(const std::string& der) {
  return [der](const Item& item) { return item.der == der; };
}

void freeEncoding(unsigned char* der) { mvopenssl_CRYPTO_free(der, __FILE__, __LINE__); }

X509* decodeCert(const std::string& der) { return decoded(mvopenssl_d2i_X509, der); }

std::string encodeCert(const X509* cert) { return encoded(mvopenssl_i2d_X509, cert); }

void wipe(std::string& secret) {
  if (!secret.empty()) mvopenssl_OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

std::string digest(const std::string& der, bool sha1) {
  unsigned char value[20];
  unsigned int size = 0;
  if (mvopenssl_EVP_Digest(der.data(), der.size(), value, &size,
                           sha1 ? mvopenssl_EVP_sha1() : mvopenssl_EVP_md5(), nullptr) != 1)
    return {};
  return std::string(reinterpret_cast<char*>(value), size);
}

std::string thumbprint(const std::string& der) {
  const std::string value = digest(der, true);
  return toHex(reinterpret_cast<const unsigned char*>(value.data()), value.size());
}

std::string subjectDer(const std::string& certDer) {
  X509* cert = decodeCert(certDer);
  std::string der = cert == nullptr ? "" : nameDer(mvopenssl_X509_get_subject_name(cert));
  mvopenssl_X509_free(cert);
  mvopenssl_ERR_clear_error();
  return der;
}

std::string issuerDer(const Item& item) {
  std::string der;
  if (item.crl) {
    X509_CRL* crl = decodeCrl(item.der);
    if (crl != nullptr) der = nameDer(mvopenssl_X509_CRL_get_issuer(crl));
    mvopenssl_X509_CRL_free(crl);
  } else {
    X509* cert = decodeCert(item.der);
    if (cert != nullptr) der = nameDer(mvopenssl_X509_get_issuer_name(cert));
    mvopenssl_X509_free(cert);
  }
  mvopenssl_ERR_clear_error();
  return der;
}

std::shared_ptr<Store> Store::memory() {
  return std::shared_ptr<Store>(new Store(Kind::kMemory, {}));
}

namespace {

// Whether a store that does (not) exist may be opened in `mode`; false
// with EEXIST or ENOENT as the last error.
bool modeAllows(OpenMode mode, bool exists, const std::string& path) {
  if (mode == OpenMode::kCreateNew && exists) {
    setErrno(EEXIST, path);
    return false;
  }
  if (mode == OpenMode::kOpenExisting && !exists) {
    setErrno(ENOENT, path);
    return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<Store> Store::openFile(const std::string& path, OpenMode mode) {
  if (path.empty()) {
    setError(kInvalidParameter, "no file name");
    return nullptr;
  }
  const bool exists = ::access(path.c_str(), F_OK) == 0;
  if (!modeAllows(mode, exists, path)) return nullptr;
  if (!exists) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      setErrno(errno, path);
      return nullptr;
    }
    ::close(fd);
  }
  std::shared_ptr<Store> store(new Store(Kind::kFile, path));
  if (!store->load()) {
    store->discard();
    return nullptr;
  }
  return store;
}

std::string Store::systemPath(Location location, const std::string& name) {
  std::string path = storeRoot() + "/" + locationDir(location);
  if (perUser(location)) path += "/" + std::to_string(::geteuid());
  if (location != Location::kRegistry) return path + "/" + encodeName(name, true);
  // A registry key path: one directory per key, '\' or '/' between them.
  std::string component;
  int components = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '\\' || name[i] == '/') {
      if (!component.empty()) {
        path += "/" + encodeName(component, true);
        ++components;
      }
      component.clear();
    } else {
      component += name[i];
    }
  }
  if (components == 0) {
    setError(kInvalidParameter, "empty registry key path");
    return {};
  }
  return path;
}

std::shared_ptr<Store> Store::openSystem(Location location, const std::string& name,
                                         OpenMode mode) {
  const std::string path = systemPath(location, name);
  if (path.empty()) return nullptr;
  const bool exists = isDirectory(path);
  if (!modeAllows(mode, exists, path)) return nullptr;
  if (!exists) {
    if (perUser(location)) {
      const size_t userDir = path.rfind('/');
      if (!makeDirs(path.substr(0, userDir), 0755)) return nullptr;
      ::chmod(path.substr(0, userDir).c_str(), 0700);
    }
    if (!makeDirs(path, 0755)) return nullptr;
  }
  std::shared_ptr<Store> store(new Store(Kind::kDirectory, path));
  if (!store->load()) return nullptr;
  return store;
}

bool Store::deleteFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return failErrno(path);
  return true;
}

bool Store::deleteSystem(Location location, const std::string& name) {
  const std::string path = systemPath(location, name);
  if (path.empty()) return false;
  if (!isDirectory(path)) return fail(kFileNotFound, path + ": no such store");
  for (const std::string& entry : listDir(path)) {
    const std::string full = path + "/" + entry;
    if (!isDirectory(full)) ::unlink(full.c_str());
  }
  if (::rmdir(path.c_str()) != 0) return failErrno(path);
  return true;
}

Store::~Store() { commit(); }

bool Store::load() {
  if (kind_ == Kind::kFile) {
    std::string text;
    if (!readFile(path_, &text)) return false;
    if (!parseBundle(text, &items_)) return fail(kBadData, path_ + ": not a PEM bundle");
    return true;
  }
  for (const std::string& name : listDir(path_)) {
    const bool crl = endsWith(name, ".crl");
    if (!crl && !endsWith(name, ".pem")) continue;
    const std::string full = path_ + "/" + name;
    struct stat info {};
    if (::lstat(full.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    std::string text;
    if (!readFile(full, &text)) return false;
    std::vector<ItemRef> found;
    auto item = std::make_shared<Item>();
    item->crl = crl;
    // A file that does not hold its block stays as an entry that cannot be
    // decoded, so that its readers learn of it.
    if (parseBundle(text, &found) && found.size() == 1 && found[0]->crl == crl)
      item->der = found[0]->der;
    else
      item->der = text;
    if (!crl) {
      std::string props;
      const std::string base = name.substr(0, name.size() - 4);
      if (readFile(path_ + "/" + base + ".props", &props)) {
        const size_t at = props.find(kKeyLinkTag);
        if (at != std::string::npos) {
          const size_t end = props.find('\n', at);
          item->keyLink = props.substr(
              at + sizeof kKeyLinkTag - 1,
              end == std::string::npos ? std::string::npos : end - at - sizeof kKeyLinkTag + 1);
        }
      }
    }
    items_.push_back(item);
  }
  setError(kNoError, {});
  return true;
}

std::vector<ItemRef> Store::live(bool crl) const {
  std::vector<ItemRef> out;
  for (const ItemRef& item : items_)
    if (!item->deleted && item->crl == crl) out.push_back(item);
  return out;
}

ItemRef Store::find(bool crl, const ItemRef& after, const Match& match) const {
  size_t start = 0;
  if (after != nullptr) {
    auto at = std::find(items_.begin(), items_.end(), after);
    if (at != items_.end()) start = static_cast<size_t>(at - items_.begin()) + 1;
  }
  for (size_t i = start; i < items_.size(); ++i) {
    const Item& item = *items_[i];
    if (!item.deleted && item.crl == crl && (!match || match(item))) return items_[i];
  }
  setError(kNotFound, "Cannot find object or property.");
  return nullptr;
}

bool Store::add(bool crl, const std::string& der, int disposition, const std::string& keyLink) {
  auto item = std::make_shared<Item>();
  item->crl = crl;
  item->der = der;
  item->keyLink = keyLink;
  ItemRef existing;
  for (const ItemRef& candidate : items_) {
    if (!candidate->deleted && sameEntry(*candidate, *item)) {
      existing = candidate;
      break;
    }
  }
  const bool inherit = disposition == kAddReplaceInherit || disposition == kAddNewerInherit;
  bool replace = false;
  if (existing != nullptr) {
    switch (disposition) {
      case kAddNew:
        return fail(kExists, "The object or property already exists.");
      case kAddUseExisting:
        setError(kNoError, {});
        return true;
      case kAddNewer:
      case kAddNewerInherit:
        if (issuedAt(*item) <= issuedAt(*existing))
          return fail(kExists, "The object or property already exists.");
        replace = true;
        break;
      case kAddAlways:
        // A directory holds one file per encoding: the same one replaces.
        replace = kind_ == Kind::kDirectory && existing->der == der;
        break;
      default:
        replace = true;
        break;
    }
  }
  if (replace) {
    if ((inherit || disposition == kAddAlways) && item->keyLink.empty())
      item->keyLink = existing->keyLink;
    existing->deleted = true;
    if (kind_ == Kind::kDirectory && existing->der != der && !writeThrough(*existing, true))
      return false;
  }
  items_.push_back(item);
  dirty_ = true;
  if (kind_ == Kind::kDirectory && !writeThrough(*item, false)) {
    item->deleted = true;
    return false;
  }
  setError(kNoError, {});
  return true;
}

bool Store::remove(const ItemRef& item) {
  if (item == nullptr || item->deleted) return fail(kNotFound, "Cannot find object or property.");
  item->deleted = true;
  dirty_ = true;
  if (kind_ == Kind::kDirectory) return writeThrough(*item, true);
  setError(kNoError, {});
  return true;
}

bool Store::setKeyLink(const ItemRef& item, const std::string& link) {
  if (item == nullptr || item->deleted) return fail(kNotFound, "Cannot find object or property.");
  item->keyLink = link;
  dirty_ = true;
  if (kind_ == Kind::kDirectory) return writeThrough(*item, false);
  return true;
}

bool Store::writeThrough(const Item& item, bool removed) {
  const std::string name = fileNameOf(item);
  const std::string base = path_ + "/" + name.substr(0, name.size() - 4);
  const std::string props = base + ".props";
  if (removed) {
    bool stillHeld = false;
    for (const ItemRef& other : items_) stillHeld |= !other->deleted && other->der == item.der;
    if (!stillHeld) {
      if (::unlink((path_ + "/" + name).c_str()) != 0 && errno != ENOENT)
        return failErrno(path_ + "/" + name);
      ::unlink(props.c_str());
    }
    return relink();
  }
  if (!writeFileAtomic(path_ + "/" + name, pemBlock(item.crl ? kCrlLabel : kCertLabel, item.der),
                       0644))
    return false;
  if (item.keyLink.empty()) {
    ::unlink(props.c_str());
  } else if (!writeFileAtomic(props, kKeyLinkTag + item.keyLink + "\n", 0644)) {
    return false;
  }
  return relink();
}

bool Store::relink() const {
  for (const std::string& name : listDir(path_)) {
    const std::string full = path_ + "/" + name;
    struct stat info {};
    if (isHashLink(name) && ::lstat(full.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
      ::unlink(full.c_str());
  }
  std::set<std::string> linked;
  std::set<std::string> used;
  for (const ItemRef& item : items_) {
    if (item->deleted) continue;
    const std::string target = fileNameOf(*item);
    unsigned long hash = 0;
    if (!linked.insert(target).second || !nameHash(*item, &hash)) continue;
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%08lx.%s", hash & 0xffffffffUL, item->crl ? "r" : "");
    int n = 0;
    while (!used.insert(prefix + std::to_string(n)).second) ++n;
    const std::string link = path_ + "/" + prefix + std::to_string(n);
    if (::symlink(target.c_str(), link.c_str()) != 0) return failErrno(link);
  }
  setError(kNoError, {});
  return true;
}

bool Store::commit() {
  if (kind_ != Kind::kFile || !dirty_ || discarded_) return true;
  std::string text;
  if (!save(1, &text) || !writeFileAtomic(path_, text, 0644)) return false;
  dirty_ = false;
  return true;
}

bool Store::save(int form, std::string* out) const {
  out->clear();
  if (form == 1) {
    for (const ItemRef& item : items_) {
      if (item->deleted) continue;
      if (!item->keyLink.empty()) *out += kKeyLinkTag + item->keyLink + "\n";
      *out += pemBlock(item->crl ? kCrlLabel : kCertLabel, item->der);
    }
    return true;
  }
  PKCS7* message = mvopenssl_PKCS7_new();
  bool ok = message != nullptr && mvopenssl_PKCS7_set_type(message, NID_pkcs7_signed) == 1 &&
            mvopenssl_PKCS7_content_new(message, NID_pkcs7_data) == 1;
  OPENSSL_STACK* certs = nullptr;
  OPENSSL_STACK* crls = nullptr;
  for (const ItemRef& item : items_) {
    if (!ok || item->deleted) continue;
    OPENSSL_STACK*& list = item->crl ? crls : certs;
    if (list == nullptr) list = mvopenssl_OPENSSL_sk_new_null();
    void* object = item->crl ? static_cast<void*>(decodeCrl(item->der))
                             : static_cast<void*>(decodeCert(item->der));
    ok = list != nullptr && object != nullptr && mvopenssl_OPENSSL_sk_push(list, object) > 0;
    if (!ok && object != nullptr) {
      if (item->crl)
        mvopenssl_X509_CRL_free(static_cast<X509_CRL*>(object));
      else
        mvopenssl_X509_free(static_cast<X509*>(object));
    }
  }
  if (message != nullptr && message->d.sign != nullptr) {
    message->d.sign->cert = reinterpret_cast<STACK_OF(X509)*>(certs);
    message->d.sign->crl = reinterpret_cast<STACK_OF(X509_CRL)*>(crls);
  } else {
    mvopenssl_OPENSSL_sk_free(certs);
    mvopenssl_OPENSSL_sk_free(crls);
  }
  unsigned char* der = nullptr;
  const int length = ok ? mvopenssl_i2d_PKCS7(message, &der) : -1;
  if (length > 0) out->assign(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  mvopenssl_CRYPTO_free(der, __FILE__, __LINE__);
  mvopenssl_PKCS7_free(message);
  mvopenssl_ERR_clear_error();
  if (length <= 0) return fail(kBadData, "The store holds an entry that cannot be encoded.");
  return true;
}

std::string containerName(const KeySpec& spec) {
  if (!spec.name.empty()) return spec.name;
  std::string name = std::to_string(::geteuid());
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[1024];
  if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    name = found->pw_name;
  return name;
}

std::string containerLink(const KeySpec& spec) {
  return (spec.machine ? std::string("machine") : std::to_string(::geteuid())) + "/" +
         std::to_string(spec.provider) + "/" + encodeName(containerName(spec), false);
}

bool acquireContainer(const KeySpec& spec, bool create) {
  const std::string path = keyPath(containerLink(spec));
  const bool exists = isDirectory(path);
  if (create && exists) return fail(kKeysetExists, "Object already exists.");
  if (!create && !exists) return fail(kBadKeyset, "Keyset does not exist");
  if (create) {
    if (!makeDirs(storeRoot() + "/keys", 0755)) return false;
    if (!makeDirs(path, 0700)) return false;
  }
  setError(kNoError, {});
  return true;
}

bool deleteContainer(const KeySpec& spec) {
  const std::string path = keyPath(containerLink(spec));
  if (!isDirectory(path)) return fail(kBadKeyset, "Keyset does not exist");
  for (const std::string& entry : listDir(path)) ::unlink((path + "/" + entry).c_str());
  if (::rmdir(path.c_str()) != 0) return failErrno(path);
  setError(kNoError, {});
  return true;
}

bool writeKey(const std::string& link, const std::string& pem, bool exportable) {
  const std::string path = keyPath(link);
  if (path.empty()) return fail(kInvalidParameter, "invalid key container link");
  if (!makeDirs(storeRoot() + "/keys", 0755) || !makeDirs(path, 0700)) return false;
  std::string text = kExportableTag + std::string(exportable ? "yes" : "no") + "\n" + pem;
  const bool ok = writeFileAtomic(path + "/key.pem", text, 0600);
  wipe(text);
  return ok;
}

bool readKey(const std::string& link, std::string* pem, bool* exportable) {
  const std::string path = keyPath(link);
  if (path.empty()) return fail(kNoKeyProperty, "Cannot find the certificate and private key.");
  std::string text;
  if (!readFile(path + "/key.pem", &text))
    return fail(kNoKeyProperty, "Cannot find the certificate and private key.");
  *exportable = text.rfind(std::string(kExportableTag) + "yes\n", 0) == 0;
  const size_t begin = text.find("-----BEGIN ");
  *pem = begin == std::string::npos ? std::string() : text.substr(begin);
  wipe(text);
  if (pem->empty()) return fail(kNoKeyProperty, "Cannot find the certificate and private key.");
  setError(kNoError, {});
  return true;
}

}  // namespace zrpki::capi::layer
