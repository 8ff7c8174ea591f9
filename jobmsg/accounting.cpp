// The counters of a status block: of the job the agent started the messenger
// in, read through its job ("Global\JX7_JobObject_<job number>"), else of
// the messenger's own process. The job is opened read-only: the job's user
// can stop the messenger at any instant, so it holds nothing the agent or the
// keeper waits on.
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/base/job_object.h"
#include "jobmsg/messenger.h"
#include "platform/errors.h"
#include "platform/job.h"
#include "platform/proc_table.h"

namespace job {
namespace {

constexpr char kJobPrefix[] = "Global\\JX7_JobObject_";
// Where the agent's jobs are when the job did not say (root's default).
constexpr char kDefaultJobRoot[] = "/run/jx7/jobs";
constexpr int kGroupPollMs = 700;
// The job's own shell and the messenger: with fewer the group is done.
constexpr int kGroupRest = 3;

std::int64_t hundredNs(const timeval& tv) {
  return (static_cast<std::int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec) * 10;
}

// The job's processes that still run (zombies have ended), but this one.
std::vector<int> runningOthers(sys::JobObject& job) {
  std::vector<int> pids;
  platform::SystemError e = job.job().processIds(pids);
  if (e.code != 0) throw sys::IOException(e.code, e.sysErrno, "QueryInformationJobObject");
  std::vector<int> running;
  for (int pid : pids) {
    platform::ProcStat st;
    if (pid != getpid() && platform::readProcStat(pid, st) && st.state != 'Z' && st.state != 'X') {
      running.push_back(pid);
    }
  }
  return running;
}

// Waits until one of the processes ends, or the poll interval (for
// processes that join the job meanwhile) runs out.
void awaitAnEnd(const std::vector<int>& pids) {
  std::vector<pollfd> fds;
  for (int pid : pids) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) fds.push_back({fd, POLLIN, 0});
  }
  if (!fds.empty()) ::poll(fds.data(), fds.size(), kGroupPollMs);
  for (const pollfd& p : fds) ::close(p.fd);
}

}  // namespace

void MessengerContext::loadOwnCounters(ProcessCounters& c) const {
  rusage self{};
  if (::getrusage(RUSAGE_SELF, &self) != 0) {
    int err = errno;
    throw sys::IOException(platform::codeFromErrno(err), err, nullptr);
  }
  c.cpu = hundredNs(self.ru_utime) + hundredNs(self.ru_stime);
  platform::ProcStat st;
  if (!platform::readProcStat(getpid(), st)) throw sys::IOException(platform::ERROR_ACCESS_DENIED);
  c.pageFaults = static_cast<std::int64_t>(st.faults);
  c.memory = static_cast<std::int64_t>(st.residentPages) * ::sysconf(_SC_PAGESIZE);
  std::uint64_t io = 0;
  if (!platform::readIoOperations(getpid(), io))
    throw sys::IOException(platform::ERROR_ACCESS_DENIED);
  c.ioOperations = static_cast<std::int64_t>(io);
}

// kLoaded with the job's counters, kNoJob when there is no job of that name,
// kFailed when its counters could not be read (the reason is printed).
MessengerContext::JobLoad MessengerContext::loadJobCounters(ProcessCounters& c) {
  std::string name = kJobPrefix + std::to_string(jobNumber);
  if (g_verbose != 0) std::fprintf(out, "Retrieve informations for job '%s'.\n", name.c_str());
  const char* root = std::getenv(platform::kJobRootVariable);
  platform::setJobRoot(root != nullptr && *root != '\0' ? root : kDefaultJobRoot);
  sys::JobObject job;
  try {
    job = sys::JobObject::openForReading(name.c_str());
  } catch (const sys::IOException& e) {
    if (e.code() == platform::ERROR_FILE_NOT_FOUND || e.code() == platform::ERROR_PATH_NOT_FOUND) {
      return JobLoad::kNoJob;
    }
    throw;
  }
  if (hooks.jobOpened) hooks.jobOpened();
  if (g_verbose != 0) std::fprintf(out, "Process is in group.\n");
  while (groupWait) {
    std::vector<int> others = runningOthers(job);
    int active = static_cast<int>(others.size()) + 1;
    if (active < kGroupRest) break;
    if (g_verbose != 0) {
      std::fprintf(out, "Wait for group job, processes remainig '%d'.\n", active);
      std::fflush(out);
    }
    awaitAnEnd(others);
  }
  try {
    sys::JobAccounting a = job.getAccounting();
    c.processes = a.totalProcesses;
    c.pageFaults = a.pageFaults;
    c.ioOperations = a.ioOperations;
    c.cpu = a.userTime + a.kernelTime;
  } catch (const sys::IOException& e) {
    printError("Unable to load information for process group '" + name + "'", e.what());
    return JobLoad::kFailed;
  }
  return JobLoad::kLoaded;
}

int MessengerContext::loadProcessInformation(ProcessCounters& c) {
  c = ProcessCounters{};
  try {
    switch (loadJobCounters(c)) {
      case JobLoad::kLoaded:
        return ProcessCounters::kJob;
      case JobLoad::kFailed:
        c = ProcessCounters{};
        return 0;
      case JobLoad::kNoJob:
        break;
    }
  } catch (const sys::IOException& e) {
    printError("General error at loading process or error to load information for process '" +
                   std::to_string(getpid()) + "'",
               e.what());
    c = ProcessCounters{};
    return 0;
  }
  try {
    loadOwnCounters(c);
  } catch (const sys::IOException& e) {
    printError("Unable to load information for process '" + std::to_string(getpid()) + "'",
               e.what());
    c = ProcessCounters{};
    return 0;
  }
  return ProcessCounters::kOwnProcess;
}

}  // namespace job
