// jp::HeldRecords, the records of reports of the jobs the agent knows by
// their records in the job root alone (after its restart, before the
// server's JOB_INF takes a job over): each job's record is read once and
// kept across its reports, so that a report costs the loop thread its entry,
// not the record a job's account has grown to kMaxReportRecord.
//
// At most `openAtMost` records hold their descriptors (and a compaction
// under way three more each); the least recently used one beyond lets go of
// its descriptor but keeps what was read of it, and takes its file up again
// at its next report without reading it while the job's directory names
// that very file, unchanged (ReportRecord::resume). What was read stays
// until the job's record goes to JOB_INF (drop), the job is found ended or
// gone (at its next report or the module's timer), or the module closes:
// as much as the job's own record holds once JOB_INF made it.
//
// Threads: the loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

#include "agent/jobs/report_record.h"
#include "platform/job.h"

namespace jp {

// HeldRecords::take: the job's record holds the reports of another client.
inline constexpr int kRecordOfAnotherClient = -3;

// The job "Global\JX7_JobObject_<number>" of the job root has started and
// not ended, as its keeper's status (in `status`) says; read only, the job
// stays as it is for the JOB_INF to come.
bool heldJobRuns(std::int32_t number, platform::JobStatus& status);

class HeldRecords {
 public:
  static constexpr std::size_t kOpenAtMost = 16;

  HeldRecords() = default;
  HeldRecords(const HeldRecords&) = delete;
  HeldRecords& operator=(const HeldRecords&) = delete;

  // The record of the job `number` for a report of `client`, open, and still
  // the file its job's directory names (made when missing): 0 with it in
  // `out`; kRecordOfAnotherClient; or the errno of what failed (the job's
  // record is then forgotten).
  int take(std::int32_t number, std::uint16_t client, ReportRecord*& out);
  // Forgets the job's record (its descriptor closed, a compaction under way
  // dropped).
  void drop(std::int32_t number) noexcept;
  // Forgets the records of the jobs that ended or are gone (the module's
  // timer).
  void dropEnded();
  void clear() noexcept;

  // Records open now, and those known.
  std::size_t openCount() const noexcept;
  std::size_t knownCount() const noexcept { return records_.size(); }
  // Records read whole, the bytes they held, and records taken up again
  // without a read (for tests).
  std::size_t reads() const noexcept { return reads_; }
  std::size_t bytesRead() const noexcept { return bytesRead_; }
  std::size_t resumes() const noexcept { return resumes_; }

  // Records that hold their descriptors at once (kOpenAtMost; tests take
  // fewer), and where their compactions run (the agent's workers).
  std::size_t openAtMost = kOpenAtMost;
  CompactionRunner compaction = agentWorkers();

 private:
  struct Held {
    std::unique_ptr<ReportRecord> record;
    bool listed = false;  // in recent_, at `at`
    std::list<std::int32_t>::iterator at;
  };
  std::unordered_map<std::int32_t, Held> records_;
  // The records taken last, the most recent first: only these may hold
  // their descriptors.
  std::list<std::int32_t> recent_;
  std::size_t reads_ = 0, bytesRead_ = 0, resumes_ = 0;
};

}  // namespace jp
