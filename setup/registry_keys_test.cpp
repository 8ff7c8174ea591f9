#include "setup/registry_keys.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "setup/setup_test_util.h"

namespace {

namespace reg = platform::registry;
using reg::Hive;
using setuptest::Joined;

class RegistryKeysTest : public setuptest::SetupFixture {};

TEST(VersionTest, FromTextAsTheRulesSay) {
  const struct {
    const char* text;
    int number;
  } cases[] = {
      {"5.2.4", 5002004},
      {"1000.0.1000", 1000001000},
      {"1001.0.0", -1},
      {"5.2", -1},
      {"5.2.4.1", -1},
      {"5..4", -1},
      {"5.2.x", -1},
      {"", -1},
      {"05.002.004", 5002004},
      {"2.3.3", 2003003},
      {".2.3", -1},
      {"1.2.", -1},
      {"-1.2.3", -1},
      {"1.2.3 ", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(setup::VersionFromText(c.text), c.number) << c.text;
  }
  EXPECT_EQ(setup::InstallerVersionText(), "5.2.4");
  EXPECT_EQ(setup::VersionText(10, 0, 7), "10.0.7");
}

TEST_F(RegistryKeysTest, WriteCreatesItsKeyAndARefusedKeyIsReported) {
  setup::Installer& run = newRun();
  ASSERT_TRUE(setup::SetRegistryString(run, Hive::kLocalMachine, "A\\B\\C", "v", "text"));
  std::string text;
  EXPECT_TRUE(setup::ReadRegistryString(Hive::kLocalMachine, "A\\B\\C", "v", text));
  EXPECT_EQ(text, "text");
  EXPECT_EQ(setup::CountRegistryValues(Hive::kLocalMachine, "A\\B\\C"), 1);
  EXPECT_EQ(setup::CountRegistryValues(Hive::kLocalMachine, "A\\Missing"), -1);
  EXPECT_EQ(log(), "");

  // The store refuses key names beginning with '.'.
  EXPECT_FALSE(setup::SetRegistryString(run, Hive::kLocalMachine, "A\\.hidden", "v", "x"));
  EXPECT_EQ(log(), "Unable to create registry key.\n");
  EXPECT_TRUE(setup::DeleteRegistryValue(Hive::kLocalMachine, "A\\B\\C", "v"));
  EXPECT_FALSE(setup::DeleteRegistryValue(Hive::kLocalMachine, "A\\B\\C", "v"));
}

TEST_F(RegistryKeysTest, TreeDeleteRefusesAnEmptyNameAndDeletesSubkeys) {
  setup::Installer& run = newRun();
  ASSERT_EQ(reg::writeString(Hive::kLocalMachine, setup::kDependenciesKey, "App1", "5.2.4"), 0);
  ASSERT_EQ(reg::writeString(Hive::kLocalMachine, setup::kMvpkiKey, "Version", "5.2.4"), 0);

  EXPECT_FALSE(setup::DeleteRegistryTree(run, Hive::kLocalMachine, setup::kSharedKey, ""));
  EXPECT_EQ(log(), "Attempt to delete registry from ..\\SOFTWARE\\Morvane\\Shared\\ down.\n");
  EXPECT_EQ(setup::CountDependencies(), 1);

  EXPECT_TRUE(
      setup::DeleteRegistryTree(run, Hive::kLocalMachine, setup::kSharedKey, setup::kMvpkiKeyName));
  EXPECT_EQ(setup::CountRegistryValues(Hive::kLocalMachine, setup::kMvpkiKey), -1);
  EXPECT_EQ(setup::CountDependencies(), -1);
  EXPECT_EQ(setup::CountRegistryValues(Hive::kLocalMachine, setup::kSharedKey), 0);
}

TEST_F(RegistryKeysTest, ExistingVersionAndDependencies) {
  setup::Installer& run = newRun();
  run.options.verbose = true;
  std::string text;
  EXPECT_EQ(setup::ReadExistingVersion(run, text), 1);
  EXPECT_EQ(run.existingVersion, -1);
  ASSERT_TRUE(setup::SetVersionValue(run, "5.2.x"));
  EXPECT_EQ(setup::ReadExistingVersion(run, text), 0);
  EXPECT_EQ(run.existingVersion, -1);
  ASSERT_TRUE(setup::SetVersionValue(run, "2.3.3"));
  EXPECT_EQ(setup::ReadExistingVersion(run, text), 2);
  EXPECT_EQ(text, "2.3.3");
  EXPECT_EQ(run.existingVersion, 2003003);
  EXPECT_EQ(log(), "Existing Version RV=1\nExisting Version RV=0\nExisting Version RV=2\n");

  EXPECT_EQ(setup::CountDependencies(), -1);
  run.options.callerId = "App (1) & $x";
  ASSERT_TRUE(setup::AddDependency(run));
  run.options.callerId = "App2";
  ASSERT_TRUE(setup::AddDependency(run));
  EXPECT_EQ(setup::CountDependencies(), 2);
  ASSERT_TRUE(setup::ReadRegistryString(Hive::kLocalMachine, setup::kDependenciesKey,
                                        "App (1) & $x", text));
  EXPECT_EQ(text, "5.2.4");
  EXPECT_TRUE(setup::RemoveDependency(run));
  EXPECT_FALSE(setup::RemoveDependency(run));
  EXPECT_EQ(setup::CountDependencies(), 1);
}

TEST_F(RegistryKeysTest, NoLegacyRegistrationTracesFourPlacesAndWritesNothing) {
  setup::Installer& run = newRun();
  run.options.verbose = run.options.veryVerbose = true;
  setup::RetireLegacyMsiRegistration(run);
  const std::string code = setup::kLegacyProductCode;
  const std::vector<std::string> lines = {
      "Legacy ZRPKI installer not found under Software\\Classes\\Installer\\Products\\" + code +
          "\n",
      "Legacy ZRPKI installer not found under "
      "Software\\Microsoft\\Windows\\CurrentVersion\\Installer\\Products\\" +
          code + "\n",
      "Legacy ZRPKI installer not found under Software\\Microsoft\\Installer\\Products\\" + code +
          "\n",
      "Legacy ZRPKI installer not found under Installer\\Products\\" + code + "\n"};
  EXPECT_EQ(log(), Joined(lines));
  EXPECT_FALSE(setup::IsLegacyDisabled(run));
  // Nothing was written: the registry's root holds nothing.
  std::error_code ec;
  EXPECT_TRUE(!std::filesystem::exists(path("registry"), ec) ||
              std::filesystem::is_empty(path("registry"), ec));
}

TEST_F(RegistryKeysTest, ALegacyRegistrationIsDeletedAndDisablesRemoval) {
  const std::string key =
      std::string("Software\\Microsoft\\Installer\\Products\\") + setup::kLegacyProductCode;
  ASSERT_EQ(reg::writeString(Hive::kCurrentUser, key + "\\SourceList", "PackageName", "z.msi"), 0);
  setup::Installer& run = newRun();
  run.options.verbose = run.options.veryVerbose = true;
  setup::RetireLegacyMsiRegistration(run);
  EXPECT_EQ(setup::CountRegistryValues(Hive::kCurrentUser, key), -1);
  EXPECT_EQ(
      setup::CountRegistryValues(Hive::kCurrentUser, "Software\\Microsoft\\Installer\\Products"),
      0);
  std::string value;
  ASSERT_TRUE(
      setup::ReadRegistryString(Hive::kLocalMachine, setup::kMvpkiKey, "DisabledOld", value));
  EXPECT_EQ(value, "1");
  const std::string text = log();
  EXPECT_NE(text.find("Found legacy ZRPKI installer Product Key: " + key + " removing...\n"),
            std::string::npos);
  EXPECT_NE(text.find("Set 'DisabledOld' registry value.\n"), std::string::npos);

  setup::Installer& later = newRun();
  EXPECT_TRUE(setup::IsLegacyDisabled(later));
  EXPECT_NE(log().find("Found 'DisabledOld' value under the ZRPKI registry key. A legacy version "
                       "of ZRPKI has been installed and may still be in use. Removal will not "
                       "continue.\n"),
            std::string::npos);
}

}  // namespace
