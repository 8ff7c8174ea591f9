// PKCS#12 objects and safe contents: reading and writing the DER form,
// verifying and renewing the integrity MAC, adding and removing safe
// contents, packing a safe contents' bags as a data or an encrypted-data
// content and unpacking them again, the lookups by friendly name, the
// iterators, and the module's start and stop.
#include "pki/pkcs12/pkcs12.h"

#include <cstdio>
#include <cstring>

#include "crypto_thunks.h"
#include "pki/base/counted_start.h"
#include "pki/base/error_stack.h"
#include "pki/base/private_file.h"
#include "pki/base/trace.h"
#include "pki/cert/cert.h"
#include "pki/certdb/certdb.h"
#include "pki/crl/crl.h"
#include "pki/crypto/crypto_module.h"

namespace {

using zrpki::kModPkcs12;
using zrpki::p12Fail;

OPENSSL_STACK* plain(void* stack) { return static_cast<OPENSSL_STACK*>(stack); }

void freeSafeBag(void* bag) { mvopenssl_PKCS12_SAFEBAG_free(static_cast<PKCS12_SAFEBAG*>(bag)); }
void freePkcs7(void* message) { mvopenssl_PKCS7_free(static_cast<PKCS7*>(message)); }

void freeSafes(STACK_OF(PKCS7) * safes) {
  if (safes != nullptr) mvopenssl_OPENSSL_sk_pop_free(plain(safes), freePkcs7);
}

bool nullP12(int version, Zrpki_Pkcs12* p12) {
  if (p12 != nullptr) return false;
  p12Fail(version, zrpki::kErrParameter, "NULL pkcs12 object");
  return true;
}

bool nullContent(int version, Zrpki_Pkcs12Content* content) {
  if (content != nullptr) return false;
  p12Fail(version, zrpki::kErrParameter, "NULL content object");
  return true;
}

bool nullName(int version, const char* name) {
  if (name != nullptr) return false;
  p12Fail(version, zrpki::kErrParameter, "NULL friendly name");
  return true;
}

// ---- The bag array ----------------------------------------------------------

// Bags order by their encodings, compared over the shorter of the two.
int compareBags(int version, void* item, void* key, int* result) {
  unsigned char* left = nullptr;
  unsigned char* right = nullptr;
  const int leftLength = zrpki_p12_bag_der(version, static_cast<Zrpki_Pkcs12Bag*>(item), &left);
  const int rightLength = zrpki_p12_bag_der(version, static_cast<Zrpki_Pkcs12Bag*>(key), &right);
  int status = -1;
  if (leftLength >= 0 && rightLength >= 0) {
    const int common = leftLength < rightLength ? leftLength : rightLength;
    *result = common > 0 ? std::memcmp(left, right, common) : 0;
    status = 0;
  }
  zrpki::freeSecret(version, left, leftLength > 0 ? leftLength : 0);
  zrpki::freeSecret(version, right, rightLength > 0 ? rightLength : 0);
  return status;
}

void addBagReference(int version, void* bag) {
  zrpkiex_p12_bag_addref(version, static_cast<Zrpki_Pkcs12Bag*>(bag));
}
void dropBagReference(int version, void* bag) {
  zrpkiex_p12_bag_release(version, static_cast<Zrpki_Pkcs12Bag*>(bag));
}

int createBagArray(int version, Zrpki_Array** bags) {
  if (zrpki_array_create(version, 1, compareBags, compareBags, addBagReference, dropBagReference,
                         bags) != 0) {
    return p12Fail(version, zrpki::kErrMemory, "Allocating array of SafeBags");
  }
  return 0;
}

int bagCount(int version, Zrpki_Pkcs12Content* content) {
  return content->bags == nullptr ? 0 : content->bags->ops->count(version, content->bags);
}

// The bag at `index` with a reference of its own, or null.
Zrpki_Pkcs12Bag* bagAt(int version, Zrpki_Pkcs12Content* content, int index) {
  void* item = nullptr;
  if (content->bags->ops->get(version, content->bags, index, &item) != 0) return nullptr;
  return static_cast<Zrpki_Pkcs12Bag*>(item);
}

// ---- Packing ----------------------------------------------------------------

// The safe contents as a PKCS7 (a new one): encrypted-data under its
// password, data without; without bags the form it was read in.
int pack(int version, Zrpki_Pkcs12Content* content, PKCS7** packed) {
  *packed = nullptr;
  if (content == nullptr) return p12Fail(version, zrpki::kErrParameter, "NULL content");
  if (content->bags == nullptr && content->packed == nullptr)
    return p12Fail(version, zrpki::kErrParameter, "Nothing to convert to PKCS7");
  if (bagCount(version, content) == 0 && content->packed != nullptr) {
    *packed = mvopenssl_PKCS7_dup(content->packed);
    return *packed == nullptr ? p12Fail(version, zrpki::kErrMemory, "Copying PKCS7") : 0;
  }
  STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
  if (zrpki_p12_content_safebags(version, content, &bags) != 0) return -1;
  if (content->password != nullptr) {
    *packed = mvopenssl_PKCS12_pack_p7encdata(NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                              content->password, content->passwordLength, nullptr,
                                              0, zrpki::kP12Iterations, bags);
  } else {
    *packed = mvopenssl_PKCS12_pack_p7data(bags);
  }
  zrpki_p12_safebags_free(bags);
  if (*packed == nullptr) {
    mvopenssl_ERR_clear_error();
    return p12Fail(version, zrpki::kP12Pack,
                   content->password != nullptr ? "Packing SafeContent into an encrypted PKCS7"
                                                : "Packing SafeContent into a PKCS7");
  }
  return 0;
}

// A PKCS7's encoding in a new buffer: the length, or -1.
int pkcs7Der(int version, const PKCS7* message, unsigned char** der) {
  *der = nullptr;
  const int length = mvopenssl_i2d_PKCS7(message, nullptr);
  if (length <= 0) return -1;
  auto* buffer = static_cast<unsigned char*>(zrpki_mem_alloc(version, length));
  if (buffer == nullptr) return -1;
  unsigned char* cursor = buffer;
  if (mvopenssl_i2d_PKCS7(message, &cursor) != length) {
    zrpki_mem_free(version, buffer);
    return -1;
  }
  *der = buffer;
  return length;
}

// Records `message`'s encoding as the one the safe contents was stored as.
void seal(int version, Zrpki_Pkcs12Content* content, const PKCS7* message) {
  unsigned char* der = nullptr;
  const int length = pkcs7Der(version, message, &der);
  if (length < 0) return;
  zrpki_mem_free(version, content->sealed);
  content->sealed = der;
  content->sealedLength = length;
}

// ---- The PKCS#12 structure --------------------------------------------------

// A new PKCS12 over `safes`, MAC set under the object's password, replaces
// the object's one; on failure the object stays as it was.
int rebuild(int version, Zrpki_Pkcs12* object, STACK_OF(PKCS7) * safes) {
  PKCS12* made = mvopenssl_PKCS12_init(NID_pkcs7_data);
  if (made == nullptr) return p12Fail(version, zrpki::kErrMemory, "Creating a PKCS12 structure");
  if (mvopenssl_PKCS12_pack_authsafes(made, safes) != 1) {
    mvopenssl_PKCS12_free(made);
    mvopenssl_ERR_clear_error();
    return p12Fail(version, zrpki::kP12AuthSafe, "Repacking the AuthenticatedSafe object");
  }
  if (zrpki::setP12Mac(made, object->password) != 0) {
    mvopenssl_PKCS12_free(made);
    mvopenssl_ERR_clear_error();
    return p12Fail(version, zrpki::kP12Mac, "Setting integrity password");
  }
  mvopenssl_PKCS12_free(object->p12);
  object->p12 = made;
  return 0;
}

// The authenticated safe's list, a new empty one when it has none.
STACK_OF(PKCS7) * safesOf(const PKCS12* p12) {
  auto* safes = mvopenssl_PKCS12_unpack_authsafes(p12);
  if (safes != nullptr) return safes;
  mvopenssl_ERR_clear_error();
  return reinterpret_cast<STACK_OF(PKCS7)*>(mvopenssl_OPENSSL_sk_new_null());
}

PKCS12* decodeP12(const unsigned char* der, long length) {
  const unsigned char* cursor = der;
  PKCS12* p12 = mvopenssl_d2i_PKCS12(nullptr, &cursor, length);
  if (p12 == nullptr) mvopenssl_ERR_clear_error();
  return p12;
}

// An object over `p12`, which it takes over (freed on failure).
int adoptP12(int version, PKCS12* p12, const char* password, Zrpki_Pkcs12** object) {
  auto* made = static_cast<Zrpki_Pkcs12*>(zrpki_mem_alloc(version, sizeof(Zrpki_Pkcs12)));
  if (made == nullptr) {
    mvopenssl_PKCS12_free(p12);
    return p12Fail(version, zrpki::kErrMemory, "allocating Zrpki_Pkcs12");
  }
  made->references = 1;
  made->p12 = p12;
  made->password = nullptr;
  if (password != nullptr) {
    made->password = zrpki::copySecret(version, password, static_cast<int>(std::strlen(password)));
    if (made->password == nullptr) {
      zrpkiex_p12_release(version, made);
      return p12Fail(version, zrpki::kErrMemory, "Setting password");
    }
  }
  *object = made;
  return 0;
}

void freePassword(int version, char*& password) {
  if (password != nullptr) zrpki::freeSecret(version, password, std::strlen(password) + 1);
  password = nullptr;
}

// ---- Lookups ----------------------------------------------------------------

constexpr int kAnyBag = -1;

// From `*index` on, the next bag of `type` (kAnyBag: any) named `name`
// (unnamed bags are skipped): 1 with the bag (a reference of its own) and
// `*index` past it, 0 when there is none.
int findNamed(int version, Zrpki_Pkcs12Content* content, const char* name, int type, int* index,
              Zrpki_Pkcs12Bag** found) {
  *found = nullptr;
  const int count = bagCount(version, content);
  while (*index < count) {
    Zrpki_Pkcs12Bag* bag = bagAt(version, content, (*index)++);
    if (bag == nullptr) return -1;
    char* bagName = nullptr;
    if ((type == kAnyBag || zrpki::bagTypeOf(bag->safeBag) == type) &&
        zrpkiex_p12_bag_get_fn(version, bag, &bagName) == 0 && std::strcmp(bagName, name) == 0) {
      zrpki_mem_free(version, bagName);
      *found = bag;
      return 1;
    }
    zrpki_mem_free(version, bagName);
    zrpkiex_p12_bag_release(version, bag);
  }
  return 0;
}

// The first bag of `type` named `name`, or -1 with `missing` (a format
// taking the name; null: no entry of its own).
int findFirst(int version, Zrpki_Pkcs12Content* content, const char* name, int type,
              const char* missing, Zrpki_Pkcs12Bag** found) {
  int index = 0;
  const int result = findNamed(version, content, name, type, &index, found);
  if (result == 1) return 0;
  if (result == 0 && missing != nullptr)
    ZRPKI_PUSHF(version, kModPkcs12, zrpki::kP12NotFound, missing, name);
  return -1;
}

// The lookups' arguments: a safe contents, a name and an out variable.
bool badLookup(int version, Zrpki_Pkcs12Content* content, const char* name, const void* out,
               const char* nullOut) {
  if (nullContent(version, content) || nullName(version, name)) return true;
  if (out != nullptr) return false;
  p12Fail(version, zrpki::kErrParameter, nullOut);
  return true;
}

// What `convert` makes of the first bag of `type` named `name`.
template <typename Convert>
int convertFirst(int version, Zrpki_Pkcs12Content* content, const char* name, int type,
                 const char* missing, Convert convert) {
  Zrpki_Pkcs12Bag* found = nullptr;
  if (findFirst(version, content, name, type, missing, &found) != 0) return -1;
  const int result = convert(found);
  zrpkiex_p12_bag_release(version, found);
  return result;
}

// Creates a bag, names it when a name is given and adds it.
template <typename Create>
int addNew(int version, Zrpki_Pkcs12Content* content, const char* name, Create create) {
  Zrpki_Pkcs12Bag* bag = nullptr;
  if (create(&bag) != 0) return -1;
  const int result = (name == nullptr || zrpkiex_p12_bag_set_fn(version, bag, name) == 0) &&
                             zrpkiex_p12_content_add_bag(version, content, bag) == 0
                         ? 0
                         : -1;
  zrpkiex_p12_bag_release(version, bag);
  return result;
}

// Removes the held bag whose encoding equals `bag`'s: 1, 0 when none, -1.
int removeEqual(int version, Zrpki_Pkcs12Content* content, Zrpki_Pkcs12Bag* bag) {
  if (content->bags == nullptr) return 0;
  void* removed = nullptr;
  const int result = content->bags->ops->remove(version, content->bags, bag, &removed);
  if (result == 1) dropBagReference(version, removed);
  return result;
}

// ---- Module stages ----------------------------------------------------------

// Certificates, the certificate database, crypto and CRLs (PEM has no
// start of its own).
const zrpki::ModuleStart kNeeds[] = {{zrpki_libcert_init, zrpki_libcert_cleanup},
                                     {zrpki_libcertdb_init, zrpki_libcertdb_cleanup},
                                     {zrpki_libcrypto_init, zrpki_libcrypto_cleanup},
                                     {zrpki_libcrl_init, zrpki_libcrl_cleanup}};
zrpki::CountedStart g_module{kNeeds, 4, 0};

}  // namespace

