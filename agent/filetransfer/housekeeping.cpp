#include "agent/filetransfer/housekeeping.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/base/clock.h"
#include "agent/base/exceptions.h"
#include "agent/base/file_attributes.h"
#include "agent/base/logger.h"
#include "agent/base/path.h"
#include "agent/base/path_walk.h"
#include "agent/base/trace.h"
#include "agent/core/agent_context.h"
#include "agent/core/state_directory.h"
#include "agent/filetransfer/ft_text.h"
#include "agent/filetransfer/held_file.h"
#include "agent/filetransfer/status_store.h"
#include "agent/filetransfer/transfer_context.h"
#include "platform/errors.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace ft {
namespace {

constexpr std::int64_t kDaySeconds = 86400;

bool allNameDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The entry's name: the part after the last '/'.
std::string_view entryName(const sys::Path& path) {
  std::string_view text(path.c_str(), path.getText().length());
  const std::size_t slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

bool vanished(const sys::IOException& e) {
  return e.code() == platform::ERROR_FILE_NOT_FOUND || e.code() == platform::ERROR_PATH_NOT_FOUND;
}

// Days since 1970-01-01 of a calendar date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void logStoreFailure(const sys::Path& path, const sys::IOException& e) {
  // The path as an insert is cut to the length the message allows.
  std::string inserts = "0|";
  inserts.append(path.c_str(), std::min<std::size_t>(path.getText().length(), 259));
  inserts += '|';
  inserts += e.what();
  inserts += '|';
  jx7::agentLog().log(11494, inserts.c_str());
}

void logBackupFailure(const sys::IOException& e) {
  std::string inserts = e.what();
  inserts += '|';
  jx7::agentLog().log(63054, inserts.c_str());
}

// The time of day of an abs_time structure of the logon answer.
struct TimeOfDay {
  int hour = 0, minute = 0, second = 0;
};

TimeOfDay timeOfDay(const jx7::AgentContext& agent, msg::Field field, msg::Field hour,
                    msg::Field minute, msg::Field second) {
  const msg::View env =
      msg::View::message(std::span<const std::uint8_t>(agent.environment, sizeof agent.environment),
                         msg::EXSTRTQ2::kRow);
  const msg::View t = env.record(field);
  return {static_cast<int>(t.getInt(hour)), static_cast<int>(t.getInt(minute)),
          static_cast<int>(t.getInt(second))};
}

void traceInstance(bool created, const char* name) {
  if (traceOn('1')) jx7::agentTrace().trace(created ? " <-- %s" : " <--0 %s", name);
}

DeleteStatusStoreTask*& deleteTaskSlot() {
  static DeleteStatusStoreTask* task = nullptr;
  return task;
}

}  // namespace

std::optional<std::int32_t> housekeepingFileId(std::string_view name, std::string_view prefix) {
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  name.remove_prefix(prefix.size());
  std::string_view digits;
  if (name.size() > 6 && name.substr(0, 2) == "FT" && name.substr(name.size() - 4) == ".sts") {
    digits = name.substr(2, name.size() - 6);
  } else if (name.size() > 5 && name[0] == 'O' && name.substr(name.size() - 4) == ".ftx") {
    digits = name.substr(1, name.size() - 5);
  } else {
    return std::nullopt;
  }
  // At most a sign and seven base-26 digits (26^7 > 2^31).
  const bool negative = !digits.empty() && digits[0] == '-';
  std::string_view number = negative ? digits.substr(1) : digits;
  if (number.empty() || number.size() > 7) return std::nullopt;
  std::int64_t value = 0;
  for (char c : number) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'P') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 26 + digit;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  const auto id = static_cast<std::int32_t>(value);
  // Only the one spelling the naming produces (no leading zeros, no "-0").
  const tstring canonical = StatusStore::base26(id);
  if (std::string_view(canonical.c_str(), canonical.length()) != digits) return std::nullopt;
  return id;
}

std::string backupCutoff(const SystemTime& localNow, int days) {
  const std::int64_t day = daysFromCivil(localNow.year, localNow.month, localNow.day) - days;
  const SystemTime cutoff = systemTimeFromUnixMillis(day * kDaySeconds * 1000);
  char text[16];
  std::snprintf(text, sizeof text, "%04d%02d%02d", cutoff.year % 10000, cutoff.month % 100,
                cutoff.day % 100);
  return text;
}

