// DSA parameters: the generators' parameter record (generation, bit length,
// setting and reading), the byte-string record of the API with its DER
// form (Dss-Parms), and the DSA key's parameter reading.
#include "pki/crypto/dsa.h"

#include <cstring>

#include "crypto_thunks.h"
#include "pki/base/trace.h"
#include "pki/crypto/crypto_module.h"

namespace {

using zrpki::kModCrypto;

int dsaFail(int version, int code, const char* message) {
  ZRPKI_PUSH(version, kModCrypto, code, message);
  return -1;
}

// The messages of one of p, q and g.
struct Component {
  const char* allocating;
  const char* copying;
};
constexpr Component kComponents[3] = {{"allocating p parameter", "copying p parameter"},
                                      {"allocating q parameter", "copying q parameter"},
                                      {"allocating g parameter", "copying g parameter"}};

// The big-endian bytes of `value` into a new buffer; 0 / -1.
int bytesOf(int version, const BIGNUM* value, const Component& names, unsigned char** bytes,
            int32_t* length) {
  const int count = (mvopenssl_BN_num_bits(value) + 7) / 8;
  *bytes = static_cast<unsigned char*>(zrpki_mem_alloc(version, count > 0 ? count : 1));
  if (*bytes == nullptr) return dsaFail(version, zrpki::kErrMemory, names.allocating);
  if (count < 0 || mvopenssl_BN_bn2bin(value, *bytes) != count) {
    return dsaFail(version, zrpki::kErrMemory, names.copying);
  }
  *length = count;
  return 0;
}

// p, q and g from the record's byte strings (null for a missing one).
bool numbersOf(int version, const Zrpki_DsaParams* params, BIGNUM* (&numbers)[3]) {
  const unsigned char* bytes[3] = {params->p, params->q, params->g};
  const int32_t lengths[3] = {params->p_length, params->q_length, params->g_length};
  for (int i = 0; i < 3; ++i) {
    numbers[i] = mvopenssl_BN_bin2bn(bytes[i], lengths[i], nullptr);
    if (numbers[i] == nullptr) {
      dsaFail(version, zrpki::kErrMemory, kComponents[i].allocating);
      return false;
    }
  }
  return true;
}

void freeNumbers(BIGNUM* (&numbers)[3]) {
  for (BIGNUM*& number : numbers) {
    mvopenssl_BN_free(number);
    number = nullptr;
  }
}

// The numbers p, q, g of a DSA key or parameter set; false when one is
// missing.
bool numbersOfKey(EVP_PKEY* pkey, BIGNUM* (&numbers)[3]) {
  const char* const names[3] = {"p", "q", "g"};
  bool complete = true;
  for (int i = 0; i < 3; ++i) {
    numbers[i] = nullptr;
    complete = mvopenssl_EVP_PKEY_get_bn_param(pkey, names[i], &numbers[i]) == 1 && complete;
  }
  return complete;
}

EVP_PKEY* keyObjectPkey(void* iface) {
  return static_cast<Zrpki_AsymKeyObject*>(zrpki::objectOf(iface))->pkey;
}

// A key's `DsaKey` interface with a reference of its own, or null.
void* dsaKeyOf(int version, Zrpki_Key* key) {
  return key != nullptr ? zrpki_iface_query(version, key, &zrpki_iid_DsaKey) : nullptr;
}

}  // namespace

