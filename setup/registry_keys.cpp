#include "setup/registry_keys.h"

#include <cstdio>
#include <vector>

namespace setup {

namespace reg = platform::registry;

namespace {

bool KeyExists(Hive hive, std::string_view key) {
  uint32_t count = 0;
  return reg::countValues(hive, key, count) == 0;
}

std::string Join(std::string_view parent, std::string_view name) {
  std::string path(parent);
  path += '\\';
  path += name;
  return path;
}

}  // namespace

bool ReadRegistryString(Hive hive, std::string_view key, std::string_view name, std::string& text) {
  return reg::readString(hive, key, name, text) == 0;
}

bool SetRegistryString(Installer& run, Hive hive, std::string_view key, std::string_view name,
                       std::string_view text) {
  if (!KeyExists(hive, key) && reg::createKey(hive, key) != 0) {
    PrintMessage(run, kError, "Unable to create registry key.\n");
    return false;
  }
  return reg::writeString(hive, key, name, text) == 0;
}

bool DeleteRegistryValue(Hive hive, std::string_view key, std::string_view name) {
  return reg::deleteValue(hive, key, name) == 0;
}

int CountRegistryValues(Hive hive, std::string_view key) {
  uint32_t count = 0;
  if (reg::countValues(hive, key, count) != 0) return -1;
  return static_cast<int>(count);
}

bool DeleteRegistryTree(Installer& run, Hive hive, std::string_view parent, std::string_view name) {
  if (name.empty()) {
    PrintMessage(run, kError, "Attempt to delete registry from ..\\%.*s\\ down.\n",
                 static_cast<int>(parent.size()), parent.data());
    return false;
  }
  // The store deletes a key with everything below it in one step.
  return reg::deleteKey(hive, Join(parent, name)) == 0;
}

std::string VersionText(int a, int b, int c) {
  char text[40];
  std::snprintf(text, sizeof text, "%d.%d.%d", a, b, c);
  return text;
}

std::string InstallerVersionText() {
  return VersionText(kVersionMajor, kVersionMinor, kVersionPatch);
}

int VersionFromText(std::string_view text) {
  const std::size_t first = text.find('.');
  if (first == std::string_view::npos) return -1;
  const std::size_t second = text.find('.', first + 1);
  if (second == std::string_view::npos) return -1;
  const std::string_view parts[3] = {
      text.substr(0, first), text.substr(first + 1, second - first - 1), text.substr(second + 1)};
  int result = 0;
  for (std::string_view part : parts) {
    if (part.empty()) return -1;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return -1;
      value = value * 10 + (c - '0');
      if (value > 1000) return -1;
    }
    result = result * 1000 + value;
  }
  return result;
}

int ReadExistingVersion(Installer& run, std::string& text) {
  int result = 1;
  if (ReadRegistryString(Hive::kLocalMachine, kMvpkiKey, kVersionValue, text)) {
    run.existingVersion = VersionFromText(text);
    result = run.existingVersion == -1 ? 0 : 2;
  }
  PrintMessage(run, kInfo, "Existing Version RV=%d\n", result);
  return result;
}

bool SetVersionValue(Installer& run, std::string_view text) {
  return SetRegistryString(run, Hive::kLocalMachine, kMvpkiKey, kVersionValue, text);
}

bool SetInstallDirValue(Installer& run, std::string_view directory) {
  return SetRegistryString(run, Hive::kLocalMachine, kMvpkiKey, kInstallDirValue, directory);
}

bool AddDependency(Installer& run) {
  if (!SetRegistryString(run, Hive::kLocalMachine, kDependenciesKey, run.options.callerId,
                         InstallerVersionText())) {
    PrintMessage(run, kError, "Failed to set registry dependency value.\n");
    return false;
  }
  return true;
}

bool RemoveDependency(Installer& run) {
  return DeleteRegistryValue(Hive::kLocalMachine, kDependenciesKey, run.options.callerId);
}

int CountDependencies() { return CountRegistryValues(Hive::kLocalMachine, kDependenciesKey); }

bool IsLegacyDisabled(Installer& run) {
  std::string value;
  if (!ReadRegistryString(Hive::kLocalMachine, kMvpkiKey, kDisabledOldValue, value)) return false;
  PrintMessage(run, kError,
               "Found 'DisabledOld' value under the ZRPKI registry key. A legacy version of ZRPKI "
               "has been installed and may still be in use. Removal will not continue.\n");
  return true;
}

void RetireLegacyMsiRegistration(Installer& run) {
  struct Place {
    Hive hive;
    const char* parent;
  };
  static constexpr Place kPlaces[] = {
      {Hive::kLocalMachine, "Software\\Classes\\Installer\\Products"},
      {Hive::kLocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion\\Installer\\Products"},
      {Hive::kCurrentUser, "Software\\Microsoft\\Installer\\Products"},
      {Hive::kClassesRoot, "Installer\\Products"},
  };
  bool found = false;
  for (const Place& place : kPlaces) {
    const std::string key = Join(place.parent, kLegacyProductCode);
    if (!KeyExists(place.hive, key)) {
      PrintMessage(run, kTrace, "Legacy ZRPKI installer not found under %s\n", key.c_str());
      continue;
    }
    found = true;
    PrintMessage(run, kInfo, "Found legacy ZRPKI installer Product Key: %s removing...\n",
                 key.c_str());
    if (!DeleteRegistryTree(run, place.hive, place.parent, kLegacyProductCode)) {
      PrintMessage(run, kError, "Unable to remove registry key %s", key.c_str());
    }
  }
  if (!found) return;
  if (SetRegistryString(run, Hive::kLocalMachine, kMvpkiKey, kDisabledOldValue, "1")) {
    PrintMessage(run, kTrace, "Set 'DisabledOld' registry value.\n");
  } else {
    PrintMessage(run, kError, "Failed to set 'DisabledOld' registry value.\n");
  }
}

}  // namespace setup
