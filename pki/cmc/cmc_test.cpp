// CMC structures and building blocks: encodings compared with DER written
// by hand and read back by `openssl asn1parse`, the decoders on
// hand-written values, the status look-up and report, the encrypted key
// contents decrypted by `openssl enc`, and the module's start with its key
// archival objects.
#include <gtest/gtest.h>

#include "crypto_thunks.h"
#include "mvpki_layout.h"
#include "pki/cmc/cmc_test_util.h"
#include "pki/crypto/crypto_module.h"
#include "pki/zrpki_test_util.h"

namespace cmcstructures {

using cmctest::asn1parse;
using cmctest::bytesOf;
using cmctest::encoded;
using cmctest::hexOf;
using cmctest::kVersion;
using cmctest::tlv;

// id-cmc-transactionId and id-cmc-statusInfo, as DER object identifiers.
const std::string kTransactionIdOid = bytesOf("06082B06010505070705");
const std::string kStatusInfoOid = bytesOf("06082B06010505070701");

std::string integer(int value) { return tlv(0x02, std::string(1, static_cast<char>(value))); }

// A control as the authority writes it: one OCTET STRING value.
std::string control(int bodyPart, const std::string& oid, const std::string& value) {
  return tlv(0x30, integer(bodyPart) + oid + tlv(0x31, tlv(0x04, value)));
}

std::string statusInfo(int status, const std::string& bodyList, const std::string& text) {
  return tlv(0x30, integer(status) + tlv(0x30, bodyList) + (text.empty() ? "" : tlv(0x0C, text)));
}

ResponseBody* responseOf(const std::string& der) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  return mvopenssl_d2i_ResponseBody(nullptr, &cursor, static_cast<long>(der.size()));
}

TEST(CmcStructures, EncodeAsWrittenByHand) {
  cmctest::CmcModule module;
  cmctest::Parties parties;
  PKIData* empty = nullptr;
  ASSERT_EQ(zrpki_cmc_pkidata_create(kVersion, &empty), 0);
  const std::string emptyDer = encoded(mvopenssl_i2d_PKIData, empty);
  EXPECT_EQ(hexOf(emptyDer), "30083000300030003000");
  EXPECT_EQ(asn1parse(emptyDer),
            "0:cons: SEQUENCE\n1:cons: SEQUENCE\n1:cons: SEQUENCE\n1:cons: SEQUENCE\n"
            "1:cons: SEQUENCE\n");
  zrpki_cmc_pkidata_free(kVersion, empty);

  TaggedAttribute* transaction = nullptr;
  ASSERT_EQ(zrpki_cmc_attr_transaction_id(kVersion, 7, &transaction), 0);
  const std::string transactionDer = encoded(mvopenssl_i2d_TaggedAttribute, transaction);
  EXPECT_EQ(transactionDer, control(0, kTransactionIdOid, bytesOf("020107")));
  EXPECT_EQ(asn1parse(transactionDer),
            "0:cons: SEQUENCE\n1:prim: INTEGER :00\n1:prim: OBJECT :id-cmc-transactionId\n"
            "1:cons: SET\n2:prim: OCTET STRING [HEX DUMP]:020107\n");
  zrpki_cmc_attr_free(kVersion, transaction);

  // The tcr alternative: the TaggedCertificationRequest under [0].
  TaggedRequest* tcr = nullptr;
  ASSERT_EQ(zrpki_cmc_tagged_request_from_p10(kVersion, parties.request, 1, &tcr), 0);
  const std::string tcrDer = encoded(mvopenssl_i2d_TaggedRequest, tcr);
  const std::string expected = tlv(0xA0, integer(1) + parties.requestDer);
  EXPECT_EQ(hexOf(tcrDer), hexOf(expected));
  EXPECT_EQ(asn1parse(tcrDer).substr(0, 30), "0:cons: cont [ 0 ]\n1:prim: INT");
  mvopenssl_TaggedRequest_free(tcr);

  // Data return: an OCTET STRING inside the value's OCTET STRING.
  TaggedAttribute* dataReturn = nullptr;
  const unsigned char bytes[] = {0xAB, 0xCD};
  ASSERT_EQ(zrpki_cmc_attr_data_return(kVersion, bytes, 2, &dataReturn), 0);
  EXPECT_EQ(hexOf(encoded(mvopenssl_i2d_TaggedAttribute, dataReturn)),
            hexOf(control(0, bytesOf("06082B06010505070704"), bytesOf("0402ABCD"))));
  zrpki_cmc_attr_free(kVersion, dataReturn);

  // Key archival: body part 3 names request 1 and content 2.
  TaggedAttribute* archival = nullptr;
  ASSERT_EQ(zrpki_cmc_attr_key_archival(kVersion, 3, 1, 2, &archival), 0);
  int nid = 0;
  ASSERT_EQ(zrpki_cmc_attr_get_type(kVersion, archival, &nid), 0);
  EXPECT_EQ(nid, zrpki_cmc_nid_key_archival());
  const std::string archivalDer = encoded(mvopenssl_i2d_TaggedAttribute, archival);
  const std::string archivalValue = tlv(0x31, tlv(0x04, tlv(0x30, integer(1) + integer(2))));
  EXPECT_EQ(hexOf(archivalDer.substr(2, 3)), "020103");
  EXPECT_EQ(hexOf(archivalDer.substr(archivalDer.size() - archivalValue.size())),
            hexOf(archivalValue));
  EXPECT_NE(
      asn1parse(archivalDer).find(std::string("1:prim: OBJECT :") + zrpki::kCmcDefaultArc + ".1\n"),
      std::string::npos)
      << asn1parse(archivalDer);
  zrpki_cmc_attr_free(kVersion, archival);
}

