// net::InetAddress, the agent's IP address value: a socket address of either
// family with the host name it was made from. It parses address texts with or
// without a port, resolves host names and renders addresses as text. When the
// machine has a working IPv6 stack, IPv4 addresses are held in their
// IPv4-mapped IPv6 form (::FFFF:a.b.c.d), so that one dual-stack socket serves
// both families. Which stacks exist is probed once and kept process-wide.
//
// Families are the system's AF_INET and AF_INET6 (0 for none); their numbers
// are never written down, since they differ between systems.
#pragma once

#include <sys/socket.h>

#include "agent/base/tstring.h"
#include "agent/base/vector.h"

namespace net {

// The network stacks as the probe found them and the preference settled them.
struct StackState {
  bool probed = false;
  bool ipv4Available = false;   // an AF_INET stream socket can be opened
  bool ipv6Available = false;   // an AF_INET6 one can, and IPV6_V6ONLY can be set on it
  bool ipv6Only = false;        // IPV6_V6ONLY is 1 on new sockets: IPv6 in use without
                                // IPv4, or the switch of setIPv6Only
  int addressFamily = AF_INET;  // in which addresses are held and sockets opened
  int lookupFamily = AF_INET;   // whose name-lookup results are taken first
};

// The state; probes first (as setPreferredIPvStack(6)) when no probe ran. The
// state is settled at start, before threads use addresses.
StackState stackState();

// Probes the stacks and prefers IPv4 (4) or IPv6 (6, the default) where the
// machine has it. Other versions change nothing; false when no usable stack
// matches.
bool setPreferredIPvStack(int version);

// The IPv6-only switch ([TCP/IP] IPv6Only): on, new IPv6 sockets get
// IPV6_V6ONLY 1 (applyIPv6Only) and accept no IPv4 peers. Kept by later probes.
void setIPv6Only(bool on);

// Starts the socket layer: probes the stacks as setPreferredIPvStack(6) and
// returns its result.
bool startup();

// This computer's host name. IOException (source "getHostName(): gethostname()").
tstring getHostName();

class InetAddress {
 public:
  // No address: family 0, all bytes zero, empty host name.
  InetAddress() noexcept;
  // An address text, optionally with a port ("host", "host:21", "[::1]:21",
  // "21"); a port argument of 0 takes the text's port. A literal is taken as
  // it is (an IPv4 one mapped when IPv6 is available); a name is resolved
  // (getByName). An empty host gives the zero address of the preferred family.
  InetAddress(const tstring& text, int port);
  // Copies are normalised (normalize).
  InetAddress(const InetAddress& other);
  InetAddress& operator=(const InetAddress& other);

  // AF_INET for an IPv4 literal, AF_INET6 for an IPv6 literal, else 0.
  static int familyOf(const tstring& text);
  // Splits "host:port", "[v6]:port", a bare IPv6 literal, a bare host or a
  // bare port. A port "0" counts as none (empty).
  static void splitHostPort(const tstring& text, tstring& host, tstring& port);
  // The first usable address of a name: the lookup family first, link-local
  // IPv6 last. No usable address gives family 0 with the host name; a failed
  // lookup throws IOException (code -1) with the resolver's text.
  static InetAddress getByName(const tstring& text, int port);
  // Every usable address of a name (this computer's for an empty text): the
  // first of the lookup family leads, link-local IPv6 ones come last. (The
  // type is Vector<InetAddress>, spelt out while the class is incomplete.)
  static Vector<InetAddress, ObjectArrayOperation<InetAddress>> getAllByName(const tstring& text);
  // The address of this computer's host name; the loopback address of the
  // stacks when that cannot be had.
  static InetAddress getLocalHost();
  // The loopback text of the stacks: "127.0.0.1" without IPv6; with it "::1"
  // for AF_INET6, and for AF_INET or 0 "::FFFF:127.0.0.1" when IPv4 is
  // available too, else "::1".
  static tstring loopbackText(int family);
  // The zero address of AF_INET or AF_INET6, port 0; other families give family 0.
  static InetAddress anyAddress(int family);
  // host ":" port, "[" host "]:" port for IPv6, the host alone for port 0.
  // Family 0 takes the host's literal family.
  static tstring formatHostPort(const tstring& host, int port, int family);

  // An AF_INET address becomes its IPv4-mapped AF_INET6 form (same port) when
  // IPv6 is available; anything else stays.
  void normalize();

  // True when the address is 127.0.0.1 or ::FFFF:127.0.0.1 (family AF_INET),
  // ::1 or ::FFFF:127.0.0.1 (AF_INET6), any of the three (0). Only the exact
  // address counts, not the rest of 127/8.
  bool isLoopbackAddress(int family) const;
  // Both AF_INET with the same 4 bytes, else the same 16 IPv6 address bytes.
  bool sameAddress(const InetAddress& other) const noexcept;

  // The numeric text; a mapped address is shortened to its IPv4 text; empty
  // for family 0.
  tstring toStringAsIpAddress() const;
  // formatHostPort of the numeric text and the port.
  tstring toStringAsIpAddressAndPort() const;
  // numeric "(" host name ")"; an empty host name is looked up (a blocking
  // reverse lookup: keep it out of hot paths).
  tstring toString() const;
  // toString ":" port.
  tstring toStringWithPort() const;
  // The host name, else the numeric text; never looks up.
  tstring getHostString() const;
  tstring portToString() const;

  const tstring& getHostName() const noexcept { return hostName_; }
  void setHostName(const tstring& name) { hostName_ = name; }
  int getFamily() const noexcept { return address_.ss_family; }
  int getPort() const noexcept;
  void setPort(int port) noexcept;

  // The socket address for the system's calls, and its length by family.
  const sockaddr* sockAddr() const noexcept { return reinterpret_cast<const sockaddr*>(&address_); }
  sockaddr* sockAddr() noexcept { return reinterpret_cast<sockaddr*>(&address_); }
  socklen_t sockAddrLength() const noexcept;

 private:
  tstring numericText(bool* shortened) const;

  sockaddr_storage address_;
  tstring hostName_;
};

// The name of a socket address (getnameinfo, NI_NOFQDN); a numeric mapped
// result is shortened. A failure gives the resolver's error text instead.
tstring reverseLookup(const InetAddress& address);

}  // namespace net