namespace zrpki {

int setP12Mac(PKCS12* p12, const char* password) {
  const int length = password == nullptr ? 0 : static_cast<int>(std::strlen(password));
  return mvopenssl_PKCS12_set_mac(p12, password, length, nullptr, 0, kP12Iterations,
                                  mvopenssl_EVP_sha1()) == 1
             ? 0
             : -1;
}

}  // namespace zrpki

extern "C" {

// ---- Module -----------------------------------------------------------------

int zrpki_libpkcs12_init(int version, int fips_mode, const char* lib_dir) {
  return g_module.start(version, fips_mode, lib_dir);
}

int zrpki_libpkcs12_cleanup(int version) {
  g_module.stop(version);
  return 0;
}

// ---- Internal services ------------------------------------------------------

void zrpki_p12_safebags_free(STACK_OF(PKCS12_SAFEBAG) * stack) {
  if (stack != nullptr) mvopenssl_OPENSSL_sk_pop_free(plain(stack), freeSafeBag);
}

int zrpki_p12_content_safebags(int version, Zrpki_Pkcs12Content* content,
                               STACK_OF(PKCS12_SAFEBAG) * *stack) {
  *stack = nullptr;
  OPENSSL_STACK* made = mvopenssl_OPENSSL_sk_new_null();
  if (made == nullptr) return p12Fail(version, zrpki::kErrMemory, "Allocating stack");
  const int count = bagCount(version, content);
  for (int i = 0; i < count; ++i) {
    Zrpki_Pkcs12Bag* bag = bagAt(version, content, i);
    Zrpki_Pkcs12Bag* copy = nullptr;
    const bool pushed = bag != nullptr &&
                        zrpki_p12_bag_from_safebag(version, bag->safeBag, &copy) == 0 &&
                        mvopenssl_OPENSSL_sk_push(made, copy->safeBag) > 0;
    zrpkiex_p12_bag_release(version, bag);
    if (pushed) {
      // The stack took the SafeBag over.
      zrpki_mem_free(version, copy);
      continue;
    }
    zrpkiex_p12_bag_release(version, copy);
    zrpki_p12_safebags_free(reinterpret_cast<STACK_OF(PKCS12_SAFEBAG)*>(made));
    return p12Fail(version, zrpki::kP12BagIterator, "Unable to create bag iterator");
  }
  *stack = reinterpret_cast<STACK_OF(PKCS12_SAFEBAG)*>(made);
  return 0;
}

int zrpki_p12_content_new(int version, int withArray, Zrpki_Pkcs12Content** content) {
  *content = nullptr;
  auto* made =
      static_cast<Zrpki_Pkcs12Content*>(zrpki_mem_alloc(version, sizeof(Zrpki_Pkcs12Content)));
  if (made == nullptr)
    return p12Fail(version, zrpki::kErrMemory, "Allocating Zrpki_Pkcs12Content object");
  std::memset(made, 0, sizeof *made);
  made->references = 1;
  if (withArray != 0 && createBagArray(version, &made->bags) != 0) {
    zrpki_mem_free(version, made);
    return -1;
  }
  *content = made;
  return 0;
}

int zrpki_p12_from_pkcs12(int version, PKCS12* p12, const char* password, Zrpki_Pkcs12** object) {
  *object = nullptr;
  unsigned char* der = nullptr;
  const int length = p12 == nullptr ? -1 : mvopenssl_i2d_PKCS12(p12, &der);
  PKCS12* copy = length > 0 ? decodeP12(der, length) : nullptr;
  if (der != nullptr) {
    mvopenssl_OPENSSL_cleanse(der, static_cast<size_t>(length));
    mvopenssl_CRYPTO_free(der, __FILE_NAME__, __LINE__);
  }
  if (copy == nullptr) {
    mvopenssl_ERR_clear_error();
    return p12Fail(version, zrpki::kErrUnderlying, "Copying PKCS12");
  }
  return adoptP12(version, copy, password, object);
}

// ---- PKCS#12 objects --------------------------------------------------------

int zrpkiex_create_p12(int version, const char* password, Zrpki_Pkcs12** p12) {
  zrpki::Trace trace("zrpkiex_create_p12", kModPkcs12, version, zrpki::Secret{password}, p12);
  if (p12 == nullptr) return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL p12"));
  *p12 = nullptr;
  PKCS12* made = mvopenssl_PKCS12_init(NID_pkcs7_data);
  if (made == nullptr)
    return trace.ret(p12Fail(version, zrpki::kErrMemory, "Creating a PKCS12 structure"));
  Zrpki_Pkcs12* object = nullptr;
  if (adoptP12(version, made, password, &object) != 0) return trace.ret(-1);
  // An empty list, so that readers find a well-formed authenticated safe.
  STACK_OF(PKCS7)* safes = reinterpret_cast<STACK_OF(PKCS7)*>(mvopenssl_OPENSSL_sk_new_null());
  const int result = safes == nullptr ? p12Fail(version, zrpki::kP12AuthSafe,
                                                "Creating a new AuthenticatedSafe object.")
                                      : rebuild(version, object, safes);
  freeSafes(safes);
  if (result != 0) {
    zrpkiex_p12_release(version, object);
    return trace.ret(-1);
  }
  *p12 = object;
  return trace.ret(0);
}

int zrpkiex_buf_to_p12(int version, const unsigned char* der, int length, Zrpki_Pkcs12** p12) {
  zrpki::Trace trace("zrpkiex_buf_to_p12", kModPkcs12, version, der, length, p12);
  if (der == nullptr)
    return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL PKCS#12 buffer"));
  if (p12 == nullptr) return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL p12"));
  *p12 = nullptr;
  PKCS12* decoded = length > 0 ? decodeP12(der, length) : nullptr;
  if (decoded == nullptr)
    return trace.ret(p12Fail(version, zrpki::kErrUnderlying, "parsing PKCS#12 data"));
  return trace.ret(adoptP12(version, decoded, nullptr, p12));
}

int zrpkiex_file_to_p12(int version, const char* path, Zrpki_Pkcs12** p12) {
  zrpki::Trace trace("zrpkiex_file_to_p12", kModPkcs12, version, zrpki::Path{path}, p12);
  if (path == nullptr)
    return trace.ret(p12Fail(version, zrpki::kErrUnderlying, "no filename specified"));
  if (p12 == nullptr) return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL p12"));
  *p12 = nullptr;
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    ZRPKI_PUSHF(version, kModPkcs12, zrpki::kErrFile, "opening %s", path);
    return trace.ret(-1);
  }
  unsigned char* data = nullptr;
  size_t length = 0;
  size_t capacity = 0;
  bool failed = false;
  for (;;) {
    if (length == capacity) {
      const size_t grown = capacity == 0 ? 16384 : capacity * 2;
      auto* bigger = grown > 0x7fffffff
                         ? nullptr
                         : static_cast<unsigned char*>(zrpki_mem_realloc(version, data, grown));
      if (bigger == nullptr) {
        failed = true;
        break;
      }
      data = bigger;
      capacity = grown;
    }
    const size_t got = std::fread(data + length, 1, capacity - length, file);
    length += got;
    if (got == 0) {
      failed = std::ferror(file) != 0;
      break;
    }
  }
  std::fclose(file);
  PKCS12* decoded = failed || length == 0 ? nullptr : decodeP12(data, static_cast<long>(length));
  zrpki::freeSecret(version, data, capacity);
  if (decoded == nullptr) {
    ZRPKI_PUSHF(version, kModPkcs12, zrpki::kErrUnderlying, "parsing PKCS#12 file: %s", path);
    return trace.ret(-1);
  }
  return trace.ret(adoptP12(version, decoded, nullptr, p12));
}

