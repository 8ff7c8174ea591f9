// The OCSP transport: a request sent by HTTP POST (RFC 6960 appendix A) over
// the HTTP client's connections, directly or through CONNECT tunnels of a
// proxy chain, with TLS for "HTTPS://" responders, and the response decoded.
// Proxy selectors 32 (the environment's https_proxy / http_proxy and
// no_proxy) and 33 (the proxy's URI) use the same connections.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/cert/cert.h"
#include "pki/certdb/certdb.h"
#include "pki/crypto/key.h"
#include "pki/http/http.h"
#include "pki/ocsp/ocsp.h"
#include "pki/time_values.h"
#include "ssl_thunks.h"

namespace {

using zrpki::kModOcsp;

constexpr int32_t kOcspConnect = 0x120008;
constexpr int32_t kOcspSend = 0x120009;
constexpr int32_t kOcspReceive = 0x12000a;
constexpr int32_t kOcspTimeout = 0x12000d;
// Waiting without a caller's timeout, and the largest response read.
constexpr int kDefaultTimeout = 30;
constexpr size_t kResponseLimit = 1024 * 1024;

bool isHttps(const char* url) { return strncasecmp(url, "HTTPS://", 8) == 0; }

void frees(SSL_CTX* context) { mvopenssl_SSL_CTX_free(context); }

// The TLS context for an HTTPS responder, or null with nothing pushed.
SSL_CTX* tlsContext(int version, Zrpki_Cert* cert, Zrpki_CertDB* chain, Zrpki_Key* key,
                    Zrpki_CertDB* trusted, const char* ciphers) {
  SSL_CTX* context = mvopenssl_SSL_CTX_new(mvopenssl_TLS_client_method());
  if (context == nullptr) return nullptr;
  bool ok =
      mvopenssl_SSL_CTX_ctrl(context, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) == 1;
  mvopenssl_SSL_CTX_ctrl(context, SSL_CTRL_MODE, SSL_MODE_AUTO_RETRY, nullptr);
  if (ok && ciphers != nullptr) ok = mvopenssl_SSL_CTX_set_cipher_list(context, ciphers) == 1;
  if (ok && cert != nullptr) ok = mvopenssl_SSL_CTX_use_certificate(context, cert->x509) == 1;
  if (ok && key != nullptr) {
    EVP_PKEY* pkey = nullptr;
    ok = zrpki_key_get_evp_pkey(version, key, &pkey) == 0 &&
         mvopenssl_SSL_CTX_use_PrivateKey(context, pkey) == 1;
    mvopenssl_EVP_PKEY_free(pkey);
  }
  if (ok && chain != nullptr) {
    OPENSSL_STACK* extra = zrpki::ocspStackOf(version, chain);
    ok = extra != nullptr;
    for (int i = 0; ok && i < mvopenssl_OPENSSL_sk_num(extra); ++i) {
      auto* x509 = static_cast<X509*>(mvopenssl_OPENSSL_sk_value(extra, i));
      mvopenssl_X509_up_ref(x509);
      ok = mvopenssl_SSL_CTX_ctrl(context, SSL_CTRL_EXTRA_CHAIN_CERT, 0, x509) == 1;
      if (!ok) mvopenssl_X509_free(x509);
    }
    zrpki::ocspFreeStack(extra);
  }
  if (ok && trusted != nullptr) {
    OPENSSL_STACK* anchors = zrpki::ocspStackOf(version, trusted);
    X509_STORE* store = mvopenssl_X509_STORE_new();
    ok = anchors != nullptr && store != nullptr;
    for (int i = 0; ok && i < mvopenssl_OPENSSL_sk_num(anchors); ++i)
      ok = mvopenssl_X509_STORE_add_cert(
               store, static_cast<X509*>(mvopenssl_OPENSSL_sk_value(anchors, i))) == 1;
    if (ok) {
      mvopenssl_SSL_CTX_set1_cert_store(context, store);
      mvopenssl_SSL_CTX_set_verify_depth(context, 1);
      mvopenssl_SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                                   zrpki::ocspVerifyCallback);
    }
    mvopenssl_X509_STORE_free(store);
    zrpki::ocspFreeStack(anchors);
  }
  if (!ok) {
    mvopenssl_ERR_clear_error();
    frees(context);
    return nullptr;
  }
  return context;
}

