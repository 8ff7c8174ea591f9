// Fuzz target for the address texts that configuration and peers supply:
// host/port splitting, literal detection and, for literals only (no name is
// ever looked up), parsing and rendering. A rendered numeric text must parse
// back to the same address.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "agent/base/exceptions.h"
#include "agent/base/inet_address.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const tstring text(reinterpret_cast<const char*>(data), size);
  tstring host;
  tstring port;
  net::InetAddress::splitHostPort(text, host, port);
  check(host.length() <= text.length() && port.length() <= text.length());
  net::InetAddress::formatHostPort(host, port.toInt(), 0);

  const int family = net::InetAddress::familyOf(host);
  if (family == 0 || host.length() != std::strlen(host.c_str())) return 0;
  try {
    const net::InetAddress a(text, 0);
    const tstring numeric = a.toStringAsIpAddress();
    a.toStringAsIpAddressAndPort();
    a.isLoopbackAddress(0);
    if (a.getFamily() != 0) check(net::InetAddress(numeric, 0).sameAddress(a));
  } catch (const RuntimeException&) {
    check(false);  // a literal needs no lookup, so nothing can fail
  }
  return 0;
}
