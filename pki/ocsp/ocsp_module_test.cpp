// The OCSP and HTTP modules' counted starts and stops.
#include "pki/ocsp/ocsp_module.h"

#include <gtest/gtest.h>

#include "pki/base/base_module.h"
#include "pki/crypto/crypto_module.h"
#include "pki/crypto/crypto_test_util.h"
#include "pki/http/http_module.h"

namespace {

using zrpkitest::kVersion;

TEST(HttpModuleTest, StartsHoldTheBaseModuleOnce) {
  zrpkitest::BaseModule base;
  const int held = zrpki::baseReferences();
  ASSERT_EQ(zrpki_libhttp_init(kVersion), 0);
  ASSERT_EQ(zrpki_libhttp_init(kVersion), 0);
  EXPECT_EQ(zrpki::baseReferences(), held + 1);
  zrpki_libhttp_cleanup(kVersion);
  EXPECT_EQ(zrpki::baseReferences(), held + 1);
  zrpki_libhttp_cleanup(kVersion);
  EXPECT_EQ(zrpki::baseReferences(), held);
  // A stop without a start stops nothing, and the next start counts anew.
  zrpki_libhttp_cleanup(kVersion);
  EXPECT_EQ(zrpki::baseReferences(), held);
  ASSERT_EQ(zrpki_libhttp_init(kVersion), 0);
  EXPECT_EQ(zrpki::baseReferences(), held + 1);
  zrpki_libhttp_cleanup(kVersion);
  EXPECT_EQ(zrpki::baseReferences(), held);
}

TEST(OcspModuleTest, StartHoldsTheCertAndHttpModules) {
  cryptotest::CryptoModule crypto;
  const int held = zrpki::baseReferences();
  ASSERT_EQ(zrpki_libocsp_init(kVersion, 0, nullptr), 0);
  ASSERT_EQ(zrpki_libocsp_init(kVersion, 0, nullptr), 0);
  EXPECT_EQ(zrpki::baseReferences(), held + 1);  // the HTTP module's
  zrpki_libocsp_cleanup(kVersion);
  zrpki_libocsp_cleanup(kVersion);
  EXPECT_EQ(zrpki::baseReferences(), held);
  zrpki_libocsp_cleanup(kVersion);
  // Every crypto start the module made was given back: the fixture's is
  // the last.
  EXPECT_EQ(zrpki_libcrypto_init(kVersion, 0, nullptr), 0);
  EXPECT_EQ(zrpki_libcrypto_cleanup(kVersion), 1);
}

TEST(OcspModuleTest, FailedStartSaysSoAndStartsAgainLater) {
  cryptotest::CryptoModule crypto;  // FIPS mode 0
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(zrpki_libocsp_init(kVersion, 1, nullptr), -1);
  const std::vector<std::string> entries = zrpkitest::errorEntries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back(),
            "0x120001|zrpki_ocsp|ocsp_module.cpp|unable to initialise zrpki_libocsp");
  // The failed start is not counted: the next one starts the modules.
  const int held = zrpki::baseReferences();
  ASSERT_EQ(zrpki_libocsp_init(kVersion, 0, nullptr), 0);
  EXPECT_EQ(zrpki::baseReferences(), held + 1);
  zrpki_libocsp_cleanup(kVersion);
  EXPECT_EQ(zrpki::baseReferences(), held);
}

}  // namespace
