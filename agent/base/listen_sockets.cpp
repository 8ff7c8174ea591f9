#include "agent/base/listen_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "agent/base/agent_settings.h"
#include "agent/base/exceptions.h"
#include "agent/base/input_stream.h"
#include "platform/errors.h"
#include "platform/profile.h"

namespace jx7 {
namespace {

int socketOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  return ::getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
}

std::string placeOf(const sockaddr* address, socklen_t length) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return std::string();
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) return std::string();
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return std::string();
}

}  // namespace

PortReading readPort(std::string_view text) {
  const platform::LeadingNumber n = platform::leadingNumber(text);
  PortReading r;
  r.whole = n.whole();
  if (n.digits && n.value >= 1 && n.value <= 65535) r.port = static_cast<std::uint16_t>(n.value);
  return r;
}

HostPortReading readHostPort(const tstring& value) {
  HostPortReading r;
  tstring portText = value;
  if (value.find(':') >= 0) net::InetAddress::splitHostPort(value, r.host, portText);
  r.port = readPort(std::string_view(portText.c_str(), portText.length()));
  return r;
}

IniFile readAgentIni(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    throw sys::IOException(platform::codeFromErrno(e), e, nullptr);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw sys::IOException(platform::ERROR_ACCESS_DENIED, EACCES, nullptr);
  }
  sys::FileInputStream in;
  in.handle() = fd;
  IniFile ini{tstring(path.c_str())};
  ini.load(in);
  return ini;
}

ListenSettings readListenSettings(const IniFile& ini) {
  const IniSection& tcp = ini.getSection("TCP/IP");
  const tstring& value = tcp.getEntry("port").getValue();
  if (value.empty()) {
    throw RuntimeException("Wrong configuration, TCP/IP port cannot be found in INI file.");
  }
  // The port's leading number (a value without ':' is a port).
  const HostPortReading read = readHostPort(value);
  if (read.port.port == 0) {
    const tstring text =
        tstring(
            "Wrong configuration, bad definition of parameter 'port' in section [TCP/IP] of the "
            "configuration file: port='") +
        value + "' is not a port from 1 to 65535.";
    throw RuntimeException(text.c_str());
  }
  ListenSettings s;
  s.bindHost = read.host;
  s.port = read.port.port;
  const tstring& bindAddress = tcp.getEntry("bindaddr").getValue();
  if (!s.bindHost.empty() || bindAddress.empty()) return s;
  tstring host;
  tstring bindPort;
  net::InetAddress::splitHostPort(bindAddress, host, bindPort);
  try {
    // Before the agent's loop runs (and on the manager's start of it): the
    // name may be resolved here.
    const net::InetAddress address = net::InetAddress::getByName(host, 0);
    s.bindHost = host;
    if (!address.isLoopbackAddress(0)) s.bindLocal = switchSetting(ini, Setting::kBindLocal);
  } catch (sys::IOException& e) {
    const tstring text =
        tstring(
            "Wrong configuration, bad definition of parameter 'bindaddr' in section [TCP/IP] of "
            "the configuration file. ") +
        e.what();
    throw RuntimeException(text.c_str());
  }
  return s;
}

void applyStackSettings(const IniFile& ini) {
  net::setIPv6Only(switchSetting(ini, Setting::kIPv6Only));
  net::setPreferredIPvStack(static_cast<int>(numberSetting(ini, Setting::kPreferredIPvStack)));
}

std::vector<tstring> listenTexts(const ListenSettings& settings) {
  std::vector<tstring> texts{settings.bindHost};
  if (!settings.bindLocal) return texts;
  const net::StackState stacks = net::stackState();
  if (stacks.ipv4Available)
    texts.emplace_back(stacks.ipv6Available ? "::FFFF:127.0.0.1" : "127.0.0.1");
  if (stacks.ipv6Available) texts.emplace_back("::1");
  return texts;
}

net::InetAddress listenAddress(const tstring& text, std::uint16_t port) {
  if (!text.empty()) return net::InetAddress(text, port);
  net::InetAddress local = net::InetAddress::anyAddress(net::stackState().addressFamily);
  local.setPort(port);
  return local;
}

std::vector<int> takeHandedListeners(const char* variable) {
  std::vector<int> handed;
  const char* named = std::getenv(variable);
  if (named == nullptr) return handed;
  const std::string text = named;
  ::unsetenv(variable);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    const std::string word = text.substr(at, comma - at);
    at = comma + 1;
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(word.c_str(), &end, 10);
    if (word.empty() || *end != '\0' || errno != 0 || number <= STDERR_FILENO || number > 65535) {
      continue;
    }
    const int fd = static_cast<int>(number);
    bool seen = false;
    for (int other : handed) seen = seen || other == fd;
    const int domain = socketOption(fd, SOL_SOCKET, SO_DOMAIN);
    if (seen || socketOption(fd, SOL_SOCKET, SO_ACCEPTCONN) != 1 ||
        socketOption(fd, SOL_SOCKET, SO_TYPE) != SOCK_STREAM ||
        socketOption(fd, SOL_SOCKET, SO_PROTOCOL) != IPPROTO_TCP ||
        (domain != AF_INET && domain != AF_INET6)) {
      continue;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    handed.push_back(fd);
  }
  return handed;
}

std::string socketPlace(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::string();
  return placeOf(reinterpret_cast<const sockaddr*>(&local), length);
}

std::string addressPlace(const net::InetAddress& address) {
  const net::InetAddress local(address);  // normalised, as a socket bound to it holds it
  return placeOf(local.sockAddr(), local.sockAddrLength());
}

int takeHandedListener(std::vector<int>& handed, const net::InetAddress& address) {
  const std::string wanted = addressPlace(address);
  if (wanted.empty()) return -1;
  for (auto it = handed.begin(); it != handed.end(); ++it) {
    if (socketPlace(*it) != wanted) continue;
    const int fd = *it;
    handed.erase(it);
    return fd;
  }
  return -1;
}

}  // namespace jx7
