// The environment of a job's process, built as a list: the agent's own
// environment is read, never changed.
#pragma once

#include <string>
#include <vector>

#include "agent/base/tstring.h"

namespace platform {
struct Account;
}

namespace jp {

// The job's environment from `base` (the agent's, a NULL-terminated list of
// "NAME=value"): for a job user (`account` not null) overlaid with its HOME,
// USER, LOGNAME and SHELL, USERNAME and USERDOMAIN (`computer`) and the
// environment its logon set, with a default PATH when none is left. Any
// JX_JobReport of `base` is dropped; with `reportPath` "JX_JobReport=path"
// is the last entry.
std::vector<std::string> jobEnvironment(const char* const* base, const platform::Account* account,
                                        const tstring& computer, const tstring* reportPath);

// Writes the environment to the trace, secret values masked.
void traceEnvironment(const std::vector<std::string>& environment);

}  // namespace jp
