// The agent's private directories: a directory of the agent's own under its
// state directory (agent/core/state_directory.h) that nobody else may read
// or write (the agent shell's output, the records of what the file
// transfers made where others write).
#pragma once

#include <string>

#include "agent/base/fd_guard.h"
#include "agent/base/tstring.h"

namespace jx7 {

// Makes the directory `name` (one component) of the open directory `parent`
// (mode 0700) unless it exists, and opens it there without following a
// link: a name someone else put there (no directory, a link, another
// owner's) is refused (sys::IOException 5), a directory of the agent's with
// a wider mode is made 0700. `source` names the caller in the exceptions.
// Without `create` a missing directory is not made: an FdGuard of -1.
sys::FdGuard openPrivateDirectory(int parent, const std::string& name, const char* source,
                                  bool create = true);

// The same for the directory a path names (its parents made as needed):
// for directories a caller names itself, never for the state directory's
// (reach those through openStateDirectory()).
sys::FdGuard openPrivateDirectory(const tstring& directory, const char* source, bool create = true);

}  // namespace jx7
