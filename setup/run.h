// One run of setup: the command line, the lock that serialises runs, the
// facts of the machine, the install or removal, and the exit code.
#pragma once

#include <string>
#include <vector>

#include "setup/installer.h"

namespace setup {

// Exit codes: 0 done, 1 done but a reboot cleans up, 2 a replacement waits
// for the next reboot, 3 failed.
int RunInstaller(Installer& run, const std::vector<std::string>& args);

// The program: "apply-pending" alone carries out the pending operations,
// anything else is a run.
int SetupMain(Installer& run, const std::vector<std::string>& args);

}  // namespace setup
