// The CRL validator over CRLs made by `openssl ca -gencrl` and Python's
// cryptography (testdata/make_revocation.py): the CRL picked at a time
// (64-bit times past 2038 too), replacing, clearing and refusing CRLs, and
// a revoked leaf judged through a trust policy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pki/crypto/crypto_test_util.h"
#include "pki/ocsp/revocation_test_util.h"
#include "pki/verify/verify.h"

namespace crlvaltest {

using cryptotest::kVersion;
using revocationtest::certNamed;
using revocationtest::dbNamed;
using revocationtest::fixture;

constexpr uint64_t k2020June = 1590969600;
constexpr uint64_t k2024June = 1717200000;
constexpr uint64_t k2030 = 1893456000;
constexpr uint64_t k2040June = 2222121600;
constexpr uint64_t k2042 = 2272147200;
constexpr uint64_t k2046 = 2398377600;

Zrpki_Crl* crlNamed(const std::string& name) {
  const std::string der = fixture(name);
  Zrpki_Crl* crl = nullptr;
  EXPECT_EQ(zrpkiex_der_buf_to_crl(kVersion, reinterpret_cast<const unsigned char*>(der.data()),
                                   static_cast<int>(der.size()), &crl),
            0)
      << name;
  return crl;
}

// Adds the CRLs of the CA; the results of the adds.
std::vector<int> addCrls(Zrpki_Validator* validator, const std::vector<std::string>& names) {
  Zrpki_Cert* ca = certNamed("ca");
  std::vector<int> results;
  for (const std::string& name : names) {
    Zrpki_Crl* crl = crlNamed(name);
    results.push_back(zrpkiex_crlval_add_crl(kVersion, validator, crl, ca));
    zrpkiex_crl_release(kVersion, crl);
  }
  zrpkiex_cert_release(kVersion, ca);
  return results;
}

struct Verdict {
  int answer;
  int reason;
  int revocationReason;
};

// The validator's own verdict on a leaf at a time.
Verdict judge(Zrpki_Validator* validator, const std::string& leaf, uint64_t when) {
  Zrpki_Cert* cert = certNamed(leaf);
  Zrpki_VerifyResult* result = nullptr;
  EXPECT_EQ(zrpkiex_create_verifyres(kVersion, &result), 0);
  Verdict verdict{};
  verdict.answer = validator->ops->validate(kVersion, validator, cert, when, result);
  verdict.reason = -1;
  zrpkiex_verifyres_get_reason(kVersion, result, nullptr, &verdict.reason);
  zrpkiex_verifyres_get_rev_reas(kVersion, result, &verdict.revocationReason);
  zrpkiex_verifyres_release(kVersion, result);
  zrpkiex_cert_release(kVersion, cert);
  return verdict;
}

struct PickCase {
  std::vector<std::string> crls;
  std::vector<int> added;
  const char* leaf;
  uint64_t when;
  Verdict expected;
};

TEST(CrlValidator, PicksTheCurrentCrl) {
  cryptotest::CryptoModule module;
  const PickCase cases[] = {
      // No CRL of the issuer: unknown, the result untouched.
      {{}, {}, "good", k2030, {2, 0, 0}},
      // thisUpdate 2024 and 2025: the newer decides once it is issued.
      {{"crl_t1.der", "crl_t2.der"}, {0, 0}, "removed", k2024June, {1, 10, 8}},
      {{"crl_t1.der", "crl_t2.der"}, {0, 0}, "revoked", k2024June, {0, 0, 0}},
      {{"crl_t2.der", "crl_t1.der"}, {0, 0}, "revoked", k2030, {1, 10, 1}},
      {{"crl_t1.der", "crl_t2.der"}, {0, 0}, "removed", k2030, {0, 0, 0}},
      // The same thisUpdate replaces the stored CRL.
      {{"crl_t2.der", "crl_t2b.der"}, {0, 0}, "revoked", k2030, {0, 0, 0}},
      // A passed nextUpdate is never picked.
      {{"crl_old.der"}, {0}, "good", k2030, {2, 0, 0}},
      {{"crl_old.der"}, {0}, "good", k2020June, {1, 10, 0}},
      // Nor is a CRL without nextUpdate.
      {{"crl_nonext.der"}, {0}, "good", k2030, {2, 0, 0}},
      // Delta CRLs and CRLs of another key are refused and not stored.
      {{"crl_delta.der", "crl_foreign.der"}, {-1, -1}, "good", k2030, {2, 0, 0}},
      // thisUpdates after 2038 (nextUpdates 2041 and 2050).
      {{"crl_2045.der", "crl_2040.der"}, {0, 0}, "good", k2040June, {1, 10, 4}},
      {{"crl_2040.der", "crl_2045.der"}, {0, 0}, "good", k2042, {2, 0, 0}},
      {{"crl_2040.der", "crl_2045.der"}, {0, 0}, "good", k2046, {0, 0, 0}},
      // A negative serial number is matched with its sign.
      {{"crl_negative.der"}, {0}, "negative", k2030, {1, 10, 0}},
      {{"crl_negative.der"}, {0}, "good", k2030, {0, 0, 0}},
      // The CRL of `openssl ca -gencrl`, current now.
      {{"crl_gen.der"}, {0}, "revoked", 0, {1, 10, 1}},
      {{"crl_gen.der"}, {0}, "good", 0, {0, 0, 0}},
  };
  for (const PickCase& c : cases) {
    SCOPED_TRACE(std::string(c.leaf) + " at " + std::to_string(c.when) + " with " +
                 std::to_string(c.crls.size()) + " CRLs" +
                 (c.crls.empty() ? "" : ", first " + c.crls[0]));
    Zrpki_Validator* validator = nullptr;
    ASSERT_EQ(zrpkiex_create_crlval(kVersion, &validator), 0);
    EXPECT_EQ(addCrls(validator, c.crls), c.added);
    const Verdict verdict = judge(validator, c.leaf, c.when);
    EXPECT_EQ(verdict.answer, c.expected.answer);
    EXPECT_EQ(verdict.reason, c.expected.reason);
    EXPECT_EQ(verdict.revocationReason, c.expected.revocationReason);
    zrpkiex_val_release(kVersion, validator);
  }
}

TEST(CrlValidator, ClearKeepsIssuersAndRefusalsOfOtherObjects) {
  cryptotest::CryptoModule module;
  Zrpki_Validator* validator = nullptr;
  ASSERT_EQ(zrpkiex_create_crlval(kVersion, &validator), 0);
  EXPECT_EQ(addCrls(validator, {"crl_t2.der"}), std::vector<int>{0});
  EXPECT_EQ(judge(validator, "revoked", k2030).answer, 1);
  EXPECT_EQ(zrpkiex_crlval_clear(kVersion, validator), 0);
  EXPECT_EQ(judge(validator, "revoked", k2030).answer, 2);
  EXPECT_EQ(addCrls(validator, {"crl_t2.der"}), std::vector<int>{0});
  EXPECT_EQ(judge(validator, "revoked", k2030).answer, 1);
  EXPECT_EQ(zrpkiex_crlval_add_crl(kVersion, validator, nullptr, nullptr), -1);
  EXPECT_EQ(zrpkiex_crlval_add_crl(kVersion, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(zrpkiex_crlval_clear(kVersion, nullptr), -1);
  const std::vector<std::string> entries = zrpkitest::errorEntries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back(), "0x60003|zrpki_verify|crl_validator.cpp|cannot remove crls");
  // The result is needed.
  Zrpki_Cert* cert = certNamed("good");
  EXPECT_EQ(validator->ops->validate(kVersion, validator, cert, 0, nullptr), -1);
  zrpkiex_cert_release(kVersion, cert);
  zrpkiex_val_release(kVersion, validator);
}

struct PolicyCase {
  const char* leaf;
  bool withCrl;
  int value;
  int reason;
  int revocationReason;
};

TEST(CrlValidator, JudgesThroughATrustPolicy) {
  cryptotest::CryptoModule module;
  Zrpki_Trust* trust = nullptr;
  ASSERT_EQ(zrpkiex_create_trust(kVersion, &trust), 0);
  Zrpki_CertDB* anchors = dbNamed({"ca"});
  ASSERT_EQ(zrpkiex_trust_set_trusted_db(kVersion, trust, anchors), 0);
  Zrpki_Validator* validator = nullptr;
  ASSERT_EQ(zrpkiex_create_crlval(kVersion, &validator), 0);
  ASSERT_EQ(zrpkiex_trust_val_add(kVersion, trust, validator), 0);
  const PolicyCase cases[] = {
      {"good", false, 0, 11, 0},
      {"revoked", true, 0, 10, 1},
      {"good", true, 1, 0, 0},
  };
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.leaf);
    if (c.withCrl) addCrls(validator, {"crl_gen.der"});
    Zrpki_Cert* cert = certNamed(c.leaf);
    Zrpki_VerifyResult* result = nullptr;
    EXPECT_EQ(zrpkiex_trust_cert_verify(kVersion, trust, 0, cert, nullptr, &result), c.value);
    int reason = -1, revocationReason = -1;
    EXPECT_EQ(zrpkiex_verifyres_get_reason(kVersion, result, nullptr, &reason), 0);
    EXPECT_EQ(zrpkiex_verifyres_get_rev_reas(kVersion, result, &revocationReason), 0);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(revocationReason, c.revocationReason);
    Zrpki_OcspResult* ocsp = nullptr;
    EXPECT_EQ(zrpkiex_verifyres_get_ocspres(kVersion, result, &ocsp), -1);
    zrpkiex_verifyres_release(kVersion, result);
    zrpkiex_cert_release(kVersion, cert);
  }
  zrpkiex_val_release(kVersion, validator);
  zrpkiex_certdb_release(kVersion, anchors);
  zrpkiex_trust_release(kVersion, trust);
}

}  // namespace crlvaltest
