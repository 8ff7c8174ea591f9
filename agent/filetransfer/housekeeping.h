// The transfer module's two daily housekeeping tasks: DeleteStatusStoreTask
// deletes the agent's own status stores ("FT<id>.sts") and reports
// ("O<id>.ftx", both behind the agent's own prefix) in its temporary
// directory once they are older than ft_rst_life days;
// BkCleanupTask deletes the dated backup directories ("<digits>/YYYYMMDD")
// below the backup directory up to the date rb_rt_time days ago. The module
// schedules both at every connect (scheduleHousekeeping) for the times of day
// of the logon answer (ft_rst_check, rb_rt_check).
//
// Threads: a task's run() is called by the module timer on the loop thread;
// it only collects its settings there and hands the walk to a worker of the
// agent context, so deleting many files never holds up the loop. One walk of
// a kind runs at a time; a run that finds the previous walk still going
// does nothing. The walks read nothing of the engine and log through the
// agent's log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/system_time.h"
#include "agent/base/timer.h"
#include "agent/base/tstring.h"

namespace ft {

// What one walk over the temporary directory works on.
struct StoreCleanup {
  tstring directory;
  std::int64_t now = 0;          // seconds since 1970
  std::int64_t lifeSeconds = 0;  // ft_rst_life days
  // Transfer ids of the sessions still listed: their files stay.
  std::vector<std::int32_t> listed;
  // In front of this agent's names (jx7::AgentContext::ownFilePrefix): the
  // other agents of the installation keep theirs in the same directory.
  tstring prefix;
  // The default agent's second prefix (StatusStore::alternatePrefix), empty
  // for the others.
  tstring alternatePrefix = tstring();
  // This agent's owner mark (StatusStore::ownMark): a file recording
  // another is another agent's.
  std::uint32_t owner = 0;
};

// Deletes every store and report of the agent's naming (its prefix or its
// second prefix) whose age (now minus its last-write time) is at least the
// life, except those of listed sessions, those a session claims
// (StoresInUse) when it comes to them, and those that record another
// agent as their owner; other names, other agents' among them, are never
// touched. A failure is logged (11494: 0, the path, the reason) and the
// walk goes on. The number deleted.
std::size_t deleteOldStatusStores(const StoreCleanup& cleanup);

// The transfer ids whose store and report a session may open: its own and,
// when it continues or replaces an earlier transfer (restart '1' or '2'),
// that one's. A session claims them when its request is taken (loop
// thread), before its thread opens anything, and releases them when it is
// freed. The store walk deletes a file only under this lock and only while
// its id is not claimed, so a session that continues an old store finds it
// whole or not at all (then it starts anew), never deleted under it. The
// lock is held for one claim or one deletion at a time, never for a walk.
class StoresInUse {
 public:
  static StoresInUse& instance();

  void claim(std::int32_t id);
  void release(std::int32_t id);
  bool inUse(std::int32_t id) const;
  // Runs `remove` under the lock unless `id` is claimed; whether it ran.
  bool removeUnlessInUse(std::int32_t id, const std::function<void()>& remove);

 private:
  StoresInUse() = default;
  struct Shared;
  Shared& shared() const;
};

// A session's claims, released when it goes.
class StoreClaims {
 public:
  StoreClaims() = default;
  StoreClaims(const StoreClaims&) = delete;
  StoreClaims& operator=(const StoreClaims&) = delete;
  ~StoreClaims() { releaseAll(); }

  void hold(std::int32_t id);
  void releaseAll();

 private:
  std::vector<std::int32_t> ids_;
};

// What one walk over the backup directory works on.
struct BackupCleanup {
  tstring directory;
  std::string cutoff;  // "YYYYMMDD": dated directories up to it go
};

// Deletes, in every directory of the backup directory whose name is all
// digits, every directory named by eight digits that compares as text up to
// the cutoff, with everything in it (links are removed, never followed).
// Failures are logged (63054) and the walk goes on with the next entry. The
// number of dated directories deleted.
std::size_t deleteOldBackups(const BackupCleanup& cleanup);

// The transfer id a store or report name stands for, when the naming makes
// exactly this name for the agent of `prefix` (the prefix, "FT" or "O", the
// id in base 26, ".sts" or ".ftx").
std::optional<std::int32_t> housekeepingFileId(std::string_view name, std::string_view prefix);

// "YYYYMMDD" of the local date `days` days before `localNow`.
std::string backupCutoff(const SystemTime& localNow, int days);

// Seconds from `localNow` to the next hh:mm:ss: today's when it is still
// ahead, else tomorrow's (1 to 86400).
int secondsUntilTimeOfDay(const SystemTime& localNow, int hour, int minute, int second);

// A kind of walk: whether one runs and how many have ended. Lives for the
// whole process, so a walk may end after its task was released.
class WalkState {
 public:
  // False when a walk runs already; else it is marked running.
  bool begin();
  void end();
  bool running() const;
  std::uint64_t finished() const;
  // Waits until `count` walks have ended; false on time-out. Tests.
  bool waitFinished(std::uint64_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Shared;
  Shared& shared() const;
  mutable Shared* shared_ = nullptr;
};

class DeleteStatusStoreTask : public TimerTask {
 public:
  static constexpr int kPeriodSeconds = 86400;

  // The one task, created on first use.
  static DeleteStatusStoreTask& getInstance();
  // Takes the task off `timer` and deletes it (the module's close).
  static void releaseInstance(Timer& timer);

  // On the loop thread: the settings now, the walk on a worker.
  void run() override;

  static WalkState& walks();
  // Tests: called on the worker at the start of each walk.
  static std::function<void()> walkHook;

 private:
  DeleteStatusStoreTask() = default;
};

class BkCleanupTask : public TimerTask {
 public:
  static constexpr int kPeriodSeconds = 86400;

  // The one task, created on first use; it lives until the process ends.
  static BkCleanupTask& getInstance();

  void run() override;

  static WalkState& walks();
  static std::function<void()> walkHook;

 private:
  BkCleanupTask() = default;
};

// The module's connect: both tasks on `timer`, each first at the next
// occurrence of its time of day from the logon answer, then daily.
void scheduleHousekeeping(Timer& timer);

}  // namespace ft
