// jp::JobWatcher, one thread that waits for the end of every running job of
// the module: an epoll set over the keepers' pidfds (a keeper ends once no
// process of its job is left) and one inotify instance over the directories
// of jobs watched by their process alone (the keeper records that process's
// end in the job's status file). A thread per job, woken every 500 ms, cost
// a thread hand-off per start and a wait set-up per job.
//
// On a job's end the watcher (or the thread that registered it, when the
// end came first) reads the exit code and CPU times into the record, sets
// `endSeen` (release) and, once the loop thread has announced the job,
// posts its number. Until then the end is kept: announce() says it came.
//
// A job the loop is done with (its end reported, or JOB_DEL) is retired: the
// watcher stops watching it (an end being read then is never posted), waits
// for its keeper in the same epoll set and then, on its own thread, closes
// the record's process, job and user: the job's files and cgroup go and the
// keeper is reaped without the loop thread waiting for any of it. Retired
// jobs whose keeper still runs when the watcher stops are left to their
// keepers, which remove them at their end.
//
// Threads: watch from any thread (the start's worker, the loop thread for a
// re-attached job); announce, unwatch and retire from the loop thread only.
// A record's job stays open while it is watched (the loop unwatches before
// it closes it); once retired, only the watcher touches its process, job and
// user.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "agent/base/thread.h"

namespace jp {

class JobRecord;

class JobWatcher {
 public:
  using Poster = std::function<bool(std::int32_t jobNumber)>;

  // What unwatch found.
  enum class Unwatched {
    kEnded,      // the end was seen (or the record was never watched)
    kCancelled,  // it was still watched: no end will be read or posted
    kBusy,       // the end was being read and that did not finish in time
  };

  // Starts the thread; a thread or descriptor that cannot be made throws
  // sys::IOException with the system's code.
  JobWatcher();
  // Stops the thread; jobs still watched run on, unwatched.
  ~JobWatcher();
  JobWatcher(const JobWatcher&) = delete;
  JobWatcher& operator=(const JobWatcher&) = delete;

  // Watches the end of the record's job: all its processes with a job
  // object, else its process. Looks once on the calling thread (an end seen
  // there is kept for announce), unless `look` is false: the process has
  // not been let run yet, so no end came before the watch. Returns 0, or
  // the system's code when the job cannot be watched (nothing is left
  // registered then).
  int watch(const std::shared_ptr<JobRecord>& record, Poster poster, bool look = true);
  // The loop thread has the job in its active list: true when its end was
  // seen already (the caller posts it); otherwise the watcher posts it.
  bool announce(JobRecord& record);
  // Stops watching, waiting up to `milliseconds` (-1: no limit) for an end
  // being read.
  Unwatched unwatch(JobRecord& record, int milliseconds);
  // Takes the record's process, job and user over, to close them once its
  // keeper has ended (see above), then calls `closed` (when given) on the
  // watcher's thread; never waits. kCancelled when the job was still
  // watched and its end not seen, else kEnded.
  Unwatched retire(const std::shared_ptr<JobRecord>& record, Poster closed = nullptr);

  // The system id of the watcher's thread.
  std::uint32_t threadId() const noexcept { return thread_.getId(); }
  // Jobs registered now, retired ones included (tests).
  std::size_t watched() const;

 private:
  struct Entry {
    std::shared_ptr<JobRecord> record;
    Poster poster;
    int keeper = -1;       // the keeper's pidfd while it is armed in the set
    int directory = -1;    // the inotify watch of the job's directory
    bool reading = false;  // a thread reads the job (without the lock)
    bool again = false;    // an event came while it read
    bool keeperEnded = false;
    bool ended = false;
    bool announced = false;
    bool retired = false;  // closed once its keeper has ended, never posted
    Poster closed;         // told when a retired job is closed
  };
  class Runner : public sys::Runnable {
   public:
    explicit Runner(JobWatcher& owner) : owner_(owner) {}
    unsigned int run() override;
    bool isStopped() override;
    void stop() override;

   private:
    JobWatcher& owner_;
  };

  void run();
  // Reads the entry's job until it is ended or no event came meanwhile
  // (`reading` set by the caller, lock not held); posts an end when announced.
  void look(std::uint64_t id);
  // Marks an entry for a look; true when the caller is to make it.
  bool due(std::uint64_t id, bool keeperEnded);
  // A retired entry being looked at (`reading`, lock held): arms its keeper
  // while it runs, else closes the record (the lock let go meanwhile).
  void settle(std::uint64_t id, std::unique_lock<std::mutex>& guard);
  void removeWatches(Entry& entry);
  void readDirectoryEvents(std::vector<std::uint64_t>& due);

  int epoll_ = -1;
  int inotify_ = -1;
  int wake_ = -1;  // eventfd: stop
  bool stopping_ = false;
  mutable std::mutex lock_;
  std::condition_variable read_;  // an entry's `reading` went false
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::unordered_map<int, std::uint64_t> directories_;  // inotify watch -> entry
  std::vector<std::uint64_t> retiring_;                 // retired, for the thread's first look
  std::uint64_t next_ = 16;                             // below: the set's own keys
  Runner runner_{*this};
  sys::Thread thread_;
};

}  // namespace jp
