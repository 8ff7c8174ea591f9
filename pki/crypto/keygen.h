// The key generator's interfaces: `Zrpki_KeyGen` (release and query only)
// and one interface per key kind, whose operations create and import keys
// and keep the kind's settings. The software generator answers them; the
// token generator of PKCS #11 answers the same tables.
#pragma once

#include <cstdint>

#include "pki/crypto/dsa.h"
#include "pki/crypto/key.h"

extern "C" {

extern const char* const zrpki_iid_RsaKeyGen;
extern const char* const zrpki_iid_DsaKeyGen;
extern const char* const zrpki_iid_DesKeyGen;
extern const char* const zrpki_iid_Des2KeyGen;
extern const char* const zrpki_iid_Des3KeyGen;
extern const char* const zrpki_iid_Aes128KeyGen;
extern const char* const zrpki_iid_Aes192KeyGen;
extern const char* const zrpki_iid_Aes256KeyGen;
extern const char* const zrpki_iid_PbeKeyGen;
extern const char* const zrpki_iid_RC4KeyGen;
extern const char* const zrpki_iid_RC2KeyGen;
extern const char* const zrpki_iid_HmacKeyGen;

struct Zrpki_KeyGen {
  const void* ops;
};

// Every generator interface pointer is the address of its table word.
struct Zrpki_KeyGenIface {
  const void* ops;
};

typedef int (*Zrpki_KeyGenImportFn)(int version, Zrpki_KeyGenIface* gen, const unsigned char* bytes,
                                    int length, Zrpki_Key** key);
typedef int (*Zrpki_KeyGenCreateFn)(int version, Zrpki_KeyGenIface* gen, Zrpki_Key** key);
typedef int (*Zrpki_KeyGenGetFn)(int version, Zrpki_KeyGenIface* gen, int* value);
typedef int (*Zrpki_KeyGenSetFn)(int version, Zrpki_KeyGenIface* gen, int value);

struct Zrpki_RsaKeyGenOps {
  intptr_t offset;
  Zrpki_ReleaseFn release;  // 1
  Zrpki_QueryFn query;      // 2
  int (*generate)(int version, Zrpki_KeyGenIface* gen, Zrpki_Key** pub,
                  Zrpki_Key** priv);  // 3
  int (*generate_with)(int version, Zrpki_KeyGenIface* gen, int bits, unsigned long exponent,
                       Zrpki_Key** pub, Zrpki_Key** priv);  // 4
  Zrpki_KeyGenImportFn import_public;                       // 5: PKCS#1 RSAPublicKey
  Zrpki_KeyGenImportFn import_x509;                         // 6: SubjectPublicKeyInfo
  Zrpki_KeyGenImportFn import_private;                      // 7: PKCS#1 RSAPrivateKey
  Zrpki_KeyGenImportFn import_pkcs8;                        // 8: PrivateKeyInfo
  Zrpki_KeyGenGetFn get_bitlen;                             // 9
  Zrpki_KeyGenSetFn set_bitlen;                             // 10
  int (*get_exponent)(int version, Zrpki_KeyGenIface* gen, unsigned long* value);  // 11
  int (*set_exponent)(int version, Zrpki_KeyGenIface* gen, unsigned long value);   // 12
};

struct Zrpki_DsaKeyGenOps {
  intptr_t offset;
  Zrpki_ReleaseFn release;  // 1
  Zrpki_QueryFn query;      // 2
  int (*generate)(int version, Zrpki_KeyGenIface* gen, Zrpki_Key** pub,
                  Zrpki_Key** priv);  // 3
  int (*generate_with)(int version, Zrpki_KeyGenIface* gen, int bits, const Zrpki_DsaParams* params,
                       Zrpki_Key** pub, Zrpki_Key** priv);  // 4
  int (*generate_params)(int version, Zrpki_KeyGenIface* gen, const unsigned char* seed,
                         int seed_length);  // 5
  Zrpki_KeyGenImportFn import_public;       // 6: the bare public value
  Zrpki_KeyGenImportFn import_x509;         // 7: SubjectPublicKeyInfo
  Zrpki_KeyGenImportFn import_private;      // 8: OpenSSL's DSA private key
  Zrpki_KeyGenImportFn import_pkcs8;        // 9: PrivateKeyInfo
  Zrpki_KeyGenGetFn get_bitlen;             // 10
  Zrpki_KeyGenSetFn set_bitlen;             // 11
  int (*get_params)(int version, Zrpki_KeyGenIface* gen, Zrpki_DsaParams** params);       // 12
  int (*set_params)(int version, Zrpki_KeyGenIface* gen, const Zrpki_DsaParams* params);  // 13
};

// DES, two- and three-key triple DES, AES-128, -192, -256.
struct Zrpki_SymKeyGenOps {
  intptr_t offset;
  Zrpki_ReleaseFn release;          // 1
  Zrpki_QueryFn query;              // 2
  Zrpki_KeyGenCreateFn generate;    // 3
  Zrpki_KeyGenImportFn import_key;  // 4
};

// RC4 (slots 3 to 6) and RC2 (3 to 8).
struct Zrpki_StreamKeyGenOps {
  intptr_t offset;
  Zrpki_ReleaseFn release;                 // 1
  Zrpki_QueryFn query;                     // 2
  Zrpki_KeyGenImportFn import_key;         // 3
  Zrpki_KeyGenCreateFn generate;           // 4
  Zrpki_KeyGenSetFn set_keylen;            // 5
  Zrpki_KeyGenGetFn get_keylen;            // 6
  Zrpki_KeyGenSetFn set_effective_keylen;  // 7 (RC2)
  Zrpki_KeyGenGetFn get_effective_keylen;  // 8 (RC2)
};

struct Zrpki_HmacKeyGenOps {
  intptr_t offset;
  Zrpki_ReleaseFn release;          // 1
  Zrpki_QueryFn query;              // 2
  Zrpki_KeyGenCreateFn generate;    // 3
  Zrpki_KeyGenImportFn import_key;  // 4
  Zrpki_KeyGenSetFn set_keylen;     // 5
  Zrpki_KeyGenGetFn get_keylen;     // 6
};

// Password-based keys: slot 3 the PKCS #5 v1.5 and PKCS #12 schemes (IV
// written, its length returned), slot 4 PBKDF2 (0 returned).
struct Zrpki_PbeKeyGenOps {
  intptr_t offset;
  Zrpki_ReleaseFn release;  // 1
  Zrpki_QueryFn query;      // 2
  int (*derive_legacy)(int version, Zrpki_KeyGenIface* gen, int mechanism,
                       const unsigned char* salt, int salt_length, const char* password,
                       int password_length, int iterations, unsigned char* iv,
                       Zrpki_Key** key);  // 3
  int (*derive_pbkdf2)(int version, Zrpki_KeyGenIface* gen, int prf, int type,
                       const unsigned char* salt, int salt_length, const char* password,
                       int password_length, int iterations, Zrpki_Key** key);  // 4
};

// The DER forms a generator imports: the algorithm's own public key
// (RSAPublicKey, DSAPublicKey), SubjectPublicKeyInfo, the algorithm's own
// private key and PKCS #8 PrivateKeyInfo.
enum class Zrpki_KeyDerForm : int { kPublic, kX509, kPrivate, kPkcs8 };

// A key of OpenSSL type `type` read from one DER form, or null (the
// SubjectPublicKeyInfo and PKCS #8 readers take any type). For PKCS #8,
// `*undecodable` (when given) is 1 when the PrivateKeyInfo itself did not
// decode, 0 when its key could not be made.
EVP_PKEY* zrpki_key_from_der(int type, Zrpki_KeyDerForm form, const unsigned char* bytes,
                             int length, int* undecodable);

// The second of a pair of 32-bit settings (the RC2 effective key length
// after the RC2 key length); -1 when `value` is null, else 0.
int zrpki_get_second_int(int version, const int32_t* record, int* value);

}  // extern "C"

namespace zrpki {

// The DSA slots a generator runs on its DSA parameter record (5 generate
// parameters, 11 set bit length, 12 get and 13 set parameters), for a
// generator whose record `recordOf` finds from its DSA interface.
template <Zrpki_DsaParamRecord* (*recordOf)(Zrpki_KeyGenIface*)>
struct DsaRecordSlots {
  static int generateParams(int version, Zrpki_KeyGenIface* iface, const unsigned char* seed,
                            int seedLength) {
    return zrpki_dsaparams_generate(version, seed, seedLength, recordOf(iface));
  }
  static int setBits(int version, Zrpki_KeyGenIface* iface, int bits) {
    return zrpki_dsa_set_bitlen(version, recordOf(iface), bits);
  }
  static int getParams(int version, Zrpki_KeyGenIface* iface, Zrpki_DsaParams** params) {
    return zrpki_dsa_get_params(version, recordOf(iface), params);
  }
  static int setParams(int version, Zrpki_KeyGenIface* iface, const Zrpki_DsaParams* params) {
    return zrpki_dsa_set_params(version, recordOf(iface), params);
  }
};

}  // namespace zrpki
