// Base64 (RFC 4648, section 4) over libcrypto: the standard alphabet, '='
// padding to whole groups of four characters, no line breaks. The decoder
// takes exactly what the encoder writes; anything else is refused whole,
// never cut short or read past.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace jx7 {

// The base64 text of the bytes.
std::string base64Encode(const void* bytes, std::size_t length);

// Decodes base64 text: true with the bytes in *out. False, with *out empty,
// for a length that is not a multiple of 4, a character outside the
// alphabet (white space and line breaks included), '=' anywhere but in the
// last one or two places, or unused bits before the padding that are not 0.
bool base64Decode(std::string_view text, std::vector<std::uint8_t>* out);

}  // namespace jx7