extern "C" {

int zrpki_dsaparams_init(int, Zrpki_DsaParamRecord* record) {
  record->bits = 1024;
  record->p = record->q = record->g = nullptr;
  record->flag = 1;
  return 0;
}

void zrpki_dsaparams_clear(int, Zrpki_DsaParamRecord* record) {
  mvopenssl_BN_free(record->p);
  mvopenssl_BN_free(record->q);
  mvopenssl_BN_free(record->g);
  record->p = record->q = record->g = nullptr;
}

int zrpki_dsaparams_generate(int version, const unsigned char* seed, int seed_length,
                             Zrpki_DsaParamRecord* record) {
  EVP_PKEY* made = mvopenssl_EVP_PKEY_paramgen_dsa(record->bits, seed, seed_length);
  if (made == nullptr) {
    return dsaFail(version, zrpki::kErrData, "unable to generate dsa parameters");
  }
  BIGNUM* numbers[3];
  const bool complete = numbersOfKey(made, numbers);
  mvopenssl_EVP_PKEY_free(made);
  if (!complete) {
    freeNumbers(numbers);
    return dsaFail(version, zrpki::kErrMemory, "copying dsa parameters");
  }
  zrpki_dsaparams_clear(version, record);
  record->p = numbers[0];
  record->q = numbers[1];
  record->g = numbers[2];
  return 0;
}

int zrpki_dsa_set_bitlen(int version, Zrpki_DsaParamRecord* record, int bits) {
  if (bits < 512 || bits > 1024 || bits % 64 != 0) {
    return dsaFail(version, zrpki::kCryptoKeyLength,
                   "invalid key size, must be 512 <= bitlen <= 1024 and multiple of 64");
  }
  record->bits = bits;
  return 0;
}

int zrpki_dsa_set_params(int version, Zrpki_DsaParamRecord* record, const Zrpki_DsaParams* params) {
  if (params == nullptr) return dsaFail(version, zrpki::kErrParameter, "dsaparms is null");
  if (params->p == nullptr || params->q == nullptr || params->g == nullptr) {
    return dsaFail(version, zrpki::kErrParameter, "dsa parameters are null");
  }
  BIGNUM* numbers[3] = {};
  if (!numbersOf(version, params, numbers)) {
    freeNumbers(numbers);
    return -1;
  }
  zrpki_dsaparams_clear(version, record);
  record->p = numbers[0];
  record->q = numbers[1];
  record->g = numbers[2];
  return 0;
}

int zrpki_dsa_get_params(int version, const Zrpki_DsaParamRecord* record,
                         Zrpki_DsaParams** params) {
  if (record->p == nullptr || record->q == nullptr || record->g == nullptr) {
    return dsaFail(version, zrpki::kCryptoKeyGen, "DSA parameters not generated yet");
  }
  if (params == nullptr) return dsaFail(version, zrpki::kErrParameter, "dsaparms is null");
  return zrpki_dsaparams_from_bn(version, record->p, record->q, record->g, params);
}

int zrpki_dsaparams_from_bn(int version, const BIGNUM* p, const BIGNUM* q, const BIGNUM* g,
                            Zrpki_DsaParams** params) {
  auto* made = static_cast<Zrpki_DsaParams*>(zrpki_mem_alloc(version, sizeof(Zrpki_DsaParams)));
  if (made == nullptr) return dsaFail(version, zrpki::kErrMemory, "allocating dsa parameters");
  std::memset(made, 0, sizeof *made);
  if (bytesOf(version, p, kComponents[0], &made->p, &made->p_length) != 0 ||
      bytesOf(version, q, kComponents[1], &made->q, &made->q_length) != 0 ||
      bytesOf(version, g, kComponents[2], &made->g, &made->g_length) != 0) {
    zrpkiex_dsaparams_release(version, made);
    return -1;
  }
  *params = made;
  return 0;
}

int zrpki_dsa_key_params(int version, void* iface, int* bits, Zrpki_DsaParams** params) {
  EVP_PKEY* pkey = keyObjectPkey(iface);
  if (bits != nullptr) {
    *bits = mvopenssl_EVP_PKEY_get_bits(pkey);
    if (*bits <= 0) return dsaFail(version, zrpki::kCryptoBadKey, "unknown key size");
  }
  if (params == nullptr) return 0;
  BIGNUM* numbers[3];
  int status = -1;
  if (!numbersOfKey(pkey, numbers)) {
    dsaFail(version, zrpki::kErrMemory, "allocating dsa parameters");
  } else {
    status = zrpki_dsaparams_from_bn(version, numbers[0], numbers[1], numbers[2], params);
  }
  freeNumbers(numbers);
  return status;
}

}  // extern "C"

namespace {

// The `DsaKey` parameters operation behind the two API getters.
int keyParams(int version, Zrpki_Key* key, int* bits, Zrpki_DsaParams** params,
              const char* nullOut) {
  void* dsa = dsaKeyOf(version, key);
  int status = -1;
  if (dsa == nullptr) {
    dsaFail(version, zrpki::kErrParameter, "key must be a dsa key");
  } else if (bits == nullptr && params == nullptr) {
    dsaFail(version, zrpki::kErrParameter, nullOut);
  } else {
    status = static_cast<const Zrpki_DsaKeyOps*>(*static_cast<const void**>(dsa))
                 ->params(version, dsa, bits, params);
  }
  zrpki::releaseInterface(version, dsa);
  return status;
}

}  // namespace

