// jp::JobModule, the module "JPAKTJ_R" ("Job") that runs jobs for the
// server and reports their ends.
//
// EXAKTJ (job_start.cpp) is read on the loop thread; the job then waits in
// the prepared list (status 'W') while a pool thread of the agent context
// logs its user on, writes the job file and the report as that user and
// starts the process in its job (keeper), then lets it run and waits, still on
// that thread, for its program's exec, and registers the job with the
// module's job watcher. The completion on the loop thread moves the record
// to the active list (status 'R'), announces it to the watcher and queues
// EXAKTJQU, or QUITT "NK" when the start failed, for the sender of EXAKTJ
// while that server session is still the current one.
//
// One watcher thread (job_watcher.h) waits for the end of every running job
// (every process of the job with a job object, the main process without),
// records the exit code, CPU times and end time in the record and posts
// "wmJobTerminated". On the loop thread the end sets the status, logs
// it, queues EXSTAJ for "*SERVER"/"JPEXEC_R" and moves the record to the
// ended list, where it stays until JOB_DEL or close. The timer ends
// records whose post was lost and, once logged on, runs the job table check.
//
// job_control.cpp handles the messages about jobs: the job messenger's
// reports (EXMLDJ2), the job table check (EXCHKJ, EXCHKJ_2), JOB_CAN and
// JOB_DEL.
//
// Threads: every operation of the module runs on the loop thread; the job
// watcher closes the jobs the loop is done with (JobWatcher::retire).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>

#include "agent/base/tstring.h"
#include "agent/core/module.h"
#include "agent/core/storages.h"
#include "agent/jobs/held_records.h"
#include "agent/jobs/job_record.h"
#include "agent/jobs/job_watcher.h"

namespace jp {

// The settings the module reads at open.
struct JobSettings {
  tstring programDirectory;        // [VARIABLES] JX_EX_PATH_BIN, absolute, '/' at its end
  tstring winBatchProgram;         // [GLOBAL] ECPEXE, default [GLOBAL] wbtexe
  tstring winBatchExtension{"."};  // "." and [GLOBAL] ECPEXT (default WBT), 14 at most
  bool deleteJobFiles = true;      // [GLOBAL] jobdelete
  bool useJobObject = false;       // [GLOBAL] useJobObject
  tstring messengerPath;           // [VARIABLES] JX_EX_JOB_MD, absolute
  tstring shell{"/bin/sh"};        // [GLOBAL] jobshell
  long keepDays = 7;               // [GLOBAL] job_keep_days
  tstring cacheRoot;               // [VARIABLES] JX_EX_PATH_CACHE, absolute
};

class JobDataEvent;

class JobModule : public jx7::Module {
 public:
  static constexpr std::int64_t kTimerPeriod = 2000;
  // The exit code with which JOB_CAN ends a job.
  static constexpr std::int32_t kCancelExitCode = 102;
  // How long the loop waits for the watcher to finish reading a job's end,
  // in milliseconds.
  static constexpr int kGuardCloseWait = 12000;

  JobModule();
  ~JobModule() override;

  bool open() override;
  int process(jx7::MessageContext& context, jx7::MessageBuffer input,
              jx7::MessageBuffer output) override;
  void onConnect() override;
  void onTimer(std::int64_t now) override;
  void close(int reason) override;
  bool isBusy() override;
  // A guard's "wmJobTerminated": *word is the job number.
  void signal(std::uint64_t value, std::int64_t* word) override;
  TaskIterator* newTaskIterator() override;

  const JobSettings& settings() const noexcept { return settings_; }

  // Seam: how the job watcher posts a job's end (any thread); false when the
  // post failed. Default: "wmJobTerminated" to the main window.
  std::function<bool(std::int32_t jobNumber)> poster;
  // Seam: called on the pool thread of a start just before its process is
  // let run (tests hold a start there). Default: none.
  std::function<void(std::int32_t jobNumber)> beforeResume;
  // Seam: called on the job watcher's thread once it has closed the job of a
  // record the loop was done with (its files and cgroup gone, its keeper
  // reaped). Default: none.
  std::function<void(std::int32_t jobNumber)> afterClose;