int secondsUntilTimeOfDay(const SystemTime& localNow, int hour, int minute, int second) {
  const int now = localNow.hour * 3600 + localNow.minute * 60 + localNow.second;
  const int at = hour * 3600 + minute * 60 + second;
  const int delay = at - now;
  return delay > 0 ? delay : delay + static_cast<int>(kDaySeconds);
}

namespace {

// The directory of the stores, open: the agent's held state directory
// (checked, made again when it was removed or replaced) when `directory`
// names it, else opened as named; -1 when it is not there.
int openStoreDirectory(const tstring& directory) {
  if (jx7::isStateDirectory(std::string_view(directory.c_str(), directory.length()))) {
    return jx7::openStateDirectory().release();
  }
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) {
    throw sys::IOException(platform::codeFromErrno(errno), errno, "store directory");
  }
  return fd;
}

}  // namespace

std::size_t deleteOldStatusStores(const StoreCleanup& cleanup) {
  std::size_t deleted = 0;
  const sys::Path directory(cleanup.directory);
  sys::WalkedDirectory held;
  try {
    held = sys::WalkedDirectory(openStoreDirectory(cleanup.directory));
    if (!held.isOpen()) return 0;  // nothing was ever stored
    // Listed, read and removed relative to the directory held.
    sys::DirectoryStream listing(held, directory, tstring());
    while (listing.next()) {
      const sys::Path& path = listing.current();
      const std::string_view name = entryName(path);
      std::optional<std::int32_t> id = housekeepingFileId(
          name, std::string_view(cleanup.prefix.c_str(), cleanup.prefix.length()));
      if (!id && !cleanup.alternatePrefix.empty()) {
        id = housekeepingFileId(name, std::string_view(cleanup.alternatePrefix.c_str(),
                                                       cleanup.alternatePrefix.length()));
      }
      if (!id) continue;
      if (std::find(cleanup.listed.begin(), cleanup.listed.end(), *id) != cleanup.listed.end()) {
        continue;  // its session may still have it open
      }
      try {
        const sys::BasicFileAttributes attributes(listing);
        if (!attributes.isRegularFile() && !attributes.isSymbolicLink()) continue;
        if (cleanup.now - attributes.lastModifiedTime() < cleanup.lifeSeconds) continue;
        // Another agent's under a name of this one's (an agent of another
        // installation sharing the directory): its owner deletes it.
        if (attributes.isRegularFile()) {
          const std::uint32_t owner = StatusStore::recordedOwner(path.getText());
          if (owner != 0 && owner != cleanup.owner) {
            if (traceOn('2')) jx7::agentTrace().trace("Another agent's file '%s'.", path.c_str());
            continue;
          }
        }
        // A session may have claimed it since the walk began (a restart
        // continuing it): checked and deleted under the claims' lock.
        const std::string file(name);
        if (!StoresInUse::instance().removeUnlessInUse(*id, [&] {
              sys::removeEntry(sys::openEntryBelow(held, file, sys::LinkRule::kNone));
            })) {
          continue;
        }
        ++deleted;
        if (traceOn('2')) jx7::agentTrace().trace("Deleted old file '%s'.", path.c_str());
      } catch (const sys::IOException& e) {
        if (!vanished(e)) logStoreFailure(path, e);
      }
    }
  } catch (const sys::IOException& e) {
    logStoreFailure(directory, e);
  }
  if (!held.isOpen()) return deleted;
  // The agent's records of files no later run went on with (held_file.h)
  // go by the stores' age rule; they are not counted with the stores.
  forgetRecordsBefore(held.descriptor(), cleanup.directory, cleanup.prefix,
                      cleanup.now - cleanup.lifeSeconds,
                      [](const sys::Path& path, const sys::IOException& e) {
                        if (!vanished(e)) logStoreFailure(path, e);
                      });
  return deleted;
}

