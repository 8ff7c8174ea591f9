// sys::FdGuard, which closes a file descriptor when it goes out of scope
// unless it was released. Header-only and free of the rest of the library, so
// that code shared with the plug-ins can use it too.
#pragma once

#include <unistd.h>

namespace sys {

class FdGuard {
 public:
  explicit FdGuard(int fd) noexcept : fd_(fd) {}
  FdGuard(FdGuard&& other) noexcept : fd_(other.release()) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace sys
