// The OCSP validator in a trust policy against live `openssl ocsp`
// responders and a scripted peer serving made answers: good, revoked and
// unknown verdicts, the responder taken from authorityInfoAccess, and the
// refusals of an unauthorised signer, stale answers and another nonce.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "pki/crypto/crypto_test_util.h"
#include "pki/ocsp/ocsp.h"
#include "pki/ocsp/revocation_test_util.h"
#include "pki/ocsp/transport_test_util.h"
#include "pki/verify/verify.h"

namespace ocspvaltest {

using revocationtest::certNamed;
using revocationtest::dbNamed;
using revocationtest::fixture;
using revocationtest::fixtureDir;
using ssocktest::kVersion;
using transporttest::newestMessage;
using transporttest::Responder;
using transporttest::ScriptedPeer;

// A trust policy over the fixture CA with one OCSP validator.
class Policy {
 public:
  Policy() {
    EXPECT_EQ(zrpkiex_create_trust(kVersion, &trust_), 0);
    anchors_ = dbNamed({"ca"});
    EXPECT_EQ(zrpkiex_trust_set_trusted_db(kVersion, trust_, anchors_), 0);
    EXPECT_EQ(zrpkiex_create_ocspval(kVersion, &validator_), 0);
    EXPECT_EQ(zrpkiex_trust_val_add(kVersion, trust_, validator_), 0);
  }
  ~Policy() {
    zrpkiex_val_release(kVersion, validator_);
    zrpkiex_certdb_release(kVersion, anchors_);
    zrpkiex_trust_release(kVersion, trust_);
  }
  Zrpki_Validator* validator() const { return validator_; }
  int respondAt(const std::string& url, int aia = 0) const {
    return zrpkiex_verify_set_ocsp_responder(kVersion, validator_,
                                             url.empty() ? nullptr : url.c_str(), nullptr, aia,
                                             nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  struct Verdict {
    int value = -2;
    int reason = -1;
    int revocationReason = -1;
    int ocspStatus = -1;  // the attached OCSP result's status, -1 without one
    std::string message;
  };
  Verdict verify(Zrpki_Cert* cert, uint64_t when = 0, Zrpki_CertDB* untrusted = nullptr) const {
    zrpkiex_error_clear(kVersion);
    Zrpki_VerifyResult* result = nullptr;
    Verdict v;
    v.value = zrpkiex_trust_cert_verify(kVersion, trust_, when, cert, untrusted, &result);
    v.message = newestMessage();
    if (result != nullptr) {
      zrpkiex_verifyres_get_reason(kVersion, result, nullptr, &v.reason);
      zrpkiex_verifyres_get_rev_reas(kVersion, result, &v.revocationReason);
      Zrpki_OcspResult* ocsp = nullptr;
      if (zrpkiex_verifyres_get_ocspres(kVersion, result, &ocsp) == 0) v.ocspStatus = ocsp->status;
    }
    zrpkiex_verifyres_release(kVersion, result);
    return v;
  }
  Verdict verify(const std::string& leaf, uint64_t when = 0) const {
    Zrpki_Cert* cert = certNamed(leaf);
    const Verdict v = verify(cert, when);
    zrpkiex_cert_release(kVersion, cert);
    return v;
  }

 private:
  Zrpki_Trust* trust_ = nullptr;
  Zrpki_CertDB* anchors_ = nullptr;
  Zrpki_Validator* validator_ = nullptr;
};

TEST(OcspValidator, VerdictsOfALiveResponder) {
  ssocktest::SslModule ssl;
  Responder responder("ca", 4);
  Policy policy;
  ASSERT_EQ(policy.respondAt(responder.url()), 0);
  const struct {
    const char* leaf;
    int value, reason, revocationReason, ocspStatus;
  } cases[] = {{"good", 1, 0, 0, 0}, {"revoked", 0, 10, 1, 1}, {"unknown", 0, 11, 0, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leaf);
    const Policy::Verdict v = policy.verify(c.leaf);
    EXPECT_EQ(v.value, c.value) << v.message;
    EXPECT_EQ(v.reason, c.reason);
    if (c.reason == 10) {
      EXPECT_EQ(v.revocationReason, c.revocationReason);
    }
    EXPECT_EQ(v.ocspStatus, c.ocspStatus);
  }
  // Only the current time can be judged.
  const Policy::Verdict v = policy.verify("good", static_cast<uint64_t>(time(nullptr)) + 60);
  EXPECT_EQ(v.value, -1);
  EXPECT_EQ(v.message, "when must be 0");
}

// The fixture leaf "good" again (same serial and issuer), with an
// authorityInfoAccess of `access`.
Zrpki_Cert* goodWithAccess(const jxtest::TempDir& dir, const std::string& access) {
  const std::string fx = fixtureDir();
  jxtest::writeFile(dir.file("aia.ext"), "authorityInfoAccess=" + access + "\n");
  cryptotest::runCommand("openssl x509 -req -in " + fx + "good.csr -CA " + fx + "ca.pem -CAkey " +
                         fx + "ca.key -set_serial 0x11 -days 30 -extfile " + dir.file("aia.ext") +
                         " -out " + dir.file("aia.pem") + " 2>/dev/null");
  Zrpki_Cert* cert = nullptr;
  EXPECT_EQ(zrpkiex_pem_file_to_cert(kVersion, dir.file("aia.pem").c_str(), &cert), 0);
  return cert;
}

TEST(OcspValidator, ResponderFromAuthorityInfoAccess) {
  ssocktest::SslModule ssl;
  Responder responder("ca", 1);
  Policy policy;
  jxtest::TempDir dir;
  // The configured URL is not used when the flag is set.
  ASSERT_EQ(policy.respondAt("http://127.0.0.1:1/", 1), 0);
  const std::string live = "OCSP;URI:" + responder.url();
  const struct {
    std::string access;
    int value;
  } cases[] = {
      {"caIssuers;URI:http://127.0.0.1:1/ca.cer," + live, 1},
      {"caIssuers;URI:http://127.0.0.1:1/ca.cer", -1},
      {"OCSP;URI:http://127.0.0.1:1/", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.access);
    Zrpki_Cert* cert = goodWithAccess(dir, c.access);
    const Policy::Verdict v = policy.verify(cert);
    EXPECT_EQ(v.value, c.value) << v.message;
    if (c.value == 1) {
      EXPECT_EQ(v.ocspStatus, 0);
    }
    zrpkiex_cert_release(kVersion, cert);
  }
}

TEST(OcspValidator, RefusesUnauthorisedStaleAndForeignAnswers) {
  ssocktest::SslModule ssl;
  {
    // A leaf of the same root without OCSPSigning cannot vouch for another.
    Responder leaf2("leaf2", 1);
    Policy policy;
    ASSERT_EQ(policy.respondAt(leaf2.url()), 0);
    const Policy::Verdict v = policy.verify("good");
    EXPECT_EQ(v.value, -1);
    EXPECT_EQ(v.message, "No response signing certificate");
  }
  {
    // A delegated responder of the issuer with OCSPSigning can.
    Responder delegated("responder", 1);
    Policy policy;
    ASSERT_EQ(policy.respondAt(delegated.url()), 0);
    EXPECT_EQ(policy.verify("good").value, 1);
  }
  ScriptedPeer peer;
  const std::vector<std::string> answers = {"answer_fresh", "answer_expired", "answer_old_no_next",
                                            "answer_other_nonce"};
  for (const std::string& name : answers)
    peer.addCase(name, transporttest::ocspAnswer(fixture(name + ".der")));
  const struct {
    const char* answer;
    int value;
  } cases[] = {{"answer_fresh", 1},
               {"answer_expired", -1},
               {"answer_old_no_next", -1},
               {"answer_other_nonce", -1}};
  Policy policy;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    ASSERT_EQ(
        policy.respondAt("http://127.0.0.1:" + std::to_string(peer.port()) + "/case/" + c.answer),
        0);
    const Policy::Verdict v = policy.verify("good");
    EXPECT_EQ(v.value, c.value) << v.message;
    EXPECT_EQ(v.reason, c.value == 1 ? 0 : -1);
  }
}

// Answers about the revoked leaf, served by a scripted peer: forgeries that
// call it good, made by the openssl command from public data only (the
// CA's name and key identifier) and keys of their own, responders not to
// believe, and the genuine answers of the CA and its delegated responder.
// `openssl ocsp`, trusting the CA alone, verifies each answer: the
// library counts exactly the answers it verifies.
TEST(OcspValidator, ForgedAnswersNeverHideARevocation) {
  ssocktest::SslModule ssl;
  const struct {
    const char* signer;
    int value;  // the verification: 0 revoked, -1 the answer not believed
  } cases[] = {
      {"ca", 0},
      {"responder", 0},
      // Self-signed, with the CA's name and subject key identifier.
      {"forged_ca", -1},
      // OCSPSigning, its authority key identifier the CA's, signed by
      // another key.
      {"forged_responder", -1},
      // OCSPSigning, certified by a CA of the same name that is not trusted.
      {"rogue_responder", -1},
      {"expired_responder", -1},
      // Certified by the CA and revoked since: neither the library nor
      // `openssl ocsp` asks after a responder's own status (RFC 6960 leaves
      // it to local policy), so both believe it.
      {"revoked_responder", 1},
  };
  ScriptedPeer peer;
  const std::string fx = fixtureDir();
  std::string oracle = "cd " + fx;
  for (const auto& c : cases) {
    const std::string answer = std::string("answer_") + c.signer + ".der";
    peer.addCase(c.signer, transporttest::ocspAnswer(fixture(answer)));
    oracle += " && if openssl ocsp -respin " + answer +
              " -CAfile ca.pem -issuer ca.pem -cert revoked.pem >/dev/null 2>&1;"
              " then echo verified; else echo refused; fi";
  }
  // A responder delegated by an intermediate CA (which the leaf's chain
  // verified) sends its own certificate only.
  peer.addCase("sub_responder", transporttest::ocspAnswer(fixture("answer_sub_responder.der")));
  oracle +=
      " && openssl ocsp -respin answer_sub_responder.der -CAfile ca.pem -issuer sub.pem"
      " -cert subleaf.pem >/dev/null 2>&1 && echo verified";
  const std::string verdicts = cryptotest::runCommand(oracle);
  Policy policy;
  size_t line = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signer);
    const std::string opensslSays = verdicts.substr(line, verdicts.find('\n', line) - line);
    line = verdicts.find('\n', line) + 1;
    ASSERT_EQ(
        policy.respondAt("http://127.0.0.1:" + std::to_string(peer.port()) + "/case/" + c.signer),
        0);
    const Policy::Verdict v = policy.verify("revoked");
    EXPECT_EQ(v.value, c.value) << v.message;
    EXPECT_EQ(opensslSays, v.value >= 0 ? "verified" : "refused");
    if (v.value == 0) {
      EXPECT_EQ(v.reason, 10);
      EXPECT_EQ(v.revocationReason, 1);
    }
  }
  EXPECT_EQ(verdicts.substr(line), "verified\n");
  ASSERT_EQ(
      policy.respondAt("http://127.0.0.1:" + std::to_string(peer.port()) + "/case/sub_responder"),
      0);
  Zrpki_CertDB* intermediates = dbNamed({"sub"});
  Zrpki_Cert* subleaf = certNamed("subleaf");
  const Policy::Verdict v = policy.verify(subleaf, 0, intermediates);
  EXPECT_EQ(v.value, 0) << v.message;
  EXPECT_EQ(v.reason, 10);
  zrpkiex_cert_release(kVersion, subleaf);
  zrpkiex_certdb_release(kVersion, intermediates);
}

