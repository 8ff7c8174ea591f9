// Random bytes for the security layer and the key store (session keys,
// context ids, the acceptor random, key exchange exponents), all from the
// operating system's generator, and the two big-endian integer routines of
// the token formats.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills the buffer from the system generator: 0; -1 for no buffer or a
// length of 0 or less; -13 when the generator fails.
int getRandomBytes(void* buffer, long long length);

// The same bytes with the codes of the layer's generator: 0; 32769 for no
// buffer or length 0; 32772 when the generator fails. (There is no seeded
// generator of our own: every random value comes from the system.)
inline constexpr int kRandomInvalid = 32769;
inline constexpr int kRandomUnavailable = 32772;
int getRandomEx2(void* buffer, std::size_t length);

// Most significant byte first. 5002 when an argument is missing, else 0.
int getBigEndian32(const unsigned char* bytes, std::uint32_t* value);
int putBigEndian64(std::uint64_t value, unsigned char* bytes);
