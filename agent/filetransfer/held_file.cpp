#include "agent/filetransfer/held_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "agent/base/exceptions.h"
#include "platform/errors.h"
#include "platform/thread_identity.h"

namespace ft {

sys::WalkedEntry entryIn(const sys::WalkedDirectory& directory, const std::string& name,
                         sys::LinkRule rule) {
  return sys::openEntryBelow(directory, name, rule);
}

sys::WalkedDirectory directoryOf(const sys::WalkedEntry& entry) {
  if (!entry.exists() || !S_ISDIR(entry.attributes().st_mode)) {
    throw sys::IOException(platform::ERROR_DIRECTORY, ENOTDIR, nullptr);
  }
  const int fd = ::fcntl(entry.descriptor(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw sys::IOException(platform::codeFromErrno(errno), errno, nullptr);
  return sys::WalkedDirectory(fd, entry.directory.confinedTo());
}

bool replacedFile(const sys::WalkedEntry& target, struct stat& st) {
  if (!target.exists() || !S_ISREG(target.attributes().st_mode)) return false;
  int rc;
  if (platform::threadIdentitySwitched()) {
    // The user's own rights decide what he may replace.
    rc = ::fstat(target.descriptor(), &st);
  } else {
    // Refused as a write to it would be (a second name where others write),
    // then described; what is replaced is not read.
    target.checkOpen(O_WRONLY);
    rc = ::fstat(target.descriptor(), &st);
  }
  if (rc != 0) throw sys::IOException(platform::codeFromErrno(errno), errno, nullptr);
  return S_ISREG(st.st_mode);
}

void takeOver(int written, const struct stat& st) {
  if (::fchmod(written, st.st_mode & 07777) != 0) {
    throw sys::IOException(platform::codeFromErrno(errno), errno, nullptr);
  }
  // Only root gives a file away; anyone else keeps his own.
  if (::fchown(written, st.st_uid, st.st_gid) != 0 && errno != EPERM) {
    throw sys::IOException(platform::codeFromErrno(errno), errno, nullptr);
  }
}

void removeWritten(const sys::WalkedDirectory& directory, const std::string& name, int written) {
  struct stat st;
  if (::fstat(written, &st) != 0) {
    throw sys::IOException(platform::codeFromErrno(errno), errno, nullptr);
  }
  const int held = ::fcntl(directory.descriptor(), F_DUPFD_CLOEXEC, 0);
  if (held < 0) throw sys::IOException(platform::codeFromErrno(errno), errno, nullptr);
  const int file = ::fcntl(written, F_DUPFD_CLOEXEC, 0);
  if (file < 0) {
    const int e = errno;
    ::close(held);
    throw sys::IOException(platform::codeFromErrno(e), e, nullptr);
  }
  // The file written, as a walk would have checked it: removeEntry takes the
  // name only while it still holds that inode.
  sys::removeEntry(
      sys::WalkedEntry(sys::WalkedDirectory(held, directory.confinedTo()), name, file, st));
}

}  // namespace ft
