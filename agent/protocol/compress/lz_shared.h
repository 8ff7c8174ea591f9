// Helpers the context and window methods share (LZP, LZX, LZSS, run-length):
// the context hash of a table order, match measuring and the overlapping copy.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace jxcompress {

struct HashSpec {
  uint32_t mask = 0;  // buckets - 1
  unsigned shift = 0;
  uint32_t start = 0;  // the hash after CR LF CR LF
};

inline HashSpec hashSpec(unsigned order, uint32_t hashLog) {
  uint64_t b = uint64_t{512} << hashLog;
  if (order < 4) b = std::min<uint64_t>(b, uint64_t{1} << (8 * order));
  unsigned s;
  switch (order) {
    case 1:
      s = 8;
      break;
    case 2:
      s = b >= 32768 ? 8 : b >= 8192 ? 7 : b >= 2048 ? 6 : b >= 512 ? 5 : 4;
      break;
    case 3:
      s = b >= 4194304  ? 8
          : b >= 524288 ? 7
          : b >= 65536  ? 6
          : b >= 8192   ? 5
          : b >= 1024   ? 4
          : b >= 128    ? 3
                        : 2;
      break;
    default:
      s = b >= 2097152 ? 6 : b >= 131072 ? 5 : b >= 8192 ? 4 : b >= 512 ? 3 : 2;
      break;
  }
  HashSpec h;
  h.mask = static_cast<uint32_t>(b - 1);
  h.shift = s;
  const uint64_t terms[4] = {10, uint64_t{13} << s, uint64_t{10} << (2 * s),
                             uint64_t{13} << (3 * s)};
  uint64_t v = 0;
  for (unsigned i = 0; i < order; ++i) v ^= terms[i];
  h.start = static_cast<uint32_t>(v & h.mask);
  return h;
}

inline uint32_t matchLength(const uint8_t* src, const uint8_t* cur, uint32_t limit) {
  uint32_t n = 0;
  while (n + 8 <= limit) {
    uint64_t a, b;
    std::memcpy(&a, src + n, 8);
    std::memcpy(&b, cur + n, 8);
    if (a != b) return n + (__builtin_ctzll(a ^ b) >> 3);
    n += 8;
  }
  while (n < limit && src[n] == cur[n]) ++n;
  return n;
}

// Longest match the LZ encoders look for, and the input they keep ahead of
// the position they code.
inline constexpr uint32_t kMaxMatch = 32767;
inline constexpr size_t kLookahead = 32767;

// Bytes a copy may write past its end (the buffers keep this much room).
inline constexpr size_t kCopySlack = 16;

// Copies as if byte by byte (the source may overlap what it produces);
// may write up to kCopySlack - 1 bytes past the end.
inline void copyOverlapping(uint8_t* dst, uint32_t d, uint32_t len) {
  const uint8_t* src = dst - d;
  if (d >= 16) {
    for (uint32_t i = 0; i < len; i += 16) std::memcpy(dst + i, src + i, 16);
  } else if (d >= 8) {
    for (uint32_t i = 0; i < len; i += 8) std::memcpy(dst + i, src + i, 8);
  } else if (d == 1) {
    std::memset(dst, src[0], len);
  } else {
    for (uint32_t i = 0; i < len; ++i) dst[i] = src[i];
  }
}

}  // namespace jxcompress
