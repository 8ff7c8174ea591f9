// The HTTP client over BIO chains: connections through CONNECT tunnels,
// writing a whole buffer and reading one response, all against one
// absolute deadline. Sockets are the library's own (connected here without
// blocking, sending with MSG_NOSIGNAL through the ssl companion's socket
// stream), so a peer that goes away never raises SIGPIPE in the host.
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto_thunks.h"
#include "pki/http/http.h"
#include "pki/time_values.h"
#include "ssl_thunks.h"

namespace zrpki {
namespace {

constexpr size_t kHeaderChunk = 4096;
constexpr size_t kBodyChunk = 16384;
constexpr size_t kConnectAnswerLimit = 4096;

bool startsWithNoCase(const char* text, const char* prefix) {
  return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// The length of a "HTTPS://", "HTTP://" or "PROXY://" prefix at `text` (0
// without one) and the default port it implies.
size_t prefixOf(const char* text, int* default_port) {
  *default_port = 80;
  if (startsWithNoCase(text, "HTTPS://")) {
    *default_port = 443;
    return 8;
  }
  if (startsWithNoCase(text, "HTTP://")) return 7;
  if (startsWithNoCase(text, "PROXY://")) return 8;
  return 0;
}

// Milliseconds left until `deadline` (-1: none), 0 when it has passed.
int millisecondsLeft(const Zrpki_Time* deadline) {
  if (deadline == nullptr) return -1;
  Zrpki_Time left{};
  if (zrpki_time_remaining(&left, deadline) <= 0) return 0;
  const int64_t ms = int64_t{left.sec} * 1000 + (left.usec + 999) / 1000;
  return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

// Waits until `fd` is ready for `events` or the deadline passes: > 0 ready
// (or in error, which the next call reports), 0 time is up, < 0 failure.
int waitFd(int fd, short events, const Zrpki_Time* deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ms = millisecondsLeft(deadline);
    const int ready = poll(&p, 1, ms);
    if (ready > 0) return ready;
    if (ready < 0 && errno != EINTR) return -1;
    if (ready == 0 && ms == 0) return 0;
  }
}

// The descriptor under a chain, or -1.
int descriptorOf(BIO* bio) {
  BIO* socket = mvopenssl_BIO_find_type(bio, BIO_TYPE_DESCRIPTOR);
  if (socket == nullptr) return -1;
  int fd = -1;
  if (mvopenssl_BIO_ctrl(socket, BIO_C_GET_FD, 0, &fd) < 0) return -1;
  return fd;
}

// Waits for what the stream asked for when its last call wanted a retry.
bool waitStream(BIO* bio, int fd, const Zrpki_Time* deadline) {
  short events = POLLPRI;
  if (mvopenssl_BIO_test_flags(bio, BIO_FLAGS_READ) != 0) events |= POLLIN;
  if (mvopenssl_BIO_test_flags(bio, BIO_FLAGS_WRITE | BIO_FLAGS_IO_SPECIAL) != 0) events |= POLLOUT;
  return waitFd(fd, events, deadline) > 0;
}

bool shouldRetry(BIO* bio) { return mvopenssl_BIO_test_flags(bio, BIO_FLAGS_SHOULD_RETRY) != 0; }

// One non-blocking TCP connection to host:port (brackets of an IPv6
// literal removed), tried address by address; -1 when none connects in time.
int connectHost(const std::string& host, int port, const Zrpki_Time* deadline) {
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return -1;
  int connected = -1;
  for (const addrinfo* a = list; a != nullptr && connected < 0; a = a->ai_next) {
    const int fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int error = 0;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS || error == EINTR) {
        const int ready = waitFd(fd, POLLOUT, deadline);
        socklen_t size = sizeof error;
        if (ready <= 0) {
          close(fd);
          if (ready == 0) break;  // the deadline has passed: no further address
          continue;
        }
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      }
    }
    if (error == 0) {
      connected = fd;
    } else {
      close(fd);
    }
  }
  freeaddrinfo(list);
  return connected;
}

// The proxy elements of a "/"-separated chain: each element is a host part
// with its optional prefix.
std::vector<std::string> proxyElements(const char* chain) {
  std::vector<std::string> elements;
  const std::string all = chain == nullptr ? std::string() : std::string(chain);
  size_t at = 0;
  while (at < all.size()) {
    int port = 0;
    const size_t prefix = prefixOf(all.c_str() + at, &port);
    const size_t slash = all.find('/', at + prefix);
    const size_t end = slash == std::string::npos ? all.size() : slash;
    if (end > at + prefix) elements.push_back(all.substr(at, end - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return elements;
}

// A CONNECT tunnel to `url` through `bio`: the status of the answer or -1.
int tunnel(int version, BIO* bio, const char* url, const Zrpki_Time* deadline) {
  std::string host;
  int port = 0;
  if (!httpHostPort(url, &host, &port)) return -1;
  char line[512];
  const int length =
      snprintf(line, sizeof line, "CONNECT %.*s:%d HTTP/1.0\r\nUser-Agent: %s\r\n\r\n",
               static_cast<int>(host.size()), host.c_str(), port, kHttpUserAgent);
  if (length < 0 || static_cast<size_t>(length) >= sizeof line) return -1;
  if (zrpki_http_write_all(version, bio, line, length, deadline) != length) return -1;
  HttpResponse answer;
  return zrpki_http_read_response(version, bio, deadline, kConnectAnswerLimit, false, &answer);
}

// The TLS client filter over `bio` for `host` (the context made here when
// none is given); null on failure, with `bio` left to the caller.
BIO* startTls(BIO* bio, SSL_CTX* context, const std::string& host) {
  SSL_CTX* made = nullptr;
  if (context == nullptr) {
    made = mvopenssl_SSL_CTX_new(mvopenssl_TLS_client_method());
    if (made == nullptr || mvopenssl_SSL_CTX_ctrl(made, SSL_CTRL_SET_MIN_PROTO_VERSION,
                                                  TLS1_2_VERSION, nullptr) != 1) {
      mvopenssl_SSL_CTX_free(made);
      return nullptr;
    }
    context = made;
  }
  BIO* tls = mvopenssl_BIO_new_ssl(context, 1);
  mvopenssl_SSL_CTX_free(made);  // the filter holds its own reference
  if (tls == nullptr) return nullptr;
  SSL* ssl = nullptr;
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  // The name the peer's certificate must carry when the context verifies it.
  if (mvopenssl_BIO_ctrl(tls, BIO_C_GET_SSL, 0, &ssl) != 1 || ssl == nullptr ||
      mvopenssl_SSL_set1_host(ssl, name.c_str()) != 1) {
    mvopenssl_BIO_free(tls);
    return nullptr;
  }
  return mvopenssl_BIO_push(tls, bio);
}

bool printable(const char* text) {
  for (; *text != '\0'; ++text) {
    if (static_cast<unsigned char>(*text) <= 0x20 || *text == 0x7f) return false;
  }
  return true;
}

}  // namespace

bool httpHostPort(const char* url, std::string* host, int* port) {
  if (url == nullptr) return false;
  int default_port = 80;
  const char* start = url + prefixOf(url, &default_port);
  const char* slash = strchr(start, '/');
  const std::string part(start,
                         slash == nullptr ? strlen(start) : static_cast<size_t>(slash - start));
  std::string portText;
  if (const size_t bracket = part.find(']'); bracket != std::string::npos) {
    *host = part.substr(0, bracket + 1);
    if (bracket + 1 < part.size() && part[bracket + 1] == ':') portText = part.substr(bracket + 2);
  } else if (const size_t colon = part.find(':');
             colon != std::string::npos && part.find(':', colon + 1) == std::string::npos) {
    *host = part.substr(0, colon);
    portText = part.substr(colon + 1);
  } else {
    *host = part;
  }
  *port = default_port;
  if (portText.empty()) return !host->empty();
  long value = 0;
  for (char c : portText) {
    if (c < '0' || c > '9' || (value = value * 10 + (c - '0')) > 65535) return false;
  }
  *port = static_cast<int>(value);
  return value > 0 && !host->empty();
}

BIO* zrpki_http_connect(int version, const char* url, const Zrpki_Time* deadline, SSL_CTX* context,
                        const char* proxy) {
  // URLs come from certificates: a blank or control character could end a
  // request line early and smuggle header lines into it.
  if (url == nullptr || !printable(url) || (proxy != nullptr && !printable(proxy))) return nullptr;
  std::vector<std::string> hops = proxyElements(proxy);
  hops.emplace_back(url);
  std::string host;
  int port = 0;
  if (!httpHostPort(hops[0].c_str(), &host, &port)) return nullptr;
  const int fd = connectHost(host, port, deadline);
  if (fd < 0) return nullptr;
  BIO* bio = mvopenssl_BIO_new_socket(fd, BIO_CLOSE);
  if (bio == nullptr) {
    close(fd);
    return nullptr;
  }
  for (size_t i = 1; i < hops.size(); ++i) {
    if (tunnel(version, bio, hops[i].c_str(), deadline) != 200) {
      mvopenssl_BIO_free_all(bio);
      return nullptr;
    }
  }
  int default_port = 80;
  prefixOf(url, &default_port);
  if (default_port != 443) return bio;
  if (!httpHostPort(url, &host, &port)) {
    mvopenssl_BIO_free_all(bio);
    return nullptr;
  }
  BIO* tls = startTls(bio, context, host);
  if (tls == nullptr) mvopenssl_BIO_free_all(bio);
  return tls;
}

int zrpki_http_write_all(int, BIO* bio, const void* data, int length, const Zrpki_Time* deadline) {
  const int fd = descriptorOf(bio);
  if (fd < 0) return -1;
  const char* bytes = static_cast<const char*>(data);
  int written = 0;
  while (written < length) {
    const int n = mvopenssl_BIO_write(bio, bytes + written, length - written);
    if (n > 0) {
      written += n;
      continue;
    }
    if (!shouldRetry(bio)) return n;
    mvopenssl_ERR_clear_error();
    if (!waitStream(bio, fd, deadline)) break;
  }
  return written;
}

size_t httpScanHeaderEnd(const char* data, size_t size, int* state, size_t* cut) {
  for (size_t i = 0; i < size; ++i) {
    const char c = data[i];
    switch (*state) {
      case 7:
        if (c == '\n') {
          *state = 9;
        } else if (c == '\r') {
          *cut = i;
          return i + 1;
        } else {
          *state = 11;
        }
        break;
      case 8:
        if (c == '\n') {
          *cut = i;
          return i + 1;
        }
        *state = c == '\r' ? 7 : 11;
        break;
      case 9:
        if (c == '\n') {
          *cut = i;
          return i + 1;
        }
        *state = c == '\r' ? 10 : 11;
        break;
      case 10:
        if (c == '\r' || c == '\n') {
          *cut = i - 1;
          return i + 1;
        }
        *state = 11;
        break;
      default:
        *state = c == '\n' ? 8 : (c == '\r' ? 7 : 11);
        break;
    }
  }
  return 0;
}

namespace {

// The lines of a header block, each with its runs of blanks made one space.
std::vector<std::string> linesOf(const std::string& head) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i <= head.size(); ++i) {
    const char c = i < head.size() ? head[i] : '\n';
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      if (c == '\r' && i + 1 < head.size() && head[i + 1] == '\n') ++i;
    } else if (c == ' ' || c == '\t') {
      if (line.empty() || line.back() != ' ') line += ' ';
    } else {
      line += c;
    }
  }
  return lines;
}

bool decimal(const std::string& text, long long limit, long long* value) {
  if (text.empty()) return false;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || (v = v * 10 + (c - '0')) > limit) return false;
  }
  *value = v;
  return true;
}

}  // namespace

