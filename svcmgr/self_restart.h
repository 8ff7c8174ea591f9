// The self-restart after a deployment: the run ends leaving its processes
// running (the restart state names them), and the manager executes its own
// program again in place. The pid stays, so the processes stay its children
// and systemd keeps its main process. The read ends of the capture pipes
// survive the exec; their numbers go to the new image in the environment
// variable kInheritedCaptureVariable ("<pid>:<fd>,..."), which the new run
// reads, removes and hands to the re-attached entries.
#pragma once

#include <string>
#include <vector>

#include "svcmgr/manager.h"

namespace svcmgr {

inline constexpr char kInheritedCaptureVariable[] = "JX7_SVCMGR_CAPTURES";

struct InheritedCapture {
  int pid = 0;
  int fd = -1;
};

// Executes m.executablePath with m.arguments in place: RELOADING=1 to
// systemd, the capture read ends kept open across the exec. Returns only
// when the exec failed, after 22049 and the command line and directory as
// free log lines; the capture read ends are close-on-exec again.
void ExecSelfRestart(Manager& m);

// The environment text of the capture read ends of the running entries
// ("<pid>:<fd>,..."), empty when there are none.
std::string InheritedCaptureText(const Manager& m);
// The descriptors the previous image left in the environment variable: the
// variable is removed; pipes are made close-on-exec, anything else named
// there is ignored.
std::vector<InheritedCapture> TakeInheritedCaptures();
// Gives each running entry the capture read end its pid left behind (non-
// blocking) and closes the others.
void AdoptInheritedCaptures(Manager& m, std::vector<InheritedCapture>& inherited);

}  // namespace svcmgr
