// The install directory of a run and the free-space check before an install.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// Whether the run may work in the install directory without another user
// steering it: each existing directory above it belongs to root or setup's
// user and, unless it has the sticky bit, group and others cannot write it;
// the install directory, its staging tree and each existing directory of
// the listed names below both is a directory (not a symbolic link) of root
// or setup's user that group and others cannot write. False after an error
// message naming the path and the reason.
bool CheckInstallPath(Installer& run, const std::string& directory,
                      const std::vector<std::string>& names);

}  // namespace setup
