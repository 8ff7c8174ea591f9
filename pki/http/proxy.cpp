// Proxy descriptions of the HTTP client: a URI (one proxy or a chain), the
// optional authentication record and the transport selector.
#include <cstring>

#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/http/http.h"

namespace {

using zrpki::kModHttp;

int fail(int version, int code, const char* message) {
  ZRPKI_PUSH(version, kModHttp, code, message);
  return -1;
}

// A copy of `text` (null stays null); false when it cannot be made.
bool copyText(int version, const char* text, char** copy) {
  *copy = nullptr;
  if (text == nullptr) return true;
  *copy = zrpki_mem_strdup(version, text);
  return *copy != nullptr;
}

}  // namespace

extern "C" {

int zrpkiex_http_proxy_new(int version, const char* uri, const char* user, const char* password,
                           unsigned int transport, Zrpki_HttpProxy** proxy) {
  zrpki::Trace trace("zrpkiex_http_proxy_new", kModHttp, version, zrpki::Text{uri},
                     zrpki::Secret{user}, zrpki::Secret{password}, transport, proxy);
  if (proxy == nullptr)
    return trace.ret(fail(version, zrpki::kErrParameter, "Invalid parameter(s)"));
  auto* made = static_cast<Zrpki_HttpProxy*>(zrpki_mem_alloc(version, sizeof(Zrpki_HttpProxy)));
  if (made == nullptr) return trace.ret(fail(version, zrpki::kErrMemory, "out of memory"));
  *made = Zrpki_HttpProxy{1, nullptr, nullptr, transport};
  bool ok = copyText(version, uri, &made->uri);
  if (ok && (user != nullptr || password != nullptr)) {
    auto* auth =
        static_cast<Zrpki_HttpProxyAuth*>(zrpki_mem_alloc(version, sizeof(Zrpki_HttpProxyAuth)));
    ok = auth != nullptr;
    if (ok) {
      *auth = Zrpki_HttpProxyAuth{1, nullptr, nullptr};
      made->auth = auth;
      ok = copyText(version, user, &auth->user) && copyText(version, password, &auth->password);
    }
  }
  if (!ok) {
    zrpkiex_http_proxy_release(version, made);
    return trace.ret(fail(version, zrpki::kErrMemory, "out of memory"));
  }
  *proxy = made;
  return trace.ret(0);
}

int zrpkiex_http_proxy_get_uri(int version, Zrpki_HttpProxy* proxy, char** uri) {
  zrpki::Trace trace("zrpkiex_http_proxy_get_uri", kModHttp, version, proxy, uri);
  if (proxy == nullptr || uri == nullptr)
    return trace.ret(fail(version, zrpki::kErrParameter, "Invalid parameter(s)"));
  if (proxy->uri == nullptr) return trace.ret(0);
  char* copy = zrpki_mem_strdup(version, proxy->uri);
  if (copy == nullptr) return trace.ret(fail(version, zrpki::kErrMemory, "out of memory"));
  *uri = copy;
  return trace.ret(0);
}

void zrpkiex_http_proxy_addref(int version, Zrpki_HttpProxy* proxy) {
  zrpki::Trace trace("zrpkiex_http_proxy_addref", kModHttp, version, proxy);
  if (proxy != nullptr) zrpkiex_atomic_inc(version, &proxy->references);
  trace.retVoid();
}

void zrpkiex_http_proxy_release(int version, Zrpki_HttpProxy* proxy) {
  zrpki::Trace trace("zrpkiex_http_proxy_release", kModHttp, version, proxy);
  if (proxy != nullptr && zrpkiex_atomic_dec(version, &proxy->references) == 0) {
    zrpkiex_http_proxyauth_release(version, proxy->auth);
    zrpki_mem_free(version, proxy->uri);
    zrpki_mem_free(version, proxy);
  }
  trace.retVoid();
}

void zrpkiex_http_proxyauth_addref(int version, Zrpki_HttpProxyAuth* auth) {
  zrpki::Trace trace("zrpkiex_http_proxyauth_addref", kModHttp, version, auth);
  if (auth != nullptr) zrpkiex_atomic_inc(version, &auth->references);
  trace.retVoid();
}

void zrpkiex_http_proxyauth_release(int version, Zrpki_HttpProxyAuth* auth) {
  zrpki::Trace trace("zrpkiex_http_proxyauth_release", kModHttp, version, auth);
  if (auth != nullptr && zrpkiex_atomic_dec(version, &auth->references) == 0) {
    zrpki_mem_free(version, auth->user);
    if (auth->password != nullptr) explicit_bzero(auth->password, strlen(auth->password));
    zrpki_mem_free(version, auth->password);
    zrpki_mem_free(version, auth);
  }
  trace.retVoid();
}

}  // extern "C"
