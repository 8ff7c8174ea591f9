#include "agent/base/server_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "agent/base/socket.h"

namespace net {

ServerSocket::ServerSocket() {
  socket_ = ::socket(stackState().addressFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) sys::throwLastError();
  try {
    applyIPv6Only(socket_);
    sys::setSocketOption(socket_, SO_REUSEADDR, 1);
  } catch (...) {
    ::close(socket_);
    throw;
  }
}

ServerSocket::~ServerSocket() {
  if (socket_ != -1) ::close(socket_);
}

void ServerSocket::bind(const InetAddress& address) {
  localAddress_ = address;  // the copy is normalised
  if (::bind(socket_, localAddress_.sockAddr(), localAddress_.sockAddrLength()) != 0) {
    sys::throwLastError();
  }
  if (::listen(socket_, SOMAXCONN) != 0) sys::throwLastError();
}

int ServerSocket::accept() {
  const int flags = ::fcntl(socket_, F_GETFL);
  if (flags < 0) sys::throwLastError();
  const int inherited = (flags & O_NONBLOCK) != 0 ? SOCK_NONBLOCK : 0;
  for (;;) {
    const int s = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC | inherited);
    if (s >= 0) return s;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    sys::throwLastError();
  }
}

void ServerSocket::close() { sys::closeSocket(socket_); }

}  // namespace net
