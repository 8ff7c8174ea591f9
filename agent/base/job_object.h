// sys::JobObject, a named job that contains a whole process tree: a watcher
// waits for the end of every process in it, reads the exit code and CPU
// times of its process, and can kill the tree. Another process (the job
// messenger, a restarted agent) opens the same job by its name.
//
// A job runs on platform::Job: a keeper process per job reaps its processes
// and records their end, and a cgroup contains the tree where the system has
// a writable cgroup2 hierarchy.
#pragma once

#include <cstdint>

#include "agent/base/tstring.h"
#include "platform/job.h"

namespace sys {

class Process;

// CPU times in 100-nanosecond units and process counts of a job.
struct JobAccounting {
  std::int64_t userTime = 0;
  std::int64_t kernelTime = 0;
  int activeProcesses = 0;
  int totalProcesses = 0;
  std::int64_t pageFaults = 0;
  std::int64_t ioOperations = 0;  // read and write calls
};

class JobObject {
 public:
  static constexpr int kInfinite = -1;

  // Closed: no job.
  JobObject() noexcept = default;
  // Creates the job. A name in use by an open or running job throws
  // IOException 183; no handle stays open after a failure.
  explicit JobObject(const tstring& name);
  // Opens an existing job by name; IOException 2 when there is none.
  static JobObject open(const tstring& name);
  // Opens an existing job to read it only (status, processes, counters): the
  // handle takes no lock and holds nothing. IOException 2 when there is none.
  static JobObject openForReading(const tstring& name);
  ~JobObject() { close(); }
  JobObject(JobObject&& other) noexcept = default;
  JobObject& operator=(JobObject&& other) noexcept = default;
  JobObject(const JobObject&) = delete;
  JobObject& operator=(const JobObject&) = delete;

  bool isOpen() const noexcept { return job_.isOpen(); }
  const tstring& getName() const noexcept { return name_; }
  // True when a cgroup contains the job (else its keeper's process tree does).
  bool isContained() const noexcept { return !job_.cgroup().empty(); }

  // Waits until no process of the job is left: true; false when the time
  // ran out first.
  bool waitForCompletion();
  bool waitForCompletion(int milliseconds);
  // Kills every process of the job; its process ends with `exitCode`.
  void terminate(int exitCode);
  // The exit code of the job's process: 259 while it runs.
  int getExitCode() const;
  JobAccounting getAccounting() const;
  int getActiveProcessCount() const;
  // The job's process (for a watcher that re-attaches); IOException 2 when
  // the job never started one.
  Process getProcess() const;

  void close() noexcept { job_.close(); }

  platform::Job& job() noexcept { return job_; }

 private:
  tstring name_;
  platform::Job job_;
};

}  // namespace sys
