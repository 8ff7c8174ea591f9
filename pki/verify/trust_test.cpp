// Trust policies and chain verification over a hierarchy made by the
// openssl command, each case judged by `openssl verify -partial_chain` as
// well; the validator walk with stub validators; the policy's and the
// result's setters, getters and failures.
#include <gtest/gtest.h>

#include <ctime>
#include <map>

#include "pki/certdb/certdb_test_util.h"
#include "pki/verify/verify.h"

namespace {

using certdbtest::dbOf;
using certdbtest::kVersion;
using cryptotest::runCommand;

constexpr uint64_t kIn2045 = 2379888000;  // 2045-06-01T00:00:00Z
constexpr uint64_t kDay = 86400;

// The certificates of the cases (PEM files in one directory), made once.
class Hierarchy {
 public:
  static const Hierarchy& get() {
    static const Hierarchy made;
    return made;
  }
  std::string path(const std::string& name) const { return dir_.path() + "/" + name + ".pem"; }
  std::string der(const std::string& name) const {
    return runCommand("openssl x509 -in " + path(name) + " -outform DER");
  }

 private:
  Hierarchy() {
    const std::string d = dir_.path() + "/";
    jxtest::writeFile(d + "ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign\n");
    jxtest::writeFile(d + "notca.ext", "basicConstraints=CA:FALSE\nkeyUsage=keyCertSign\n");
    jxtest::writeFile(d + "leaf.ext", "basicConstraints=CA:FALSE\n");
    for (const char* name : {"root", "inter", "leaf", "short", "froot", "finter", "fleaf", "notca",
                             "underca", "plroot", "plinter", "plleaf", "self"}) {
      runCommand("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + d + name +
                 ".key");
    }
    // Roots valid until about 2061.
    const auto root = [&](const std::string& name, const std::string& constraints) {
      runCommand("openssl req -x509 -new -key " + d + name + ".key -subj '/O=Test/CN=" + name +
                 "' -days 12500 -addext 'basicConstraints=critical," + constraints +
                 "' -addext keyUsage=keyCertSign -out " + d + name + ".pem 2>/dev/null");
    };
    const auto issue = [&](const std::string& name, const std::string& issuer,
                           const std::string& ext, int days) {
      runCommand("openssl req -new -key " + d + name + ".key -subj '/O=Test/CN=" + name +
                 "' 2>/dev/null | openssl x509 -req -CA " + d + issuer + ".pem -CAkey " + d +
                 issuer + ".key -set_serial " + std::to_string(++serial_) + " -days " +
                 std::to_string(days) + " -extfile " + d + ext + " -out " + d + name +
                 ".pem 2>/dev/null");
    };
    root("root", "CA:TRUE");
    issue("inter", "root", "ca.ext", 12500);
    issue("leaf", "inter", "leaf.ext", 12500);
    issue("short", "inter", "leaf.ext", 1);
    root("froot", "CA:TRUE");
    issue("finter", "froot", "ca.ext", 12500);
    issue("fleaf", "finter", "leaf.ext", 12500);
    issue("notca", "root", "notca.ext", 12500);
    issue("underca", "notca", "leaf.ext", 12500);
    root("plroot", "CA:TRUE,pathlen:0");
    issue("plinter", "plroot", "ca.ext", 12500);
    issue("plleaf", "plinter", "leaf.ext", 12500);
    runCommand("openssl req -x509 -new -key " + d +
               "self.key -subj '/O=Test/CN=self' -days 12500 " +
               "-addext basicConstraints=critical,CA:FALSE -out " + d + "self.pem 2>/dev/null");
    // The leaf with the last byte of its signature changed.
    std::string tampered = der("leaf");
    tampered.back() = static_cast<char>(tampered.back() ^ 0x01);
    jxtest::writeFile(d + "tampered.der", tampered);
    runCommand("openssl x509 -inform DER -in " + d + "tampered.der -out " + d + "tampered.pem");
  }
  jxtest::TempDir dir_;
  int serial_ = 1;
};

// `openssl verify -partial_chain` on the same question: true for OK.
bool opensslAccepts(const std::vector<std::string>& trusted,
                    const std::vector<std::string>& untrusted, const std::string& target,
                    uint64_t when) {
  const Hierarchy& h = Hierarchy::get();
  const jxtest::TempDir dir;
  const auto bundle = [&](const std::string& file, const std::vector<std::string>& names) {
    std::string pem;
    for (const std::string& name : names) pem += jxtest::readFile(h.path(name));
    jxtest::writeFile(dir.path() + "/" + file, pem);
    return dir.path() + "/" + file;
  };
  std::string command = "openssl verify -partial_chain -CAfile " + bundle("ca.pem", trusted);
  if (!untrusted.empty()) command += " -untrusted " + bundle("untrusted.pem", untrusted);
  if (when != 0) command += " -attime " + std::to_string(when);
  command += " " + h.path(target) + " >/dev/null 2>&1 && echo OK || echo FAIL";
  return runCommand(command) == "OK\n";
}

Zrpki_CertDB* dbOfNames(const std::vector<std::string>& names) {
  std::vector<std::string> ders;
  for (const std::string& name : names) ders.push_back(Hierarchy::get().der(name));
  return dbOf(ders);
}

// A policy trusting the named certificates (the test releases it).
Zrpki_Trust* policyTrusting(const std::vector<std::string>& names) {
  Zrpki_Trust* trust = nullptr;
  EXPECT_EQ(zrpkiex_create_trust(kVersion, &trust), 0);
  Zrpki_CertDB* db = dbOfNames(names);
  EXPECT_EQ(zrpkiex_trust_set_trusted_db(kVersion, trust, db), 0);
  zrpkiex_certdb_release(kVersion, db);
  return trust;
}

struct Outcome {
  int value = -2;
  int reason = -1;
  int index = -1;
  int chainLength = -1;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << "{" << o.value << ", reason " << o.reason << ", index " << o.index << ", chain "
             << o.chainLength << "}";
}

Outcome verifyWith(Zrpki_Trust* trust, const std::vector<std::string>& untrusted,
                   const std::string& target, uint64_t when) {
  Zrpki_Cert* cert = certtest::certOf(Hierarchy::get().der(target));
  Zrpki_CertDB* others = untrusted.empty() ? nullptr : dbOfNames(untrusted);
  Zrpki_VerifyResult* result = nullptr;
  Outcome outcome;
  outcome.value = zrpkiex_trust_cert_verify(kVersion, trust, when, cert, others, &result);
  if (result != nullptr) {
    Zrpki_Cert* judged = nullptr;
    EXPECT_EQ(zrpkiex_verifyres_get_reason(kVersion, result, &judged, &outcome.reason), 0);
    EXPECT_EQ(judged, cert);
    zrpkiex_cert_release(kVersion, judged);
    EXPECT_EQ(zrpkiex_verifyres_get_reas_idx(kVersion, result, &outcome.index), 0);
    Zrpki_CertDB* chain = nullptr;
    EXPECT_EQ(zrpkiex_verifyres_get_chain(kVersion, result, &chain), 0);
    outcome.chainLength = zrpkiex_certdb_count(kVersion, chain);
    zrpkiex_certdb_release(kVersion, chain);
    zrpkiex_verifyres_release(kVersion, result);
  }
  zrpkiex_certdb_release(kVersion, others);
  zrpkiex_cert_release(kVersion, cert);
  return outcome;
}

struct VerifyCase {
  const char* what;
  std::vector<std::string> trusted, untrusted;
  std::string target;
  int64_t offset;  // seconds from now; 0: time 0
  uint64_t when;   // an absolute time instead, when not 0
  Outcome expected;
};

TEST(TrustVerify, HierarchyCasesAgreeWithOpenssl) {
  cryptotest::CryptoModule module;
  const int64_t week = 7 * static_cast<int64_t>(kDay);
  const VerifyCase cases[] = {
      {"valid chain", {"root"}, {"inter"}, "leaf", 0, 0, {1, 0, 0, 3}},
      {"valid until 2061, checked in 2045", {"root"}, {"inter"}, "leaf", 0, kIn2045, {1, 0, 0, 3}},
      {"expired leaf", {"root"}, {"inter"}, "short", week, 0, {0, 3, 0, 3}},
      {"not yet valid", {"root"}, {"inter"}, "leaf", -week, 0, {0, 4, 2, 3}},
      {"foreign root", {"root"}, {"finter"}, "fleaf", 0, 0, {0, 1, 1, 2}},
      {"tampered signature", {"root"}, {"inter"}, "tampered", 0, 0, {0, 5, 0, 3}},
      {"issuer without CA:TRUE", {"root"}, {"notca"}, "underca", 0, 0, {0, 9, 1, 3}},
      {"path length exceeded", {"plroot"}, {"plinter"}, "plleaf", 0, 0, {0, 2, 2, 3}},
      {"self-signed leaf in the trusted database", {"self"}, {}, "self", 0, 0, {1, 0, 0, 1}},
      {"self-signed leaf not trusted", {"root"}, {}, "self", 0, 0, {0, 1, 0, 1}},
      {"leaf trusted, issuer unknown", {"leaf"}, {}, "leaf", 0, 0, {1, 0, 0, 1}},
      {"intermediate trusted, root unknown", {"inter"}, {}, "leaf", 0, 0, {1, 0, 0, 2}},
      {"no intermediate", {"root"}, {}, "leaf", 0, 0, {0, 1, 0, 1}},
  };
  for (const VerifyCase& c : cases) {
    const uint64_t when = c.when != 0     ? c.when
                          : c.offset != 0 ? static_cast<uint64_t>(time(nullptr) + c.offset)
                                          : 0;
    Zrpki_Trust* trust = policyTrusting(c.trusted);
    EXPECT_EQ(verifyWith(trust, c.untrusted, c.target, when), c.expected) << c.what;
    EXPECT_EQ(opensslAccepts(c.trusted, c.untrusted, c.target, when), c.expected.value == 1)
        << c.what;
    zrpkiex_trust_release(kVersion, trust);
  }
}

TEST(TrustVerify, DepthLimitsTheChain) {
  cryptotest::CryptoModule module;
  Zrpki_Trust* trust = policyTrusting({"root"});
  int depth = -1;
  EXPECT_EQ(zrpkiex_trust_get_depth(kVersion, trust, &depth), 0);
  EXPECT_EQ(depth, 1000);
  EXPECT_EQ(zrpkiex_trust_set_depth(kVersion, trust, 0), 0);
  EXPECT_EQ(zrpkiex_trust_get_depth(kVersion, trust, &depth), 0);
  EXPECT_EQ(depth, 0);
  EXPECT_EQ(verifyWith(trust, {"inter"}, "leaf", 0).reason, ZRPKI_VERIFY_CHAIN_TOO_LONG);
  zrpkiex_trust_release(kVersion, trust);
}

// A validator answering a fixed value; it counts its calls and keeps the
// time it was given. Answering 1 it sets the revoked reason itself.
struct StubValidator {
  const Zrpki_ValidatorOps* ops;
  int64_t references;
  int answer;
  int calls;
  uint64_t when;
};

void stubRelease(int, void* iface) {
  if (zrpki::dropReference(iface)) delete static_cast<StubValidator*>(iface);
}
void* stubQuery(int, void* iface, Zrpki_IID iid) {
  if (iid != &zrpki_iid_Validator) return nullptr;
  zrpki_iface_addref(kVersion, iface);
  return iface;
}
int stubValidate(int version, Zrpki_Validator* validator, Zrpki_Cert*, uint64_t when,
                 Zrpki_VerifyResult* result) {
  auto* stub = reinterpret_cast<StubValidator*>(validator);
  ++stub->calls;
  stub->when = when;
  if (stub->answer == 1) zrpki_verifyres_set_revocation(version, result, ZRPKI_VERIFY_REVOKED, 1);
  return stub->answer;
}
const Zrpki_ValidatorOps kStubOps = {0, stubRelease, stubQuery, stubValidate};

struct WalkCase {
  const char* what;
  std::vector<int> answers;
  std::string target;
  int value, reason, revocationReason;
  std::vector<int> calls;
};

TEST(TrustVerify, ValidatorWalk) {
  cryptotest::CryptoModule module;
  const WalkCase cases[] = {
      {"none", {}, "leaf", 1, 0, 0, {}},
      {"unknown", {2}, "leaf", 0, 11, 0, {1}},
      {"unknown then good", {2, 0}, "leaf", 1, 0, 0, {1, 1}},
      {"good then unknown", {0, 2}, "leaf", 0, 11, 0, {1, 1}},
      {"revoked stops the walk", {1, 0}, "leaf", 0, 10, 1, {1, 0}},
      {"no opinion", {7}, "leaf", 1, 0, 0, {1}},
      {"failure", {0, -1, 0}, "leaf", -1, -1, -1, {1, 1, 0}},
      {"an expired chain skips them", {0}, "short", 0, 3, 0, {0}},
  };
  for (const WalkCase& c : cases) {
    Zrpki_Trust* trust = policyTrusting({"root"});
    std::vector<StubValidator*> stubs;
    for (int answer : c.answers) {
      auto* stub = new StubValidator{&kStubOps, 1, answer, 0, 0};
      EXPECT_EQ(zrpkiex_trust_val_add(kVersion, trust, reinterpret_cast<Zrpki_Validator*>(stub)),
                0);
      stubs.push_back(stub);
    }
    const uint64_t when = c.target == "short" ? time(nullptr) + 7 * kDay : kIn2045;
    Zrpki_Cert* cert = certtest::certOf(Hierarchy::get().der(c.target));
    Zrpki_CertDB* others = dbOfNames({"inter"});
    Zrpki_VerifyResult* result = nullptr;
    EXPECT_EQ(zrpkiex_trust_cert_verify(kVersion, trust, when, cert, others, &result), c.value)
        << c.what;
    int reason = -1, revocationReason = -1;
    if (result != nullptr) {
      zrpkiex_verifyres_get_reason(kVersion, result, nullptr, &reason);
      zrpkiex_verifyres_get_rev_reas(kVersion, result, &revocationReason);
    }
    EXPECT_EQ(reason, c.reason) << c.what;
    EXPECT_EQ(revocationReason, c.revocationReason) << c.what;
    for (size_t i = 0; i < stubs.size(); ++i) {
      EXPECT_EQ(stubs[i]->calls, c.calls[i]) << c.what << " validator " << i;
      if (stubs[i]->calls > 0) {
        EXPECT_EQ(stubs[i]->when, when) << c.what;
      }
      // The policy holds the only other reference.
      EXPECT_EQ(stubs[i]->references, 2) << c.what;
    }
    EXPECT_EQ(zrpkiex_trust_remove_all_val(kVersion, trust), 0);
    for (StubValidator* stub : stubs) {
      EXPECT_EQ(stub->references, 1);
      zrpkiex_val_release(kVersion, stub);
    }
    zrpkiex_verifyres_release(kVersion, result);
    zrpkiex_certdb_release(kVersion, others);
    zrpkiex_cert_release(kVersion, cert);
    zrpkiex_trust_release(kVersion, trust);
  }
}

TEST(TrustVerify, SecondTrustedDatabaseIsRefused) {
  cryptotest::CryptoModule module;
  Zrpki_Trust* trust = policyTrusting({"root"});
  Zrpki_CertDB* first = nullptr;
  EXPECT_EQ(zrpkiex_trust_get_trusted_db(kVersion, trust, &first), 0);
  Zrpki_CertDB* second = dbOfNames({"froot"});
  EXPECT_EQ(zrpkiex_trust_set_trusted_db(kVersion, trust, second), -1);
  EXPECT_EQ(certtest::newestMessage(), "adding db to X509_LOOKUP");
  Zrpki_CertDB* now = nullptr;
  EXPECT_EQ(zrpkiex_trust_get_trusted_db(kVersion, trust, &now), 0);
  EXPECT_EQ(now, first);
  EXPECT_EQ(verifyWith(trust, {"inter"}, "leaf", 0).value, 1);
  EXPECT_EQ(verifyWith(trust, {"finter"}, "fleaf", 0).value, 0);
  for (Zrpki_CertDB* db : {first, second, now}) zrpkiex_certdb_release(kVersion, db);
  zrpkiex_trust_release(kVersion, trust);
}

TEST(TrustVerify, SimpleVerifyAndFailures) {
  cryptotest::CryptoModule module;
  Zrpki_Trust* trust = policyTrusting({"root"});
  Zrpki_Cert* leaf = certtest::certOf(Hierarchy::get().der("leaf"));
  Zrpki_CertDB* others = dbOfNames({"inter"});
  int reason = -1;
  EXPECT_EQ(zrpkiex_trust_simple_verify(kVersion, trust, 1, leaf, others, &reason), -1);
  EXPECT_EQ(certtest::newestMessage(), "when must be 0");
  EXPECT_EQ(certdbtest::newestCode(), 3);
  EXPECT_EQ(zrpkiex_trust_simple_verify(kVersion, trust, 0, leaf, others, &reason), 1);
  EXPECT_EQ(reason, 0);
  EXPECT_EQ(zrpkiex_trust_simple_verify(kVersion, trust, 0, leaf, nullptr, &reason), 0);
  EXPECT_EQ(reason, ZRPKI_VERIFY_NO_ISSUER);
  EXPECT_EQ(zrpkiex_trust_simple_verify(kVersion, nullptr, 0, leaf, others, &reason), -1);
  EXPECT_EQ(certtest::newestMessage(), "Invalid parameter(s)");
  Zrpki_VerifyResult* result = nullptr;
  EXPECT_EQ(zrpkiex_trust_cert_verify(kVersion, trust, 0, nullptr, others, &result), -1);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(certdbtest::newestCode(), 3);

  // A result without an OCSP answer.
  EXPECT_EQ(zrpkiex_trust_cert_verify(kVersion, trust, 0, leaf, others, &result), 1);
  Zrpki_OcspResult* ocsp = nullptr;
  EXPECT_EQ(zrpkiex_verifyres_get_ocspres(kVersion, result, &ocsp), -1);
  EXPECT_EQ(certtest::newestMessage(),
            "Zrpki_VerifyResult has no associated Zrpki_OcspResult data");
  EXPECT_EQ(certdbtest::newestCode(), 3);
  zrpkiex_verifyres_release(kVersion, result);

  // A new result is empty; set replaces its objects.
  EXPECT_EQ(zrpkiex_create_verifyres(kVersion, &result), 0);
  int index = -1;
  EXPECT_EQ(zrpkiex_verifyres_get_reas_idx(kVersion, result, &index), 0);
  EXPECT_EQ(index, 0);
  Zrpki_CertDB* chain = others;
  EXPECT_EQ(zrpkiex_verifyres_get_chain(kVersion, result, &chain), 0);
  EXPECT_EQ(chain, nullptr);
  EXPECT_EQ(zrpkiex_verifyres_set(kVersion, result, nullptr, others, leaf, 2, 9), 0);
  EXPECT_EQ(zrpkiex_verifyres_set(kVersion, result, nullptr, others, leaf, 3, 4), 0);
  EXPECT_EQ(zrpkiex_verifyres_get_chain(kVersion, result, &chain), 0);
  EXPECT_EQ(chain, others);
  zrpkiex_certdb_release(kVersion, chain);
  EXPECT_EQ(zrpkiex_verifyres_get_reason(kVersion, result, nullptr, &reason), 0);
  EXPECT_EQ(reason, 4);
  EXPECT_EQ(zrpkiex_verifyres_set(kVersion, nullptr, nullptr, nullptr, nullptr, 0, 0), -1);
  zrpkiex_verifyres_release(kVersion, result);

  zrpkiex_certdb_release(kVersion, others);
  zrpkiex_cert_release(kVersion, leaf);
  zrpkiex_trust_release(kVersion, trust);
}

}  // namespace

namespace {

TEST(TrustVerify, ModuleStartIsCountedAndKeepsTheContextIndex) {
  cryptotest::CryptoModule module;
  ASSERT_EQ(zrpki_libverify_init(kVersion, 0, nullptr), 0);
  const int index = zrpki_ssl_reserve_index();
  EXPECT_GE(index, 0);
  EXPECT_EQ(zrpki_libverify_init(kVersion, 0, nullptr), 0);
  EXPECT_EQ(zrpki_libverify_cleanup(kVersion), 0);
  EXPECT_EQ(zrpki_ssl_reserve_index(), index);
  EXPECT_EQ(zrpki_libverify_cleanup(kVersion), 0);
  // The last stop forgot it: the next use reserves another.
  EXPECT_NE(zrpki_ssl_reserve_index(), index);
  zrpki_ssl_forget_index();
  EXPECT_EQ(zrpki_libverify_cleanup(kVersion), 0);  // below 0: back to 0
  ASSERT_EQ(zrpki_libverify_init(kVersion, 0, nullptr), 0);
  EXPECT_EQ(zrpki_libverify_cleanup(kVersion), 0);
}

}  // namespace