// Whether `host` (without port) is covered by the no_proxy list.
bool bypassesProxy(const std::string& host, const char* list) {
  if (list == nullptr) return false;
  std::string all(list);
  size_t at = 0;
  while (at <= all.size()) {
    size_t comma = all.find(',', at);
    if (comma == std::string::npos) comma = all.size();
    std::string entry = all.substr(at, comma - at);
    while (!entry.empty() && entry.front() == ' ') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == ' ') entry.pop_back();
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry == "*") return true;
    if (!entry.empty() && host.size() >= entry.size() &&
        strcasecmp(host.c_str() + host.size() - entry.size(), entry.c_str()) == 0 &&
        (host.size() == entry.size() || host[host.size() - entry.size() - 1] == '.'))
      return true;
    at = comma + 1;
  }
  return false;
}

const char* environment(const char* lower, const char* upper) {
  const char* value = getenv(lower);
  return value != nullptr && value[0] != '\0' ? value : getenv(upper);
}

// The proxy chain for `url`: selector 32 takes it from the environment,
// any other the proxy's URI; a leading "HTTP://", "HTTPS://" or "PROXY://"
// becomes "PROXY://". Empty: direct.
std::string proxyChain(Zrpki_HttpProxy* proxy, const char* url) {
  if (proxy == nullptr) return {};
  const char* uri = proxy->uri;
  if (proxy->transport == zrpki::kProxyFromEnvironment) {
    std::string host;
    int port = 0;
    uri = environment(isHttps(url) ? "https_proxy" : "http_proxy",
                      isHttps(url) ? "HTTPS_PROXY" : "HTTP_PROXY");
    if (uri != nullptr && zrpki::httpHostPort(url, &host, &port) &&
        bypassesProxy(host, environment("no_proxy", "NO_PROXY")))
      uri = nullptr;
  }
  if (uri == nullptr || uri[0] == '\0') return {};
  std::string chain(uri);
  for (const char* prefix : {"HTTPS://", "HTTP://", "PROXY://"}) {
    if (strncasecmp(chain.c_str(), prefix, strlen(prefix)) == 0) {
      chain.erase(0, strlen(prefix));
      break;
    }
  }
  return "PROXY://" + chain;
}

// The request target: the URL's path and query, "/" when it has none.
std::string targetOf(const char* url) {
  const char* rest = strstr(url, "://");
  rest = rest == nullptr ? url : rest + 3;
  const char* slash = strchr(rest, '/');
  if (slash == nullptr) {
    const char* query = strchr(rest, '?');
    // Not "/" + ...: a false -Wrestrict of g++ 12.
    return std::string(1, '/').append(query != nullptr ? query : "");
  }
  return slash;
}

Zrpki_Time deadlineIn(int seconds) {
  Zrpki_Time now{};
  zrpki_time_now(&now);
  const int64_t sum = int64_t{now.sec} + seconds;
  now.sec = sum > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(sum);
  return now;
}

bool passed(const Zrpki_Time& deadline) {
  Zrpki_Time left{};
  return zrpki_time_remaining(&left, &deadline) <= 0;
}

int fail(int version, int code, const char* message) {
  ZRPKI_PUSH(version, kModOcsp, code, message);
  return -1;
}

