// The CMC enrolment operations against a loopback authority (Python's
// http.server, plain and over TLS) whose answers the openssl command
// makes: certificates issued from the request received, certs-only
// messages by `openssl crl2pkcs7`, a CRL by `openssl ca -gencrl`, and
// CMC responses (DER written by hand) signed by `openssl cms -sign`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pki/cmc/cmc_test_util.h"
#include "pki/ssock/ssock_test_util.h"

extern char** environ;

namespace cmcenroll {

using cmctest::bytesOf;
using cmctest::kVersion;
using cmctest::tlv;

constexpr char kCertsOnly[] = "application/pkcs7-mime; smime-type=certs-only";
constexpr char kCmcResponse[] = "application/pkcs7-mime; smime-type=CMC-response";

std::string run(const std::string& command) { return cryptotest::runCommand(command + " 2>&1"); }

// The authority's files: the parties' authority as PEM, a TLS identity for
// "localhost" and one for another name, a CRL, and the answers.
class AuthorityFiles {
 public:
  static const AuthorityFiles& get() {
    static const AuthorityFiles files;
    return files;
  }
  std::string path(const std::string& name) const { return dir_.file(name); }

 private:
  AuthorityFiles() {
    const cmctest::Parties parties;
    const std::string d = dir_.path() + "/";
    run("openssl x509 -inform DER -in " + parties.file("ca.crt") + " -out " + d + "ca.pem");
    run("cp " + parties.file("ca.key") + " " + d + "ca.key");
    for (const char* name : {"localhost", "other.example"}) {
      run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + name + ".key -subj '/CN=" +
          name + "' -addext subjectAltName=DNS:" + name + " -days 30 -out " + d + name + ".pem");
      run("openssl x509 -in " + d + name + ".pem -outform DER -out " + d + name + ".der");
    }
    jxtest::writeFile(d + "ca.cnf", "[ca]\ndefault_ca=d\n[d]\ndatabase=" + d +
                                        "index.txt\ncrlnumber=" + d +
                                        "crlnumber\ndefault_md=sha256\ndefault_crl_days=1\n");
    jxtest::writeFile(d + "index.txt", "");
    jxtest::writeFile(d + "crlnumber", "01\n");
    run("openssl ca -gencrl -config " + d + "ca.cnf -keyfile " + d + "ca.key -cert " + d +
        "ca.pem -out " + d + "crl.pem");
    // Certs-only answers: the authority alone, a request's certificate
    // issued ahead, a CRL, nothing at all.
    run("openssl crl2pkcs7 -nocrl -certfile " + d + "ca.pem -outform DER -out " + d + "ca-only.p7");
    run("openssl x509 -req -inform DER -in " + parties.file("req.der") + " -CA " + d +
        "ca.pem -CAkey " + d + "ca.key -set_serial 77 -days 1 -out " + d + "issued.pem");
    run("openssl crl2pkcs7 -nocrl -certfile " + d + "ca.pem -certfile " + d +
        "issued.pem -outform DER -out " + d + "issued.p7");
    run("openssl crl2pkcs7 -in " + d + "crl.pem -outform DER -out " + d + "crl.p7");
    // A signed-data message whose certificate and CRL lists are present but
    // empty (the openssl command leaves empty lists out).
    const std::string signedData =
        tlv(0x30, tlv(0x02, "\x01") + tlv(0x31, "") +
                      tlv(0x30, tlv(0x06, bytesOf("2a864886f70d010701"))) + tlv(0xA0, "") +
                      tlv(0xA1, "") + tlv(0x31, ""));
    jxtest::writeFile(d + "empty-lists.p7",
                      tlv(0x30, tlv(0x06, bytesOf("2a864886f70d010702")) + tlv(0xA0, signedData)));
    // Encryption certificates the authority's CA issued for its own key:
    // one for key encipherment, one for signatures only; and certs-only
    // answers naming each (with the CA behind it) or a stranger.
    for (const char* usage : {"keyEncipherment", "digitalSignature"}) {
      const std::string name = std::string("enc-") + usage;
      jxtest::writeFile(d + name + ".ext", std::string("keyUsage=") + usage + "\n");
      run("openssl req -new -key " + d +
          "ca.key -subj '/CN=CMC encryption' | openssl x509 -req "
          "-CA " +
          d + "ca.pem -CAkey " + d + "ca.key -set_serial 5 -days 30 -extfile " + d + name +
          ".ext -out " + d + name + ".pem");
      run("openssl crl2pkcs7 -nocrl -certfile " + d + name + ".pem -certfile " + d +
          "ca.pem -outform DER -out " + d + name + ".p7");
    }
    run("openssl crl2pkcs7 -nocrl -certfile " + d + "other.example.pem -outform DER -out " + d +
        "stranger.p7");
    run("openssl rsa -in " + parties.file("req.key") + " -traditional -outform DER -out " + d +
        "archived.der");
    jxtest::writeFile(d + "empty", "");
    run("openssl cms -sign -nodetach -binary -nocerts -outform DER -signer " + d +
        "ca.pem -inkey " + d + "ca.key -in " + d + "empty -out " + d + "no-lists.p7");
  }
  jxtest::TempDir dir_;
};

