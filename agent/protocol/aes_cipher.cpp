#include "agent/protocol/aes_cipher.h"

#include <openssl/evp.h>

#include <climits>
#include <new>

namespace {

// The provider's implementation, fetched once: an object is made for every
// sealed message, and a fetch by name each time costs more than the cipher.
const EVP_CIPHER* fetched(const char* name, const EVP_CIPHER* legacy) {
  const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);  // kept for the process
  return cipher != nullptr ? cipher : legacy;
}

const EVP_CIPHER* ecbCipher(std::size_t keyLength) {
  switch (keyLength) {
    case 16: {
      static const EVP_CIPHER* const aes128 = fetched("AES-128-ECB", EVP_aes_128_ecb());
      return aes128;
    }
    case 24: {
      static const EVP_CIPHER* const aes192 = fetched("AES-192-ECB", EVP_aes_192_ecb());
      return aes192;
    }
    case 32: {
      static const EVP_CIPHER* const aes256 = fetched("AES-256-ECB", EVP_aes_256_ecb());
      return aes256;
    }
    default:
      return nullptr;
  }
}

EVP_CIPHER_CTX* newSchedule(const EVP_CIPHER* cipher, const unsigned char* key, int encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  if (EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

int transform(EVP_CIPHER_CTX* ctx, unsigned char* data, std::size_t length) {
  if (ctx == nullptr || length % kAesBlockSize != 0) return kCipherInvalid;
  // ECB keeps no state between blocks, so the schedule serves call after call.
  while (length != 0) {
    const int chunk = length > (INT_MAX & ~15) ? (INT_MAX & ~15) : static_cast<int>(length);
    int out = 0;
    if (EVP_CipherUpdate(ctx, data, &out, data, chunk) != 1 || out != chunk) {
      return kCipherInvalid;
    }
    data += chunk;
    length -= static_cast<std::size_t>(chunk);
  }
  return 0;
}

}  // namespace

namespace {

int initialize(CipherObject** object, const unsigned char* key, std::size_t keyLength, bool encrypt,
               bool decrypt) {
  if (object == nullptr) return kCipherInvalid;
  *object = nullptr;
  if (key == nullptr) return kCipherNoKey;
  const EVP_CIPHER* cipher = ecbCipher(keyLength);
  if (cipher == nullptr) return kCipherBadKeyLength;
  CipherPtr made(new (std::nothrow) CipherObject);
  if (made == nullptr) return kCipherNoMemory;
  if (encrypt && (made->encryptSchedule = newSchedule(cipher, key, 1)) == nullptr) {
    return kCipherNoMemory;
  }
  if (decrypt && (made->decryptSchedule = newSchedule(cipher, key, 0)) == nullptr) {
    return kCipherNoMemory;
  }
  made->rounds = static_cast<int>(keyLength / 4) + 6;
  *object = made.release();
  return 0;
}

}  // namespace

int InitializeEnc(CipherObject** object, const unsigned char* key, std::size_t keyLength) {
  return initialize(object, key, keyLength, true, true);
}

int InitializeOneWay(CipherObject** object, const unsigned char* key, std::size_t keyLength,
                     bool encrypt) {
  return initialize(object, key, keyLength, encrypt, !encrypt);
}

void ReleaseEnc(CipherObject* object) {
  if (object == nullptr) return;
  EVP_CIPHER_CTX_free(object->encryptSchedule);  // cleanses the round keys
  EVP_CIPHER_CTX_free(object->decryptSchedule);
  delete object;
}

int CMNEncrypt(CipherObject* object, unsigned char* data, std::size_t length,
               const unsigned char* /*iv*/, std::size_t /*ivLength*/) {
  if (object == nullptr || (data == nullptr && length != 0)) return kCipherInvalid;
  return transform(object->encryptSchedule, data, length);
}

int CMNDecrypt(CipherObject* object, unsigned char* data, std::size_t length,
               const unsigned char* /*iv*/, std::size_t /*ivLength*/) {
  if (object == nullptr || (data == nullptr && length != 0)) return kCipherInvalid;
  return transform(object->decryptSchedule, data, length);
}

int EncryptBuffer(const unsigned char* key, std::size_t keyLength, unsigned char* data,
                  std::size_t length) {
  if (key == nullptr || data == nullptr || keyLength == 0) return kBufferWrongParameter;
  if (length % kAesBlockSize != 0) return kBufferWrongData;
  CipherObject* raw = nullptr;
  if (InitializeOneWay(&raw, key, keyLength, true) != 0) return kBufferCannotEncrypt;
  CipherPtr cipher(raw);
  return CMNEncrypt(cipher.get(), data, length, nullptr, 0) == 0 ? 0 : kBufferCannotEncrypt;
}

int DecryptBuffer(const unsigned char* key, std::size_t keyLength, unsigned char* data,
                  std::size_t length, const unsigned char* iv) {
  if (key == nullptr || keyLength == 0 || data == nullptr || length == 0) {
    return kBufferWrongParameter;
  }
  if (length % kAesBlockSize != 0) return kBufferWrongData;
  CipherObject* raw = nullptr;
  if (InitializeOneWay(&raw, key, keyLength, false) != 0) return kBufferCannotDecrypt;
  CipherPtr cipher(raw);
  return CMNDecrypt(cipher.get(), data, length, iv, iv != nullptr ? kAesBlockSize : 0) == 0
             ? 0
             : kBufferCannotDecrypt;
}