int zrpkiex_p12_to_buf(int version, Zrpki_Pkcs12* p12, unsigned char** buffer, int* length) {
  zrpki::Trace trace("zrpkiex_p12_to_buf", kModPkcs12, version, p12, buffer, length);
  if (nullP12(version, p12)) return trace.ret(-1);
  if (buffer == nullptr || length == nullptr)
    return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL buffer"));
  if (*buffer != nullptr)
    return trace.ret(p12Fail(version, zrpki::kErrParameter, "Cannot add to an existing buffer"));
  const int size = p12->p12 == nullptr ? -1 : mvopenssl_i2d_PKCS12(p12->p12, nullptr);
  if (size <= 0) {
    mvopenssl_ERR_clear_error();
    return trace.ret(p12Fail(version, zrpki::kErrUnderlying, "writing PKCS#12 buffer"));
  }
  auto* made = static_cast<unsigned char*>(zrpki_mem_alloc(version, size + 1));
  if (made == nullptr) return trace.ret(-1);
  unsigned char* cursor = made;
  if (mvopenssl_i2d_PKCS12(p12->p12, &cursor) != size) {
    zrpki_mem_free(version, made);
    return trace.ret(p12Fail(version, zrpki::kErrUnderlying, "writing PKCS#12 buffer"));
  }
  made[size] = '\0';
  *buffer = made;
  *length = size;
  return trace.ret(0);
}

