// jp::JobRecord, one job the agent knows: what its EXAKTJ asked for, the
// process, job and user it runs with, its end (exit code, CPU times, end
// time) and its EXSTAJ counter; jp::JobParameters, the job parameter text
// of EXAKTJ; and the restart information blob ("%%RI") that EXAKTJQU
// carries.
//
// Threads: the loop thread makes, lists and deletes records. While the job
// starts, the start's worker thread alone fills the launch fields (the loop
// only reads the status then); once it runs, the module's job watcher
// (job_watcher.h) shares the record (shared ownership) and writes only the
// end fields, then sets `endSeen` (release); the loop reads them after
// seeing it (acquire).
// Only the loop thread closes the job, the process and the user, or hands
// them to the job watcher (`retired`), which then closes them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/base/date_time.h"
#include "agent/base/descriptor.h"
#include "agent/base/job_object.h"
#include "agent/base/principal.h"
#include "agent/base/process.h"
#include "agent/base/thread.h"
#include "agent/base/tstring.h"
#include "agent/core/work_list.h"
#include "agent/jobs/report_record.h"

namespace jp {

// Kinds of job (parameter "2").
inline constexpr char kCommandLineJob = '1';
inline constexpr char kWinBatchJob = '2';

// The job parameter text of EXAKTJ: entries of a key character, one
// character not read, a delimiter, the value and the same delimiter again.
struct JobParameters {
  tstring directory;        // "1": working directory; empty: the agent's
  char kind = '0';          // "2"
  char showMode = '0';      // "3": no meaning here (no windows)
  tstring commandLine;      // "5": the command-line job's text
  long logonType = 0;       // "G": non-zero asks for a batch logon
  long desktop = 0;         // "H": no meaning here (traced no-op)
  long reportVariable = 0;  // "L": JX_JobReport in the job's environment
  int jobObject = -1;       // "r": 1 or 0; -1: [GLOBAL] useJobObject

  // Reads `length` bytes of `text`; true when it was read to its end. An
  // empty value never changes a default; unknown keys are skipped.
  bool parse(const char* text, std::size_t length);
};

// The current UTC time (fraction 0), as messages carry it.
DateTime nowUtc();

// The restart information blob: "%%RI", version 1, total length, items.
class RestartInfoWriter {
 public:
  RestartInfoWriter();
  void addInt(const char* name, std::int32_t value) {
    addNumber('I', name, static_cast<std::uint32_t>(value), 4);
  }
  void addInt64(const char* name, std::int64_t value) {
    addNumber('6', name, static_cast<std::uint64_t>(value), 8);
  }
  void addBytes(const char* name, const void* data, std::size_t length);
  void addText(const char* name, const tstring& text);
  // The blob with its length filled in.
  const std::vector<std::uint8_t>& finish();

 private:
  void add(char type, const char* name, const void* data, std::size_t length);
  void addNumber(char type, const char* name, std::uint64_t value, int size);
  std::vector<std::uint8_t> data_;
};

// A numbered message for the job's report, composed when it happened: the
// line as the report takes it, and number and inserts for the agent's log
// should the job get no report.
struct ReportMessage {
  std::uint32_t number = 0;
  std::string inserts;
  std::string line;  // "YYYYMMDD/hhmmss.mmm - " the message, CR LF
};

// A task-cache file of a user's job, downloaded before the user is logged
// on: the launch writes it as that user.
struct StagedFile {
  std::uint32_t resourceId = 0;
  std::string directory;  // the cache directory of the resource
  std::string name;       // confined name below it
  std::string inserts;    // "job|resource name|path|"
  std::vector<std::uint8_t> bytes;
  unsigned mode = 0644;
  long long modified = 0;  // seconds since 1970
};

class JobRecord : public jx7::JP_Area {
 public:
  // A new job from its EXAKTJ header, number, job name and log type; in no
  // list, status not yet set.
  JobRecord(const std::uint8_t header[jx7::kRequestHeaderSize], std::int32_t number,
            const char* name, const char* logType);
  ~JobRecord() override;

