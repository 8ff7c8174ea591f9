/* The CMC message structures of RFC 2797 as OpenSSL ASN.1 templates: the
 * templates give every type its constructor, release, DER encoder and a
 * decoder that checks every member's type. Implicit tags keep the
 * constructed bit of the tagged encoding (a tcr request begins with A0). */
#include "pki/cmc/openssl_cmc.h"

#include <openssl/asn1t.h>

ASN1_SEQUENCE(TaggedAttribute) = {
    ASN1_SIMPLE(TaggedAttribute, bodyPartID, ASN1_INTEGER),
    ASN1_SIMPLE(TaggedAttribute, attrType, ASN1_OBJECT),
    ASN1_SET_OF(TaggedAttribute, attrValues, ASN1_ANY),
} ASN1_SEQUENCE_END(TaggedAttribute)
IMPLEMENT_ASN1_FUNCTIONS(TaggedAttribute)

ASN1_SEQUENCE(TaggedCertificationRequest) = {
    ASN1_SIMPLE(TaggedCertificationRequest, bodyPartID, ASN1_INTEGER),
    ASN1_SIMPLE(TaggedCertificationRequest, certificationRequest, X509_REQ),
} ASN1_SEQUENCE_END(TaggedCertificationRequest)
IMPLEMENT_ASN1_FUNCTIONS(TaggedCertificationRequest)

/* The crm alternative is OpenSSL's own CRMF CertReqMsg. */
ASN1_CHOICE(TaggedRequest) = {
    ASN1_IMP(TaggedRequest, d.tcr, TaggedCertificationRequest, 0),
    ASN1_IMP(TaggedRequest, d.crm, OSSL_CRMF_MSG, 1),
} ASN1_CHOICE_END(TaggedRequest)
IMPLEMENT_ASN1_FUNCTIONS(TaggedRequest)

ASN1_SEQUENCE(TaggedContentInfo) = {
    ASN1_SIMPLE(TaggedContentInfo, bodyPartID, ASN1_INTEGER),
    ASN1_SIMPLE(TaggedContentInfo, contentInfo, PKCS7),
} ASN1_SEQUENCE_END(TaggedContentInfo)
IMPLEMENT_ASN1_FUNCTIONS(TaggedContentInfo)

ASN1_SEQUENCE(OtherMsg) = {
    ASN1_SIMPLE(OtherMsg, bodyPartID, ASN1_INTEGER),
    ASN1_SIMPLE(OtherMsg, otherMsgType, ASN1_OBJECT),
    ASN1_SIMPLE(OtherMsg, otherMsgValue, ASN1_ANY),
} ASN1_SEQUENCE_END(OtherMsg)
IMPLEMENT_ASN1_FUNCTIONS(OtherMsg)

ASN1_SEQUENCE(PKIData) = {
    ASN1_SEQUENCE_OF(PKIData, controlSequence, TaggedAttribute),
    ASN1_SEQUENCE_OF(PKIData, reqSequence, TaggedRequest),
    ASN1_SEQUENCE_OF(PKIData, cmsSequence, TaggedContentInfo),
    ASN1_SEQUENCE_OF(PKIData, otherMsgSequence, OtherMsg),
} ASN1_SEQUENCE_END(PKIData)
IMPLEMENT_ASN1_FUNCTIONS(PKIData)

ASN1_SEQUENCE(ResponseBody) = {
    ASN1_SEQUENCE_OF(ResponseBody, controlSequence, TaggedAttribute),
    ASN1_SEQUENCE_OF(ResponseBody, cmsSequence, TaggedContentInfo),
    ASN1_SEQUENCE_OF(ResponseBody, otherMsgSequence, OtherMsg),
} ASN1_SEQUENCE_END(ResponseBody)
IMPLEMENT_ASN1_FUNCTIONS(ResponseBody)

ASN1_SEQUENCE(PendInfo) = {
    ASN1_SIMPLE(PendInfo, pendToken, ASN1_INTEGER),
    ASN1_SIMPLE(PendInfo, pendTime, ASN1_GENERALIZEDTIME),
} ASN1_SEQUENCE_END(PendInfo)
IMPLEMENT_ASN1_FUNCTIONS(PendInfo)

ASN1_CHOICE(OtherInfo) = {
    ASN1_SIMPLE(OtherInfo, d.failInfo, ASN1_INTEGER),
    ASN1_SIMPLE(OtherInfo, d.pendInfo, PendInfo),
} ASN1_CHOICE_END(OtherInfo)
IMPLEMENT_ASN1_FUNCTIONS(OtherInfo)

ASN1_SEQUENCE(CMCStatusInfo) = {
    ASN1_SIMPLE(CMCStatusInfo, cMCStatus, ASN1_INTEGER),
    ASN1_SEQUENCE_OF(CMCStatusInfo, bodyList, ASN1_INTEGER),
    ASN1_OPT(CMCStatusInfo, statusString, ASN1_UTF8STRING),
    ASN1_OPT(CMCStatusInfo, otherInfo, OtherInfo),
} ASN1_SEQUENCE_END(CMCStatusInfo)
IMPLEMENT_ASN1_FUNCTIONS(CMCStatusInfo)

ASN1_SEQUENCE(GetCert) = {
    ASN1_SIMPLE(GetCert, issuerName, GENERAL_NAME),
    ASN1_SIMPLE(GetCert, serialNumber, ASN1_INTEGER),
} ASN1_SEQUENCE_END(GetCert)
IMPLEMENT_ASN1_FUNCTIONS(GetCert)

ASN1_SEQUENCE(GetCRL) = {
    ASN1_SIMPLE(GetCRL, issuerName, X509_NAME),
    ASN1_OPT(GetCRL, cRLName, GENERAL_NAME),
    ASN1_OPT(GetCRL, time, ASN1_GENERALIZEDTIME),
    ASN1_OPT(GetCRL, reasons, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(GetCRL)
IMPLEMENT_ASN1_FUNCTIONS(GetCRL)

ASN1_SEQUENCE(RevRequest) = {
    ASN1_SIMPLE(RevRequest, issuerName, X509_NAME),
    ASN1_SIMPLE(RevRequest, serialNumber, ASN1_INTEGER),
    ASN1_SIMPLE(RevRequest, reason, ASN1_ENUMERATED),
    ASN1_OPT(RevRequest, invalidityDate, ASN1_GENERALIZEDTIME),
    ASN1_OPT(RevRequest, sharedSecret, ASN1_OCTET_STRING),
    ASN1_OPT(RevRequest, comment, ASN1_UTF8STRING),
} ASN1_SEQUENCE_END(RevRequest)
IMPLEMENT_ASN1_FUNCTIONS(RevRequest)
