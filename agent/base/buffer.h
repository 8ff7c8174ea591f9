// Byte buffers of the agent. sys::io_buffer is a plain {size, data, owned}
// block; Buffer adds the length of valid data at the front and grows on
// demand; DynamicBuffer and ByteBuffer are its kinds, and packets and mapped
// views derive from it. A buffer either owns its data (taken from the base
// library's heap) or is "direct": a view of someone else's bytes that it never
// frees and never resizes.
#pragma once

#include <cstddef>

namespace sys {

struct io_buffer {
  std::size_t size = 0;  // bytes of data
  void* data = nullptr;
  bool owned = false;  // the data came from this buffer and goes with it

  // n zero-filled bytes of the heap into {size, data}; the buffer then owns them.
  void allocateHeapBuffer(std::size_t n);
  // Copies `length` bytes to data + offset; out of range: OutOfBoundsException.
  void write(std::size_t offset, const void* bytes, std::size_t length);
  // Frees owned data; a direct buffer is left alone.
  void destroy() noexcept;
};

}  // namespace sys

class Buffer : public sys::io_buffer {
 public:
  static constexpr std::size_t kDefaultSize = 32768;

  // An owning buffer of 32768 zero-filled bytes.
  Buffer();
  // A direct buffer over the caller's bytes.
  Buffer(void* data, std::size_t size) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  virtual ~Buffer();

  // True when the buffer does not own its data.
  virtual bool isDirect() const noexcept { return !owned; }

  std::size_t length() const noexcept { return length_; }
  unsigned char* bytes() noexcept { return static_cast<unsigned char*>(data); }
  const unsigned char* bytes() const noexcept { return static_cast<const unsigned char*>(data); }

  // Sets the size; the length is kept unless it would pass the new size. A
  // direct buffer with data cannot change size (BufferOverflowException); to
  // size 0 it lets its data go and becomes an empty owning buffer.
  void resize(std::size_t n);
  // A length past the size throws BufferOverflowException.
  void setLength(std::size_t n);
  // Removes n bytes from the front; more than the length throws.
  void consume(std::size_t n);
  // Length 0 and every byte zero.
  void clear() noexcept;
  // Copies len bytes to `offset` (growing the buffer by len when they do not
  // fit); the length becomes offset + len.
  void put(const void* bytes, std::size_t len, std::size_t offset);
  // Takes the other buffer's data; the other keeps pointing at it without owning it.
  void takeOver(Buffer& other) noexcept;

 protected:
  std::size_t length_ = 0;
};

class DynamicBuffer : public Buffer {
 public:
  using Buffer::Buffer;
};

class ByteBuffer : public Buffer {
 public:
  using Buffer::Buffer;
  bool isDirect() const noexcept override { return direct_; }

 private:
  bool direct_ = false;
};
