// Removal: a calling application withdraws its dependency; the set, its
// registry key and its directories go only when no other caller depends on
// it and no legacy installation may still use it. Files and directories
// that cannot go now are renamed away and deleted at the next reboot.
#pragma once

#include <string>
#include <vector>

#include "setup/installer.h"

namespace setup {

// `files`: the merged list of relative paths.
bool RemoveInstallation(Installer& run, const std::string& installDir,
                        const std::vector<std::string>& files);
bool RemoveInstalledFiles(Installer& run, const std::string& installDir,
                          std::vector<std::string> files);
// Entries other than ".", ".." and "RebootRequired" (any case); 0 when the
// directory cannot be listed.
int CountDirectoryEntries(const std::string& path);

}  // namespace setup
