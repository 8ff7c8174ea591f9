// Plain sockets: the use count, service and address lookup, connects and
// listening sockets over getaddrinfo, blocking mode and waits through poll.
// Resolution always goes through the thread-safe resolver (getaddrinfo,
// getservbyname_r); failed calls are retried after EINTR.
#include "pki/socket/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/time_values.h"
#include "platform/connect.h"
#include "platform/errors.h"

namespace zrpki {

namespace {

thread_local int t_lastError = 0;
thread_local int t_lastErrno = 0;
std::atomic<int32_t> g_uses{0};

// The longest host and service texts the extended calls take.
constexpr size_t kHostMax = 1040;
constexpr size_t kServiceMax = 32;

void setError(int code) {
  t_lastError = code;
  t_lastErrno = 0;
}

void closeQuietly(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}

struct FixedService {
  const char* name;
  uint16_t port;
};
constexpr FixedService kFixedServices[] = {
    {"http", 80},   {"https", 443},  {"ssl", 443},  {"ftp", 21},
    {"telnet", 23}, {"socks", 1080}, {"ldap", 389}, {"gopher", 70},
};

bool lookUpPort(const char* service, uint16_t* port) {
  const long number = std::atol(service);
  if ((number & 0xffff) != 0) {
    *port = static_cast<uint16_t>(number & 0xffff);
    return true;
  }
  servent entry{};
  servent* found = nullptr;
  char buffer[1024];
  if (getservbyname_r(service, "tcp", &entry, buffer, sizeof buffer, &found) == 0 &&
      found != nullptr) {
    *port = ntohs(static_cast<uint16_t>(found->s_port));
    return true;
  }
  for (const FixedService& fixed : kFixedServices) {
    if (std::strcmp(fixed.name, service) == 0) {
      *port = fixed.port;
      return true;
    }
  }
  return false;
}

// The first IPv4 address of a name; false when there is none.
bool resolveIpv4(const char* host, in_addr* address) {
  if (inet_pton(AF_INET, host, address) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0) return false;
  const bool found = list != nullptr && list->ai_family == AF_INET;
  if (found) *address = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr;
  freeaddrinfo(list);
  return found;
}

bool setNonblocking(int fd, bool on) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) < 0) {
    setSocketErrorFromErrno();
    return false;
  }
  return true;
}

bool nonfatal(int code) { return code == 4 || code == 11 || code == platform::WSAEWOULDBLOCK; }

// Mode 2 switches to non-blocking before the connect (in progress counts as
// success), mode 1 after it. The socket, or -1 with the last error set.
int connectSocket(int family, int protocol, const sockaddr* address, socklen_t length, int mode,
                  bool* fatal) {
  *fatal = false;
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    setSocketErrorFromErrno();
    return -1;
  }
  if (mode == 2 && !setNonblocking(fd, true)) {
    closeQuietly(fd);
    *fatal = true;
    return -1;
  }
  if (platform::connectFinished(fd, address, length) != 0) {
    setSocketErrorFromErrno();
    if (!(mode == 2 && nonfatal(t_lastError))) {
      closeQuietly(fd);
      return -1;
    }
  }
  if (mode == 1 && !setNonblocking(fd, true)) {
    closeQuietly(fd);
    *fatal = true;
    return -1;
  }
  return fd;
}

// Host and service of a text: "[host]...", "host:service" (the last ':'),
// or the host alone with the port argument as the service. false (code 3
// pushed) when a part is longer than the resolver buffers take.
bool splitHost(int version, const char* text, int port, std::string* host, std::string* service) {
  const std::string all(text);
  bool haveService = false;
  if (!all.empty() && all[0] == '[') {
    const size_t end = all.find(']');
    *host = all.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  } else if (const size_t colon = all.rfind(':'); colon != std::string::npos) {
    *host = all.substr(0, colon);
    *service = all.substr(colon + 1);
    haveService = true;
  } else {
    *host = all;
  }
  if (!haveService) *service = std::to_string(port);
  if (host->size() >= kHostMax || service->size() >= kServiceMax) {
    setError(platform::WSAEINVAL);
    ZRPKI_PUSH(version, kModSocket, kErrParameter,
               host->size() >= kHostMax ? "host name too long" : "service name too long");
    return false;
  }
  return true;
}

int familyOf(int flags) {
  if ((flags & 4) != 0) return AF_INET6;
  if ((flags & 0x18) == 0x18) return AF_INET;
  return AF_UNSPEC;
}

