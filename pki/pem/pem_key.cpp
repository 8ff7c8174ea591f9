// PEM private and public keys: reading the first private key block of a
// buffer or file, writing a key's block, plain or under a passphrase.
// Files that hold a private key are made mode 0600 and replace their path
// only when complete.
#include <cstring>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/private_file.h"
#include "pki/base/trace.h"
#include "pki/crypto/crypto_module.h"
#include "pki/crypto/key.h"
#include "pki/pem/pem.h"

namespace {

using zrpki::kModPem;
namespace pem = zrpki::pem;

// Hands the passphrase to OpenSSL (at most its buffer's size, no NUL).
// Without one the block cannot be decrypted: OpenSSL would otherwise ask
// on the terminal.
int passphraseCallback(char* buffer, int size, int, void* data) {
  if (data == nullptr) return -1;
  const size_t length = std::strlen(static_cast<const char*>(data));
  const int count = length < static_cast<size_t>(size) ? static_cast<int>(length) : size;
  std::memcpy(buffer, data, static_cast<size_t>(count));
  return count;
}

int refuseKeyPassphrase(char*, int, int, void*) { return -1; }

// OpenSSL 3's key decoders report a missing block and a broken one alike;
// a second pass from the start that only looks for a private key block
// (any label OpenSSL takes for one) tells them apart.
bool noKeyBlock(BIO* in) {
  if (mvopenssl_BIO_ctrl(in, BIO_C_FILE_SEEK, 0, nullptr) != 0) return false;
  mvopenssl_ERR_clear_error();
  unsigned char* data = nullptr;
  long length = 0;
  char* name = nullptr;
  if (mvopenssl_PEM_bytes_read_bio(&data, &length, &name, PEM_STRING_EVP_PKEY, in,
                                   refuseKeyPassphrase, nullptr) == 1) {
    mvopenssl_CRYPTO_clear_free(data, static_cast<size_t>(length), __FILE__, __LINE__);
    mvopenssl_CRYPTO_free(name, __FILE__, __LINE__);
    return false;
  }
  return pem::noStartLine();
}

int readKeyFrom(int version, BIO* in, const char* passphrase, Zrpki_Key** key) {
  if (key == nullptr) {
    ZRPKI_PUSH(version, kModPem, zrpki::kErrParameter, "invalid parameter");
    mvopenssl_BIO_free(in);
    return -1;
  }
  *key = nullptr;
  if (in == nullptr) return -1;
  EVP_PKEY* pkey = mvopenssl_PEM_read_bio_PrivateKey(in, nullptr, passphraseCallback,
                                                     const_cast<char*>(passphrase));
  if (pkey == nullptr) {
    pem::readFailureAs(version, noKeyBlock(in), "looking for start of key", "loading key from PEM");
    mvopenssl_BIO_free(in);
    return -1;
  }
  mvopenssl_BIO_free(in);
  const int made = zrpki_key_from_evp_pkey(version, pkey, key);
  mvopenssl_EVP_PKEY_free(pkey);
  if (made == 0) return 0;
  *key = nullptr;
  return -1;
}

i2d_of_void* encoder(int (*i2d)(const EVP_PKEY*, unsigned char**)) {
  return reinterpret_cast<i2d_of_void*>(i2d);
}

// The key's block, encrypted when a cipher and a passphrase are given.
int writeKey(int version, Zrpki_Key* key, int cipher, const char* passphrase, BIO* out) {
  const bool secret = passphrase != nullptr && *passphrase != '\0';
  if (secret != (cipher != 0)) {
    ZRPKI_PUSH(version, kModPem, zrpki::kErrParameter,
               "encrypted PEM requires both a cipher and a passphrase");
    return -1;
  }
  const EVP_CIPHER* evpCipher = nullptr;
  if (cipher != 0 && zrpki_cipher_get_evp(version, cipher, &evpCipher) != 0) return -1;
  EVP_PKEY* pkey = nullptr;
  if (zrpki_key_get_evp_pkey(version, key, &pkey) != 0) return -1;
  int isPrivate = 0;
  if (zrpkiex_key_is_private(version, key, &isPrivate) != 0) {
    mvopenssl_EVP_PKEY_free(pkey);
    return -1;
  }
  const bool dsa = mvopenssl_EVP_PKEY_get_base_id(pkey) == EVP_PKEY_DSA;
  const char* label;
  i2d_of_void* i2d;
  if (isPrivate != 0) {
    label = dsa ? "DSA PRIVATE KEY" : "RSA PRIVATE KEY";
    i2d = encoder(mvopenssl_i2d_PrivateKey);
  } else if (dsa) {
    label = "DSA PUBLIC KEY";
    i2d = encoder(mvopenssl_i2d_PUBKEY);
  } else {
    // An RSA key's public form is PKCS#1 RSAPublicKey.
    label = "RSA PUBLIC KEY";
    i2d = encoder(mvopenssl_i2d_PublicKey);
  }
  const int written =
      mvopenssl_PEM_ASN1_write_bio(i2d, label, out, pkey, evpCipher, nullptr, 0,
                                   evpCipher != nullptr ? passphraseCallback : nullptr,
                                   evpCipher != nullptr ? const_cast<char*>(passphrase) : nullptr);
  mvopenssl_EVP_PKEY_free(pkey);
  if (written > 0) return 0;
  ZRPKI_PUSH(version, kModPem, zrpki::kErrUnderlying, "writing key to PEM");
  mvopenssl_ERR_clear_error();
  return -1;
}

bool nullKey(int version, const Zrpki_Key* key) {
  if (key != nullptr) return false;
  ZRPKI_PUSH(version, kModPem, zrpki::kErrParameter, "invalid parameter");
  return true;
}

}  // namespace

