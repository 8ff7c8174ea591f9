#include "agent/core/private_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/base/exceptions.h"
#include "agent/base/path.h"
#include "platform/errors.h"

namespace jx7 {

sys::FdGuard openPrivateDirectory(const tstring& directory, const char* source, bool create) {
  auto fail = [source](int err) {
    return sys::IOException(platform::codeFromErrno(err), err, source);
  };
  if (create && ::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    sys::Path(directory).getParent().createDirectories(true);
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) throw fail(errno);
  }
  sys::FdGuard dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    if (!create && errno == ENOENT) return dir;
    throw errno == ELOOP || errno == ENOTDIR ? sys::IOException(5, source) : fail(errno);
  }
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) throw fail(errno);
  if (st.st_uid != ::geteuid()) throw sys::IOException(5, source);
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) throw fail(errno);
  return dir;
}

}  // namespace jx7
