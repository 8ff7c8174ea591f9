#include "agent/filetransfer/store_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/base/fd_guard.h"
#include "agent/base/file.h"
#include "agent/base/path.h"
#include "agent/base/path_walk.h"
#include "agent/core/state_directory.h"
#include "agent/filetransfer/held_file.h"
#include "platform/errors.h"

namespace ft {

std::size_t readAt(sys::descriptor& file, std::int64_t offset, void* buffer, std::size_t length) {
  sys::IOState state = file.state;
  state.position = static_cast<std::uint64_t>(offset);
  std::size_t done = 0;
  while (done < length) {
    const std::int64_t n =
        file.readOp(file, static_cast<char*>(buffer) + done, length - done, &state);
    if (n < 0) sys::throwIOError();
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void writeAt(sys::descriptor& file, std::int64_t offset, const void* bytes, std::size_t length) {
  sys::IOState state = file.state;
  state.position = static_cast<std::uint64_t>(offset);
  if (length == 0) return;
  const std::int64_t n = file.writeOp(file, const_cast<void*>(bytes), length, &state);
  if (n < 0 || static_cast<std::size_t>(n) != length) sys::throwIOError();
}

namespace {

constexpr char kSharedDirectory[] = "in a directory others may write";

// Whether someone besides the agent may write the directory held: its owner
// is another, or its mode lets a group or everyone write (root's sticky
// /tmp as a temporary directory).
bool othersWrite(const sys::WalkedDirectory& directory) {
  struct stat st;
  return ::fstat(directory.descriptor(), &st) != 0 || st.st_uid != ::geteuid() ||
         (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The entry a store's path names: in the held state directory when it is
// one of its files, else reached by the one path walk.
sys::WalkedEntry storeEntry(const tstring& path) {
  const std::string_view text(path.c_str(), path.length());
  if (std::optional<jx7::StateEntry> state = jx7::openStateEntry(text)) {
    const sys::WalkedDirectory held(state->directory.release());
    return sys::openEntryBelow(held, state->name, sys::LinkRule::kNone);
  }
  return sys::openNamedEntry(text, sys::LinkRule::kNone);
}

}  // namespace

bool storeFileExists(const tstring& path) {
  const std::string_view text(path.c_str(), path.length());
  struct stat st;
  if (std::optional<jx7::StateEntry> state = jx7::openStateEntry(text)) {
    return ::fstatat(state->directory.get(), state->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }
  return ::lstat(path.c_str(), &st) == 0;
}

void removeStoreFile(const tstring& path) {
  const std::string_view text(path.c_str(), path.length());
  if (std::optional<jx7::StateEntry> state = jx7::openStateEntry(text)) {
    struct stat st;
    if (::fstatat(state->directory.get(), state->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return;  // not there
    }
    const sys::WalkedDirectory held(state->directory.release());
    sys::removeEntry(sys::openEntryBelow(held, state->name, sys::LinkRule::kNone));
    return;
  }
  const sys::Path named(path);
  if (named.exists()) named.remove();
}

sys::descriptor openStoreFile(const tstring& path, int flags, bool* earlier) {
  if (earlier != nullptr) *earlier = false;
  const sys::WalkedEntry entry = storeEntry(path);
  // The agent's state lives only where it alone writes (its state
  // directory, agent/core/state_directory.h): where others may write, a
  // name may be anyone's plant, or another of the agent's private files
  // renamed there by the directory's owner. Nothing is made or written
  // there, and what lies there is left as it is.
  if ((flags & sys::OPEN_WRITE) != 0 && othersWrite(entry.directory)) {
    throw sys::IOException(platform::ERROR_ACCESS_DENIED, EACCES, kSharedDirectory);
  }
  sys::descriptor file = sys::openFile(entry, flags, kPrivateMode);
  if ((flags & sys::OPEN_WRITE) == 0 || (flags & sys::OPEN_CREATE_NEW) != 0) return file;
  const int fd = static_cast<int>(file.handle);
  // Continued only when this agent made it: checked on the file opened.
  struct stat st;
  std::string why = ::fstat(fd, &st) == 0 ? notOwnFile(st) : "fstat";
  if (why.empty()) return file;
  // A store an earlier release made (0666 less the umask) is this agent's
  // all the same when nobody else could write it or its directory: its
  // owner and single link show it. Its mode stays until the caller has
  // read it its own (makeStorePrivate): a store refused for its content
  // is left as it was found.
  const mode_t mode = st.st_mode & 07777;
  if (earlier != nullptr && mode != kPrivateMode && (mode & ~static_cast<mode_t>(0644)) == 0 &&
      (mode & 0600) == 0600) {
    struct stat asMade = st;
    asMade.st_mode = (st.st_mode & ~static_cast<mode_t>(07777)) | kPrivateMode;
    if (notOwnFile(asMade).empty()) {
      *earlier = true;
      return file;
    }
  }
  file.close();
  why.resize(std::min<std::size_t>(why.size(), sys::IOException::kSourceSize - 1));
  throw sys::IOException(platform::ERROR_ACCESS_DENIED, EACCES, why.c_str());
}

void keepAtItsName(const tstring& path, const sys::descriptor& file) {
  if (file.isClosed()) return;
  const std::string_view text(path.c_str(), path.length());
  // The state directory as it is now, checked: made again when it is gone.
  std::optional<jx7::StateEntry> state = jx7::openStateEntry(text);
  if (!state) return;
  const int directory = state->directory.get();
  const int held = static_cast<int>(file.handle);
  struct stat mine, named;
  if (::fstat(held, &mine) != 0) {
    throw sys::IOException(platform::codeFromErrno(errno), errno, "fstat");
  }
  if (::fstatat(directory, state->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      named.st_dev == mine.st_dev && named.st_ino == mine.st_ino && mine.st_nlink > 0) {
    return;
  }
  // Whole under a name of its own, then put in place: a reader finds the
  // copy complete or the one before.
  const std::string fresh = state->name + ".new";
  ::unlinkat(directory, fresh.c_str(), 0);
  const sys::FdGuard out(::openat(directory, fresh.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                  kPrivateMode));
  if (out.get() < 0) throw sys::IOException(platform::codeFromErrno(errno), errno, "copy");
  std::vector<char> buffer(1 << 16);
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(held, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n > 0 && ::write(out.get(), buffer.data(), static_cast<std::size_t>(n)) != n)) {
      const int e = errno;
      ::unlinkat(directory, fresh.c_str(), 0);
      throw sys::IOException(platform::codeFromErrno(e), e, "copy");
    }
    if (n == 0) break;
    at += n;
  }
  if (::fdatasync(out.get()) != 0 ||
      ::renameat(directory, fresh.c_str(), directory, state->name.c_str()) != 0) {
    const int e = errno;
    ::unlinkat(directory, fresh.c_str(), 0);
    throw sys::IOException(platform::codeFromErrno(e), e, "copy");
  }
}

void makeStorePrivate(const sys::descriptor& file) {
  if (::fchmod(static_cast<int>(file.handle), kPrivateMode) != 0) {
    const int e = errno;
    throw sys::IOException(platform::codeFromErrno(e), e, "fchmod");
  }
}

}  // namespace ft
