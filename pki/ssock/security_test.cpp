// The security policy: its setters and getters, the building of its TLS
// context, and handshakes of that context (accepted in the test) against
// `openssl s_client`, with and without a trust policy checking the
// client's certificate.
#include "pki/ssock/security.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "pki/certdb/certdb_test_util.h"
#include "pki/ssock/ssock_test_util.h"
#include "pki/verify/verify.h"

namespace {

using certdbtest::kVersion;
using cryptotest::runCommand;

using ssocktest::giveIdentity;
using ssocktest::Identities;
using ssocktest::newPolicy;
using ssocktest::SslModule;

std::string ciphersOf(Zrpki_Security* policy) {
  char* text = nullptr;
  EXPECT_EQ(zrpkiex_security_get_ciphers(kVersion, policy, &text), 0);
  return certtest::takeText(text);
}

TEST(SecurityPolicy, SettersAndGetters) {
  SslModule module;
  Zrpki_Security* policy = newPolicy();
  int value = -1;
  EXPECT_EQ(zrpkiex_security_get_protocol(kVersion, policy, &value), 0);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(zrpkiex_security_get_peer_auth(kVersion, policy, &value), 0);
  EXPECT_EQ(value, 4);
  EXPECT_EQ(zrpkiex_security_get_options(kVersion, policy, &value), 0);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(ciphersOf(policy), "kEDH:ALL:!ADH:!DES:!LOW:!EXPORT40:+SSLv2:@STRENGTH");
  Zrpki_Cert* cert = certtest::certOf(Identities::get().der("server"));
  Zrpki_Cert* gotCert = cert;
  EXPECT_EQ(zrpkiex_security_get_ident_cert(kVersion, policy, &gotCert), 0);
  EXPECT_EQ(gotCert, nullptr);

  // Options only with selector 1, and only added.
  EXPECT_EQ(zrpkiex_security_set_options(kVersion, policy, 0x4), 0);
  EXPECT_EQ(zrpkiex_security_set_options(kVersion, policy, 0x10), 0);
  EXPECT_EQ(zrpkiex_security_get_options(kVersion, policy, &value), 0);
  EXPECT_EQ(value, 0x14);
  EXPECT_EQ(zrpkiex_security_set_protocol(kVersion, policy, 3), 0);
  EXPECT_EQ(zrpkiex_security_set_options(kVersion, policy, 0x20), -1);
  EXPECT_EQ(certtest::newestMessage(), "invalid parameter");
  EXPECT_EQ(certdbtest::newestCode(), 3);
  EXPECT_EQ(zrpkiex_security_get_options(kVersion, nullptr, &value), -1);
  EXPECT_EQ(zrpkiex_security_set_protocol(kVersion, policy, 1), 0);

  // The cipher list is copied.
  char list[] = "HIGH:!aNULL";
  EXPECT_EQ(zrpkiex_security_set_ciphers(kVersion, policy, list), 0);
  list[0] = 'X';
  EXPECT_EQ(ciphersOf(policy), "HIGH:!aNULL");

  // Objects come back with a reference of their own.
  EXPECT_EQ(zrpkiex_security_set_ident_cert(kVersion, policy, cert), 0);
  EXPECT_EQ(zrpkiex_security_get_ident_cert(kVersion, policy, &gotCert), 0);
  EXPECT_EQ(gotCert, cert);
  zrpkiex_cert_release(kVersion, gotCert);
  Zrpki_Trust* trust = nullptr;
  ASSERT_EQ(zrpkiex_create_trust(kVersion, &trust), 0);
  EXPECT_EQ(zrpkiex_security_set_trust_pol(kVersion, policy, trust), 0);
  Zrpki_Trust* gotTrust = nullptr;
  EXPECT_EQ(zrpkiex_security_get_trust_pol(kVersion, policy, &gotTrust), 0);
  EXPECT_EQ(gotTrust, trust);
  zrpkiex_trust_release(kVersion, gotTrust);
  zrpkiex_trust_release(kVersion, trust);
  EXPECT_EQ(zrpkiex_security_set_trust_pol(kVersion, policy, nullptr), 0);
  EXPECT_EQ(zrpkiex_security_set_ident_cert(kVersion, policy, nullptr), 0);

  // After the first build every setter refuses with code 6; getters work.
  EXPECT_EQ(zrpkiex_security_set_peer_auth(kVersion, policy, 1), 0);
  SSL_CTX* context = nullptr;
  ASSERT_EQ(zrpki_security_get_context(kVersion, policy, 0, &context), 0);
  SSL_CTX_free(context);
  EXPECT_EQ(zrpkiex_security_set_protocol(kVersion, policy, 4), -1);
  EXPECT_EQ(certtest::newestMessage(), "cannot modify, socket security is in use");
  EXPECT_EQ(certdbtest::newestCode(), 6);
  EXPECT_EQ(zrpkiex_security_set_ciphers(kVersion, policy, "HIGH"), -1);
  EXPECT_EQ(zrpkiex_security_set_ident_cert(kVersion, policy, cert), -1);
  EXPECT_EQ(zrpkiex_security_get_protocol(kVersion, policy, &value), 0);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(zrpkiex_security_set_protocol(kVersion, nullptr, 4), -1);
  EXPECT_EQ(certtest::newestMessage(), "invalid parameter");
  zrpkiex_cert_release(kVersion, cert);
  zrpkiex_security_release(kVersion, policy);
}

TEST(SecurityPolicy, BuildFailuresAndModes) {
  SslModule module;
  // A certificate without its key fails; with the key the next build works.
  Zrpki_Security* policy = newPolicy();
  Zrpki_Cert* cert = certtest::certOf(Identities::get().der("server"));
  EXPECT_EQ(zrpkiex_security_set_ident_cert(kVersion, policy, cert), 0);
  SSL_CTX* context = nullptr;
  EXPECT_EQ(zrpki_security_get_context(kVersion, policy, 0, &context), -1);
  EXPECT_EQ(certtest::newestMessage(), "creating OpenSSL SSL_CTX");
  EXPECT_EQ(certdbtest::newestCode(), 10);
  giveIdentity(policy, "server");
  EXPECT_EQ(zrpkiex_security_set_peer_auth(kVersion, policy, 9), 0);
  ASSERT_EQ(zrpki_security_get_context(kVersion, policy, SSL_MODE_RELEASE_BUFFERS, &context), 0);
  EXPECT_EQ(SSL_CTX_get_verify_mode(context), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
  EXPECT_EQ(SSL_CTX_get_mode(context), SSL_MODE_RELEASE_BUFFERS | 7);
  EXPECT_EQ(SSL_CTX_get_security_level(context), 2);
  SSL_CTX_free(context);
  zrpkiex_security_release(kVersion, policy);
  zrpkiex_cert_release(kVersion, cert);

  // A cipher list selecting nothing, and the refused selectors.
  struct Case {
    int selector;
    const char* ciphers;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {1, "NO-SUCH-CIPHER", {"creating OpenSSL SSL_CTX"}},
      {2,
       nullptr,
       {"protocol selector 2 (SSLv3 or TLS 1.0) is not supported", "creating OpenSSL SSL_CTX"}},
      {3,
       nullptr,
       {"protocol selector 3 (SSLv3 or TLS 1.0) is not supported", "creating OpenSSL SSL_CTX"}},
      {6, nullptr, {"creating OpenSSL SSL_CTX"}},
  };
  for (const Case& c : cases) {
    policy = newPolicy();
    EXPECT_EQ(zrpkiex_security_set_protocol(kVersion, policy, c.selector), 0);
    if (c.ciphers != nullptr) {
      EXPECT_EQ(zrpkiex_security_set_ciphers(kVersion, policy, c.ciphers), 0);
    }
    zrpkiex_error_clear(kVersion);
    EXPECT_EQ(zrpki_security_get_context(kVersion, policy, 0, &context), -1) << c.selector;
    std::vector<std::string> messages;
    for (const std::string& entry : zrpkitest::errorEntries()) {
      messages.push_back(entry.substr(entry.rfind('|') + 1));
    }
    EXPECT_EQ(messages, c.messages) << c.selector;
    zrpkiex_security_release(kVersion, policy);
  }
}

using ssocktest::Listener;

// One handshake of the policy's context (server side, in this thread)
// against `openssl s_client <options>`: true when it completed.
bool handshake(Zrpki_Security* policy, const std::string& options) {
  SSL_CTX* context = nullptr;
  if (zrpki_security_get_context(kVersion, policy, 0, &context) != 0) return false;
  Listener listener;
  std::thread client([&] {
    runCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(listener.port()) + " " +
               options + " </dev/null >/dev/null 2>&1; true");
  });
  const int fd = listener.accept();
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  const bool done = SSL_accept(ssl) == 1;
  if (done) SSL_shutdown(ssl);
  SSL_free(ssl);
  close(fd);
  client.join();
  SSL_CTX_free(context);
  return done;
}

TEST(SecurityPolicy, SelectorsAgainstSClient) {
  SslModule module;
  struct Case {
    int selector;
    const char* options;
    bool connects;
  };
  const Case cases[] = {
      {1, "-tls1_2", true},  {1, "-tls1_3", true},
      {4, "-tls1_2", true},  {4, "-tls1_3", false},
      {5, "-tls1_2", true},  {5, "-tls1_3", true},
      {1, "-tls1_1", false}, {1, "-tls1_2 -cipher aNULL", false},
  };
  for (const Case& c : cases) {
    Zrpki_Security* policy = newPolicy();
    giveIdentity(policy, "server");
    EXPECT_EQ(zrpkiex_security_set_protocol(kVersion, policy, c.selector), 0);
    EXPECT_EQ(zrpkiex_security_set_peer_auth(kVersion, policy, 1), 0);
    EXPECT_EQ(handshake(policy, c.options), c.connects) << c.selector << " " << c.options;
    zrpkiex_security_release(kVersion, policy);
  }
}

TEST(SecurityPolicy, TrustPolicyChecksClientCertificates) {
  SslModule module;
  const Identities& ids = Identities::get();
  Zrpki_Trust* trust = nullptr;
  ASSERT_EQ(zrpkiex_create_trust(kVersion, &trust), 0);
  // The client itself is trusted (its CA is not); so is the old client.
  Zrpki_CertDB* db = certdbtest::dbOf({ids.der("client"), ids.der("old")});
  ASSERT_EQ(zrpkiex_trust_set_trusted_db(kVersion, trust, db), 0);
  zrpkiex_certdb_release(kVersion, db);
  struct Case {
    const char* client;
    bool connects;
    const char* message;
  };
  const Case cases[] = {
      {"client", true, ""},
      {"old", false, "cert has expired"},
      {"lone", false, "could not verify certificate(s)"},      // untrusted, self-signed
      {"stranger", false, "could not verify certificate(s)"},  // issuer unknown
  };
  for (const Case& c : cases) {
    Zrpki_Security* policy = newPolicy();
    giveIdentity(policy, "server");
    EXPECT_EQ(zrpkiex_security_set_trust_pol(kVersion, policy, trust), 0);
    zrpkiex_error_clear(kVersion);
    EXPECT_EQ(
        handshake(policy, "-cert " + ids.path(c.client) + " -key " + ids.path(c.client, "key")),
        c.connects)
        << c.client;
    if (!c.connects) {
      EXPECT_EQ(certtest::newestMessage(), c.message) << c.client;
      EXPECT_EQ(certdbtest::newestCode(), 10) << c.client;
    }
    zrpkiex_security_release(kVersion, policy);
  }
  // The contexts are gone; the trust policy still verifies.
  Zrpki_Cert* client = certtest::certOf(ids.der("client"));
  EXPECT_EQ(zrpkiex_trust_cert_verify(kVersion, trust, 0, client, nullptr, nullptr), 1);
  zrpkiex_cert_release(kVersion, client);
  zrpkiex_trust_release(kVersion, trust);
}

// A new policy's selector follows the crypto module's FIPS mode: 5 in
// modes 1 and 2, else 1.
TEST(SecurityPolicy, DefaultSelectorFollowsFipsMode) {
  const struct {
    int fipsMode;
    int selector;
  } cases[] = {{0, 1}, {1, 5}, {2, 5}};
  for (const auto& c : cases) {
    cryptotest::CryptoModule crypto(c.fipsMode);
    Zrpki_Security* policy = newPolicy();
    int selector = -1;
    EXPECT_EQ(zrpkiex_security_get_protocol(kVersion, policy, &selector), 0);
    EXPECT_EQ(selector, c.selector) << "FIPS mode " << c.fipsMode;
    zrpkiex_security_release(kVersion, policy);
  }
}

// The suites of a cipher list as OpenSSL builds them at the policy's
// security level, in order.
std::vector<std::string> suitesOf(SSL_CTX* context) {
  std::vector<std::string> names;
  STACK_OF(SSL_CIPHER)* suites = SSL_CTX_get_ciphers(context);
  for (int i = 0; i < sk_SSL_CIPHER_num(suites); ++i) {
    names.emplace_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(suites, i)));
  }
  return names;
}

