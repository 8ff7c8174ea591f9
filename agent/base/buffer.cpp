#include "agent/base/buffer.h"

#include <cstdint>
#include <cstring>

#include "agent/base/exceptions.h"
#include "agent/base/memory.h"

namespace sys {

void io_buffer::allocateHeapBuffer(std::size_t n) {
  void* p = heap::allocateZeroed(n);
  if (p == nullptr) throwOutOfMemory(n);
  destroy();
  data = p;
  size = n;
  owned = true;
}

void io_buffer::write(std::size_t offset, const void* bytes, std::size_t length) {
  if (offset > size) throw OutOfBoundsException(offset, size);
  if (length > size - offset) throw OutOfBoundsException(length, size - offset);
  if (length != 0) std::memmove(static_cast<char*>(data) + offset, bytes, length);
}

void io_buffer::destroy() noexcept {
  if (owned && data != nullptr) {
    heap::release(data);
    size = 0;
    data = nullptr;
  }
}

}  // namespace sys

Buffer::Buffer() { allocateHeapBuffer(kDefaultSize); }

Buffer::Buffer(void* bytes, std::size_t n) noexcept {
  data = bytes;
  size = n;
  owned = false;
}

Buffer::~Buffer() {
  destroy();
  data = nullptr;
  size = 0;
}

void Buffer::resize(std::size_t n) {
  if (!owned) {
    if (n != 0 && data != nullptr && size != 0) {
      // Someone else's bytes cannot grow or shrink.
      throw BufferOverflowException(data, size, n);
    }
    data = nullptr;  // let the foreign bytes go, never free them
    size = 0;
    owned = true;
  }
  if (n == 0) {
    destroy();
    data = nullptr;
    size = 0;
  } else if (data != nullptr) {
    void* p = sys::heap::reallocate(data, n);
    if (p == nullptr) throwOutOfMemory(n);
    data = p;
    size = n;
  } else {
    void* p = sys::heap::allocateZeroed(n);
    if (p == nullptr) throwOutOfMemory(n);
    data = p;
    size = n;
  }
  if (length_ > size) length_ = size;
}

void Buffer::setLength(std::size_t n) {
  if (n > size) throw BufferOverflowException(data, size, n);
  length_ = n;
}

void Buffer::consume(std::size_t n) {
  if (n > length_) throw BufferOverflowException(data, size, n);
  if (n == 0) return;
  std::memmove(data, bytes() + n, length_ - n);
  length_ -= n;
}

void Buffer::clear() noexcept {
  length_ = 0;
  if (data != nullptr) std::memset(data, 0, size);
}

void Buffer::put(const void* src, std::size_t len, std::size_t offset) {
  if (offset > size) throw BufferOverflowException(data, size, offset);
  if (size - offset < len || size - length_ < len) {
    std::size_t grown;
    if (__builtin_add_overflow(size, len, &grown)) throwOutOfMemory(static_cast<std::size_t>(-1));
    // The source may lie in this buffer, which growing can move.
    auto from = reinterpret_cast<std::uintptr_t>(src);
    auto base = reinterpret_cast<std::uintptr_t>(data);
    bool inside = data != nullptr && from >= base && from < base + size;
    resize(grown);
    if (inside) src = bytes() + (from - base);
  }
  if (len != 0) std::memmove(bytes() + offset, src, len);
  length_ = offset + len;
}

void Buffer::takeOver(Buffer& other) noexcept {
  if (&other == this) return;
  destroy();
  data = other.data;
  size = other.size;
  owned = other.owned;
  other.owned = false;
  if (length_ > size) length_ = size;
}
