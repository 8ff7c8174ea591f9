// The HTTP client of the OCSP transport ("zrpki_http"): reference-counted
// proxy descriptions that callers make through the interface table, and the
// connection builder, writer and response reader over OpenSSL BIO chains.
// A connection reaches its target through a chain of HTTP proxies with
// CONNECT tunnels and, for an "HTTPS://" target, starts TLS after the last
// tunnel. All waiting honours one absolute deadline. The zrpkiex_http_
// functions are declared in mvpki_interface.h.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "mvpki_interface.h"
#include "pki/http/http_module.h"

namespace zrpki {
inline constexpr char kModHttp[] = "zrpki_http";
// The agent named in every request of the library.
inline constexpr char kHttpUserAgent[] = "ZRPKI/5.2.4-00";
// The transport selectors that take the proxy from the environment (32) or
// from the proxy's URI alone (33); any other selector tunnels through the URI.
inline constexpr uint32_t kProxyFromEnvironment = 32;
inline constexpr uint32_t kProxyFromUri = 33;
}  // namespace zrpki

extern "C" {

struct Zrpki_HttpProxyAuth {
  int64_t references;
  char* user;  // owned copies or null; kept, read by no transport
  char* password;
};

struct Zrpki_HttpProxy {
  int64_t references;
  char* uri;  // one proxy or a "/"-separated chain, owned copy or null
  Zrpki_HttpProxyAuth* auth;
  uint32_t transport;
};

}  // extern "C"

namespace zrpki {

// Host and port of a URL or proxy element: a "HTTPS://" prefix (any case)
// defaults the port to 443, "HTTP://", "PROXY://" or none to 80; the host
// part ends at the first "/"; a bracketed IPv6 literal keeps its brackets.
// false when the port is not a number from 1 to 65535.
bool httpHostPort(const char* url, std::string* host, int* port);

// A connected BIO chain to `url` (TLS on top for an "HTTPS://" URL, over
// `context` or one made here) through the proxies of `proxy` (null or empty:
// direct), or null. `deadline` null: connecting waits without limit.
BIO* zrpki_http_connect(int version, const char* url, const Zrpki_Time* deadline, SSL_CTX* context,
                        const char* proxy);

// Writes all `length` bytes; the number written (fewer when the peer failed
// or the deadline passed), or a negative value from the stream.
int zrpki_http_write_all(int version, BIO* bio, const void* data, int length,
                         const Zrpki_Time* deadline);

// What zrpki_http_read_response collected: the bytes received (the header
// block cut at its blank line by a NUL), where the body starts and how long
// it is, and the Content-Type value (empty without one).
struct HttpResponse {
  std::string buffer;
  size_t bodyOffset = 0;
  size_t bodyLength = 0;
  std::string contentType;
};

// Reads one response: the status code, or -1. With `want_body` the body of
// a 2xx response is read (Content-Length bytes, else up to the peer's
// close). `limit` (0: none) caps the bytes read in all.
int zrpki_http_read_response(int version, BIO* bio, const Zrpki_Time* deadline, size_t limit,
                             bool want_body, HttpResponse* response);

// The parse of a complete header block (status line and header lines,
// NUL-free): the status code or -1; the content type and length (-1 absent).
int httpParseHead(const std::string& head, std::string* content_type, long long* content_length);

// The state machine that finds the end of a header block: 11 inside a line
// (start), 7 after CR, 8 after LF, 9 after CRLF, 10 after CRLF CR. Feeds
// `data` from `state`; returns the offset just past the blank line (the
// header block ends before `*cut`) or 0 when not found yet.
size_t httpScanHeaderEnd(const char* data, size_t size, int* state, size_t* cut);

}  // namespace zrpki
