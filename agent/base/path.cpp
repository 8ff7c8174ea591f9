#include "agent/base/path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/base/exceptions.h"
#include "agent/base/file.h"
#include "agent/base/file_internal.h"
#include "agent/base/path_walk.h"

namespace sys {
namespace {

constexpr std::size_t kNoStar = static_cast<std::size_t>(-1);

char foldMaskChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

[[noreturn]] void throwPathErrno(int sysErrno, platform::ErrorContext ctx = {}) {
  throw IOException(platform::codeFromErrno(sysErrno, ctx), sysErrno, nullptr);
}

// A rename failed with `sysErrno`: a missing name is the source's when the
// source is gone, else the target's (its directory is missing).
[[noreturn]] void throwRenameError(int sysErrno, const char* source, const char* target,
                                   platform::ErrorContext ctx) {
  struct stat st;
  const bool sourceGone = sysErrno == ENOENT && ::lstat(source, &st) != 0;
  throwPathError(sysErrno, sourceGone ? source : target, ctx);
}

// A missing directory to list is "path not found", as a search in it would be.
[[noreturn]] void throwOpenDirectoryError(int sysErrno) {
  if (sysErrno == ENOENT) throw IOException(platform::ERROR_PATH_NOT_FOUND, sysErrno, nullptr);
  throwPathErrno(sysErrno, platform::ErrorContext::kOpenDirectory);
}

bool isReadOnlyFile(const struct stat& st) {
  return !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0;
}

class DirGuard {
 public:
  explicit DirGuard(DIR* dir) noexcept : dir_(dir) {}
  ~DirGuard() { ::closedir(dir_); }
  DirGuard(const DirGuard&) = delete;
  DirGuard& operator=(const DirGuard&) = delete;
  DIR* get() const noexcept { return dir_; }

 private:
  DIR* dir_;
};

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Deletes everything inside the open directory `dirFd`, depth first. Entries
// are opened relative to their directory and never through a symbolic link,
// so a link that replaces a directory meanwhile cannot lead out of the tree.
void removeContents(int dirFd) {
  const int listFd = ::dup(dirFd);
  if (listFd < 0) throwPathErrno(errno);
  DIR* raw = ::fdopendir(listFd);
  if (raw == nullptr) {
    const int e = errno;
    ::close(listFd);
    throwPathErrno(e);
  }
  DirGuard dir(raw);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) throwPathErrno(errno);
      return;
    }
    const char* name = entry->d_name;
    if (isDotOrDotDot(name)) continue;
    struct stat st;
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      throwPathErrno(errno);
    }
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) throwPathErrno(errno);
      FdGuard subGuard(sub);
      removeContents(sub);
      if (::unlinkat(dirFd, name, AT_REMOVEDIR) != 0) throwPathErrno(errno);
    } else {
      if (isReadOnlyFile(st)) throw IOException(platform::ERROR_ACCESS_DENIED);
      if (::unlinkat(dirFd, name, 0) != 0 && errno != ENOENT) throwPathErrno(errno);
    }
  }
}

}  // namespace

bool matchesMask(const char* name, std::size_t nameLength, const char* mask, std::size_t maskLength,
                 bool foldCase) noexcept {
  if (maskLength == 0) return true;
  std::size_t n = 0;
  std::size_t m = 0;
  std::size_t starMask = kNoStar;  // mask position after the last '*'
  std::size_t starName = 0;        // name position that star run ends at
  while (n < nameLength) {
    if (m < maskLength && mask[m] == '*') {
      starMask = ++m;
      starName = n;
    } else if (m < maskLength && (mask[m] == '?' || mask[m] == name[n] ||
                                  (foldCase && foldMaskChar(mask[m]) == foldMaskChar(name[n])))) {
      ++m;
      ++n;
    } else if (starMask != kNoStar) {
      m = starMask;  // let the last '*' take one more character
      n = ++starName;
    } else {
      return false;
    }
  }
  while (m < maskLength && mask[m] == '*') ++m;
  return m == maskLength;
}

tstring& toSlashes(tstring& text) {
  if (text.find('\\') < 0) return text;
  char* p = &text[0];
  for (std::size_t i = 0; i < text.length(); ++i) {
    if (p[i] == '\\') p[i] = '/';
  }
  return text;
}

Path Path::native(const char* text, std::size_t length) {
  Path p;
  p.setText(text, length, false);
  return p;
}

Path& Path::assign(const char* text, std::size_t length) {
  setText(text, length, true);
  return *this;
}

