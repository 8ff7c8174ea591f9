// The exception family of the agent. Everything the base library throws is a
// RuntimeException with a fixed 256-byte text, so callers catch one type and
// print one text. Later layers derive their own (coded message exceptions,
// security and key store failures) from RuntimeException or sys::IOException.
#pragma once

#include <cstddef>
#include <cstdint>

class RuntimeException {
 public:
  static constexpr std::size_t kTextSize = 256;
  // Longest text kept whole; a longer one is cut here and "..." follows.
  static constexpr std::size_t kMaxWholeText = 252;

  RuntimeException() noexcept;
  explicit RuntimeException(const char* text) noexcept;
  virtual ~RuntimeException() = default;

  // The text. Some kinds build it on the first call from their fields.
  virtual const char* what() const noexcept;

 protected:
  // Replaces the text with the rules of the constructor.
  void setText(const char* text) noexcept;
  bool textEmpty() const noexcept { return text_[0] == '\0'; }

  mutable char text_[kTextSize];
};

class OutOfMemoryException : public RuntimeException {
 public:
  using RuntimeException::RuntimeException;
};

// An index beyond a limit; the text is built from both on the first what().
class OutOfBoundsException : public RuntimeException {
 public:
  OutOfBoundsException() noexcept = default;
  OutOfBoundsException(std::uint64_t index, std::uint64_t limit) noexcept
      : index_(index), limit_(limit) {}
  const char* what() const noexcept override;
  std::uint64_t index() const noexcept { return index_; }
  std::uint64_t limit() const noexcept { return limit_; }

 private:
  std::uint64_t index_ = 0;
  std::uint64_t limit_ = 0;
};

// A request past a buffer's capacity. Without a buffer address the text stays empty.
class BufferOverflowException : public RuntimeException {
 public:
  BufferOverflowException() noexcept = default;
  BufferOverflowException(const void* buffer, std::uint64_t capacity,
                          std::uint64_t requested) noexcept
      : buffer_(buffer), capacity_(capacity), requested_(requested) {}
  const char* what() const noexcept override;
  const void* buffer() const noexcept { return buffer_; }
  std::uint64_t capacity() const noexcept { return capacity_; }
  std::uint64_t requested() const noexcept { return requested_; }

 private:
  const void* buffer_ = nullptr;
  std::uint64_t capacity_ = 0;
  std::uint64_t requested_ = 0;
};

// The out-of-memory step of the base library: "Unable to allocate memory
// <bytes>bbytes." goes to the crash handling (sys::crash), which ends the
// process. OutOfMemoryException remains the type that callers catch.
[[noreturn]] void throwOutOfMemory(std::size_t bytes);

namespace sys {

// A failed system call: the system's error code (Windows numbering, -1 when
// the failure is no system error) and the name of the failing call.
class IOException : public RuntimeException {
 public:
  static constexpr std::size_t kSourceSize = 32;
  static constexpr int kNoCode = -1;

  IOException() noexcept;
  explicit IOException(int code, const char* source = nullptr) noexcept;
  // Keeps the errno the code came from, so the text can name it.
  IOException(int code, int sysErrno, const char* source) noexcept;
  // A failure that is no system error: code -1 and a descriptive text.
  static IOException withText(const char* text, const char* source = nullptr) noexcept;

  // "code - system text[ Source: source]", built on the first call and kept.
  const char* what() const noexcept override;

  int code() const noexcept { return code_; }
  int sysErrno() const noexcept { return sysErrno_; }
  const char* source() const noexcept { return source_; }

 private:
  int code_ = kNoCode;
  int sysErrno_ = 0;
  char source_[kSourceSize];
};

// A wait that ran out (258); caught as an IOException as well.
class TimeoutException : public IOException {
 public:
  TimeoutException() noexcept;
};

// An overlapped or non-blocking operation that has not completed (997).
class IOPendingException : public IOException {
 public:
  IOPendingException() noexcept;
};

// Catch targets of job and file-transfer code; the library itself never throws them.
class FileAlreadyExistsException : public IOException {
 public:
  using IOException::IOException;
};
class ConnectionResetException : public IOException {
 public:
  using IOException::IOException;
};

// Told about failures of optional steps instead of receiving them as throws:
// an operation that accepts a suppressor calls it and goes on.
class ExceptionSuppressor {
 public:
  virtual ~ExceptionSuppressor() = default;
  virtual void suppress(const char* source, RuntimeException& exception) = 0;
};

}  // namespace sys
