// Where the agent listens, as its ini file says ([TCP/IP] port, bindaddr,
// bindlocal, IPv6Only, setPreferredIPvStack), and the listening sockets a
// service manager hands it. The agent and the manager that starts it read
// the settings through these functions alike: the manager binds the very
// sockets the agent would, holds them while the agent is down (so no other
// account takes the port meanwhile), and hands them to each agent it starts
// (kListenFdsVariable names their descriptors, as socket activation does).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/inet_address.h"
#include "agent/base/ini_file.h"
#include "agent/base/tstring.h"

namespace jx7 {

// A port's text as the listen port and the CPs read it: its leading number.
// `port` is 0 when that is no port from 1 to 65535 (no digits, 0, beyond);
// `whole` false when text stands behind the digits ("2300x" is 2300).
struct PortReading {
  std::uint16_t port = 0;
  bool whole = false;
};
PortReading readPort(std::string_view text);
// A "host:port", "[v6 host]:port" or, without a ':', a bare port.
struct HostPortReading {
  tstring host;
  PortReading port;
};
HostPortReading readHostPort(const tstring& text);

// The agent's ini file, read as the agent reads it; a regular file only (a
// FIFO is not waited on). sys::IOException when it cannot be read.
IniFile readAgentIni(const std::string& path);

// [TCP/IP] port, bindaddr and bindlocal as the agent takes them: the host
// of the port's value, else bindaddr's host (resolved; bindlocal counts
// only for an address that is no loopback one). A port that is none, or a
// bindaddr that cannot be resolved: RuntimeException with the text the
// agent's start ends with.
struct ListenSettings {
  tstring bindHost;  // empty: any address of the preferred stack
  std::uint16_t port = 0;
  bool bindLocal = false;
};
ListenSettings readListenSettings(const IniFile& ini);

// Sets the socket layer's stacks from [TCP/IP] IPv6Only and
// setPreferredIPvStack (net::setIPv6Only, net::setPreferredIPvStack).
void applyStackSettings(const IniFile& ini);

// The address texts the agent listens on, in the order of its listen
// sockets: the bind host (empty: any address), then with bindLocal the
// loopback addresses of the usable stacks.
std::vector<tstring> listenTexts(const ListenSettings& settings);
// The socket address of such a text with the port: an empty text is the
// any-address of the preferred stack. sys::IOException when the text
// cannot be resolved.
net::InetAddress listenAddress(const tstring& text, std::uint16_t port);

// The environment variable that names the handed listening sockets'
// descriptors ("4,5").
inline constexpr char kListenFdsVariable[] = "JX7_LISTEN_FDS";

// The descriptors named in the variable ("4,5") that are listening TCP
// sockets (IPv4 or IPv6) above standard error, made close-on-exec; the
// variable leaves the environment (no program the agent starts sees it).
// Others named there are left alone.
std::vector<int> takeHandedListeners(const char* variable = kListenFdsVariable);
// The handed socket whose local address and port are `address` (as a socket
// bound to it reports them), taken out of `handed`; -1 when none is.
int takeHandedListener(std::vector<int>& handed, const net::InetAddress& address);
// The local address of a socket as "address:port" ("[::]:4711"), empty when
// it cannot be read: what tells held sockets apart.
std::string socketPlace(int fd);
std::string addressPlace(const net::InetAddress& address);

}  // namespace jx7
