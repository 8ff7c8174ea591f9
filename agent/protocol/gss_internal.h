// Helpers shared by the parts of the security layer: big-endian fields,
// wiped scratch bytes, the cipher with status mapping, the registered
// callbacks and the status return that sets the minor code.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "agent/protocol/aes_cipher.h"
#include "agent/protocol/gss.h"

namespace gssimpl {

inline constexpr unsigned char kCry1[4] = {'C', 'R', 'Y', '1'};

inline std::uint32_t loadBE32(const unsigned char* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

inline void storeBE32(unsigned char* p, std::uint32_t v) noexcept {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

inline void wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

// Compares a received digest with the one computed, in time that does not
// depend on where they differ.
inline bool sameDigest(const unsigned char* a, const unsigned char* b, std::size_t n) noexcept {
  return CRYPTO_memcmp(a, b, n) == 0;
}

// Scratch bytes that are wiped when they go (decrypted tokens, key copies).
template <std::size_t N>
struct Secret {
  unsigned char b[N] = {};
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(b, N); }
  unsigned char* operator+(std::size_t offset) noexcept { return b + offset; }
  unsigned char& operator[](std::size_t i) noexcept { return b[i]; }
};

// Sets the minor code and returns the major status.
inline OM_uint32 fail(OM_uint32* minor, OM_uint32 minorCode, OM_uint32 major) noexcept {
  if (minor != nullptr) *minor = minorCode;
  return major;
}

// A cipher object for the key, one way; null when it cannot be made.
inline CipherPtr makeCipher(const unsigned char* key, std::size_t keyLength,
                            bool encrypt) noexcept {
  CipherObject* raw = nullptr;
  InitializeOneWay(&raw, key, keyLength, encrypt);
  return CipherPtr(raw);
}

// The cipher schedules of one direction (enciphering or deciphering) of a
// context's session key: its leading 16, 24 or 32 bytes, as the header block
// and each qop's data part need them. A schedule is made at its first use and
// again when the key is no longer the one it was made of; the keys kept for
// that comparison are wiped with the schedules.
class KeySchedules {
 public:
  explicit KeySchedules(bool encrypt) noexcept : encrypt_(encrypt) {}
  KeySchedules(const KeySchedules&) = delete;
  KeySchedules& operator=(const KeySchedules&) = delete;
  ~KeySchedules();

  // The schedule of the first `keyLength` (16, 24 or 32) bytes of `key`;
  // null when it cannot be made.
  CipherObject* get(const unsigned char key[kGssKeySize], std::size_t keyLength) noexcept;

 private:
  struct Slot {
    CipherPtr cipher;
    unsigned char key[kGssKeySize] = {};
  };
  bool encrypt_;
  Slot slots_[3];  // 16, 24 and 32 bytes
};

// The context's schedules of one direction, made at the first call (null
// when memory is short).
KeySchedules* sealSchedules(gss_ctx_rec& context) noexcept;
KeySchedules* unsealSchedules(gss_ctx_rec& context) noexcept;

// One-shot ECB under a key: true on success.
bool encipher(const unsigned char* key, std::size_t keyLength, unsigned char* data,
              std::size_t length) noexcept;
bool decipher(const unsigned char* key, std::size_t keyLength, unsigned char* data,
              std::size_t length) noexcept;

// The callbacks registered by the key store.
const gss_callbacks& callbacks() noexcept;

// Splits a user or anonymous name "<sep>first<sep>second<sep>third" in place
// into at most three fields (the third keeps further separators); missing
// fields are empty.
void splitNameFields(char* text, const char* fields[3]) noexcept;

// Allocates `length` bytes (plus a NUL after them) for a buffer the caller
// releases with gss_release_buffer; false when memory is short.
bool allocateBuffer(gss_buffer_desc* buffer, std::size_t length) noexcept;

// A one-element credential for `name` with the given key and usage; null when
// memory is short. The name is copied.
gss_cred_id_t makeCredential(const gss_name_rec& name, const unsigned char key[kGssKeySize],
                             unsigned char usage) noexcept;

// The name text as a C text (null when empty), and its first 32 bytes
// zero-padded, as the tokens carry it.
const char* nameText(const gss_name_rec* name) noexcept;
void nameField(const gss_name_rec* name, unsigned char field[32]) noexcept;

// Imports a name from a 32-byte token field (up to its NUL, the NUL counted)
// with the mechanism identifier as its type; null when memory is short.
gss_name_t nameFromField(const unsigned char field[32]) noexcept;

}  // namespace gssimpl
