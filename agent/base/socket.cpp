#include "agent/base/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "agent/base/exceptions.h"
#include "platform/errors.h"

namespace net {

void applyIPv6Only(int socket) {
  const StackState st = stackState();
  if (!st.ipv4Available || !st.ipv6Available) return;
  const int value = st.ipv6Only ? 1 : 0;
  if (::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &value, sizeof value) != 0) {
    sys::throwLastError();
  }
}

}  // namespace net

namespace sys {
namespace {

[[noreturn]] void throwSocketError(int e) {
  throw IOException(platform::codeFromErrno(e, platform::ErrorContext::kSocket), e, nullptr);
}

// A blocking connect that a signal interrupted goes on in the background:
// wait for its end and take its result.
void finishInterruptedConnect(int socket) {
  pollfd p{socket, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) throwLastError();
  }
  const int error = getSocketOption(socket, SO_ERROR);
  if (error != 0) throwSocketError(error);
}

net::InetAddress socketAddress(int socket, bool peer) {
  net::InetAddress address;
  socklen_t length = sizeof(sockaddr_storage);
  const int rc = peer ? ::getpeername(socket, address.sockAddr(), &length)
                      : ::getsockname(socket, address.sockAddr(), &length);
  if (rc != 0) throwLastError();
  address.normalize();
  return address;
}

int getOption(int socket, int level, int option) {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(socket, level, option, &value, &length) != 0) throwLastError();
  return value;
}

void setOption(int socket, int level, int option, int value) {
  if (::setsockopt(socket, level, option, &value, sizeof value) != 0) throwLastError();
}

void zeroScratch(IOState* state) {
  if (state != nullptr) state->status = state->transferred = state->position = 0;
}

// One receive or send, repeated when a signal interrupts it; -1 with the last
// error set on failure.
template <class Call>
std::int64_t transfer(Call call) {
  for (;;) {
    const ssize_t n = call();
    if (n >= 0) return n;
    if (errno != EINTR) break;
  }
  setLastErrorFromErrno(platform::ErrorContext::kSocket);
  return -1;
}

}  // namespace

void throwLastError() { throwSocketError(errno); }

int openSocket(const net::InetAddress& address) {
  const net::InetAddress target(address);  // normalised: the socket takes its family
  int s = ::socket(target.getFamily(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) throwLastError();
  try {
    if (target.getFamily() == AF_INET6) net::applyIPv6Only(s);
    connect(s, target);
  } catch (...) {
    ::close(s);
    throw;
  }
  return s;
}

bool connect(int socket, const net::InetAddress& address) {
  const net::InetAddress target(address);
  if (::connect(socket, target.sockAddr(), target.sockAddrLength()) == 0) return true;
  switch (errno) {
    case EINPROGRESS:
    case EAGAIN:
      return false;
    case EINTR:
      finishInterruptedConnect(socket);
      return true;
    default:
      throwLastError();
  }
}

net::InetAddress getRemoteAddress(int socket) { return socketAddress(socket, true); }

net::InetAddress getLocalAddress(int socket) { return socketAddress(socket, false); }

int getSocketOption(int socket, int option) { return getOption(socket, SOL_SOCKET, option); }

void setSocketOption(int socket, int option, int value) {
  setOption(socket, SOL_SOCKET, option, value);
}

int getTcpOption(int socket, int option) { return getOption(socket, IPPROTO_TCP, option); }

void setTcpOption(int socket, int option, int value) {
  setOption(socket, IPPROTO_TCP, option, value);
}

int availableBytes(int socket) {
  int count = 0;
  if (::ioctl(socket, FIONREAD, &count) != 0) throwLastError();
  return count;
}

void shutdownSocket(int socket) {
  if (::shutdown(socket, SHUT_RDWR) != 0) throwLastError();
}

void configureBlocking(int socket, bool blocking) {
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0) throwLastError();
  const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  if (wanted != flags && ::fcntl(socket, F_SETFL, wanted) != 0) throwLastError();
}

void closeSocket(int& socket) {
  if (socket == -1) return;
  const int s = socket;
  socket = -1;
  // The handle is gone after close even when it reports EINTR.
  if (::close(s) != 0 && errno != EINTR) throwLastError();
}

descriptor socketDescriptor(int socket) noexcept {
  descriptor d;
  d.handle = socket;
  d.readOp = socketRead;
  d.writeOp = socketWrite;
  d.closeOp = socketClose;
  return d;
}

std::int64_t socketRead(descriptor& d, void* buffer, std::size_t length, IOState* state) {
  zeroScratch(state);
  return transfer([&] { return ::recv(static_cast<int>(d.handle), buffer, length, 0); });
}

std::int64_t socketWrite(descriptor& d, void* buffer, std::size_t length, IOState* state) {
  zeroScratch(state);
  return transfer([&] { return ::send(static_cast<int>(d.handle), buffer, length, MSG_NOSIGNAL); });
}

std::int64_t socketClose(descriptor& d, void*, std::size_t, IOState* state) {
  zeroScratch(state);
  if (::close(static_cast<int>(d.handle)) != 0 && errno != EINTR) {
    setLastErrorFromErrno(platform::ErrorContext::kSocket);
    return -1;
  }
  return 0;
}

}  // namespace sys
