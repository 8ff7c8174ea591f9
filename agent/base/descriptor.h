// sys::descriptor, the one I/O handle of the agent: files and sockets share
// it. A descriptor is a plain record of a handle, three operations (read,
// write, close) and an I/O state; io_read, io_write and io_close call the
// operations and turn their failures into exceptions, a would-block or
// pending result into sys::IOPendingException (997).
//
// Operations report failure as -1 and leave the error code in the calling
// thread's last error (sys::setLastError), the place GetLastError() has on
// Windows; an operation maps errno itself, since only it knows whether it
// works on a file or on a socket.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/errors.h"

namespace sys {

// Per-descriptor state of the I/O operations, 32 bytes. Socket operations use
// the first three words as scratch (zeroed before each call); file operations
// keep the position of the next read or write and their mode bits.
struct IOState {
  std::uint64_t status = 0;
  std::uint64_t transferred = 0;
  std::uint64_t position = 0;
  std::uint64_t mode = 0;
};
static_assert(sizeof(IOState) == 32);

// Seek origins of descriptor::seek.
inline constexpr int FILE_BEGIN = 0;
inline constexpr int FILE_CURRENT = 1;
inline constexpr int FILE_END = 2;

// A handle with its operations. Copying copies the record, not the handle:
// the owner closes it once (a second close does nothing).
struct descriptor {
  // (descriptor, buffer, length, state) -> bytes transferred, or -1 with the
  // last error set. Close is called with no buffer, length 0, and may get no state.
  using Operation = std::int64_t (*)(descriptor& d, void* buffer, std::size_t length,
                                     IOState* state);
  static constexpr std::int64_t kClosed = -1;

  std::int64_t handle = kClosed;
  Operation readOp = nullptr;
  Operation writeOp = nullptr;
  Operation closeOp = nullptr;
  IOState state;

  bool isClosed() const noexcept { return handle == kClosed; }

  // Moves the position (FILE_BEGIN, FILE_CURRENT, FILE_END); IOException on failure.
  descriptor& seek(long long distance, int method);
  // The position of the next read or write.
  long long tell() const;
  // Writes buffered data through to the device; nothing when closed.
  void flush();
  // Nothing when closed; afterwards the handle is closed in any case.
  void close();
};

// The calling thread's last error: the system's code and the errno it came from.
void setLastError(int code, int sysErrno = 0) noexcept;
// Maps errno (with the operation's context) into the last error.
void setLastErrorFromErrno(platform::ErrorContext ctx = platform::ErrorContext::kGeneric) noexcept;
platform::SystemError getLastError() noexcept;

// Throws for the last error: 997 as IOPendingException, anything else as IOException.
[[noreturn]] void throwIOError();

}  // namespace sys

// The read or write operation with the descriptor's state. A would-block (10035)
// or pending (997) failure throws sys::IOPendingException; any other throws
// sys::IOException with the source "io_read" or "io_write".
std::int64_t io_read(sys::descriptor& d, void* buffer, std::size_t length);
std::int64_t io_write(sys::descriptor& d, const void* bytes, std::size_t length);
// Nothing for a closed descriptor; a failing close throws sys::IOException
// (source "io_close"). The handle is closed afterwards in any case.
void io_close(sys::descriptor& d);
