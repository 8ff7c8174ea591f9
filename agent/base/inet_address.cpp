#include "agent/base/inet_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "agent/base/exceptions.h"
#include "platform/errors.h"

namespace net {
namespace {

// The stack state in one word, so that a reader never sees half an update.
constexpr unsigned kProbed = 1;
constexpr unsigned kIPv4 = 2;
constexpr unsigned kIPv6 = 4;
constexpr unsigned kIPv6Only = 8;
constexpr unsigned kHoldIPv6 = 16;     // addressFamily is AF_INET6
constexpr unsigned kLookupIPv6 = 32;   // lookupFamily is AF_INET6
constexpr unsigned kIPv6OnlySet = 64;  // the IPv6-only switch of the settings
std::atomic<unsigned> gState{0};

StackState decode(unsigned bits) {
  StackState s;
  s.probed = (bits & kProbed) != 0;
  s.ipv4Available = (bits & kIPv4) != 0;
  s.ipv6Available = (bits & kIPv6) != 0;
  s.ipv6Only = (bits & (kIPv6Only | kIPv6OnlySet)) != 0;
  s.addressFamily = (bits & kHoldIPv6) != 0 ? AF_INET6 : AF_INET;
  s.lookupFamily = (bits & kLookupIPv6) != 0 ? AF_INET6 : AF_INET;
  return s;
}

bool canOpenStreamSocket(int family) {
  const int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) return false;
  bool ok = true;
  if (family == AF_INET6) {
    const int one = 1;
    ok = ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0;
  }
  ::close(s);
  return ok;
}

sockaddr_in& v4(sockaddr_storage& s) { return reinterpret_cast<sockaddr_in&>(s); }
const sockaddr_in& v4(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr_in&>(s); }
sockaddr_in6& v6(sockaddr_storage& s) { return reinterpret_cast<sockaddr_in6&>(s); }
const sockaddr_in6& v6(const sockaddr_storage& s) {
  return reinterpret_cast<const sockaddr_in6&>(s);
}

// The 16 bytes where an IPv6 address sits in a socket address, whatever its family.
const unsigned char* ipv6Bytes(const sockaddr_storage& s) {
  return reinterpret_cast<const unsigned char*>(&s) + offsetof(sockaddr_in6, sin6_addr);
}

bool isLinkLocal(const sockaddr_storage& s) {
  const unsigned char* b = ipv6Bytes(s);
  return b[0] == 0xFE && b[1] == 0x80;
}

bool allDigits(const tstring& text) {
  for (const char* p = text.c_str(); *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

// "::ffff:10.1.2.3" (or "0:0:0:0:0:FFFF:10.1.2.3") becomes "10.1.2.3";
// true when the text was shortened.
bool shortenMapped(tstring& text) {
  const char* p = text.c_str();
  for (;;) {
    if (p[0] == '0' && p[1] == ':') {
      p += 2;
    } else if (p[0] == ':') {
      ++p;
    } else {
      break;
    }
  }
  if (::strncasecmp(p, "ffff:", 5) != 0) return false;
  const char* rest = p + 5;
  if (std::strchr(rest, '.') == nullptr || std::strchr(rest, ':') != nullptr) return false;
  text = tstring(rest);
  return true;
}

tstring errnoText(int e) { return tstring(platform::describeErrno(e).c_str()); }

// The system text of a resolver failure.
tstring gaiText(int rc) { return tstring(platform::describeGaiError(rc, errno).c_str()); }

[[noreturn]] void throwLookupFailure(const tstring& host, int rc) {
  tstring text("getaddrinfo( '");
  text.append(host).append(")' failed in getByName(): ").append(gaiText(rc));
  throw sys::IOException::withText(text.c_str());
}

// The results of getaddrinfo, freed on scope exit.
class AddrInfo {
 public:
  AddrInfo(const tstring& host, int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list_);
    if (rc != 0) throwLookupFailure(host, rc);
  }
  ~AddrInfo() { ::freeaddrinfo(list_); }
  AddrInfo(const AddrInfo&) = delete;
  AddrInfo& operator=(const AddrInfo&) = delete;
  const addrinfo* first() const { return list_; }

 private:
  addrinfo* list_ = nullptr;
};

bool usable(const addrinfo* ai, const StackState& st) {
  if (ai->ai_family == AF_INET) return st.ipv4Available && ai->ai_addrlen >= sizeof(sockaddr_in);
  if (ai->ai_family == AF_INET6) {
    return st.ipv6Available && ai->ai_addrlen >= sizeof(sockaddr_in6);
  }
  return false;
}

// The port of a split address text: the argument unless 0, else the text's digits.
int portOf(int port, const tstring& portText) { return port != 0 ? port : portText.toInt(); }

}  // namespace

StackState stackState() {
  unsigned bits = gState.load(std::memory_order_acquire);
  if ((bits & kProbed) == 0) {
    setPreferredIPvStack(6);
    bits = gState.load(std::memory_order_acquire);
  }
  return decode(bits);
}

bool setPreferredIPvStack(int version) {
  if (version != 4 && version != 6) return false;
  const bool ipv4 = canOpenStreamSocket(AF_INET);
  const bool ipv6 = canOpenStreamSocket(AF_INET6);
  unsigned bits = kProbed | (ipv4 ? kIPv4 : 0u) | (ipv6 ? kIPv6 : 0u);
  bool result;
  if (ipv4 && (version == 4 || !ipv6)) {
    bits &= ~kIPv6;  // both families AF_INET
    result = true;
  } else if (ipv6) {
    bits |= kHoldIPv6;
    if (!ipv4) bits |= kLookupIPv6 | kIPv6Only;
    result = true;
  } else {
    result = false;
  }
  // A probe keeps the switch of the settings.
  unsigned old = gState.load(std::memory_order_relaxed);
  while (
      !gState.compare_exchange_weak(old, bits | (old & kIPv6OnlySet), std::memory_order_acq_rel)) {
  }
  return result;
}

void setIPv6Only(bool on) {
  if (on) {
    gState.fetch_or(kIPv6OnlySet, std::memory_order_acq_rel);
  } else {
    gState.fetch_and(~kIPv6OnlySet, std::memory_order_acq_rel);
  }
}

bool startup() { return setPreferredIPvStack(6); }

tstring getHostName() {
  char name[256];
  if (::gethostname(name, sizeof name) != 0) {
    const int e = errno;
    throw sys::IOException(platform::codeFromErrno(e), e, "getHostName(): gethostname()");
  }
  name[sizeof name - 1] = '\0';
  return tstring(name);
}

InetAddress::InetAddress() noexcept { std::memset(&address_, 0, sizeof address_); }

InetAddress::InetAddress(const tstring& text, int port) : InetAddress() {
  tstring host;
  tstring portText;
  splitHostPort(text, host, portText);
  hostName_ = host;
  port = portOf(port, portText);
  const StackState st = stackState();
  const int family = st.addressFamily;
  address_.ss_family = static_cast<sa_family_t>(family);
  if (!host.empty()) {
    void* target = family == AF_INET6 ? static_cast<void*>(&v6(address_).sin6_addr)
                                      : static_cast<void*>(&v4(address_).sin_addr);
    if (::inet_pton(family, host.c_str(), target) != 1) {
      const bool mapped =
          st.ipv6Available && ::inet_pton(family, (tstring("::FFFF:") + host).c_str(), target) == 1;
      if (!mapped) {
        *this = getByName(host, port);
        return;
      }
    }
  }
  setPort(port);
}

InetAddress::InetAddress(const InetAddress& other)
    : address_(other.address_), hostName_(other.hostName_) {
  normalize();
}

InetAddress& InetAddress::operator=(const InetAddress& other) {
  address_ = other.address_;
  hostName_ = other.hostName_;
  normalize();
  return *this;
}

int InetAddress::familyOf(const tstring& text) {
  unsigned char buf[sizeof(in6_addr)];
  if (::inet_pton(AF_INET, text.c_str(), buf) == 1) return AF_INET;
  if (::inet_pton(AF_INET6, text.c_str(), buf) == 1) return AF_INET6;
  return 0;
}

void InetAddress::splitHostPort(const tstring& text, tstring& host, tstring& port) {
  const std::int64_t first = text.find(':');
  const std::int64_t last = text.rfind(':');
  const std::int64_t bracket = text.find(tstring("]:"));
  if (first < 0 || (first != last && bracket < 0)) {
    // No port separator: a bare port, or a host (a bare IPv6 literal among them).
    if (allDigits(text)) {
      host = tstring();
      port = text;
    } else {
      host = text;
      port = tstring();
    }
    return;
  }
  port = text.substring(static_cast<std::size_t>(last) + 1);
  if (port.equals("0")) port = tstring();
  if (bracket < 0) {
    host = text.substring(0, static_cast<std::size_t>(last));
  } else {
    // A leading '[' puts "]:" at position 1 or later.
    const std::size_t begin = text.c_str()[0] == '[' ? 1 : 0;
    host = text.substring(begin, static_cast<std::size_t>(bracket));
  }
}

InetAddress InetAddress::getByName(const tstring& text, int port) {
  tstring host;
  tstring portText;
  splitHostPort(text, host, portText);
  port = portOf(port, portText);
  const StackState st = stackState();
  AddrInfo results(host, AI_V4MAPPED | AI_ALL);

  const addrinfo* chosen = nullptr;
  const addrinfo* otherFamily = nullptr;
  const addrinfo* linkLocal = nullptr;
  for (const addrinfo* ai = results.first(); ai != nullptr; ai = ai->ai_next) {
    if (!usable(ai, st)) continue;
    sockaddr_storage s{};
    std::memcpy(&s, ai->ai_addr, ai->ai_addrlen);
    if (ai->ai_family == AF_INET6 && isLinkLocal(s)) {
      if (linkLocal == nullptr) linkLocal = ai;
    } else if (ai->ai_family == st.lookupFamily) {
      chosen = ai;
      break;
    } else if (otherFamily == nullptr) {
      otherFamily = ai;
    }
  }
  if (chosen == nullptr) chosen = otherFamily != nullptr ? otherFamily : linkLocal;

  InetAddress result;
  result.hostName_ = host;
  if (chosen != nullptr) {
    std::memcpy(&result.address_, chosen->ai_addr, chosen->ai_addrlen);
    result.normalize();
    result.setPort(port);
  }
  return result;
}

Vector<InetAddress> InetAddress::getAllByName(const tstring& text) {
  tstring host;
  tstring portText;
  splitHostPort(text, host, portText);
  if (text.empty()) host = net::getHostName();
  const int port = portText.toInt();
  const StackState st = stackState();
  AddrInfo results(host, AI_V4MAPPED | AI_ALL | AI_CANONNAME);

  Vector<InetAddress> found;
  Vector<InetAddress> linkLocal;
  bool haveFirst = false;
  for (const addrinfo* ai = results.first(); ai != nullptr; ai = ai->ai_next) {
    if (!usable(ai, st)) continue;
    InetAddress a;
    a.hostName_ = host;
    std::memcpy(&a.address_, ai->ai_addr, ai->ai_addrlen);
    a.normalize();
    a.setPort(port);
    if (ai->ai_family == AF_INET6 && isLinkLocal(a.address_)) {
      linkLocal.add(a);
    } else if (!haveFirst && ai->ai_family == st.lookupFamily) {
      found.add(0, a);  // the first of the lookup family leads
      haveFirst = true;
    } else {
      found.add(a);
    }
  }
  for (const InetAddress& a : linkLocal) found.add(a);
  return found;
}

InetAddress InetAddress::getLocalHost() {
  try {
    return InetAddress(net::getHostName(), 0);
  } catch (const RuntimeException&) {
    const StackState st = stackState();
    InetAddress a;
    if (st.ipv6Available) {
      sockaddr_in6& s = v6(a.address_);
      s.sin6_family = AF_INET6;
      if (st.ipv4Available) {
        ::inet_pton(AF_INET6, "::FFFF:127.0.0.1", &s.sin6_addr);
      } else {
        s.sin6_addr = in6addr_loopback;
      }
    } else {
      sockaddr_in& s = v4(a.address_);
      s.sin_family = AF_INET;
      s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    return a;
  }
}

tstring InetAddress::loopbackText(int family) {
  const StackState st = stackState();
  if (!st.ipv6Available) return tstring("127.0.0.1");
  if (family == AF_INET6 || !st.ipv4Available) return tstring("::1");
  return tstring("::FFFF:127.0.0.1");
}

InetAddress InetAddress::anyAddress(int family) {
  InetAddress a;
  if (family == AF_INET || family == AF_INET6) {
    a.address_.ss_family = static_cast<sa_family_t>(family);
  }
  return a;
}

tstring InetAddress::formatHostPort(const tstring& host, int port, int family) {
  if (family == 0) family = familyOf(host);
  if (port == 0) return host;
  tstring out;
  if (family == AF_INET6) {
    out.append('[').append(host).append("]:");
  } else {
    out.append(host).append(':');
  }
  return out.append(tstring::valueOf(port));
}

void InetAddress::normalize() {
  if (address_.ss_family != AF_INET || !stackState().ipv6Available) return;
  const sockaddr_in s4 = v4(address_);
  std::memset(&address_, 0, sizeof address_);
  sockaddr_in6& s6 = v6(address_);
  s6.sin6_family = AF_INET6;
  s6.sin6_port = s4.sin_port;
  unsigned char* b = s6.sin6_addr.s6_addr;
  b[10] = 0xFF;
  b[11] = 0xFF;
  std::memcpy(b + 12, &s4.sin_addr, 4);
}

bool InetAddress::sameAddress(const InetAddress& other) const noexcept {
  if (address_.ss_family == AF_INET && other.address_.ss_family == AF_INET) {
    return v4(address_).sin_addr.s_addr == v4(other.address_).sin_addr.s_addr;
  }
  return std::memcmp(ipv6Bytes(address_), ipv6Bytes(other.address_), 16) == 0;
}

bool InetAddress::isLoopbackAddress(int family) const {
  static const InetAddress* const kLoopbacks = [] {
    static InetAddress a[3];  // 127.0.0.1, ::FFFF:127.0.0.1, ::1
    v4(a[0].address_).sin_family = AF_INET;
    v4(a[0].address_).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v6(a[1].address_).sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "::FFFF:127.0.0.1", &v6(a[1].address_).sin6_addr);
    v6(a[2].address_).sin6_family = AF_INET6;
    v6(a[2].address_).sin6_addr = in6addr_loopback;
    return a;
  }();
  const bool ipv4 = sameAddress(kLoopbacks[0]);
  const bool mapped = sameAddress(kLoopbacks[1]);
  const bool ipv6 = sameAddress(kLoopbacks[2]);
  switch (family) {
    case AF_INET:
      return ipv4 || mapped;
    case AF_INET6:
      return ipv6 || mapped;
    case 0:
      return ipv4 || mapped || ipv6;
    default:
      return false;
  }
}

tstring InetAddress::numericText(bool* shortened) const {
  *shortened = false;
  char buf[INET6_ADDRSTRLEN];
  switch (address_.ss_family) {
    case 0:
      return tstring();
    case AF_INET:
      if (::inet_ntop(AF_INET, &v4(address_).sin_addr, buf, sizeof buf) == nullptr) {
        return tstring("<inet_ntop(AF_INET) failed in toStringAsIpAddress(): ") + errnoText(errno) +
               ">";
      }
      return tstring(buf);
    case AF_INET6: {
      if (::inet_ntop(AF_INET6, &v6(address_).sin6_addr, buf, sizeof buf) == nullptr) {
        return tstring("<inet_ntop(AF_INET6) failed in toStringAsIpAddress(): ") +
               errnoText(errno) + ">";
      }
      tstring text(buf);
      *shortened = shortenMapped(text);
      return text;
    }
    default:
      return tstring("<ip family (") + tstring::valueOf(address_.ss_family) +
             ") invalid in toStringAsIpAddress(): " + errnoText(EAFNOSUPPORT) + ">";
  }
}

tstring InetAddress::toStringAsIpAddress() const {
  bool shortened;
  return numericText(&shortened);
}

tstring InetAddress::toStringAsIpAddressAndPort() const {
  bool shortened;
  const tstring text = numericText(&shortened);
  return formatHostPort(text, getPort(), shortened ? AF_INET : address_.ss_family);
}

tstring InetAddress::toString() const {
  tstring out = toStringAsIpAddress();
  out.append('(');
  out.append(hostName_.empty() ? reverseLookup(*this) : hostName_);
  return out.append(')');
}

tstring InetAddress::toStringWithPort() const {
  return toString().append(':').append(portToString());
}

tstring InetAddress::getHostString() const {
  return hostName_.empty() ? toStringAsIpAddress() : hostName_;
}

tstring InetAddress::portToString() const { return tstring::valueOf(getPort()); }

int InetAddress::getPort() const noexcept {
  switch (address_.ss_family) {
    case AF_INET:
      return ntohs(v4(address_).sin_port);
    case AF_INET6:
      return ntohs(v6(address_).sin6_port);
    default:
      return 0;
  }
}

void InetAddress::setPort(int port) noexcept {
  const in_port_t p = htons(static_cast<std::uint16_t>(port));
  if (address_.ss_family == AF_INET) {
    v4(address_).sin_port = p;
  } else if (address_.ss_family == AF_INET6) {
    v6(address_).sin6_port = p;
  }
}

socklen_t InetAddress::sockAddrLength() const noexcept {
  switch (address_.ss_family) {
    case AF_INET:
      return sizeof(sockaddr_in);
    case AF_INET6:
      return sizeof(sockaddr_in6);
    default:
      return sizeof(sockaddr_storage);
  }
}

tstring reverseLookup(const InetAddress& address) {
  char host[256];
  const int rc = ::getnameinfo(address.sockAddr(), address.sockAddrLength(), host, sizeof host,
                               nullptr, 0, NI_NOFQDN);
  if (rc != 0) return gaiText(rc);
  tstring text(host);
  if (InetAddress::familyOf(text) == AF_INET6) shortenMapped(text);
  return text;
}

}  // namespace net
