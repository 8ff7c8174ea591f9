// The installed-files log "files.dat" in the platform directory of the
// install directory: the relative paths the last install placed, one a
// line. Upgrades retire what the new payload no longer carries; removals
// delete what it names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "setup/installer.h"
#include "setup/payload.h"

namespace setup {

inline constexpr const char* kFilesLogName = "files.dat";

// install directory + "/" + platform directory + "/files.dat"
std::string FilesLogPath(const std::string& installDir);

bool WriteInstalledFilesLog(Installer& run, const std::string& installDir,
                            const EmbeddedFileTable& table);
// False means the run must stop. A missing log is an empty list when no
// valid version (or the legacy one without a log) is registered.
bool ReadInstalledFilesLog(Installer& run, const std::string& installDir,
                           std::vector<std::string>& files);
// The lines of a log: the first word of each, up to the end line; false
// (after its message) for a path that could leave the install directory.
bool ParseInstalledFilesLog(Installer& run, std::string_view text, std::vector<std::string>& files);

}  // namespace setup
