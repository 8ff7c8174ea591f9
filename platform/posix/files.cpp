#include "platform/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>

#include "platform/errors.h"

namespace platform {
namespace {

// Closes a descriptor on scope exit, keeping errno.
struct Closer {
  int fd;
  ~Closer() {
    if (fd >= 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
    }
  }
};

bool writeAll(int fd, const char* p, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// "<name>.tmp-<12 random hex digits>", the name cut so that the whole stays a
// valid file name. False when no random bytes could be had.
bool temporaryName(const char* name, char (&out)[NAME_MAX + 1]) noexcept {
  unsigned char random[6];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return false;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::size_t n = std::strlen(name);
  if (n > NAME_MAX - 17) n = NAME_MAX - 17;
  std::memcpy(out, name, n);
  std::memcpy(out + n, ".tmp-", 5);
  n += 5;
  for (unsigned char byte : random) {
    out[n++] = kDigits[byte >> 4];
    out[n++] = kDigits[byte & 15];
  }
  out[n] = '\0';
  return true;
}

// Writes the temporary file `tmp` in `dirFd` with its final mode and owner
// (those of `old`, else the group `group` unless it is -1).
// Returns 0 or a code; the caller removes the file on failure.
int writeTemporary(int dirFd, const char* tmp, int* created, const void* data, std::size_t size,
                   const struct stat* old, gid_t group, mode_t mode, bool flush) noexcept {
  int fd;
  do {
    fd = ::openat(dirFd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return codeFromErrno(errno, ErrorContext::kCreateNew);
  *created = 1;
  Closer closer{fd};
  if (old != nullptr) {
    struct stat mine;
    if (::fstat(fd, &mine) != 0) return codeFromErrno(errno);
    // Owner first: a change of owner clears set-id bits that the mode then sets.
    const uid_t uid = old->st_uid != mine.st_uid ? old->st_uid : static_cast<uid_t>(-1);
    const gid_t gid = old->st_gid != mine.st_gid ? old->st_gid : static_cast<gid_t>(-1);
    if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) &&
        ::fchown(fd, uid, gid) != 0) {
      return codeFromErrno(errno);
    }
  } else if (group != static_cast<gid_t>(-1) && ::fchown(fd, static_cast<uid_t>(-1), group) != 0) {
    return codeFromErrno(errno);
  }
  if (::fchmod(fd, mode) != 0) return codeFromErrno(errno);
  if (!writeAll(fd, static_cast<const char*>(data), size)) return codeFromErrno(errno);
  if (flush && ::fsync(fd) != 0) return codeFromErrno(errno);
  closer.fd = -1;
  if (::close(fd) != 0 && errno != EINTR) return codeFromErrno(errno);
  return ERROR_SUCCESS;
}

}  // namespace

int rewriteFile(const char* path, const void* data, std::size_t size, mode_t newFileMode,
                ExistingMode existing, Durability durability, gid_t newFileGroup) noexcept {
  const bool flush = durability == Durability::kDurable;
  if (path == nullptr || *path == '\0') return ERROR_INVALID_NAME;
  const char* slash = std::strrchr(path, '/');
  const char* name = slash == nullptr ? path : slash + 1;
  if (*name == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
    return ERROR_INVALID_NAME;
  }
  if (std::strlen(name) > NAME_MAX) return ERROR_FILENAME_EXCED_RANGE;
  char dir[PATH_MAX];
  if (slash == nullptr) {
    std::strcpy(dir, ".");
  } else if (slash == path) {
    std::strcpy(dir, "/");
  } else {
    const std::size_t n = static_cast<std::size_t>(slash - path);
    if (n >= sizeof dir) return ERROR_FILENAME_EXCED_RANGE;
    std::memcpy(dir, path, n);
    dir[n] = '\0';
  }

  // A directory that may be written but not read is still usable, unflushed.
  int dirFd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0 && errno == EACCES) dirFd = ::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : codeFromErrno(errno);
  Closer dirCloser{dirFd};

  struct stat old;
  const struct stat* keep = nullptr;
  mode_t mode = newFileMode & 07777;
  if (::fstatat(dirFd, name, &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(old.st_mode)) return ERROR_ACCESS_DENIED;
    if (S_ISREG(old.st_mode)) {
      keep = &old;
      if (existing == ExistingMode::kKeep) mode = old.st_mode & 07777;
    }
  } else if (errno != ENOENT) {
    return codeFromErrno(errno);
  }

  char tmp[NAME_MAX + 1];
  int code = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 8 && code == ERROR_FILE_EXISTS; ++attempt) {
    if (!temporaryName(name, tmp)) return codeFromErrno(errno);
    int created = 0;
    code = writeTemporary(dirFd, tmp, &created, data, size, keep, newFileGroup, mode, flush);
    if (code == ERROR_SUCCESS && ::renameat(dirFd, tmp, dirFd, name) != 0) {
      code = codeFromErrno(errno);
    }
    if (code != ERROR_SUCCESS && created != 0) {
      const int saved = errno;
      ::unlinkat(dirFd, tmp, 0);
      errno = saved;
    }
  }
  if (code != ERROR_SUCCESS) return code;
  // The new name survives a crash of the machine only with its directory.
  // Some file systems cannot flush a directory: the rename stands all the same.
  if (flush) ::fsync(dirFd);
  return ERROR_SUCCESS;
}