void Path::setText(const char* text, std::size_t length, bool fromConfig) {
  namePos_ = -1;
  if (text == nullptr) {
    text_ = ".";
    return;
  }
  if (length == kToNul) length = std::strlen(text);
  if (length == 0) return;  // an empty text leaves the path as it was

  tstring t(text, length);
  if (fromConfig) toSlashes(t);
  std::size_t end = length;
  while (end > 1 && t.c_str()[end - 1] == '/') --end;
  text_ = end == length ? t : t.substring(0, end);
}

Path Path::getFileName() const {
  if (namePos_ >= 0) {
    Path p = native(text_.c_str() + namePos_, text_.length() - static_cast<std::size_t>(namePos_));
    p.namePos_ = 0;
    return p;
  }
  const std::int64_t slash = text_.rfind('/');
  if (slash < 0 || text_.length() == 1) return native(text_.c_str(), text_.length());
  return native(text_.c_str() + slash + 1, text_.length() - static_cast<std::size_t>(slash) - 1);
}

Path Path::getParent() const {
  if (text_.equals("/")) return Path::native(".");
  if (text_.length() < 2) return Path();
  const std::int64_t slash = text_.rfind('/');
  if (slash < 0) return Path::native(".");
  // The root stays with its child: the parent of "/dir" is "/".
  return native(text_.c_str(), slash == 0 ? 1 : static_cast<std::size_t>(slash));
}

Path Path::getRoot() const {
  if (!text_.empty() && text_.c_str()[0] == '/') return Path::native("/");
  return Path();
}

Path Path::toAbsolutePath() const {
  Path p;
  p.text_ = fullPathName(text_);
  const std::int64_t slash = p.text_.rfind('/');
  p.namePos_ = p.text_.length() > 1 ? slash + 1 : -1;
  return p;
}

bool Path::exists() const {
  struct stat st;
  return !isForeignPath(c_str()) && ::lstat(c_str(), &st) == 0;
}

bool Path::createDirectories(bool existingIsOk) const {
  checkLocalPath(c_str());
  if (text_.empty()) return false;
  tstring work = text_;
  if (work.c_str()[work.length() - 1] != '/') work.append('/');
  char* p = &work[0];
  const std::size_t length = work.length();

  bool created = false;
  // The root's separator is never cut: the scan starts after the first
  // character that follows it (for a relative path, at the second character).
  for (std::size_t i = p[0] == '/' ? 2 : 1; i < length; ++i) {
    if (p[i] != '/' || p[i - 1] == '/') continue;
    const bool last = i == length - 1;
    p[i] = '\0';
    struct stat st;
    if (::stat(p, &st) == 0) {
      // A file at the end of the path is not the directory asked for; one on
      // the way makes the next creation fail.
      if (last && !S_ISDIR(st.st_mode)) throw IOException(platform::ERROR_ALREADY_EXISTS);
    } else {
      created = true;
      if (::mkdir(p, 0777) != 0) {
        const int e = errno;
        if (e == EEXIST && existingIsOk && ::stat(p, &st) == 0 && S_ISDIR(st.st_mode)) {
          created = false;
        } else {
          throwPathError(e, p, platform::ErrorContext::kCreateDirectory);
        }
      }
    }
    p[i] = '/';
  }
  return created;
}

bool Path::remove() const {
  checkLocalPath(c_str());
  struct stat st;
  if (::lstat(c_str(), &st) != 0) throwPathError(errno, c_str());
  if (S_ISDIR(st.st_mode)) {
    if (::rmdir(c_str()) != 0) throwPathErrno(errno);
  } else {
    if (isReadOnlyFile(st)) throw IOException(platform::ERROR_ACCESS_DENIED);
    if (::unlink(c_str()) != 0) throwPathError(errno, c_str());
  }
  return true;
}

