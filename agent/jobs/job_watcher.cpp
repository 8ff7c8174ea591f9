#include "agent/jobs/job_watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>

#include "agent/base/exceptions.h"
#include "agent/base/logger.h"
#include "agent/core/executor_routines.h"
#include "agent/core/function_trace.h"
#include "agent/jobs/job_record.h"
#include "platform/errors.h"
#include "platform/job.h"

namespace jp {
namespace {

using jx7::agentLog;
using jx7::kTraceJcl;
using jx7::traceAt;

constexpr std::uint64_t kWakeKey = 1;
constexpr std::uint64_t kDirectoryKey = 2;
// The keeper's record of the process's end renamed into place (every record
// of a job is rewritten so), and the directory's removal. Writes of the
// temporaries and of other files of the job wake nobody.
constexpr std::uint32_t kDirectoryEvents = IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;

int lastCode() { return platform::codeFromErrno(errno); }

// 100-ns units to milliseconds, to the nearest one (job accounting).
std::uint32_t roundedMillis(std::int64_t units) {
  return static_cast<std::uint32_t>((units + 5000) / 10000);
}

std::uint32_t errorOf(const sys::IOException& e) {
  return static_cast<std::uint32_t>(e.code() > 0 ? e.code() : 1);
}

// Looks at the record's job: false while it runs. Once ended, stores exit
// code, CPU times and end time and sets endSeen.
bool readEnd(JobRecord& r, bool keeperEnded) {
  bool ended = false;
  platform::JobStatus status;
  bool mainEnded = false;  // `status` holds the process's end
  try {
    if (keeperEnded) {
      // Reaps the keeper and reads the end once (kept by the job's handles).
      ended = r.job.waitForCompletion(0);
    } else if (!r.useJobObject) {
      r.job.job().status(status);
      mainEnded = status.mainEnded;
      ended = status.mainEnded || status.ended;
    }
  } catch (sys::IOException& e) {
    r.guardError = errorOf(e);
    ended = true;
  }
  if (!ended) return false;
  r.endTime = nowUtc();
  try {
    if (r.retCode == 0) {
      r.exitCode = mainEnded        ? status.exitCode
                   : r.useJobObject ? r.job.getExitCode()
                                    : r.process.getExitCode();
    }
  } catch (sys::IOException& e) {
    if (r.guardError == 0) r.guardError = errorOf(e);
  }
  try {
    if (r.useJobObject) {
      // The whole tree's, read before the job's record goes.
      const sys::JobAccounting accounting = r.job.getAccounting();
      r.kernelTime = roundedMillis(accounting.kernelTime);
      r.userTime = roundedMillis(accounting.userTime);
    } else if (mainEnded) {
      r.kernelTime = static_cast<std::uint32_t>(status.mainKernelUs / 1000);
      r.userTime = static_cast<std::uint32_t>(status.mainUserUs / 1000);
    } else {
      const sys::ProcessTimes times = r.process.getTimes();
      r.kernelTime = static_cast<std::uint32_t>(times.kernelTime / 10000);
      r.userTime = static_cast<std::uint32_t>(times.userTime / 10000);
    }
  } catch (sys::IOException& e) {
    char text[300];
    jx7::exFormatFileError("GetProcessTimes", text, sizeof text - 1, errorOf(e));
    agentLog().log(2001040, text);
  }
  r.endSeen.store(true, std::memory_order_release);
  return true;
}

// Ends the agent's hold on a retired job: the last handle removes its files
// and cgroup (while its keeper runs, the keeper does at its end), and reaps
// a keeper that has ended.
void closeRetired(JobRecord& r) noexcept {
  r.job.job().discard();
  r.process.close();
  r.job.close();
  r.user.release();
}

void post(const JobWatcher::Poster& poster, std::int32_t number) {
  const bool posted = poster && poster(number);
  if (!posted && traceAt(kTraceJcl, '1')) {
    jx7::agentTrace().trace("The end of job %d could not be posted; the timer reports it.", number);
  }
}

}  // namespace

unsigned int JobWatcher::Runner::run() {
  owner_.run();
  return 0;
}

bool JobWatcher::Runner::isStopped() {
  std::lock_guard<std::mutex> guard(owner_.lock_);
  return owner_.stopping_;
}

void JobWatcher::Runner::stop() {
  {
    std::lock_guard<std::mutex> guard(owner_.lock_);
    owner_.stopping_ = true;
  }
  const std::uint64_t one = 1;
  (void)!::write(owner_.wake_, &one, sizeof one);
}

JobWatcher::JobWatcher() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int code = epoll_ < 0 || inotify_ < 0 || wake_ < 0 ? lastCode() : 0;
  if (code == 0) {
    epoll_event wake{EPOLLIN, {.u64 = kWakeKey}};
    epoll_event directories{EPOLLIN, {.u64 = kDirectoryKey}};
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake) != 0 ||
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, inotify_, &directories) != 0) {
      code = lastCode();
    }
  }
  if (code == 0) {
    try {
      thread_.start(&runner_);
    } catch (sys::IOException& e) {
      code = static_cast<int>(errorOf(e));
    }
  }
  if (code != 0) {
    for (int fd : {epoll_, inotify_, wake_}) {
      if (fd >= 0) ::close(fd);
    }
    throw sys::IOException(code);
  }
}