// getaddrinfo with the failure reported; null on failure.
addrinfo* resolve(int version, const std::string& host, const std::string& service, int family,
                  bool passive) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  const bool any = passive && host == "*";
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(any ? nullptr : host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    setError(rc == EAI_SYSTEM ? platform::codeFromErrno(errno, platform::ErrorContext::kSocket)
                              : platform::codeFromGaiError(rc));
    ZRPKI_PUSH(version, kModSocket, kErrResolver, gai_strerror(rc));
    return nullptr;
  }
  return list;
}

uint64_t connectExt(int version, const char* text, int port, int mode, int flags) {
  std::string host, service;
  if (!splitHost(version, text, port, &host, &service)) return kNoSocket;
  addrinfo* list = resolve(version, host, service, familyOf(flags), false);
  if (list == nullptr) return kNoSocket;
  int fd = -1;
  for (const addrinfo* a = list; a != nullptr && fd < 0; a = a->ai_next) {
    bool fatal = false;
    fd = connectSocket(a->ai_family, a->ai_protocol, a->ai_addr, a->ai_addrlen, mode, &fatal);
    if (fatal && mode == 1) break;
  }
  freeaddrinfo(list);
  return fd < 0 ? kNoSocket : static_cast<uint64_t>(fd);
}

bool fillTimeout(const Zrpki_Time* time, int* milliseconds) {
  if (time == nullptr) {
    *milliseconds = -1;
    return true;
  }
  Zrpki_Time t = *time;
  zrpki_time_normalize(&t);
  if (t.sec < 0 || (t.sec == 0 && t.usec <= 0)) {
    *milliseconds = 0;
    return true;
  }
  const int64_t ms = int64_t{t.sec} * 1000 + (t.usec + 999) / 1000;
  *milliseconds = ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
  return true;
}

int64_t monotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// poll on one socket for the wait flags (hang-ups and errors always end
// it); a signal does not shorten the timeout.
int pollSocket(uint64_t sock, int flags, int milliseconds) {
  if (flags == 0) return 0;
  const int fd = descriptorOf(sock);
  if (fd < 0) {
    setError(platform::WSAENOTSOCK);
    return -1;
  }
  pollfd p{fd, POLLPRI, 0};
  if ((flags & 1) != 0) p.events |= POLLIN;
  if ((flags & 2) != 0) p.events |= POLLOUT;
  const int64_t end = milliseconds < 0 ? 0 : monotonicMs() + milliseconds;
  for (;;) {
    const int rc = poll(&p, 1, milliseconds);
    if (rc >= 0) return rc;
    if (errno != EINTR) {
      setSocketErrorFromErrno();
      return -1;
    }
    if (milliseconds > 0) {
      const int64_t left = end - monotonicMs();
      milliseconds = left > 0 ? static_cast<int>(left) : 0;
    }
  }
}

bool tooLong(int version, const char* text) {
  if (std::strlen(text) < kHostMax) return false;
  setError(platform::WSAEINVAL);
  ZRPKI_PUSH(version, kModSocket, kErrParameter, "host name too long");
  return true;
}

bool invalidText(int version, const char* text) {
  if (text != nullptr) return tooLong(version, text);
  setError(platform::WSAEINVAL);
  ZRPKI_PUSH(version, kModSocket, kErrParameter, "invalid parameter");
  return true;
}

// Cuts "host:service" at its first ':' into the host and the port.
bool cutService(char* host, int* port) {
  char* colon = std::strchr(host, ':');
  if (colon == nullptr) return true;
  *colon = '\0';
  uint16_t value = 0;
  if (!lookUpPort(colon + 1, &value)) return false;
  *port = value;
  return true;
}

}  // namespace

void setSocketErrorFromErrno() {
  t_lastErrno = errno;
  t_lastError = platform::codeFromErrno(errno, platform::ErrorContext::kSocket);
}

int lastSocketErrno() { return t_lastErrno; }

int descriptorOf(uint64_t sock) {
  return sock > static_cast<uint64_t>(INT32_MAX) ? -1 : static_cast<int>(sock);
}

}  // namespace zrpki

using zrpki::kModSocket;
using zrpki::kNoSocket;

