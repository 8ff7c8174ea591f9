// The job's process between the keeper's fork and the exec of its program.
// Only async-signal-safe calls run here: no heap, no locks, no trace, no NSS.
// Everything it needs was prepared by the agent and the keeper beforehand.
#pragma once

#include "platform/posix/job_internal.h"

namespace platform::jobfiles {

// Set-up in a fixed order (session, placement into the cgroup while still
// privileged, identity, directory, required file, program, standard handles,
// every other descriptor closed), the readiness report, the gate, the exec.
// `argv` and `envp` are the plan's, as pointer arrays. Nothing is reported
// before the keeper has recorded the process and written a byte to
// `keeperReady`; at its end of file the keeper has reported the failure.
[[noreturn]] void runJobProcess(const KeeperPlan& p, char* const* argv, char* const* envp,
                                int report, int gate, int keeperReady) noexcept;

}  // namespace platform::jobfiles
