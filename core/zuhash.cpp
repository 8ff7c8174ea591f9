// The digests MD5 (RFC 1321), SHA-256, SHA-384 and SHA-512 (FIPS 180-4) of
// one buffer. Each runs its compression function over the whole blocks of the
// data, then over the final one or two blocks with the padding and length.
#include <bit>
#include <cstdint>
#include <cstring>

#include "jxcore.h"

namespace {

// Feeds the data and its padding (0x80, zeros, the bit length in
// lengthBytes bytes, big- or little-endian) to compress() block by block.
template <size_t BlockSize, size_t LengthBytes, bool BigEndian, typename Compress>
void digestBlocks(const uint8_t* data, size_t size, Compress compress) {
  size_t whole = size / BlockSize * BlockSize;
  for (size_t at = 0; at < whole; at += BlockSize) compress(data + at);
  uint8_t tail[2 * BlockSize] = {};
  size_t rest = size - whole;
  if (rest != 0) memcpy(tail, data + whole, rest);
  tail[rest] = 0x80;
  size_t tailSize = rest + 1 + LengthBytes <= BlockSize ? BlockSize : 2 * BlockSize;
  // The bit length; lengths here are below 2^31 bytes, so 64 bits hold it.
  uint64_t bits = static_cast<uint64_t>(size) * 8;
  for (size_t i = 0; i < 8; ++i) {
    size_t at = BigEndian ? tailSize - 1 - i : tailSize - LengthBytes + i;
    tail[at] = static_cast<uint8_t>(bits >> (8 * i));
  }
  for (size_t at = 0; at < tailSize; at += BlockSize) compress(tail + at);
}

template <typename T>
T loadBig(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v = (v << 8) | p[i];
  return v;
}

template <typename T>
void storeBig(T v, uint8_t* p) {
  for (size_t i = sizeof(T); i-- > 0;) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// ---- MD5 ----

// floor(abs(sin(i + 1)) * 2^32), as RFC 1321 lists them.
constexpr uint32_t kMd5Constants[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kMd5Shifts[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void md5(const uint8_t* data, size_t size, uint8_t out[16]) {
  uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  digestBlocks<64, 8, false>(data, size, [&h](const uint8_t* block) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
      m[i] = block[4 * i] | (block[4 * i + 1] << 8) | (block[4 * i + 2] << 16) |
             (static_cast<uint32_t>(block[4 * i + 3]) << 24);
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int g;
      switch (i / 16) {
        case 0:
          f = (b & c) | (~b & d), g = i;
          break;
        case 1:
          f = (d & b) | (~d & c), g = (5 * i + 1) % 16;
          break;
        case 2:
          f = b ^ c ^ d, g = (3 * i + 5) % 16;
          break;
        default:
          f = c ^ (b | ~d), g = (7 * i) % 16;
          break;
      }
      uint32_t rotated = std::rotl(a + f + kMd5Constants[i] + m[g], kMd5Shifts[i / 16][i % 4]);
      a = d;
      d = c;
      c = b;
      b += rotated;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d;
  });
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(h[i] >> (8 * k));
  }
}

// ---- SHA-2 ----

constexpr uint32_t kSha256Constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint64_t kSha512Constants[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

// The parameters of the SHA-2 family by word size: block size, bytes of the
// length field, rounds, constants and the rotation and shift amounts of the
// message schedule (small sigma 0 and 1) and the rounds (big sigma 0 and 1).
template <typename Word>
struct Sha2;

template <>
struct Sha2<uint32_t> {
  static constexpr size_t kBlock = 64, kLengthBytes = 8, kRounds = 64;
  static constexpr const uint32_t* kConstants = kSha256Constants;
  static constexpr int kSigma0[3] = {7, 18, 3}, kSigma1[3] = {17, 19, 10};
  static constexpr int kBigSigma0[3] = {2, 13, 22}, kBigSigma1[3] = {6, 11, 25};
};

template <>
struct Sha2<uint64_t> {
  static constexpr size_t kBlock = 128, kLengthBytes = 16, kRounds = 80;
  static constexpr const uint64_t* kConstants = kSha512Constants;
  static constexpr int kSigma0[3] = {1, 8, 7}, kSigma1[3] = {19, 61, 6};
  static constexpr int kBigSigma0[3] = {28, 34, 39}, kBigSigma1[3] = {14, 18, 41};
};

// SHA-256 (32-bit words) or SHA-384/512 (64-bit words) from the initial
// hash value, written out as its first outSize bytes.
template <typename Word>
void sha2(const uint8_t* data, size_t size, const Word (&init)[8], uint8_t* out, size_t outSize) {
  using P = Sha2<Word>;
  Word h[8];
  memcpy(h, init, sizeof h);
  digestBlocks<P::kBlock, P::kLengthBytes, true>(data, size, [&h](const uint8_t* block) {
    Word w[P::kRounds];
    for (size_t i = 0; i < 16; ++i) w[i] = loadBig<Word>(block + sizeof(Word) * i);
    for (size_t i = 16; i < P::kRounds; ++i) {
      Word s0 = std::rotr(w[i - 15], P::kSigma0[0]) ^ std::rotr(w[i - 15], P::kSigma0[1]) ^
                (w[i - 15] >> P::kSigma0[2]);
      Word s1 = std::rotr(w[i - 2], P::kSigma1[0]) ^ std::rotr(w[i - 2], P::kSigma1[1]) ^
                (w[i - 2] >> P::kSigma1[2]);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    Word v[8];
    memcpy(v, h, sizeof v);
    for (size_t i = 0; i < P::kRounds; ++i) {
      Word s1 = std::rotr(v[4], P::kBigSigma1[0]) ^ std::rotr(v[4], P::kBigSigma1[1]) ^
                std::rotr(v[4], P::kBigSigma1[2]);
      Word ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
      Word t1 = v[7] + s1 + ch + P::kConstants[i] + w[i];
      Word s0 = std::rotr(v[0], P::kBigSigma0[0]) ^ std::rotr(v[0], P::kBigSigma0[1]) ^
                std::rotr(v[0], P::kBigSigma0[2]);
      Word maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
      memmove(v + 1, v, 7 * sizeof v[0]);
      v[4] += t1;
      v[0] = t1 + s0 + maj;
    }
    for (int i = 0; i < 8; ++i) h[i] += v[i];
  });
  for (size_t i = 0; i < outSize / sizeof(Word); ++i) storeBig(h[i], out + sizeof(Word) * i);
}

constexpr uint32_t kSha256Init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
constexpr uint64_t kSha512Init[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                     0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                     0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
constexpr uint64_t kSha384Init[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                                     0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                                     0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};

// The digest of (data, length) by f into out; the export's result.
template <typename F>
int32_t digest(const void* data, int32_t length, uint8_t* out, F f) {
  if (out == nullptr) return 0;
  if (length <= 0) return f(reinterpret_cast<const uint8_t*>(""), 0, out), 0;
  if (data == nullptr) return -1;
  f(static_cast<const uint8_t*>(data), static_cast<size_t>(length), out);
  return 0;
}

}  // namespace

JXCORE_API int32_t ZUHASH_Md5(const void* data, int32_t length, uint8_t* out) {
  return digest(data, length, out, md5);
}

JXCORE_API int32_t ZUHASH_Sha256(const void* data, int32_t length, uint8_t* out) {
  return digest(data, length, out,
                [](const uint8_t* d, size_t n, uint8_t* o) { sha2(d, n, kSha256Init, o, 32); });
}

JXCORE_API int32_t ZUHASH_Sha384(const void* data, int32_t length, uint8_t* out) {
  return digest(data, length, out,
                [](const uint8_t* d, size_t n, uint8_t* o) { sha2(d, n, kSha384Init, o, 48); });
}

JXCORE_API int32_t ZUHASH_Sha512(const void* data, int32_t length, uint8_t* out) {
  return digest(data, length, out,
                [](const uint8_t* d, size_t n, uint8_t* o) { sha2(d, n, kSha512Init, o, 64); });
}
