#include "agent/base/file_store.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "agent/base/exceptions.h"
#include "agent/base/file.h"
#include "agent/base/path.h"

namespace sys {

FileStore::FileStore(const Path& path) : type_("Unix") {
  checkLocalPath(path.c_str());
  name_ = (path.empty() ? Path(".") : path).toAbsolutePath().getText();
  refresh();
}

FileStore FileStore::of(const tstring& path) {
  const Path p(path);
  struct stat st;
  if (!isForeignPath(p.c_str()) && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return FileStore(p);
  }
  return FileStore(p.getParent());
}

void FileStore::refresh() {
  checkLocalPath(name_.c_str());
  Path at = Path::native(name_.c_str(), name_.length());
  struct statvfs vfs;
  while (::statvfs(at.c_str(), &vfs) != 0) {
    const int e = errno;
    if ((e != ENOENT && e != ENOTDIR) || at.getText().equals("/")) {
      throw IOException(platform::codeFromErrno(e), e, nullptr);
    }
    at = at.getParent();  // absolute: ends at "/"
  }
  const std::uint64_t unit = vfs.f_frsize;
  usable_ = vfs.f_bavail * unit;
  total_ = vfs.f_blocks * unit;
  free_ = vfs.f_bfree * unit;
}

}  // namespace sys