int send(int version, Zrpki_OcspRequest* request, const char* url, Zrpki_HttpProxy* proxy,
         int timeout, Zrpki_Cert* cert, Zrpki_CertDB* chain, Zrpki_Key* key, Zrpki_CertDB* trusted,
         const char* ciphers, Zrpki_OcspResponse** response) {
  if (request == nullptr || response == nullptr)
    return fail(version, zrpki::kErrParameter, "Invalid parameter(s)");
  if (request->request == nullptr)
    return fail(version, zrpki::kOcspBadRequest, "Invalid request object");
  if (url == nullptr)
    return fail(version, zrpki::kErrParameter, "Invalid parameter(s)/This is not implemented");
  SSL_CTX* context = nullptr;
  if (isHttps(url)) {
    context = tlsContext(version, cert, chain, key, trusted, ciphers);
    if (context == nullptr)
      return fail(version, kOcspConnect, "Failed to establish connection to server");
  }
  const std::string hops = proxyChain(proxy, url);
  const Zrpki_Time overall = deadlineIn(timeout > 0 ? timeout : kDefaultTimeout);
  BIO* bio = zrpki::zrpki_http_connect(version, url, &overall, context,
                                       hops.empty() ? nullptr : hops.c_str());
  frees(context);
  if (bio == nullptr) {
    fail(version, passed(overall) ? kOcspTimeout : kOcspConnect,
         passed(overall) ? "Timeout while connecting to the server"
                         : "Failed to establish connection to server");
    printf("Could not establish link to %s\n", url);
    fflush(stdout);
    return -1;
  }
  unsigned char* der = nullptr;
  unsigned int length = 0;
  int result = -1;
  if (zrpkiex_ocsp_request_to_asn1(version, request, &der, &length) == 0) {
    std::string message =
        "POST " + targetOf(url) +
        " HTTP/1.0\r\nAccept: application/ocsp-response\r\nUser-Agent: " + zrpki::kHttpUserAgent +
        "\r\nContent-Type: application/ocsp-request\r\nContent-Encoding: "
        "binary\r\nContent-Length: " +
        std::to_string(length) + "\r\nConnection: Close\r\n\r\n";
    message.append(reinterpret_cast<const char*>(der), length);
    zrpki_mem_free(version, der);
    const Zrpki_Time sending = timeout > 0 ? overall : deadlineIn(kDefaultTimeout);
    zrpki::HttpResponse answer;
    if (passed(sending)) {
      fail(version, kOcspTimeout, "Timeout while connecting to the server");
    } else if (zrpki::zrpki_http_write_all(version, bio, message.data(),
                                           static_cast<int>(message.size()),
                                           &sending) != static_cast<int>(message.size())) {
      fail(version, kOcspSend, "Failed to send request to the server");
    } else {
      const Zrpki_Time receiving = timeout > 0 ? overall : deadlineIn(kDefaultTimeout);
      if (passed(receiving)) {
        fail(version, kOcspTimeout, "Timeout while connecting to the server");
      } else {
        const int status = zrpki::zrpki_http_read_response(version, bio, &receiving, kResponseLimit,
                                                           true, &answer);
        Zrpki_OcspResponse* decoded = nullptr;
        if (status < 200 || status > 299 ||
            strcasecmp(answer.contentType.c_str(), "APPLICATION/OCSP-RESPONSE") != 0 ||
            zrpkiex_ocsp_resp_from_asn1(
                version,
                reinterpret_cast<const unsigned char*>(answer.buffer.data()) + answer.bodyOffset,
                static_cast<unsigned int>(answer.bodyLength), &decoded) != 0) {
          fail(version, kOcspReceive, "Failed to receive a valid response");
        } else {
          *response = decoded;
          result = 0;
        }
      }
    }
  }
  mvopenssl_BIO_free_all(bio);
  if (result != 0) return -1;
  int status = 0;
  if (zrpkiex_ocsp_get_resp_status(version, *response, &status) != 0) {
    zrpkiex_ocsp_response_release(version, *response);
    *response = nullptr;
    return -1;
  }
  // A nonce problem stays on the error stack for the caller to judge.
  if (status == ZRPKI_OCSP_RESPONSE_STATUS_SUCCESSFUL &&
      zrpkiex_ocsp_check_resp_nonce(version, request, *response) < 0)
    return -1;
  return 0;
}

}  // namespace

extern "C" {

int zrpkiex_ocsp_send_request_ssl(int version, Zrpki_OcspRequest* request, const char* url,
                                  Zrpki_HttpProxy* proxy, int timeout, Zrpki_Cert* cert,
                                  Zrpki_CertDB* chain, Zrpki_Key* key, Zrpki_CertDB* trusted,
                                  const char* ciphers, Zrpki_OcspResponse** response) {
  zrpki::Trace trace("zrpkiex_ocsp_send_request_ssl", kModOcsp, version, request, zrpki::Text{url},
                     proxy, timeout, cert, chain, key, trusted, zrpki::Text{ciphers}, response);
  return trace.ret(
      send(version, request, url, proxy, timeout, cert, chain, key, trusted, ciphers, response));
}

int zrpkiex_ocsp_send_request(int version, Zrpki_OcspRequest* request, const char* url,
                              Zrpki_HttpProxy* proxy, int timeout, Zrpki_OcspResponse** response) {
  zrpki::Trace trace("zrpkiex_ocsp_send_request", kModOcsp, version, request, zrpki::Text{url},
                     proxy, timeout, response);
  return trace.ret(send(version, request, url, proxy, timeout, nullptr, nullptr, nullptr, nullptr,
                        nullptr, response));
}

}  // extern "C"
