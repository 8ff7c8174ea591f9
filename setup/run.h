// One run of setup: the lock that serialises runs, the command line, the
// facts of the machine (install directory, registered version, installed
// files, payload table), the install or removal, and the exit code.
#pragma once

#include <string>
#include <vector>

#include "setup/installer.h"
#include "setup/payload.h"

namespace setup {

// The named mutex: a lock file of this name beside the registry's root.
inline constexpr const char* kInstallerMutexName = "MV_MVPKI_Installer";

// Exit codes: 0 done, 1 done but a reboot cleans up, 2 a replacement waits
// for the next reboot, 3 failed, 64 a command line that does not parse (as
// every program of the system ends on one). args[0] is the program with
// the payload.
inline constexpr int kUsageExitCode = 64;
int RunInstaller(Installer& run, const std::vector<std::string>& args);

// The program: "--help" (-help, -h) or "--version" (-version) alone prints
// the usage or the version on standard output, "apply-pending" alone
// carries out the pending operations, anything else is a run.
int SetupMain(Installer& run, const std::vector<std::string>& args);

// Appends to the installed-files log's entries every payload name that no
// entry contains.
void MergeFileLists(const EmbeddedFileTable& table, std::vector<std::string>& files);
// Whether every payload file is in the install directory.
bool FilesPresent(Installer& run, const std::string& installDir, const EmbeddedFileTable& table);
// The version decision, staging, placement, registry values, installed
// files log and the caller's dependency.
bool InstallPayload(Installer& run, const std::string& installDir, const EmbeddedFileTable& table,
                    const std::vector<std::string>& files);

}  // namespace setup
