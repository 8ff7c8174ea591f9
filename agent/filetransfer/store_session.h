// ft::StoreSession, what a transfer's status store, statistic and report
// read of their transfer session, and may ask of it. The transfer session
// implements it; tests implement it with a plain object. Also ft::SessionTask,
// the base of a session's timer tasks, and ft::addressToServer, the
// addressing of the messages that report on a transfer to the server.
//
// Threads: the session's own thread and the loop thread both call these
// operations (the loop thread from the timer tasks and the module's
// requests); an implementation answers them without blocking, and the flags
// that one thread sets and the other reads are atomic.
#pragma once

#include <cstdint>

#include "agent/base/timer.h"
#include "agent/base/tstring.h"

namespace jx7 {
class LogicalPacket;
}

namespace ft {

class StatusStore;

class StoreSession {
 public:
  virtual ~StoreSession() = default;

  // The transfer id (ah_idnr): names the store and the report.
  virtual std::int32_t ftId() const = 0;
  // The 16-bit and the 32-bit numeric field of the request's message header,
  // copied into the messages sent about the transfer when not 0.
  virtual std::int32_t headerA() const = 0;
  virtual std::int32_t headerB() const = 0;
  // The source name or mask as requested (src_file).
  virtual const tstring& sourceSpec() const = 0;
  // The request's restart mode: '1' the store of an earlier run is reused,
  // '2' it was removed and the transfer starts again, else a new transfer.
  virtual char restartMode() const = 0;
  // A text transfer (type 'T'): report lines count the text records.
  virtual bool transfersText() const = 0;
  // Directories are transferred (the sub-directory structure is rebuilt):
  // the scan records them ('D').
  virtual bool transfersDirectories() const = 0;
  // The transfer module's report suppression ([GLOBAL] ft_suppress_report,
  // changed by the shell's SET_FTX_PARAM).
  virtual bool reportSuppressed() const = 0;
  virtual bool isMarkedForDelete() const = 0;
  // The session's work is over ("Session finished").
  virtual bool isFinished() const = 0;
  // The session has a sender or receiver runnable that is still active.
  virtual bool isRunnableActive() const = 0;
  // The last id the server named in its latest FTXREPG.
  virtual std::int32_t lastReportId() const = 0;
  // True the first time only: the statistic logs 11409 once per session.
  virtual bool markFailureLogged() = 0;
  // The session's state change (statistic state, and the report rescheduled
  // for every state but 'R'); `inserts` may be null.
  virtual void setState(char state, std::int32_t number, const char* inserts) = 0;
  virtual StatusStore& statusStore() = 0;
  // The transfer module's timer, which runs the session's tasks on the loop thread.
  virtual Timer& moduleTimer() = 0;
};

// A timed task of one session, run by the transfer module's timer.
class SessionTask : public TimerTask {
 public:
  explicit SessionTask(StoreSession& session) : session_(session) {}
  StoreSession& session() const noexcept { return session_; }

 private:
  StoreSession& session_;
};

// The module names of the messages about a transfer.
inline constexpr const char* kTransferModule = "JXFTXEX";
inline constexpr const char* kServerModule = "JPEXEC_R";

// Addresses a message about a transfer to the server: receiver "*SERVER" and
// its module "JPEXEC_R", sender this agent's name and the transfer module.
void addressToServer(jx7::LogicalPacket& packet);

}  // namespace ft
