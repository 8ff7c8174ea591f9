// The file-event engine, which keeps the file events that FH_CHK creates (a
// size, a count of files, a recent change, a stable size), checks them over
// the path listing (path_listing.h) and reports their hits with FH_HIT. The
// file-event module (file_event_module.h) owns it:
//
//   open      fsh_init(event trace level, fsh_sendMessage, depth limit, timeout)
//   process   fsh_exec(context, message) for FH_CHK, FH_CONT and FH_WADEL;
//             the module sends no immediate answer for them
//   onConnect fsh_settings(): fileCountLimit = EXSTRTQ2 max_file_count,
//             checkInterval = EXSTRTQ2 check_interval; fsh_nextDue();
//             fsh_runEvents(true)
//   onTimer   when (now - lastRunMillis) / 1000 >= nextDueSeconds:
//             fsh_runEvents(false), lastRunMillis = now
//   close     fsh_removeAllEvents() (after the module's own threads ended)
//
// Every message the engine sends (QUITT answering FH_CHK, FH_HIT, FH_AQUIT)
// leaves through the send function given to fsh_init, with the message's
// length in the context's replyLength and its route in the context's
// receiver route (the FH_CHK's sender route).
//
// Two modes, chosen per event by the file-event version of the logon answer
// when its FH_CHK comes: timer mode ('1'): the loop thread keeps the events
// and, when one is due, runs its check on one of the agent context's worker
// threads (one check at a time per event) and applies the result when the
// check's completion comes back to the loop; the checks run as the agent.
// Thread mode (anything else): every event has a thread of its own, which
// logs the event's user on and acts as that user during each check only.
// After a hit an event waits for FH_CONT (checking goes on, every 600 s at
// least) or FH_WADEL, and sends its hit again after a new logon.
//
// Times: file times and the hit's time stamp are read on the installed
// clock's wall time, intervals, deadlines and stability on its monotonic
// reading (sys::installedClock(): tests fix it). Event threads wait through
// the waiter (setFshWaiter), in steps of at most 2 seconds, each ended at
// once when the event is removed.
//
// Threads: the module calls fsh_* on the loop thread. The send function may
// be called from any thread (it only queues a packet).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "agent/core/message_context.h"

namespace fe {

// Sends one message: context.replyLength bytes at `message`, to the
// context's receiver route. Returns 0.
using FshSendFunction = int (*)(const jx7::MessageContext& context, const std::uint8_t* message);

// The engine's settings, one set per process (loop thread).
struct FshSettings {
  // Most files that one listing may visit; 0 = no limit.
  std::int32_t fileCountLimit = 10000;
  // Seconds between two checks of an event (EXSTRTQ2 check_interval).
  std::int32_t checkInterval = 60;
  // [GLOBAL] FileProcessingMaxDepth and FileProcessingTimeout; 0 = no limit.
  std::int32_t maxDepth = 0;
  std::int32_t timeout = 0;
  // The module's timer runs the events when this many seconds have passed
  // since lastRunMillis (fsh_nextDue); 0 or less: at every timer call.
  std::int64_t nextDueSeconds = 60;
  // The time of the module's timer call that last ran the events, in the
  // timer's milliseconds; 0 before the first run.
  std::int64_t lastRunMillis = 0;
  // The [TRACE] event level character, read at every use.
  const char* traceLevel = nullptr;
  FshSendFunction send = nullptr;
};

FshSettings& fsh_settings();

// How an event thread waits: at most `millis` milliseconds, less when
// `woken()` holds (the event was removed or continued, a new logon came).
// `woken` may be polled; the engine's own waiter is also woken at once by
// the engine's changes.
using FshWaiter = std::function<void(std::int64_t millis, const std::function<bool()>& woken)>;
// Installs a waiter (empty: the engine's own) and returns the one before.
// Tests install theirs before the events' threads start.
FshWaiter setFshWaiter(FshWaiter waiter);

// The events listed, and the timer-mode checks out on worker threads whose
// results have not come back (loop thread).
std::size_t fsh_eventCount();
std::size_t fsh_pendingChecks();

}  // namespace fe

// Initialises the engine: no events, the default settings above, then the
// given trace level, send function, depth limit and timeout (-1 becomes 0).
bool fsh_init(const char* traceLevel, fe::FshSendFunction send, std::int32_t maxDepth,
              std::int32_t timeout);
// Handles FH_CHK, FH_CONT or FH_WADEL (chosen by the message's name; other
// names are ignored). Always false: the engine answers through its send
// function, never with an immediate reply. An FH_CHK shorter than its fixed
// part, without a positive id, or whose password does not lie inside the
// message is refused with QUITT "NK" 2000207 (logged).
bool fsh_exec(jx7::MessageContext& context, jx7::MessageBuffer message);
// nextDueSeconds = the smallest of checkInterval and every timer-mode
// event's time until its next check (0 or less when one is overdue).
void fsh_nextDue();
// Starts the checks of the due timer-mode events, reaps the ended threads of
// thread-mode events (resend: after a logon, also resends the timer-mode
// hits that wait for the server's answer).
void fsh_runEvents(bool resend);
// Stops and removes every event (module close): clears their running flags
// and waits for their threads, which end within one step.
void fsh_removeAllEvents();
