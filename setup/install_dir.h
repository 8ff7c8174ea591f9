// The install directory of a run and the free-space check before an install.
#pragma once

#include <cstdint>
#include <string>

#include "setup/installer.h"

namespace setup {

// The subdirectory appended to "instdir=".
inline constexpr const char* kInstDirSubdirectory = "/MVPKI";
// More than this many bytes must be free.
inline constexpr uint64_t kRequiredFreeBytes = 17408000;

// The registered "InstallDir" first, then "instdir=" (absolute, without
// "..") + "/MVPKI", then the default. False when none could be chosen.
bool ChooseInstallDir(Installer& run, std::string& directory);

// Free blocks of the file system that holds the directory (or its nearest
// existing parent); always true in the removal modes.
bool CheckDiskSpace(Installer& run, const std::string& directory);

}  // namespace setup
