// The key interfaces: `Zrpki_Key`, which every key object answers (software
// RSA, DSA, symmetric and HMAC keys, and the token keys), and for RSA and
// DSA keys `Zrpki_AsymmetricKey` and `RsaKey` or `DsaKey`. Their operations,
// in slot order after the framework's offset, release and query. Also the
// constructors of the software keys and the bridges to OpenSSL's EVP_PKEY.
#pragma once

#include <openssl/evp.h>

#include <cstddef>

#include "pki/frmwrk/object.h"

extern "C" {

struct Zrpki_Key;
struct Zrpki_KeyOps {
  intptr_t offset;
  Zrpki_ReleaseFn release;                                    // 1
  Zrpki_QueryFn query;                                        // 2
  int (*type)(int version, Zrpki_Key* key);                   // 3: key type
  int (*is_private)(int version, Zrpki_Key* key, int* flag);  // 4: 0 / -1
  int (*size)(int version, Zrpki_Key* key);                   // 5: bits / -1
  EVP_PKEY* (*evp_pkey)(int version, Zrpki_Key* key);         // 6: a new reference
  int (*cipher_init)(int version, Zrpki_Key* key, EVP_CIPHER_CTX* ctx, int mode, int encrypt,
                     const unsigned char* iv, int iv_length);             // 7
  int (*export_value)(int version, Zrpki_Key* key, unsigned char** out);  // 8: length / -1
};
struct Zrpki_Key {
  const Zrpki_KeyOps* ops;
};

struct Zrpki_AsymmetricKey;
struct Zrpki_AsymmetricKeyOps {
  intptr_t offset;
  Zrpki_ReleaseFn release;  // 1
  Zrpki_QueryFn query;      // 2
  // 3: the OpenSSL digest for signing with a digest type; 0 / -1.
  int (*digest)(int version, Zrpki_AsymmetricKey* key, int type, const EVP_MD** md);
  // 4, 5: SubjectPublicKeyInfo and PKCS#8 DER into a new buffer; length / -1.
  int (*export_x509)(int version, Zrpki_AsymmetricKey* key, unsigned char** out);
  int (*export_pkcs8)(int version, Zrpki_AsymmetricKey* key, unsigned char** out);
};
struct Zrpki_AsymmetricKey {
  const Zrpki_AsymmetricKeyOps* ops;
};

struct Zrpki_DsaParams;
struct Zrpki_KeyGen;

// RSA's own operations: raw encryption both ways with either half (output:
// a new buffer of the key's size; the length written, or -1), wrapping of
// symmetric keys, and the components (every output optional).
typedef int (*Zrpki_RsaRawFn)(int version, void* iface, int padding, const unsigned char* data,
                              unsigned long length, unsigned char** out);
struct Zrpki_RsaKeyOps {
  intptr_t offset;
  Zrpki_ReleaseFn release;                                                                  // 1
  Zrpki_QueryFn query;                                                                      // 2
  Zrpki_RsaRawFn public_encrypt;                                                            // 3
  Zrpki_RsaRawFn public_decrypt;                                                            // 4
  Zrpki_RsaRawFn private_encrypt;                                                           // 5
  Zrpki_RsaRawFn private_decrypt;                                                           // 6
  int (*wrap)(int version, void* iface, int padding, Zrpki_Key* key, unsigned char** out);  // 7
  int (*unwrap)(int version, void* iface, int padding, const unsigned char* data,
                unsigned long length, Zrpki_KeyGen* gen, int type, Zrpki_Key** key);  // 8
  int (*params)(int version, void* iface, int* bits, unsigned char** exponent, int* exponent_length,
                unsigned char** modulus, int* modulus_length);  // 9
};
struct Zrpki_DsaKeyOps {
  intptr_t offset;
  Zrpki_ReleaseFn release;                                                              // 1
  Zrpki_QueryFn query;                                                                  // 2
  int (*params)(int version, void* iface, int* bits, struct Zrpki_DsaParams** params);  // 3
};

// The operations of the software RSA keys' `RsaKey` interface.
int zrpki_rsa_public_encrypt_op(int version, void* iface, int padding, const unsigned char* data,
                                unsigned long length, unsigned char** out);
int zrpki_rsa_public_decrypt_op(int version, void* iface, int padding, const unsigned char* data,
                                unsigned long length, unsigned char** out);
int zrpki_rsa_private_encrypt_op(int version, void* iface, int padding, const unsigned char* data,
                                 unsigned long length, unsigned char** out);
int zrpki_rsa_private_decrypt_op(int version, void* iface, int padding, const unsigned char* data,
                                 unsigned long length, unsigned char** out);
int zrpki_rsa_wrap_op(int version, void* iface, int padding, Zrpki_Key* key, unsigned char** out);
int zrpki_rsa_unwrap_op(int version, void* iface, int padding, const unsigned char* data,
                        unsigned long length, Zrpki_KeyGen* gen, int type, Zrpki_Key** key);
int zrpki_rsa_params_op(int version, void* iface, int* bits, unsigned char** exponent,
                        int* exponent_length, unsigned char** modulus, int* modulus_length);

// The layout of the software RSA and DSA key objects, which the token keys
// share.
struct Zrpki_AsymKeyObject {
  const Zrpki_KeyOps* key;
  int64_t references;
  const Zrpki_AsymmetricKeyOps* asymmetric;
  const void* algorithm;  // Zrpki_RsaKeyOps or Zrpki_DsaKeyOps
  EVP_PKEY* pkey;         // one reference of the object's own
};

// A new key object (one reference) for an EVP_PKEY of type 6 (RSA) or 116
// (DSA), which takes its own reference; else "unknown key type" (0x30002).
int zrpki_key_from_evp_pkey(int version, EVP_PKEY* pkey, Zrpki_Key** key);
// The key's EVP_PKEY with one more reference (the caller frees it), or -1
// with "cannot convert this type of key to EVP_PKEY" (0x3000a) and null.
int zrpki_key_get_evp_pkey(int version, Zrpki_Key* key, EVP_PKEY** pkey);

int zrpki_rsa_key_create(int version, EVP_PKEY* pkey, Zrpki_Key** key);
int zrpki_dsa_key_create(int version, EVP_PKEY* pkey, Zrpki_Key** key);
// Free the EVP_PKEY reference and the record without looking at the count.
void zrpki_rsa_key_free(int version, Zrpki_AsymKeyObject* object);
void zrpki_dsa_key_free(int version, Zrpki_AsymKeyObject* object);
int zrpki_dsa_key_is_private(int version, Zrpki_Key* key, int* flag);
// The software RSA and DSA keys' operations that the token keys share:
// type (5 RSA, 9 DSA), size in bits, EVP_PKEY with one more reference, the
// signing digest and the SubjectPublicKeyInfo export.
int zrpki_rsa_key_type(int version, Zrpki_Key* key);
int zrpki_dsa_key_type(int version, Zrpki_Key* key);
int zrpki_asym_key_size(int version, Zrpki_Key* key);
EVP_PKEY* zrpki_asym_key_evp_pkey(int version, Zrpki_Key* key);
int zrpki_rsa_key_digest(int version, Zrpki_AsymmetricKey* key, int type, const EVP_MD** md);
int zrpki_dsa_key_digest(int version, Zrpki_AsymmetricKey* key, int type, const EVP_MD** md);
int zrpki_asym_key_export_x509(int version, Zrpki_AsymmetricKey* key, unsigned char** out);

// Symmetric keys (types 4, 8, 12, 20, 24, 28, 32, 36) of `length` bytes
// (at most 64): 0 with a key holding one reference, or -1 with null. RC2
// keys carry their effective key bits (0: OpenSSL's default, the key's
// length in bits).
int zrpki_symkey_create(int version, int type, const unsigned char* bytes, int length,
                        Zrpki_Key** key);
int zrpki_symkey_create_rc2(int version, int type, const unsigned char* bytes, int length,
                            int effective_bits, Zrpki_Key** key);
// The generators' import: DES and AES keys need their type's exact length
// (another fails with null and no entry); RC2 and RC4 take any length.
int zrpki_symkey_import(int version, int type, const unsigned char* bytes, int length,
                        int effective_bits, Zrpki_Key** key);

}  // extern "C"

namespace zrpki {

// Wipes key material (OPENSSL_cleanse) and frees it; null is ignored.
void wipeAndFree(int version, void* bytes, size_t length);
// The key length in bytes of the DES and AES types; 0 for another type.
int exactKeyLength(int type);
// The key size in bits of the DES and AES types (DES parity bits not
// counted); 0 for another type.
int fixedKeyBits(int type);
// A key's `export` of raw bytes: a new copy in `*out`; the length, or -1
// when memory runs out.
int exportCopy(int version, const unsigned char* bytes, int length, unsigned char** out);

}  // namespace zrpki
