// Fuzz target of the monitoring requests outside the file-event engine (which
// has a target of its own): the file-event module's FH_PINF (version 1 on the
// worker pool, version 2 on a thread of its own), FH_DEL and FSCAN, and the
// event-log watcher's EV_WOPEN, EV_WCLOS and EVENTQU.
//
// One input is a run of messages, each "<pick><length, 2 bytes little-endian>
// <the message after its 8-byte name>". The pick's low 3 bits choose the
// message; bit 3 makes a log's source fail to open; bit 5 is a logon after
// it (the records still pending are sent again). Each message lies in a
// buffer of its own size, so a read past it shows. A pick with bit 4 is no
// message but records for an open log (the pick's bits 5-7 choose it; see
// giveRecords), which the watcher reads and the console module numbers,
// keeps pending and sends (EV_WEVNT) until EVENTQU acknowledges them.
//
// The agent runs in the sandbox (fuzz_sandbox.h) as root, beside a user's
// directory with his links and his second name of root's file
// (fuzz_user_tree.h), and allows anonymous file events: what the requests
// name is read and deleted as root, and nothing of the host but the private
// directories can change. A request whose path goes through the user's
// directory must leave root's files there unread and unchanged. The work on
// the pool is waited for after every message; a version-2 count is joined. The watcher's logs are
// stand-ins that hold what the input gives them (how a log file's lines are read has its own
// target); its notes and records are handled between messages and at the end.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/memory.h"
#include "agent/core/agent_context.h"
#include "agent/core/crs_frame.h"
#include "agent/core/message_context.h"
#include "agent/monitor/console_event_module.h"
#include "agent/monitor/dir_info_thread.h"
#include "agent/monitor/file_event_module.h"
#include "agent/protocol/packet.h"
#include "platform/event_log_reader.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"
#include "tests/support/fuzz_agent.h"
#include "tests/support/fuzz_user_tree.h"

namespace monitor_requests_fuzz {

constexpr const char* kNames[] = {"FH_PINF ", "FH_PINF ", "FH_DEL  ", "FSCAN   ",
                                  "EV_WOPEN", "EV_WCLOS", "EVENTQU ", "FH_NONE "};

void check(bool condition) {
  if (!condition) std::abort();
}

// A log whose records the input gives: the watcher reads them (each
// formatted and posted to the loop as a record of its own, EV_WEVNT), a
// change of the log and its reopening, or a failed read. Its state outlives
// the reader, which the watcher may drop at any time, so that the input can
// wait until the watcher has read everything given.
struct LogState {
  struct Item {
    platform::LogRead what = platform::LogRead::kRecord;
    platform::LogRecord record;
    int code = 0;  // kChanged: what reopen() gives; kFailed: the error
  };
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Item> items;
  int reopenResult = 0;
  bool drained = true;  // the watcher came to the end of what was given
  bool closed = false;
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~LogState() { ::close(fd); }
};

std::mutex logsLock;
std::vector<std::shared_ptr<LogState>> logs;  // of the readers open now

class ScriptedLog : public platform::EventLogReader {
 public:
  ScriptedLog() : state_(std::make_shared<LogState>()) {
    std::lock_guard<std::mutex> guard(logsLock);
    logs.push_back(state_);
  }
  ~ScriptedLog() override {
    {
      std::lock_guard<std::mutex> guard(logsLock);
      logs.erase(std::find(logs.begin(), logs.end(), state_));
    }
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->closed = true;
    state_->changed.notify_all();
  }
  int descriptor() const override { return state_->fd; }
  void acknowledge() override {
    std::uint64_t count = 0;
    while (::read(state_->fd, &count, sizeof count) > 0) {
    }
  }
  platform::LogRead next(platform::LogRecord& record, int* error) override {
    std::lock_guard<std::mutex> guard(state_->lock);
    if (state_->items.empty()) {
      state_->drained = true;
      state_->changed.notify_all();
      return platform::LogRead::kEnd;
    }
    LogState::Item item = std::move(state_->items.front());
    state_->items.pop_front();
    if (item.what == platform::LogRead::kChanged) state_->reopenResult = item.code;
    if (item.what == platform::LogRead::kFailed) *error = item.code;
    // After a failed read or reopen the watcher reads on at the next wake,
    // and after a few changes in one read it leaves the rest to the next
    // (its time-out, an hour here): the rest rings again; with nothing left
    // it has read all there is.
    if (item.what == platform::LogRead::kChanged && !state_->items.empty()) {
      const std::uint64_t one = 1;
      if (::write(state_->fd, &one, sizeof one) != sizeof one) std::abort();
    }
    const bool stops =
        item.what == platform::LogRead::kFailed ||
        (item.what == platform::LogRead::kChanged && item.code != 0 &&
         item.code != platform::kRefusedLink && item.code != platform::kRefusedOwner);
    if (stops && item.what != platform::LogRead::kChanged && !state_->items.empty()) {
      const std::uint64_t one = 1;
      if (::write(state_->fd, &one, sizeof one) != sizeof one) std::abort();
    }
    if (stops && state_->items.empty()) {
      state_->drained = true;
      state_->changed.notify_all();
    }
    record = std::move(item.record);
    return item.what;
  }
  int reopen() override {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->reopenResult;
  }