int zrpkiex_p12_to_file(int version, Zrpki_Pkcs12* p12, const char* path) {
  zrpki::Trace trace("zrpkiex_p12_to_file", kModPkcs12, version, p12, zrpki::Path{path});
  if (nullP12(version, p12)) return trace.ret(-1);
  if (path == nullptr) return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL filename"));
  unsigned char* der = nullptr;
  const int length = p12->p12 == nullptr ? -1 : mvopenssl_i2d_PKCS12(p12->p12, &der);
  if (length <= 0) {
    mvopenssl_ERR_clear_error();
    ZRPKI_PUSHF(version, kModPkcs12, zrpki::kErrUnderlying, "writing PKCS#12 file: %s", path);
    return trace.ret(-1);
  }
  // Mode 0600, written beside and renamed into place: the file holds keys.
  const int written = zrpki::writePrivateFile(path, der, static_cast<size_t>(length));
  mvopenssl_OPENSSL_cleanse(der, static_cast<size_t>(length));
  mvopenssl_CRYPTO_free(der, __FILE_NAME__, __LINE__);
  if (written == -1) {
    ZRPKI_PUSHF(version, kModPkcs12, zrpki::kErrFile, "opening output file: %s", path);
    return trace.ret(-1);
  }
  if (written != 0) {
    ZRPKI_PUSHF(version, kModPkcs12, zrpki::kErrUnderlying, "writing PKCS#12 file: %s", path);
    return trace.ret(-1);
  }
  return trace.ret(0);
}

int zrpkiex_p12_verify(int version, Zrpki_Pkcs12* p12, const char* password) {
  zrpki::Trace trace("zrpkiex_p12_verify", kModPkcs12, version, p12, zrpki::Secret{password});
  if (nullP12(version, p12)) return trace.ret(-1);
  if (p12->p12 == nullptr)
    return trace.ret(p12Fail(version, zrpki::kErrParameter, "The PKCS12 does not exist"));
  const char* verified = nullptr;
  bool holds = false;
  if (password == nullptr || password[0] == '\0') {
    holds = mvopenssl_PKCS12_verify_mac(p12->p12, nullptr, 0) == 1;
    if (!holds) {
      holds = mvopenssl_PKCS12_verify_mac(p12->p12, "", 0) == 1;
      verified = "";
    }
  } else {
    holds = mvopenssl_PKCS12_verify_mac(p12->p12, password,
                                        static_cast<int>(std::strlen(password))) == 1;
    verified = password;
  }
  mvopenssl_ERR_clear_error();
  if (!holds) return trace.ret(p12Fail(version, zrpki::kP12Password, "Password does not verify"));
  char* copy = nullptr;
  if (verified != nullptr) {
    copy = zrpki::copySecret(version, verified, static_cast<int>(std::strlen(verified)));
    if (copy == nullptr) return trace.ret(p12Fail(version, zrpki::kErrMemory, "Setting password"));
  }
  freePassword(version, p12->password);
  p12->password = copy;
  return trace.ret(0);
}

int zrpkiex_p12_add_content(int version, Zrpki_Pkcs12* p12, Zrpki_Pkcs12Content* content) {
  zrpki::Trace trace("zrpkiex_p12_add_content", kModPkcs12, version, p12, content);
  if (nullP12(version, p12)) return trace.ret(-1);
  if (p12->p12 == nullptr)
    return trace.ret(p12Fail(version, zrpki::kErrParameter, "Invalid pkcs12 object"));
  if (content == nullptr)
    return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL SafeContent object"));
  STACK_OF(PKCS7)* safes = safesOf(p12->p12);
  if (safes == nullptr) {
    return trace.ret(
        p12Fail(version, zrpki::kP12AuthSafe, "Creating a new AuthenticatedSafe object."));
  }
  PKCS7* packed = nullptr;
  int result = pack(version, content, &packed);
  if (result == 0 && mvopenssl_OPENSSL_sk_push(plain(safes), packed) <= 0) {
    mvopenssl_PKCS7_free(packed);
    result = p12Fail(version, zrpki::kErrMemory, "Allocating stack");
  } else if (result == 0) {
    seal(version, content, packed);
    result = rebuild(version, p12, safes);
  }
  freeSafes(safes);
  return trace.ret(result);
}