// A CMC response whose one control is a CMCStatusInfo for body part 0,
// signed by the authority: its file.
std::string statusResponse(const std::string& name, int status, const std::string& text) {
  const std::string info = tlv(0x30, tlv(0x02, std::string(1, static_cast<char>(status))) +
                                         tlv(0x30, tlv(0x02, std::string(1, '\0'))) +
                                         (text.empty() ? "" : tlv(0x0C, text)));
  const std::string statusInfoOid = bytesOf("2b06010505070701");
  const std::string control = tlv(0x30, tlv(0x02, std::string(1, '\x01')) +
                                            tlv(0x06, statusInfoOid) + tlv(0x31, tlv(0x04, info)));
  const std::string body = tlv(0x30, tlv(0x30, control) + tlv(0x30, "") + tlv(0x30, ""));
  const AuthorityFiles& files = AuthorityFiles::get();
  const std::string in = files.path(name + ".body");
  const std::string out = files.path(name + ".p7");
  jxtest::writeFile(in, body);
  run("openssl cms -sign -nodetach -binary -outform DER -signer " + files.path("ca.pem") +
      " -inkey " + files.path("ca.key") + " -in " + in + " -out " + out);
  return out;
}

// `cmc_authority.py` in a directory of its own, with TLS when given an
// identity; it serves until destroyed.
class Authority {
 public:
  explicit Authority(const std::string& identity = "") {
    std::vector<std::string> args = {"/usr/bin/python3", ZRPKI_CMC_AUTHORITY, dir_.path()};
    if (!identity.empty()) {
      const AuthorityFiles& files = AuthorityFiles::get();
      args.push_back(files.path(identity + ".pem"));
      args.push_back(files.path(identity + ".key"));
    }
    int in[2];
    int out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    // The port line: read until its line end.
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
    EXPECT_GT(port_, 0) << line;
  }
  ~Authority() {
    close(input_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  Authority(const Authority&) = delete;
  Authority& operator=(const Authority&) = delete;

  std::string url(const std::string& path, const char* scheme = "http",
                  const char* host = "127.0.0.1") const {
    return std::string(scheme) + "://" + host + ":" + std::to_string(port_) + path;
  }
  // The answer to the n-th request.
  void answer(int n, const std::string& lines) const {
    jxtest::writeFile(dir_.file("answer-" + std::to_string(n)), lines);
  }
  void answerFile(int n, const std::string& type, const std::string& file) const {
    answer(n, "type " + type + "\nfile " + file + "\n");
  }
  std::string head(int n) const { return jxtest::readFile(dir_.file(name(n) + ".head")); }
  std::string body(int n) const { return jxtest::readFile(dir_.file(name(n) + ".der")); }
  bool received(int n) const { return access(dir_.file(name(n) + ".der").c_str(), F_OK) == 0; }

 private:
  static std::string name(int n) { return "req-" + std::to_string(n); }
  jxtest::TempDir dir_;
  pid_t pid_ = -1;
  int input_ = -1;
  int port_ = 0;
};

// A security policy whose trust policy trusts the authority's files
// `names` (PEM).
Zrpki_Security* trustingPolicy(const std::vector<std::string>& names) {
  std::vector<std::string> ders;
  for (const std::string& name : names) {
    ders.push_back(
        run("openssl x509 -outform DER -in " + AuthorityFiles::get().path(name + ".pem")));
  }
  Zrpki_Security* policy = ssocktest::newPolicy();
  Zrpki_Trust* trust = nullptr;
  EXPECT_EQ(zrpkiex_create_trust(kVersion, &trust), 0);
  Zrpki_CertDB* db = certdbtest::dbOf(ders);
  EXPECT_EQ(zrpkiex_trust_set_trusted_db(kVersion, trust, db), 0);
  EXPECT_EQ(zrpkiex_security_set_trust_pol(kVersion, policy, trust), 0);
  zrpkiex_certdb_release(kVersion, db);
  zrpkiex_trust_release(kVersion, trust);
  return policy;
}

// The module with both companions, the parties and the authority's files.
class CmcEnroll : public ::testing::Test {
 protected:
  CmcEnroll() : files_(AuthorityFiles::get()) { zrpkiex_error_clear(kVersion); }
  ssocktest::SslModule ssl_;
  cmctest::CmcModule module_;
  cmctest::Parties parties_;
  const AuthorityFiles& files_;
  const Zrpki_Time timeout_{30, 0};
};

std::string derOf(Zrpki_Cert* cert) {
  X509* x509 = nullptr;
  if (cert == nullptr || zrpki_cert_get_x509(kVersion, cert, &x509) != 0) return "";
  const std::string der = cmctest::encoded(i2d_X509, x509);
  X509_free(x509);
  return der;
}

std::string fileDer(const std::string& pem) {
  return run("openssl x509 -in " + pem + " -outform DER");
}

std::string entriesText() {
  std::string text;
  for (const std::string& entry : zrpkitest::errorEntries()) {
    text += entry.substr(0, entry.find('|')) + "|" + entry.substr(entry.rfind('|') + 1) + "\n";
  }
  return text;
}

struct Enrolled {
  int result = 0;
  std::string cert;
  int chain = -1;
  std::string entries;
};

Enrolled simpleEnroll(const std::string& url, Zrpki_Security* policy, Zrpki_Pkcs10* request,
                      const Zrpki_Time* timeout) {
  Enrolled out;
  Zrpki_Cert* cert = reinterpret_cast<Zrpki_Cert*>(1);
  Zrpki_CertDB* chain = reinterpret_cast<Zrpki_CertDB*>(1);
  zrpkiex_error_clear(kVersion);
  out.result =
      zrpkiex_cmc_simple_enroll(kVersion, url.c_str(), policy, timeout, request, &cert, &chain);
  out.entries = entriesText();
  if (out.result != 0) {
    EXPECT_EQ(cert, nullptr);
    EXPECT_EQ(chain, nullptr);
  }
  out.cert = derOf(cert);
  if (chain != nullptr) out.chain = zrpkiex_certdb_count(kVersion, chain);
  zrpkiex_cert_release(kVersion, cert);
  zrpkiex_certdb_release(kVersion, chain);
  return out;
}

// The certificate issued from the request received has the request's key;
// the chain holds it and the authority.
TEST_F(CmcEnroll, SimpleEnrolmentIssuesFromTheRequest) {
  Authority authority;
  authority.answer(0, std::string("type ") + kCertsOnly + "\nissue " + files_.path("ca.pem") + " " +
                          files_.path("ca.key") + "\n");
  const Enrolled enrolled =
      simpleEnroll(authority.url("/cmc/simple?a=1"), nullptr, parties_.request, &timeout_);
  EXPECT_EQ(enrolled.result, 0) << enrolled.entries;
  EXPECT_EQ(enrolled.chain, 2);
  EXPECT_EQ(authority.body(0), parties_.requestDer);
  const std::string head = authority.head(0);
  EXPECT_EQ(head.rfind("POST /cmc/simple?a=1 HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Type: application/pkcs10\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Accept: " + std::string(kCertsOnly)), std::string::npos) << head;
  // The certificate found is the one issued (serial 100), not the authority's.
  jxtest::TempDir dir;
  jxtest::writeFile(dir.file("out.der"), enrolled.cert);
  EXPECT_EQ(run("openssl x509 -inform DER -noout -serial -in " + dir.file("out.der")),
            "serial=64\n");
}

TEST_F(CmcEnroll, SimpleEnrolmentFailures) {
  const std::string refused = statusResponse("enrol-refused", 2, "no such profile");
  const std::string pending = statusResponse("enrol-pending", 3, "");
  const std::string success = statusResponse("enrol-success", 0, "");
  struct Case {
    const char* label;
    std::string answer;
    const char* entries;
  } cases[] = {
      {"no certificate for the key",
       std::string("type ") + kCertsOnly + "\nfile " + files_.path("ca-only.p7"),
       "0xe0003|getting the certificate from the iterator\n"},
      {"status 500", "status 500\n", "0xe0002|HTTP error: 500, Internal Server Error\n"},
      {"status 404", "status 404\n",
       "0xe0002|HTTP error: 404, The requested url was not found on this server.\n"},
      {"wrong content type", "type text/plain\nfile " + files_.path("issued.p7"),
       "0xe0003|response has wrong content type\n"},
      {"no content type", "file " + files_.path("issued.p7"),
       "0xe0003|response has wrong content type\n"},
      {"not PKCS#7", std::string("type ") + kCertsOnly + "\nfile " + files_.path("ca.cnf"),
       "0xe0003|decoding pkcs7 response\n"},
      {"refused", std::string("type ") + kCmcResponse + "\nfile " + refused,
       "0xe0003|simple enrol request: no such profile\n"},
      {"pending", std::string("type ") + kCmcResponse + "\nfile " + pending,
       "0xe0004|simple enrol request\n"},
      {"success status without a certificate",
       std::string("type ") + kCmcResponse + "\nfile " + success, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Authority authority;
    authority.answer(0, c.answer + "\n");
    const Enrolled enrolled =
        simpleEnroll(authority.url("/"), nullptr, parties_.request, &timeout_);
    EXPECT_EQ(enrolled.result, -1);
    // Entries of other modules may come first.
    const std::string& all = enrolled.entries;
    EXPECT_EQ(all.substr(all.size() - std::min(all.size(), std::string(c.entries).size())),
              c.entries)
        << all;
  }
}

TEST_F(CmcEnroll, ConnectFailures) {
  // A port nobody listens on: the one a closed authority had.
  std::string url;
  {
    Authority gone;
    url = gone.url("/");
  }
  const Enrolled enrolled = simpleEnroll(url, nullptr, parties_.request, &timeout_);
  EXPECT_EQ(enrolled.result, -1);
  // Every attempt's connect ends refused: six attempts.
  EXPECT_EQ(enrolled.entries, "0xe0001|client in exception condition\n");
  // A URL with no connection to try.
  const Enrolled unknown =
      simpleEnroll("nosuchscheme://127.0.0.1/", nullptr, parties_.request, &timeout_);
  EXPECT_EQ(unknown.result, -1);
  EXPECT_NE(unknown.entries.find("0xe0001|connecting to nosuchscheme://127.0.0.1/, syserror: 0: "),
            std::string::npos)
      << unknown.entries;
}

// Revocation answered by status 0 and 3; suspension and resumption send
// reasons 6 and 8.
TEST_F(CmcEnroll, Revocation) {
  const std::string granted = statusResponse("revoke-granted", 0, "");
  const std::string pending = statusResponse("revoke-pending", 3, "waiting for approval");
  using Operation = int (*)(const std::string&, const cmctest::Parties&, const Zrpki_Time*);
  const Operation revoke = [](const std::string& url, const cmctest::Parties& p,
                              const Zrpki_Time* t) {
    return zrpkiex_cmc_revoke_http(kVersion, url.c_str(), nullptr, t, "CN=CMC authority", "0A1B",
                                   nullptr, 0, 1, nullptr, "key lost", p.key, p.cert);
  };
  const Operation suspend = [](const std::string& url, const cmctest::Parties& p,
                               const Zrpki_Time* t) {
    return zrpkiex_cmc_suspend_http(kVersion, url.c_str(), nullptr, t, "CN=CMC authority", "0A1B",
                                    nullptr, 0, nullptr, nullptr, p.key, p.cert);
  };
  const Operation unsuspend = [](const std::string& url, const cmctest::Parties& /*parties*/,
                                 const Zrpki_Time* t) {
    const unsigned char secret[] = "shared";
    return zrpkiex_cmc_unsuspend_http(kVersion, url.c_str(), nullptr, t, "CN=CMC authority", "0A1B",
                                      secret, 6, nullptr, nullptr, nullptr, nullptr);
  };
  struct Case {
    const char* label;
    Operation operation;
    std::string answer;
    int result;
    int reason;
    const char* entries;
  } cases[] = {
      {"granted", revoke, std::string("type ") + kCmcResponse + "\nfile " + granted, 0, 1, ""},
      {"pending", revoke, std::string("type ") + kCmcResponse + "\nfile " + pending, -1, 1,
       "0xe0004|revoke request: waiting for approval\n"},
      {"certs-only", revoke, std::string("type ") + kCertsOnly + "\nfile " + granted, -1, 1,
       "0xe0003|response has wrong content type\n"},
      {"status 500", revoke, "status 500", -1, 1,
       "0xe0002|HTTP error: 500, Internal Server Error\n"},
      {"suspend", suspend, std::string("type ") + kCmcResponse + "\nfile " + granted, 0, 6, ""},
      {"unsuspend", unsuspend, std::string("type ") + kCmcResponse + "\nfile " + granted, 0, 8, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Authority authority;
    authority.answer(0, c.answer + "\n");
    zrpkiex_error_clear(kVersion);
    EXPECT_EQ(c.operation(authority.url("/revoke"), parties_, &timeout_), c.result);
    EXPECT_EQ(entriesText(), c.entries);
    PKIData* data = cmctest::pkiDataOf(authority.body(0));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(cmctest::controlTypes(data), std::vector<int>{NID_id_cmc_revokeRequest});
    const std::string value = cmctest::controlValue(data, 0);
    EXPECT_NE(cmctest::asn1parse(value).find("ENUMERATED :0" + std::to_string(c.reason)),
              std::string::npos)
        << cmctest::asn1parse(value);
    mvopenssl_PKIData_free(data);
  }
}

// CRL and certificate retrieval: the first entry of the answer's list, or
// the refusals of lists absent and empty, of a CMC response and of other
// content.
TEST_F(CmcEnroll, Retrievals) {
  const std::string refused = statusResponse("crl-refused", 2, "unknown issuer");
  const std::string certsOnly = std::string("type ") + kCertsOnly + "\nfile ";
  struct Case {
    const char* label;
    bool crl;  // else a certificate
    std::string answer;
    const char* entries;  // the newest entries; "" for a retrieval that succeeds
  } cases[] = {
      {"a CRL", true, certsOnly + files_.path("crl.p7"), ""},
      {"no CRL list", true, certsOnly + files_.path("no-lists.p7"), "0xe0003|empty CRL bag\n"},
      {"an empty CRL list", true, certsOnly + files_.path("empty-lists.p7"),
       "0xe0003|converting CRL\n"},
      {"refused", true, std::string("type ") + kCmcResponse + "\nfile " + refused,
       "0xe0003|get crl request: unknown issuer\n"},
      {"other content type", true, "type text/html\nfile " + files_.path("crl.p7"),
       "0xe0003|incorrect content type\n"},
      {"not PKCS#7", true, certsOnly + files_.path("ca.cnf"), "0xe0003|decoding PKCS#7 response\n"},
      {"the certificate", false, certsOnly + files_.path("ca-only.p7"), ""},
      {"no certificate list", false, certsOnly + files_.path("no-lists.p7"),
       "0xe0003|empty cert bag\n"},
      {"an empty certificate list", false, certsOnly + files_.path("empty-lists.p7"),
       "0xe0003|converting certificate\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Authority authority;
    authority.answer(0, c.answer + "\n");
    zrpkiex_error_clear(kVersion);
    const bool found = *c.entries == '\0';
    const std::string url = authority.url("/get");
    if (c.crl) {
      Zrpki_Crl* crl = nullptr;
      EXPECT_EQ(
          zrpkiex_cmc_get_crl_http(kVersion, url.c_str(), nullptr, &timeout_, "CN=CMC authority",
                                   nullptr, parties_.key, parties_.cert, &crl),
          found ? 0 : -1);
      EXPECT_EQ(crl != nullptr, found);
      zrpkiex_crl_release(kVersion, crl);
    } else {
      Zrpki_Cert* cert = nullptr;
      EXPECT_EQ(
          zrpkiex_cmc_get_cert_http(kVersion, url.c_str(), nullptr, &timeout_, "CN=CMC authority",
                                    "4D", parties_.key, parties_.cert, &cert),
          found ? 0 : -1);
      EXPECT_EQ(derOf(cert), found ? fileDer(files_.path("ca.pem")) : "");
      zrpkiex_cert_release(kVersion, cert);
    }
    const std::string entries = entriesText();
    EXPECT_EQ(entries.substr(entries.size() - std::min(entries.size(), strlen(c.entries))),
              c.entries)
        << entries;
    PKIData* data = cmctest::pkiDataOf(authority.body(0));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(cmctest::controlTypes(data),
              std::vector<int>{c.crl ? NID_id_cmc_getCRL : NID_id_cmc_getCert});
    mvopenssl_PKIData_free(data);
  }
}

// Both rounds carry one transaction id; the second archives the key, which
// the authority recovers with the command line. The encryption
// certificate of the first answer chains to the trusted CA sent with it.
TEST_F(CmcEnroll, EnrolmentWithArchival) {
  Authority authority("localhost");
  authority.answerFile(0, kCertsOnly, files_.path("enc-keyEncipherment.p7"));
  authority.answerFile(1, kCertsOnly, files_.path("issued.p7"));
  Zrpki_Security* policy = trustingPolicy({"localhost", "ca"});
  Zrpki_Cert* cert = nullptr;
  Zrpki_CertDB* chain = nullptr;
  EXPECT_EQ(zrpkiex_cmc_enroll_and_archive_key(
                kVersion, authority.url("/archive", "https", "localhost").c_str(), policy,
                &timeout_, parties_.request, parties_.key, &cert, &chain),
            0)
      << entriesText();
  zrpkiex_security_release(kVersion, policy);
  EXPECT_EQ(derOf(cert), fileDer(files_.path("issued.pem")));
  EXPECT_EQ(zrpkiex_certdb_count(kVersion, chain), 2);
  zrpkiex_cert_release(kVersion, cert);
  zrpkiex_certdb_release(kVersion, chain);
  PKIData* first = cmctest::pkiDataOf(authority.body(0));
  PKIData* second = cmctest::pkiDataOf(authority.body(1));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const int archival = zrpki_cmc_nid_key_archival();
  EXPECT_EQ(cmctest::controlTypes(first), (std::vector<int>{archival, NID_id_cmc_transactionId}));
  EXPECT_EQ(cmctest::controlTypes(second),
            (std::vector<int>{archival, NID_id_cmc_transactionId, NID_id_cmc_dataReturn}));
  EXPECT_EQ(cmctest::controlValue(first, 1), cmctest::controlValue(second, 1));
  EXPECT_EQ(OPENSSL_sk_num(reinterpret_cast<OPENSSL_STACK*>(first->cmsSequence)), 0);
  ASSERT_EQ(OPENSSL_sk_num(reinterpret_cast<OPENSSL_STACK*>(second->cmsSequence)), 1);
  // The authority unwraps the session key and decrypts the archived key.
  jxtest::TempDir dir;
  const std::string wrapped = cmctest::controlValue(second, 2);
  const auto* cursor = reinterpret_cast<const unsigned char*>(wrapped.data());
  ASN1_OCTET_STRING* octets =
      d2i_ASN1_OCTET_STRING(nullptr, &cursor, static_cast<long>(wrapped.size()));
  ASSERT_NE(octets, nullptr);
  jxtest::writeFile(dir.file("wrapped"),
                    std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(octets)),
                                ASN1_STRING_length(octets)));
  ASN1_OCTET_STRING_free(octets);
  const std::string session = run("openssl pkeyutl -decrypt -inkey " + files_.path("ca.key") +
                                  " -in " + dir.file("wrapped"));
  ASSERT_EQ(session.size(), 24u);
  auto* content = static_cast<TaggedContentInfo*>(
      OPENSSL_sk_value(reinterpret_cast<OPENSSL_STACK*>(second->cmsSequence), 0));
  ASSERT_EQ(OBJ_obj2nid(content->contentInfo->type), NID_pkcs7_data);
  const ASN1_OCTET_STRING* encrypted = content->contentInfo->d.data;
  jxtest::writeFile(dir.file("encrypted"),
                    std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(encrypted)),
                                ASN1_STRING_length(encrypted)));
  run("openssl enc -d -des-ede3-cbc -K " + cmctest::hexOf(session) + " -iv 0000000000000000 -in " +
      dir.file("encrypted") + " -out " + dir.file("key.der"));
  EXPECT_EQ(run("openssl rsa -inform DER -noout -modulus -in " + dir.file("key.der")),
            run("openssl req -inform DER -noout -modulus -in " + parties_.file("req.der")));
  mvopenssl_PKIData_free(first);
  mvopenssl_PKIData_free(second);
}

// The key, and a recovery's session key, go only to an encryption
// certificate that verifies against the request's trust policy and may
// encipher keys: over plain HTTP nothing is sent at all; over TLS an
// untrusted or signing-only certificate, or a refusal, ends the operation
// after the first round, and the authority (which keeps every request)
// never receives a second one.
TEST_F(CmcEnroll, ArchivalOnlyToATrustedEncryptionCertificate) {
  Authority authority("localhost");
  struct Case {
    const char* label;
    bool secure;  // a TLS policy trusting the authority and its CA
    const char* type;
    std::string answer;
    const char* entries;
  } cases[] = {
      {"plain HTTP", false, "", "",
       "0xe0003|no trust policy to verify the authority's encryption certificate with\n"},
      {"a stranger's certificate", true, kCertsOnly, files_.path("stranger.p7"),
       "0xe0003|the authority's encryption certificate is not trusted\n"},
      {"a certificate for signatures only", true, kCertsOnly,
       files_.path("enc-digitalSignature.p7"),
       "0xe0003|the authority's encryption certificate does not allow key encipherment\n"},
      {"a refusal", true, kCmcResponse, statusResponse("archive-refused", 2, "no archival"),
       "0xe0003|simple enrol request: no archival\n"},
  };
  int requests = 0;
  for (const Case& c : cases) {
    for (const bool recovery : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (recovery ? ", key recovery" : ", key archival"));
      if (c.secure) authority.answerFile(requests, c.type, c.answer);
      Zrpki_Security* policy = c.secure ? trustingPolicy({"localhost", "ca"}) : nullptr;
      const std::string url =
          c.secure ? authority.url("/", "https", "localhost") : authority.url("/");
      zrpkiex_error_clear(kVersion);
      if (recovery) {
        Zrpki_Key* key = reinterpret_cast<Zrpki_Key*>(1);
        EXPECT_EQ(zrpkiex_cmc_recover_key(kVersion, url.c_str(), policy, &timeout_, parties_.cert,
                                          parties_.key, parties_.cert, &key),
                  -1);
        EXPECT_EQ(key, nullptr);
      } else {
        Zrpki_Cert* cert = reinterpret_cast<Zrpki_Cert*>(1);
        Zrpki_CertDB* chain = reinterpret_cast<Zrpki_CertDB*>(1);
        EXPECT_EQ(zrpkiex_cmc_enroll_and_archive_key(kVersion, url.c_str(), policy, &timeout_,
                                                     parties_.request, parties_.key, &cert, &chain),
                  -1);
        EXPECT_EQ(cert, nullptr);
        EXPECT_EQ(chain, nullptr);
      }
      const std::string all = entriesText();
      EXPECT_EQ(all.substr(all.size() - std::min(all.size(), strlen(c.entries))), c.entries) << all;
      zrpkiex_security_release(kVersion, policy);
      if (c.secure) {
        // The first round only: no dataReturn, no encrypted key.
        PKIData* first = cmctest::pkiDataOf(authority.body(requests));
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(cmctest::controlTypes(first).size(), 2u);
        EXPECT_EQ(OPENSSL_sk_num(reinterpret_cast<OPENSSL_STACK*>(first->cmsSequence)), 0);
        mvopenssl_PKIData_free(first);
        ++requests;
      }
      EXPECT_FALSE(authority.received(requests));
    }
  }
}

