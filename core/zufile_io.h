// File plumbing shared by the exports that read and write files (record
// files, the variable-length store's WriteFile, traces, logs and message
// libraries): the caller's 256-byte error text, the three create modes, whole
// writes and renames that never replace a file, all reporting the system's
// error codes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace jxcore {

// Capacity of the callers' error text buffers, NUL included.
inline constexpr std::size_t kErrorTextSize = 256;

// Writes the system's text for `code` into the caller's buffer (cut to fit;
// empty for 0 or a code without text). A null buffer is left alone.
void setErrorText(char* errorText, int32_t code);

// Sets the error text and returns the code, for `return fail(text, code);`.
int32_t fail(char* errorText, int32_t code);

// Windows drive-letter and UNC names (and null) have no meaning here: they
// are refused as a path that can't be found rather than created as odd
// relative names.
bool isForeignPath(const char* name);

// Opens an existing file for reading and fills *st; a directory is refused
// (access denied) as Windows does. 0 and the descriptor, or the error code.
int32_t openForRead(const char* name, int* fd, struct stat* st);

// Reads until `length` bytes or the end of the file (restarting after
// signals); the count read, or minus the error code.
ssize_t readSome(int fd, char* data, std::size_t length);

// Opens a file for writing by mode: 1 creates or empties it, 2 opens or
// creates it positioned at its end, any other creates a new file and fails
// when it exists. New files get `permissions` (less the umask); extraFlags
// join the open flags (O_APPEND, O_NOFOLLOW). Returns 0 and the descriptor,
// or the error code.
int32_t openForWrite(const char* name, int32_t mode, int* fd, unsigned permissions = 0666,
                     int extraFlags = 0);

// Which files openOwnFile takes at the name besides a new one it makes.
enum class OwnFile {
  kNew,         // none: the name must be free (a log created anew, after an unlink)
  kNewOrEmpty,  // an empty one (logrotate's "create" made it for the log), or the
                // very file the program wrote before (`before`)
};

// Opens a program's own log or trace for appending: never through a
// symbolic link and without waiting on a FIFO or device. A file it makes
// (O_CREAT|O_EXCL, mode 0600 less the umask) is its own; a file that was
// there (`which`) is checked on the opened descriptor, so that whoever may
// write the directory cannot swap anything in between: a regular file of
// the caller's own user, with a single name unless it is `before`'s file
// (device and inode). A name count may have been 2 a moment ago, so no
// other file that holds data is ever taken. 0 with the descriptor
// (O_APPEND) and its *st, or the error code and, when `why` is given, the
// reason in words ("it is a symbolic link", "File exists").
int32_t openOwnFile(const char* name, OwnFile which, int* fd, struct stat* st,
                    std::string* why = nullptr, const struct stat* before = nullptr);

// How a SIGHUP found the name a log or trace was opened under.
enum class NameFollowed { kSame, kSwitched, kRefused };
// A rotation renamed the file `fd` writes: when `name` leads to another file
// now, that one (openOwnFile, kNewOrEmpty) replaces fd; when it leads to the
// same file, or to what openOwnFile refuses (*why), fd stays.
NameFollowed followName(const std::string& name, int& fd, std::string* why);

// Writes all bytes (restarting after signals and short writes); 0 or the code.
int32_t writeAll(int fd, const void* data, std::size_t length);

// Closes the descriptor; 0 or the code.
int32_t closeFile(int fd);

// Renames a file unless the new name exists (183 then); 0 or the code.
int32_t renameNoReplace(const char* from, const char* to);

}  // namespace jxcore