  std::size_t preparedCount() const noexcept { return prepared_.size(); }
  std::size_t activeCount() const noexcept { return active_.size(); }
  std::size_t endedCount() const noexcept { return ended_.size(); }
  std::shared_ptr<JobRecord> findEnded(std::int32_t number) const;
  // The records of the jobs known by their records alone (for tests).
  HeldRecords& heldRecords() noexcept { return heldRecords_; }

  // The job table check (EXCHKJ, EXCHKJ_2, the timer once logged on): EXSTAJ
  // again for every ended job, then for every active one.
  void execChkj(bool traceFlag);
  // Ends a record whose end was seen (loop thread).
  void jobTerminated(const std::shared_ptr<JobRecord>& record);
  // Builds and queues EXSTAJ for the record (its counter grows by one).
  void sendExstaj(JobRecord& record);

 private:
  void readSettings();
  int execAktj(jx7::MessageContext& context, jx7::MessageBuffer input, jx7::MessageBuffer output);
  // `resumeError`: the code of a start whose process could not run its
  // program (its exec failed), else 0; `watchError`: the job runs but could
  // not be watched (-1: no watcher).
  void finishStart(const std::shared_ptr<JobRecord>& record, std::int32_t number,
                   const tstring& inserts, std::int32_t resumeError = 0,
                   std::int32_t watchError = 0);
  int execMldj(jx7::MessageContext& context, jx7::MessageBuffer input, jx7::MessageBuffer output);
  int execMldj2(jx7::MessageContext& context, jx7::MessageBuffer input, jx7::MessageBuffer output);
  // Puts the report into the record: an output file, a variable, the return
  // code and the info text, as its status asks; true when the server is to
  // hear of it (EXSTAJ).
  static bool applyReport(JobRecord& record, const MessengerReport& report);
  // Keeps the report in the record's file of the job's directory before
  // it counts: 0, or 2001326 with the inserts of its line in `line` when
  // it could not be kept; `repeat`: the report counted already (its
  // identity is in the record), nothing to do but answer.
  std::uint32_t keepReport(JobRecord& record, const MessengerReport& report, std::string& line,
                           bool& repeat);
  // Keeps the report of a job that the agent knows by its record in the job
  // root alone (a job that still runs, after a restart of the agent, before
  // the server's JOB_INF has taken it over), from the job's account, in the
  // job's record of reports: 0, or the number of the line that says why
  // not (2001006 no such job, 2001320 not from the job's account, 2000142
  // too many reports wait, 2001326 the record cannot keep it) with its
  // inserts in `line`; `repeat` as keepReport.
  std::uint32_t holdReport(const MessengerReport& report, std::string& line, bool& repeat);
  // The reports of the job's record (those kept before JOB_INF and those
  // that counted before a restart) go into the record JOB_INF made.
  void takeRecordedReports(JobRecord& record);
  // The reports kept for the job no longer wait (JOB_INF took the job, or
  // found nothing to take), and its record is let go.
  void forgetHeldReports(std::int32_t number, std::uint16_t client);
  // A job of that number is in a list (under any client).
  bool listed(std::int32_t number) const;
  int execCancel(jx7::MessageContext& context, jx7::MessageBuffer input, jx7::MessageBuffer output);
  void execDel(jx7::MessageBuffer input);
  // The first record with the job number and client, in the active list and
  // then the ended one (or the other way round); it takes the message's name
  // as its last one.
  std::shared_ptr<JobRecord> findJob(const jx7::MessageBuffer& input, bool endedFirst);
  // The job watcher, made at its first use; null when it cannot be (logged).
  JobWatcher* watcher();
  // Watches the record's job here (a re-attached job), then guardStarted.
  std::int32_t startGuard(const std::shared_ptr<JobRecord>& record);
  // A job registered with the watcher (or not: `watchError`) is announced:
  // 0, or 8 when it is not watched.
  std::int32_t guardStarted(const std::shared_ptr<JobRecord>& record, int watchError);
  // Stops watching the record's job (`cancel`: it may still run). A watcher
  // still reading its end leaves `guardStarted` set: the caller keeps it.
  void closeGuard(JobRecord& record, bool cancel);
  // The loop is done with the record's job: the watcher closes its job,
  // process and user once its keeper has ended (files, cgroup and keeper
  // go then), without the loop waiting; without a watcher they are closed
  // here. True when the job was still watched and its end not seen.
  bool retireJob(const std::shared_ptr<JobRecord>& record);
  void closeJob(const std::shared_ptr<JobRecord>& record);
  void deleteJobFiles(const JobRecord& record);
  void removeFrom(std::list<std::shared_ptr<JobRecord>>& list, const JobRecord* record);
  // The job's start on a pool thread (or its refusal when none takes it).
  void startLaunch(const std::shared_ptr<JobRecord>& record);
  // Queues QUITT "NK" for the sender of the record's EXAKTJ (same session
  // only); the number is logged with the inserts.
  void sendRefusal(const JobRecord& record, std::int32_t number, const tstring& inserts);

