// The byte layouts of the key store's messages and the arithmetic of its key
// exchange: the 180-byte start package by which the server installs a new
// name key, the agent's 115-byte answer package, the key package that brings
// a company key and a name key in the agent's configuration, and the
// Diffie-Hellman style exchange over primes of about 20 bits that the start
// and answer packages carry. Integers are big-endian; every field is
// bounds-checked here, so callers work on checked parts only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace keystore {

inline constexpr std::size_t kStartPackageSize = 180;
inline constexpr std::size_t kAnswerPackageSize = 115;
inline constexpr std::size_t kStartNameField = 32;  // the three name fields of a start package
inline constexpr unsigned char kStartEnciphered = 0x80;
inline constexpr std::uint32_t kPackageNoAgentKey = 4;  // key package flag: company key only

// g and p of the exchange; g == p when the key picks one prime twice.
struct ExchangeParameters {
  std::uint64_t g = 0;
  std::uint64_t p = 0;
};

// The prime table: the 256 consecutive primes from 818143 to 821603.
std::uint64_t exchangePrime(unsigned char index) noexcept;
// The two primes that a company key picks, the smaller as g. `length` >= 1.
ExchangeParameters chooseExchangeParameters(const unsigned char* key, std::size_t length) noexcept;
// base^exponent mod modulus (modulus >= 1), with the base reduced first; x^0 is 1.
std::uint64_t powMod(std::uint64_t base, std::uint64_t exponent, std::uint64_t modulus) noexcept;

// A start package's fields after deciphering.
struct StartPackage {
  bool enciphered = false;  // flag bit 7 of byte 3
  std::string pluginName;
  std::uint64_t publicValues[4] = {};  // A0 to A3
  std::string agentName;
  std::string keyStoreFile;
};
// Takes apart a (deciphered) start package: 0; 5011 for another length or
// header, or a name field without its NUL; 5012 when the digest differs.
int splitStartPackage(const unsigned char* package, std::size_t length, StartPackage* parts);

struct AnswerPackage {
  std::uint64_t publicValues[4] = {};   // B0 to B3
  unsigned char pluginDigest[16] = {};  // zeros when the start package named no plug-in
  unsigned char status = 0;
};
// Builds the answer into buffer (room *capacity, set to 115); with a key the
// answer is marked and enciphered under it: 0; 5010 for too little room; 5006
// when the cipher fails.
int buildAnswerPackage(const AnswerPackage& parts, const unsigned char* key, std::size_t keyLength,
                       unsigned char* buffer, std::size_t* capacity);

// A key package's fields. The three keys point into the bytes that were parsed.
struct KeyPackage {
  std::uint32_t number = 0;
  std::uint32_t flags = 0;
  std::string agentName;
  std::string pluginName;
  std::string keyStoreFile;
  const unsigned char* pluginDigest = nullptr;  // 16 bytes
  const unsigned char* companyKey = nullptr;    // 32 bytes
  const unsigned char* nameKey = nullptr;       // 32 bytes, in clear
};
// Takes apart a key package after its tab byte (the deciphered bytes 1 to the
// end): 0; 5011 without "CRY1", for a text without its NUL or fields that do
// not fit; 5002 for the flags 0 and 1.
int parseKeyPackage(const unsigned char* body, std::size_t length, KeyPackage* parts);

}  // namespace keystore
