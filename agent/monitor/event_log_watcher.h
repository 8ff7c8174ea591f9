// The event-log watcher thread. The loop thread decides which logs are
// open (a plan); a watcher thread carries the plan out (opens and closes
// the sources), waits on every open source's descriptor and a stop
// descriptor with the 10-second time-out, reads the records that came,
// formats each into an EV_WEVNT and posts it to the loop as a
// "wmThreadSignal" record; what it did besides (a source opened, closed,
// changed underneath, a replacement refused, a failure, its own start) goes
// to the loop as notes, since the loop alone logs and answers.
//
// Every change of the plan stops the running watcher and starts a new one,
// which first joins its predecessor and takes the readers over: the loop
// never waits for a thread. A watcher that has not taken its plan yet is
// given the newer one instead, so at most two exist.
//
// Records in flight (posted, not yet handled by the loop) are limited: the
// watcher waits for the loop before it reads on, which bounds what a flood
// of log lines costs. One thread serves every log, and whoever writes a log
// decides how much there is to read: each log that has something to read
// gets a turn of at most turnMs per round (the reader works in slices), and
// the stop flag is looked at between slices.
//
// Threads: the Channel is shared; its readers belong to the one watcher
// that has taken a plan and is running (its successor joins it first).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/base/thread.h"
#include "agent/core/crs_frame.h"
#include "agent/monitor/event_record.h"
#include "platform/event_log_reader.h"

namespace jx7::ev {

// What a watcher tells the loop besides records.
enum class NoteKind : std::int32_t {
  kOpened,          // log: its source is open
  kOpenFailed,      // log, code, text: its source did not open
  kClosed,          // log: its source is closed
  kChanged,         // log: the source changed underneath and is reopened
  kReopened,        // log: reopened at its end
  kReopenFailed,    // log, code, text: it is not there (yet)
  kRefused,         // log, value: a replacement refused (platform::kRefusedLink or kRefusedOwner)
  kReadFailed,      // log, code, text
  kRecordsArrive,   // log: records came after a wake
  kWatcherStopped,  // value: the thread id of the watcher it joined
  kWatching,        // value: its own thread id
  kPlanDone,        // value: the plan carried out
};

struct Note {
  NoteKind kind;
  std::int32_t log;    // the log's index, -1 for none
  std::int32_t code;   // a system code
  std::int64_t value;  // a token, plan number or thread id
  char text[256];      // the code's text, NUL-terminated
};

struct Plan {
  std::int64_t number = 0;
  std::array<bool, kLogCount> wanted{};
  // A log is opened once for each token: a failed open is not repeated by a
  // later watcher until the loop asks again.
  std::array<std::int64_t, kLogCount> token{};
  std::array<platform::LogSource, kLogCount> sources{};
};

using Opener =
    std::function<std::unique_ptr<platform::EventLogReader>(const platform::LogSource&, int*)>;
// Hands a thread-signal record to the loop; false when it could not (the
// record is then still the caller's).
using Poster = std::function<bool(ThreadSignalRecord*)>;

struct Channel {
  Opener opener;
  Poster poster;
  ThreadSignalRoutine recordRoutine = nullptr;  // gets the EV_WEVNT records
  ThreadSignalRoutine noteRoutine = nullptr;    // gets the notes
  int timeoutMs = 10000;                        // the time-out after which every open log is read
  int settleMs = 100;                           // the wait after a wake before reading
  int turnMs = 50;                              // a log's turn at most, before the next log's
  std::size_t maxInFlight = 64;

  // The loop's latest plan, and whether the newest watcher has taken it.
  std::mutex lock;
  Plan latest;
  bool taken = true;

  // Records posted and not yet handled by the loop.
  std::condition_variable creditFreed;
  std::size_t inFlight = 0;
  // Called by the loop for each record it handled.
  void recordHandled();

  // The running watcher's.
  std::array<std::unique_ptr<platform::EventLogReader>, kLogCount> readers;
  std::array<std::int64_t, kLogCount> attempted{};
  std::array<std::int32_t, kLogCount> recordNumbers{};
  AccountNames accounts;
  std::string localHost;
};

class Watcher : public sys::Runnable {
 public:
  // A watcher that takes over from `predecessor` (told to stop here).
  Watcher(std::shared_ptr<Channel> channel, std::unique_ptr<Watcher> predecessor);
  ~Watcher() override;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts the thread; sys::IOException when it cannot be made.
  void start();
  // Waits for the end (the predecessors' too).
  void join();
  // The thread id, and whether it got as far as watching (kWatching).
  std::uint32_t id() const noexcept { return thread_.getId(); }
  bool watched() const noexcept { return watched_.load(); }

  unsigned int run() override;
  bool isStopped() override { return stop_.load(); }
  void stop() override;

 private:
  bool carryOut(const Plan& plan);
  void watch();
  // How a log's turn ended.
  enum class Turn { kDone, kMore, kStopped };
  // Reads a log until it has nothing more, or for one turn; `announced`:
  // its records since it woke were announced to the loop.
  Turn readLog(int index, bool& announced);
  bool post(const void* data, std::size_t length, ThreadSignalRoutine routine);
  void note(NoteKind kind, int log, std::int64_t value = 0, int code = 0);
  // Waits for room among the records in flight; false when told to stop.
  bool takeCredit();
  // Waits `ms` on the stop descriptor; false when told to stop.
  bool pause(int ms);

  std::shared_ptr<Channel> channel_;
  std::unique_ptr<Watcher> predecessor_;
  sys::Thread thread_;
  bool started_ = false;
  bool joined_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> watched_{false};
  int stopFd_ = -1;
};

}  // namespace jx7::ev