int zrpkiex_p12_remove_content(int version, Zrpki_Pkcs12* p12, Zrpki_Pkcs12Content* content) {
  zrpki::Trace trace("zrpkiex_p12_remove_content", kModPkcs12, version, p12, content);
  if (nullP12(version, p12) || nullContent(version, content)) return trace.ret(-1);
  if (p12->p12 == nullptr)
    return trace.ret(p12Fail(version, zrpki::kErrParameter, "Invalid pkcs12 object"));
  // The encoding it was stored with, else its packing now (the same for a
  // plain safe contents).
  unsigned char* wanted = nullptr;
  int wantedLength = content->sealedLength;
  if (content->sealed == nullptr) {
    PKCS7* packed = nullptr;
    if (pack(version, content, &packed) != 0) return trace.ret(-1);
    wantedLength = pkcs7Der(version, packed, &wanted);
    mvopenssl_PKCS7_free(packed);
    if (wantedLength < 0) return trace.ret(p12Fail(version, zrpki::kErrMemory, "Encoding PKCS7"));
  }
  const unsigned char* target = content->sealed != nullptr ? content->sealed : wanted;
  STACK_OF(PKCS7)* safes = mvopenssl_PKCS12_unpack_authsafes(p12->p12);
  mvopenssl_ERR_clear_error();
  int result = 0;
  const int count = safes == nullptr ? 0 : mvopenssl_OPENSSL_sk_num(plain(safes));
  for (int i = 0; i < count; ++i) {
    unsigned char* der = nullptr;
    const int length = pkcs7Der(
        version, static_cast<const PKCS7*>(mvopenssl_OPENSSL_sk_value(plain(safes), i)), &der);
    const bool equal = length == wantedLength && std::memcmp(der, target, length) == 0;
    zrpki_mem_free(version, der);
    if (equal) {
      freePkcs7(mvopenssl_OPENSSL_sk_delete(plain(safes), i));
      result = rebuild(version, p12, safes);
      break;
    }
  }
  freeSafes(safes);
  zrpki_mem_free(version, wanted);
  return trace.ret(result);
}

void zrpkiex_p12_addref(int version, Zrpki_Pkcs12* p12) {
  zrpki::Trace trace("zrpkiex_p12_addref", kModPkcs12, version, p12);
  if (p12 != nullptr) zrpkiex_atomic_inc(version, &p12->references);
  trace.retVoid();
}

void zrpkiex_p12_release(int version, Zrpki_Pkcs12* p12) {
  zrpki::Trace trace("zrpkiex_p12_release", kModPkcs12, version, p12);
  if (p12 != nullptr && zrpkiex_atomic_dec(version, &p12->references) <= 0) {
    mvopenssl_PKCS12_free(p12->p12);
    freePassword(version, p12->password);
    zrpki_mem_free(version, p12);
  }
  trace.retVoid();
}

// ---- Safe contents ----------------------------------------------------------

int zrpkiex_create_p12_content(int version, const char* password, int length,
                               Zrpki_Pkcs12Content** content) {
  zrpki::Trace trace("zrpkiex_create_p12_content", kModPkcs12, version, zrpki::Secret{password},
                     length, content);
  if (content == nullptr)
    return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL p12content"));
  *content = nullptr;
  if (password != nullptr && length < 0)
    return trace.ret(p12Fail(version, zrpki::kErrParameter, "Invalid password length"));
  Zrpki_Pkcs12Content* made = nullptr;
  if (zrpki_p12_content_new(version, 1, &made) != 0) return trace.ret(-1);
  if (password != nullptr) {
    made->password = zrpki::copySecret(version, password, length);
    made->passwordLength = length;
    if (made->password == nullptr) {
      zrpkiex_p12_content_release(version, made);
      return trace.ret(p12Fail(version, zrpki::kErrMemory, "Assigning password"));
    }
  }
  *content = made;
  return trace.ret(0);
}

int zrpkiex_p12_content_set_pwd(int version, Zrpki_Pkcs12Content* content, const char* password,
                                int length) {
  zrpki::Trace trace("zrpkiex_p12_content_set_pwd", kModPkcs12, version, content,
                     zrpki::Secret{password}, length);
  if (nullContent(version, content)) return trace.ret(-1);
  if (password != nullptr && length < 0)
    return trace.ret(p12Fail(version, zrpki::kErrParameter, "Invalid password length"));
  char* copy = nullptr;
  if (password != nullptr) {
    copy = zrpki::copySecret(version, password, length);
    if (copy == nullptr)
      return trace.ret(p12Fail(version, zrpki::kErrMemory, "Allocating password"));
  }
  zrpki::freeSecret(version, content->password,
                    content->password == nullptr ? 0 : content->passwordLength + 1);
  content->password = copy;
  content->passwordLength = copy == nullptr ? 0 : length;
  return trace.ret(0);
}