namespace {

// The OFD write lock over the whole file; false when another open file
// description holds one.
bool lockLog(int fd, short type = F_WRLCK) noexcept {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool sameFile(int a, int b) noexcept {
  struct stat sa, sb;
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Takes the log's lock; a lock the caller's current descriptor of the same
// file holds passes over.
bool takeLogLock(int fd, int replacing) noexcept {
  if (lockLog(fd)) return true;
  if (errno != EAGAIN && errno != EACCES) return false;
  if (replacing < 0 || !sameFile(fd, replacing)) {
    errno = EBUSY;
    return false;
  }
  lockLog(replacing, F_UNLCK);
  if (lockLog(fd)) return true;
  lockLog(replacing);
  errno = EBUSY;
  return false;
}

// The checks of openLogFile on an opened descriptor: errno of the refusal.
int refusalOf(const struct stat& st) noexcept {
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return ENXIO;
  if (st.st_uid != ::geteuid()) return EPERM;
  if (st.st_nlink != 1) return EMLINK;
  return 0;
}

}  // namespace

int openLogFile(const char* path, LogFileOpen how, mode_t mode, int replacing) noexcept {
  if (path == nullptr || *path == '\0') {
    errno = ENOENT;
    return -1;
  }
  const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK |
                    (how == LogFileOpen::kAppend ? O_APPEND : 0);
  // A name that comes and goes meanwhile is looked at again, a few times.
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct stat st;
    if (::lstat(path, &st) != 0) {
      if (errno != ENOENT) return -1;
      const int fd = ::open(path, flags | O_CREAT | O_EXCL, mode & 07777);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return -1;
      }
      Closer closer{fd};
      // Exactly the mode asked for, whatever the umask.
      if (::fchmod(fd, mode & 07777) != 0 || !takeLogLock(fd, replacing)) return -1;
      closer.fd = -1;
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    // Refused before it is opened: a device sees no open.
    if (S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      return -1;
    }
    if (const int refusal = refusalOf(st); refusal == EISDIR || refusal == ENXIO) {
      errno = refusal;
      return -1;
    }
    const int fd = ::open(path, flags);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return -1;
    }
    Closer closer{fd};
    if (::fstat(fd, &st) != 0) return -1;
    if (const int refusal = refusalOf(st); refusal != 0) {
      errno = refusal;
      return -1;
    }
    if (!takeLogLock(fd, replacing)) return -1;
    if (how == LogFileOpen::kFresh && st.st_size != 0 && ::ftruncate(fd, 0) != 0) return -1;
    closer.fd = -1;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
  errno = EBUSY;
  return -1;
}

const char* logFileRefusal(int error) noexcept {
  switch (error) {
    case ELOOP:
      return "it is a symbolic link";
    case ENXIO:
      return "it is not a regular file";
    case EPERM:
      return "it belongs to another user";
    case EMLINK:
      return "it has other names (hard links)";
    case EBUSY:
      return "another program writes it";
    default:
      return nullptr;
  }
}

bool logFileInUse(const char* path) noexcept {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  Closer closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

bool directoryOpenToOthers(const char* directory) noexcept {
  struct stat st;
  if (directory == nullptr || ::stat(*directory == '\0' ? "." : directory, &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return false;
  }
  const uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0) return true;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return false;
  return (st.st_mode & S_ISVTX) == 0;
}

int changeMode(const char* path, mode_t mode, Links links) {
  const int flags = links == Links::kNoFollow ? AT_SYMLINK_NOFOLLOW : 0;
  if (::fchmodat(AT_FDCWD, path, mode, flags) == 0) return ERROR_SUCCESS;
  return codeFromErrnoForPath(errno, path);
}

int changeOwner(const char* path, uid_t uid, gid_t gid, Links links) {
  const int flags = links == Links::kNoFollow ? AT_SYMLINK_NOFOLLOW : 0;
  if (::fchownat(AT_FDCWD, path, uid, gid, flags) == 0) return ERROR_SUCCESS;
  return codeFromErrnoForPath(errno, path);
}

off_t dataFrom(int fd, off_t from) noexcept {
  const off_t data = ::lseek(fd, from, SEEK_DATA);
  if (data >= from) return data;
  if (data < 0 && errno == ENXIO) {
    // Nothing but a hole up to the end, or no more file.
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > from) return st.st_size;
  }
  return from;
}

off_t dataEnd(int fd, off_t from) noexcept {
  const off_t hole = ::lseek(fd, from, SEEK_HOLE);
  if (hole >= from) return hole;
  if (hole < 0 && errno == ENXIO) return from;
  return std::numeric_limits<off_t>::max();
}

}  // namespace platform
