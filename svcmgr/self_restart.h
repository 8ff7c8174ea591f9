// The self-restart after a deployment: the run ends leaving its processes
// running (the restart state names them), and the manager executes its own
// program again in place. The pid stays, so the processes stay its children
// and systemd keeps its main process. The read ends of the capture pipes
// and of the programs' standard error survive the exec; their numbers go to
// the new image in the environment variables kInheritedCaptureVariable and
// kInheritedStderrVariable ("<pid>:<fd>,..."), which the new run reads,
// removes and hands to the re-attached entries.
#pragma once

#include <string>
#include <vector>

#include "svcmgr/manager.h"

namespace svcmgr {

inline constexpr char kInheritedCaptureVariable[] = "JX7_SVCMGR_CAPTURES";
inline constexpr char kInheritedStderrVariable[] = "JX7_SVCMGR_STDERR";

// A pipe of an entry that a self-restart hands over, and its variable.
using EntryPipe = int SvcProcessEntry::*;
struct HandedPipe {
  const char* variable;
  EntryPipe pipe;
};
inline constexpr HandedPipe kHandedPipes[] = {
    {kInheritedCaptureVariable, &SvcProcessEntry::captureReadEnd},
    {kInheritedStderrVariable, &SvcProcessEntry::stderrReadEnd},
};

struct InheritedCapture {
  int pid = 0;
  int fd = -1;
};

// Executes m.executablePath with m.arguments in place: RELOADING=1 to
// systemd, the pipes' read ends kept open across the exec. Returns only when
// the exec failed, after 22049 and the command line and directory as free
// log lines; the read ends are close-on-exec again.
void ExecSelfRestart(Manager& m);

// The environment text of the running entries' read ends of that pipe
// ("<pid>:<fd>,..."), empty when there are none.
std::string InheritedCaptureText(const Manager& m,
                                 EntryPipe pipe = &SvcProcessEntry::captureReadEnd);
// The descriptors the previous image left in the environment variable: the
// variable is removed; pipes are made close-on-exec, anything else named
// there is ignored.
std::vector<InheritedCapture> TakeInheritedCaptures(
    const char* variable = kInheritedCaptureVariable);
// Gives each running entry the read end its pid left behind as that pipe
// (non-blocking) and closes the others.
void AdoptInheritedCaptures(Manager& m, std::vector<InheritedCapture>& inherited,
                            EntryPipe pipe = &SvcProcessEntry::captureReadEnd);

}  // namespace svcmgr
