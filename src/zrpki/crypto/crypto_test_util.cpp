#include "src/zrpki/crypto/crypto_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "mvpki_layout.h"
#include "src/zrpki/crypto/crypto_module.h"
#include "src/zrpki/loaders.h"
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

std::string toHex(const unsigned char* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < length; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 15];
  }
  return hex;
}

std::vector<unsigned char> fromHex(const std::string& hex) {
  std::vector<unsigned char> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string runPython(const std::string& script) {
  jxtest::TempDir dir;
  jxtest::writeFile(dir.file("oracle.py"), script);
  const std::string command = "/usr/bin/python3 " + dir.file("oracle.py");
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  for (size_t n; pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    out.append(buffer, n);
  }
  if (pipe != nullptr) {
    EXPECT_EQ(::pclose(pipe), 0) << script;
  }
  return out;
}

}  // namespace cryptotest
