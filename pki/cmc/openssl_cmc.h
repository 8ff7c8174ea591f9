// The CMC message structures (RFC 2797) and the key archival controls as
// the library holds them in memory. Their encoders and decoders are OpenSSL
// ASN.1 templates compiled into the crypto companion (they refer to
// OpenSSL's own item tables); libmvpki reaches T_new, T_free, i2d_T and
// d2i_T through the crypto table as mvopenssl_<name>.
#pragma once

#include <openssl/asn1.h>
#include <openssl/crmf.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PKIData PKIData;
typedef struct TaggedAttribute TaggedAttribute;
typedef struct TaggedCertificationRequest TaggedCertificationRequest;
typedef struct TaggedRequest TaggedRequest;
typedef struct TaggedContentInfo TaggedContentInfo;
typedef struct OtherMsg OtherMsg;
typedef struct ResponseBody ResponseBody;
typedef struct PendInfo PendInfo;
typedef struct OtherInfo OtherInfo;
typedef struct CMCStatusInfo CMCStatusInfo;
typedef struct GetCert GetCert;
typedef struct GetCRL GetCRL;
typedef struct RevRequest RevRequest;
typedef struct KeyArchival KeyArchival;
typedef struct ShroudIdentification ShroudIdentification;
typedef struct KeyRecoverReq KeyRecoverReq;
typedef struct KeyRecoveryRsp KeyRecoveryRsp;

// The request body: four lists, always encoded (an empty list as 30 00).
struct PKIData {
  STACK_OF(TaggedAttribute) * controlSequence;
  STACK_OF(TaggedRequest) * reqSequence;
  STACK_OF(TaggedContentInfo) * cmsSequence;
  STACK_OF(OtherMsg) * otherMsgSequence;
};

// A control: attrValues is a SET OF ANY, written in DER order.
struct TaggedAttribute {
  ASN1_INTEGER* bodyPartID;
  ASN1_OBJECT* attrType;
  STACK_OF(ASN1_TYPE) * attrValues;
};

struct TaggedCertificationRequest {
  ASN1_INTEGER* bodyPartID;
  X509_REQ* certificationRequest;
};

// CHOICE: type -1 none, 0 tcr (implicit [0]), 1 crm (implicit [1]).
struct TaggedRequest {
  int type;
  union {
    TaggedCertificationRequest* tcr;
    OSSL_CRMF_MSG* crm;
  } d;
};

struct TaggedContentInfo {
  ASN1_INTEGER* bodyPartID;
  PKCS7* contentInfo;
};

struct OtherMsg {
  ASN1_INTEGER* bodyPartID;
  ASN1_OBJECT* otherMsgType;
  ASN1_TYPE* otherMsgValue;
};

// The response body (RFC 2797's PKIResponse).
struct ResponseBody {
  STACK_OF(TaggedAttribute) * controlSequence;
  STACK_OF(TaggedContentInfo) * cmsSequence;
  STACK_OF(OtherMsg) * otherMsgSequence;
};

struct PendInfo {
  ASN1_INTEGER* pendToken;
  ASN1_GENERALIZEDTIME* pendTime;
};

// CHOICE: type 0 failInfo, 1 pendInfo.
struct OtherInfo {
  int type;
  union {
    ASN1_INTEGER* failInfo;
    PendInfo* pendInfo;
  } d;
};

// cMCStatus: 0 success, 2 failed, 3 pending, 4 noSupport, 5 confirmRequired.
struct CMCStatusInfo {
  ASN1_INTEGER* cMCStatus;
  STACK_OF(ASN1_INTEGER) * bodyList;
  ASN1_UTF8STRING* statusString;  // optional
  OtherInfo* otherInfo;           // optional
};

struct GetCert {
  GENERAL_NAME* issuerName;
  ASN1_INTEGER* serialNumber;
};

// Absent members are null and encode to nothing.
struct GetCRL {
  X509_NAME* issuerName;
  GENERAL_NAME* cRLName;
  ASN1_GENERALIZEDTIME* time;
  ASN1_BIT_STRING* reasons;
};

struct RevRequest {
  X509_NAME* issuerName;
  ASN1_INTEGER* serialNumber;
  ASN1_ENUMERATED* reason;
  ASN1_GENERALIZEDTIME* invalidityDate;  // optional
  ASN1_OCTET_STRING* sharedSecret;       // optional
  ASN1_UTF8STRING* comment;              // optional
};

// Key archival: the request whose key is archived and the content that
// holds the encrypted key; the key identifier is never set.
struct KeyArchival {
  ASN1_INTEGER* reqBodyPartID;
  ASN1_INTEGER* cmsBodyPartID;
  ASN1_OCTET_STRING* selectedKeyIdentifier;
};

// CHOICE: type -1 none, 0 SubjectPublicKeyInfo (implicit [0]), 1
// AlgorithmIdentifier (implicit [1]).
struct ShroudIdentification {
  int type;
  union {
    X509_PUBKEY* subjectPublicKeyInfo;
    X509_ALGOR* allowedAlgorithms;
  } d;
};

struct KeyRecoverReq {
  ShroudIdentification* shroudIdentification;
  X509_ALGOR* bulkEncryptionAlgorithm;
  ASN1_OCTET_STRING* selectedKeyIdentifier;  // never set
};

// The body part of the content that carries the recovered key; nothing may
// follow it.
struct KeyRecoveryRsp {
  ASN1_INTEGER* bodyPartID;
};

// The companion's routines (libmvpki calls them as mvopenssl_<name>).
#define ZRPKI_CMC_DECLARE(T)                                    \
  T* T##_new(void);                                             \
  void T##_free(T* value);                                      \
  int i2d_##T(const T* value, unsigned char** out);             \
  T* d2i_##T(T** value, const unsigned char** in, long length); \
  const ASN1_ITEM* T##_it(void);

ZRPKI_CMC_DECLARE(PKIData)
ZRPKI_CMC_DECLARE(TaggedAttribute)
ZRPKI_CMC_DECLARE(TaggedCertificationRequest)
ZRPKI_CMC_DECLARE(TaggedRequest)
ZRPKI_CMC_DECLARE(TaggedContentInfo)
ZRPKI_CMC_DECLARE(OtherMsg)
ZRPKI_CMC_DECLARE(ResponseBody)
ZRPKI_CMC_DECLARE(PendInfo)
ZRPKI_CMC_DECLARE(OtherInfo)
ZRPKI_CMC_DECLARE(CMCStatusInfo)
ZRPKI_CMC_DECLARE(GetCert)
ZRPKI_CMC_DECLARE(GetCRL)
ZRPKI_CMC_DECLARE(RevRequest)
ZRPKI_CMC_DECLARE(KeyArchival)
ZRPKI_CMC_DECLARE(ShroudIdentification)
ZRPKI_CMC_DECLARE(KeyRecoverReq)
ZRPKI_CMC_DECLARE(KeyRecoveryRsp)

#undef ZRPKI_CMC_DECLARE

// Creates (once per process) the objects of the three key archival
// controls from their dotted texts, unless OpenSSL knows them already, and
// puts their numbers into nids[0..2]: 1, or 0 when a text is not a dotted
// object identifier or an object cannot be made.
int companion_cmc_objects(const char* archival, const char* recover_req, const char* recovery_rsp,
                          int* nids);

#ifdef __cplusplus
}  // extern "C"
#endif