TEST(OcspValidator, SettingsAndTheirRefusals) {
  ssocktest::SslModule ssl;
  Policy policy;
  Zrpki_Validator* crl = nullptr;
  ASSERT_EQ(zrpkiex_create_crlval(kVersion, &crl), 0);
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(zrpkiex_verify_set_ocsp_signer(kVersion, crl, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(newestMessage(), "cannot set ocsp responder");
  EXPECT_EQ(zrpkiex_verify_set_ocsp_sigmode(kVersion, nullptr, 1), -1);
  EXPECT_EQ(newestMessage(), "cannot set ocsp responder");
  zrpkiex_val_release(kVersion, crl);

  // A signed request (signer "good", no certificates with mode 1) is
  // answered by the responder set before.
  Responder responder("ca", 1);
  ASSERT_EQ(policy.respondAt(responder.url()), 0);
  // Neither a URL nor the AIA flag: refused, the responder kept.
  EXPECT_EQ(policy.respondAt("", 0), -1);
  Zrpki_Cert* signer = certNamed("good");
  Zrpki_Key* key = revocationtest::keyNamed("good");
  EXPECT_EQ(zrpkiex_verify_set_ocsp_signer(kVersion, policy.validator(), signer, nullptr, key), 0);
  EXPECT_EQ(zrpkiex_verify_set_ocsp_sigmode(kVersion, policy.validator(), 1), 0);
  EXPECT_EQ(policy.verify("revoked").reason, 10);
  zrpkiex_key_release(kVersion, key);
  zrpkiex_cert_release(kVersion, signer);
}

// Sign mode 1 leaves the signer's certificate out of the signed request;
// mode 0 sends it along (read by `openssl ocsp -reqin -req_text`).
TEST(OcspValidator, SignModeOneSendsNoCertificates) {
  ssocktest::SslModule ssl;
  Zrpki_Cert* signer = certNamed("good");
  Zrpki_Key* key = revocationtest::keyNamed("good");
  for (const int mode : {1, 0}) {
    SCOPED_TRACE(mode);
    jxtest::TempDir dir;
    const std::string request = dir.file("request.der");
    Policy policy;
    {
      Responder responder("ca", 1, request);
      ASSERT_EQ(policy.respondAt(responder.url()), 0);
      ASSERT_EQ(zrpkiex_verify_set_ocsp_signer(kVersion, policy.validator(), signer, nullptr, key),
                0);
      ASSERT_EQ(zrpkiex_verify_set_ocsp_sigmode(kVersion, policy.validator(), mode), 0);
      EXPECT_EQ(policy.verify("revoked").reason, 10);
    }
    const std::string text =
        cryptotest::runCommand("openssl ocsp -reqin " + request + " -req_text -noverify");
    EXPECT_NE(text.find("Signature Algorithm"), std::string::npos) << text;
    EXPECT_EQ(text.find("-----BEGIN CERTIFICATE-----") != std::string::npos, mode == 0) << text;
  }
  zrpkiex_key_release(kVersion, key);
  zrpkiex_cert_release(kVersion, signer);
}

}  // namespace ocspvaltest
