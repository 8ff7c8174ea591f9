// File plumbing shared by the exports that read and write files (the record
// files and the variable-length store's WriteFile): the caller's 256-byte
// error text, the three create modes, and whole reads and writes that report
// the system's error codes.
#pragma once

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

// Opens a file for writing by mode: 1 creates or empties it, 2 opens or
// creates it positioned at its end, any other creates a new file and fails
// when it exists. Returns 0 and the descriptor, or the error code.
int32_t openForWrite(const char* name, int32_t mode, int* fd);

// Writes all bytes (restarting after signals and short writes); 0 or the code.
int32_t writeAll(int fd, const void* data, std::size_t length);

// Closes the descriptor; 0 or the code.
int32_t closeFile(int fd);

}  // namespace jxcore
