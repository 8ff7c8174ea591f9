#include "pki/base/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The open descriptor of a new file beside `path`, whose name goes into
// `temporary`; -1 when it cannot be made.
int openBeside(const std::string& path, std::string& temporary) {
  temporary = path + ".XXXXXX";
  return ::mkostemp(temporary.data(), O_CLOEXEC);
}

}  // namespace

namespace zrpki {

std::string temporaryBeside(const std::string& path) {
  std::string temporary;
  const int fd = openBeside(path, temporary);
  if (fd < 0) return std::string();
  ::close(fd);
  return temporary;
}

int writePrivateFile(const char* path, const void* data, size_t length) {
  std::string temporary;
  const int fd = openBeside(path, temporary);
  if (fd < 0) return -1;
  const auto* bytes = static_cast<const char*>(data);
  bool ok = true;
  while (ok && length > 0) {
    const ssize_t written = ::write(fd, bytes, length);
    if (written < 0 && errno == EINTR) continue;
    ok = written > 0;
    if (ok) {
      bytes += written;
      length -= static_cast<size_t>(written);
    }
  }
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temporary.c_str(), path) == 0) return 0;
  ::unlink(temporary.c_str());
  return -2;
}

}  // namespace zrpki
