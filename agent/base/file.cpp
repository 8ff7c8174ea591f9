#include "agent/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "agent/base/exceptions.h"
#include "agent/base/file_internal.h"
#include "agent/base/path.h"
#include "agent/base/path_walk.h"

namespace sys {
namespace {

// Windows creation dispositions, as the open flags select them.
enum Disposition {
  kCreateNew = 1,
  kCreateAlways = 2,
  kOpenExisting = 3,
  kOpenAlways = 4,
  kTruncateExisting = 5,
};

int dispositionOf(int flags) {
  int d = 0;
  if ((flags & OPEN_WRITE) != 0) {
    d = ((flags & OPEN_CREATE_NEW) != 0 ? 1 : 0) + ((flags & OPEN_CREATE_ALWAYS) != 0 ? 2 : 0);
    if ((flags & OPEN_TRUNCATE) != 0) d |= kTruncateExisting;
  }
  if ((d & 3) == 0) d |= kOpenExisting;
  if ((flags & OPEN_APPEND) != 0) d = kOpenAlways;
  return d;  // 7 (truncate with create-always) is no valid disposition
}

int openRetrying(const char* path, int oflags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, oflags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Sets the last error of a failed file operation: a would-block result of a
// non-blocking pipe is the pending result of an overlapped read or write.
void setFileError() noexcept {
  if (errno == EAGAIN) {
    setLastError(platform::ERROR_IO_PENDING, EAGAIN);
  } else {
    setLastErrorFromErrno();
  }
}

}  // namespace

void checkLocalPath(const char* path) {
  if (isForeignPath(path)) throw IOException(platform::ERROR_PATH_NOT_FOUND);
}

bool isForeignPath(const char* p) noexcept {
  if (p == nullptr || p[0] == '\0') return false;
  auto isSeparator = [](char c) { return c == '/' || c == '\\'; };
  const bool letter = (p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z');
  // Also a drive-relative path ("C:x.txt": relative to that drive's directory).
  if (letter && p[1] == ':') return true;
  return isSeparator(p[0]) && isSeparator(p[1]) && p[2] != '\0' && !isSeparator(p[2]);
}

[[noreturn]] void throwPathError(int sysErrno, const char* path, platform::ErrorContext ctx) {
  throw IOException(platform::codeFromErrnoForPath(sysErrno, path, ctx), sysErrno, nullptr);
}

const char* OpenTarget::name() const noexcept {
  return entry != nullptr ? entry->name.c_str() : path;
}

namespace {

// The open itself of a walked entry: the checked inode reopened, or the name
// made anew in the held directory, never a name looked up again.
int openWalked(const WalkedEntry& entry, int disposition, int oflags, mode_t createMode,
               bool& created) {
  created = false;
  switch (disposition) {
    case kCreateNew:
      if (entry.exists()) throw IOException(platform::ERROR_FILE_EXISTS, EEXIST, nullptr);
      break;
    case kOpenExisting:
    case kTruncateExisting:
      return entry.reopen(oflags);
    default:
      if (entry.exists()) return entry.reopen(oflags);
      break;
  }
  int fd;
  do {
    fd = ::openat(entry.directory.descriptor(), entry.name.c_str(),
                  oflags | O_CREAT | O_EXCL | O_NOFOLLOW, createMode);
  } while (fd < 0 && errno == EINTR);
  // EEXIST: the name was made by someone else since the walk; it is not ours.
  if (fd < 0) throwPathError(errno, entry.name.c_str(), platform::ErrorContext::kCreateNew);
  created = true;
  return fd;
}

}  // namespace

OpenedFile openFileHandle(const OpenTarget& target, int flags, mode_t createMode) {
  const char* path = target.name();
  if (target.entry == nullptr) checkLocalPath(path);
  const int disposition = dispositionOf(flags);
  if (disposition > kTruncateExisting) throw IOException(platform::ERROR_INVALID_PARAMETER);

  const bool write = (flags & (OPEN_WRITE | OPEN_APPEND)) != 0;
  const bool read = (flags & OPEN_READ) != 0;
  const bool regularOnly = (flags & OPEN_REGULAR_NONBLOCKING) != 0;
  int oflags = (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY) | O_CLOEXEC | O_NOCTTY;
  if ((flags & (OPEN_WRITE_THROUGH | OPEN_WRITE_THROUGH2)) != 0) oflags |= O_DSYNC;
  if ((flags & OPEN_NO_FOLLOW) != 0) oflags |= O_NOFOLLOW;
  if ((flags & OPEN_APPEND) != 0) oflags |= O_APPEND;
  if (regularOnly && target.entry == nullptr) {
    // Refuse what is no regular file before opening it; O_NONBLOCK keeps an
    // open that races with a swap of the name from waiting.
    struct stat before;
    const int rc = (flags & OPEN_NO_FOLLOW) != 0 ? ::lstat(path, &before) : ::stat(path, &before);
    if (rc == 0 && !S_ISREG(before.st_mode) && !S_ISLNK(before.st_mode)) {
      // A directory reads as one ("EISDIR"), not as a refused right.
      throw IOException(platform::ERROR_ACCESS_DENIED, S_ISDIR(before.st_mode) ? EISDIR : 0,
                        nullptr);
    }
    oflags |= O_NONBLOCK;
  }

  OpenedFile opened;
  auto fail = [&](platform::ErrorContext ctx) {
    // ENXIO: a FIFO without a reader, opened for writing without waiting.
    if (regularOnly && errno == ENXIO) throw IOException(platform::ERROR_ACCESS_DENIED);
    throwPathError(errno, path, ctx);
  };
  if (target.entry != nullptr) {
    // A walked entry is reopened only as the regular file it was checked to be.
    opened.fd = openWalked(*target.entry, disposition, oflags, createMode, opened.created);
  } else {
    switch (disposition) {
      case kCreateNew:
        opened.fd = openRetrying(path, oflags | O_CREAT | O_EXCL, createMode);
        if (opened.fd < 0) fail(platform::ErrorContext::kCreateNew);
        opened.created = true;
        break;
      case kOpenExisting:
      case kTruncateExisting:
        opened.fd = openRetrying(path, oflags, 0);
        if (opened.fd < 0) fail(platform::ErrorContext::kGeneric);
        break;
      default:
        // Open or create. Creating with O_EXCL tells a new file from an existing
        // one, whose read-only bit must be checked before it is truncated. The
        // creation comes first: most files so opened (reports, job files) are new.
        for (;;) {
          opened.fd = openRetrying(path, oflags | O_CREAT | O_EXCL, createMode);
          if (opened.fd >= 0) {
            opened.created = true;
            break;
          }
          if (errno != EEXIST) fail(platform::ErrorContext::kGeneric);
          opened.fd = openRetrying(path, oflags, 0);
          if (opened.fd >= 0) break;
          if (errno != ENOENT) fail(platform::ErrorContext::kGeneric);
        }
        break;
    }
  }

  FdGuard guard(opened.fd);
  struct stat st;
  if (opened.created && !regularOnly) {
    // Made just now by this call: an empty regular file.
    st = {};
    st.st_mode = S_IFREG;
  } else if (::fstat(opened.fd, &st) != 0) {
    fail(platform::ErrorContext::kGeneric);
  }
  // A directory is no file, and a read-only file is not written, not even by root.
  if (S_ISDIR(st.st_mode) || (regularOnly && !S_ISREG(st.st_mode)) ||
      (write && !opened.created && (st.st_mode & S_IWUSR) == 0)) {
    throw IOException(platform::ERROR_ACCESS_DENIED, S_ISDIR(st.st_mode) ? EISDIR : 0, nullptr);
  }
  if ((oflags & O_NONBLOCK) != 0 &&
      ::fcntl(opened.fd, F_SETFL, ::fcntl(opened.fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    fail(platform::ErrorContext::kGeneric);
  }
  const bool truncate = disposition == kTruncateExisting || disposition == kCreateAlways;
  if (truncate && !opened.created && S_ISREG(st.st_mode)) {
    if (st.st_size != 0 && ::ftruncate(opened.fd, 0) != 0) fail(platform::ErrorContext::kGeneric);
    st.st_size = 0;
    opened.replaced = disposition == kCreateAlways;
  }
  if ((flags & OPEN_DELETE_ON_CLOSE) != 0) {
    const int rc = target.entry == nullptr
                       ? ::unlink(path)
                       : ::unlinkat(target.entry->directory.descriptor(), path, 0);
    if (rc != 0) fail(platform::ErrorContext::kGeneric);
  }
  if (read && !write) ::posix_fadvise(opened.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  opened.size = st.st_size;
  guard.release();
  return opened;
}

descriptor makeFileDescriptor(const OpenedFile& opened, int flags) {
  descriptor d = fileDescriptor(opened.fd);
  if ((flags & OPEN_APPEND) != 0) {
    d.state.mode = kAppendMode;
    d.state.position = static_cast<std::uint64_t>(opened.size);
  }
  return d;
}

namespace {

descriptor openWithMode(const OpenTarget& target, int flags, mode_t createMode) {
  createMode &= 07777;
  const OpenedFile opened = openFileHandle(target, flags, createMode);
  FdGuard guard(opened.fd);
  if (opened.created && ::fchmod(opened.fd, createMode) != 0) throwPathError(errno, target.name());
  guard.release();
  return makeFileDescriptor(opened, flags);
}

}  // namespace

descriptor openFile(const tstring& path, int flags) {
  return makeFileDescriptor(openFileHandle(path.c_str(), flags, 0666), flags);
}

descriptor openFile(const tstring& path, int flags, mode_t createMode) {
  return openWithMode(path.c_str(), flags, createMode);
}

descriptor openFile(const WalkedEntry& entry, int flags) {
  return makeFileDescriptor(openFileHandle(OpenTarget(entry), flags, 0666), flags);
}

descriptor openFile(const WalkedEntry& entry, int flags, mode_t createMode) {
  return openWithMode(OpenTarget(entry), flags, createMode);
}

descriptor fileDescriptor(int fd) noexcept {
  descriptor d;
  d.handle = fd;
  d.readOp = fileRead;
  d.writeOp = fileWrite;
  d.closeOp = fileClose;
  return d;
}

std::int64_t fileRead(descriptor& d, void* buffer, std::size_t count, IOState* state) {
  if (state == nullptr) state = &d.state;
  const int fd = static_cast<int>(d.handle);
  for (;;) {
    const ssize_t n = (state->mode & kStreamMode) != 0
                          ? ::read(fd, buffer, count)
                          : ::pread(fd, buffer, count, static_cast<off_t>(state->position));
    if (n >= 0) {
      state->position += static_cast<std::uint64_t>(n);
      return n;
    }
    if (errno == EINTR) continue;
    if (errno == ESPIPE && (state->mode & kStreamMode) == 0) {
      state->mode |= kStreamMode;  // a pipe or a terminal: no positions
      continue;
    }
    setFileError();
    return -1;
  }
}

// Writes everything, like a synchronous WriteFile; a non-blocking pipe that
// fills up after some bytes reports those.
std::int64_t fileWrite(descriptor& d, void* buffer, std::size_t count, IOState* state) {
  if (state == nullptr) state = &d.state;
  const int fd = static_cast<int>(d.handle);
  const char* p = static_cast<const char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    const bool sequential = (state->mode & (kAppendMode | kStreamMode)) != 0;
    const ssize_t n = sequential ? ::write(fd, p + done, count - done)
                                 : ::pwrite(fd, p + done, count - done,
                                            static_cast<off_t>(state->position + done));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ESPIPE && (state->mode & kStreamMode) == 0) {
      state->mode |= kStreamMode;
      continue;
    }
    if (n < 0 && errno == EAGAIN && done > 0) break;
    if (n == 0) errno = ENOSPC;
    setFileError();
    return -1;
  }
  if ((state->mode & kAppendMode) != 0) {
    // Other writers may have appended too: the position is where ours ended.
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    state->position = end >= 0 ? static_cast<std::uint64_t>(end) : state->position + done;
  } else {
    state->position += done;
  }
  return static_cast<std::int64_t>(done);
}

std::int64_t fileClose(descriptor& d, void*, std::size_t, IOState* state) {
  if (state != nullptr) *state = IOState();
  if (d.isClosed()) return 0;
  const int fd = static_cast<int>(d.handle);
  d.handle = descriptor::kClosed;
  // Linux frees the descriptor even when close reports EINTR: never retry.
  if (::close(fd) != 0 && errno != EINTR) {
    setLastErrorFromErrno();
    return -1;
  }
  return 0;
}

tstring fullPathName(const tstring& path) {
  if (path.empty()) throw IOException(platform::ERROR_INVALID_NAME);
  if (path.c_str()[0] == '/') return fullPathName(path, tstring("/"));
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    const int e = errno;
    throw IOException(platform::codeFromErrno(e), e, nullptr);
  }
  return fullPathName(path, tstring(cwd));
}

tstring fullPathName(const tstring& path, const tstring& base) {
  if (path.empty()) throw IOException(platform::ERROR_INVALID_NAME);
  std::string full;
  if (path.c_str()[0] != '/') {
    full.assign(base.c_str(), base.length());
    full += '/';
  }
  full.append(path.c_str(), path.length());

  // Resolve "." and ".." and repeated separators by the text alone, as the
  // system's full-path function does: no symbolic link is followed.
  std::string out;
  std::size_t i = 0;
  while (i < full.size()) {
    while (i < full.size() && full[i] == '/') ++i;
    std::size_t end = full.find('/', i);
    if (end == std::string::npos) end = full.size();
    const std::string_view part(full.data() + i, end - i);
    if (part == "..") {
      const std::size_t slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
    } else if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    i = end;
  }
  if (out.empty()) out.assign(1, '/');  // not = "/": a false -Wrestrict of g++ 12
  return tstring(out.c_str(), out.size());
}

tstring resolvePath(const tstring& path, const tstring& base) {
  if (path.empty() || base.empty()) return path;
  tstring text = path;
  toSlashes(text);
  tstring full = fullPathName(text, base);
  if (text.c_str()[text.length() - 1] == '/' && full.c_str()[full.length() - 1] != '/') {
    full.append('/');
  }
  return full;
}

File::File(const tstring& name) {
  try {
    absolutePath_ = fullPathName(name);
  } catch (const IOException&) {
    absolutePath_ = name;
  }
  const std::int64_t slash = absolutePath_.rfind('/');
  name_ = slash < 0 ? absolutePath_ : absolutePath_.substring(static_cast<std::size_t>(slash) + 1);
}

tstring File::getAbsolutePath() const {
  try {
    return fullPathName(absolutePath_);
  } catch (const IOException&) {
    return tstring();
  }
}

std::int64_t File::length() const {
  struct stat st;
  if (::stat(absolutePath_.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
  return st.st_size;
}

}  // namespace sys