struct StatusCase {
  const char* name;
  std::string der;
  long status;       // -1: the decoder refuses
  const char* text;  // null: no statusString
  int otherInfo;     // -1 none, 0 failInfo, 1 pendInfo
};

TEST(CmcStructures, DecodeStatusInfo) {
  cmctest::CmcModule module;
  const std::string pend = tlv(0x30, integer(5) + tlv(0x18, "20261214120000Z"));
  const StatusCase cases[] = {
      {"status only", statusInfo(0, "", ""), 0, nullptr, -1},
      {"string and failInfo",
       tlv(0x30, integer(2) + tlv(0x30, integer(0)) + tlv(0x0C, "bad") + integer(2)), 2, "bad", 0},
      {"pendInfo", tlv(0x30, integer(3) + tlv(0x30, "") + pend), 3, nullptr, 1},
      {"octet string for otherInfo", tlv(0x30, integer(2) + tlv(0x30, "") + tlv(0x04, "x")), -1,
       nullptr, -1},
      {"bodyList of strings", tlv(0x30, integer(0) + tlv(0x30, tlv(0x04, "x"))), -1, nullptr, -1},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The hand-written bytes are well-formed DER.
    EXPECT_EQ(asn1parse(c.der).rfind("0:cons: SEQUENCE", 0), 0u);
    const auto* cursor = reinterpret_cast<const unsigned char*>(c.der.data());
    CMCStatusInfo* info =
        mvopenssl_d2i_CMCStatusInfo(nullptr, &cursor, static_cast<long>(c.der.size()));
    if (c.status < 0) {
      EXPECT_EQ(info, nullptr);
      ERR_clear_error();
      continue;
    }
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(ASN1_INTEGER_get(info->cMCStatus), c.status);
    if (c.text == nullptr) {
      EXPECT_EQ(info->statusString, nullptr);
    } else {
      ASSERT_NE(info->statusString, nullptr);
      EXPECT_EQ(
          std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(info->statusString)),
                      ASN1_STRING_length(info->statusString)),
          c.text);
    }
    if (c.otherInfo < 0) {
      EXPECT_EQ(info->otherInfo, nullptr);
    } else {
      ASSERT_NE(info->otherInfo, nullptr);
      EXPECT_EQ(info->otherInfo->type, c.otherInfo);
    }
    mvopenssl_CMCStatusInfo_free(info);
  }
}