extern "C" {

int zrpkiex_pem_buf_to_key(int version, const char* buffer, int length, const char* passphrase,
                           Zrpki_Key** key) {
  zrpki::Trace trace("zrpkiex_pem_buf_to_key", kModPem, version, static_cast<const void*>(buffer),
                     length, zrpki::Secret{passphrase}, key);
  return trace.ret(readKeyFrom(version, pem::openBuffer(version, buffer, length), passphrase, key));
}

int zrpkiex_pem_file_to_key(int version, const char* path, const char* passphrase,
                            Zrpki_Key** key) {
  zrpki::Trace trace("zrpkiex_pem_file_to_key", kModPem, version, zrpki::Path{path},
                     zrpki::Secret{passphrase}, key);
  return trace.ret(readKeyFrom(version, pem::openFile(version, path, "rb"), passphrase, key));
}

int zrpkiex_key_to_pem_buf(int version, Zrpki_Key* key, char** text, int cipher,
                           const char* passphrase) {
  zrpki::Trace trace("zrpkiex_key_to_pem_buf", kModPem, version, key, text, cipher,
                     zrpki::Secret{passphrase});
  if (nullKey(version, key)) return trace.ret(-1);
  BIO* out = pem::openOutput(version, text, true);
  if (out == nullptr) return trace.ret(-1);
  const int length =
      writeKey(version, key, cipher, passphrase, out) == 0 ? pem::handOver(version, out, text) : -1;
  mvopenssl_BIO_free(out);
  return trace.ret(length);
}

// The block is made in memory and written to a new file of mode 0600 beside
// the path, which then takes the path's place (a symbolic link there is
// replaced, not followed).
int zrpkiex_key_to_pem_file(int version, Zrpki_Key* key, const char* path, int cipher,
                            const char* passphrase) {
  zrpki::Trace trace("zrpkiex_key_to_pem_file", kModPem, version, key, zrpki::Path{path}, cipher,
                     zrpki::Secret{passphrase});
  if (nullKey(version, key)) return trace.ret(-1);
  if (path == nullptr) {
    ZRPKI_PUSH(version, kModPem, zrpki::kErrParameter, "invalid parameter");
    return trace.ret(-1);
  }
  char* text = nullptr;
  BIO* out = pem::openOutput(version, &text, true);
  if (out == nullptr) return trace.ret(-1);
  int result = writeKey(version, key, cipher, passphrase, out);
  if (result == 0) {
    char* data = nullptr;
    const long length = mvopenssl_BIO_ctrl(out, BIO_CTRL_INFO, 0, &data);
    const int written = zrpki::writePrivateFile(path, data, length > 0 ? length : 0);
    if (written == -1) {
      ZRPKI_PUSHF(version, kModPem, zrpki::kErrFile, "creating file based output stream: %s", path);
    } else if (written != 0) {
      ZRPKI_PUSHF(version, kModPem, zrpki::kErrFile, "writing file: %s", path);
    }
    result = written == 0 ? 0 : -1;
  }
  mvopenssl_BIO_free(out);
  return trace.ret(result);
}

}  // extern "C"
