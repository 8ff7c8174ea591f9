// DSA parameters: the byte-string record that crosses the API
// (`Zrpki_DsaParams`), the generators' parameter record of OpenSSL numbers,
// and the operations the software and token generators share.
#pragma once

#include <openssl/bn.h>

#include <cstdint>

#include "pki/crypto/key.h"

extern "C" {

// p, q and g as big-endian unsigned bytes from the library allocator.
struct Zrpki_DsaParams {
  unsigned char* p;
  int32_t p_length;
  unsigned char* q;
  int32_t q_length;
  unsigned char* g;
  int32_t g_length;
};

// A generator's DSA settings: the bit length to generate and the
// parameters once known.
struct Zrpki_DsaParamRecord {
  int32_t bits;
  BIGNUM* p;
  BIGNUM* q;
  BIGNUM* g;
  int32_t flag;  // 1: the device can make DSA keys
};

// Bit length 1024, no numbers, flag 1; 0.
int zrpki_dsaparams_init(int version, Zrpki_DsaParamRecord* record);
// Frees the numbers the record holds.
void zrpki_dsaparams_clear(int version, Zrpki_DsaParamRecord* record);
// New parameters of the record's bit length (a seed shorter than 20 bytes
// is ignored, as DSA_generate_parameters did); 0 / -1.
int zrpki_dsaparams_generate(int version, const unsigned char* seed, int seed_length,
                             Zrpki_DsaParamRecord* record);
// 512 to 1024 bits in steps of 64, else 0x30011; 0 / -1.
int zrpki_dsa_set_bitlen(int version, Zrpki_DsaParamRecord* record, int bits);
int zrpki_dsa_set_params(int version, Zrpki_DsaParamRecord* record, const Zrpki_DsaParams* params);
int zrpki_dsa_get_params(int version, const Zrpki_DsaParamRecord* record, Zrpki_DsaParams** params);

// A new record with the bytes of p, q and g; 0, or -1 with code 2 and the
// message naming what failed.
int zrpki_dsaparams_from_bn(int version, const BIGNUM* p, const BIGNUM* q, const BIGNUM* g,
                            Zrpki_DsaParams** params);
void zrpkiex_dsaparams_release(int version, Zrpki_DsaParams* params);

// The `DsaKey` operation on that interface of a software or token key: the
// key's bit length and a new parameter record, each output optional; 0 / -1.
int zrpki_dsa_key_params(int version, void* iface, int* bits, Zrpki_DsaParams** params);

}  // extern "C"