  // Job resources (job_resources.cpp). takeResources opens the request's
  // BINTAB entries and starts the downloads (JXException when one cannot be
  // opened); the events report to resourceFinished and resourceFailed.
  friend class JobDataEvent;
  void takeResources(const std::shared_ptr<JobRecord>& record, const msg::View& request);
  void noteResource(JobRecord& record, const jx7::StorageResource& resource, bool ready);
  void resourceFinished(const std::shared_ptr<JobRecord>& record, std::uint32_t id);
  void resourceFailed(const std::shared_ptr<JobRecord>& record, std::uint32_t id,
                      const jx7::JXException& error);
  // Withdraws the job's downloads of `ids` and its waiting requests.
  void cancelDownloads(const JobRecord& record, const std::vector<std::uint32_t>& ids);
  // Releases the job's resources and removes its task directories.
  void releaseResources(JobRecord& record);

  // A start given up: its job (and process) ended with `exitCode`, the user
  // released (loop thread).
  void discardStart(JobRecord& record, std::int32_t exitCode);
  // A job cancelled before it ran: 'V' in the active list, EXSTAJ.
  void endCancelledStart(const std::shared_ptr<JobRecord>& record);
  // The prepared record with the request's job number and client, or null.
  std::shared_ptr<JobRecord> findPrepared(const jx7::MessageBuffer& input) const;

  // JOB_INF (job_restart.cpp): the job is known, waits for its resources,
  // or is taken over from its restart information.
  int execInf(jx7::MessageContext& context, jx7::MessageBuffer input, jx7::MessageBuffer output);
  bool takeOverJob(const jx7::MessageBuffer& input);
  bool reattach(const std::shared_ptr<JobRecord>& record, std::int64_t start);
  bool endFromReport(const std::shared_ptr<JobRecord>& record);
  void postEnded(const std::shared_ptr<JobRecord>& record, std::int32_t code,
                 const DateTime& endTime);

  JobSettings settings_;
  // Reports kept for jobs known by their records alone, with the job's
  // account (holdReport), counted against their bounds until JOB_INF takes
  // the job's record (the reports themselves are in it).
  struct HeldReport {
    std::int64_t uid;
    std::int32_t number;
    std::uint16_t client;
  };
  std::list<HeldReport> held_;
  // Their records, read once and kept across their reports.
  HeldRecords heldRecords_;
  // The job table check's period once logged on (job_check seconds; the
  // timer's until then), and its last run (monotonic milliseconds).
  std::int64_t checkPeriod_ = kTimerPeriod;
  std::int64_t lastCheck_ = 0;
  // Completions of starts that outlive the module find it expired.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Shared with the start's workers, which register their jobs.
  std::shared_ptr<JobWatcher> watcher_;
  std::list<std::shared_ptr<JobRecord>> active_;
  std::list<std::shared_ptr<JobRecord>> ended_;
  std::list<std::shared_ptr<JobRecord>> prepared_;
};

// The module for the agent's list of modules.
jx7::Module* newJobModule();

}  // namespace jp
