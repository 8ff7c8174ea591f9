// CMC controls: the request body's life, the controls the library writes
// (transaction id, data return, key archival, key recovery request) and
// the reading of a control's type and of a key recovery response.
#include <cstring>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/cmc/cmc.h"
#include "pki/crypto/der.h"
#include "pki/crypto/key.h"

namespace {

using zrpki::kCmcAttribute;
using zrpki::kModCmc;

int attrFail(int version, const char* message) {
  ZRPKI_PUSH(version, kModCmc, kCmcAttribute, message);
  return -1;
}

OPENSSL_STACK* attribStackOf(STACK_OF(ASN1_TYPE) * values) {
  return reinterpret_cast<OPENSSL_STACK*>(values);
}

// Body part id, object and one OCTET STRING value of `length` bytes.
bool fill(TaggedAttribute* attr, int nid, long body_part, const unsigned char* bytes, int length) {
  ASN1_OBJECT* object = mvopenssl_OBJ_nid2obj(nid);
  if (object == nullptr || mvopenssl_ASN1_INTEGER_set(attr->bodyPartID, body_part) != 1) {
    return false;
  }
  mvopenssl_ASN1_OBJECT_free(attr->attrType);
  attr->attrType = object;
  ASN1_TYPE* value = mvopenssl_ASN1_TYPE_new();
  if (value == nullptr ||
      mvopenssl_ASN1_TYPE_set_octetstring(value, const_cast<unsigned char*>(bytes), length) != 1 ||
      mvopenssl_OPENSSL_sk_push(attribStackOf(attr->attrValues), value) <= 0) {
    mvopenssl_ASN1_TYPE_free(value);
    return false;
  }
  return true;
}

// The DER of a value in a new buffer (a zero-length encoding included):
// the length, or -1.
int encodeValue(int version, i2d_of_void* encoder, const void* value, unsigned char** der) {
  *der = nullptr;
  const int length = encoder(value, nullptr);
  if (length < 0) return -1;
  *der = static_cast<unsigned char*>(zrpki_mem_alloc(version, length > 0 ? length : 1));
  if (*der == nullptr) return -1;
  unsigned char* cursor = *der;
  if (length > 0 && encoder(value, &cursor) != length) {
    zrpki_mem_free(version, *der);
    *der = nullptr;
    return -1;
  }
  return length;
}

template <typename T>
i2d_of_void* encoderOf(int (*encoder)(const T*, unsigned char**)) {
  return reinterpret_cast<i2d_of_void*>(encoder);
}

}  // namespace

