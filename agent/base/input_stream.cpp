#include "agent/base/input_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/base/exceptions.h"
#include "agent/base/file_internal.h"

namespace sys {
namespace {

[[noreturn]] void throwStreamErrno() {
  const int e = errno;
  throw IOException(platform::codeFromErrno(e), e, nullptr);
}

void seekTo(int handle, off_t offset, int whence) {
  if (::lseek(handle, offset, whence) < 0) throwStreamErrno();
}

}  // namespace

void closeHandle(int& handle) {
  if (handle == kInvalidHandle) return;
  // Linux frees the descriptor even when close reports EINTR.
  if (::close(handle) != 0 && errno != EINTR) throwStreamErrno();
  handle = kInvalidHandle;
}

int readHandle(int& handle, void* buffer, int count) {
  ssize_t n;
  do {
    n = ::read(handle, buffer, count < 0 ? 0 : static_cast<std::size_t>(count));
  } while (n < 0 && errno == EINTR);
  if (n < 0) throwStreamErrno();
  return n == 0 ? -1 : static_cast<int>(n);
}

FileInputStream::~FileInputStream() {
  if (handle_ != kInvalidHandle) ::close(handle_);
}

void FileInputStream::open(const tstring& name) {
  close();
  handle_ = openFileHandle(name.c_str(), 0x40, 0).fd;
}

std::uint32_t FileInputStream::getSize() {
  struct stat st;
  if (::fstat(handle_, &st) != 0) throwStreamErrno();
  return static_cast<std::uint32_t>(st.st_size);
}

int FileInputStream::read() {
  unsigned char byte;
  const int n = readHandle(handle_, &byte, 1);
  return n < 0 ? -1 : byte;
}

void FileInputStream::reset() { seekTo(handle_, 0, SEEK_SET); }

unsigned FileInputStream::skip(unsigned n) {
  seekTo(handle_, static_cast<off_t>(n), SEEK_CUR);
  return n;
}

}  // namespace sys
