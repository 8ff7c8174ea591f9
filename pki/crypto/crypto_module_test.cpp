// The crypto module: its counted start and stop with the FIPS mode, the lock
// callbacks, and the cipher-id map against OpenSSL's own names.
#include "pki/crypto/crypto_module.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "mvpki_layout.h"
#include "pki/base/base_module.h"
#include "pki/crypto/crypto_test_util.h"
#include "pki/loaders.h"

namespace {

using cryptotest::kVersion;

TEST(CryptoModule, StartsAndStopsByCountInOneFipsMode) {
  EXPECT_EQ(zrpki_libcrypto_fips_mode(), 5);
  {
    cryptotest::CryptoModule module(0);
    EXPECT_EQ(zrpki_libcrypto_fips_mode(), 0);
    ASSERT_EQ(zrpki_libcrypto_init(kVersion, 0, nullptr), 0);
    EXPECT_EQ(zrpki_libcrypto_cleanup(kVersion), 1);  // one start left
    EXPECT_EQ(zrpki_libcrypto_fips_mode(), 0);
    EXPECT_TRUE(zrpki::baseRunning());
  }
  EXPECT_EQ(zrpki_libcrypto_fips_mode(), 5);
  EXPECT_FALSE(zrpki::baseRunning());
  EXPECT_FALSE(zrpki::cryptoLockHeld(0));
}

// OpenSSL's providers are the process's: once the module stopped, the
// process's other users of OpenSSL (a PKCS#11 module, a TLS link) still find
// the default algorithms, as they did before it started.
TEST(CryptoModule, AStopLeavesOpenSslToTheRestOfTheProcess) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      cryptotest::CryptoModule module(0);
      EVP_MD* during = EVP_MD_fetch(nullptr, "SHA256", nullptr);
      EXPECT_NE(during, nullptr);
      EVP_MD_free(during);
    }
    EVP_MD* after = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EXPECT_NE(after, nullptr);
    EVP_MD_free(after);
  }
}

TEST(CryptoModule, AnotherFipsModeIsRefusedAndChangesNothing) {
  cryptotest::CryptoModule module(0);
  EXPECT_EQ(zrpki_libcrypto_init(kVersion, 1, nullptr), -1);
  EXPECT_EQ(zrpkitest::errorEntries(),
            (std::vector<std::string>{
                "0x30001|zrpki_crypto|crypto_module.cpp|library already initialized in "
                "conflicting FIPS mode.",
                "0x30001|zrpki_crypto|crypto_module.cpp|unable to initialise zrpki_libcrypto"}));
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(zrpki_libcrypto_fips_mode(), 0);
  EXPECT_FALSE(zrpki::fipsRestricted());
}

TEST(CryptoModule, AStopWithoutAStartChangesNothing) {
  EXPECT_EQ(zrpki_libcrypto_cleanup(kVersion), 0);
  EXPECT_EQ(zrpki_libcrypto_fips_mode(), 5);
  EXPECT_EQ(zrpki::cryptoLoaderState().count, 0);
}

TEST(CryptoModule, FipsModeOneRestricts) {
  cryptotest::CryptoModule module(1);
  EXPECT_EQ(zrpki_libcrypto_fips_mode(), 1);
  EXPECT_TRUE(zrpki::fipsRestricted());
}

TEST(CryptoModule, AStartWithoutTheCryptoLibraryFailsAndUndoesItself) {
  zrpkitest::InstallTree tree;
  tree.add(MVPKI_THREAD_LIB_FILE, ZRPKI_THREAD_SO);  // the thread library only
  zrpkitest::Environment environment;
  environment.set(MVPKI_HOME_ENV, tree.home());
  testing::internal::CaptureStderr();
  EXPECT_EQ(zrpki_libcrypto_init(kVersion, 0, nullptr), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(zrpkitest::errorEntries(),
            (std::vector<std::string>{
                "0x30001|zrpki_crypto|crypto_module.cpp|unable to initialise zrpki_libcrypto"}));
  zrpkiex_error_clear(kVersion);
  EXPECT_FALSE(zrpki::baseRunning());
  EXPECT_EQ(zrpki::threadLoaderState().count, 0);
  EXPECT_EQ(zrpki_libcrypto_fips_mode(), 5);
}

TEST(CryptoModule, TheLockingCallbackSkipsTheFipsLocksAndRefusesOthers) {
  cryptotest::CryptoModule module;
  ASSERT_EQ(zrpki::cryptoLockCount(), 41);
  zrpki_openssl_locking_cb(CRYPTO_LOCK, 0, "x.c", 1);
  EXPECT_TRUE(zrpki::cryptoLockHeld(0));
  zrpki_openssl_locking_cb(CRYPTO_UNLOCK, 0, "x.c", 2);
  EXPECT_FALSE(zrpki::cryptoLockHeld(0));
  for (int fips : {39, 40}) {
    zrpki_openssl_locking_cb(CRYPTO_LOCK, fips, "x.c", 3);
    EXPECT_FALSE(zrpki::cryptoLockHeld(fips)) << fips;
  }
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);
  for (int outside : {41, -1}) {
    zrpki_openssl_locking_cb(CRYPTO_LOCK, outside, "x.c", 4);
    EXPECT_EQ(zrpkiex_error_code(kVersion), 3);
    EXPECT_STREQ(zrpkiex_error_msg(kVersion), "OpenSSL lock out of range");
  }
  zrpkiex_error_clear(kVersion);
}

TEST(CryptoModule, ThreadIdsAreTheThreadLibrarysAndCached) {
  cryptotest::CryptoModule module;
  const unsigned long mine = zrpki_openssl_thread_id_cb();
  EXPECT_EQ(mine, zrpkiex_thread_self(kVersion));
  EXPECT_EQ(zrpki_openssl_thread_id_cb(), mine);
  unsigned long other = 0;
  std::thread([&] { other = zrpki_openssl_thread_id_cb(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, mine);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

TEST(CryptoModule, EveryCipherIdGivesItsOpenSslCipher) {
  cryptotest::CryptoModule module;
  const std::string listed = cryptotest::runPython(
      "import subprocess\n"
      "print(subprocess.run(['openssl', 'enc', '-list'], check=True,\n"
      "      capture_output=True, text=True).stdout.split())\n");
  for (const cryptotest::CipherName& c : cryptotest::kCipherNames) {
    SCOPED_TRACE(c.id);
    const EVP_CIPHER* cipher = nullptr;
    ASSERT_EQ(zrpki_cipher_get_evp(kVersion, c.id, &cipher), 0);
    ASSERT_NE(cipher, nullptr);
    EXPECT_EQ(lower(EVP_CIPHER_get0_name(cipher)), c.name);
    EXPECT_NE(listed.find(std::string("'-") + c.name + "'"), std::string::npos);
  }
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);
  const EVP_CIPHER* cipher = EVP_rc4();
  EXPECT_EQ(zrpki_cipher_get_evp(kVersion, 1048, &cipher), -1);
  EXPECT_EQ(cipher, nullptr);
  EXPECT_EQ(
      zrpkitest::errorEntries(),
      (std::vector<std::string>{"0x3000e|zrpki_crypto|crypto_module.cpp|unknown cipher: 1048"}));
  zrpkiex_error_clear(kVersion);
}

}  // namespace