  std::int32_t jobNumber() const override { return number; }

  // The restart information of a started job ("%%RI"), given the report
  // path (empty for jobs whose report is not to be read back).
  std::vector<std::uint8_t> restartInfo(const tstring& reportPath) const;

  std::int32_t number;
  char logType[8];
  std::int32_t sessionId = 0;

  // What EXAKTJ asked for.
  JobParameters parameters;
  bool useJobObject = false;
  bool anonymous = false;
  tstring loginInfo;          // trailing blanks cut
  tstring encryptedPassword;  // as the server sent it; cleared once used
  tstring jobFile;            // without extension
  tstring reportFile;
  std::vector<std::uint8_t> jcl;  // the job file's content, translated
  // The answer's route: the sender of EXAKTJ.
  std::int32_t conversation = 0;
  std::string connection;
  char module[9] = {};

  // Launch results (the start's worker thread).
  sys::JobObject job;
  sys::Process process;
  // The job's logged-on user; no token for a job of the agent's own account
  // (it runs as the agent, without a session of its own).
  sys::UserPrincipal user{tstring()};
  std::uint32_t processId = 0;
  uid_t uid = static_cast<uid_t>(-1);  // the account that runs the job (the messenger's rule)
  tstring accountText;                 // domain\user of the account that runs the job
  DateTime startTime;

  // The end (the job watcher until endSeen, then the loop thread).
  std::atomic<bool> endSeen{false};
  bool endProcessed = false;  // loop thread
  std::int32_t retCode = 0;
  std::int32_t exitCode = 0;
  std::uint32_t guardError = 0;
  std::uint32_t kernelTime = 0;  // milliseconds
  std::uint32_t userTime = 0;
  DateTime endTime;
  char infoText[32];
  // What the job messenger reported (loop thread).
  std::vector<OutFile> outFiles;
  std::vector<JobVariable> variables;
  std::unordered_map<std::string, std::size_t> variableIndex;  // by name, in `variables`
  // The reports as the job's directory keeps them, with the identities of
  // those that counted (loop thread; opened at the first report).
  ReportRecord reports;

  // The job watcher's registration (under the watcher's lock); 0: none.
  std::uint64_t watchId = 0;
  bool guardStarted = false;  // watched and announced (loop thread)
  // Job, process and user handed to the watcher to close (loop thread): the
  // loop no longer touches them.
  bool retired = false;

  // The job's task-cache resource files, each followed by ';' (the restart
  // information's "rsc"; taken over from it when the job is re-attached).
  std::string resourceFiles;

  // JOB_CAN while the job still starts (set by the loop thread): the start's
  // worker skips what is left of it, and the completion discards a process
  // that was made (it never ran: it waits suspended until the completion).
  std::atomic<bool> startCancelled{false};
  // The start runs on a worker (loop thread); false while the job waits
  // for something else first.
  bool launching = false;
  // Set by the start's worker right before it lets the process run: uid is
  // final, and the job's messenger may report, before the completion has
  // answered EXAKTJ and made the record active (the loop thread reads it).
  std::atomic<bool> letRun{false};
  // The EXSTAJ of a report that came before the completion: it follows the
  // start's answer (loop thread).
  bool exstajHeld = false;

  // Resources (loop thread; job_resources.cpp).
  std::vector<std::uint32_t> pendingTasks;   // resource ids of downloads not finished
  std::vector<std::uint32_t> resources;      // resource ids the job holds a lock on
  std::vector<std::string> taskDirectories;  // task-cache directories, removed after the job
  tstring clientCache;                       // the request's client cache (never removed)
  bool resourceError = false;                // a download failed: the job never starts
  bool refusalSent = false;
  bool deferred = false;                 // started after its downloads
  std::vector<unsigned char> codeTable;  // the job's translation table (text resources)
  // What the report is to say of the resources; the launch writes it into the
  // report it makes (loop thread, then the start's worker).
  std::vector<ReportMessage> reportMessages;
  std::vector<StagedFile> stagedFiles;  // loop thread, then the start's worker
};

}  // namespace jp
