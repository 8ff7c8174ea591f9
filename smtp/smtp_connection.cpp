#include "smtp/smtp_connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/connect.h"
#include "platform/errors.h"

namespace smtp {
namespace {

std::uint64_t monotonicMillis() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

void sleepMillis(std::uint32_t millis) {
  timespec left{static_cast<time_t>(millis / 1000), static_cast<long>(millis % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int socketError() { return platform::codeFromErrno(errno, platform::ErrorContext::kSocket); }

// A socket address for the server text on a socket of `family`: 0, or the
// resolver's code.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

void setIPv4(Address* address, const in_addr& ip, std::uint16_t port) {
  auto* in = reinterpret_cast<sockaddr_in*>(&address->storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr = ip;
  address->length = sizeof(sockaddr_in);
}

void setIPv6(Address* address, const in6_addr& ip, std::uint32_t scope, std::uint16_t port) {
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&address->storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  in6->sin6_addr = ip;
  in6->sin6_scope_id = scope;
  address->length = sizeof(sockaddr_in6);
}

// An IPv4 address in its IPv4-mapped IPv6 form (::ffff:a.b.c.d).
in6_addr mapped(const in_addr& ip) {
  in6_addr ip6{};
  ip6.s6_addr[10] = 0xFF;
  ip6.s6_addr[11] = 0xFF;
  std::memcpy(&ip6.s6_addr[12], &ip, 4);
  return ip6;
}

// Resolves a name: the first IPv4 address other than 127.0.0.1 and the first
// IPv6 address outside fe80:, else the last of each; the IPv6 one is
// preferred (on an IPv6 socket).
int resolve(const std::string& name, int family, std::uint16_t port, Address* address) {
  addrinfo hints{};
  hints.ai_family = family == AF_INET6 ? AF_UNSPEC : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ALL;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) return platform::codeFromGaiError(rc);
  const sockaddr_in* firstV4 = nullptr;
  const sockaddr_in* lastV4 = nullptr;
  const sockaddr_in6* firstV6 = nullptr;
  const sockaddr_in6* lastV6 = nullptr;
  char text[INET6_ADDRSTRLEN];
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      lastV4 = in;
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      if (firstV4 == nullptr && std::strcmp(text, "127.0.0.1") != 0) firstV4 = in;
    } else if (ai->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      lastV6 = in6;
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      if (firstV6 == nullptr && strncasecmp(text, "fe80:", 5) != 0) firstV6 = in6;
    }
  }
  if (firstV4 == nullptr && firstV6 == nullptr) {
    firstV4 = lastV4;
    firstV6 = lastV6;
  }
  int result = 0;
  if (family == AF_INET6 && firstV6 != nullptr) {
    setIPv6(address, firstV6->sin6_addr, firstV6->sin6_scope_id, port);
  } else if (firstV4 != nullptr) {
    if (family == AF_INET6) {
      setIPv6(address, mapped(firstV4->sin_addr), 0, port);
    } else {
      setIPv4(address, firstV4->sin_addr, port);
    }
  } else {
    result = platform::WSANO_DATA;
  }
  freeaddrinfo(list);
  return result;
}

// The server text as an address for a socket of `family`. An IPv6 socket
// takes an IPv6 address text, "::ffff:" and a short text (an IPv4 address),
// or a name; an IPv4 socket an IPv4 address text or a name.
int serverAddress(const std::string& server, int family, std::uint16_t port, Address* address) {
  if (family == AF_INET6) {
    in6_addr ip6{};
    if (inet_pton(AF_INET6, server.c_str(), &ip6) == 1 ||
        (server.size() <= 15 && inet_pton(AF_INET6, ("::ffff:" + server).c_str(), &ip6) == 1)) {
      setIPv6(address, ip6, 0, port);
      return 0;
    }
  } else {
    in_addr ip{};
    if (inet_pton(AF_INET, server.c_str(), &ip) == 1) {
      setIPv4(address, ip, port);
      return 0;
    }
  }
  return resolve(server, family, port, address);
}

// A dual-stack IPv6 socket, or an IPv4 one where IPv6 is missing: the
// descriptor, or -1 with *code set.
int openSocket(int* family, int* code) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    const int off = 0;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      *code = socketError();
      close(fd);
      return -1;
    }
    *family = AF_INET6;
    return fd;
  }
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *code = socketError();
    return -1;
  }
  *family = AF_INET;
  return fd;
}

}  // namespace

Environment Environment::system() { return Environment{25, monotonicMillis, sleepMillis}; }

std::string_view serverInsert(std::string_view server) { return server.substr(0, 239); }

Connection::Connection(const Output& output, const Environment& environment, std::string server,
                       int timeoutSeconds)
    : output_(output),
      environment_(environment),
      server_(std::move(server)),
      timeoutSeconds_(timeoutSeconds) {}

void Connection::close() noexcept {
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
  open_ = false;
  buffered_ = 0;
}