// Key recovery over TLS, the authority's certificate trusted: the second
// answer carries the key under the session key of the second request,
// named by a recovery response control after a status control; without
// that control the walk runs past the last control.
TEST_F(CmcEnroll, KeyRecovery) {
  for (const bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "no recovery response" : "recovery response");
    Authority authority("localhost");
    authority.answerFile(0, kCertsOnly, files_.path("ca-only.p7"));
    authority.answer(1, std::string("type ") + kCmcResponse + "\nrecover " + files_.path("ca.pem") +
                            " " + files_.path("ca.key") + " " + files_.path("archived.der") + " " +
                            zrpki::kCmcDefaultArc + (missing ? " missing" : "") + "\n");
    Zrpki_Security* policy = trustingPolicy({"localhost", "ca"});
    Zrpki_Key* key = reinterpret_cast<Zrpki_Key*>(1);
    zrpkiex_error_clear(kVersion);
    const int result = zrpkiex_cmc_recover_key(
        kVersion, authority.url("/recover", "https", "localhost").c_str(), policy, &timeout_,
        parties_.cert, parties_.key, parties_.cert, &key);
    zrpkiex_security_release(kVersion, policy);
    if (missing) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(key, nullptr);
      // The first session's close, which the authority ends without its
      // close notice, may come first.
      const std::string all = entriesText();
      const std::string expected =
          "0xe0007|Invalid arguments\n0xe0003|Retrieving type of tagged attribute.\n";
      EXPECT_EQ(all.substr(all.size() - std::min(all.size(), expected.size())), expected) << all;
    } else {
      EXPECT_EQ(result, 0) << entriesText();
      int comparison = -2;
      EXPECT_EQ(zrpkiex_key_cmp(kVersion, key, parties_.key, &comparison), 0);
      EXPECT_EQ(comparison, 0);
      zrpkiex_key_release(kVersion, key);
    }
    // One transaction id for both rounds; only the second has a dataReturn.
    PKIData* first = cmctest::pkiDataOf(authority.body(0));
    PKIData* second = cmctest::pkiDataOf(authority.body(1));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const int recoverReq = zrpki_cmc_nid_key_recover_req();
    EXPECT_EQ(cmctest::controlTypes(first),
              (std::vector<int>{recoverReq, NID_id_cmc_transactionId}));
    EXPECT_EQ(cmctest::controlTypes(second),
              (std::vector<int>{recoverReq, NID_id_cmc_transactionId, NID_id_cmc_dataReturn}));
    EXPECT_EQ(cmctest::controlValue(first, 1), cmctest::controlValue(second, 1));
    mvopenssl_PKIData_free(first);
    mvopenssl_PKIData_free(second);
  }
}