void Path::removeTree() const {
  checkLocalPath(c_str());
  struct stat st;
  if (::lstat(c_str(), &st) != 0) throwOpenDirectoryError(errno);
  if (S_ISLNK(st.st_mode)) {  // the link goes, never what it points to
    remove();
    return;
  }
  if (!S_ISDIR(st.st_mode)) throw IOException(platform::ERROR_DIRECTORY);
  const int fd = ::open(c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throwOpenDirectoryError(errno);
  {
    FdGuard guard(fd);
    removeContents(fd);
  }
  if (::rmdir(c_str()) != 0 && errno != ENOENT) throwPathErrno(errno);
}

bool Path::move(const Path& target, unsigned options) const {
  checkLocalPath(c_str());
  checkLocalPath(target.c_str());
  if ((options & kReplaceExisting) != 0) {
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0 && isReadOnlyFile(st)) {
      throw IOException(platform::ERROR_ACCESS_DENIED);
    }
    if (::rename(c_str(), target.c_str()) != 0) {
      throwRenameError(errno, c_str(), target.c_str(), platform::ErrorContext::kGeneric);
    }
    return true;
  }
  if (::renameat2(AT_FDCWD, c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  int e = errno;
  if (e == EINVAL || e == ENOSYS) {
    // A file system without RENAME_NOREPLACE: a hard link never replaces either.
    struct stat st;
    if (::lstat(c_str(), &st) != 0) throwPathError(errno, c_str());
    if (S_ISDIR(st.st_mode)) throwPathErrno(e);  // no safe fallback for a directory
    if (::link(c_str(), target.c_str()) == 0) {
      if (::unlink(c_str()) != 0) {
        e = errno;
        ::unlink(target.c_str());
        throwPathErrno(e);
      }
      return true;
    }
    e = errno;
  }
  throwRenameError(e, c_str(), target.c_str(), platform::ErrorContext::kRenameNoReplace);
}

void Path::setLastModifiedTime(int secondsSince1970) const {
  descriptor d = openFile(text_, 0x1040);
  const struct timespec times[2] = {{0, UTIME_OMIT}, {secondsSince1970, 0}};
  if (::futimens(static_cast<int>(d.handle), times) != 0) {
    const int e = errno;
    d.close();
    throwPathErrno(e);
  }
  d.close();
}

DirectoryStream::DirectoryStream(const Path& directory, const tstring& pattern)
    : pattern_(pattern), directory_(directory.getText()) {
  checkLocalPath(directory_.c_str());
  dir_ = ::opendir(directory_.c_str());
  if (dir_ == nullptr) throwOpenDirectoryError(errno);
}

DirectoryStream::DirectoryStream(const WalkedDirectory& directory, const Path& shown,
                                 const tstring& pattern)
    : pattern_(pattern), directory_(shown.getText()) {
  openDescriptor(directory.openForReading());
}

DirectoryStream::DirectoryStream(const DirectoryStream& parent, const tstring& pattern)
    : pattern_(pattern), directory_(parent.current_.getText()) {
  if (parent.dir_ == nullptr || parent.current_.namePos_ < 0) {
    throw IOException(platform::ERROR_INVALID_HANDLE);
  }
  openDescriptor(entryDescriptor(parent));
}

int DirectoryStream::entryDescriptor(const DirectoryStream& parent) {
  const char* name = parent.current_.c_str() + parent.current_.namePos_;
  int fd;
  do {
    fd = ::openat(::dirfd(parent.dir_), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throwOpenDirectoryError(errno);
  return fd;
}

DirectoryStream::DirectoryStream(const Path& named, const DirectoryStream* parent,
                                 const tstring& pattern)
    : pattern_(pattern), directory_(named.getText()) {
  if (parent != nullptr) {
    if (parent->dir_ == nullptr || parent->current_.namePos_ < 0) {
      throw IOException(platform::ERROR_INVALID_HANDLE);
    }
    openDescriptor(entryDescriptor(*parent));
    return;
  }
  checkLocalPath(directory_.c_str());
  openDescriptor(openNamedDirectory(std::string_view(directory_.c_str(), directory_.length()))
                     .openForReading());
}

void DirectoryStream::openDescriptor(int fd) {
  dir_ = ::fdopendir(fd);
  if (dir_ == nullptr) {
    const int e = errno;
    ::close(fd);
    throwOpenDirectoryError(e);
  }
}

int DirectoryStream::descriptor() const noexcept { return dir_ != nullptr ? ::dirfd(dir_) : -1; }

void DirectoryStream::close() noexcept {
  if (dir_ != nullptr) ::closedir(dir_);
  dir_ = nullptr;
}

bool DirectoryStream::next() {
  if (dir_ == nullptr) return false;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir_);
    if (entry == nullptr) {
      if (errno != 0) throwPathErrno(errno);
      return false;
    }
    const char* name = entry->d_name;
    const std::size_t nameLength = std::strlen(name);
    if (isDotOrDotDot(name) ||
        !matchesMask(name, nameLength, pattern_.c_str(), pattern_.length())) {
      continue;
    }
    tstring text = directory_;
    if (text.empty() || text.c_str()[text.length() - 1] != '/') text.append('/');
    current_.namePos_ = static_cast<std::int64_t>(text.length());
    text.append(name, nameLength);
    current_.text_ = text;
    return true;
  }
}

}  // namespace sys
