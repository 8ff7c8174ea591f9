// The seam between the file-event module (file_event_module.h) and the
// file-event engine, which keeps the file events that FH_CHK creates (a size,
// a count of files, a recent change, a stable size), checks them and reports
// their hits with FH_HIT. The module owns the engine:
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
// file_event_engine_stub.cpp stands in for the engine until it lands: it
// keeps no event and treats FH_CHK, FH_CONT and FH_WADEL as messages the
// agent does not handle (2000049 logged, QUITT "NK" 7 sent). The engine
// replaces that file and keeps these declarations.
//
// Threads: the module calls every function here on the loop thread. The send
// function may be called from any thread (it only queues a packet).
#pragma once

#include <cstdint>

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

}  // namespace fe

// Initialises the engine: no events, the default settings above, then the
// given trace level, send function, depth limit and timeout (-1 becomes 0).
bool fsh_init(const char* traceLevel, fe::FshSendFunction send, std::int32_t maxDepth,
              std::int32_t timeout);
// Handles FH_CHK, FH_CONT or FH_WADEL (chosen by the message's name; other
// names are ignored). Always false: the engine answers through its send
// function, never with an immediate reply.
bool fsh_exec(jx7::MessageContext& context, jx7::MessageBuffer message);
// nextDueSeconds = the smallest of checkInterval and every event's time
// until its next check.
void fsh_nextDue();
// Checks the due events (resend: after a logon, also resends the hits that
// wait for the server's answer).
void fsh_runEvents(bool resend);
// Stops and removes every event (module close).
void fsh_removeAllEvents();