struct DecoderCase {
  const char* name;
  int type;  // 0 OtherInfo, 1 KeyRecoveryRsp
  std::string der;
  long value;  // failInfo or body part id; -1 refused
};

TEST(CmcStructures, DecodeOtherInfoAndRecoveryResponse) {
  cmctest::CmcModule module;
  const DecoderCase cases[] = {
      {"failInfo", 0, integer(5), 5},
      {"octet string", 0, tlv(0x04, "\x05"), -1},
      {"nothing", 0, "", -1},
      {"one integer", 1, tlv(0x30, integer(2)), 2},
      {"two integers", 1, tlv(0x30, integer(2) + integer(3)), -1},
      {"empty", 1, tlv(0x30, ""), -1},
  };
  for (const DecoderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* cursor = reinterpret_cast<const unsigned char*>(c.der.data());
    long got = -1;
    if (c.type == 0) {
      OtherInfo* info = mvopenssl_d2i_OtherInfo(nullptr, &cursor, static_cast<long>(c.der.size()));
      if (info != nullptr && info->type == 0) got = ASN1_INTEGER_get(info->d.failInfo);
      mvopenssl_OtherInfo_free(info);
    } else {
      KeyRecoveryRsp* response =
          mvopenssl_d2i_KeyRecoveryRsp(nullptr, &cursor, static_cast<long>(c.der.size()));
      if (response != nullptr) got = ASN1_INTEGER_get(response->bodyPartID);
      mvopenssl_KeyRecoveryRsp_free(response);
    }
    EXPECT_EQ(got, c.value);
    // A refusal is reported on OpenSSL's queue.
    if (c.value < 0) {
      EXPECT_NE(ERR_peek_error(), 0u);
    }
    ERR_clear_error();
  }
}

struct CheckCase {
  const char* name;
  std::string controls;
  long bodyPart;
  int result;
  const char* entry;  // "" none
};

TEST(CmcStatus, LooksUpAndReportsTheStatusOfABodyPart) {
  cmctest::CmcModule module;
  const std::string transaction = control(0, kTransactionIdOid, integer(7));
  const auto status = [](int value, const std::string& list, const std::string& text) {
    return control(1, kStatusInfoOid, statusInfo(value, list, text));
  };
  const CheckCase cases[] = {
      {"failed", transaction + status(2, integer(0), "S"), 0, -1, "0xe0003|revoke request: S"},
      {"success", transaction + status(0, integer(0), "S"), 0, 0, ""},
      {"other body part", transaction + status(2, integer(1), "S"), 0, -1, ""},
      {"pending", status(3, integer(0), "later"), 0, -1, "0xe0004|revoke request: later"},
      {"no support", status(4, integer(0), "no"), 0, -1, "0xe0005|revoke request: no"},
      {"confirm", status(5, integer(0), "ok?"), 0, -1, "0xe0006|revoke request: ok?"},
      {"failed without text", status(2, integer(0), ""), 0, -1, "0xe0003|revoke request"},
      {"status 6", status(6, integer(0), ""), 0, 0, ""},
      {"second of the list", status(2, integer(4) + integer(0), "x"), 0, -1,
       "0xe0003|revoke request: x"},
      {"undecodable value", control(1, kStatusInfoOid, "\x05"), 0, -1, ""},
      {"no controls", "", 0, -1, ""},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    zrpkiex_error_clear(kVersion);
    ResponseBody* body =
        responseOf(tlv(0x30, tlv(0x30, c.controls) + tlv(0x30, "") + tlv(0x30, "")));
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(zrpki_cmc_check_status(kVersion, body, c.bodyPart, "revoke request"), c.result);
    EXPECT_EQ(cmctest::newestEntry(), c.entry);
    mvopenssl_ResponseBody_free(body);
  }
}

