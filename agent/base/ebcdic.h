// Byte translation through 256-byte tables, and the two tables the agent
// starts with: EBCDIC (code page 273, Germany and Austria) to Latin-1, and
// the identity. In the EBCDIC table 0xfe marks a code without a translation.
#pragma once

#include <cstddef>

namespace os400 {

// The same table on every call, for the life of the process.
const char* ebcdicToAsciiTable();
const char* identityTable();

// Replaces every byte b of the buffer by table[b].
void translate(const char* table, void* buffer, std::size_t length);
// Writes the translation of `length` source bytes to `destination`.
void translate(const char* table, void* destination, const void* source, unsigned length);

}  // namespace os400
