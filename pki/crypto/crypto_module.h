// libmvpki's crypto module ("zrpki_crypto"): its counted start and stop, the
// FIPS mode it records, the lock array and the OpenSSL callbacks of the
// OpenSSL 1.0 era, the type codes every crypto function takes, and the map
// from a cipher id to an OpenSSL cipher. Everything of OpenSSL is reached
// through the crypto companion's thunks (crypto_thunks.h).
//
// The FIPS mode is the library's policy, not a validated module: with bit 0
// or 1 set, digest types 2 and 3, RC2 and RC4 keys and the PBKDF1
// mechanisms are refused; nothing else changes.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

#include "pki/base/error_stack.h"

extern "C" {

// 0, or -1 with "unable to initialise zrpki_libcrypto" (0x30001) on the
// stack. A later start with another FIPS mode fails and changes nothing.
int zrpki_libcrypto_init(int version, int fips_mode, const char* lib_dir);
// The count left, or the base module's cleanup result at the last stop.
int zrpki_libcrypto_cleanup(int version);
// The recorded FIPS mode: 5 while the module is not started.
int zrpki_libcrypto_fips_mode(void);

// The OpenSSL 1.0 callbacks: they behave as OpenSSL would have them behave
// when called, but OpenSSL 3 locks itself and is given none of them.
void zrpki_openssl_locking_cb(int mode, int lock, const char* file, int line);
unsigned long zrpki_openssl_thread_id_cb(void);
void zrpki_openssl_thread_exit_cb(int version, void* value);

// 0 with the OpenSSL cipher of a cipher id (mode + key type), or -1 with
// null ("unknown cipher: %d", 0x3000e, for an id the map does not know).
int zrpki_cipher_get_evp(int version, int cipher_id, const EVP_CIPHER** cipher);

}  // extern "C"

namespace zrpki {

inline constexpr int kCryptoModule = 3;
inline constexpr int kFipsUnset = 5;

// Key types (a type with bit 0 or 1 set is asymmetric).
enum KeyType : int {
  kKeyDes = 4,
  kKeyDes2 = 8,
  kKeyDes3 = 12,
  kKeyDesx = 16,
  kKeyRc2 = 20,
  kKeyRc4 = 24,
  kKeyAes128 = 28,
  kKeyAes192 = 32,
  kKeyAes256 = 36,
  kKeyHmac = 40,
  kKeyRsa = 5,
  kKeyDsa = 9,
};

// Digest types.
enum DigestType : int {
  kDigestSha1 = 1,
  kDigestMd5 = 2,
  kDigestMd4 = 3,
  kDigestSha256 = 4,
  kDigestSha384 = 5,
  kDigestSha512 = 6,
};

// Cipher modes; a cipher id is mode + key type.
enum CipherMode : int {
  kModeCbc = 1024,
  kModeEcb = 2048,
  kModeCfb = 3072,
  kModeOfb = 4096,
  kModeStream = 5120,
  kModeCtr = 8192,  // AES only, 16-byte IV
};

// RSA paddings.
enum RsaPadding : int { kPaddingNone = 1, kPaddingPkcs1 = 2 };

// The crypto module's own codes.
constexpr int32_t cryptoCode(int32_t reason) { return moduleCode(kCryptoModule, reason); }
enum CryptoCode : int32_t {
  kCryptoInit = 0x30001,
  kCryptoBadKey = 0x30002,
  kCryptoKeyGen = 0x30003,
  kCryptoCipherState = 0x30004,
  kCryptoKeyKind = 0x3000a,
  kCryptoSignature = 0x3000c,
  kCryptoRandom = 0x3000d,
  kCryptoUnknownCipher = 0x3000e,
  kCryptoUnknownDigest = 0x3000f,
  kCryptoKeyLength = 0x30011,
  kCryptoBlockLength = 0x30012,
  kCryptoFinalBlock = 0x30013,
  kCryptoDhGenerator = 0x30014,
};

// Whether the recorded FIPS mode restricts (bit 0 or 1 set).
bool fipsRestricted();

// The module's lock count and one of its locks, for tests.
int cryptoLockCount();
bool cryptoLockHeld(int lock);

}  // namespace zrpki