Outcome Connection::attempt(bool* refused) {
  int family = AF_INET6;
  int code = 0;
  socket_ = openSocket(&family, &code);
  if (socket_ < 0) return output_.fail(kNoSocket, socketErrorInserts(code));
  Address address;
  code = serverAddress(server_, family, environment_.port, &address);
  if (code != 0) {
    close();
    return output_.fail(kNoAddress, socketErrorInserts(serverInsert(server_), code));
  }
  if (platform::connectFinished(socket_, reinterpret_cast<const sockaddr*>(&address.storage),
                                address.length) != 0) {
    code = socketError();
    close();
    *refused = code == platform::WSAECONNREFUSED;
    return output_.fail(kConnectFailed, socketErrorInserts(serverInsert(server_), code));
  }
  return Outcome{};
}

Outcome Connection::connect() {
  for (int attempts = 1;; ++attempts) {
    bool refused = false;
    Outcome outcome = attempt(&refused);
    if (outcome.ok() || !refused || attempts == kConnectAttempts) return outcome;
    environment_.sleep(static_cast<std::uint32_t>(4000 + environment_.tickCount() % 1000));
  }
}

Outcome Connection::brokenOff(std::uint32_t number, const Inserts& inserts) {
  open_ = false;
  return output_.fail(number, inserts);
}

Outcome Connection::readLine() {
  for (;;) {
    if (const void* lf = std::memchr(buffer_, '\n', buffered_)) {
      const std::size_t length = static_cast<const char*>(lf) - buffer_ + 1;
      const std::string_view line(buffer_, length);
      output_.trace("SMTP recv: ", line);
      lastLine_.assign(line.substr(0, line.find_first_of("\r\n")));
      code_ = 0;
      for (std::size_t i = 0; i < line.size() && i < 9 && line[i] >= '0' && line[i] <= '9'; ++i) {
        code_ = code_ * 10 + (line[i] - '0');
      }
      buffered_ -= length;
      std::memmove(buffer_, buffer_ + length, buffered_);
      return Outcome{};
    }
    if (buffered_ == sizeof buffer_) return brokenOff(kReplyTooLong, Inserts());

    // Wait for data: the time-out in seconds, 0.1 s for 0 (or less).
    const long long limit = timeoutSeconds_ > 0 ? 1000LL * timeoutSeconds_ : 100;
    const std::uint64_t deadline = monotonicMillis() + static_cast<std::uint64_t>(limit);
    pollfd p{socket_, POLLIN, 0};
    int ready;
    for (;;) {
      const std::uint64_t now = monotonicMillis();
      const long long left = now < deadline ? static_cast<long long>(deadline - now) : 0;
      ready = poll(&p, 1, static_cast<int>(left < INT_MAX ? left : INT_MAX));
      if (ready >= 0 || errno != EINTR) break;
    }
    if (ready < 0) {
      return brokenOff(kWaitFailed, socketErrorInserts(serverInsert(server_), socketError()));
    }
    if (ready == 0) {
      Inserts inserts;
      if (timeoutSeconds_ > 0) {
        inserts.add(timeoutSeconds_);
      } else {
        inserts.add("0.1");
      }
      return brokenOff(kReplyTimeout, inserts.add(serverInsert(server_)));
    }
    ssize_t n;
    do {
      n = recv(socket_, buffer_ + buffered_, sizeof buffer_ - buffered_, 0);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return brokenOff(kServerClosed, Inserts().add(serverInsert(server_)));
    if (n < 0) {
      return brokenOff(kReceiveFailed, socketErrorInserts(serverInsert(server_), socketError()));
    }
    buffered_ += static_cast<std::size_t>(n);
  }
}

Outcome Connection::readReply(bool logContinuations) {
  Outcome outcome = readLine();
  while (outcome.ok() && lastLine_.size() > 3 && lastLine_[3] == '-') {
    if (logContinuations) output_.log(kContinuationLine, Inserts().add(lastLine_));
    outcome = readLine();
  }
  return outcome;
}

Outcome Connection::sendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return brokenOff(kSendFailed, socketErrorInserts(serverInsert(server_), socketError()));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Outcome{};
}

Outcome Connection::sendLine(std::string_view line, bool secret) {
  output_.trace("SMTP send: ", secret ? std::string_view("***") : line);
  return sendAll(line);
}

Outcome Connection::sendContent(std::string_view lines) {
  std::string wire;
  wire.reserve(lines.size() + lines.size() / 64 + 2);
  while (!lines.empty()) {
    const std::size_t lf = lines.find('\n');
    std::string_view line = lines.substr(0, lf);
    lines.remove_prefix(lf == std::string_view::npos ? lines.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '.') wire.push_back('.');
    wire.append(line).append("\r\n");
  }
  output_.trace("SMTP send: ", wire);
  return sendAll(wire);
}

}  // namespace smtp
