// ConsoleEventModule ("EVJXON", "Console Event"): the event-log watcher.
// On the server's EV_WOPEN it watches one of six logs, each fed by a source
// of the system's log ([EVENTLOG], event_record.h); every record written
// afterwards goes to the server as one EV_WEVNT and stays pending until the
// server's EVENTQU names its sequence number; EV_WCLOS stops watching.
//
// Sources are opened, read and closed on the watcher thread
// (event_log_watcher.h), which posts each record, formatted, as a
// "wmThreadSignal" record; EV_Admin, on the loop thread, numbers it
// (recordCount), keeps it in the pending list (capped by [EVENTLOG]
// MaxPending, default 10000, and by kPendingBudget bytes: the oldest is
// dropped) and sends it through the send queue. EV_WOPEN's QUITT follows
// the open's result, EV_WCLOS's the close, both through the send queue. "ADMPSERV" (the main
// window's thread signal 2, and every logon) sends the pending records again. While the send queue
// holds more than 256 messages (a server that reads slowly), the watcher is held back: the records
// it read stay in flight until the check timer finds room again.
//
// Threads: the module, EV_Admin and the note routine run on the loop thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "agent/core/crs_frame.h"
#include "agent/core/module.h"
#include "agent/core/work_list.h"
#include "agent/monitor/event_log_watcher.h"

namespace jx7 {

class ConsoleEventModule : public Module {
 public:
  // Bytes of EV_WEVNT the pending records may hold: while the server link
  // is down, a flood of long lines costs at most this.
  static constexpr std::size_t kPendingBudget = 16u << 20;

  // What tests put in place of the system: where thread signals go (default:
  // the main window), how sources open, the watcher's time-out, the wait
  // after a wake and the pending records' byte budget. Set before open().
  struct Seams {
    ev::Poster poster;
    ev::Opener opener;
    int timeoutMs = 10000;
    int settleMs = 100;
    std::size_t pendingBudget = kPendingBudget;
  };
  static void setSeams(Seams seams);

  ConsoleEventModule();
  ~ConsoleEventModule() override;

  bool open() override;
  int process(MessageContext& context, MessageBuffer input, MessageBuffer output) override;
  // After a logon: the pending records go to the server again.
  void onConnect() override;
  // While records wait for a slow server link: lets the watcher read on
  // once the send queue has room again.
  void onTimer(std::int64_t now) override;
  void close(int reason) override;

  // The thread-signal routines. EV_Admin: "EV_WEVNT" (a record of the
  // watcher) and "ADMPSERV" (resend the pending records) give 1, others 0.
  static int EV_Admin(MessageContext& context, MessageBuffer request, MessageBuffer output);
  static int EV_Note(MessageContext& context, MessageBuffer request, MessageBuffer output);

  // The records pending, oldest first (tests).
  std::vector<std::uint32_t> pendingSequences() const;

 private:
  // An answer that waits for the watcher: the route and the request's header.
  struct Waiter {
    MessageContext route;
    std::uint8_t header[kMessageHeaderSize];
  };
  struct Log {
    bool wanted = false;   // asked for by EV_WOPEN, not closed since
    bool open = false;     // the watcher said so
    bool failed = false;   // the open for the current token failed
    bool changed = false;  // 2001031 was logged for a change underneath
    std::int64_t token = 0;
    platform::LogSource source;
    std::vector<Waiter> openWaiters;
    std::vector<Waiter> closeWaiters;
  };

  int execEventqu(MessageContext& context);
  int execEV_Wopen(MessageContext& context, MessageBuffer input);
  int execEV_Wclose(MessageContext& context, MessageBuffer input);
  int sendRecord(MessageBuffer request);
  int resendPending();
  void takeNote(const ev::Note& note);

  void restartWatcher();
  void stopWatcher();
  // Answers QUITT through the send queue.
  void answer(const Waiter& waiter, bool ok, std::int32_t number, const char* text);
  void answerAll(std::vector<Waiter>& waiters, bool ok, std::int32_t number, const char* text);
  void queue(const std::vector<std::uint8_t>& message, std::uint32_t sequence);
  static Waiter waiterOf(MessageContext& context, MessageBuffer input);
  static int logOf(MessageBuffer input);

  std::array<Log, ev::kLogCount> logs_;
  char serverModule_[kModuleNameSize + 1];
  std::uint32_t recordCount_ = 0;
  WorkList* pending_ = nullptr;
  std::size_t pendingCount_ = 0;
  std::size_t pendingBytes_ = 0;
  std::size_t pendingBudget_ = kPendingBudget;
  std::size_t pendingCap_ = 10000;
  // Records handled while the send queue was full: their watcher credits
  // are given back when it has room again.
  std::size_t withheld_ = 0;
  std::int64_t tokens_ = 0;
  std::int64_t plans_ = 0;
  std::shared_ptr<ev::Channel> channel_;
  std::unique_ptr<ev::Watcher> watcher_;  // the newest
  CrsFrame* frame_ = nullptr;
  bool opened_ = false;
};

Module* newConsoleEventModule();

}  // namespace jx7