int zrpkiex_p12_content_unpack(int version, Zrpki_Pkcs12Content* content, const char* password,
                               int length) {
  zrpki::Trace trace("zrpkiex_p12_content_unpack", kModPkcs12, version, content,
                     zrpki::Secret{password}, length);
  if (nullContent(version, content)) return trace.ret(-1);
  if (content->packed == nullptr)
    return trace.ret(p12Fail(version, zrpki::kP12Unpack, "Nothing in the content to unpack"));
  if (bagCount(version, content) > 0) {
    return trace.ret(
        p12Fail(version, zrpki::kP12Unpack, "The content may have already been unpacked"));
  }
  if (password != nullptr && length < 0)
    return trace.ret(p12Fail(version, zrpki::kErrParameter, "Invalid password length"));
  STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
  switch (mvopenssl_OBJ_obj2nid(content->packed->type)) {
    case NID_pkcs7_encrypted:
      bags = mvopenssl_PKCS12_unpack_p7encdata(content->packed, password,
                                               password == nullptr ? 0 : length);
      if (bags == nullptr && password != nullptr && length == 0)
        bags = mvopenssl_PKCS12_unpack_p7encdata(content->packed, nullptr, -1);
      mvopenssl_ERR_clear_error();
      if (bags == nullptr)
        return trace.ret(p12Fail(version, zrpki::kP12Pack, "Unpacking an encrypted pkcs7"));
      break;
    case NID_pkcs7_data:
      bags = mvopenssl_PKCS12_unpack_p7data(content->packed);
      mvopenssl_ERR_clear_error();
      if (bags == nullptr)
        return trace.ret(p12Fail(version, zrpki::kP12Pack, "Unpacking a data pkcs7"));
      break;
    default:
      return trace.ret(p12Fail(version, zrpki::kP12ContentType,
                               "The PKCS7 is neither of encrypted nor data type"));
  }
  int result = content->bags == nullptr ? createBagArray(version, &content->bags) : 0;
  const int count = mvopenssl_OPENSSL_sk_num(plain(bags));
  for (int i = 0; result == 0 && i < count; ++i) {
    const auto* safeBag =
        static_cast<const PKCS12_SAFEBAG*>(mvopenssl_OPENSSL_sk_value(plain(bags), i));
    Zrpki_Pkcs12Bag* bag = nullptr;
    if (safeBag == nullptr) {
      result = p12Fail(version, zrpki::kP12BagContent, "Cannot get bag from stack");
    } else if (zrpki_p12_bag_from_safebag(version, safeBag, &bag) != 0 ||
               zrpkiex_p12_content_add_bag(version, content, bag) != 0) {
      result = -1;
    }
    zrpkiex_p12_bag_release(version, bag);
  }
  zrpki_p12_safebags_free(bags);
  if (result != 0) return trace.ret(-1);
  // Packed again, it is encrypted under the same password.
  return trace.ret(zrpkiex_p12_content_set_pwd(version, content, password, length));
}

int zrpkiex_p12_content_add_bag(int version, Zrpki_Pkcs12Content* content, Zrpki_Pkcs12Bag* bag) {
  zrpki::Trace trace("zrpkiex_p12_content_add_bag", kModPkcs12, version, content, bag);
  if (nullContent(version, content)) return trace.ret(-1);
  if (bag == nullptr || bag->safeBag == nullptr)
    return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL bag object"));
  if ((content->bags == nullptr && createBagArray(version, &content->bags) != 0) ||
      content->bags->ops->add(version, content->bags, bag) != 0) {
    return trace.ret(p12Fail(version, zrpki::kP12AddBag, "Adding bag"));
  }
  return trace.ret(0);
}

int zrpkiex_p12_content_add_cert(int version, Zrpki_Pkcs12Content* content, Zrpki_Cert* cert,
                                 const char* name) {
  zrpki::Trace trace("zrpkiex_p12_content_add_cert", kModPkcs12, version, content, cert,
                     zrpki::Text{name});
  if (nullContent(version, content)) return trace.ret(-1);
  if (cert == nullptr) return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL certificate"));
  return trace.ret(addNew(version, content, name, [&](Zrpki_Pkcs12Bag** bag) {
    return zrpkiex_create_p12_cert_bag(version, cert, bag);
  }));
}

int zrpkiex_p12_content_add_certdb(int version, Zrpki_Pkcs12Content* content, Zrpki_CertDB* db,
                                   const char* name) {
  zrpki::Trace trace("zrpkiex_p12_content_add_certdb", kModPkcs12, version, content, db,
                     zrpki::Text{name});
  if (nullContent(version, content)) return trace.ret(-1);
  if (db == nullptr)
    return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL certificate database"));
  Zrpki_Iterator* items = nullptr;
  if (zrpkiex_certdb_items(version, db, &items) != 0) return trace.ret(-1);
  int result = 0;
  Zrpki_Cert* cert = nullptr;
  int next = 0;
  while (result == 0 && (next = zrpkiex_cert_iter_next(version, items, &cert)) == 1) {
    result = addNew(version, content, name, [&](Zrpki_Pkcs12Bag** bag) {
      return zrpkiex_create_p12_cert_bag(version, cert, bag);
    });
    zrpkiex_cert_release(version, cert);
  }
  zrpkiex_cert_iter_release(version, items);
  return trace.ret(result == 0 && next == 0 ? 0 : -1);
}

int zrpkiex_p12_content_add_key(int version, Zrpki_Pkcs12Content* content, Zrpki_Key* key,
                                const char* password, const char* name) {
  zrpki::Trace trace("zrpkiex_p12_content_add_key", kModPkcs12, version, content, key,
                     zrpki::Secret{password}, zrpki::Text{name});
  if (nullContent(version, content)) return trace.ret(-1);
  if (key == nullptr) return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL key"));
  return trace.ret(addNew(version, content, name, [&](Zrpki_Pkcs12Bag** bag) {
    return zrpkiex_create_p12_key_bag(version, key, password, bag);
  }));
}

int zrpkiex_p12_content_add_crl(int version, Zrpki_Pkcs12Content* content, Zrpki_Crl* crl,
                                const char* name) {
  zrpki::Trace trace("zrpkiex_p12_content_add_crl", kModPkcs12, version, content, crl,
                     zrpki::Text{name});
  if (nullContent(version, content)) return trace.ret(-1);
  if (crl == nullptr) return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL CRL"));
  return trace.ret(addNew(version, content, name, [&](Zrpki_Pkcs12Bag** bag) {
    return zrpkiex_create_p12_crl_bag(version, crl, bag);
  }));
}

int zrpkiex_p12_content_add_secret(int version, Zrpki_Pkcs12Content* content,
                                   const unsigned char* secret, int length, const char* oid,
                                   const char* short_name, const char* long_name,
                                   const char* name) {
  zrpki::Trace trace("zrpkiex_p12_content_add_secret", kModPkcs12, version, content,
                     zrpki::Secret{secret}, length, zrpki::Text{oid}, zrpki::Text{short_name},
                     zrpki::Text{long_name}, zrpki::Text{name});
  if (nullContent(version, content)) return trace.ret(-1);
  if (secret == nullptr) return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL secret"));
  return trace.ret(addNew(version, content, name, [&](Zrpki_Pkcs12Bag** bag) {
    return zrpkiex_create_p12_secret_bag(version, secret, length, oid, short_name, long_name, bag);
  }));
}

int zrpkiex_p12_cont_contains_bag(int version, Zrpki_Pkcs12Content* content, Zrpki_Pkcs12Bag* bag) {
  zrpki::Trace trace("zrpkiex_p12_cont_contains_bag", kModPkcs12, version, content, bag);
  if (nullContent(version, content)) return trace.ret(-1);
  if (bag == nullptr || bag->safeBag == nullptr)
    return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL bag object"));
  const int count = bagCount(version, content);
  for (int i = 0; i < count; ++i) {
    Zrpki_Pkcs12Bag* held = bagAt(version, content, i);
    int order = 1;
    const int compared = held == nullptr ? -1 : compareBags(version, held, bag, &order);
    zrpkiex_p12_bag_release(version, held);
    if (compared != 0) return trace.ret(-1);
    if (order == 0) return trace.ret(1);
  }
  return trace.ret(0);
}

