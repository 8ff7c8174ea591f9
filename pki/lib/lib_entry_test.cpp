// The library's staged start and stop through jx_zrpki, with the stage hook
// recording every stage's start and stop.
#include "pki/lib/lib_entry.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "mvpki_layout.h"
#include "pki/base/base_module.h"
#include "pki/crypto/crypto_module.h"
#include "pki/zrpki_test_util.h"

namespace {

using zrpkitest::kVersion;

std::vector<std::string> g_stageEvents;
std::set<int> g_failingStages;
int g_namesAsked = 0;

// A failing verify stage pushes what the module would.
int recordStage(int stage, bool stop) {
  g_stageEvents.push_back((stop ? "stop " : "start ") + std::to_string(stage));
  if (stop || g_failingStages.count(stage) == 0) return 0;
  if (stage == zrpki::kStageVerify) {
    zrpkiex_error_push_msg(kVersion, "zrpki_verify", "lib_entry_test.cpp", 1, 0x60001,
                           "unable to initialise zrpki_libverify");
  }
  return 1;
}

// "start first" ... "start last", or the stops from first down to last.
std::vector<std::string> stageRun(const char* what, int first, int last) {
  std::vector<std::string> events;
  const int step = first <= last ? 1 : -1;
  for (int stage = first; stage != last + step; stage += step) {
    events.push_back(std::string(what) + " " + std::to_string(stage));
  }
  return events;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void expectState(int initCount, int stageCount, int ocspStarted) {
  const zrpki::test::LibState state = zrpki::test::libState();
  EXPECT_EQ(state.initCount, initCount);
  EXPECT_EQ(state.stageCount, stageCount);
  EXPECT_EQ(state.ocspStarted, ocspStarted);
}

// An installation found through MVPKIHOME whose companions the test has
// loaded, as the service manager does before it starts the library.
class LibEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.addCompanions();
    environment_.set(MVPKI_HOME_ENV, tree_.home());
    ASSERT_EQ(mvopenssl_crypto_load_functions(kVersion, nullptr), 0);
    ASSERT_EQ(mvopenssl_ssl_load_functions(kVersion, nullptr), 0);
    ASSERT_EQ(zrpkiex_thread_load_functions(kVersion, nullptr), 0);
    zrpkiex_error_clear(kVersion);
    g_stageEvents.clear();
    g_failingStages.clear();
    zrpki::test::setStageHook(recordStage);
  }

  void TearDown() override {
    zrpki::test::setStageHook(nullptr);
    while (zrpkiex_lib_cleanup(kVersion) == 1) {
    }
    // A failed first initialisation keeps its base reference.
    while (zrpki::baseReferences() > 0) zrpki_libbase_cleanup(kVersion);
    zrpkiex_thread_unload_functions(kVersion);
    mvopenssl_ssl_unload_functions(kVersion);
    mvopenssl_crypto_unload_functions(kVersion);
  }

  zrpkitest::InstallTree tree_;
  zrpkitest::Environment environment_;
};

TEST_F(LibEntryTest, VersionsOutsideOneTo324StartNothing) {
  for (int version : {0, -5, 325, 1000}) {
    EXPECT_EQ(zrpkiex_lib_init_ex(version, 0, nullptr), -1) << version;
    EXPECT_EQ(zrpkiex_lib_init(version), -1) << version;
    EXPECT_EQ(zrpkiex_lib_init_ext(version, 0, nullptr, nullptr), -1) << version;
  }
  EXPECT_TRUE(g_stageEvents.empty());
  EXPECT_EQ(zrpki::baseReferences(), 0);
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);
  expectState(0, 0, 0);
  for (int version : {1, 324}) {
    EXPECT_EQ(zrpkiex_lib_init_ex(version, 0, nullptr), 0) << version;
    expectState(1, zrpki::kLibStages, 1);
    EXPECT_EQ(zrpkiex_lib_cleanup(version), 0) << version;
  }
}

TEST_F(LibEntryTest, EveryInitialisationNeedsItsCleanup) {
  EXPECT_EQ(zrpkiex_lib_cleanup(kVersion), 2);
  expectState(0, 0, 0);
  g_namesAsked = 0;
  const Zrpki_NameCallback names = [](int) -> const char* {
    ++g_namesAsked;
    return nullptr;
  };
  ASSERT_EQ(zrpkiex_lib_init_ext(kVersion, 0, nullptr, names), 0);
  EXPECT_EQ(g_stageEvents, stageRun("start", 1, zrpki::kLibStages));
  EXPECT_EQ(zrpkiex_lib_init(kVersion), 0);
  EXPECT_EQ(zrpkiex_lib_init_ex(kVersion, 0, tree_.libDir().c_str()), 0);
  expectState(3, zrpki::kLibStages, 1);
  EXPECT_EQ(g_namesAsked, 0);

  g_stageEvents.clear();
  EXPECT_EQ(zrpkiex_lib_cleanup(kVersion), 1);
  EXPECT_EQ(zrpkiex_lib_cleanup(kVersion), 1);
  EXPECT_TRUE(g_stageEvents.empty());
  expectState(1, zrpki::kLibStages, 1);
  EXPECT_EQ(zrpkiex_lib_cleanup(kVersion), 0);
  EXPECT_EQ(g_stageEvents, stageRun("stop", zrpki::kLibStages, 1));
  expectState(0, 0, 0);
  EXPECT_EQ(zrpki::baseReferences(), 0);
  EXPECT_EQ(zrpkiex_lib_cleanup(kVersion), 2);
  expectState(0, 0, 0);
}