JobWatcher::~JobWatcher() {
  runner_.stop();
  try {
    thread_.join();
  } catch (RuntimeException&) {
  }
  // Retired jobs whose keeper still runs: nobody waits for them, their
  // keepers remove them at their end.
  for (auto& [id, e] : entries_) {
    if (e.retired && e.record != nullptr) closeRetired(*e.record);
  }
  ::close(epoll_);
  ::close(inotify_);
  ::close(wake_);
}

std::size_t JobWatcher::watched() const {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}

int JobWatcher::watch(const std::shared_ptr<JobRecord>& record, Poster poster, bool look) {
  JobRecord& r = *record;
  const platform::Job& job = r.job.job();
  std::unique_lock<std::mutex> guard(lock_);
  const std::uint64_t id = next_++;
  Entry& e = entries_[id];
  e.record = record;
  e.poster = std::move(poster);
  int code = 0;
  if (!r.useJobObject) {
    // Before the first look, so that no record of the end is missed.
    e.directory = ::inotify_add_watch(inotify_, job.directory().c_str(), kDirectoryEvents);
    if (e.directory < 0) {
      code = lastCode();
    } else {
      directories_[e.directory] = id;
    }
  }
  if (code == 0) {
    const int keeper = job.keeperDescriptor();
    if (keeper < 0) {
      e.keeperEnded = true;
    } else {
      // One shot: a keeper ends once; a pidfd that ended already reports at once.
      epoll_event event{EPOLLIN | EPOLLONESHOT, {.u64 = id}};
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, keeper, &event) != 0) {
        code = lastCode();
      } else {
        e.keeper = keeper;
      }
    }
  }
  if (code != 0) {
    removeWatches(e);
    entries_.erase(id);
    return code;
  }
  r.watchId = id;
  if (!look && !e.keeperEnded) return 0;
  e.reading = true;
  guard.unlock();
  this->look(id);
  return 0;
}

bool JobWatcher::announce(JobRecord& record) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(record.watchId);
  if (it == entries_.end()) return false;
  if (it->second.ended) {
    entries_.erase(it);
    record.watchId = 0;
    return true;
  }
  it->second.announced = true;
  return false;
}

JobWatcher::Unwatched JobWatcher::unwatch(JobRecord& record, int milliseconds) {
  std::unique_lock<std::mutex> guard(lock_);
  const std::uint64_t id = record.watchId;
  auto idle = [this, id] {
    auto it = entries_.find(id);
    return it == entries_.end() || !it->second.reading;
  };
  if (milliseconds < 0) {
    read_.wait(guard, idle);
  } else if (!read_.wait_for(guard, std::chrono::milliseconds(milliseconds), idle)) {
    return Unwatched::kBusy;
  }
  record.watchId = 0;
  auto it = entries_.find(id);
  if (it == entries_.end()) return Unwatched::kEnded;
  const bool ended = it->second.ended;
  removeWatches(it->second);
  entries_.erase(it);
  return ended ? Unwatched::kEnded : Unwatched::kCancelled;
}

JobWatcher::Unwatched JobWatcher::retire(const std::shared_ptr<JobRecord>& record, Poster closed) {
  Unwatched result = Unwatched::kEnded;
  {
    std::lock_guard<std::mutex> guard(lock_);
    std::uint64_t id = record->watchId;
    record->watchId = 0;
    auto it = entries_.find(id);
    if (it == entries_.end()) {
      id = next_++;
      it = entries_.try_emplace(id).first;
      it->second.record = record;
    } else if (!it->second.ended) {
      result = Unwatched::kCancelled;
    }
    Entry& e = it->second;
    e.retired = true;
    e.poster = nullptr;
    e.closed = std::move(closed);
    if (e.reading) return result;  // its reader settles it
    e.reading = true;
    retiring_.push_back(id);
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  return result;
}

void JobWatcher::settle(std::uint64_t id, std::unique_lock<std::mutex>& guard) {
  Entry& e = entries_.at(id);  // kept while `reading`
  if (e.directory >= 0) {
    ::inotify_rm_watch(inotify_, e.directory);
    directories_.erase(e.directory);
    e.directory = -1;
  }
  if (!e.keeperEnded && e.keeper < 0) {
    const std::shared_ptr<JobRecord> record = e.record;
    guard.unlock();
    const int keeper = record->job.job().keeperDescriptor();
    guard.lock();
    if (keeper < 0) {
      e.keeperEnded = true;
    } else if (!e.keeperEnded) {
      epoll_event event{EPOLLIN | EPOLLONESHOT, {.u64 = id}};
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, keeper, &event) == 0) {
        e.keeper = keeper;
      } else {
        e.keeperEnded = true;  // cannot be waited for: its keeper removes it
      }
    }
  }
  if (!e.keeperEnded) {
    // The keeper's end brings it back.
    e.reading = false;
    e.again = false;
    read_.notify_all();
    return;
  }
  const std::shared_ptr<JobRecord> record = std::move(e.record);
  const Poster closed = std::move(e.closed);
  removeWatches(e);
  entries_.erase(id);
  read_.notify_all();
  guard.unlock();
  closeRetired(*record);
  if (closed) closed(record->number);
}

