// The AES cipher object (FIPS 197) through which the security layer and the
// key store encipher: handshake tokens, sealed messages, stored keys and key
// packages. Every use is ECB on whole 16-byte blocks without padding; the
// callers pad. The key schedule lives in OpenSSL's libcrypto, which wipes it
// when the object is released.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>

// Error values of the cipher object.
inline constexpr int kCipherInvalid = 32769;    // no object, or a length that is not whole blocks
inline constexpr int kCipherNoMemory = 32771;   // the object or its schedule cannot be had
inline constexpr int kCipherNoKey = -1;         // no key bytes
inline constexpr int kCipherBadKeyLength = -2;  // a key of other than 16, 24 or 32 bytes

// Key store codes of the two buffer operations.
inline constexpr int kBufferWrongParameter = 5002;
inline constexpr int kBufferCannotEncrypt = 5006;
inline constexpr int kBufferCannotDecrypt = 5007;
inline constexpr int kBufferWrongData = 5011;

inline constexpr std::size_t kAesBlockSize = 16;

struct CipherObject {
  EVP_CIPHER_CTX* encryptSchedule = nullptr;  // owned
  EVP_CIPHER_CTX* decryptSchedule = nullptr;  // owned
  int rounds = 0;                             // 10, 12 or 14
  int kind = 6;                               // AES
  unsigned char mode = 0;                     // ECB, the only mode of the system
};

// Creates the object for a 16-, 24- or 32-byte key: 0, or kCipherNoKey,
// kCipherBadKeyLength or kCipherNoMemory; on failure *object is null.
int InitializeEnc(CipherObject** object, const unsigned char* key, std::size_t keyLength);
// The same with one direction's schedule only (what a one-way use needs): the
// other direction's calls fail with kCipherInvalid.
int InitializeOneWay(CipherObject** object, const unsigned char* key, std::size_t keyLength,
                     bool encrypt);
// Frees the object and wipes its schedule; nothing for null.
void ReleaseEnc(CipherObject* object);
// Enciphers or deciphers `length` bytes in place, block by block (ECB). The
// length must be a multiple of 16 (0 does nothing); the initialisation
// vector is not used in ECB. 0 or kCipherInvalid.
int CMNEncrypt(CipherObject* object, unsigned char* data, std::size_t length,
               const unsigned char* iv, std::size_t ivLength);
int CMNDecrypt(CipherObject* object, unsigned char* data, std::size_t length,
               const unsigned char* iv, std::size_t ivLength);

// One-shot forms with the key store's codes: 0; 5002 for no key, no data or
// an empty key (DecryptBuffer: also length 0); 5011 for a length that is not
// a multiple of 16 (the data stays unchanged); 5006 / 5007 when the object
// cannot be made or the cipher fails.
int EncryptBuffer(const unsigned char* key, std::size_t keyLength, unsigned char* data,
                  std::size_t length);
int DecryptBuffer(const unsigned char* key, std::size_t keyLength, unsigned char* data,
                  std::size_t length, const unsigned char* iv);

struct CipherRelease {
  void operator()(CipherObject* object) const noexcept { ReleaseEnc(object); }
};
// Owns a cipher object.
using CipherPtr = std::unique_ptr<CipherObject, CipherRelease>;
