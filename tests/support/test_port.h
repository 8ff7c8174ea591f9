// Ports for the listeners of the programs a test starts, and ports where
// nothing listens. A port the kernel hands out (bind to 0: the ephemeral
// range) may go to anybody's outgoing connection between the test's choice
// and the program's bind; a port below that range goes to no one unasked.
// Test processes, C++ and Python (tests/peers/agent_harness.py), take turns
// through a lock file per port under /tmp/jx7-test-ports, held for the life
// of the process. Header only: fuzz targets, which link no test library,
// take their ports here too.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace jxtest {

namespace port_detail {

inline constexpr char kLockDirectory[] = "/tmp/jx7-test-ports";
// The ports handed out: this many below the ephemeral range (the flood
// client of tests/peers takes its source ports below these).
inline constexpr int kPortCount = 4096;

inline int ephemeralLow() {
  int low = 32768;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d", &low) != 1) low = 32768;
    std::fclose(f);
  }
  return low;
}

// Nothing is bound to the port on the any-address of the family (a bind
// without SO_REUSEADDR fails beside any socket of that port).
inline bool bindable(int family, int port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return family == AF_INET6 && errno == EAFNOSUPPORT;
  int result;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    result = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    result = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  const bool free = result == 0 || (family == AF_INET6 && errno == EADDRNOTAVAIL);
  ::close(fd);
  return free;
}

}  // namespace port_detail

// A TCP port below the ephemeral range that is free now on every IPv4 and
// IPv6 address and that no other test process holds; it stays this
// process's for its life. Aborts when none is left (a test could only fail
// later, at a bind).
inline int reservePort() {
  using namespace port_detail;
  static std::mutex lock;
  static int next = -1;
  std::lock_guard<std::mutex> guard(lock);
  const int high = ephemeralLow();
  const int low = high - kPortCount > 1024 ? high - kPortCount : 1024;
  const int count = high - low;
  if (count <= 0) {
    std::fprintf(stderr, "reservePort: no ports below the ephemeral range\n");
    std::abort();
  }
  if (next < 0) next = static_cast<int>((static_cast<unsigned>(::getpid()) * 7919u) % count);
  if (::mkdir(kLockDirectory, 0777) == 0) ::chmod(kLockDirectory, 01777);
  for (int tries = 0; tries < count; ++tries) {
    const int port = low + next;
    next = (next + 1) % count;
    const std::string path = std::string(kLockDirectory) + "/" + std::to_string(port);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !bindable(AF_INET, port) ||
        !bindable(AF_INET6, port)) {
      ::close(fd);
      continue;
    }
    return port;  // the lock stays held until the process ends
  }
  std::fprintf(stderr, "reservePort: every port from %d to %d is taken\n", low, high - 1);
  std::abort();
}

}  // namespace jxtest
