// The OCSP transport against live peers on loopback: `openssl ocsp`
// responders, directly, through one and two tinyproxy instances and behind
// an HTTPS relay (Python's http.server over ssl); the scripted peer for
// silence, HTTP failures and content types.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pki/ocsp/ocsp.h"
#include "pki/ocsp/revocation_test_util.h"
#include "pki/ocsp/transport_test_util.h"

namespace ocspsendtest {

using revocationtest::dbNamed;
using revocationtest::fixture;
using revocationtest::fixtureDir;
using ssocktest::kVersion;
using transporttest::certStatusOf;
using transporttest::newestMessage;
using transporttest::requestFor;
using transporttest::Responder;
using transporttest::ScriptedPeer;
using transporttest::Tinyproxy;

struct Sent {
  int result = -1;
  int status = -1;      // the certificate's status in the answer
  int nonce = -1;       // zrpkiex_ocsp_check_resp_nonce
  std::string message;  // the newest message on the error stack
};

Sent sendFor(const std::string& leaf, const std::string& url, Zrpki_HttpProxy* proxy = nullptr,
             int timeout = 20, Zrpki_CertDB* trusted = nullptr) {
  zrpkiex_error_clear(kVersion);
  Zrpki_OcspRequest* request = requestFor(leaf, true);
  Zrpki_OcspResponse* response = nullptr;
  Sent sent;
  sent.result =
      zrpkiex_ocsp_send_request_ssl(kVersion, request, url.c_str(), proxy, timeout, nullptr,
                                    nullptr, nullptr, trusted, nullptr, &response);
  sent.message = newestMessage();
  if (response != nullptr) {
    sent.status = certStatusOf(response, leaf);
    sent.nonce = zrpkiex_ocsp_check_resp_nonce(kVersion, request, response);
  }
  zrpkiex_ocsp_response_release(kVersion, response);
  zrpkiex_ocsp_request_release(kVersion, request);
  return sent;
}

TEST(OcspSend, LiveResponderAnswersWithTheNonceEchoed) {
  ssocktest::SslModule ssl;
  Responder responder("ca", 3);
  const struct {
    const char* leaf;
    int status;
  } cases[] = {{"good", 0}, {"revoked", 1}, {"unknown", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leaf);
    const Sent sent = sendFor(c.leaf, responder.url());
    EXPECT_EQ(sent.result, 0) << sent.message;
    EXPECT_EQ(sent.status, c.status);
    EXPECT_EQ(sent.nonce, 1);
  }
}

TEST(OcspSend, SilenceAndAClosedPortFail) {
  ssocktest::SslModule ssl;
  ScriptedPeer peer;
  const std::string silent = "http://127.0.0.1:" + std::to_string(peer.port()) + "/case/silent";
  Sent sent = sendFor("good", silent, nullptr, 2);
  EXPECT_EQ(sent.result, -1);
  EXPECT_EQ(sent.message, "Failed to receive a valid response");

  const std::string closed = transporttest::closedUrl();
  testing::internal::CaptureStdout();
  sent = sendFor("good", closed, nullptr, 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Could not establish link to " + closed + "\n");
  EXPECT_EQ(sent.result, -1);
  EXPECT_EQ(sent.message, "Failed to establish connection to server");
}

TEST(OcspSend, ThroughOneAndTwoTinyproxies) {
  ssocktest::SslModule ssl;
  Responder responder("ca", 5);
  Tinyproxy p1;
  Tinyproxy p2;
  const std::string one = "PROXY://127.0.0.1:" + std::to_string(p1.port());
  const std::string two = one + "/PROXY://127.0.0.1:" + std::to_string(p2.port());
  const struct {
    std::string uri;
    unsigned int selector;
    const char* leaf;
    int status;
  } cases[] = {{one, 16, "good", 0},
               {two, 0, "revoked", 1},
               {"HTTP://127.0.0.1:" + std::to_string(p2.port()), 33, "unknown", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    Zrpki_HttpProxy* proxy = nullptr;
    ASSERT_EQ(zrpkiex_http_proxy_new(kVersion, c.uri.c_str(), nullptr, nullptr, c.selector, &proxy),
              0);
    const Sent sent = sendFor(c.leaf, responder.url(), proxy);
    EXPECT_EQ(sent.result, 0) << sent.message;
    EXPECT_EQ(sent.status, c.status);
    EXPECT_EQ(sent.nonce, 1);
    zrpkiex_http_proxy_release(kVersion, proxy);
  }

  // Selector 32 takes the proxy from the environment, minus no_proxy.
  const std::string closed = transporttest::closedUrl();
  Zrpki_HttpProxy* fromEnvironment = nullptr;
  ASSERT_EQ(zrpkiex_http_proxy_new(kVersion, nullptr, nullptr, nullptr, 32, &fromEnvironment), 0);
  const struct {
    std::string proxy;
    const char* noProxy;
    int result;
  } environment[] = {{one + "/", "", 0}, {closed, "", -1}, {closed, "localhost, .127.0.0.1", 0}};
  for (const auto& c : environment) {
    SCOPED_TRACE(c.proxy + " no_proxy=" + c.noProxy);
    setenv("http_proxy", c.proxy.c_str(), 1);
    setenv("no_proxy", c.noProxy, 1);
    const Sent sent = sendFor("good", responder.url(), fromEnvironment);
    EXPECT_EQ(sent.result, c.result) << sent.message;
  }
  unsetenv("http_proxy");
  unsetenv("no_proxy");
  zrpkiex_http_proxy_release(kVersion, fromEnvironment);
}

TEST(OcspSend, HttpsResponderCheckedWithTrustedCertificates) {
  ssocktest::SslModule ssl;
  Responder responder("ca", 4);
  const std::string dir = fixtureDir();
  ScriptedPeer relay(dir + "tls.pem", dir + "tls.key", responder.port());
  ScriptedPeer misnamed(dir + "tlsother.pem", dir + "tlsother.key", responder.port());
  Tinyproxy proxy;
  Zrpki_HttpProxy* tunnel = nullptr;
  ASSERT_EQ(zrpkiex_http_proxy_new(kVersion, ("127.0.0.1:" + std::to_string(proxy.port())).c_str(),
                                   nullptr, nullptr, 0, &tunnel),
            0);
  Zrpki_CertDB* ca = dbNamed({"ca"});
  Zrpki_CertDB* other = dbNamed({"other"});
  const std::string url = "https://127.0.0.1:" + std::to_string(relay.port()) + "/ocsp";
  const std::string wrongName = "https://127.0.0.1:" + std::to_string(misnamed.port()) + "/";
  const struct {
    const char* name;
    std::string url;
    Zrpki_HttpProxy* proxy;
    Zrpki_CertDB* trusted;
    int result;
  } cases[] = {
      {"covered", url, nullptr, ca, 0},
      {"not checked", url, nullptr, nullptr, 0},
      {"through a proxy", url, tunnel, ca, 0},
      {"not covered", url, nullptr, other, -1},
      {"other name", wrongName, nullptr, ca, -1},
      {"other name unchecked", wrongName, nullptr, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Sent sent = sendFor("good", c.url, c.proxy, 20, c.trusted);
    EXPECT_EQ(sent.result, c.result) << sent.message;
    if (c.result == 0) {
      EXPECT_EQ(sent.status, 0);
    }
  }
  EXPECT_NE(relay.readUntil("REQ POST /ocsp HTTP/1.0").find("REQ POST /ocsp HTTP/1.0"),
            std::string::npos);
  zrpkiex_certdb_release(kVersion, other);
  zrpkiex_certdb_release(kVersion, ca);
  zrpkiex_http_proxy_release(kVersion, tunnel);
}

TEST(OcspSend, ContentTypesStatusesAndNonces) {
  ssocktest::SslModule ssl;
  const std::string der = fixture("resp_good_ca.der");
  ScriptedPeer peer;
  peer.addCase("lower", transporttest::ocspAnswer(der));
  peer.addCase("upper", "HTTP/1.1 200 OK\r\nContent-Type: APPLICATION/OCSP-RESPONSE\r\n\r\n" + der);
  peer.addCase(
      "charset",
      "HTTP/1.0 200 OK\r\nContent-Type: application/ocsp-response; charset=binary\r\n\r\n" + der);
  peer.addCase("text", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + der);
  peer.addCase("error",
               "HTTP/1.0 500 Internal Server Error\r\nContent-Type: "
               "application/ocsp-response\r\n\r\n" +
                   der);
  peer.addCase("garbage", transporttest::ocspAnswer("not an OCSP response"));
  peer.addCase("trylater", transporttest::ocspAnswer(std::string("\x30\x03\x0a\x01\x03", 5)));
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.port());
  const struct {
    std::string path;
    int result;
    std::string message;
  } cases[] = {
      {"/case/lower", 0, "Request contains a nonce, but response doesn't"},
      {"/q/case/upper?a=b", 0, "Request contains a nonce, but response doesn't"},
      {"/case/charset", -1, "Failed to receive a valid response"},
      {"/case/text", -1, "Failed to receive a valid response"},
      {"/case/error", -1, "Failed to receive a valid response"},
      {"/case/garbage", -1, "Failed to receive a valid response"},
      {"/case/trylater", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    zrpkiex_error_clear(kVersion);
    Zrpki_OcspRequest* request = requestFor("good", true);
    Zrpki_OcspResponse* response = nullptr;
    EXPECT_EQ(zrpkiex_ocsp_send_request(kVersion, request, (base + c.path).c_str(), nullptr, 20,
                                        &response),
              c.result);
    EXPECT_EQ(newestMessage(), c.message);
    EXPECT_EQ(response != nullptr, c.result == 0);
    const std::string line = "REQ POST " + c.path + " HTTP/1.0\n";
    EXPECT_NE(peer.readUntil(line).find(line), std::string::npos);
    if (c.path == "/case/trylater") {
      int status = 0;
      EXPECT_EQ(zrpkiex_ocsp_get_resp_status(kVersion, response, &status), 0);
      EXPECT_EQ(status, 6);
    }
    zrpkiex_ocsp_response_release(kVersion, response);
    zrpkiex_ocsp_request_release(kVersion, request);
  }
  Zrpki_OcspResponse* response = nullptr;
  EXPECT_EQ(zrpkiex_ocsp_send_request(kVersion, nullptr, base.c_str(), nullptr, 0, &response), -1);
  EXPECT_EQ(newestMessage(), "Invalid parameter(s)");
  Zrpki_OcspRequest* request = requestFor("good", false);
  EXPECT_EQ(zrpkiex_ocsp_send_request(kVersion, request, nullptr, nullptr, 0, &response), -1);
  EXPECT_EQ(newestMessage(), "Invalid parameter(s)/This is not implemented");
  zrpkiex_ocsp_request_release(kVersion, request);
}

}  // namespace ocspsendtest
