// Record files: whole-file reads and writes, and line records read and
// written through a 32 KB buffer. Every export reports the system's error
// code and writes its text into the caller's buffer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/ascii.h"
#include "core/zufile_io.h"
#include "jxcore.h"
#include "platform/errors.h"

using platform::ERROR_ACCESS_DENIED;
using platform::ERROR_INVALID_HANDLE;
using platform::ERROR_INVALID_PARAMETER;
using platform::ERROR_OUTOFMEMORY;
using platform::ERROR_PATH_NOT_FOUND;

namespace jxcore {

void setErrorText(char* errorText, int32_t code) {
  if (errorText == nullptr) return;
  errorText[0] = '\0';
  if (code == 0) return;
  if (const char* text = platform::errorText(code)) {
    std::snprintf(errorText, kErrorTextSize, "%s", text);
  }
}

int32_t fail(char* errorText, int32_t code) {
  setErrorText(errorText, code);
  return code;
}

bool isForeignPath(const char* name) {
  if (name == nullptr) return true;
  bool drive = (isUpper(name[0]) || isLower(name[0])) && name[1] == ':';
  bool unc = name[0] == '\\' && name[1] == '\\';
  return drive || unc;
}

namespace {

int32_t openCode(const char* name, platform::ErrorContext ctx = platform::ErrorContext::kGeneric) {
  return platform::codeFromErrnoForPath(errno, name, ctx);
}

}  // namespace

int32_t openForRead(const char* name, int* fd, struct stat* st) {
  if (isForeignPath(name)) return ERROR_PATH_NOT_FOUND;
  int f = ::open(name, O_RDONLY | O_CLOEXEC);
  if (f < 0) return openCode(name);
  int32_t code = ::fstat(f, st) != 0    ? platform::lastError().code
                 : S_ISDIR(st->st_mode) ? ERROR_ACCESS_DENIED
                                        : 0;
  if (code != 0) {
    ::close(f);
    return code;
  }
  *fd = f;
  return 0;
}

ssize_t readSome(int fd, char* data, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::read(fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -platform::lastError().code;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

namespace {

int32_t size32(off_t size) { return size > INT32_MAX ? -1 : static_cast<int32_t>(size); }

}  // namespace

int32_t openForWrite(const char* name, int32_t mode, int* fd, unsigned permissions,
                     int extraFlags) {
  if (isForeignPath(name)) return ERROR_PATH_NOT_FOUND;
  int f;
  const int flags = O_CLOEXEC | extraFlags;
  if (mode == 1) {
    f = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | flags, permissions);
  } else if (mode == 2) {
    f = ::open(name, O_RDWR | O_CREAT | flags, permissions);
  } else {
    f = ::open(name, O_WRONLY | O_CREAT | O_EXCL | flags, permissions);
    if (f < 0) return openCode(name, platform::ErrorContext::kCreateNew);
  }
  if (f < 0) return openCode(name);
  if (mode == 2 && ::lseek(f, 0, SEEK_END) < 0) {
    int32_t code = platform::lastError().code;
    ::close(f);
    return code;
  }
  *fd = f;
  return 0;
}

int32_t openOwnFile(const char* name, OwnFile which, int* fd, struct stat* st, std::string* why,
                    const struct stat* before) {
  auto refuse = [why](int32_t code, std::string text) {
    if (why != nullptr) *why = std::move(text);
    return code;
  };
  if (isForeignPath(name)) return refuse(ERROR_PATH_NOT_FOUND, "not a path of this system");
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int f = -1;
  bool made = false;
  // A name that comes and goes between the two opens is tried again, a few times.
  for (int attempt = 0; attempt < 3 && f < 0; ++attempt) {
    f = ::open(name, kFlags | O_CREAT | O_EXCL, 0600);
    made = f >= 0;
    if (f >= 0 || errno != EEXIST || which == OwnFile::kNew) break;
    f = ::open(name, kFlags);
    if (f < 0 && errno != ENOENT) break;
  }
  if (f < 0) {
    const int err = errno;
    return refuse(openCode(name), err == ELOOP ? "it is a symbolic link" : std::strerror(err));
  }
  std::string refusal;
  if (::fstat(f, st) != 0) {
    refusal = std::strerror(errno);
  } else if (made) {
    // Its own: the checks below are for what others may have put there.
  } else if (!S_ISREG(st->st_mode)) {
    refusal = "it is no regular file";
  } else if (st->st_uid != ::geteuid()) {
    refusal = "it is a file of uid " + std::to_string(st->st_uid);
  } else if (before != nullptr && st->st_dev == before->st_dev && st->st_ino == before->st_ino) {
    // The file it wrote before, whatever other names it got meanwhile.
  } else if (st->st_nlink != 1) {
    // Another name of it may be anyone's file: it is not one this program made.
    refusal = "it has " + std::to_string(st->st_nlink) + " names (hard links)";
  } else if (st->st_size != 0) {
    // Its count of names may have been 2 a moment ago: only a file that
    // holds nothing yet is taken as one made for the log.
    refusal = "it holds data already";
  }
  if (refusal.empty() && ::fcntl(f, F_SETFL, O_APPEND) != 0) refusal = std::strerror(errno);
  if (!refusal.empty()) {
    ::close(f);
    return refuse(ERROR_ACCESS_DENIED, refusal);
  }
  *fd = f;
  return 0;
}

NameFollowed followName(const std::string& name, int& fd, std::string* why) {
  struct stat old, now;
  // Still the file written (the name is not followed): nothing is opened.
  if (::fstat(fd, &old) == 0 && ::fstatat(AT_FDCWD, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      old.st_dev == now.st_dev && old.st_ino == now.st_ino) {
    return NameFollowed::kSame;
  }
  int fresh = -1;
  if (openOwnFile(name.c_str(), OwnFile::kNewOrEmpty, &fresh, &now, why) != 0) {
    return NameFollowed::kRefused;
  }
  ::close(fd);
  fd = fresh;
  return NameFollowed::kSwitched;
}

int32_t writeAll(int fd, const void* data, std::size_t length) {
  auto* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = ::write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::lastError().code;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return 0;
}

int32_t closeFile(int fd) { return ::close(fd) == 0 ? 0 : platform::lastError().code; }

int32_t renameNoReplace(const char* from, const char* to) {
  if (isForeignPath(from) || isForeignPath(to)) return ERROR_PATH_NOT_FOUND;
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) {
    return platform::codeFromErrnoForPath(errno, to, platform::ErrorContext::kRenameNoReplace);
  }
  // A file system without the flag: a hard link fails as well when the name
  // exists. (Directories can't be linked; they keep the plain error.)
  if (::link(from, to) != 0) {
    return platform::codeFromErrnoForPath(errno, to, platform::ErrorContext::kRenameNoReplace);
  }
  ::unlink(from);
  return 0;
}

}  // namespace jxcore

using jxcore::fail;
using jxcore::setErrorText;

// The object behind a record-file handle.
struct ZUFILE_Object {
  static constexpr int32_t kBufferSize = 32768;
  char eyecatcher[8];  // "%ZUFILE_" while open
  int fd;
  int32_t flags;     // the caller's, plus ZUFILE_READ for a file read
  int32_t readPos;   // next byte to take from the buffer
  int32_t readLeft;  // bytes not yet taken
  int32_t filled;    // bytes read into, or waiting in, the buffer
  char buffer[kBufferSize];
};

namespace {

// The objects handed out and not yet closed: a stale or freed pointer is
// rejected without being read.
std::mutex gLiveLock;
std::unordered_set<const ZUFILE_Object*>* gLive = nullptr;  // guarded by gLiveLock

bool isLive(const ZUFILE_Object* file) {
  std::lock_guard lock(gLiveLock);
  return file != nullptr && gLive != nullptr && gLive->count(file) != 0;
}

bool addLive(const ZUFILE_Object* file) {
  std::lock_guard lock(gLiveLock);
  try {
    if (gLive == nullptr) gLive = new std::unordered_set<const ZUFILE_Object*>;
    gLive->insert(file);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Takes the object off the set; false when it was not on it.
bool removeLive(const ZUFILE_Object* file) {
  std::lock_guard lock(gLiveLock);
  if (file == nullptr || gLive == nullptr || gLive->erase(file) == 0) return false;
  if (gLive->empty()) {
    delete gLive;
    gLive = nullptr;
  }
  return true;
}

bool reading(const ZUFILE_Object& f) { return (f.flags & ZUFILE_READ) != 0; }

// Refills an empty read buffer; 0 (readLeft 0 at the end) or the code.
int32_t refill(ZUFILE_Object& f) {
  ssize_t got;
  do {
    got = ::read(f.fd, f.buffer, ZUFILE_Object::kBufferSize);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return platform::lastError().code;
  f.readPos = 0;
  f.readLeft = static_cast<int32_t>(got);
  f.filled = f.readLeft;
  return 0;
}

// The next byte without taking it, -1 at the end, or -2 with *code set.
int peek(ZUFILE_Object& f, int32_t* code) {
  if (f.readLeft == 0) {
    *code = refill(f);
    if (*code != 0) return -2;
    if (f.readLeft == 0) return -1;
  }
  return static_cast<unsigned char>(f.buffer[f.readPos]);
}

void take(ZUFILE_Object& f) {
  ++f.readPos;
  --f.readLeft;
}

// After a full record: consumes a line end that follows, so that the next
// record starts on the next line. 0 or a read error's code.
int32_t skipLineEnd(ZUFILE_Object& f) {
  int32_t code = 0;
  int c = peek(f, &code);
  if (c == '\r') {
    take(f);
    if ((f.flags & ZUFILE_DROP_CR) != 0) {
      while ((c = peek(f, &code)) == '\r') take(f);
    } else {
      c = peek(f, &code);
    }
  }
  if (c == '\n') take(f);
  return code;
}

int32_t flush(ZUFILE_Object& f) {
  if (f.filled == 0) return 0;
  int32_t code = jxcore::writeAll(f.fd, f.buffer, static_cast<std::size_t>(f.filled));
  f.filled = 0;
  return code;
}

}  // namespace

JXCORE_API int32_t ZUFILE_GetFileSize(const char* name, int32_t* size, char* errorText) {
  setErrorText(errorText, 0);
  if (jxcore::isForeignPath(name)) return fail(errorText, ERROR_PATH_NOT_FOUND);
  struct stat st;
  if (::stat(name, &st) != 0) return fail(errorText, jxcore::openCode(name));
  if (size != nullptr) *size = S_ISDIR(st.st_mode) ? 0 : jxcore::size32(st.st_size);
  return 0;
}

JXCORE_API int32_t ZUFILE_ReadFile(const char* name, void* buffer, int32_t bytesToRead,
                                   int32_t* size, char* errorText) {
  setErrorText(errorText, 0);
  if (bytesToRead < 0) return fail(errorText, ERROR_INVALID_PARAMETER);
  int fd;
  struct stat st;
  int32_t code = jxcore::openForRead(name, &fd, &st);
  if (code != 0) return fail(errorText, code);
  ssize_t got = jxcore::readSome(fd, static_cast<char*>(buffer), static_cast<size_t>(bytesToRead));
  ::close(fd);
  if (got < 0) return fail(errorText, static_cast<int32_t>(-got));
  if (size != nullptr) *size = jxcore::size32(st.st_size);
  return 0;
}

JXCORE_API int32_t ZUFILE_WriteFile(const char* name, const void* buffer, int32_t bytes,
                                    int32_t mode, char* errorText) {
  setErrorText(errorText, 0);
  if (bytes < 0) return fail(errorText, ERROR_INVALID_PARAMETER);
  int fd = -1;
  int32_t code = jxcore::openForWrite(name, mode, &fd);
  if (code != 0) return fail(errorText, code);
  code = jxcore::writeAll(fd, buffer, static_cast<size_t>(bytes));
  int32_t closed = jxcore::closeFile(fd);
  return fail(errorText, code != 0 ? code : closed);
}

JXCORE_API int32_t ZUFILE_Open(const char* name, int32_t flags, ZUFILE_Object** file,
                               char* errorText) {
  setErrorText(errorText, 0);
  if (file == nullptr) return fail(errorText, ERROR_INVALID_PARAMETER);
  *file = nullptr;
  if ((flags & (ZUFILE_READ | ZUFILE_WRITE)) == (ZUFILE_READ | ZUFILE_WRITE)) {
    return fail(errorText, ERROR_INVALID_PARAMETER);
  }
  auto* f = new (std::nothrow) ZUFILE_Object;
  if (f == nullptr) return fail(errorText, ERROR_OUTOFMEMORY);
  bool forReading = (flags & ZUFILE_WRITE) == 0;
  int32_t code;
  if (forReading) {
    struct stat st;
    code = jxcore::openForRead(name, &f->fd, &st);
  } else {
    code = jxcore::openForWrite(name, 1, &f->fd);
  }
  if (code == 0 && !addLive(f)) {
    ::close(f->fd);
    code = ERROR_OUTOFMEMORY;
  }
  if (code != 0) {
    delete f;
    return fail(errorText, code);
  }
  std::memcpy(f->eyecatcher, "%ZUFILE_", 8);
  f->flags = forReading ? flags | ZUFILE_READ : flags;
  f->readPos = f->readLeft = f->filled = 0;
  *file = f;
  return 0;
}

JXCORE_API int32_t ZUFILE_Close(ZUFILE_Object* file, char* errorText) {
  setErrorText(errorText, 0);
  if (!removeLive(file)) return fail(errorText, ERROR_INVALID_HANDLE);
  int32_t code = reading(*file) ? 0 : flush(*file);
  int32_t closed = jxcore::closeFile(file->fd);
  std::memset(file->eyecatcher, 0, sizeof file->eyecatcher);
  delete file;
  return fail(errorText, code != 0 ? code : closed);
}

JXCORE_API int32_t ZUFILE_ReadRecord(ZUFILE_Object* file, char* buffer, int32_t recordLength,
                                     int32_t* count, char* errorText) {
  setErrorText(errorText, 0);
  if (count != nullptr) *count = 0;
  if (!isLive(file)) return fail(errorText, ERROR_INVALID_HANDLE);
  ZUFILE_Object& f = *file;
  bool nulEnd = (f.flags & ZUFILE_NUL_END) != 0;
  // With the NUL taking the only place, no record could ever take a character.
  if (recordLength <= 0 || (nulEnd && recordLength == 1)) {
    return fail(errorText, ERROR_INVALID_PARAMETER);
  }
  if (!reading(f)) return fail(errorText, ERROR_ACCESS_DENIED);
  const int32_t capacity = nulEnd ? recordLength - 1 : recordLength;
  const bool dropCr = (f.flags & ZUFILE_DROP_CR) != 0;
  int32_t n = 0;
  bool consumed = false;
  int32_t code = 0;
  for (;;) {
    int c = peek(f, &code);
    if (c == -2) return fail(errorText, code);
    if (c == -1) {
      if (!consumed) return -1;
      break;
    }
    take(f);
    consumed = true;
    if (c == '\n') break;
    if (c == '\r' && dropCr) continue;
    buffer[n++] = static_cast<char>(c);
    if (n == capacity) {
      code = skipLineEnd(f);
      if (code != 0) return fail(errorText, code);
      break;
    }
  }
  if (n > 0 && buffer[n - 1] == '\r') --n;
  if (nulEnd) buffer[n] = '\0';
  if (count != nullptr) *count = n;
  return 0;
}

JXCORE_API int32_t ZUFILE_WriteRecord(ZUFILE_Object* file, const void* data, int32_t length,
                                      char* errorText) {
  setErrorText(errorText, 0);
  if (!isLive(file)) return fail(errorText, ERROR_INVALID_HANDLE);
  if (length < 0) return fail(errorText, ERROR_INVALID_PARAMETER);
  ZUFILE_Object& f = *file;
  if (reading(f)) return fail(errorText, ERROR_ACCESS_DENIED);
  const char* eol = (f.flags & ZUFILE_CRLF) != 0     ? "\r\n"
                    : (f.flags & ZUFILE_LF) != 0     ? "\n"
                    : (f.flags & ZUFILE_NO_EOL) != 0 ? ""
                                                     : "\r\n";
  const auto eolLength = static_cast<int32_t>(std::strlen(eol));
  const int64_t total = int64_t{length} + eolLength;
  int32_t code = 0;
  if (f.filled > 0 && f.filled + total > ZUFILE_Object::kBufferSize) code = flush(f);
  if (code != 0) return fail(errorText, code);
  if (total <= ZUFILE_Object::kBufferSize) {
    if (length > 0) std::memcpy(f.buffer + f.filled, data, static_cast<size_t>(length));
    f.filled += length;
  } else {
    code = jxcore::writeAll(f.fd, data, static_cast<size_t>(length));
    if (code != 0) return fail(errorText, code);
  }
  std::memcpy(f.buffer + f.filled, eol, static_cast<size_t>(eolLength));
  f.filled += eolLength;
  return 0;
}