extern "C" {

int zrpki_cmc_pkidata_create(int /*version*/, PKIData** data) {
  *data = mvopenssl_PKIData_new();
  return *data != nullptr ? 0 : -1;
}

void zrpki_cmc_pkidata_free(int /*version*/, PKIData* data) { mvopenssl_PKIData_free(data); }

int zrpki_cmc_pkidata_to_der(int version, PKIData* data, unsigned char** buffer) {
  return zrpki_asn1_to_der_buf(version, encoderOf(mvopenssl_i2d_PKIData), data, buffer);
}

int zrpki_cmc_attr_create(int /*version*/, TaggedAttribute** attr) {
  *attr = mvopenssl_TaggedAttribute_new();
  return *attr != nullptr ? 0 : -1;
}

void zrpki_cmc_attr_free(int /*version*/, TaggedAttribute* attr) {
  mvopenssl_TaggedAttribute_free(attr);
}

int zrpki_cmc_attr_encoded(int version, i2d_of_void* encoder, const void* value, long body_part,
                           int nid, TaggedAttribute** attr) {
  *attr = nullptr;
  TaggedAttribute* made = mvopenssl_TaggedAttribute_new();
  unsigned char* der = nullptr;
  const int length = made != nullptr ? encodeValue(version, encoder, value, &der) : -1;
  const bool filled = length >= 0 && fill(made, nid, body_part, der, length);
  zrpki_mem_free(version, der);
  if (!filled) {
    mvopenssl_TaggedAttribute_free(made);
    return -1;
  }
  *attr = made;
  return 0;
}

int zrpki_cmc_attr_add_der(int /*version*/, TaggedAttribute* attr, int nid, long body_part,
                           const unsigned char* der, int length, STACK_OF(TaggedAttribute) * list) {
  if (attr == nullptr || list == nullptr || !fill(attr, nid, body_part, der, length)) return -1;
  return mvopenssl_OPENSSL_sk_push(reinterpret_cast<OPENSSL_STACK*>(list), attr) > 0 ? 0 : -1;
}

int zrpki_cmc_attr_key_archival(int version, long body_part, long request_part, long content_part,
                                TaggedAttribute** attr) {
  *attr = nullptr;
  KeyArchival* value = mvopenssl_KeyArchival_new();
  int result = -1;
  if (value != nullptr && mvopenssl_ASN1_INTEGER_set(value->reqBodyPartID, request_part) == 1 &&
      mvopenssl_ASN1_INTEGER_set(value->cmsBodyPartID, content_part) == 1) {
    result = zrpki_cmc_attr_encoded(version, encoderOf(mvopenssl_i2d_KeyArchival), value, body_part,
                                    zrpki_cmc_nid_key_archival(), attr);
  }
  mvopenssl_KeyArchival_free(value);
  return result;
}

// The shroud is the key's SubjectPublicKeyInfo; the AlgorithmIdentifier
// names the session key's cipher (OpenSSL 3 cannot encode an undefined
// object).
int zrpki_cmc_attr_key_recover_req(int version, long body_part, Zrpki_Key* key,
                                   TaggedAttribute** attr) {
  *attr = nullptr;
  EVP_PKEY* pkey = nullptr;
  if (key == nullptr || zrpki_key_get_evp_pkey(version, key, &pkey) != 0) return -1;
  KeyRecoverReq* value = mvopenssl_KeyRecoverReq_new();
  int result = -1;
  if (value != nullptr &&
      mvopenssl_X509_PUBKEY_set(&value->shroudIdentification->d.subjectPublicKeyInfo, pkey) > 0) {
    value->shroudIdentification->type = 0;
    ASN1_OBJECT* cipher = mvopenssl_OBJ_nid2obj(NID_des_ede3_cbc);
    if (cipher != nullptr && mvopenssl_X509_ALGOR_set0(value->bulkEncryptionAlgorithm, cipher,
                                                       V_ASN1_UNDEF, nullptr) == 1) {
      result = zrpki_cmc_attr_encoded(version, encoderOf(mvopenssl_i2d_KeyRecoverReq), value,
                                      body_part, zrpki_cmc_nid_key_recover_req(), attr);
    }
  }
  mvopenssl_KeyRecoverReq_free(value);
  mvopenssl_EVP_PKEY_free(pkey);
  return result;
}

int zrpki_cmc_attr_transaction_id(int version, long value, TaggedAttribute** attr) {
  *attr = nullptr;
  ASN1_INTEGER* integer = mvopenssl_ASN1_INTEGER_new();
  int result = -1;
  if (integer != nullptr && mvopenssl_ASN1_INTEGER_set(integer, value) == 1) {
    result = zrpki_cmc_attr_encoded(version, encoderOf(mvopenssl_i2d_ASN1_INTEGER), integer,
                                    zrpki::kBodyPartControl, zrpki::kNidCmcTransactionId, attr);
  }
  mvopenssl_ASN1_INTEGER_free(integer);
  return result;
}

int zrpki_cmc_attr_data_return(int version, const unsigned char* bytes, int length,
                               TaggedAttribute** attr) {
  *attr = nullptr;
  ASN1_STRING* string = mvopenssl_ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
  int result = -1;
  if (string != nullptr && mvopenssl_ASN1_STRING_set(string, bytes, length) == 1) {
    result = zrpki_cmc_attr_encoded(version, encoderOf(mvopenssl_i2d_ASN1_OCTET_STRING), string,
                                    zrpki::kBodyPartControl, zrpki::kNidCmcDataReturn, attr);
  }
  mvopenssl_ASN1_STRING_free(string);
  return result;
}

int zrpki_cmc_attr_get_type(int version, TaggedAttribute* attr, int* nid) {
  if (attr == nullptr || nid == nullptr) return attrFail(version, "Invalid arguments");
  *nid = mvopenssl_OBJ_obj2nid(attr->attrType);
  return 0;
}

// The value must be an OCTET STRING holding exactly one KeyRecoveryRsp.
int zrpki_cmc_attr_recovery_bpid(int version, TaggedAttribute* attr, long* body_part) {
  if (attr == nullptr || body_part == nullptr) return attrFail(version, "Invalid arguments");
  const int recoveryRsp = zrpki_cmc_nid_key_recovery_rsp();
  auto* values = attribStackOf(attr->attrValues);
  auto* value = values != nullptr && mvopenssl_OPENSSL_sk_num(values) > 0
                    ? static_cast<ASN1_TYPE*>(mvopenssl_OPENSSL_sk_value(values, 0))
                    : nullptr;
  if (recoveryRsp == NID_undef || mvopenssl_OBJ_obj2nid(attr->attrType) != recoveryRsp) {
    return attrFail(version, "Retrieving recovery response");
  }
  KeyRecoveryRsp* response =
      zrpki::decodeOctets(value, mvopenssl_d2i_KeyRecoveryRsp, mvopenssl_KeyRecoveryRsp_free);
  const long id = response != nullptr ? mvopenssl_ASN1_INTEGER_get(response->bodyPartID) : -1;
  mvopenssl_KeyRecoveryRsp_free(response);
  if (id < 0) {
    mvopenssl_ERR_clear_error();
    return attrFail(version, "Retrieving recovery response");
  }
  *body_part = id;
  return 0;
}

}  // extern "C"
