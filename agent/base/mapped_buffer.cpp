#include "agent/base/mapped_buffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/base/exceptions.h"
#include "platform/errors.h"

namespace sys {
namespace {

[[noreturn]] void throwMappingErrno() {
  const int e = errno;
  throw IOException(platform::codeFromErrno(e), e, nullptr);
}

}  // namespace

MappedBuffer::MappedBuffer(descriptor& file, std::size_t size)
    : MappedBuffer(file, size, Access::kReadWrite) {}

MappedBuffer::MappedBuffer(descriptor& file, std::size_t size, Access access) : Buffer(nullptr, 0) {
  if (file.isClosed()) throw IOException(platform::ERROR_INVALID_HANDLE);
  const bool writable = access == Access::kReadWrite;
  const int fd = static_cast<int>(file.handle);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) throwMappingErrno();
  // A writable shared view needs a handle that reads and writes; a read-only
  // one a handle that reads.
  const int mode = flags & O_ACCMODE;
  if (writable ? mode != O_RDWR : mode == O_WRONLY) {
    throw IOException(platform::ERROR_ACCESS_DENIED);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) throwMappingErrno();
  const auto fileSize = static_cast<std::size_t>(st.st_size);
  if (size == 0 || (!writable && fileSize < size)) {
    size = fileSize;
  } else if (fileSize < size) {
    // Bytes of a view beyond the end of the file would not reach it.
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) throwMappingErrno();
  }
  if (size == 0) throw IOException(platform::ERROR_INVALID_PARAMETER);
  void* view =
      ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) throwMappingErrno();
  view_ = view;
  viewSize_ = size;
  data = view;
  this->size = size;
}

MappedBuffer::~MappedBuffer() {
  if (view_ != nullptr) ::munmap(view_, viewSize_);
}

void MappedBuffer::unmap() {
  if (view_ == nullptr) return;
  if (::munmap(view_, viewSize_) != 0) throwMappingErrno();
  view_ = nullptr;
  viewSize_ = 0;
  data = nullptr;
  size = 0;
  length_ = 0;
}

}  // namespace sys
