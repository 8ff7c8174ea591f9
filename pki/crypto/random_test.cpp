// Random numbers: strings of each character kind, drawing, and the state
// file.
#include "pki/crypto/random.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "pki/crypto/crypto_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using cryptotest::kVersion;

TEST(RandomStrings, EdgesOfTheBuffer) {
  cryptotest::CryptoModule module;
  char buffer[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(zrpki_random_string(kVersion, buffer, 1, 2), buffer);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], 'x');
  EXPECT_EQ(zrpki_random_string(kVersion, buffer, 0, 2), nullptr);
  EXPECT_EQ(zrpki_random_string(kVersion, nullptr, 4, 2), nullptr);
  EXPECT_EQ(zrpkitest::errorEntries(),
            (std::vector<std::string>{"0x3|zrpki_crypto|random.cpp|Invalid parameter(s)",
                                      "0x3|zrpki_crypto|random.cpp|Invalid parameter(s)"}));
  zrpkiex_error_clear(kVersion);
}

struct KindCase {
  int kind;
  int (*allowed)(int c);
  const char* sample;  // characters that must turn up over the draws
};
int printable(int c) { return c >= 32 && c <= 126; }
int letter(int c) { return std::isalpha(c); }
int letterOrDigit(int c) { return std::isalnum(c); }
const KindCase kKinds[] = {
    {0, printable, " ~!0aZ"},
    {1, letter, "AZaz"},
    {2, letterOrDigit, "09AZaz"},
};

TEST(RandomStrings, EachKindDrawsFromItsCharacters) {
  cryptotest::CryptoModule module;
  for (const KindCase& k : kKinds) {
    SCOPED_TRACE(k.kind);
    std::string seen;
    for (int round = 0; round < 60; ++round) {
      char buffer[129];
      ASSERT_EQ(zrpki_random_string(kVersion, buffer, sizeof buffer, k.kind), buffer);
      ASSERT_EQ(std::string(buffer).size(), sizeof buffer - 1);
      for (const char* c = buffer; *c != '\0'; ++c) {
        ASSERT_TRUE(k.allowed(static_cast<unsigned char>(*c))) << *c;
        if (seen.find(*c) == std::string::npos) seen += *c;
      }
    }
    for (const char* c = k.sample; *c != '\0'; ++c)
      EXPECT_NE(seen.find(*c), std::string::npos) << *c;
  }
  char sixteen[16];
  ASSERT_NE(zrpki_random_string(kVersion, sixteen, 16, 2), nullptr);
  EXPECT_EQ(std::string(sixteen).size(), 15u);
}

TEST(Random, DrawsAndSeeds) {
  cryptotest::CryptoModule module;
  unsigned char a[32] = {}, b[32] = {};
  EXPECT_EQ(zrpkiex_random_data(kVersion, a, sizeof a), 0);
  EXPECT_EQ(zrpkiex_random_data(kVersion, b, sizeof b), 0);
  EXPECT_NE(std::string(a, a + 32), std::string(b, b + 32));
  zrpkiex_random_seed(kVersion, "entropy", 7, 1.5);
  zrpkiex_random_system(kVersion);
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);
}

TEST(Random, StateFileSaveAndLoad) {
  cryptotest::CryptoModule module;
  jxtest::TempDir dir;
  const std::string path = dir.file("rand.state");
  jxtest::writeFile(path, "old, readable by all");
  ::chmod(path.c_str(), 0644);
  ASSERT_EQ(zrpkiex_random_save_state(kVersion, path.c_str()), 0);
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_GT(status.st_size, 0);
  EXPECT_EQ(zrpkiex_random_load_state(kVersion, path.c_str()), status.st_size);

  const std::string kilobyte = dir.file("kilobyte");
  jxtest::writeFile(kilobyte, std::string(1024, 'r'));
  EXPECT_EQ(zrpkiex_random_load_state(kVersion, kilobyte.c_str()), 1024);

  const std::string missing = dir.file("missing");
  const std::string noDirectory = dir.file("no/such/dir/rand.state");
  EXPECT_EQ(zrpkiex_random_load_state(kVersion, missing.c_str()), -1);
  EXPECT_EQ(zrpkiex_random_save_state(kVersion, noDirectory.c_str()), -1);
  EXPECT_EQ(zrpkitest::errorEntries(),
            (std::vector<std::string>{
                "0x8|zrpki_crypto|random.cpp|loading random state from file: " + missing,
                "0x8|zrpki_crypto|random.cpp|saving random state to file: " + noDirectory}));
  zrpkiex_error_clear(kVersion);
  // Nothing is left behind beside the state file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            2);
}

}  // namespace
