// CMC request messages: the HTTP header, the bodies of both enrolment
// rounds with the archived key recovered by the openssl command as an
// authority would, key recovery, revocation, CRL and certificate retrieval;
// signatures checked by `openssl cms -verify`, embedded requests by
// `openssl req -verify`.
#include <gtest/gtest.h>

#include "crypto_thunks.h"
#include "pki/cmc/cmc_test_util.h"
#include "pki/time_values.h"

namespace cmcrequests {

using cmctest::asn1parse;
using cmctest::hexOf;
using cmctest::kVersion;
using cmctest::tlv;

const char kUrl[] = "http://ca.example:8080/cmc/enroll?x=1";

// The openssl command's output (standard error included) for `der` in the
// file that {} names.
std::string opensslOn(const std::string& command, const std::string& der) {
  jxtest::TempDir dir;
  jxtest::writeFile(dir.file("in.der"), der);
  std::string line = command;
  line.replace(line.find("{}"), 2, dir.file("in.der"));
  return cryptotest::runCommand(line + " 2>&1");
}

// The message in a string; `length` < 0 gives "(failed)".
std::string take(unsigned char* message, int length) {
  if (length < 0) return message == nullptr ? "(failed)" : "(failed with a buffer)";
  return cryptotest::takeBuffer(message, length);
}

std::string bodyOf(const std::string& message) {
  return cmctest::bodyOf(reinterpret_cast<const unsigned char*>(message.data()),
                         static_cast<int>(message.size()));
}

std::string octets(const ASN1_STRING* string) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(string)),
                     static_cast<size_t>(ASN1_STRING_length(string)));
}

// The contents of an OCTET STRING's DER.
std::string innerOctets(const std::string& der) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  ASN1_OCTET_STRING* string =
      d2i_ASN1_OCTET_STRING(nullptr, &cursor, static_cast<long>(der.size()));
  if (string == nullptr) return "(not an octet string)";
  const std::string out = octets(string);
  ASN1_OCTET_STRING_free(string);
  return out;
}

// What the authority's key unwraps from a dataReturn value.
std::string unwrapped(const cmctest::Parties& parties, const std::string& wrappedKey) {
  return opensslOn("openssl pkeyutl -decrypt -inkey " + parties.file("ca.key") + " -in {}",
                   wrappedKey);
}

