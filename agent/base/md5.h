// MD5 (RFC 1321): the routines that the security layer, the key store and
// file transfer share, and sys::MD5Digest, the running digest with which
// file transfer checks that source and target hold the same bytes. The
// digest is computed by libcrypto's MD5 routines, on a state held in the
// context: a digest allocates nothing (a sealed message takes two).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "agent/base/tstring.h"

// A running digest. It holds libcrypto's MD5 state and wipes it when it
// goes; it cannot be copied.
struct MD5Context {
  MD5Context() = default;
  ~MD5Context();
  MD5Context(const MD5Context&) = delete;
  MD5Context& operator=(const MD5Context&) = delete;

  alignas(8) unsigned char state[96] = {};  // libcrypto's MD5_CTX
  bool started = false;                     // between MD5Init and MD5Final
};

// Starts a digest. Failures of libcrypto throw RuntimeException.
void MD5Init(MD5Context* context);
// Adds bytes; a context that was not started is started first.
void MD5Update(MD5Context* context, const void* data, std::size_t length);
// Writes the 16-byte digest and wipes the running state: the context must be
// started afresh after (MD5Update does that by itself).
void MD5Final(unsigned char digest[16], MD5Context* context);
// One shot.
void MD5Buffer(const void* data, std::size_t length, unsigned char digest[16]);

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
  // The digest of everything added so far, finished on a copy of the running
  // state: hashing goes on undisturbed (restart points sample it mid-file).
  Value current() const;
  // Two upper-case hexadecimal digits per byte, in byte order (32 characters).
  static tstring toHexString(const unsigned char* digest);

 private:
  MD5Context context_;
};

}  // namespace sys