 private:
  std::shared_ptr<LogState> state_;
};

// Gives the records "<kind><length><bytes>" of `bytes` to the `pick`-th open
// log and waits until the watcher has read them (or dropped the log): kind
// 0 a file line, 1 journal fields (one a line), 2 the log changed (the first
// byte: reopened, a link or another owner refused, a failure), 3 a failed
// read; else nothing.
template <class Serve>
void giveRecords(std::uint8_t pick, const std::uint8_t* bytes, std::size_t n, Serve serve) {
  std::shared_ptr<LogState> log;
  {
    std::lock_guard<std::mutex> guard(logsLock);
    if (logs.empty()) return;
    log = logs[pick % logs.size()];
  }
  std::deque<LogState::Item> items;
  for (std::size_t at = 0; at + 2 <= n;) {
    const std::uint8_t kind = bytes[at];
    const std::size_t length = std::min<std::size_t>(bytes[at + 1], n - at - 2);
    const std::string_view text(reinterpret_cast<const char*>(bytes + at + 2), length);
    at += 2 + length;
    LogState::Item item;
    switch (kind & 3) {
      case 0:
        platform::parseLogLine(text, 1700000000000000, item.record);
        break;
      case 1:
        for (std::size_t from = 0; from <= text.size();) {
          const std::size_t end = std::min(text.find('\n', from), text.size());
          platform::takeJournalField(text.substr(from, end - from), item.record);
          from = end + 1;
        }
        break;
      case 2: {
        static const int kReopened[4] = {0, platform::kRefusedLink, platform::kRefusedOwner, 2};
        item.what = platform::LogRead::kChanged;
        item.code = kReopened[(kind >> 2) & 3];
        break;
      }
      default:
        item.what = platform::LogRead::kFailed;
        item.code = 5;
        break;
    }
    items.push_back(std::move(item));
  }
  {
    std::lock_guard<std::mutex> guard(log->lock);
    if (log->closed) return;
    for (LogState::Item& item : items) log->items.push_back(std::move(item));
    log->drained = false;
  }
  const std::uint64_t one = 1;
  if (::write(log->fd, &one, sizeof one) != sizeof one) std::abort();
  // The watcher posts every record to the loop (at most 64 in flight): the
  // loop's side is served while it reads.
  for (;;) {
    serve();
    std::unique_lock<std::mutex> guard(log->lock);
    if (log->changed.wait_for(guard, std::chrono::milliseconds(10), [&] {
          return log->closed || (log->drained && log->items.empty());
        })) {
      break;
    }
  }
  serve();
}

// The thread signals of the watcher, handled on this thread as the loop would.
struct Signals {
  std::mutex lock;
  std::condition_variable arrived;
  std::deque<jx7::ThreadSignalRecord*> posted;