int httpParseHead(const std::string& head, std::string* content_type, long long* content_length) {
  content_type->clear();
  *content_length = -1;
  const std::vector<std::string> lines = linesOf(head);
  const std::string& status = lines[0];
  const size_t first = status.find(' ');
  if (first == std::string::npos) return -1;
  const std::string protocol = status.substr(0, first);
  if (strcasecmp(protocol.c_str(), "HTTP/1.0") != 0 &&
      strcasecmp(protocol.c_str(), "HTTP/1.1") != 0)
    return -1;
  const size_t second = status.find(' ', first + 1);
  long long code = 0;
  if (second == std::string::npos ||
      !decimal(status.substr(first + 1, second - first - 1), 999, &code) || code <= 0)
    return -1;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (i + 1 == lines.size() && line.empty()) break;  // the text's end
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return -1;
    const std::string name = line.substr(0, colon);
    size_t valueAt = colon + 1;
    if (valueAt < line.size() && line[valueAt] == ' ') ++valueAt;
    const std::string value = line.substr(valueAt);
    if (strcasecmp(name.c_str(), "CONTENT-TYPE") == 0) {
      *content_type = value;
    } else if (strcasecmp(name.c_str(), "CONTENT-LENGTH") == 0) {
      // A length that is not a plain decimal number could not be trusted.
      if (!decimal(value, 0x7fffffffffffLL, content_length)) return -1;
    }
  }
  return static_cast<int>(code);
}

