#include "agent/protocol/key_packages.h"

#include <array>
#include <cstring>

#include "agent/base/md5.h"
#include "agent/protocol/aes_cipher.h"
#include "agent/protocol/gss_internal.h"
#include "agent/protocol/key_store_file.h"

namespace keystore {
namespace {

constexpr bool isPrime(std::uint64_t n) {
  if (n < 2 || n % 2 == 0) return n == 2;
  for (std::uint64_t d = 3; d * d <= n; d += 2) {
    if (n % d == 0) return false;
  }
  return true;
}

constexpr std::array<std::uint64_t, 256> makePrimeTable() {
  std::array<std::uint64_t, 256> table{};
  std::size_t count = 0;
  for (std::uint64_t n = 818143; count < table.size(); ++n) {
    if (isPrime(n)) table[count++] = n;
  }
  return table;
}

// Built and checked by the compiler, so every entry is known to be prime.
constexpr std::array<std::uint64_t, 256> kPrimes = makePrimeTable();
static_assert(kPrimes.front() == 818143 && kPrimes.back() == 821603);

constexpr unsigned char kStartHeader[3] = {0x03, 0x81, 0xb1};
constexpr unsigned char kAnswerHeader[2] = {0x03, 0x71};
constexpr unsigned char kCry1Tag[4] = {'C', 'R', 'Y', '1'};

// Start package offsets.
constexpr std::size_t kStartFlags = 3;
constexpr std::size_t kStartDigest = 4;
constexpr std::size_t kStartDigested = 20;
constexpr std::size_t kStartPlugin = 21;
constexpr std::size_t kStartPublic = 53;
constexpr std::size_t kStartAgent = 85;
constexpr std::size_t kStartFile = 117;

// Answer package offsets.
constexpr std::size_t kAnswerMark = 2;
constexpr std::size_t kAnswerDigest = 3;
constexpr std::size_t kAnswerDigested = 19;
constexpr std::size_t kAnswerStatus = 20;
constexpr std::size_t kAnswerPublic = 21;
constexpr std::size_t kAnswerPluginDigest = 85;

std::uint64_t loadBE(const unsigned char* p, int bytes) noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

void storeBE64(unsigned char* p, std::uint64_t v) noexcept {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v);
}

// The NUL-terminated text of a field; false when the field holds no NUL.
bool fieldText(const unsigned char* field, std::size_t size, std::string* text) {
  const void* nul = std::memchr(field, 0, size);
  if (nul == nullptr) return false;
  text->assign(reinterpret_cast<const char*>(field),
               static_cast<const unsigned char*>(nul) - field);
  return true;
}

}  // namespace

std::uint64_t exchangePrime(unsigned char index) noexcept { return kPrimes[index]; }

ExchangeParameters chooseExchangeParameters(const unsigned char* key, std::size_t n) noexcept {
  const unsigned char c = key[84 % n];
  const unsigned char i = key[169 % n];
  const unsigned char j = i ^ key[23 % n];
  const std::uint64_t first = kPrimes[j];
  const std::uint64_t second = kPrimes[static_cast<unsigned char>(i ^ c)];
  return first < second ? ExchangeParameters{first, second} : ExchangeParameters{second, first};
}

std::uint64_t powMod(std::uint64_t base, std::uint64_t exponent, std::uint64_t modulus) noexcept {
  using Wide = unsigned __int128;
  std::uint64_t result = 1 % modulus;
  base %= modulus;
  while (exponent != 0) {
    if (exponent & 1) result = static_cast<std::uint64_t>(Wide(result) * base % modulus);
    base = static_cast<std::uint64_t>(Wide(base) * base % modulus);
    exponent >>= 1;
  }
  return result;
}

int splitStartPackage(const unsigned char* package, std::size_t length, StartPackage* parts) {
  if (package == nullptr || parts == nullptr) return kKsWrongParameter;
  if (length != kStartPackageSize || std::memcmp(package, kStartHeader, 3) != 0) {
    return kKsWrongData;
  }
  unsigned char digest[16];
  MD5Buffer(package + kStartDigested, kStartPackageSize - kStartDigested, digest);
  if (!gssimpl::sameDigest(digest, package + kStartDigest, 16)) return kKsWrongHash;
  if (!fieldText(package + kStartPlugin, kStartNameField, &parts->pluginName) ||
      !fieldText(package + kStartAgent, kStartNameField, &parts->agentName) ||
      !fieldText(package + kStartFile, kStartNameField, &parts->keyStoreFile)) {
    return kKsWrongData;
  }
  parts->enciphered = (package[kStartFlags] & kStartEnciphered) != 0;
  for (int i = 0; i < 4; ++i) parts->publicValues[i] = loadBE(package + kStartPublic + 8 * i, 8);
  return 0;
}

int buildAnswerPackage(const AnswerPackage& parts, const unsigned char* key, std::size_t keyLength,
                       unsigned char* buffer, std::size_t* capacity) {
  if (buffer == nullptr || capacity == nullptr) return kKsWrongParameter;
  if (*capacity < kAnswerPackageSize) return kKsBufferTooSmall;
  unsigned char* a = buffer;
  std::memset(a, 0, kAnswerPackageSize);
  std::memcpy(a, kAnswerHeader, 2);
  a[kAnswerMark] = key != nullptr ? 0x81 : 0x01;
  a[kAnswerDigested] = 0x11;
  a[kAnswerStatus] = parts.status;
  for (int i = 0; i < 4; ++i) storeBE64(a + kAnswerPublic + 8 * i, parts.publicValues[i]);
  std::memcpy(a + kAnswerPluginDigest, parts.pluginDigest, 16);
  MD5Buffer(a + kAnswerDigested, kAnswerPackageSize - kAnswerDigested, a + kAnswerDigest);
  if (key != nullptr &&
      EncryptBuffer(key, keyLength, a + kAnswerDigest, kAnswerPackageSize - kAnswerDigest) != 0) {
    return kKsCannotEncrypt;
  }
  *capacity = kAnswerPackageSize;
  return 0;
}

int parseKeyPackage(const unsigned char* body, std::size_t length, KeyPackage* parts) {
  if (body == nullptr || parts == nullptr) return kKsWrongParameter;
  if (length < 12 || std::memcmp(body, kCry1Tag, 4) != 0) return kKsWrongData;
  parts->number = static_cast<std::uint32_t>(loadBE(body + 4, 4));
  parts->flags = static_cast<std::uint32_t>(loadBE(body + 8, 4));
  if (parts->flags == 0 || parts->flags == 1) return kKsWrongParameter;
  std::size_t at = 12;
  for (std::string* text : {&parts->agentName, &parts->pluginName, &parts->keyStoreFile}) {
    if (!fieldText(body + at, length - at, text)) return kKsWrongData;
    at += text->size() + 1;
  }
  if (length - at < 16 + 32 + 32) return kKsWrongData;
  parts->pluginDigest = body + at;
  parts->companyKey = body + at + 16;
  parts->nameKey = body + at + 48;
  return 0;
}

}  // namespace keystore
