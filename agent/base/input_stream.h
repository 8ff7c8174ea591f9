// InputStream, the byte input interface, and sys::FileInputStream, its file
// implementation over one open file handle. Also the raw handle helpers the
// base library shares: closing and reading a file handle.
#pragma once

#include <cstdint>

#include "agent/base/tstring.h"

class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual int available() = 0;
  virtual void close() = 0;
  virtual void mark(int readLimit) = 0;
  virtual bool markSupported() = 0;
  // Up to n bytes; -1 at the end.
  virtual int read(char* buffer, int n) = 0;
  // The next byte as 0-255; -1 at the end.
  virtual int read() = 0;
  virtual void reset() = 0;
  virtual unsigned skip(unsigned n) = 0;
};

namespace sys {

inline constexpr int kInvalidHandle = -1;

// Closes a handle and marks it invalid; an invalid handle is left alone. A
// failing close throws IOException and leaves the handle as it was.
void closeHandle(int& handle);
// Reads up to `count` bytes: the number read, -1 at the end of the file;
// IOException on failure.
int readHandle(int& handle, void* buffer, int count);

class FileInputStream : public InputStream {
 public:
  FileInputStream() = default;
  // Closes the handle if the owner has not.
  ~FileInputStream() override;
  FileInputStream(const FileInputStream&) = delete;
  FileInputStream& operator=(const FileInputStream&) = delete;

  // Opens an existing file for reading (IOException: 2, 3, 5 for a directory ...).
  void open(const tstring& name);
  // The file's size, low 32 bits.
  std::uint32_t getSize();
  // The open handle (kInvalidHandle when closed): the ini reader reads through it.
  int& handle() noexcept { return handle_; }

  // The whole size; it does not shrink as the stream is read.
  int available() override { return static_cast<int>(getSize()); }
  void close() override { closeHandle(handle_); }
  void mark(int) override {}
  bool markSupported() override { return false; }
  int read(char* buffer, int n) override { return readHandle(handle_, buffer, n); }
  int read() override;
  // Back to the start.
  void reset() override;
  // Moves n bytes on from the current position; returns n.
  unsigned skip(unsigned n) override;

 private:
  int handle_ = kInvalidHandle;
};

}  // namespace sys
