// sys::MappedBuffer, a Buffer whose data is a shared view of a file (mmap):
// writable, so that what is written into the view reaches the file, or
// read-only, for readers that must never change or extend the file. The file
// transfer keeps its status stores this way.
#pragma once

#include <cstddef>

#include "agent/base/buffer.h"
#include "agent/base/descriptor.h"

namespace sys {

class MappedBuffer : public Buffer {
 public:
  enum class Access { kReadWrite, kReadOnly };

  // Maps the first `size` bytes of the file open for reading and writing
  // behind the descriptor, extending the file to `size` first when it is
  // shorter; size 0 maps the whole file. Failures throw IOException (5 for a
  // descriptor without read and write access, 6 for a closed one).
  MappedBuffer(descriptor& file, std::size_t size);
  // kReadOnly: a view that can only be read, over a descriptor open for
  // reading; the file is never extended, so a `size` past its end maps only
  // its length (size 0: the whole file). Writing into the view faults. An
  // empty file cannot be mapped (87). kReadWrite is the form above.
  MappedBuffer(descriptor& file, std::size_t size, Access access);
  // Unmaps when still mapped.
  ~MappedBuffer() override;

  bool isDirect() const noexcept override { return true; }
  bool isMapped() const noexcept { return view_ != nullptr; }

  // Releases the view (nothing when released already); data and size become
  // 0. IOException on failure.
  void unmap();

 private:
  // The view as mapped, apart from the Buffer fields that callers may change.
  void* view_ = nullptr;
  std::size_t viewSize_ = 0;
};

}  // namespace sys
