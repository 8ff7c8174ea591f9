// connect(2) on a blocking socket, finished when a signal interrupts it: the
// kernel goes on connecting after EINTR, so the outcome is waited for with
// poll and read from SO_ERROR instead of calling connect again (which would
// give EALREADY). Header only: libmvpki and the mail library share it.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace platform {

// 0, or -1 with errno.
inline int connectFinished(int fd, const sockaddr* address, socklen_t length) {
  if (::connect(fd, address, length) == 0) return 0;
  if (errno != EINTR) return -1;
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return -1;
  }
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return -1;
  errno = error;
  return error == 0 ? 0 : -1;
}

}  // namespace platform