int zrpkiex_p12_cont_contains_name(int version, Zrpki_Pkcs12Content* content, const char* name) {
  zrpki::Trace trace("zrpkiex_p12_cont_contains_name", kModPkcs12, version, content,
                     zrpki::Text{name});
  if (nullContent(version, content) || nullName(version, name)) return trace.ret(-1);
  int index = 0;
  Zrpki_Pkcs12Bag* found = nullptr;
  const int result = findNamed(version, content, name, kAnyBag, &index, &found);
  zrpkiex_p12_bag_release(version, found);
  return trace.ret(result);
}

int zrpkiex_p12_cont_remove_bag(int version, Zrpki_Pkcs12Content* content, Zrpki_Pkcs12Bag* bag) {
  zrpki::Trace trace("zrpkiex_p12_cont_remove_bag", kModPkcs12, version, content, bag);
  if (nullContent(version, content)) return trace.ret(-1);
  if (bag == nullptr || bag->safeBag == nullptr)
    return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL bag object"));
  switch (removeEqual(version, content, bag)) {
    case 1:
      return trace.ret(0);
    case 0:
      return trace.ret(p12Fail(version, zrpki::kP12NotFound, "Cannot find bag"));
    default:
      return trace.ret(p12Fail(version, zrpki::kP12NotFound, "Error removing bag"));
  }
}

int zrpkiex_p12_cont_rm_bag_by_name(int version, Zrpki_Pkcs12Content* content, const char* name) {
  zrpki::Trace trace("zrpkiex_p12_cont_rm_bag_by_name", kModPkcs12, version, content,
                     zrpki::Text{name});
  if (nullContent(version, content) || nullName(version, name)) return trace.ret(-1);
  Zrpki_Pkcs12Bag* found = nullptr;
  if (findFirst(version, content, name, kAnyBag, nullptr, &found) != 0) return trace.ret(-1);
  const int result = zrpkiex_p12_cont_remove_bag(version, content, found);
  zrpkiex_p12_bag_release(version, found);
  return trace.ret(result);
}

int zrpkiex_p12_content_clear(int version, Zrpki_Pkcs12Content* content) {
  zrpki::Trace trace("zrpkiex_p12_content_clear", kModPkcs12, version, content);
  if (nullContent(version, content)) return trace.ret(-1);
  if (content->bags == nullptr) return trace.ret(0);
  return trace.ret(content->bags->ops->clear(version, content->bags) == 0 ? 0 : -1);
}

int zrpkiex_p12_content_get_bag(int version, Zrpki_Pkcs12Content* content, const char* name,
                                Zrpki_Pkcs12Bag** bag) {
  zrpki::Trace trace("zrpkiex_p12_content_get_bag", kModPkcs12, version, content, zrpki::Text{name},
                     bag);
  if (badLookup(version, content, name, bag, "NULL bag object")) return trace.ret(-1);
  return trace.ret(findFirst(version, content, name, kAnyBag, nullptr, bag));
}

int zrpkiex_p12_content_get_cert(int version, Zrpki_Pkcs12Content* content, const char* name,
                                 Zrpki_Cert** cert) {
  zrpki::Trace trace("zrpkiex_p12_content_get_cert", kModPkcs12, version, content,
                     zrpki::Text{name}, cert);
  if (badLookup(version, content, name, cert, "NULL certificate")) return trace.ret(-1);
  *cert = nullptr;
  return trace.ret(convertFirst(
      version, content, name, zrpki::kBagCert, "Cannot find a CertBag with friendly name %s",
      [&](Zrpki_Pkcs12Bag* bag) { return zrpkiex_p12_bag_get_cert(version, bag, cert); }));
}

int zrpkiex_p12_content_get_certdb(int version, Zrpki_Pkcs12Content* content, const char* name,
                                   Zrpki_CertDB** db) {
  zrpki::Trace trace("zrpkiex_p12_content_get_certdb", kModPkcs12, version, content,
                     zrpki::Text{name}, db);
  if (badLookup(version, content, name, db, "NULL certificate database")) return trace.ret(-1);
  *db = nullptr;
  Zrpki_CertDB* made = nullptr;
  if (zrpkiex_create_certdb(version, &made) != 0) return trace.ret(-1);
  int index = 0;
  int found = 0;
  Zrpki_Pkcs12Bag* bag = nullptr;
  while ((found = findNamed(version, content, name, zrpki::kBagCert, &index, &bag)) == 1) {
    Zrpki_Cert* cert = nullptr;
    const bool added = zrpkiex_p12_bag_get_cert(version, bag, &cert) == 0 &&
                       zrpkiex_certdb_add(version, made, cert) == 0;
    zrpkiex_cert_release(version, cert);
    zrpkiex_p12_bag_release(version, bag);
    if (!added) {
      found = -1;
      break;
    }
  }
  if (found != 0) {
    zrpkiex_certdb_release(version, made);
    return trace.ret(-1);
  }
  *db = made;
  return trace.ret(0);
}

int zrpkiex_p12_content_get_key(int version, Zrpki_Pkcs12Content* content, const char* name,
                                const char* password, Zrpki_Key** key) {
  zrpki::Trace trace("zrpkiex_p12_content_get_key", kModPkcs12, version, content, zrpki::Text{name},
                     zrpki::Secret{password}, key);
  if (badLookup(version, content, name, key, "NULL key")) return trace.ret(-1);
  *key = nullptr;
  const bool shrouded = password != nullptr;
  return trace.ret(convertFirst(
      version, content, name, shrouded ? zrpki::kBagShroudedKey : zrpki::kBagKey,
      shrouded ? "Cannot find a PKCS8ShroudedKeyBag with friendly name %s"
               : "Cannot find a KeyBag with friendly name %s",
      [&](Zrpki_Pkcs12Bag* bag) { return zrpkiex_p12_bag_get_key(version, bag, password, key); }));
}

int zrpkiex_p12_content_get_crl(int version, Zrpki_Pkcs12Content* content, const char* name,
                                Zrpki_Crl** crl) {
  zrpki::Trace trace("zrpkiex_p12_content_get_crl", kModPkcs12, version, content, zrpki::Text{name},
                     crl);
  if (badLookup(version, content, name, crl, "NULL CRL")) return trace.ret(-1);
  *crl = nullptr;
  return trace.ret(convertFirst(
      version, content, name, zrpki::kBagCrl, "Cannot find a CRLBag with friendly name %s",
      [&](Zrpki_Pkcs12Bag* bag) { return zrpkiex_p12_bag_get_crl(version, bag, crl); }));
}