// The default list's context offers the suites of the list as written, the
// elliptic-curve ephemeral ones first: a TLS 1.2 server that follows the
// client's order picks one of those.
TEST(SecurityPolicy, DefaultCiphersOfferEllipticCurveEphemeralFirst) {
  SslModule module;
  Zrpki_Security* policy = newPolicy();
  ASSERT_EQ(zrpkiex_security_set_protocol(kVersion, policy, 4), 0);
  SSL_CTX* context = nullptr;
  ASSERT_EQ(zrpki_security_get_context(kVersion, policy, 0, &context), 0);
  std::vector<std::string> ours = suitesOf(context);
  SSL_CTX_free(context);
  zrpkiex_security_release(kVersion, policy);

  SSL_CTX* written = SSL_CTX_new(TLS_method());
  SSL_CTX_set_security_level(written, 2);
  ASSERT_EQ(SSL_CTX_set_cipher_list(written, "kEDH:ALL:!ADH:!DES:!LOW:!EXPORT40:+SSLv2:@STRENGTH"),
            1);
  std::vector<std::string> theirs = suitesOf(written);
  SSL_CTX_free(written);

  // TLS 1.3's suites come first in both; the first TLS 1.2 suite is ECDHE.
  const auto firstOlder = std::find_if(
      ours.begin(), ours.end(), [](const std::string& n) { return n.rfind("TLS_", 0) != 0; });
  ASSERT_NE(firstOlder, ours.end());
  EXPECT_EQ(firstOlder->rfind("ECDHE-", 0), 0u) << *firstOlder;
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  EXPECT_EQ(ours, theirs);
}

}  // namespace
