// The DES block cipher (FIPS 46) and the block coding of the DES text form:
// 8-byte blocks enciphered one by one (ECB) and written as 16 upper-case
// hexadecimal digits each. jxcore's password exports and the job messenger's
// decoder are built from this file, so both read and write the same texts.
// The cipher keeps its subkeys only as long as the object lives and wipes
// them when it goes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace jxcore::des {

inline constexpr size_t kBlockSize = 8;

class Cipher {
 public:
  // The DES key is the 8 bytes; the low bit of each (parity) is not used.
  explicit Cipher(const uint8_t key[kBlockSize]);
  // The key is the first 8 bytes of the key text; a shorter text is padded
  // with zero bytes.
  explicit Cipher(const char* keyText);
  ~Cipher();
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  // One block; in and out may be the same.
  void encrypt(const uint8_t in[kBlockSize], uint8_t out[kBlockSize]) const;
  void decrypt(const uint8_t in[kBlockSize], uint8_t out[kBlockSize]) const;

 private:
  void schedule(const uint8_t key[kBlockSize]);
  // The sixteen 48-bit subkeys as eight 6-bit groups each, in round order.
  uint8_t subkeys_[16][8];
};

// Enciphers one block and writes it as 16 upper-case hex digits (no NUL).
void encodeBlock(const Cipher& cipher, const uint8_t plain[kBlockSize], char hex[16]);

// Deciphers `length` / 16 groups of 16 digits into out (8 bytes per group)
// and returns the number of bytes written; a length of 0 or not a multiple
// of 16 writes nothing. A digit '0'-'9' counts as its value and every other
// character as its code - 55, so 'A'-'F' read as 10-15 and lower-case digits
// read wrongly. Each group is read before its bytes are written, so out may
// be the digits' own buffer (decoding in place).
size_t decodeBlocks(const Cipher& cipher, const char* digits, size_t length, uint8_t* out);

// The key text that applies when none is configured, as its Latin-1 bytes:
// jxcore's built-in key, also the job messenger's default for protected
// command parts.
inline constexpr char kDefaultKeyText[] = "\x6D\x65\x72\x6C\xF3\x62\x75\x74";

// Reads a key text from a key file into key[0..size): a regular file, owned
// by the caller or root, that only its owner may access; the text ends at
// the first line end. False when the file can't be used or holds no text.
bool readKeyFile(const char* path, char* key, size_t size);

// Overwrites memory that held key material, in a way the compiler keeps.
void wipe(void* data, size_t size);

}  // namespace jxcore::des
