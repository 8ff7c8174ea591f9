// Job resources: the files of EXAKTJ's BINTAB entries in the resource cache
// (agent/core/storages.h). A job whose resources must be downloaded waits
// in the prepared list; each download reports through a JobDataEvent and
// the last one starts the job (JobModule::startLaunch). After the job its
// resources are released and its task-cache directories removed.
#pragma once

#include <string>

#include "agent/base/tstring.h"

namespace jp {

// Removes a job's task-cache directory with everything in it, never through
// a link; read-only marks are cleared first. Refused: "/", anything not
// inside `cacheRoot`, and the client cache or a directory holding it. A
// missing directory is no error. Empty, or why it was not removed.
std::string removeTaskDirectory(const tstring& directory, const tstring& cacheRoot,
                                const tstring& clientCache);

}  // namespace jp