std::size_t deleteOldBackups(const BackupCleanup& cleanup) {
  std::size_t deleted = 0;
  const sys::Path directory(cleanup.directory);
  try {
    if (!directory.exists()) return 0;  // no backup was ever made
    sys::DirectoryStream numbered(directory);
    while (numbered.next()) {
      if (!allNameDigits(entryName(numbered.current()))) continue;
      try {
        if (!sys::BasicFileAttributes(numbered).isDirectory()) continue;  // a link is not entered
        sys::DirectoryStream dated(numbered.current());
        while (dated.next()) {
          const std::string_view name = entryName(dated.current());
          if (name.size() != 8 || !allNameDigits(name) || name > cleanup.cutoff) continue;
          try {
            if (!sys::BasicFileAttributes(dated).isDirectory()) continue;
            dated.current().removeTree();
            ++deleted;
            if (traceOn('2')) {
              jx7::agentTrace().trace("Deleted backup '%s'.", dated.current().c_str());
            }
          } catch (const sys::IOException& e) {
            if (!vanished(e)) logBackupFailure(e);
          }
        }
      } catch (const sys::IOException& e) {
        if (!vanished(e)) logBackupFailure(e);
      }
    }
  } catch (const sys::IOException& e) {
    logBackupFailure(e);
  }
  return deleted;
}

// StoresInUse

struct StoresInUse::Shared {
  mutable std::mutex mutex;
  std::vector<std::int32_t> ids;  // one entry per claim
};

StoresInUse::Shared& StoresInUse::shared() const {
  // Never freed: sessions and walks may outlive everything else.
  static Shared* s = new Shared;
  return *s;
}

StoresInUse& StoresInUse::instance() {
  static StoresInUse registry;
  return registry;
}

void StoresInUse::claim(std::int32_t id) {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.ids.push_back(id);
}

void StoresInUse::release(std::int32_t id) {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  const auto it = std::find(s.ids.begin(), s.ids.end(), id);
  if (it != s.ids.end()) s.ids.erase(it);
}

bool StoresInUse::inUse(std::int32_t id) const {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  return std::find(s.ids.begin(), s.ids.end(), id) != s.ids.end();
}

bool StoresInUse::removeUnlessInUse(std::int32_t id, const std::function<void()>& remove) {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (std::find(s.ids.begin(), s.ids.end(), id) != s.ids.end()) return false;
  remove();
  return true;
}

void StoreClaims::hold(std::int32_t id) {
  StoresInUse::instance().claim(id);
  ids_.push_back(id);
}

void StoreClaims::releaseAll() {
  for (std::int32_t id : ids_) StoresInUse::instance().release(id);
  ids_.clear();
}

// WalkState

struct WalkState::Shared {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool running = false;
  std::uint64_t finished = 0;
};

WalkState::Shared& WalkState::shared() const {
  // Never freed: a walk on a worker may end after everything else is gone.
  static std::mutex creating;
  std::lock_guard<std::mutex> lock(creating);
  if (shared_ == nullptr) shared_ = new Shared;
  return *shared_;
}

bool WalkState::begin() {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.running) return false;
  s.running = true;
  return true;
}

void WalkState::end() {
  Shared& s = shared();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.running = false;
    ++s.finished;
  }
  s.changed.notify_all();
}

bool WalkState::running() const {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.running;
}

std::uint64_t WalkState::finished() const {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.finished;
}

bool WalkState::waitFinished(std::uint64_t count, std::chrono::milliseconds timeout) const {
  Shared& s = shared();
  std::unique_lock<std::mutex> lock(s.mutex);
  return s.changed.wait_for(lock, timeout, [&] { return s.finished >= count; });
}

namespace {

// Hands a walk to a worker of the agent context; the walk's state ends it
// also when the work is dropped unrun at shutdown.
template <typename Walk>
void submitWalk(WalkState& state, const std::function<void()>& hook, Walk walk, const char* name) {
  jx7::AgentContext* agent = jx7::AgentContext::instance();
  if (agent == nullptr) return;
  if (!state.begin()) {
    if (traceOn('1')) jx7::agentTrace().trace("%s: the last run has not ended yet.", name);
    return;
  }
  struct Guard {
    WalkState* state;
    explicit Guard(WalkState* s) : state(s) {}
    ~Guard() { state->end(); }
  };
  auto guard = std::make_shared<Guard>(&state);
  const bool queued = agent->workers.submit(
      [guard, hook, walk = std::move(walk)] {
        if (hook) hook();
        walk();
      },
      {});
  if (!queued) return;  // stopped: the guard ends the walk here
}

}  // namespace

