// The kernel's TCP socket table read from /proc (socket_table.h). A line of
// either file, as the kernel writes it:
//   "  12: 0100007F:1F90 0100007F:A2C4 01 00000000:00000000 00:00000000
//    00000000  1000        0 123456 1 ..."
// slot, local and remote end (address:port in hex), state (hex), transmit
// and receive queue, timer, retransmits, uid, probes, inode and more.
#include "agent/base/socket_table.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace sys {

TcpEndpoint tcpEndpoint(int family, const void* address, std::uint16_t port) {
  TcpEndpoint e;
  e.port = port;
  const auto* bytes = static_cast<const unsigned char*>(address);
  if (family == AF_INET) {
    e.family = AF_INET;
    std::memcpy(e.address, bytes, 4);
  } else if (IN6_IS_ADDR_V4MAPPED(static_cast<const in6_addr*>(address))) {
    e.family = AF_INET;
    std::memcpy(e.address, bytes + 12, 4);
  } else {
    e.family = AF_INET6;
    std::memcpy(e.address, bytes, 16);
  }
  return e;
}

bool operator==(const TcpEndpoint& a, const TcpEndpoint& b) {
  return a.family == b.family && a.port == b.port &&
         std::memcmp(a.address, b.address, sizeof a.address) == 0;
}

// The kernel's numbering (<netinet/tcp.h>, global).
bool isConnectedTcpState(unsigned state) {
  switch (state) {
    case ::TCP_ESTABLISHED:
    case ::TCP_FIN_WAIT1:
    case ::TCP_FIN_WAIT2:
    case ::TCP_CLOSE_WAIT:
    case ::TCP_LAST_ACK:
    case ::TCP_CLOSING:
      return true;
    default:
      return false;
  }
}

namespace {

int tableHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Exactly `digits` hex digits.
bool tableHexField(std::string_view text, std::size_t digits, std::uint32_t& value) {
  if (text.size() != digits) return false;
  value = 0;
  for (const char c : text) {
    const int d = tableHexDigit(c);
    if (d < 0) return false;
    value = value << 4 | static_cast<std::uint32_t>(d);
  }
  return true;
}

// 1 to 20 decimal digits within 64 bits.
bool tableDecimalField(std::string_view text, std::uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return false;
    value = value * 10 + d;
  }
  return true;
}

// "ADDRESS:PORT": 8 hex digits for IPv4, 32 for IPv6, then 4 for the port.
// The kernel prints each 32-bit word of the address as the number it is in
// this host's memory, and the port as a number.
bool tableEndpointField(std::string_view text, TcpEndpoint& out) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view address = text.substr(0, colon);
  if (address.size() != 8 && address.size() != 32) return false;
  unsigned char bytes[16] = {};
  for (std::size_t word = 0; word * 8 < address.size(); ++word) {
    std::uint32_t value = 0;
    if (!tableHexField(address.substr(word * 8, 8), 8, value)) return false;
    std::memcpy(bytes + word * 4, &value, 4);
  }
  std::uint32_t port = 0;
  if (!tableHexField(text.substr(colon + 1), 4, port)) return false;
  out = tcpEndpoint(address.size() == 8 ? AF_INET : AF_INET6, bytes,
                    htons(static_cast<std::uint16_t>(port)));
  return true;
}

// Compares ends by family, port and address bytes: any fixed order will do.
int compareEnds(const TcpEndpoint& a, const TcpEndpoint& b) {
  if (a.family != b.family) return a.family < b.family ? -1 : 1;
  if (a.port != b.port) return a.port < b.port ? -1 : 1;
  return std::memcmp(a.address, b.address, sizeof a.address);
}

bool keyedBefore(const TableSocket& a, const TcpEndpoint& local, const TcpEndpoint& remote) {
  const int c = compareEnds(a.local, local);
  return c < 0 || (c == 0 && compareEnds(a.remote, remote) < 0);
}

}  // namespace

bool parseTableLine(std::string_view line, TableSocket& out) {
  if (line.size() > kMaxTableLine) return false;
  // The fields up to the inode, separated by blanks.
  constexpr std::size_t kFields = 10;
  std::string_view fields[kFields];
  std::size_t count = 0;
  std::size_t at = 0;
  while (count < kFields) {
    at = line.find_first_not_of(' ', at);
    if (at == std::string_view::npos) return false;
    const std::size_t end = std::min(line.find(' ', at), line.size());
    fields[count++] = line.substr(at, end - at);
    at = end;
  }
  // "<slot>:"
  const std::string_view slot = fields[0];
  std::uint64_t number = 0;
  if (slot.size() < 2 || slot.back() != ':' ||
      !tableDecimalField(slot.substr(0, slot.size() - 1), number)) {
    return false;
  }
  TableSocket s;
  std::uint32_t state = 0;
  std::uint64_t uid = 0;
  if (!tableEndpointField(fields[1], s.local) || !tableEndpointField(fields[2], s.remote) ||
      s.local.family != s.remote.family || !tableHexField(fields[3], 2, state) ||
      !tableDecimalField(fields[7], uid) || !tableDecimalField(fields[9], s.inode)) {
    return false;
  }
  // No uid the kernel shows is -1 (an id it cannot map is the overflow id).
  if (uid >= static_cast<uid_t>(-1)) return false;
  s.state = state;
  s.uid = static_cast<uid_t>(uid);
  out = s;
  return true;
}

