/* The key archival controls: their value types as OpenSSL ASN.1 templates
 * and the objects that name them. OpenSSL has no objects for these
 * controls, so the companion creates them from the dotted texts libmvpki
 * reads from its settings. */
#include <openssl/asn1t.h>
#include <openssl/objects.h>

#include "pki/cmc/openssl_cmc.h"

ASN1_SEQUENCE(KeyArchival) =
    {
        ASN1_SIMPLE(KeyArchival, reqBodyPartID, ASN1_INTEGER),
        ASN1_SIMPLE(KeyArchival, cmsBodyPartID, ASN1_INTEGER),
        ASN1_OPT(KeyArchival, selectedKeyIdentifier, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(KeyArchival) IMPLEMENT_ASN1_FUNCTIONS(KeyArchival)

        ASN1_CHOICE(ShroudIdentification) =
            {
                ASN1_IMP(ShroudIdentification, d.subjectPublicKeyInfo, X509_PUBKEY, 0),
                ASN1_IMP(ShroudIdentification, d.allowedAlgorithms, X509_ALGOR, 1),
} ASN1_CHOICE_END(ShroudIdentification) IMPLEMENT_ASN1_FUNCTIONS(ShroudIdentification)

                ASN1_SEQUENCE(KeyRecoverReq) =
                    {
                        ASN1_SIMPLE(KeyRecoverReq, shroudIdentification, ShroudIdentification),
                        ASN1_SIMPLE(KeyRecoverReq, bulkEncryptionAlgorithm, X509_ALGOR),
                        ASN1_OPT(KeyRecoverReq, selectedKeyIdentifier, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(KeyRecoverReq) IMPLEMENT_ASN1_FUNCTIONS(KeyRecoverReq)

    /* Only the body part id: a decoder meets the end of the value after it. */
    ASN1_SEQUENCE(KeyRecoveryRsp) =
        {
            ASN1_SIMPLE(KeyRecoveryRsp, bodyPartID, ASN1_INTEGER),
} ASN1_SEQUENCE_END(KeyRecoveryRsp) IMPLEMENT_ASN1_FUNCTIONS(KeyRecoveryRsp)

            static const char* const kShortNames[3] = {"jx-cmc-keyArchival", "jx-cmc-keyRecoverReq",
                                                       "jx-cmc-keyRecoveryRsp"};
static const char* const kLongNames[3] = {"CMC key archival", "CMC key recovery request",
                                          "CMC key recovery response"};

/* The object of a dotted text: the known one, or one made now (under its
 * names while they are free). NID_undef when the text is not dotted. */
static int objectOf(const char* text, int which) {
  ASN1_OBJECT* object = text != NULL ? OBJ_txt2obj(text, 1) : NULL;
  if (object == NULL) return NID_undef;
  int nid = OBJ_obj2nid(object);
  ASN1_OBJECT_free(object);
  if (nid != NID_undef) return nid;
  const char* shortName = OBJ_sn2nid(kShortNames[which]) == NID_undef ? kShortNames[which] : NULL;
  const char* longName = OBJ_ln2nid(kLongNames[which]) == NID_undef ? kLongNames[which] : NULL;
  return OBJ_create(text, shortName, longName);
}

int companion_cmc_objects(const char* archival, const char* recover_req, const char* recovery_rsp,
                          int* nids) {
  const char* texts[3] = {archival, recover_req, recovery_rsp};
  if (nids == NULL) return 0;
  for (int i = 0; i < 3; ++i) {
    nids[i] = objectOf(texts[i], i);
    if (nids[i] == NID_undef) return 0;
  }
  return 1;
}
