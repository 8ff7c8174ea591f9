// The registry record of the shared installation: its keys and values, the
// small registry functions every step uses, version texts and numbers, the
// dependency value of each calling application, and the retirement of a
// legacy installer's registration.
#pragma once

#include <string>
#include <string_view>

#include "mvpki_layout.h"
#include "platform/registry.h"
#include "setup/installer.h"

namespace setup {

using platform::registry::Hive;

inline constexpr const char* kSharedKey = "SOFTWARE\\Morvane\\Shared";
inline constexpr const char* kMvpkiKeyName = "MVPKI5";
inline constexpr const char* kMvpkiKey = MVPKI_REGISTRY_KEY;
inline constexpr const char* kDependenciesKey = MVPKI_REGISTRY_KEY "\\Dependencies";
inline constexpr const char* kLegacyKey = "SOFTWARE\\Morvane\\Shared\\ZRPKI";
inline constexpr const char* kVersionValue = "Version";
inline constexpr const char* kInstallDirValue = MVPKI_REGISTRY_INSTALL_DIR;
inline constexpr const char* kDisabledOldValue = "DisabledOld";

// The set this installer carries, and the legacy version without a files log.
inline constexpr int kVersionMajor = 5;
inline constexpr int kVersionMinor = 2;
inline constexpr int kVersionPatch = 4;
inline constexpr const char* kLegacyVersionText = "2.3.3";

// The packed product code under which the legacy installer registered itself.
inline constexpr const char* kLegacyProductCode = "8E2F4C1A7B3D59E06A1C4F8B2D7E3A95";

// The registry functions: booleans as the installer uses them.
bool ReadRegistryString(Hive hive, std::string_view key, std::string_view name, std::string& text);
// Creates the key when missing ("Unable to create registry key.\n").
bool SetRegistryString(Installer& run, Hive hive, std::string_view key, std::string_view name,
                       std::string_view text);
bool DeleteRegistryValue(Hive hive, std::string_view key, std::string_view name);
// -1 when the key cannot be read.
int CountRegistryValues(Hive hive, std::string_view key);
// Deletes parent\name with its subkeys; an empty name is refused.
bool DeleteRegistryTree(Installer& run, Hive hive, std::string_view parent, std::string_view name);

std::string VersionText(int a, int b, int c);
// (a * 1000 + b) * 1000 + c of "a.b.c", each part digits only and at most
// 1000; -1 for anything else.
int VersionFromText(std::string_view text);
// This installer's version text, "5.2.4".
std::string InstallerVersionText();

// 1 no "Version", 2 a valid one (existingVersion set), 0 an invalid one.
int ReadExistingVersion(Installer& run, std::string& text);
bool SetVersionValue(Installer& run, std::string_view text);
bool SetInstallDirValue(Installer& run, std::string_view directory);
bool AddDependency(Installer& run);
bool RemoveDependency(Installer& run);
int CountDependencies();
bool IsLegacyDisabled(Installer& run);
void RetireLegacyMsiRegistration(Installer& run);

}  // namespace setup
