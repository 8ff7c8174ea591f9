#include "agent/protocol/random.h"

#include <sys/random.h>

#include <cerrno>

int getRandomBytes(void* buffer, long long length) {
  if (buffer == nullptr || length <= 0) return -1;
  auto* p = static_cast<unsigned char*>(buffer);
  auto left = static_cast<std::size_t>(length);
  while (left != 0) {
    // Large requests come back in parts; a signal may cut a wait for entropy.
    const ssize_t n = ::getrandom(p, left, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -13;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

int getRandomEx2(void* buffer, std::size_t length) {
  if (buffer == nullptr || length == 0) return kRandomInvalid;
  return getRandomBytes(buffer, static_cast<long long>(length)) == 0 ? 0 : kRandomUnavailable;
}

int getBigEndian32(const unsigned char* bytes, std::uint32_t* value) {
  if (bytes == nullptr || value == nullptr) return 5002;
  *value = static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
  return 0;
}

int putBigEndian64(std::uint64_t value, unsigned char* bytes) {
  if (bytes == nullptr) return 5002;
  for (int i = 7; i >= 0; --i, value >>= 8) bytes[i] = static_cast<unsigned char>(value);
  return 0;
}