TEST(CmcRequests, HeaderAndPath) {
  struct Case {
    const char* url;
    const char* path;
    const char* host;
  } cases[] = {
      {kUrl, "/cmc/enroll?x=1", "ca.example:8080"},
      {"https://ca.example", "/", "ca.example"},
      {"ca.example/a/b", "/a/b", "ca.example"},
      {"http://user@ca.example/p", "/p", "ca.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_STREQ(zrpki_cmc_url_path(kVersion, c.url), c.path);
    char text[zrpki::kCmcHeaderRoom];
    const int length = zrpki_cmc_http_header(kVersion, c.url, 0, 1234, text);
    EXPECT_EQ(std::string(text, length > 0 ? length : 0),
              std::string("POST ") + c.path + " HTTP/1.1\r\nHost: " + c.host +
                  "\r\nAccept: application/pkcs7-mime; smime-type=CMC-request\r\n"
                  "User-Agent: ZRPKI\r\n"
                  "Content-Type: application/pkcs7-mime; smime-type=CMC-request\r\n"
                  "Content-Encoding: binary\r\nContent-Length: 1234\r\nConnection: Close\r\n\r\n");
  }
  char text[zrpki::kCmcHeaderRoom];
  const int length = zrpki_cmc_http_header(kVersion, "http://h/", 1, 5, text);
  EXPECT_EQ(std::string(text, length > 0 ? length : 0),
            "POST / HTTP/1.1\r\nHost: h\r\n"
            "Accept: application/pkcs7-mime; smime-type=certs-only\r\nUser-Agent: ZRPKI\r\n"
            "Content-Type: application/pkcs10\r\nContent-Encoding: binary\r\n"
            "Content-Length: 5\r\nConnection: Close\r\n\r\n");
  // A line end or blank in the URL would change the request; a header
  // beyond its room fails.
  for (const std::string& url :
       {std::string("http://h/a\r\nX-Evil: 1"), std::string("http://h/a b"),
        std::string("http://h/\t"), "http://h/" + std::string(5000, 'a')}) {
    EXPECT_EQ(zrpki_cmc_http_header(kVersion, url.c_str(), 0, 5, text), -1);
  }
}

TEST(CmcRequests, SimpleEnrolmentSendsTheRequest) {
  cmctest::CmcModule module;
  cmctest::Parties parties;
  unsigned char* message = nullptr;
  const std::string text =
      take(message, zrpki_cmc_build_simple_enroll(kVersion, kUrl, parties.request, &message));
  EXPECT_EQ(text.rfind("POST /cmc/enroll?x=1 HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(text.find("Content-Type: application/pkcs10\r\nContent-Encoding: binary\r\n"
                      "Content-Length: " +
                      std::to_string(parties.requestDer.size()) + "\r\n"),
            std::string::npos);
  EXPECT_EQ(bodyOf(text), parties.requestDer);
  EXPECT_NE(
      opensslOn("openssl req -inform DER -in {} -verify -noout", bodyOf(text)).find("verify OK"),
      std::string::npos);
}

int count(const void* list) { return OPENSSL_sk_num(static_cast<const OPENSSL_STACK*>(list)); }

template <typename T>
T* entry(const void* list, int index) {
  return static_cast<T*>(OPENSSL_sk_value(static_cast<const OPENSSL_STACK*>(list), index));
}

std::string requestModulus(const cmctest::Parties& parties) {
  return cryptotest::runCommand("openssl req -inform DER -noout -modulus -in " +
                                parties.file("req.der"));
}

TEST(CmcRequests, EnrolmentRoundsArchiveTheKeyForTheAuthority) {
  cmctest::CmcModule module;
  cmctest::Parties parties;
  const int archival = zrpki_cmc_nid_key_archival();
  for (const bool second : {false, true}) {
    SCOPED_TRACE(second ? "second round" : "first round");
    unsigned char* message = nullptr;
    const std::string text =
        take(message, zrpki_cmc_build_enroll_request(kVersion, kUrl, parties.request, 1234,
                                                     second ? parties.key : nullptr,
                                                     second ? parties.caCert : nullptr, &message));
    EXPECT_NE(text.find("\r\nContent-Type: application/pkcs7-mime; smime-type=CMC-request\r\n"),
              std::string::npos);
    bool isSigned = true;
    PKIData* data = cmctest::pkiDataOf(bodyOf(text), &isSigned);
    ASSERT_NE(data, nullptr);
    EXPECT_FALSE(isSigned);
    std::vector<int> controls = {archival, NID_id_cmc_transactionId};
    if (second) controls.push_back(NID_id_cmc_dataReturn);
    EXPECT_EQ(cmctest::controlTypes(data), controls);
    // Archival names request 1 and content 2; the transaction id is 1234.
    EXPECT_EQ(hexOf(cmctest::controlValue(data, 0)),
              "30060201010201"
              "02");
    EXPECT_EQ(hexOf(cmctest::controlValue(data, 1)), "020204d2");
    ASSERT_EQ(count(data->reqSequence), 1);
    auto* request = entry<TaggedRequest>(data->reqSequence, 0);
    ASSERT_EQ(request->type, 0);
    EXPECT_EQ(ASN1_INTEGER_get(request->d.tcr->bodyPartID), 1);
    const std::string embedded =
        cmctest::encoded(i2d_X509_REQ, request->d.tcr->certificationRequest);
    EXPECT_EQ(embedded, parties.requestDer);
    EXPECT_NE(
        opensslOn("openssl req -inform DER -in {} -verify -noout", embedded).find("verify OK"),
        std::string::npos);
    ASSERT_EQ(count(data->cmsSequence), second ? 1 : 0);
    if (second) {
      // The authority unwraps the session key and decrypts the private key.
      const std::string session = unwrapped(parties, innerOctets(cmctest::controlValue(data, 2)));
      ASSERT_EQ(session.size(), 24u);
      auto* content = entry<TaggedContentInfo>(data->cmsSequence, 0);
      EXPECT_EQ(ASN1_INTEGER_get(content->bodyPartID), 2);
      ASSERT_EQ(OBJ_obj2nid(content->contentInfo->type), NID_pkcs7_data);
      const std::string privateKey = opensslOn(
          "openssl enc -d -des-ede3-cbc -K " + hexOf(session) + " -iv 0000000000000000 -in {}",
          octets(content->contentInfo->d.data));
      EXPECT_EQ(opensslOn("openssl rsa -inform DER -noout -modulus -in {}", privateKey),
                requestModulus(parties));
    }
    mvopenssl_PKIData_free(data);
  }
}

TEST(CmcRequests, KeyRecoveryIsSignedAndKeepsTheSessionKey) {
  cmctest::CmcModule module;
  cmctest::Parties parties;
  unsigned char* message = nullptr;
  Zrpki_Key* session = nullptr;
  const std::string text = take(
      message, zrpki_cmc_build_recovery_request(kVersion, kUrl, 99, parties.cert, parties.key,
                                                parties.cert, parties.caCert, &session, &message));
  const std::string body = bodyOf(text);
  EXPECT_NE(opensslOn("openssl cms -verify -noverify -inform DER -in {} -out /dev/null", body)
                .find("Verification successful"),
            std::string::npos);
  bool isSigned = false;
  PKIData* data = cmctest::pkiDataOf(body, &isSigned);
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(isSigned);
  EXPECT_EQ(cmctest::controlTypes(data),
            (std::vector<int>{zrpki_cmc_nid_key_recover_req(), NID_id_cmc_transactionId,
                              NID_id_cmc_dataReturn}));
  EXPECT_EQ(ASN1_INTEGER_get(entry<TaggedAttribute>(data->controlSequence, 0)->bodyPartID), 1);
  // The shroud is the certificate's public key under [0].
  const std::string recoverReq = asn1parse(cmctest::controlValue(data, 0));
  EXPECT_EQ(recoverReq.substr(0, recoverReq.find("2:")), "0:cons: SEQUENCE\n1:cons: cont [ 0 ]\n");
  EXPECT_NE(recoverReq.find("2:prim: OBJECT :des-ede3-cbc\n"), std::string::npos) << recoverReq;
  ASSERT_NE(session, nullptr);
  unsigned char* exported = nullptr;
  const int length = zrpkiex_key_export(kVersion, session, &exported);
  EXPECT_EQ(unwrapped(parties, innerOctets(cmctest::controlValue(data, 2))),
            cryptotest::takeBuffer(exported, length));
  zrpkiex_key_release(kVersion, session);
  mvopenssl_PKIData_free(data);
}

struct RevokeCase {
  const char* name;
  const char* secret;
  bool withKey;
  Zrpki_Time time;       // seconds -1: none given
  const char* expected;  // the GeneralizedTime, "now", or null: no request
};

TEST(CmcRequests, RevocationCases) {
  cmctest::CmcModule module;
  cmctest::Parties parties;
  const RevokeCase cases[] = {
      {"secret", "secret", false, {1797244200, 0}, "20261214103000Z"},
      {"neither secret nor key", nullptr, false, {1797244200, 0}, nullptr},
      {"signed", nullptr, true, {1797244200, 250000}, "20261214103000.250Z"},
      {"now", "secret", false, {-1, 0}, "now"},
  };
  for (const RevokeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Zrpki_Time before{};
    zrpki_time_now(&before);
    unsigned char* message = nullptr;
    const int secretLength = c.secret != nullptr ? 6 : 0;
    const int length = zrpki_cmc_build_revoke_request(
        kVersion, kUrl, "CN=CMC authority", "1A2B",
        reinterpret_cast<const unsigned char*>(c.secret), secretLength, 1,
        c.time.sec < 0 ? nullptr : &c.time, "why", c.withKey ? parties.key : nullptr,
        c.withKey ? parties.cert : nullptr, 0, &message);
    Zrpki_Time after{};
    zrpki_time_now(&after);
    const std::string text = take(message, length);
    if (c.expected == nullptr) {
      EXPECT_EQ(text, "(failed)");
      continue;
    }
    const std::string body = bodyOf(text);
    if (c.withKey) {
      EXPECT_NE(opensslOn("openssl cms -verify -noverify -inform DER -in {} -out /dev/null", body)
                    .find("Verification successful"),
                std::string::npos);
    }
    bool isSigned = !c.withKey;
    PKIData* data = cmctest::pkiDataOf(body, &isSigned);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(isSigned, c.withKey);
    EXPECT_EQ(cmctest::controlTypes(data), std::vector<int>{NID_id_cmc_revokeRequest});
    const std::string revRequest = asn1parse(cmctest::controlValue(data, 0));
    const std::string timeLine = "1:prim: GENERALIZEDTIME :";
    const size_t at = revRequest.find(timeLine);
    ASSERT_NE(at, std::string::npos) << revRequest;
    const size_t from = at + timeLine.size();
    const std::string time = revRequest.substr(from, revRequest.find('\n', from) - from);
    if (std::string(c.expected) == "now") {
      Zrpki_Time parsed{};
      ASSERT_NE(zrpki_gentime_to_time(time.data(), time.size(), &parsed), nullptr) << time;
      EXPECT_GE(parsed.sec, before.sec);
      EXPECT_LE(parsed.sec, after.sec);
    } else {
      EXPECT_EQ(time, c.expected);
    }
    EXPECT_NE(revRequest.find("1:prim: INTEGER :1A2B\n1:prim: ENUMERATED :01\n"), std::string::npos)
        << revRequest;
    EXPECT_EQ(revRequest.find("1:prim: OCTET STRING :secret\n") != std::string::npos,
              c.secret != nullptr)
        << revRequest;
    EXPECT_NE(revRequest.find("1:prim: UTF8STRING :why\n"), std::string::npos) << revRequest;
    mvopenssl_PKIData_free(data);
  }
}

TEST(CmcRequests, CrlAndCertificateRetrievalAreSigned) {
  cmctest::CmcModule module;
  cmctest::Parties parties;
  const Zrpki_Time when{1797244200, 0};
  for (const Zrpki_Time* time : {static_cast<const Zrpki_Time*>(nullptr), &when}) {
    SCOPED_TRACE(time != nullptr ? "with a time" : "without a time");
    unsigned char* message = nullptr;
    const std::string body = bodyOf(
        take(message, zrpki_cmc_build_getcrl_request(kVersion, kUrl, "CN=CMC authority", time,
                                                     parties.key, parties.cert, 0, &message)));
    EXPECT_NE(opensslOn("openssl cms -verify -noverify -inform DER -in {} -out /dev/null", body)
                  .find("Verification successful"),
              std::string::npos);
    PKIData* data = cmctest::pkiDataOf(body);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(cmctest::controlTypes(data), std::vector<int>{NID_id_cmc_getCRL});
    // The issuer's name and the time only: no cRLName, no reasons.
    const std::string getCrl = asn1parse(cmctest::controlValue(data, 0));
    std::string members;
    for (size_t at = getCrl.find("\n1:"); at != std::string::npos;
         at = getCrl.find("\n1:", at + 1)) {
      members += getCrl.substr(at + 1, getCrl.find('\n', at + 1) - at);
    }
    EXPECT_EQ(members, time != nullptr
                           ? "1:cons: SEQUENCE\n1:prim: GENERALIZEDTIME :20261214103000Z\n"
                           : "1:cons: SEQUENCE\n")
        << getCrl;
    mvopenssl_PKIData_free(data);
  }
  unsigned char* message = nullptr;
  const std::string body = bodyOf(
      take(message, zrpki_cmc_build_getcert_request(kVersion, kUrl, "CN=CMC authority", "1A2B",
                                                    parties.key, parties.cert, 0, &message)));
  PKIData* data = cmctest::pkiDataOf(body);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(cmctest::controlTypes(data), std::vector<int>{NID_id_cmc_getCert});
  const std::string getCert = asn1parse(cmctest::controlValue(data, 0));
  EXPECT_EQ(getCert.substr(0, getCert.find("2:")), "0:cons: SEQUENCE\n1:cons: cont [ 4 ]\n");
  EXPECT_NE(getCert.find("\n1:prim: INTEGER :1A2B\n"), std::string::npos) << getCert;
  mvopenssl_PKIData_free(data);
}

}  // namespace cmcrequests
