// Job resources: the files of EXAKTJ's BINTAB entries in the resource cache
// (agent/core/storages.h). A job whose resources must be downloaded waits
// in the prepared list; each download reports through a JobDataEvent and
// the last one starts the job (JobModule::startLaunch). After the job its
// resources are released and its task-cache directories removed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "agent/base/descriptor.h"
#include "agent/base/tstring.h"
#include "agent/jobs/job_record.h"

namespace jp {

// The numbered message as a job report line, stamped now (local time).
ReportMessage reportMessage(std::uint32_t number, const std::string& inserts);

// Writes the record's report messages into its report (the agent's log
// takes them when the report is closed) and forgets them.
void writeReportMessages(JobRecord& record, sys::descriptor& report);

// Gives a job's task-cache directory, as the agent made it, to the job's
// user (`uid`, `gid`), who writes the job's files into it: only a directory
// inside `cacheRoot` that is neither the client cache nor holds it, owned by
// the agent and reached without a link at its end. A missing directory is
// no error. Empty, or why it was not given.
std::string handOverTaskDirectory(const tstring& directory, const tstring& cacheRoot,
                                  const tstring& clientCache, uid_t uid, gid_t gid);

// Removes a job's task-cache directory with everything in it, never through
// a link; read-only marks are cleared first. Refused: "/", anything not
// inside `cacheRoot`, and the client cache or a directory holding it. A
// missing directory is no error. Empty, or why it was not removed.
std::string removeTaskDirectory(const tstring& directory, const tstring& cacheRoot,
                                const tstring& clientCache);

}  // namespace jp
