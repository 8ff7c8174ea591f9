#include "pki/crypto/crypto_test_util.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdio>
#include <map>

#include "mvpki_layout.h"
#include "pki/crypto/crypto_module.h"
#include "pki/loaders.h"
#include "tests/support/temp_dir.h"

namespace cryptotest {

CryptoModule::CryptoModule(int fipsMode) {
  tree_.addCompanions();
  environment_.set(MVPKI_HOME_ENV, tree_.home());
  EXPECT_EQ(mvopenssl_crypto_load_functions(kVersion, nullptr), 0);
  EXPECT_EQ(zrpki_libcrypto_init(kVersion, fipsMode, nullptr), 0);
  zrpkiex_error_clear(kVersion);
}

CryptoModule::~CryptoModule() {
  zrpki_libcrypto_cleanup(kVersion);
  mvopenssl_crypto_unload_functions(kVersion);
}

const CipherName kCipherNames[33] = {
    {1028, "des-cbc"},      {1032, "des-ede-cbc"},  {1036, "des-ede3-cbc"}, {1040, "desx-cbc"},
    {1044, "rc2-cbc"},      {1052, "aes-128-cbc"},  {1056, "aes-192-cbc"},  {1060, "aes-256-cbc"},
    {2052, "des-ecb"},      {2056, "des-ede"},      {2060, "des-ede3"},     {2068, "rc2-ecb"},
    {2076, "aes-128-ecb"},  {2080, "aes-192-ecb"},  {2084, "aes-256-ecb"},  {3076, "des-cfb"},
    {3080, "des-ede-cfb"},  {3084, "des-ede3-cfb"}, {3092, "rc2-cfb"},      {3100, "aes-128-cfb"},
    {3104, "aes-192-cfb"},  {3108, "aes-256-cfb"},  {4100, "des-ofb"},      {4104, "des-ede-ofb"},
    {4108, "des-ede3-ofb"}, {4116, "rc2-ofb"},      {4124, "aes-128-ofb"},  {4128, "aes-192-ofb"},
    {4132, "aes-256-ofb"},  {5144, "rc4"},          {8220, "aes-128-ctr"},  {8224, "aes-192-ctr"},
    {8228, "aes-256-ctr"},
};

std::string toHex(const unsigned char* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < length; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 15];
  }
  return hex;
}

std::string hexOf(const std::string& bytes) {
  return toHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::vector<unsigned char> fromHex(const std::string& hex) {
  std::vector<unsigned char> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string runCommand(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  std::string out;
  char buffer[4096];
  for (size_t n; pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    out.append(buffer, n);
  }
  if (pipe != nullptr) {
    EXPECT_EQ(::pclose(pipe), 0) << command;
  }
  return out;
}

std::string runPython(const std::string& script) {
  jxtest::TempDir dir;
  jxtest::writeFile(dir.file("oracle.py"), script);
  return runCommand("/usr/bin/python3 " + dir.file("oracle.py"));
}

std::string readBack(const std::string& command, const std::string& der) {
  jxtest::TempDir dir;
  const std::string path = dir.file("in.der");
  jxtest::writeFile(path, der);
  std::string line = command;
  line.replace(line.find("{}"), 2, path);
  return runCommand(line + " 2>/dev/null");
}

std::string takeBuffer(unsigned char* bytes, int length) {
  std::string taken = length > 0 ? std::string(reinterpret_cast<char*>(bytes), length) : "";
  zrpki_mem_free(kVersion, bytes);
  return taken;
}

const std::string& generatedKeyDer(const std::string& kind) {
  static std::map<std::string, std::string> made;
  auto found = made.find(kind);
  if (found != made.end()) return found->second;
  jxtest::TempDir dir;
  const std::string key = " -outform DER -out " + dir.file("key.der") + " 2>/dev/null";
  if (kind.rfind("rsa", 0) == 0) {
    runCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + kind.substr(3) + key);
  } else if (kind.rfind("dsa", 0) == 0) {
    const std::string params = dir.file("params.pem");
    runCommand(
        "openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:" + kind.substr(3) +
        " -out " + params + " 2>/dev/null && openssl genpkey -paramfile " + params + key);
  } else {
    runCommand("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256" + key);
  }
  return made[kind] = jxtest::readFile(dir.file("key.der"));
}

EVP_PKEY* privateKeyFromDer(const std::string& der) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(der.size()));
  EXPECT_NE(key, nullptr);
  return key;
}

EVP_PKEY* publicHalfOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  const unsigned char* cursor = der;
  EVP_PKEY* half = d2i_PUBKEY(nullptr, &cursor, length);
  OPENSSL_free(der);
  EXPECT_NE(half, nullptr);
  return half;
}

Zrpki_Key* libraryKeyOf(EVP_PKEY* key) {
  Zrpki_Key* made = nullptr;
  EXPECT_EQ(zrpki_key_from_evp_pkey(kVersion, key, &made), 0);
  return made;
}

Zrpki_Key* symmetricKey(int type, const std::string& hex, int effectiveBits) {
  const std::vector<unsigned char> bytes = fromHex(hex);
  Zrpki_Key* made = nullptr;
  EXPECT_EQ(zrpki_symkey_create_rc2(kVersion, type, bytes.data(), static_cast<int>(bytes.size()),
                                    effectiveBits, &made),
            0);
  return made;
}

int libraryVerify(Zrpki_Key* key, int type, const std::string& data, const std::string& signature) {
  Zrpki_VerifyState* state = nullptr;
  if (zrpkiex_verify_init(kVersion, type, key, &state) != 0) return -2;
  zrpkiex_verify_update(kVersion, state, data.data(), data.size());
  const int result = zrpkiex_verify_final(kVersion, state,
                                          reinterpret_cast<const unsigned char*>(signature.data()),
                                          static_cast<int>(signature.size()));
  zrpkiex_verify_release(kVersion, state);
  return result;
}

}  // namespace cryptotest
