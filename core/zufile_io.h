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

// Writes all bytes (restarting after signals and short writes); 0 or the code.
int32_t writeAll(int fd, const void* data, std::size_t length);

// Closes the descriptor; 0 or the code.
int32_t closeFile(int fd);

// Renames a file unless the new name exists (183 then); 0 or the code.
int32_t renameNoReplace(const char* from, const char* to);

}  // namespace jxcore