int zrpkiex_p12_content_get_secret(int version, Zrpki_Pkcs12Content* content, const char* name,
                                   unsigned char** secret, int* length) {
  zrpki::Trace trace("zrpkiex_p12_content_get_secret", kModPkcs12, version, content,
                     zrpki::Text{name}, secret, length);
  if (badLookup(version, content, name, length == nullptr ? nullptr : secret, "NULL secret"))
    return trace.ret(-1);
  *secret = nullptr;
  *length = 0;
  return trace.ret(convertFirst(version, content, name, zrpki::kBagSecret,
                                "Cannot find a SecretBag with friendly name %s",
                                [&](Zrpki_Pkcs12Bag* bag) {
                                  return zrpkiex_p12_bag_get_secret(version, bag, secret, length);
                                }));
}

void zrpkiex_p12_content_addref(int version, Zrpki_Pkcs12Content* content) {
  zrpki::Trace trace("zrpkiex_p12_content_addref", kModPkcs12, version, content);
  if (content != nullptr) zrpkiex_atomic_inc(version, &content->references);
  trace.retVoid();
}

void zrpkiex_p12_content_release(int version, Zrpki_Pkcs12Content* content) {
  zrpki::Trace trace("zrpkiex_p12_content_release", kModPkcs12, version, content);
  if (content != nullptr && zrpkiex_atomic_dec(version, &content->references) <= 0) {
    zrpki::releaseInterface(version, content->bags);
    zrpki::freeSecret(version, content->password,
                      content->password == nullptr ? 0 : content->passwordLength + 1);
    mvopenssl_PKCS7_free(content->packed);
    zrpki_mem_free(version, content->sealed);
    zrpki_mem_free(version, content);
  }
  trace.retVoid();
}

// ---- Iterators --------------------------------------------------------------

int zrpkiex_p12_cont_iter_create(int version, Zrpki_Pkcs12* p12, Zrpki_Pkcs12ContIter** iterator) {
  zrpki::Trace trace("zrpkiex_p12_cont_iter_create", kModPkcs12, version, p12, iterator);
  if (nullP12(version, p12)) return trace.ret(-1);
  if (iterator == nullptr)
    return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL iterator object"));
  *iterator = nullptr;
  if (p12->p12 == nullptr)
    return trace.ret(p12Fail(version, zrpki::kErrParameter, "Pkcs12 object does not exist"));
  auto* made =
      static_cast<Zrpki_Pkcs12ContIter*>(zrpki_mem_alloc(version, sizeof(Zrpki_Pkcs12ContIter)));
  if (made == nullptr)
    return trace.ret(p12Fail(version, zrpki::kErrMemory, "Allocating contents iterator"));
  made->safes = safesOf(p12->p12);
  made->position = 0;
  if (made->safes == nullptr) {
    zrpki_mem_free(version, made);
    return trace.ret(p12Fail(version, zrpki::kErrMemory, "Allocating contents iterator"));
  }
  *iterator = made;
  return trace.ret(0);
}

int zrpkiex_p12_cont_iter_next(int version, Zrpki_Pkcs12ContIter* iterator,
                               Zrpki_Pkcs12Content** content) {
  zrpki::Trace trace("zrpkiex_p12_cont_iter_next", kModPkcs12, version, iterator, content);
  if (iterator == nullptr)
    return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL iterator object"));
  if (content == nullptr)
    return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL content object"));
  *content = nullptr;
  if (iterator->position >= mvopenssl_OPENSSL_sk_num(plain(iterator->safes))) return trace.ret(0);
  const auto* element = static_cast<const PKCS7*>(
      mvopenssl_OPENSSL_sk_value(plain(iterator->safes), iterator->position++));
  if (element == nullptr)
    return trace.ret(p12Fail(version, zrpki::kErrMemory, "Getting the pkcs7 from the stack"));
  PKCS7* copy = mvopenssl_PKCS7_dup(element);
  if (copy == nullptr) return trace.ret(p12Fail(version, zrpki::kErrMemory, "Copying PKCS7"));
  Zrpki_Pkcs12Content* made = nullptr;
  if (zrpki_p12_content_new(version, 0, &made) != 0) {
    mvopenssl_PKCS7_free(copy);
    return trace.ret(-1);
  }
  made->packed = copy;
  seal(version, made, copy);
  *content = made;
  return trace.ret(1);
}

void zrpkiex_p12_cont_iter_release(int version, Zrpki_Pkcs12ContIter* iterator) {
  zrpki::Trace trace("zrpkiex_p12_cont_iter_release", kModPkcs12, version, iterator);
  if (iterator != nullptr) {
    freeSafes(iterator->safes);
    zrpki_mem_free(version, iterator);
  }
  trace.retVoid();
}

int zrpkiex_p12_bag_iter_create(int version, Zrpki_Pkcs12Content* content,
                                Zrpki_Iterator** iterator) {
  zrpki::Trace trace("zrpkiex_p12_bag_iter_create", kModPkcs12, version, content, iterator);
  if (nullContent(version, content)) return trace.ret(-1);
  if (iterator == nullptr)
    return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL iterator object"));
  *iterator = nullptr;
  if (content->bags == nullptr)
    return trace.ret(p12Fail(version, zrpki::kErrParameter, "content does not have any bags"));
  if (content->bags->ops->iterator(version, content->bags, iterator) != 0)
    return trace.ret(p12Fail(version, zrpki::kP12BagIterator, "Unable to create bag iterator"));
  return trace.ret(0);
}

int zrpkiex_p12_bag_iter_next(int version, Zrpki_Iterator* iterator, Zrpki_Pkcs12Bag** bag) {
  zrpki::Trace trace("zrpkiex_p12_bag_iter_next", kModPkcs12, version, iterator, bag);
  if (iterator == nullptr)
    return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL iterator object"));
  if (bag == nullptr) return trace.ret(p12Fail(version, zrpki::kErrParameter, "NULL bag object"));
  void* item = nullptr;
  const int result = iterator->ops->next(version, iterator, &item);
  *bag = result == 1 ? static_cast<Zrpki_Pkcs12Bag*>(item) : nullptr;
  return trace.ret(result);
}

void zrpkiex_p12_bag_iter_release(int version, Zrpki_Iterator* iterator) {
  zrpki::Trace trace("zrpkiex_p12_bag_iter_release", kModPkcs12, version, iterator);
  if (iterator == nullptr) {
    p12Fail(version, zrpki::kErrParameter, "NULL iterator object");
  } else {
    zrpki::releaseInterface(version, iterator);
  }
  trace.retVoid();
}

}  // extern "C"
