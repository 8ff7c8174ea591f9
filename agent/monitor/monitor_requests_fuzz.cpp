// Fuzz target of the monitoring requests outside the file-event engine (which
// has a target of its own): the file-event module's FH_PINF (version 1 on the
// worker pool, version 2 on a thread of its own), FH_DEL and FSCAN, and the
// event-log watcher's EV_WOPEN, EV_WCLOS and EVENTQU.
//
// One input is a run of messages, each "<pick><length, 2 bytes little-endian>
// <the message after its 8-byte name>". The pick's low 3 bits choose the
// message; bit 3 makes a log's source fail to open. Each message lies in a
// buffer of its own size, so a read past it shows.
//
// The agent runs in the sandbox (fuzz_sandbox.h) and allows anonymous file
// events: what the requests name is read and deleted as "nobody" in its
// private directories. The work on the pool is waited for after every
// message; a version-2 count is joined. The watcher's logs are stand-ins
// that never hold a record (the records have their own target); its notes
// are handled between messages and at the end.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/base/memory.h"
#include "agent/core/agent_context.h"
#include "agent/core/crs_frame.h"
#include "agent/core/message_context.h"
#include "agent/monitor/console_event_module.h"
#include "agent/monitor/dir_info_thread.h"
#include "agent/monitor/file_event_module.h"
#include "agent/protocol/packet.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"
#include "tests/support/fuzz_agent.h"

namespace monitor_requests_fuzz {

constexpr const char* kNames[] = {"FH_PINF ", "FH_PINF ", "FH_DEL  ", "FSCAN   ",
                                  "EV_WOPEN", "EV_WCLOS", "EVENTQU ", "FH_NONE "};

void check(bool condition) {
  if (!condition) std::abort();
}

// A log that never holds a record.
class EmptyLog : public platform::EventLogReader {
 public:
  EmptyLog() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~EmptyLog() override { ::close(fd_); }
  int descriptor() const override { return fd_; }
  void acknowledge() override {}
  platform::LogRead next(platform::LogRecord&, int*) override { return platform::LogRead::kEnd; }
  int reopen() override { return 0; }

 private:
  int fd_;
};

// The thread signals of the watcher, handled on this thread as the loop would.
struct Signals {
  std::mutex lock;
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
  static jxtest::FuzzAgent harness("monitor_requests_fuzz",
                                   {.sandbox = true, .workers = true, .anonymousFiles = true});
  static Signals signals;
  static bool failOpen = false;
  static const bool seamsSet = [] {
    jx7::ConsoleEventModule::Seams seams;
    seams.poster = [](jx7::ThreadSignalRecord* record) {
      std::lock_guard<std::mutex> guard(signals.lock);
      signals.posted.push_back(record);
      return true;
    };
    seams.opener = [](const platform::LogSource&, int* error) {
      if (failOpen) {
        *error = 2;
        return std::unique_ptr<platform::EventLogReader>();
      }
      return std::unique_ptr<platform::EventLogReader>(new EmptyLog());
    };
    seams.timeoutMs = 3600 * 1000;
    seams.settleMs = 0;
    jx7::ConsoleEventModule::setSeams(seams);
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
    const std::size_t index = pick & 7;
    std::vector<std::uint8_t> message(kNames[index], kNames[index] + 8);
    message.insert(message.end(), data + at, data + at + length);
    at += length;
    failOpen = (pick & 8) != 0;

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
      check(events.process(context, input, output) <= static_cast<int>(reply.size()));
    } else {
      setVersion('1');
      check(files.process(context, input, output) <= static_cast<int>(reply.size()));
    }
    harness.settle();
    signals.serve();
    jxtest::FuzzAgent::dropQueued();
  }
  events.close(0);
  files.close(0);
  harness.settle();
  signals.serve();
  jxtest::FuzzAgent::dropQueued();
  return 0;
}
