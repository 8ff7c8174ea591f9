// Internals shared by the file, path and attribute code of the base library:
// the open step behind sys::openFile, a descriptor guard and the error helpers.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>

#include "agent/base/descriptor.h"
#include "agent/base/fd_guard.h"
#include "platform/errors.h"

namespace sys {

// Mode bits of a file descriptor's IOState.
inline constexpr std::uint64_t kAppendMode = 1;  // O_APPEND: writes go to the end
inline constexpr std::uint64_t kStreamMode = 2;  // no positions (pipe, terminal)

struct OpenedFile {
  int fd = -1;
  bool created = false;   // this open made the file
  bool replaced = false;  // an existing file was truncated to be created anew
  off_t size = 0;         // after any truncation
};

class WalkedEntry;

// What openFile opens: a path, or the entry a walk checked (its name in the
// held directory, for a file to make, and its inode, for one that is there).
struct OpenTarget {
  OpenTarget(const char* named) noexcept : path(named) {}  // NOLINT: a path is a target
  explicit OpenTarget(const WalkedEntry& walked) noexcept : entry(&walked) {}

  const char* name() const noexcept;  // the path, or the entry's name

  const char* path = nullptr;
  const WalkedEntry* entry = nullptr;
};

// The open step of openFile: checks, opens (close-on-exec), refuses
// directories and writes to read-only files (5), truncates. Throws IOException.
OpenedFile openFileHandle(const OpenTarget& target, int flags, mode_t createMode);
// The descriptor over an opened file, positioned for append when asked.
descriptor makeFileDescriptor(const OpenedFile& opened, int flags);

// Throws IOException for errno on `path`: ENOENT is 3 when a directory on the
// way is missing, else 2.
[[noreturn]] void throwPathError(int sysErrno, const char* path,
                                 platform::ErrorContext ctx = platform::ErrorContext::kGeneric);

}  // namespace sys
