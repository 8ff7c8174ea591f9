// jx7::decodeTable turns a code table that the server sends into a byte
// translation map.
#pragma once

#include <cstddef>

namespace jx7 {

inline constexpr std::size_t kCodeTableSize = 512;

// Fills the 256-byte map from a 512-byte code table: bytes 0-255 hold a value
// per code, bytes 256-511 a flag byte per code (1: the code is mapped to its
// value; 2: this entry names the default for unmapped codes, a blank when no
// entry does). With `invert` the map goes from values back to codes. Another
// size throws JXException 2000147.
void decodeTable(unsigned char* map, const unsigned char* table, std::size_t size, bool invert);

}  // namespace jx7
