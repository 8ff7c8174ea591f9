#include "agent/core/private_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/base/exceptions.h"
#include "agent/base/path.h"
#include "platform/errors.h"

namespace jx7 {

namespace {

sys::IOException failure(int err, const char* source) {
  return sys::IOException(platform::codeFromErrno(err), err, source);
}

}  // namespace

sys::FdGuard openPrivateDirectory(int parent, const std::string& name, const char* source,
                                  bool create) {
  if (create && ::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    throw failure(errno, source);
  }
  sys::FdGuard dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    if (!create && errno == ENOENT) return dir;
    throw errno == ELOOP || errno == ENOTDIR ? sys::IOException(5, source) : failure(errno, source);
  }
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) throw failure(errno, source);
  if (st.st_uid != ::geteuid()) throw sys::IOException(5, source);
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) throw failure(errno, source);
  return dir;
}

sys::FdGuard openPrivateDirectory(const tstring& directory, const char* source, bool create) {
  const sys::Path path(directory);
  const tstring parentPath = path.getParent().getText();
  if (create) path.getParent().createDirectories(true);
  const sys::FdGuard parent(
      ::open(parentPath.empty() ? "." : parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) {
    if (!create && errno == ENOENT) return sys::FdGuard(-1);
    throw failure(errno, source);
  }
  const tstring name = path.getFileName().getText();
  return openPrivateDirectory(parent.get(), std::string(name.c_str(), name.length()), source,
                              create);
}

}  // namespace jx7
