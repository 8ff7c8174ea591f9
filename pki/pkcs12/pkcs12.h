// The PKCS#12 module ("zrpki_pkcs12", module number 10): SafeBags
// (`Zrpki_Pkcs12Bag`), safe contents (`Zrpki_Pkcs12Content`, bags kept in
// ascending order of their encodings, packed as a data or an encrypted-data
// content), PKCS#12 objects with their integrity password (`Zrpki_Pkcs12`),
// the iterators over both, and the one-call create and extract. The
// zrpkiex_ functions of the interface are declared in mvpki_interface.h.
#pragma once

#include <openssl/pkcs12.h>

#include <cstdint>

#include "mvpki_interface.h"
#include "pki/frmwrk/array.h"

extern "C" {

struct Zrpki_Pkcs12Bag {
  int64_t references;
  PKCS12_SAFEBAG* safeBag;  // a private copy, owned
};

struct Zrpki_Pkcs12Content {
  int64_t references;
  Zrpki_Array* bags;  // sorted by encoding, owning; null before unpacking
  char* password;     // bytes, wiped when freed; null without
  int32_t passwordLength;
  PKCS7* packed;  // the form taken from a PKCS#12, or null
  // The DER this safe contents was last packed into a PKCS#12 with (or read
  // as): what removal looks for, as an encrypted packing differs each time.
  unsigned char* sealed;
  int32_t sealedLength;
};

struct Zrpki_Pkcs12 {
  int64_t references;
  char* password;  // the integrity password, wiped when freed; null without
  PKCS12* p12;
};

struct Zrpki_Pkcs12ContIter {
  STACK_OF(PKCS7) * safes;  // a private copy of the authenticated safe
  int32_t position;
};

// A new bag around a private copy of `safeBag` (which stays the caller's):
// 0, or -1 with null.
int zrpki_p12_bag_from_safebag(int version, const PKCS12_SAFEBAG* safeBag, Zrpki_Pkcs12Bag** bag);
// The bag's encoding in a new buffer from zrpki_mem_alloc: the length, or -1.
int zrpki_p12_bag_der(int version, Zrpki_Pkcs12Bag* bag, unsigned char** der);
// Copies of the bags of a safe contents in its array order, as a new
// OpenSSL stack: 0, or -1 with null.
int zrpki_p12_content_safebags(int version, Zrpki_Pkcs12Content* content,
                               STACK_OF(PKCS12_SAFEBAG) * *stack);
// A new safe contents (count 1, empty bag array unless `withArray` is 0,
// no password): 0, or -1 with null.
int zrpki_p12_content_new(int version, int withArray, Zrpki_Pkcs12Content** content);
// A new object holding a private copy of `p12` and a copy of `password`
// (may be null): 0, or -1 with null.
int zrpki_p12_from_pkcs12(int version, PKCS12* p12, const char* password, Zrpki_Pkcs12** object);
// Frees an OpenSSL stack of SAFEBAGs and its bags.
void zrpki_p12_safebags_free(STACK_OF(PKCS12_SAFEBAG) * stack);

// The module's counted start and stop: certificates, certificate database,
// crypto and CRL modules in this order, undone in reverse.
int zrpki_libpkcs12_init(int version, int fips_mode, const char* lib_dir);
int zrpki_libpkcs12_cleanup(int version);

}  // extern "C"

namespace zrpki {

inline constexpr char kModPkcs12[] = "zrpki_pkcs12";

// The module's reasons (0xa0000 + reason).
enum Pkcs12Reason : int32_t {
  kP12Mac = 0xa0001,
  kP12AuthSafe = 0xa0002,
  kP12Password = 0xa0003,
  kP12Pack = 0xa0004,
  kP12Unpack = 0xa0005,
  kP12BagContent = 0xa0006,
  kP12AddBag = 0xa0007,
  kP12BagType = 0xa0008,
  kP12NotFound = 0xa0009,
  kP12NoName = 0xa000a,
  kP12SetName = 0xa000b,
  kP12NoKeyId = 0xa000c,
  kP12KeyId = 0xa000d,
  kP12BagIterator = 0xa000e,
  kP12ContentType = 0xa000f,
};

// Bag type codes of zrpkiex_p12_bag_type.
enum Pkcs12BagType : int32_t {
  kBagUnknown = 0,
  kBagKey = 1,
  kBagShroudedKey = 2,
  kBagCert = 3,
  kBagCrl = 4,
  kBagSecret = 5,
  kBagSafeContents = 6,
};

// Iterations of every password-based encryption and MAC the module makes.
inline constexpr int kP12Iterations = 2048;

// Sets the MAC under `password` (null: none): SHA-1, kP12Iterations, a
// random salt. 0, or -1.
int setP12Mac(PKCS12* p12, const char* password);
// Pushes an entry of the module; returns -1.
int p12Fail(int version, int code, const char* message);
// The bag type code of a SafeBag.
int bagTypeOf(const PKCS12_SAFEBAG* safeBag);
// A copy of `length` bytes and a NUL in library memory (wiped with
// freeSecret over length + 1 bytes); null for null.
char* copySecret(int version, const char* bytes, int length);
// Wipes `length` bytes, then frees them (null is ignored).
void freeSecret(int version, void* bytes, size_t length);

}  // namespace zrpki
