// Routines for the fixed-width, blank-padded fields of the agent's messages
// and records: padded and trimmed copies, insert lists ("a|b|"), the
// hexadecimal text of a number, and the file-name helpers that messages
// carry: a path mask split into directory and mask, the '*'/'?' match of
// a file name, and the name of a file's temporary file.
#pragma once

#include <cstddef>

#include "agent/base/tstring.h"

namespace sys {
class Path;
}

// Formats into a 32-byte field: at most 31 characters and the NUL.
void formatField32(char* field, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Copies min(length, width) bytes of `text` into the field and fills the rest
// of its width with blanks. No NUL is written.
void padToField(const char* text, char* field, std::size_t width, std::size_t length);
// The same with the field first.
inline void fillField(char* field, std::size_t width, const char* text, std::size_t length) {
  padToField(text, field, width, length);
}

// Copies at most n characters (fewer when a NUL comes first), drops trailing
// blanks and ends the copy with a NUL: `out` holds n + 1 bytes.
void copyTrimmed(char* out, const char* text, int n);
// One step of an insert list: at most n characters of a field (fewer when a
// NUL comes first) without trailing blanks, then "|" and a NUL at `out`.
// Returns the position after the "|", where the next insert goes.
char* appendTrimmedInsert(char* out, const char* field, int n);

// The eight upper-case hexadecimal digits of a 32-bit value ("00001A2B").
tstring toHexText(unsigned value);

// The name of a file's temporary file: '\' becomes '/'; a name whose last '.'
// has no '/' after it gets "tmp" after that '.', any other gets ".tmp"
// appended ("x.tmp" stays "x.tmp": writers create it exclusively).
tstring toTempFileName(const tstring& name);

// Splits a path mask from the server into its directory and file
// mask, '\' read as '/': "dir/ *.txt" gives "dir" and "*.txt"; a mask alone
// gives "." and the mask; a name without wildcards is the directory itself
// with an empty mask.
void splitPathMask(const tstring& pathMask, sys::Path& directory, tstring& mask);
// Its second step, given whether the path mask holds '*' or '?'.
void splitPath(sys::Path& directory, const tstring& pathMask, tstring& mask, bool hasWildcards);
// True when the last component of the path matches the mask ('*' any run,
// '?' one character, ASCII letters in either case); an empty mask or "*"
// matches everything.
bool matchWildcard(const sys::Path& path, const tstring& mask);