void JobWatcher::removeWatches(Entry& e) {
  if (e.keeper >= 0) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, e.keeper, nullptr);
    e.keeper = -1;
  }
  if (e.directory >= 0) {
    ::inotify_rm_watch(inotify_, e.directory);
    directories_.erase(e.directory);
    e.directory = -1;
  }
}

bool JobWatcher::due(std::uint64_t id, bool keeperEnded) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;  // unwatched meanwhile
  Entry& e = it->second;
  if (keeperEnded) {
    e.keeperEnded = true;
    e.keeper = -1;  // a one-shot registration that fired stays disarmed
  }
  if (e.ended && !e.retired) return false;
  if (e.reading) {
    e.again = true;
    return false;
  }
  e.reading = true;
  return true;
}

void JobWatcher::look(std::uint64_t id) {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    Entry& e = entries_.at(id);  // kept while `reading`
    if (e.retired) {
      settle(id, guard);
      return;
    }
    e.again = false;
    const std::shared_ptr<JobRecord> record = e.record;
    const bool keeperEnded = e.keeperEnded;
    guard.unlock();
    bool ended = false;
    try {
      ended = readEnd(*record, keeperEnded);
    } catch (std::exception&) {
      // Out of memory or the like: reported as an end that could not be read.
      if (record->guardError == 0) record->guardError = platform::ERROR_NOT_ENOUGH_MEMORY;
      record->endSeen.store(true, std::memory_order_release);
      ended = true;
    }
    guard.lock();
    Entry& now = entries_.at(id);
    if (now.retired) {
      settle(id, guard);  // the end is not posted
      return;
    }
    if (!ended && now.again) continue;
    now.reading = false;
    read_.notify_all();
    if (!ended) return;
    now.ended = true;
    removeWatches(now);
    if (!now.announced) return;  // kept for announce
    const Poster poster = std::move(now.poster);
    entries_.erase(id);
    guard.unlock();
    post(poster, record->number);
    return;
  }
}

void JobWatcher::readDirectoryEvents(std::vector<std::uint64_t>& ids) {
  // One read a wake: events left over keep the descriptor ready for the next.
  alignas(inotify_event) char buffer[4096];
  const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
  for (const char* p = buffer; n > 0 && p < buffer + n;) {
    const auto* event = reinterpret_cast<const inotify_event*>(p);
    p += sizeof(inotify_event) + event->len;
    if ((event->mask & IN_Q_OVERFLOW) != 0) {
      // Events were lost: every job watched by its directory is looked at.
      for (const auto& [wd, id] : directories_) {
        if (due(id, false)) ids.push_back(id);
      }
      continue;
    }
    const bool self = (event->mask & IN_DELETE_SELF) != 0;
    if (!self && (event->len == 0 || std::strcmp(event->name, "status") != 0)) continue;
    auto it = directories_.find(event->wd);
    if (it != directories_.end() && due(it->second, false)) ids.push_back(it->second);
  }
}

void JobWatcher::run() {
  epoll_event events[64];
  std::vector<std::uint64_t> ids;
  for (;;) {
    const int n = ::epoll_wait(epoll_, events, 64, -1);
    if (n < 0 && errno != EINTR) {
      agentLog().log(2001040, "epoll_wait|");
      return;
    }
    ids.clear();
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stopping_) return;
      for (int i = 0; i < n; ++i) {
        const std::uint64_t key = events[i].data.u64;
        if (key == kDirectoryKey) {
          readDirectoryEvents(ids);
        } else if (key == kWakeKey) {
          std::uint64_t count = 0;
          (void)!::read(wake_, &count, sizeof count);
          ids.insert(ids.end(), retiring_.begin(), retiring_.end());
          retiring_.clear();
        } else if (due(key, true)) {
          ids.push_back(key);
        }
      }
    }
    for (const std::uint64_t id : ids) look(id);
  }
}

}  // namespace jp