extern "C" {

int zrpkiex_socket_init(int version) {
  zrpki::Trace trace("zrpkiex_socket_init", kModSocket, version);
  // POSIX sockets need no start; the count is kept for the callers' pairing.
  zrpki::g_uses.fetch_add(1);
  return trace.ret(0);
}

void zrpkiex_socket_term(int version) {
  zrpki::Trace trace("zrpkiex_socket_term", kModSocket, version);
  zrpki::g_uses.fetch_sub(1);
  trace.retVoid();
}

int zrpkiex_socket_errno(int version) {
  zrpki::Trace trace("zrpkiex_socket_errno", kModSocket, version);
  return trace.ret(zrpki::t_lastError);
}

void zrpkiex_socket_clear_errno(int version) {
  zrpki::Trace trace("zrpkiex_socket_clear_errno", kModSocket, version);
  zrpki::setError(0);
  trace.retVoid();
}

void zrpkiex_socket_set_errno(int version, int error) {
  zrpki::Trace trace("zrpkiex_socket_set_errno", kModSocket, version, error);
  zrpki::setError(error);
  trace.retVoid();
}

int zrpkiex_socket_nonfatal_error(int version, int error) {
  zrpki::Trace trace("zrpkiex_socket_nonfatal_error", kModSocket, version, error);
  return trace.ret(zrpki::nonfatal(error) ? 1 : 0);
}

int zrpkiex_socket_error(int version, uint64_t sock) {
  zrpki::Trace trace("zrpkiex_socket_error", kModSocket, version, sock);
  int error = 0;
  socklen_t size = sizeof error;
  const int fd = zrpki::descriptorOf(sock);
  if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
    return trace.ret(zrpki::t_lastError);
  }
  return trace.ret(error == 0 ? 0
                              : platform::codeFromErrno(error, platform::ErrorContext::kSocket));
}

int zrpkiex_socket_get_port(int version, const char* service, uint16_t* port) {
  zrpki::Trace trace("zrpkiex_socket_get_port", kModSocket, version, zrpki::Text{service}, port);
  if (service == nullptr || port == nullptr) return trace.ret(-1);
  return trace.ret(zrpki::lookUpPort(service, port) ? 0 : -1);
}

int zrpkiex_socket_get_addr(int version, const char* host, uint32_t* address) {
  zrpki::Trace trace("zrpkiex_socket_get_addr", kModSocket, version, zrpki::Text{host}, address);
  if (address == nullptr || zrpki::invalidText(version, host)) return trace.ret(-1);
  if (std::strcmp(host, "*") == 0) {
    *address = 0;
    return trace.ret(0);
  }
  in_addr found{};
  if (!zrpki::resolveIpv4(host, &found)) return trace.ret(-1);
  *address = found.s_addr;
  return trace.ret(0);
}

int zrpkiex_socket_set_nonblocking(int version, uint64_t sock, int on) {
  zrpki::Trace trace("zrpkiex_socket_set_nonblocking", kModSocket, version, sock, on);
  const int fd = zrpki::descriptorOf(sock);
  if (fd < 0) {
    zrpki::setError(platform::WSAENOTSOCK);
    return trace.ret(-1);
  }
  return trace.ret(zrpki::setNonblocking(fd, on != 0) ? 0 : -1);
}

int zrpkiex_socket_wait(int version, uint64_t sock, int flags, const Zrpki_Time* timeout) {
  zrpki::Trace trace("zrpkiex_socket_wait", kModSocket, version, sock, flags, timeout);
  int ms = -1;
  zrpki::fillTimeout(timeout, &ms);
  return trace.ret(zrpki::pollSocket(sock, flags, ms));
}

int zrpkiex_socket_wait_abs(int version, uint64_t sock, int flags, const Zrpki_Time* deadline) {
  zrpki::Trace trace("zrpkiex_socket_wait_abs", kModSocket, version, sock, flags, deadline);
  int ms = -1;
  if (deadline != nullptr) {
    Zrpki_Time left{};
    if (zrpki_time_remaining(&left, deadline) <= 0) left = Zrpki_Time{0, 0};
    zrpki::fillTimeout(&left, &ms);
  }
  return trace.ret(zrpki::pollSocket(sock, flags, ms));
}

uint64_t zrpkiex_socket_connect(int version, const char* host, int port, int mode) {
  zrpki::Trace trace("zrpkiex_socket_connect", kModSocket, version, zrpki::Text{host}, port, mode);
  if (zrpki::invalidText(version, host)) return trace.ret(kNoSocket);
  std::string copy(host);
  if (!zrpki::cutService(copy.data(), &port)) return trace.ret(kNoSocket);
  copy.resize(std::strlen(copy.c_str()));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  std::vector<in_addr> targets;
  if (inet_pton(AF_INET, copy.c_str(), &address.sin_addr) == 1) {
    targets.push_back(address.sin_addr);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(copy.c_str(), nullptr, &hints, &list) == 0) {
      for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        targets.push_back(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
      }
      freeaddrinfo(list);
    }
    if (targets.empty()) {
      zrpki::setError(platform::WSAEHOSTUNREACH);
      return trace.ret(kNoSocket);
    }
  }
  for (const in_addr& target : targets) {
    address.sin_addr = target;
    bool fatal = false;
    const int fd = zrpki::connectSocket(AF_INET, 0, reinterpret_cast<const sockaddr*>(&address),
                                        sizeof address, mode, &fatal);
    if (fd >= 0) return trace.ret(static_cast<uint64_t>(fd));
    if (fatal) break;
  }
  return trace.ret(kNoSocket);
}

