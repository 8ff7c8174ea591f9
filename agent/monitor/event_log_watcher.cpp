#include "agent/monitor/event_log_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <exception>

#include "agent/base/exceptions.h"
#include "agent/base/memory.h"
#include "agent/base/trace.h"
#include "platform/errors.h"

namespace jx7::ev {
namespace {

// Changes underneath that one reading follows before it leaves the log for
// the next wake.
constexpr int kMaxChanges = 7;

}  // namespace

void Channel::recordHandled() {
  {
    std::lock_guard<std::mutex> guard(lock);
    if (inFlight > 0) --inFlight;
  }
  creditFreed.notify_all();
}

Watcher::Watcher(std::shared_ptr<Channel> channel, std::unique_ptr<Watcher> predecessor)
    : channel_(std::move(channel)), predecessor_(std::move(predecessor)) {
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (predecessor_ != nullptr) predecessor_->stop();
}

Watcher::~Watcher() {
  join();
  if (stopFd_ >= 0) ::close(stopFd_);
}

void Watcher::start() {
  if (stopFd_ < 0) throw sys::IOException(platform::codeFromErrno(EMFILE), "eventfd");
  thread_.start(this);
  started_ = true;
}

void Watcher::join() {
  if (started_) {
    if (!joined_) thread_.join();
    joined_ = true;
  } else if (predecessor_ != nullptr) {
    // Never started: its predecessor was told to stop and is waited for here.
    predecessor_->join();
  }
}

void Watcher::stop() {
  stop_.store(true);
  if (stopFd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
  }
  { std::lock_guard<std::mutex> guard(channel_->lock); }
  channel_->creditFreed.notify_all();
}

unsigned int Watcher::run() {
  try {
    if (predecessor_ != nullptr) {
      predecessor_->join();
      if (predecessor_->watched()) note(NoteKind::kWatcherStopped, -1, predecessor_->id());
      predecessor_.reset();
    }
    Plan plan;
    {
      std::lock_guard<std::mutex> guard(channel_->lock);
      plan = channel_->latest;
      channel_->taken = true;
    }
    if (!carryOut(plan)) return 0;
    note(NoteKind::kPlanDone, -1, plan.number);
    bool any = false;
    for (const auto& reader : channel_->readers) any = any || reader != nullptr;
    if (!any || stop_.load()) return 0;
    watched_.store(true);
    note(NoteKind::kWatching, -1, sys::currentThreadId());
    watch();
  } catch (RuntimeException& e) {
    agentTrace().trace("The event-log watcher ended: %s", e.what());
    return sys::Thread::kFailedExitCode;
  } catch (std::exception& e) {
    agentTrace().trace("The event-log watcher ended: %s", e.what());
    return sys::Thread::kFailedExitCode;
  }
  return 0;
}

bool Watcher::carryOut(const Plan& plan) {
  Channel& c = *channel_;
  for (int i = 0; i < kLogCount; ++i) {
    if (!plan.wanted[i] && c.readers[i] != nullptr) {
      c.readers[i].reset();
      note(NoteKind::kClosed, i);
    }
  }
  for (int i = 0; i < kLogCount; ++i) {
    if (stop_.load()) return false;
    if (!plan.wanted[i] || c.readers[i] != nullptr || c.attempted[i] == plan.token[i]) continue;
    c.attempted[i] = plan.token[i];
    int code = 0;
    std::unique_ptr<platform::EventLogReader> reader = c.opener(plan.sources[i], &code);
    if (reader == nullptr) {
      note(NoteKind::kOpenFailed, i, plan.token[i],
           code != 0 ? code : platform::ERROR_INVALID_FUNCTION);
      continue;
    }
    c.readers[i] = std::move(reader);
    c.recordNumbers[i] = 0;
    note(NoteKind::kOpened, i, plan.token[i]);
  }
  return !stop_.load();
}

void Watcher::watch() {
  Channel& c = *channel_;
  // The logs whose last turn ended with more to read: they are read on
  // without waiting, one turn each per round, beside those that woke.
  std::array<bool, kLogCount> more{};
  // The logs whose records since they woke were announced (kRecordsArrive).
  std::array<bool, kLogCount> announced{};
  while (!stop_.load()) {
    pollfd fds[1 + kLogCount];
    int logOf[1 + kLogCount];
    nfds_t n = 0;
    fds[n++] = {stopFd_, POLLIN, 0};
    bool busy = false;
    for (int i = 0; i < kLogCount; ++i) {
      if (c.readers[i] == nullptr) {
        more[i] = false;
        continue;
      }
      busy = busy || more[i];
      logOf[n] = i;
      fds[n++] = {c.readers[i]->descriptor(), POLLIN, 0};
    }
    const int ready = ::poll(fds, n, busy ? 0 : c.timeoutMs);
    if (stop_.load()) return;
    if (ready < 0) continue;  // interrupted: wait again
    if (ready == 0 && !busy) {
      // The time-out: every open log is read.
      for (nfds_t k = 1; k < n; ++k) more[logOf[k]] = true;
    } else if (ready > 0) {
      // Writers often come in bursts: a short wait lets one read take them
      // (while a log is being read on, its turn is that wait).
      if (!busy && !pause(c.settleMs)) return;
      for (nfds_t k = 1; k < n; ++k) {
        if (fds[k].revents == 0) continue;
        c.readers[logOf[k]]->acknowledge();
        more[logOf[k]] = true;
      }
    }
    for (int i = 0; i < kLogCount; ++i) {
      if (!more[i]) continue;
      const Turn turn = readLog(i, announced[i]);
      if (turn == Turn::kStopped) return;
      more[i] = turn == Turn::kMore;
      if (!more[i]) announced[i] = false;
    }
  }
}

Watcher::Turn Watcher::readLog(int index, bool& announced) {
  Channel& c = *channel_;
  platform::EventLogReader& reader = *c.readers[index];
  int changes = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(c.turnMs);
  for (;;) {
    if (stop_.load()) return Turn::kStopped;
    if (std::chrono::steady_clock::now() >= until) return Turn::kMore;
    platform::LogRecord record;
    int code = 0;
    switch (reader.next(record, &code)) {
      case platform::LogRead::kRecord: {
        if (!announced) note(NoteKind::kRecordsArrive, index);
        announced = true;
        EventFields fields;
        fields.recordNumber = ++c.recordNumbers[index];
        fields.account = c.accounts.nameOf(record.uid);
        fields.localHost = c.localHost;
        const std::vector<std::uint8_t> message =
            formatEventRecord(record, kLogNames[index].code, fields);
        if (!takeCredit()) return Turn::kStopped;
        if (!post(message.data(), message.size(), c.recordRoutine)) c.recordHandled();
        break;
      }
      case platform::LogRead::kPassed:
      case platform::LogRead::kMore:
        break;
      case platform::LogRead::kEnd:
        return Turn::kDone;
      case platform::LogRead::kChanged: {
        if (++changes > kMaxChanges) return Turn::kDone;
        const int failed = reader.reopen();
        if (failed == platform::kRefusedLink || failed == platform::kRefusedOwner) {
          note(NoteKind::kRefused, index, failed);
          break;  // the file it reads goes on
        }
        note(NoteKind::kChanged, index);
        if (failed != 0) {
          note(NoteKind::kReopenFailed, index, 0, failed);
          return Turn::kDone;
        }
        note(NoteKind::kReopened, index);
        break;
      }
      case platform::LogRead::kFailed:
        note(NoteKind::kReadFailed, index, 0, code != 0 ? code : platform::ERROR_INVALID_FUNCTION);
        return Turn::kDone;
    }
  }
}

bool Watcher::post(const void* data, std::size_t length, ThreadSignalRoutine routine) {
  ThreadSignalRecord* record = newThreadSignal(routine, data, static_cast<std::int32_t>(length));
  if (record == nullptr) return false;
  if (!channel_->poster || !channel_->poster(record)) {
    sys::heap::release(record);
    return false;
  }
  return true;
}

void Watcher::note(NoteKind kind, int log, std::int64_t value, int code) {
  Note n{};
  n.kind = kind;
  n.log = log;
  n.code = code;
  n.value = value;
  if (code != 0) {
    const std::string text = platform::describe(code);
    std::strncpy(n.text, text.c_str(), sizeof n.text - 1);
  }
  post(&n, sizeof n, channel_->noteRoutine);
}

bool Watcher::takeCredit() {
  Channel& c = *channel_;
  std::unique_lock<std::mutex> guard(c.lock);
  c.creditFreed.wait(guard, [&] { return stop_.load() || c.inFlight < c.maxInFlight; });
  if (stop_.load()) return false;
  ++c.inFlight;
  return true;
}

bool Watcher::pause(int ms) {
  if (ms > 0) {
    pollfd p{stopFd_, POLLIN, 0};
    (void)::poll(&p, 1, ms);
  }
  return !stop_.load();
}

}  // namespace jx7::ev
