#include "core/des.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

namespace jxcore::des {
namespace {

// The FIPS 46 tables, bit positions counted from 1 = most significant.
constexpr uint8_t kInitialPermutation[64] = {
    58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,  62, 54, 46, 38, 30, 22,
    14, 6,  64, 56, 48, 40, 32, 24, 16, 8,  57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
    27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7};

constexpr uint8_t kFinalPermutation[64] = {
    40, 8,  48, 16, 56, 24, 64, 32, 39, 7,  47, 15, 55, 23, 63, 31, 38, 6,  46, 14, 54, 22,
    62, 30, 37, 5,  45, 13, 53, 21, 61, 29, 36, 4,  44, 12, 52, 20, 60, 28, 35, 3,  43, 11,
    51, 19, 59, 27, 34, 2,  42, 10, 50, 18, 58, 26, 33, 1,  41, 9,  49, 17, 57, 25};

constexpr uint8_t kPermutedChoice1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                          10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                          63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                          14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t kPermutedChoice2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr uint8_t kRotations[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr uint8_t kPermutation[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23,
                                      26, 5, 18, 31, 10, 2,  8,  24, 14, 32, 27,
                                      3,  9, 19, 13, 30, 6,  22, 11, 4,  25};

constexpr uint8_t kSBoxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Takes bit table[i] of the inWidth-bit value `in` as bit i of the result
// (both counted from the most significant bit).
constexpr uint64_t permute(uint64_t in, const uint8_t* table, int outWidth, int inWidth) {
  uint64_t out = 0;
  for (int i = 0; i < outWidth; ++i) {
    out = (out << 1) | ((in >> (inWidth - table[i])) & 1);
  }
  return out;
}

// Each S-box followed by the permutation P, indexed by the box's 6 input
// bits in the order the expansion delivers them (row from the outer bits).
constexpr std::array<std::array<uint32_t, 64>, 8> makeSpBoxes() {
  std::array<std::array<uint32_t, 64>, 8> sp{};
  for (int box = 0; box < 8; ++box) {
    for (int in = 0; in < 64; ++in) {
      int row = ((in >> 4) & 2) | (in & 1);
      int column = (in >> 1) & 0xF;
      uint64_t nibble = static_cast<uint64_t>(kSBoxes[box][row * 16 + column]) << (28 - 4 * box);
      sp[box][in] = static_cast<uint32_t>(permute(nibble, kPermutation, 32, 32));
    }
  }
  return sp;
}

constexpr auto kSpBoxes = makeSpBoxes();

uint64_t load64(const uint8_t* bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < kBlockSize; ++i) v = (v << 8) | bytes[i];
  return v;
}

void store64(uint64_t v, uint8_t* bytes) {
  for (size_t i = kBlockSize; i-- > 0;) {
    bytes[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// The 16 rounds with the subkeys in the given order.
void crypt(const uint8_t (&subkeys)[16][8], bool decrypt, const uint8_t* in, uint8_t* out) {
  uint64_t block = permute(load64(in), kInitialPermutation, 64, 64);
  uint32_t left = static_cast<uint32_t>(block >> 32);
  uint32_t right = static_cast<uint32_t>(block);
  for (int round = 0; round < 16; ++round) {
    const uint8_t* k = subkeys[decrypt ? 15 - round : round];
    uint32_t f = 0;
    for (int box = 0; box < 8; ++box) {
      // Expansion E: box i sees the bits 4i .. 4i + 5 (1-based, wrapping).
      uint32_t six = (std::rotl(right, (4 * box - 1) & 31) >> 26) & 0x3F;
      f |= kSpBoxes[box][six ^ k[box]];
    }
    uint32_t next = left ^ f;
    left = right;
    right = next;
  }
  uint64_t preoutput = (static_cast<uint64_t>(right) << 32) | left;
  store64(permute(preoutput, kFinalPermutation, 64, 64), out);
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

int digitValue(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= '0' && u <= '9' ? u - '0' : u - 55;
}

}  // namespace

Cipher::Cipher(const uint8_t key[kBlockSize]) { schedule(key); }

Cipher::Cipher(const char* keyText) {
  uint8_t key[kBlockSize] = {};
  if (keyText != nullptr) {
    for (size_t i = 0; i < kBlockSize && keyText[i] != '\0'; ++i) {
      key[i] = static_cast<uint8_t>(keyText[i]);
    }
  }
  schedule(key);
  wipe(key, sizeof key);
}

Cipher::~Cipher() { wipe(subkeys_, sizeof subkeys_); }

void Cipher::schedule(const uint8_t key[kBlockSize]) {
  uint64_t cd = permute(load64(key), kPermutedChoice1, 56, 64);
  uint32_t c = static_cast<uint32_t>(cd >> 28) & 0x0FFFFFFF;
  uint32_t d = static_cast<uint32_t>(cd) & 0x0FFFFFFF;
  for (int round = 0; round < 16; ++round) {
    int r = kRotations[round];
    c = ((c << r) | (c >> (28 - r))) & 0x0FFFFFFF;
    d = ((d << r) | (d >> (28 - r))) & 0x0FFFFFFF;
    uint64_t k = permute((static_cast<uint64_t>(c) << 28) | d, kPermutedChoice2, 48, 56);
    for (int box = 0; box < 8; ++box) {
      subkeys_[round][box] = static_cast<uint8_t>((k >> (42 - 6 * box)) & 0x3F);
    }
    wipe(&k, sizeof k);
  }
  wipe(&cd, sizeof cd);
  wipe(&c, sizeof c);
  wipe(&d, sizeof d);
}

void Cipher::encrypt(const uint8_t in[kBlockSize], uint8_t out[kBlockSize]) const {
  crypt(subkeys_, false, in, out);
}

void Cipher::decrypt(const uint8_t in[kBlockSize], uint8_t out[kBlockSize]) const {
  crypt(subkeys_, true, in, out);
}

void encodeBlock(const Cipher& cipher, const uint8_t plain[kBlockSize], char hex[16]) {
  uint8_t block[kBlockSize];
  cipher.encrypt(plain, block);
  for (size_t i = 0; i < kBlockSize; ++i) {
    hex[2 * i] = kHexDigits[block[i] >> 4];
    hex[2 * i + 1] = kHexDigits[block[i] & 0xF];
  }
}

size_t decodeBlocks(const Cipher& cipher, const char* digits, size_t length, uint8_t* out) {
  if (length == 0 || length % 16 != 0) return 0;
  size_t written = 0;
  for (size_t at = 0; at < length; at += 16) {
    uint8_t block[kBlockSize];
    for (size_t i = 0; i < kBlockSize; ++i) {
      block[i] = static_cast<uint8_t>(digitValue(digits[at + 2 * i]) * 16 +
                                      digitValue(digits[at + 2 * i + 1]));
    }
    cipher.decrypt(block, out + written);
    written += kBlockSize;
  }
  return written;
}

bool readKeyFile(const char* path, char* key, size_t size) {
  if (size == 0) return false;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                (st.st_mode & (S_IRWXG | S_IRWXO)) == 0 &&
                (st.st_uid == ::geteuid() || st.st_uid == 0);
  size_t length = 0;
  while (usable && length < size - 1) {
    ssize_t n = ::read(fd, key + length, size - 1 - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) usable = false;
    if (n <= 0) break;
    length += static_cast<size_t>(n);
  }
  ::close(fd);
  key[length] = '\0';
  key[strcspn(key, "\r\n")] = '\0';
  return usable && key[0] != '\0';
}

void wipe(void* data, size_t size) { ::explicit_bzero(data, size); }

}  // namespace jxcore::des
