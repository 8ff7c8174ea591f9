// Routines for the fixed-width, blank-padded fields of the agent's messages
// and records: padded copies and the hexadecimal text of a number.
#pragma once

#include <cstddef>

#include "agent/base/tstring.h"

// Copies min(length, width) bytes of `text` into the field and fills the rest
// of its width with blanks. No NUL is written.
void padToField(const char* text, char* field, std::size_t width, std::size_t length);
// The same with the field first.
inline void fillField(char* field, std::size_t width, const char* text, std::size_t length) {
  padToField(text, field, width, length);
}

// The eight upper-case hexadecimal digits of a 32-bit value ("00001A2B").
tstring toHexText(unsigned value);
