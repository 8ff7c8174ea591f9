#include "agent/base/descriptor.h"

#include <unistd.h>

#include <cerrno>

#include "agent/base/exceptions.h"

namespace sys {
namespace {

thread_local platform::SystemError tLastError;

[[noreturn]] void throwDescriptorErrno() {
  const int e = errno;
  throw IOException(platform::codeFromErrno(e), e, nullptr);
}

int fd(const descriptor& d) { return static_cast<int>(d.handle); }

}  // namespace

void setLastError(int code, int sysErrno) noexcept { tLastError = {code, sysErrno}; }

void setLastErrorFromErrno(platform::ErrorContext ctx) noexcept {
  tLastError = platform::lastError(ctx);
}

platform::SystemError getLastError() noexcept { return tLastError; }

void throwIOError() {
  const platform::SystemError e = tLastError;
  if (e.code == platform::ERROR_IO_PENDING) throw IOPendingException();
  throw IOException(e.code, e.sysErrno, nullptr);
}

descriptor& descriptor::seek(long long distance, int method) {
  off_t target;
  switch (method) {
    case FILE_BEGIN:
      target = ::lseek(fd(*this), distance, SEEK_SET);
      break;
    case FILE_CURRENT: {
      long long from;
      if (__builtin_add_overflow(static_cast<long long>(state.position), distance, &from)) {
        throw IOException(platform::ERROR_INVALID_PARAMETER);
      }
      target = ::lseek(fd(*this), from, SEEK_SET);
      break;
    }
    case FILE_END:
      target = ::lseek(fd(*this), distance, SEEK_END);
      break;
    default:
      throw IOException(platform::ERROR_INVALID_PARAMETER);
  }
  if (target < 0) throwDescriptorErrno();
  state.position = static_cast<std::uint64_t>(target);
  return *this;
}

long long descriptor::tell() const {
  if (isClosed()) throw IOException(platform::ERROR_INVALID_HANDLE);
  return static_cast<long long>(state.position);
}

void descriptor::flush() {
  if (isClosed()) return;
  if (::fsync(fd(*this)) != 0) throwDescriptorErrno();
}

void descriptor::close() {
  if (isClosed()) return;
  const std::int64_t result = closeOp(*this, nullptr, 0, nullptr);
  handle = kClosed;
  if (result == -1) throwIOError();
}

}  // namespace sys

namespace {

[[noreturn]] void throwFor(const char* source) {
  const platform::SystemError e = sys::getLastError();
  if (e.code == platform::WSAEWOULDBLOCK || e.code == platform::ERROR_IO_PENDING) {
    throw sys::IOPendingException();
  }
  throw sys::IOException(e.code, e.sysErrno, source);
}

}  // namespace

std::int64_t io_read(sys::descriptor& d, void* buffer, std::size_t length) {
  const std::int64_t n = d.readOp(d, buffer, length, &d.state);
  if (n == -1) throwFor("io_read");
  return n;
}

std::int64_t io_write(sys::descriptor& d, const void* bytes, std::size_t length) {
  const std::int64_t n = d.writeOp(d, const_cast<void*>(bytes), length, &d.state);
  if (n == -1) throwFor("io_write");
  return n;
}

void io_close(sys::descriptor& d) {
  if (d.isClosed()) return;
  const std::int64_t result = d.closeOp(d, nullptr, 0, &d.state);
  d.handle = sys::descriptor::kClosed;
  if (result == -1) {
    const platform::SystemError e = sys::getLastError();
    throw sys::IOException(e.code, e.sysErrno, "io_close");
  }
}
