// The HTTP client: proxy objects, host and port of URLs, the response
// reader as a table over a scripted peer (testdata/http_peer.py), and
// CONNECT tunnels through the peer acting as a proxy chain.
#include "pki/http/http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto_thunks.h"
#include "pki/ocsp/transport_test_util.h"
#include "pki/time_values.h"

namespace httptest {

using ssocktest::kVersion;
using transporttest::newestMessage;
using transporttest::ScriptedPeer;

TEST(HttpProxy, CopiesTextsAndMakesAuthenticationOnlyWhenGiven) {
  struct Case {
    const char* uri;
    const char* user;
    const char* password;
    bool auth;
  };
  const Case cases[] = {{"PROXY://p1:8080/PROXY://p2:3128", nullptr, nullptr, false},
                        {"p:1", nullptr, "secret", true},
                        {nullptr, "user", nullptr, true}};
  for (const Case& c : cases) {
    Zrpki_HttpProxy* proxy = nullptr;
    ASSERT_EQ(zrpkiex_http_proxy_new(kVersion, c.uri, c.user, c.password, 16, &proxy), 0);
    EXPECT_EQ(proxy->auth != nullptr, c.auth);
    EXPECT_EQ(proxy->transport, 16u);
    // Without a URI the output is left as it was.
    char untouched[] = "untouched";
    char* uri = untouched;
    EXPECT_EQ(zrpkiex_http_proxy_get_uri(kVersion, proxy, &uri), 0);
    EXPECT_EQ(std::string(uri), c.uri == nullptr ? "untouched" : c.uri);
    if (uri != untouched) zrpki_mem_free(kVersion, uri);
    zrpkiex_http_proxy_addref(kVersion, proxy);
    zrpkiex_http_proxy_release(kVersion, proxy);
    zrpkiex_http_proxy_release(kVersion, proxy);
  }
  EXPECT_EQ(zrpkiex_http_proxy_new(kVersion, "p", nullptr, nullptr, 0, nullptr), -1);
  EXPECT_EQ(newestMessage(), "Invalid parameter(s)");
  EXPECT_EQ(zrpkiex_http_proxy_get_uri(kVersion, nullptr, nullptr), -1);
}

TEST(HttpClient, HostAndPortOfUrls) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"HTTPS://[2001:db8::1]:8443/x", true, "[2001:db8::1]", 8443},
      {"https://[::1]/ocsp", true, "[::1]", 443},
      {"http://host/ocsp", true, "host", 80},
      {"https://host", true, "host", 443},
      {"PROXY://p2:3128", true, "p2", 3128},
      {"host:8080/path:9", true, "host", 8080},
      {"a:1:2", true, "a:1:2", 80},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:8x", false, "", 0},
      {"http:///x", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string host;
    int port = 0;
    ASSERT_EQ(zrpki::httpHostPort(c.url, &host, &port), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

Zrpki_Time secondsFromNow(int seconds) {
  Zrpki_Time deadline{};
  zrpki_time_now(&deadline);
  deadline.sec += seconds;
  return deadline;
}

// Sends a GET for /case/<name> over `bio` and reads the answer.
int exchange(BIO* bio, const std::string& name, size_t limit, zrpki::HttpResponse* response) {
  const Zrpki_Time deadline = secondsFromNow(20);
  const std::string request = "GET /case/" + name + " HTTP/1.0\r\n\r\n";
  EXPECT_EQ(zrpki::zrpki_http_write_all(kVersion, bio, request.data(),
                                        static_cast<int>(request.size()), &deadline),
            static_cast<int>(request.size()));
  return zrpki::zrpki_http_read_response(kVersion, bio, &deadline, limit, true, response);
}

TEST(HttpClient, ReadsResponsesOfAScriptedPeer) {
  ssocktest::SslModule ssl;
  struct Case {
    const char* name;
    std::string bytes;
    size_t limit;
    int status;
    std::string body;
    std::string type;
  };
  const std::string big =
      "HTTP/1.0 200 OK\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'b');
  const std::vector<Case> cases = {
      {"longer_body", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n0123456789ABCDE", 0, 200,
       "0123456789", ""},
      {"no_length", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nall until close", 0, 200,
       "all until close", "text/plain"},
      {"not_found", "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nnope!", 0, 404, "", ""},
      {"server_error", "HTTP/1.0 500 Internal Server Error\r\n\r\n", 0, 500, "", ""},
      {"http12", "HTTP/1.2 200 OK\r\nContent-Length: 2\r\n\r\nok", 0, -1, "", ""},
      {"no_reason", "HTTP/1.0 200\r\nContent-Length: 2\r\n\r\nok", 0, -1, "", ""},
      {"no_colon", "HTTP/1.0 200 OK\r\nNoColonHere\r\n\r\n", 0, -1, "", ""},
      {"negative_length", "HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\n", 0, -1, "", ""},
      {"short_body", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0, -1, "", ""},
      {"bare_newlines", "http/1.0 201 Created\nContent-Length: 3\n\nabcdef", 0, 201, "abc", ""},
      {"blank_runs", "HTTP/1.0   200    OK\r\ncontent-type:   a \t b\r\n\r\nx", 0, 200, "x", "a b"},
      {"over_limit", big, 1024, -1, "", ""},
      {"at_limit", big, big.size(), 200, std::string(2000, 'b'), ""},
      {"empty", "", 0, -1, "", ""},
  };
  ScriptedPeer peer;
  for (const Case& c : cases) peer.addCase(c.name, c.bytes);
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Zrpki_Time deadline = secondsFromNow(20);
    BIO* bio = zrpki::zrpki_http_connect(kVersion, url.c_str(), &deadline, nullptr, nullptr);
    ASSERT_NE(bio, nullptr);
    zrpki::HttpResponse response;
    EXPECT_EQ(exchange(bio, c.name, c.limit, &response), c.status);
    if (c.status > 0) {
      EXPECT_EQ(response.buffer.substr(response.bodyOffset, response.bodyLength), c.body);
      EXPECT_EQ(response.contentType, c.type);
    }
    mvopenssl_BIO_free_all(bio);
  }
}

TEST(HttpClient, TunnelsThroughProxyChains) {
  ssocktest::SslModule ssl;
  ScriptedPeer peer;
  peer.addCase("ok", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
  peer.addCase("refused", "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n");
  peer.addCase("huge", "HTTP/1.0 200 OK\r\nX-Pad: " + std::string(5000, 'p') + "\r\n\r\n");
  const std::string proxy = "PROXY://127.0.0.1:" + std::to_string(peer.port());
  const Zrpki_Time deadline = secondsFromNow(20);
  // The peer answers the CONNECT to the IPv6 literal and serves the tunnel itself.
  BIO* bio = zrpki::zrpki_http_connect(kVersion, "HTTP://[2001:db8::1]:8443/x", &deadline, nullptr,
                                       proxy.c_str());
  ASSERT_NE(bio, nullptr);
  EXPECT_NE(peer.readUntil("REQ CONNECT [2001:db8::1]:8443 HTTP/1.0\n")
                .find("REQ CONNECT [2001:db8::1]:8443 HTTP/1.0\n"),
            std::string::npos);
  zrpki::HttpResponse response;
  EXPECT_EQ(exchange(bio, "ok", 0, &response), 200);
  mvopenssl_BIO_free_all(bio);

  // Two proxies, then TLS to the target (started by the first write).
  const std::string chain = proxy + "/PROXY://p2:3128";
  bio = zrpki::zrpki_http_connect(kVersion, "https://host/ocsp", &deadline, nullptr, chain.c_str());
  ASSERT_NE(bio, nullptr);
  const std::string lines = "REQ CONNECT p2:3128 HTTP/1.0\nREQ CONNECT host:443 HTTP/1.0\n";
  EXPECT_NE(peer.readUntil(lines).find(lines), std::string::npos);
  EXPECT_NE(mvopenssl_BIO_find_type(bio, BIO_TYPE_SSL), nullptr);
  mvopenssl_BIO_free_all(bio);

  // A URL that would split the request line is refused before connecting.
  const std::string direct = "http://127.0.0.1:" + std::to_string(peer.port());
  for (const std::string& url : {direct + "/case/ok HTTP/1.0\r\nX: y", direct + "/a\nb"}) {
    EXPECT_EQ(zrpki::zrpki_http_connect(kVersion, url.c_str(), &deadline, nullptr, nullptr),
              nullptr);
  }
  EXPECT_EQ(zrpki::zrpki_http_connect(kVersion, direct.c_str(), &deadline, nullptr,
                                      "PROXY://127.0.0.1:1\r\n"),
            nullptr);
  for (const char* target : {"http://case.refused:80/", "http://case.huge/"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(zrpki::zrpki_http_connect(kVersion, target, &deadline, nullptr, proxy.c_str()),
              nullptr);
  }
}

}  // namespace httptest
