// The system's canonical error codes (Windows numbering), their texts, and the
// one mapping from Linux errno values onto them. Every layer that reports a
// system failure goes through here, so a code means the same everywhere.
#pragma once

#include <string>

namespace platform {

#define JX_ERROR(code, name, text) inline constexpr int name = code;
#include "platform/error_codes.def"
#undef JX_ERROR

// Where one errno stands for several codes, the operation decides.
enum class ErrorContext {
  kGeneric,
  kCreateNew,        // create-new of a file: EEXIST -> 80
  kCreateDirectory,  // EEXIST -> 183
  kRenameNoReplace,  // EEXIST -> 183
  kJobName,          // a named job or object that exists: EEXIST -> 183
  kOpenDirectory,    // a directory was expected: ENOTDIR -> 267
  kSocket,           // EOPNOTSUPP -> 10045, EINTR -> 10004
};

// Maps an errno value to the system's code. Unknown values give 1117 (I/O
// device error) so that no failure ever maps to success.
int codeFromErrno(int sysErrno, ErrorContext ctx = ErrorContext::kGeneric);

// Like codeFromErrno, but ENOENT becomes 3 (path not found) when a directory
// on the way to `path` is missing, and stays 2 when only the last name is.
int codeFromErrnoForPath(int sysErrno, const char* path, ErrorContext ctx = ErrorContext::kGeneric);

// Maps a getaddrinfo/getnameinfo result (EAI_*) to the resolver codes 11001-11004.
int codeFromGaiError(int gaiError);

// The English text of a code, or nullptr when the system has no text for it.
const char* errorText(int code);

// A failure as seen by the caller: the system's code and the errno it came
// from (0 when it did not come from errno), so texts can also show strerror.
struct SystemError {
  int code = ERROR_SUCCESS;
  int sysErrno = 0;
};

// The calling thread's errno, mapped.
SystemError lastError(ErrorContext ctx = ErrorContext::kGeneric);

// "text" for a known code; otherwise strerror of sysErrno when there is one;
// otherwise "error <code>".
std::string describe(int code, int sysErrno = 0);

}  // namespace platform