// DeleteStatusStoreTask

std::function<void()> DeleteStatusStoreTask::walkHook;

DeleteStatusStoreTask& DeleteStatusStoreTask::getInstance() {
  DeleteStatusStoreTask*& task = deleteTaskSlot();
  traceInstance(task == nullptr, "ft::DeleteStatusStoreTask::getInstance");
  if (task == nullptr) task = new DeleteStatusStoreTask;
  return *task;
}

void DeleteStatusStoreTask::releaseInstance(Timer& timer) {
  DeleteStatusStoreTask*& task = deleteTaskSlot();
  // Only the timer it is listed on owns it (tests run engines of their own).
  if (task == nullptr || !timer.cancel(task)) return;
  delete task;
  task = nullptr;
}

WalkState& DeleteStatusStoreTask::walks() {
  static WalkState state;
  return state;
}

void DeleteStatusStoreTask::run() {
  const jx7::AgentContext* agent = jx7::AgentContext::instance();
  if (agent == nullptr) return;
  StoreCleanup cleanup;
  // Where the stores and records are: the agent's state directory.
  cleanup.directory = jx7::stateDirectory();
  cleanup.prefix = agent->ownFilePrefix();
  cleanup.alternatePrefix = StatusStore::alternatePrefix();
  cleanup.owner = StatusStore::ownMark();
  cleanup.now = sys::installedClock().now();
  cleanup.lifeSeconds = agent->environmentInt("ft_rst_life") * kDaySeconds;
  if (cleanup.lifeSeconds < 0) return;  // a negative age would take every store
  if (const TransferContext* engine = TransferContext::existingInstance()) {
    for (const TransferSession* session : engine->sessions()) {
      cleanup.listed.push_back(session->ftId());
    }
  }
  submitWalk(
      walks(), walkHook, [cleanup = std::move(cleanup)] { deleteOldStatusStores(cleanup); },
      "ft::DeleteStatusStoreTask::run");
}

// BkCleanupTask

std::function<void()> BkCleanupTask::walkHook;

BkCleanupTask& BkCleanupTask::getInstance() {
  static BkCleanupTask* task = nullptr;
  traceInstance(task == nullptr, "ft::BkCleanupTask::getInstance");
  if (task == nullptr) task = new BkCleanupTask;
  return *task;
}

WalkState& BkCleanupTask::walks() {
  static WalkState state;
  return state;
}

void BkCleanupTask::run() {
  const jx7::AgentContext* agent = jx7::AgentContext::instance();
  if (agent == nullptr) return;
  const std::int64_t days = agent->environmentInt("rb_rt_time");
  if (days < 0) return;  // a cutoff in the future would take every backup
  BackupCleanup cleanup;
  cleanup.directory = agent->backupPath;
  cleanup.cutoff = backupCutoff(sys::installedClock().localTime(), static_cast<int>(days));
  submitWalk(
      walks(), walkHook, [cleanup = std::move(cleanup)] { deleteOldBackups(cleanup); },
      "ft::BkCleanupTask::run");
}

void scheduleHousekeeping(Timer& timer) {
  const jx7::AgentContext* agent = jx7::AgentContext::instance();
  if (agent == nullptr) return;
  namespace Q2 = msg::EXSTRTQ2;
  const SystemTime now = sys::installedClock().localTime();
  const TimeOfDay stores =
      timeOfDay(*agent, Q2::ft_rst_check, msg::ABS_TIME::hh, msg::ABS_TIME::mm, msg::ABS_TIME::ss);
  const TimeOfDay backups = timeOfDay(*agent, Q2::rb_rt_check, msg::ABS_TIME2::abs2_hh,
                                      msg::ABS_TIME2::abs2_mm, msg::ABS_TIME2::abs2_ss);
  timer.scheduleRepeating(&DeleteStatusStoreTask::getInstance(),
                          secondsUntilTimeOfDay(now, stores.hour, stores.minute, stores.second),
                          DeleteStatusStoreTask::kPeriodSeconds);
  timer.scheduleRepeating(&BkCleanupTask::getInstance(),
                          secondsUntilTimeOfDay(now, backups.hour, backups.minute, backups.second),
                          BkCleanupTask::kPeriodSeconds);
}

}  // namespace ft
