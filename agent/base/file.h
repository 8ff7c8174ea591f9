// Files as descriptors: sys::openFile with the agent's open flags, the three
// file operations behind a file descriptor, and sys::File, the small file
// object (absolute path, name part, length).
//
// Paths are POSIX paths; a drive-letter or UNC path is refused with code 3.
// Every descriptor is close-on-exec. Read-only is the owner write bit: opening
// a read-only file for writing is refused with code 5, also for root.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "agent/base/descriptor.h"
#include "agent/base/tstring.h"

namespace sys {

// Open flags of openFile.
inline constexpr int OPEN_APPEND = 0x0001;           // write at the end; create when missing
inline constexpr int OPEN_CREATE_NEW = 0x0002;       // with OPEN_WRITE: fail when it exists (80)
inline constexpr int OPEN_CREATE_ALWAYS = 0x0004;    // with OPEN_WRITE: create or replace
inline constexpr int OPEN_DELETE_ON_CLOSE = 0x0010;  // the name goes at once, the data at close
inline constexpr int OPEN_WRITE_THROUGH = 0x0020;    // O_DSYNC
inline constexpr int OPEN_READ = 0x0040;
inline constexpr int OPEN_NO_FOLLOW = 0x0100;  // a symbolic link is not followed (fails)
inline constexpr int OPEN_WRITE_THROUGH2 = 0x0200;
inline constexpr int OPEN_TRUNCATE = 0x0400;  // with OPEN_WRITE: truncate an existing file
inline constexpr int OPEN_WRITE = 0x1000;
inline constexpr int OPEN_TEMPORARY = 0x10000;    // a hint only
inline constexpr int OPEN_INHERITABLE = 0x20000;  // accepted; children get handles explicitly
// Opens without waiting and only a regular file: a FIFO, device, socket or
// directory is refused at once with 5 (never opened where that can be told
// beforehand, so a device sees no open and a FIFO without a peer no wait).
inline constexpr int OPEN_REGULAR_NONBLOCKING = 0x80000;

// Opens a file (combinations the agent uses: 0x40, 0x1000, 0x1001, 0x1004,
// 0x1040, 0x1042, 0x1044, 0x1400, 0x21000, 0x21004, 0x31044). Failures throw
// IOException with the system's code (2, 3, 5, 80, ...) and an empty source.
descriptor openFile(const tstring& path, int flags);
// The same; a file this call creates gets exactly `createMode` (not narrowed
// by the umask). An existing file keeps its mode.
descriptor openFile(const tstring& path, int flags, mode_t createMode);
// The same with an attribute list: "isArchive", "isHidden", "isSystem" and
// "isReadOnly" whose value begins with 'Y' are given to a file this call
// creates or replaces; "isEncrypted=Y" fails with 50 before anything is
// created; "isCompressed" sets or (when it does not begin with 'Y') clears
// compression where the file system has it. 0x10000 and 0x20000 are not used.
// No descriptor stays open behind an exception.
descriptor openFile(const tstring& path, int flags, const tstring& attributes);

// The same for the entry a walk checked (path_walk.h): an existing entry is
// the very inode the walk checked, reopened (a regular file only), whatever
// its name holds by now; a missing one is made in the held directory with
// O_CREAT|O_EXCL|O_NOFOLLOW (80 when the name was taken since the walk).
// OPEN_NO_FOLLOW and OPEN_REGULAR_NONBLOCKING are implied.
class WalkedEntry;
descriptor openFile(const WalkedEntry& entry, int flags);
descriptor openFile(const WalkedEntry& entry, int flags, mode_t createMode);
descriptor openFile(const WalkedEntry& entry, int flags, const tstring& attributes);

// A file descriptor over an open file handle, position 0.
descriptor fileDescriptor(int fd) noexcept;

// The file operations (reached through the descriptor). Read and write work at
// the state's position and advance it; read returns 0 at the end of the file.
std::int64_t fileRead(descriptor& d, void* buffer, std::size_t count, IOState* state);
std::int64_t fileWrite(descriptor& d, void* buffer, std::size_t count, IOState* state);
// Zeroes the state when given; closes the handle unless closed; -1 on failure.
std::int64_t fileClose(descriptor& d, void*, std::size_t, IOState* state);

// True for a drive-letter path ("C:", "C:/x", "C:\x", "C:x") or a UNC path
// ("//server/share", "\\server\share"), which have no meaning here.
bool isForeignPath(const char* path) noexcept;
// Throws IOException 3 (path not found) for such a path.
void checkLocalPath(const char* path);

// The absolute form of a path: the working directory in front of a relative
// one, then "." , ".." and repeated '/' resolved by the text alone (no
// symbolic link is followed), no trailing '/'. IOException for an empty path (123).
tstring fullPathName(const tstring& path);
// The same with `base` (absolute) in front of a relative path.
tstring fullPathName(const tstring& path, const tstring& base);
// A configured path ('\' read as '/') made absolute against `base`, keeping
// a trailing '/' (directory settings end in one); empty stays empty, and an
// empty base leaves the path as it is.
tstring resolvePath(const tstring& path, const tstring& base);

class File {
 public:
  explicit File(const tstring& name);

  // The absolute path, normalised ('.' and '..' resolved, no symlink resolved).
  tstring getAbsolutePath() const;
  // The last component of the absolute path (empty for "/").
  const tstring& getName() const noexcept { return name_; }
  // The size; 0 for a missing file or a directory.
  std::int64_t length() const;

 private:
  tstring absolutePath_;
  tstring name_;
};

}  // namespace sys
