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

// What a person reads of a getaddrinfo/getnameinfo failure, in the resolver's
// words ("EAI_NONAME: Name or service not known"); EAI_SYSTEM is described by
// the errno the caller passes.
std::string describeGaiError(int gaiError, int sysErrno = 0);

// The text a person reads for a code (Linux words where the code stands for
// an errno: "ECONNREFUSED: Connection refused"), or nullptr when the system
// has no text for it. A static text: safe in a signal handler.
const char* errorText(int code) noexcept;

// The Linux words of an errno value: its name ("ENOENT") and its text ("No
// such file or directory"), as the C library has them, without locale and
// safe in a signal handler; false for a value the C library does not know.
// ELOOP reads "Symbolic link not followed": every name of a request is
// opened without following links, so that is what it means here.
bool errnoWords(int sysErrno, const char** name, const char** text) noexcept;

// A failure as seen by the caller: the system's code and the errno it came
// from (0 when it did not come from errno), so texts can name the errno.
struct SystemError {
  int code = ERROR_SUCCESS;
  int sysErrno = 0;
};

// The calling thread's errno, mapped.
SystemError lastError(ErrorContext ctx = ErrorContext::kGeneric);

// What a person reads of a failure: the errno's words when the errno it came
// from is known ("EACCES: Permission denied": codes stand for several errno
// values), else the code's text, else "error <code>". The number itself is
// the caller's to show.
std::string describe(int code, int sysErrno = 0);

// describe() of an errno value alone: "ENOENT: No such file or directory".
std::string describeErrno(int sysErrno);

}  // namespace platform
