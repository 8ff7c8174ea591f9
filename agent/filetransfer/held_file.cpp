#include "agent/filetransfer/held_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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

mode_t newFileMode() {
  mode_t mask = 022;
  if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[128];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      unsigned value = 0;
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        mask = static_cast<mode_t>(value);
        break;
      }
    }
    std::fclose(status);
  }
  return 0666 & ~mask;
}

void giveNewFileMode(int written) {
  if (::fchmod(written, newFileMode()) != 0) {
    throw sys::IOException(platform::codeFromErrno(errno), errno, nullptr);
  }
}

std::string notOwnFile(const struct stat& st) {
  char reason[96];
  const uid_t writer = platform::threadIdentity().uid;
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (!S_ISREG(st.st_mode)) return "no regular file";
  if (st.st_uid != writer) {
    std::snprintf(reason, sizeof reason, "owned by %u, not by %u", static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned>(writer));
    return reason;
  }
  if (st.st_nlink != 1) {
    std::snprintf(reason, sizeof reason, "%lu links", static_cast<unsigned long>(st.st_nlink));
    return reason;
  }
  if ((st.st_mode & 07777) != kPrivateMode) {
    std::snprintf(reason, sizeof reason, "mode %04o", static_cast<unsigned>(st.st_mode & 07777));
    return reason;
  }
  return {};
}

bool mayFree(const sys::WalkedEntry& entry) {
  if (!entry.exists()) return true;
  const struct stat& st = entry.attributes();
  if (S_ISDIR(st.st_mode)) return false;
  if (st.st_uid == platform::threadIdentity().uid) return true;
  struct stat holder;
  return ::fstat(entry.directory.descriptor(), &holder) == 0 && holder.st_uid == st.st_uid;
}

std::int32_t otherTemporaryId() {
  std::uint32_t value = 0;
  if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    value = static_cast<std::uint32_t>(::getpid()) * 2654435761u;
  }
  return static_cast<std::int32_t>(value & 0x7FFFFFFF) | 1;
}

namespace {

constexpr const char* kMadeAttribute = "user.jx7.made";

// Extended attributes are not there at all.
bool noAttributes(int e) { return e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS; }

}  // namespace

void markMade(int fd, std::int32_t id) noexcept {
  const std::string value = std::to_string(id);
  ::fsetxattr(fd, kMadeAttribute, value.data(), value.size(), 0);
}

Made madeFor(int fd, std::int32_t id) {
  // Through the descriptor's /proc entry: an O_PATH descriptor takes no
  // f*xattr call.
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  char value[16];
  const ssize_t n = ::getxattr(path, kMadeAttribute, value, sizeof value);
  if (n < 0) return noAttributes(errno) ? Made::kUnknown : Made::kNotMarked;
  return std::string(value, static_cast<std::size_t>(n)) == std::to_string(id) ? Made::kMarked
                                                                               : Made::kNotMarked;
}

void clearMade(int fd) noexcept { ::fremovexattr(fd, kMadeAttribute); }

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
