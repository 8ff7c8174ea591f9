// CRC-32/BZIP2: polynomial 0x04C11DB7, most significant bit first (not
// reflected), initial value and final XOR 0xFFFFFFFF. The checksum of the
// agent's resource ids and file-request keys.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sys {

// The CRC of the bytes, continuing from `previous`, the CRC of the bytes
// before them (0 to begin): crc32Bzip2(b, crc32Bzip2(a)) is the CRC of a
// followed by b. The register between the steps is the complement of the result.
std::uint32_t crc32Bzip2(const void* data, std::size_t length, std::uint32_t previous = 0) noexcept;

}  // namespace sys
