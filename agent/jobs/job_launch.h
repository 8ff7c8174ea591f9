// The blocking half of a job's start, run on a pool thread of the agent
// context: the user's logon, the job file and the report written as that
// user, the process started suspended in its job (the completion on the
// loop thread lets it run). Its outcome is
// a message number with its inserts (0 when the job runs); the loop thread
// turns it into EXAKTJQU or QUITT "NK" (job_start.cpp).
#pragma once

#include <cstdint>
#include <memory>

#include "agent/base/tstring.h"
#include "agent/jobs/job_module.h"
#include "agent/jobs/job_record.h"
#include "shared-c/msg_view.h"

namespace jp {

struct LaunchOutcome {
  std::int32_t number = 0;       // 0: started
  tstring inserts;               // each insert closed by "|"
  std::int32_t resumeError = 0;  // started, but its program did not run (resumeJob)
  std::int32_t watchError = 0;   // running, but its end cannot be watched
};

// Lets the started (suspended) process of the record run and waits for its
// exec (worker thread); the start time is taken then. Returns 0, or the
// code of the failed exec (the process has ended). Not after a JOB_CAN
// (`startCancelled`): the process stays suspended, 0.
std::int32_t resumeJob(JobRecord& record);

// Runs the start of the record's job (worker thread); a started process
// waits suspended. On failure nothing of the job is left: no process, no
// job, no job file and no report. A start cancelled meanwhile
// (`startCancelled`) stops before the next step, with outcome 0.
LaunchOutcome launchJob(JobRecord& record, const JobSettings& settings);

// The message of a launch error code and its inserts: 1326 2001007, 1385
// 2001008 ("domain\user|"); 267 2001011 (the directory); 2 2001009 and 3
// 2001010 (the program of a WinBatch job for 2, else `fileInsert`); anything
// else 2001000 with the job name, the code and its text.
LaunchOutcome launchError(int code, const JobRecord& record, const tstring& account,
                          const tstring& fileInsert, const JobSettings& settings);

// A date into a message's TIMESTAMP record.
void putTimestamp(msg::Writer record, const DateTime& t);
// logRetCode: the inserts cut to the QUITT's field, closed by "|" when there
// is room, logged with the number.
tstring closedInserts(std::int32_t number, const tstring& inserts);
// Keeps a record whose end the job watcher still reads: it still uses it.
void abandonRecord(const std::shared_ptr<JobRecord>& record);

}  // namespace jp