namespace {

// The kernel's files.
class ProcTable final : public TableInput {
 public:
  ~ProcTable() override { close(); }
  int open(std::size_t file) override {
    do {
      fd_ = ::open(kTableFiles[file], O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    return fd_ < 0 ? errno : 0;
  }
  long read(char* buffer, std::size_t room) override { return ::read(fd_, buffer, room); }
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace

int SocketTable::read(std::uint16_t port) {
  ProcTable files;
  return read(port, files);
}

int SocketTable::read(std::uint16_t port, TableInput& input) {
  ++reads_;
  if (port == port_) {
    kept_.swap(before_);
  } else {
    before_.clear();
  }
  kept_.clear();
  port_ = port;
  for (std::size_t file = 0; file < std::size(kTableFiles); ++file) {
    const int error = readFile(input, file);
    // A kernel without IPv6 has no second file.
    if (error == ENOENT && file != 0) continue;
    if (error != 0) {
      forget();
      return error;
    }
  }
  std::sort(kept_.begin(), kept_.end(), [](const TableSocket& a, const TableSocket& b) {
    return keyedBefore(a, b.local, b.remote);
  });
  return 0;
}

namespace {

// Each whole line of kTableFiles[file] through `take`; 0 or the errno. An
// overlong line is passed over to its end, and so is a last line without
// its end (cut).
template <class Take>
int forEachTableLine(TableInput& input, std::size_t file, Take take) {
  if (const int error = input.open(file); error != 0) return error;
  // Whole lines are taken from the buffer; the rest of one moves to its
  // start.
  constexpr std::size_t kBuffer = 64 * 1024;
  const std::unique_ptr<char[]> buffer(new char[kBuffer]);
  std::size_t held = 0;
  bool overlong = false;
  int error = 0;
  for (;;) {
    const long n = input.read(buffer.get() + held, kBuffer - held);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (n == 0) break;
    held += static_cast<std::size_t>(n);
    std::size_t start = 0;
    for (;;) {
      const auto* end =
          static_cast<const char*>(std::memchr(buffer.get() + start, '\n', held - start));
      if (end == nullptr) break;
      const std::string_view line(buffer.get() + start,
                                  static_cast<std::size_t>(end - (buffer.get() + start)));
      start += line.size() + 1;
      TableSocket s;
      if (overlong) {
        overlong = false;
      } else if (parseTableLine(line, s)) {
        take(s);
      }
    }
    held -= start;
    std::memmove(buffer.get(), buffer.get() + start, held);
    if (held > kMaxTableLine) {
      overlong = true;
      held = 0;
    }
  }
  input.close();
  return error;
}

}  // namespace

int SocketTable::readFile(TableInput& input, std::size_t file) {
  return forEachTableLine(input, file, [this](const TableSocket& s) {
    if (isConnectedTcpState(s.state) && (s.local.port == port_ || s.remote.port == port_) &&
        kept_.size() < kMaxKept) {
      kept_.push_back(s);
    }
  });
}

int readTableListeners(std::uint16_t port, std::vector<TableSocket>& out, TableInput* input) {
  ProcTable files;
  TableInput& from = input != nullptr ? *input : files;
  out.clear();
  for (std::size_t file = 0; file < std::size(kTableFiles); ++file) {
    const int error = forEachTableLine(from, file, [&](const TableSocket& s) {
      if (s.state == ::TCP_LISTEN && s.local.port == htons(port) && out.size() < kMaxListeners) {
        out.push_back(s);
      }
    });
    if (error == ENOENT && file != 0) continue;
    if (error != 0) {
      out.clear();
      return error;
    }
  }
  return 0;
}

void SocketTable::forget() {
  kept_.clear();
  before_.clear();
  port_ = 0;
}

namespace {

// The socket with these ends in a sorted list; null when none.
template <class List>
auto findTableSocket(List& list, const TcpEndpoint& local, const TcpEndpoint& remote)
    -> decltype(&list[0]) {
  const auto at = std::lower_bound(list.begin(), list.end(), 0, [&](const TableSocket& s, int) {
    return keyedBefore(s, local, remote);
  });
  if (at == list.end() || !(at->local == local) || !(at->remote == remote)) return nullptr;
  return &*at;
}

}  // namespace

TableSocket* SocketTable::find(const TcpEndpoint& local, const TcpEndpoint& remote) {
  return findTableSocket(kept_, local, remote);
}

const TableSocket* SocketTable::findBefore(const TcpEndpoint& local,
                                           const TcpEndpoint& remote) const {
  return findTableSocket(before_, local, remote);
}

}  // namespace sys