  void serve() {
    std::deque<jx7::ThreadSignalRecord*> queued;
    {
      std::lock_guard<std::mutex> guard(lock);
      queued.swap(posted);
    }
    std::vector<std::uint8_t> output(32768);
    for (jx7::ThreadSignalRecord* record : queued) {
      std::vector<std::uint8_t> input(record->data(), record->data() + record->length);
      jx7::MessageContext context;
      record->routine(context, {record->length, input.data()},
                      {static_cast<std::int32_t>(output.size()), output.data()});
      sys::heap::release(record);
    }
  }
};

// The paths a request names, for the user's tree.
void namePaths(jxtest::FuzzUserTree& tree, std::size_t index,
               const std::vector<std::uint8_t>& message) {
  const std::span<const std::uint8_t> bytes(message.data(), message.size());
  if (index <= 1) {
    tree.named(msg::View::message(bytes, msg::FH_PINF::kRow).text(msg::FH_PINF::path));
  } else if (index == 2) {
    tree.named(msg::View::message(bytes, msg::FH_DEL::kRow).text(msg::FH_DEL::filename));
  } else if (index == 3) {
    const msg::View view = msg::View::message(bytes, msg::FSCAN::kRow);
    for (const msg::View c : view.records(msg::FSCAN::cont, msg::Layout::kDeclared)) {
      tree.named(c.text(msg::FSC_CONT::filename));
    }
  }
}

// The file-event version of the logon answer as the module reads it.
void setVersion(char version) {
  jx7::AgentContext* agent = jx7::AgentContext::instance();
  const msg::View env = msg::View::message(
      std::span<const std::uint8_t>(agent->environment, sizeof agent->environment),
      msg::EXSTRTQ2::kRow);
  if (const auto at = env.offset(msg::EXSTRTQ2::fe_version)) agent->environment[*at] = version;
}

}  // namespace monitor_requests_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace monitor_requests_fuzz;
  if (size > 1 << 17) return 0;
  static jxtest::FuzzAgent harness(
      "monitor_requests_fuzz",
      {.sandbox = true, .workers = true, .anonymousFiles = true, .asRoot = true});
  static jxtest::FuzzUserTree tree;
  tree.beginInput();
  static Signals signals;
  static bool failOpen = false;
  static const bool seamsSet = [] {
    jx7::ConsoleEventModule::Seams seams;
    seams.poster = [](jx7::ThreadSignalRecord* record) {
      std::lock_guard<std::mutex> guard(signals.lock);
      signals.posted.push_back(record);
      signals.arrived.notify_all();
      return true;
    };
    seams.opener = [](const platform::LogSource&, int* error) {
      if (failOpen) {
        *error = 2;
        return std::unique_ptr<platform::EventLogReader>();
      }
      return std::unique_ptr<platform::EventLogReader>(new ScriptedLog());
    };
    seams.timeoutMs = 3600 * 1000;
    seams.settleMs = 0;
    jx7::ConsoleEventModule::setSeams(seams);
    // Every log has a source (the stand-ins above), whatever this machine has.
    std::ofstream ini(harness.dir + "/agent.ini", std::ios::app);
    ini << "[EVENTLOG]\n";
    for (const char* code : {"EY", "EC", "EA", "ED", "EE", "EF"}) {
      ini << code << "=" << harness.dir << "/" << code << ".log\n";
    }
    return true;
  }();
  (void)seamsSet;

  fe::FileEventModule files;
  check(files.open());
  jx7::ConsoleEventModule events;
  check(events.open());
  fe::EventThreadExceptionHandler handler;

  std::vector<std::uint8_t> reply(32768);
  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::uint8_t pick = data[at];
    const std::size_t length =
        std::min<std::size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
    at += 3;
    if ((pick & 0x10) != 0) {
      giveRecords(pick >> 5, data + at, length, [&] {
        signals.serve();
        jxtest::FuzzAgent::dropQueued();
      });
      at += length;
      continue;
    }
    const std::size_t index = pick & 7;
    std::vector<std::uint8_t> message(kNames[index], kNames[index] + 8);
    message.insert(message.end(), data + at, data + at + length);
    at += length;
    failOpen = (pick & 8) != 0;
    namePaths(tree, index, message);

    jx7::MessageContext context;
    jx7::setMessageReceiver(context, "*SERVER", index >= 4 ? "EVJXON" : "JXFHEX", 0);
    jx7::setMessageSender(context, "CP1", "JXSRVFH", 42);
    context.inputLength = static_cast<std::int32_t>(message.size());
    const jx7::MessageBuffer input{static_cast<std::int32_t>(message.size()), message.data()};
    const jx7::MessageBuffer output{static_cast<std::int32_t>(reply.size()), reply.data()};
    if (index == 1) {
      // Version 2: the count on a thread of its own, waited for.
      fe::FhPinf2Entry entry(context, message.data(), message.size(),
                             fe::FhPinf2Entry::Settings{0, 0, true});
      entry.start(&handler);
      entry.join();
    } else if (index >= 4 && index < 7) {
      jx7::AgentContext* agent = jx7::AgentContext::instance();
      const std::size_t queued = agent->sendQueue.size();
      const int answered = events.process(context, input, output);
      check(answered <= static_cast<int>(reply.size()));
      // EV_WOPEN and EV_WCLOS are answered once the watcher has opened or
      // closed the log: the next message finds it so.
      for (int i = 0; i < 500 && index != 6 && answered == 0 && agent->sendQueue.size() == queued;
           ++i) {
        signals.serve();
        std::unique_lock<std::mutex> guard(signals.lock);
        signals.arrived.wait_for(guard, std::chrono::milliseconds(10),
                                 [&] { return !signals.posted.empty(); });
      }
    } else {
      setVersion('1');
      check(files.process(context, input, output) <= static_cast<int>(reply.size()));
    }
    // As after a logon: the records still pending go to the server again.
    if ((pick & 0x20) != 0) events.onConnect();
    harness.settle();
    signals.serve();
    jxtest::FuzzAgent::dropQueued();
    tree.afterMessage();
  }
  events.close(0);
  files.close(0);
  harness.settle();
  signals.serve();
  jxtest::FuzzAgent::dropQueued();
  return 0;
}
