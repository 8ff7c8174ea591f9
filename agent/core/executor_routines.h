// The executor's helper routines that the modules share: the QUITT that
// acknowledges a request, insert texts built from paths and system errors
// (each insert closed by "|", shortened to fit the width the message
// allows), numbered log lines with one insert, fixed-width number fields,
// splitting a login text, and two settings of the executor user context.
//
// Paths are POSIX paths ('/'); login texts keep "domain\user". The heap
// blocks are sys::heap's (allocateZeroed, release), the system's error texts
// platform::errorText, a current time stamp ZUDATZT_NowUtc.
//
// Pure functions of their arguments and the agent's log, trace and levels;
// any thread may call them for its own buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/base/tstring.h"

namespace jx7 {

// A QUITT that answers `request` (its 16-byte header first): the request's
// client and user id, "OK" or "NK", the request's name, the number and the
// text (null: blanks), blanks at bytes 28-35, no content. 304; `capacity`
// below that throws BufferOverflowException.
std::size_t exFillQuitt(void* output, std::size_t capacity, const void* request, bool ok,
                        std::int32_t number, const char* text);

// The path and "|" within `width` characters, a NUL when there is room; a
// long path keeps its file name and loses its middle ("/usr/.../f|"), a file
// name longer than the width its beginning. The position after the "|" (the
// output unchanged for a width below 1).
char* exAppendPathInsert(char* output, int width, const char* path);
// The error inserts below name failures: code 0 gets the text "no system
// error was reported", never the system's success text.
// "path|code|text|" within `width` characters, the path shortened first; a
// NUL when there is room. The characters written.
int exFormatFileError(const char* path, char* output, int width, std::uint32_t code);
// "code|text|" within `size` bytes, a NUL when there is room; the length.
int exFormatErrorInsert(char* output, std::size_t size, std::uint32_t code);
// "code (text)|" within 220 characters of `size` bytes, NUL-terminated.
int formatSystemErrorText(char* output, std::size_t size, int code);
// The part of the path after its last '/'; the path when it has none.
const char* exGetFileName(const char* path);
// The value's decimal text, blank-padded to exactly 10 characters, no NUL.
void exFormatNumberField(char* output, std::uint32_t value);

// Logs the number with the insert "value|".
void exLogNumber(std::int32_t number, std::int32_t value);
// Logs 11407 with "code|text|", the code and the text within 255 characters.
void exLogErrorText(std::int32_t code, const char* text);
// At filetransfer level '4': "<text> : current directory : <directory>".
void exTraceCurrentDirectory(const char* text);
// One line of at most 1023 characters into the agent's trace.
void tracePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Splits a login text (at most 200 characters, trailing blanks cut) at its
// first '\': domain and user; without one the domain is "*OWN".
void exSplitLoginInfo(tstring& domain, tstring& user, const char* login);
// A copy made with new[]; null for null.
char* exDuplicateString(const char* text);
// True for a path that begins with '/'.
bool exIsAbsolutePath(const char* path);

// Reads [GLOBAL] HomeDirCache (minutes, default 10) and netErrTime (seconds,
// default 200) from the agent's ini file (profile layer).
void exReadHomeDirSettings();
// How long the executor user context keeps a home directory, and retries a
// network error; the values exReadHomeDirSettings read (10 and 200 before).
long homeDirCacheMinutes() noexcept;
long netErrorSeconds() noexcept;

}  // namespace jx7