extern "C" {

int zrpkiex_dsa_get_bitlen(int version, Zrpki_Key* key, int* bits) {
  zrpki::Trace trace("zrpkiex_dsa_get_bitlen", kModCrypto, version, key, bits);
  return trace.ret(keyParams(version, key, bits, nullptr, "bitlen cannot be NULL"));
}

int zrpkiex_dsa_get_parms(int version, Zrpki_Key* key, Zrpki_DsaParams** params) {
  zrpki::Trace trace("zrpkiex_dsa_get_parms", kModCrypto, version, key, params);
  return trace.ret(keyParams(version, key, nullptr, params, "parms cannot be NULL"));
}

int zrpkiex_dsaparams_export(int version, Zrpki_DsaParams* params, unsigned char** der) {
  zrpki::Trace trace("zrpkiex_dsaparams_export", kModCrypto, version, params, der);
  if (params == nullptr)
    return trace.ret(dsaFail(version, zrpki::kErrParameter, "parms cannot be NULL"));
  if (der == nullptr)
    return trace.ret(dsaFail(version, zrpki::kErrParameter, "data cannot be NULL"));
  BIGNUM* numbers[3] = {};
  EVP_PKEY* pkey = nullptr;
  int length = -1;
  if (numbersOf(version, params, numbers) &&
      (pkey = mvopenssl_EVP_PKEY_fromdata_ffc("DSA", numbers[0], numbers[1], numbers[2],
                                              nullptr)) != nullptr &&
      (length = mvopenssl_i2d_KeyParams(pkey, nullptr)) > 0) {
    const bool own = *der == nullptr;
    unsigned char* buffer =
        own ? static_cast<unsigned char*>(zrpki_mem_alloc(version, length)) : *der;
    unsigned char* cursor = buffer;
    if (buffer == nullptr) {
      length = dsaFail(version, zrpki::kErrMemory, "allocating dsa parameters");
    } else if (mvopenssl_i2d_KeyParams(pkey, &cursor) != length) {
      length = -1;
      if (own) zrpki_mem_free(version, buffer);
    } else {
      *der = buffer;
    }
  } else {
    length = -1;
  }
  mvopenssl_EVP_PKEY_free(pkey);
  freeNumbers(numbers);
  return trace.ret(length);
}

int zrpkiex_dsaparams_import(int version, const unsigned char* der, int length,
                             Zrpki_DsaParams** params) {
  zrpki::Trace trace("zrpkiex_dsaparams_import", kModCrypto, version, der, length, params);
  if (params == nullptr)
    return trace.ret(dsaFail(version, zrpki::kErrParameter, "parms cannot be NULL"));
  if (der == nullptr)
    return trace.ret(dsaFail(version, zrpki::kErrParameter, "data cannot be NULL"));
  const unsigned char* cursor = der;
  EVP_PKEY* pkey = mvopenssl_d2i_KeyParams(EVP_PKEY_DSA, nullptr, &cursor, length);
  BIGNUM* numbers[3] = {};
  int status = -1;
  if (pkey == nullptr || !numbersOfKey(pkey, numbers)) {
    dsaFail(version, zrpki::kErrMemory, "importing dsa parameters");
  } else {
    status = zrpki_dsaparams_from_bn(version, numbers[0], numbers[1], numbers[2], params);
  }
  freeNumbers(numbers);
  mvopenssl_EVP_PKEY_free(pkey);
  return trace.ret(status);
}

void zrpkiex_dsaparams_release(int version, Zrpki_DsaParams* params) {
  zrpki::Trace trace("zrpkiex_dsaparams_release", kModCrypto, version, params);
  if (params != nullptr) {
    zrpki_mem_free(version, params->p);
    zrpki_mem_free(version, params->q);
    zrpki_mem_free(version, params->g);
    zrpki_mem_free(version, params);
  }
  trace.retVoid();
}

}  // extern "C"