// Over TLS the authority's certificate must be trusted and name the host;
// the entries of a failure outlast the closing of a session that the
// authority ended without its close notice.
TEST_F(CmcEnroll, OverTls) {
  const std::string issue = std::string("type ") + kCertsOnly + "\nissue " + files_.path("ca.pem") +
                            " " + files_.path("ca.key") + "\n";
  struct Case {
    const char* identity;
    std::string answer;
    const char* entries;  // the newest entries; "" for success
  } cases[] = {
      {"localhost", issue, ""},
      {"localhost", "status 500\n", "0xe0002|HTTP error: 500, Internal Server Error\n"},
      {"other.example", issue, "0xe0001|the authority's certificate does not name localhost\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.identity) + " " + c.answer);
    Authority authority(c.identity);
    authority.answer(0, c.answer);
    Zrpki_Security* policy = ssocktest::newPolicy();
    Zrpki_Trust* trust = nullptr;
    ASSERT_EQ(zrpkiex_create_trust(kVersion, &trust), 0);
    Zrpki_CertDB* db =
        certdbtest::dbOf({jxtest::readFile(files_.path(std::string(c.identity) + ".der"))});
    EXPECT_EQ(zrpkiex_trust_set_trusted_db(kVersion, trust, db), 0);
    EXPECT_EQ(zrpkiex_security_set_trust_pol(kVersion, policy, trust), 0);
    zrpkiex_certdb_release(kVersion, db);
    zrpkiex_trust_release(kVersion, trust);
    const Enrolled enrolled = simpleEnroll(authority.url("/tls", "https", "localhost"), policy,
                                           parties_.request, &timeout_);
    const std::string& all = enrolled.entries;
    if (*c.entries == '\0') {
      EXPECT_EQ(enrolled.result, 0) << all;
      EXPECT_EQ(enrolled.chain, 2);
      EXPECT_EQ(authority.body(0), parties_.requestDer);
    } else {
      EXPECT_EQ(enrolled.result, -1);
      EXPECT_EQ(all.substr(all.size() - std::min(all.size(), strlen(c.entries))), c.entries) << all;
    }
    // A certificate naming another host ends the connection before a request.
    EXPECT_EQ(authority.received(0), std::string(c.identity) == "localhost");
    zrpkiex_security_release(kVersion, policy);
  }
}

}  // namespace cmcenroll
