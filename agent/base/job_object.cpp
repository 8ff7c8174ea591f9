#include "agent/base/job_object.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "agent/base/exceptions.h"
#include "agent/base/process.h"
#include "platform/errors.h"

namespace sys {
namespace {

void checkJob(platform::SystemError e) {
  if (e.code != 0) throw IOException(e.code, e.sysErrno, nullptr);
}

}  // namespace

JobObject::JobObject(const tstring& name) : name_(name) {
  checkJob(platform::Job::create(std::string(name.c_str(), name.length()), job_));
}

JobObject JobObject::open(const tstring& name) {
  JobObject job;
  job.name_ = name;
  checkJob(platform::Job::open(std::string(name.c_str(), name.length()), job.job_));
  return job;
}

JobObject JobObject::openForReading(const tstring& name) {
  JobObject job;
  job.name_ = name;
  checkJob(platform::Job::openForReading(std::string(name.c_str(), name.length()), job.job_));
  return job;
}

bool JobObject::waitForCompletion() { return waitForCompletion(kInfinite); }

bool JobObject::waitForCompletion(int milliseconds) {
  platform::SystemError e = job_.wait(false, milliseconds);
  if (e.code == platform::WAIT_TIMEOUT) return false;
  checkJob(e);
  return true;
}

void JobObject::terminate(int exitCode) { checkJob(job_.terminate(exitCode)); }

int JobObject::getExitCode() const {
  platform::JobStatus st;
  checkJob(job_.status(st));
  if (st.mainEnded) return st.exitCode;
  return st.ended && st.started ? -1 : STILL_ACTIVE;
}

JobAccounting JobObject::getAccounting() const {
  platform::JobAccounting a;
  checkJob(job_.accounting(a));
  JobAccounting out;
  out.userTime = a.userUs * 10;
  out.kernelTime = a.kernelUs * 10;
  out.activeProcesses = a.activeProcesses;
  out.totalProcesses = a.totalProcesses;
  out.pageFaults = a.pageFaults;
  out.ioOperations = a.ioOperations;
  return out;
}

int JobObject::getActiveProcessCount() const {
  std::vector<int> pids;
  checkJob(job_.processIds(pids));
  return static_cast<int>(pids.size());
}

Process JobObject::getProcess() const {
  platform::JobStatus st;
  checkJob(job_.status(st));
  if (st.mainPid <= 0) throw IOException(platform::ERROR_FILE_NOT_FOUND);
  Process p;
  checkJob(job_.duplicate(p.job_));
  p.id_ = st.mainPid;
  if (!st.mainEnded) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, st.mainPid, 0));
    // Only while the keeper has not reaped it can the id still be the process's.
    platform::JobStatus again;
    job_.status(again);
    if (fd >= 0 && again.mainEnded) {
      ::close(fd);
      fd = -1;
    }
    p.handle_ = fd;
    p.startTime_ = Process::getStartTime(static_cast<std::uint32_t>(st.mainPid));
  }
  return p;
}

}  // namespace sys
