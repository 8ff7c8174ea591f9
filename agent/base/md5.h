// MD5 (RFC 1321): the routines that the security layer, the key store and
// file transfer share, and sys::MD5Digest, the running digest with which
// file transfer checks that source and target hold the same bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "agent/base/tstring.h"

struct MD5Context {
  std::uint32_t state[4];    // A, B, C, D
  std::uint32_t count[2];    // bits so far, low and high word
  unsigned char buffer[64];  // a block not yet complete
};

// The RFC 1321 initial values and a zero count.
void MD5Init(MD5Context* context);
void MD5Update(MD5Context* context, const void* data, std::size_t length);
// Appends the padding and the bit count, writes the 16-byte digest and
// overwrites the context with zeros: it must be started afresh after.
void MD5Final(unsigned char digest[16], MD5Context* context);
// One shot: a fresh context, one update, final.
void MD5Buffer(const void* data, std::size_t length, unsigned char digest[16]);
// The block transform over `blocks` whole 64-byte blocks.
void MD5Blocks(std::uint32_t state[4], const void* data, std::size_t blocks);

namespace sys {

class MD5Digest {
 public:
  static constexpr std::size_t kSize = 16;
  using Value = std::array<unsigned char, kSize>;

  MD5Digest() { reset(); }
  // Starts afresh.
  void reset() { MD5Init(&context_); }
  void update(const void* data, std::size_t length) { MD5Update(&context_, data, length); }
  // The digest of everything added; the context is wiped and started afresh.
  Value digest();
  // Two upper-case hexadecimal digits per byte, in byte order (32 characters).
  static tstring toHexString(const unsigned char* digest);

 private:
  MD5Context context_;
};

}  // namespace sys