TEST_F(LibEntryTest, FipsModeIsFiveWhileStopped) {
  for (int mode : {0, 1, 2}) {
    EXPECT_EQ(zrpkiex_lib_get_fips_mode(), 5);
    ASSERT_EQ(zrpkiex_lib_init_ex(kVersion, mode, nullptr), 0) << mode;
    EXPECT_EQ(zrpkiex_lib_get_fips_mode(), mode);
    EXPECT_EQ(zrpkiex_lib_cleanup(kVersion), 0);
    EXPECT_EQ(zrpkiex_lib_get_fips_mode(), 5);
  }
}

TEST_F(LibEntryTest, AnotherFipsModeIsRefusedSilently) {
  ASSERT_EQ(zrpkiex_lib_init_ex(kVersion, 1, nullptr), 0);
  zrpkiex_error_clear(kVersion);
  g_stageEvents.clear();
  EXPECT_EQ(zrpkiex_lib_init_ex(kVersion, 0, nullptr), -1);
  EXPECT_EQ(zrpkiex_lib_init(kVersion), -1);
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);
  EXPECT_TRUE(g_stageEvents.empty());
  expectState(1, zrpki::kLibStages, 1);
  EXPECT_EQ(zrpkiex_lib_get_fips_mode(), 1);
  EXPECT_EQ(zrpkiex_lib_cleanup(kVersion), 0);
}

struct FailingStart {
  std::set<int> failing;
  std::vector<std::string> stops;
};

TEST_F(LibEntryTest, FailingVerifyStageUndoesTheStartedStagesInReverse) {
  const std::vector<std::string> belowOcsp = stageRun("stop", zrpki::kStageHttp, 1);
  const FailingStart cases[] = {
      {{zrpki::kStageVerify}, joined({"stop 6"}, belowOcsp)},
      {{zrpki::kStageOcsp, zrpki::kStageVerify}, belowOcsp},
  };
  for (const FailingStart& c : cases) {
    g_failingStages = c.failing;
    g_stageEvents.clear();
    zrpkiex_error_clear(kVersion);
    EXPECT_EQ(zrpkiex_lib_init_ex(kVersion, 0, nullptr), -1);
    EXPECT_EQ(g_stageEvents, joined(stageRun("start", 1, zrpki::kStageVerify), c.stops));
    expectState(0, 0, 0);
    EXPECT_EQ(zrpkiex_lib_get_fips_mode(), 5);
    // The validating base reference stays: the stack tells what failed.
    EXPECT_EQ(zrpki::baseReferences(), 1);
    ASSERT_EQ(zrpkiex_error_depth(kVersion), 1);
    EXPECT_EQ(zrpkiex_error_code(kVersion), 0x60001);
    EXPECT_EQ(zrpkiex_lib_cleanup(kVersion), 2);
    zrpki_libbase_cleanup(kVersion);
  }
}

TEST_F(LibEntryTest, FailingOcspStartIsToleratedAndNotStopped) {
  g_failingStages = {zrpki::kStageOcsp};
  ASSERT_EQ(zrpkiex_lib_init_ex(kVersion, 0, nullptr), 0);
  expectState(1, zrpki::kLibStages, 0);
  g_stageEvents.clear();
  EXPECT_EQ(zrpkiex_lib_cleanup(kVersion), 0);
  EXPECT_EQ(g_stageEvents, joined(stageRun("stop", zrpki::kLibStages, zrpki::kStageVerify),
                                  stageRun("stop", zrpki::kStageHttp, 1)));
  expectState(0, 0, 0);
}

TEST_F(LibEntryTest, FailingModuleLeavesItsMessages) {
  // The crypto module runs in mode 0 already: the library's start in mode 1
  // fails in the crypto stage.
  ASSERT_EQ(zrpki_libcrypto_init(kVersion, 0, nullptr), 0);
  EXPECT_EQ(zrpkiex_lib_init_ex(kVersion, 1, nullptr), -1);
  EXPECT_EQ(g_stageEvents,
            joined(stageRun("start", 1, zrpki::kStageCrypto), stageRun("stop", 2, 1)));
  const std::vector<std::string> entries = zrpkitest::errorEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[0].find("conflicting FIPS mode"), std::string::npos) << entries[0];
  EXPECT_NE(entries[1].find("|unable to initialise zrpki_libcrypto"), std::string::npos)
      << entries[1];
  EXPECT_EQ(zrpki_libcrypto_cleanup(kVersion), 0);
}

TEST_F(LibEntryTest, SetHomeKeepsTheLoggersDirectory) {
  ASSERT_EQ(zrpkiex_lib_init(kVersion), 0);
  EXPECT_EQ(zrpkiex_lib_set_home(kVersion, tree_.home().c_str()), 0);
  EXPECT_EQ(zrpki::homeDirectory(), tree_.home());
  EXPECT_EQ(zrpkiex_lib_set_home(kVersion, ""), -1);
  EXPECT_EQ(zrpki::homeDirectory(), tree_.home());
  EXPECT_EQ(zrpkiex_lib_cleanup(kVersion), 0);
}

}  // namespace
