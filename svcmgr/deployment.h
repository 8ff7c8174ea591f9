// The deployment file an updated managed program leaves in its working
// directory ("deployment.txt"): the commands of the manager's section run
// one after another through /bin/sh; the first failure runs the roll-back
// commands ("-" lines read so far) from the last to the first.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "svcmgr/manager.h"

namespace svcmgr {

using DeploymentVariables = std::vector<std::pair<std::string, std::string>>;

// The line without its comment ("!", "#", "//" outside quotes), trailing
// blanks and tabs, and leading characters below '!'.
std::string StripComment(const std::string& line);
// "${name}" and then "$name" of each variable replaced by its value.
std::string SubstituteVariables(std::string line, const DeploymentVariables& variables);
// Runs the command by /bin/sh -c; its status (0: success, a signal as 128 +
// its number). On failure `errorText` holds its standard error, lines joined
// by blanks.
int ExecuteLine(const std::string& command, std::string& errorText);
// True when no command failed and at least one ran. The file must be a
// regular file not reached through a symbolic link, owned, like its
// directory, by root or the manager's user and writable by no one else;
// else 22051 and a line saying why, and nothing runs.
bool ExecuteDeploymentFile(const Manager& m, const std::string& path,
                           const DeploymentVariables& variables, const std::string& section);
// ExecuteDeploymentFile on the entry's "deployment.txt" with SMgrBinPath and
// AgentBinPath, section "SMgr"; the file is deleted afterwards in any case.
bool RunProcessDeployment(const Manager& m, const SvcProcessEntry& e);

}  // namespace svcmgr
