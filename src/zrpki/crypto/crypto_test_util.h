// Test support for the crypto module: the module started over the built
// companions, hexadecimal texts, and Python as an outside oracle.
#pragma once

#include <string>
#include <vector>

#include "src/zrpki/zrpki_test_util.h"

namespace cryptotest {

using zrpkitest::kVersion;

// The crypto library loaded (as a client does) and the crypto module
// started with `fipsMode` on an installation found through MVPKIHOME; the
// destructor stops and unloads both.
class CryptoModule {
 public:
  explicit CryptoModule(int fipsMode = 0);
  ~CryptoModule();
  const zrpkitest::InstallTree& tree() const { return tree_; }

 private:
  zrpkitest::InstallTree tree_;
  zrpkitest::Environment environment_;
};

std::string toHex(const unsigned char* bytes, size_t length);
std::vector<unsigned char> fromHex(const std::string& hex);

// Runs /usr/bin/python3 with `script` and returns its standard output.
std::string runPython(const std::string& script);

}  // namespace cryptotest