uint64_t zrpkiex_socket_connect_ext(int version, const char* host, int port, int mode, int family) {
  zrpki::Trace trace("zrpkiex_socket_connect_ext", kModSocket, version, zrpki::Text{host}, port,
                     mode, family);
  if (zrpki::invalidText(version, host)) return trace.ret(kNoSocket);
  return trace.ret(zrpki::connectExt(version, host, port, mode, family));
}

uint64_t zrpkiex_socket_connect_url(int version, const char* url, int mode) {
  zrpki::Trace trace("zrpkiex_socket_connect_url", kModSocket, version, zrpki::Text{url}, mode);
  if (url == nullptr) return trace.ret(kNoSocket);
  std::string rest(url);
  uint16_t port = 80;
  if (const size_t scheme = rest.find("://"); scheme != std::string::npos) {
    if (!zrpki::lookUpPort(rest.substr(0, scheme).c_str(), &port)) return trace.ret(kNoSocket);
    rest = rest.substr(scheme + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  if (const size_t at = rest.find('@'); at != std::string::npos) rest = rest.substr(at + 1);
  return trace.ret(zrpki::connectExt(version, rest.c_str(), port, mode, 0));
}

uint64_t zrpkiex_socket_listen(int version, const char* address, int port, int backlog, int reuse) {
  zrpki::Trace trace("zrpkiex_socket_listen", kModSocket, version, zrpki::Text{address}, port,
                     backlog, reuse);
  if (zrpki::invalidText(version, address)) return trace.ret(kNoSocket);
  std::string copy(address);
  if (!zrpki::cutService(copy.data(), &port)) return trace.ret(kNoSocket);
  copy.resize(std::strlen(copy.c_str()));
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  if (copy != "*" && !zrpki::resolveIpv4(copy.c_str(), &where.sin_addr))
    return trace.ret(kNoSocket);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    zrpki::setSocketErrorFromErrno();
    return trace.ret(kNoSocket);
  }
  const int on = 1;
  if ((reuse != 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
      bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
      listen(fd, backlog) != 0) {
    zrpki::setSocketErrorFromErrno();
    zrpki::closeQuietly(fd);
    return trace.ret(kNoSocket);
  }
  return trace.ret(static_cast<uint64_t>(fd));
}

uint64_t* zrpkiex_socket_listen_ext(int version, const char* address, int port, int backlog,
                                    int reuse, int family, int* count) {
  zrpki::Trace trace("zrpkiex_socket_listen_ext", kModSocket, version, zrpki::Text{address}, port,
                     backlog, reuse, family, count);
  if (count != nullptr) *count = 0;
  if (count == nullptr || zrpki::invalidText(version, address)) {
    return trace.ret(static_cast<uint64_t*>(nullptr));
  }
  std::string host, service;
  if (!zrpki::splitHost(version, address, port, &host, &service))
    return trace.ret(static_cast<uint64_t*>(nullptr));
  addrinfo* list = zrpki::resolve(version, host, service, zrpki::familyOf(family), true);
  if (list == nullptr) return trace.ret(static_cast<uint64_t*>(nullptr));
  std::vector<int> open;
  bool failed = false;
  for (const addrinfo* a = list; a != nullptr && !failed; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int on = 1;
    if (reuse != 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      zrpki::setSocketErrorFromErrno();
      zrpki::closeQuietly(fd);
      failed = true;
      break;
    }
    // An IPv6 socket takes IPv6 only, so that the IPv4 result binds too.
    if ((a->ai_family == AF_INET6 &&
         setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
        bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, backlog) != 0) {
      zrpki::setSocketErrorFromErrno();
      zrpki::closeQuietly(fd);
      continue;
    }
    open.push_back(fd);
  }
  freeaddrinfo(list);
  uint64_t* sockets = nullptr;
  if (!failed && !open.empty()) {
    sockets = static_cast<uint64_t*>(zrpki_mem_alloc(version, sizeof(uint64_t) * open.size()));
  }
  if (sockets == nullptr) {
    for (int fd : open) zrpki::closeQuietly(fd);
    return trace.ret(static_cast<uint64_t*>(nullptr));
  }
  for (size_t i = 0; i < open.size(); ++i) sockets[i] = static_cast<uint64_t>(open[i]);
  *count = static_cast<int>(open.size());
  return trace.ret(sockets);
}

}  // extern "C"