int zrpki_http_read_response(int, BIO* bio, const Zrpki_Time* deadline, size_t limit,
                             bool want_body, HttpResponse* response) {
  const int fd = descriptorOf(bio);
  if (fd < 0) return -1;
  *response = HttpResponse{};
  std::string& buffer = response->buffer;
  int state = 11;
  size_t headerEnd = 0;  // 0 until the blank line has been seen
  size_t scanned = 0;
  int status = -1;
  long long contentLength = -1;
  bool body = false;
  for (;;) {
    if (headerEnd != 0) {
      if (!body) break;
      if (contentLength >= 0 && buffer.size() >= headerEnd + static_cast<size_t>(contentLength))
        break;
    }
    size_t want = headerEnd == 0 ? kHeaderChunk : kBodyChunk;
    if (contentLength >= 0)
      want = std::min(want, headerEnd + static_cast<size_t>(contentLength) - buffer.size());
    if (limit != 0) want = std::min(want, limit - buffer.size() + 1);
    const size_t before = buffer.size();
    buffer.resize(before + want);
    const int n = mvopenssl_BIO_read(bio, buffer.data() + before, static_cast<int>(want));
    buffer.resize(before + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n > 0) {
      if (limit != 0 && buffer.size() > limit) return -1;
      if (headerEnd != 0) continue;
      size_t cut = 0;
      const size_t end =
          httpScanHeaderEnd(buffer.data() + scanned, buffer.size() - scanned, &state, &cut);
      if (end == 0) {
        scanned = buffer.size();
        continue;
      }
      headerEnd = scanned + end;
      status =
          httpParseHead(buffer.substr(0, scanned + cut), &response->contentType, &contentLength);
      if (status < 0) return -1;
      buffer[scanned + cut] = '\0';
      body = want_body && status >= 200 && status <= 299;
      if (body && contentLength >= 0 && limit != 0 &&
          headerEnd + static_cast<size_t>(contentLength) > limit)
        return -1;
      continue;
    }
    if (n == 0 && !shouldRetry(bio) && !buffer.empty() && contentLength < 0) break;
    if (!shouldRetry(bio)) return -1;
    mvopenssl_ERR_clear_error();
    if (!waitStream(bio, fd, deadline)) return -1;
  }
  if (headerEnd == 0) return -1;
  response->bodyOffset = headerEnd;
  response->bodyLength = body ? buffer.size() - headerEnd : 0;
  if (body && contentLength >= 0) response->bodyLength = static_cast<size_t>(contentLength);
  buffer.resize(headerEnd + response->bodyLength);
  return status;
}

}  // namespace zrpki