TEST(CmcControls, ReadTypeAndRecoveryResponse) {
  cmctest::CmcModule module;
  const auto recovery = [](const std::string& value) {
    ASN1_OBJECT* object = OBJ_nid2obj(zrpki_cmc_nid_key_recovery_rsp());
    const int length = i2d_ASN1_OBJECT(object, nullptr);
    std::string oid(static_cast<size_t>(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(oid.data());
    i2d_ASN1_OBJECT(object, &out);
    return tlv(0x30, integer(0) + oid + tlv(0x31, value));
  };
  struct Case {
    const char* name;
    std::string der;
    long bodyPart;  // -1 refused
  } cases[] = {
      {"response", recovery(tlv(0x04, tlv(0x30, integer(2)))), 2},
      {"two integers", recovery(tlv(0x04, tlv(0x30, integer(2) + integer(3)))), -1},
      {"not an octet string", recovery(tlv(0x30, integer(2))), -1},
      {"statusInfo", control(1, kStatusInfoOid, statusInfo(0, "", "")), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zrpkiex_error_clear(kVersion);
    const auto* cursor = reinterpret_cast<const unsigned char*>(c.der.data());
    TaggedAttribute* attr =
        mvopenssl_d2i_TaggedAttribute(nullptr, &cursor, static_cast<long>(c.der.size()));
    ASSERT_NE(attr, nullptr);
    long bodyPart = -1;
    EXPECT_EQ(zrpki_cmc_attr_recovery_bpid(kVersion, attr, &bodyPart), c.bodyPart < 0 ? -1 : 0);
    if (c.bodyPart >= 0) {
      EXPECT_EQ(bodyPart, c.bodyPart);
    } else {
      EXPECT_EQ(cmctest::newestEntry(), "0xe0007|Retrieving recovery response");
    }
    mvopenssl_TaggedAttribute_free(attr);
  }
  int nid = 0;
  EXPECT_EQ(zrpki_cmc_attr_get_type(kVersion, nullptr, &nid), -1);
  EXPECT_EQ(cmctest::newestEntry(), "0xe0007|Invalid arguments");
}

TEST(CmcContent, EncryptsForOpensslAndDecrypts) {
  cmctest::CmcModule module;
  const std::string keyHex = "0123456789ABCDEFFEDCBA987654321089ABCDEF01234567";
  Zrpki_Key* session = cryptotest::symmetricKey(zrpki::kKeyDes3, keyHex);
  Zrpki_Key* other =
      cryptotest::symmetricKey(zrpki::kKeyDes3, "1123456789ABCDEFFEDCBA987654321089ABCDEF01234567");
  const std::string plain = "twenty bytes of text";
  TaggedContentInfo* tci = nullptr;
  ASSERT_EQ(zrpki_cmc_tci_encrypt(kVersion, reinterpret_cast<const unsigned char*>(plain.data()),
                                  20, 2, session, &tci),
            0);
  EXPECT_EQ(ASN1_INTEGER_get(tci->bodyPartID), 2);
  ASSERT_EQ(OBJ_obj2nid(tci->contentInfo->type), NID_pkcs7_data);
  const ASN1_OCTET_STRING* cipher = tci->contentInfo->d.data;
  ASSERT_EQ(ASN1_STRING_length(cipher), 24);
  const std::string cipherText(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cipher)), 24);
  EXPECT_EQ(
      cryptotest::readBack(
          "openssl enc -d -des-ede3-cbc -K " + keyHex + " -iv 0000000000000000 -in {}", cipherText),
      plain);
  unsigned char* bytes = nullptr;
  int length = 0;
  ASSERT_EQ(zrpki_cmc_tci_decrypt(kVersion, tci, session, &bytes, &length), 0);
  EXPECT_EQ(cryptotest::takeBuffer(bytes, length), plain);
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(zrpki_cmc_tci_decrypt(kVersion, tci, other, &bytes, &length), -1);
  EXPECT_EQ(cmctest::newestEntry(), "0xe0008|Decrypting the returned private key.");
  EXPECT_EQ(zrpki_cmc_tci_decrypt(kVersion, tci, nullptr, &bytes, &length), -1);
  EXPECT_EQ(cmctest::newestEntry(), "0xe0008|Invalid arguments");
  Zrpki_Key* key = nullptr;
  EXPECT_EQ(zrpki_cmc_tci_to_key(kVersion, tci, other, &key), -1);
  EXPECT_EQ(cmctest::newestEntry(), "0xe0008|Getting the DER encoded private key.");
  EXPECT_EQ(zrpki_cmc_tci_to_key(kVersion, tci, session, &key), -1);
  EXPECT_EQ(cmctest::newestEntry(), "0xe0008|Decoding the private key.");
  mvopenssl_TaggedContentInfo_free(tci);

  // A private key comes back with the same modulus.
  cmctest::Parties parties;
  ASSERT_EQ(zrpki_cmc_tci_from_key(kVersion, parties.key, 2, session, &tci), 0);
  ASSERT_EQ(zrpki_cmc_tci_to_key(kVersion, tci, session, &key), 0);
  int difference = -1;
  EXPECT_EQ(zrpkiex_key_cmp(kVersion, key, parties.key, &difference), 0);
  EXPECT_EQ(difference, 0);
  zrpkiex_key_release(kVersion, key);
  mvopenssl_TaggedContentInfo_free(tci);
  zrpkiex_key_release(kVersion, session);
  zrpkiex_key_release(kVersion, other);
}

TEST(CmcModule, StartsCountedWithObjectsFromTheSettings) {
  zrpkitest::InstallTree tree;
  tree.addCompanions();
  zrpkitest::Environment environment;
  environment.set(MVPKI_HOME_ENV, tree.home());
  ASSERT_EQ(mvopenssl_crypto_load_functions(kVersion, nullptr), 0);
  environment.set("MVPKI_CMC_KEY_ARCHIVAL_OID", "1.3.6.1.4.1.99999.7.1");
  environment.set("MVPKI_CMC_KEY_RECOVER_REQ_OID", "not an oid");
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(zrpki_libcmc_init(kVersion, 0, nullptr), -1);
  EXPECT_EQ(cmctest::newestEntry(),
            "0x3|key archival objects: 1.3.6.1.4.1.99999.7.1, not an oid and " +
                std::string(zrpki::kCmcDefaultArc) +
                ".3 must be three distinct dotted object identifiers");
  EXPECT_EQ(zrpki_libcmc_cleanup(kVersion), 0);
  environment.set("MVPKI_CMC_KEY_RECOVER_REQ_OID", std::nullopt);
  ASSERT_EQ(zrpki_libcmc_init(kVersion, 0, nullptr), 0);
  ASSERT_EQ(zrpki_libcmc_init(kVersion, 0, nullptr), 0);
  char text[64] = {};
  OBJ_obj2txt(text, sizeof text, OBJ_nid2obj(zrpki_cmc_nid_key_archival()), 1);
  EXPECT_STREQ(text, "1.3.6.1.4.1.99999.7.1");
  OBJ_obj2txt(text, sizeof text, OBJ_nid2obj(zrpki_cmc_nid_key_recover_req()), 1);
  EXPECT_EQ(std::string(text), std::string(zrpki::kCmcDefaultArc) + ".2");
  long id = 0;
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(zrpki_cmc_new_transaction_id(kVersion, &id), 0);
    EXPECT_GT(id, 0);
    EXPECT_LE(id, 0x7FFFFFFFL);
  }
  EXPECT_EQ(zrpki_libcmc_cleanup(kVersion), 1);
  EXPECT_EQ(zrpki_libcmc_cleanup(kVersion), 0);
  EXPECT_EQ(zrpki_cmc_nid_key_archival(), NID_undef);
  mvopenssl_crypto_unload_functions(kVersion);
}

}  // namespace cmcstructures
