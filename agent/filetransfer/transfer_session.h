// ft::TransferSession, one agent-to-agent transfer on this agent: the
// request record FTXSNDRCV (FTXSEND on the sending agent, FTXRECV on the
// receiving one), the user the session's thread acts as, the code page, the
// source path, the data connection to the partner, the status store with its
// statistic and report, and the runnable and thread that carry the transfer
// out. Also ft::SessionRunnable, the base of the bodies of session threads.
//
// Threads: the transfer module creates, opens, starts, cancels, marks and
// reaps sessions on the loop thread; the session's own thread logs its user
// on, sends, changes the state and ends the session. Flags that both read
// are atomic; the session and its runnable are deleted on the loop thread
// only, after its thread has ended.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/base/thread.h"
#include "agent/base/tstring.h"
#include "agent/core/link_id.h"
#include "agent/core/message_context.h"
#include "agent/core/secret_text.h"
#include "agent/filetransfer/housekeeping.h"
#include "agent/filetransfer/status_store.h"
#include "agent/filetransfer/store_session.h"
#include "agent/filetransfer/transfer_statistics.h"
#include "agent/protocol/client_connection.h"
#include "shared-c/msg_view.h"

namespace jx7 {
class LogicalPacket;
class OtherUser;
}  // namespace jx7

namespace ft {

class TransferSession;
class TransferContext;
class SessionContext;

// The body of a session thread (the sender or the receiver). run() does the
// work, then ends the session (end, releaseConnection) and reports itself no
// longer running; an exception that escapes the work still ends the session
// before it reaches the thread's handler. The bodies that serve a data
// connection derive from ft::TransferRunnable (transfer_runnable.h).
class SessionRunnable : public sys::Runnable {
 public:
  explicit SessionRunnable(TransferSession& session) : session_(session) {}

  unsigned int run() final;
  bool isStopped() override { return stopRequested_.load(); }
  // Asks the work to end; it notices at its next look (waitStop wakes).
  void stop() override;
  // The sender's cancel of the transfer; the stand-ins stop.
  virtual void initiateCancel() { stop(); }
  // True from the session's start until run() has ended the session.
  bool isRunning() const noexcept { return running_.load(); }
  void setRunning(bool running) noexcept { running_.store(running); }

 protected:
  // The transfer itself; its result is the thread's exit code.
  virtual unsigned int work() = 0;
  // Waits until stop() was asked for or `milliseconds` passed (-1: no
  // limit); true when asked to stop.
  bool waitStop(int milliseconds);
  // The last step of run(): the session's data connection closed (a body
  // with a selector of its own also closes that).
  virtual void releaseConnection();
  TransferSession& session() const noexcept { return session_; }

 private:
  TransferSession& session_;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> running_{false};
  std::mutex lock_;
  std::condition_variable wake_;
};

// The code kinds of a session's text transfer.
enum CodeKind : std::int8_t {
  kCodeTable = 0,
  kCodeUtf8 = 1,
  kCodeUcs2Be = 2,
  kCodeUcs2Le = 3,
};

class TransferSession : public StoreSession {
 public:
  static constexpr std::size_t kRequestFixedSize = 784;  // header and FTXSNDRCV

  // A session with a fresh data connection (partner "*NONAME", state 'D').
  explicit TransferSession(TransferContext& module);
  // Deletes the runnable (its thread must have ended), the connection and
  // the file context, and wipes the request and the passwords.
  ~TransferSession() override;
  TransferSession(const TransferSession&) = delete;
  TransferSession& operator=(const TransferSession&) = delete;

  // The opens. `message` is the whole request (its 16-byte header first),
  // host layout. JXException with the numbers of the open table; the session
  // is then not to be used.
  // FTXSEND: writes svc_list, can_continue, subdirstruct and src_fs_type of
  // `message` back as the open settled them.
  void openSend(std::span<std::uint8_t> message);
  void openReceive(std::span<const std::uint8_t> message);
  // FTXINF: the status store of that transfer id, reopened (IOException,
  // JXException); a state that was not final becomes 'E'.
  void openInformation(std::span<const std::uint8_t> message);
  // A request to forward in reverse mode: kept whole.
  void openForward(std::span<const std::uint8_t> message);

  // A new runnable (the module's factory) on a new thread; logs 2000229.
  // IOException when the thread cannot start (the runnable is then gone).
  void start();
  // FTXCANC ('C', 0, none) and the shutdown ('E', 63049, id).
  void cancel(char state, std::int32_t number, const char* inserts);
  // For the reap (a sending session is also cancelled); a receiving session
  // not yet finished is unsuccessful from then on.
  void markForDelete();
  void setFinished();
  // The thread's work is over (also from the loop thread for a session that
  // never started).
  void end();
  // Joins the thread for at most `seconds` and releases what the session
  // holds; false when the thread still runs and `seconds` is 0 or 1 (the
  // store and the statistic are released all the same once the thread's
  // body has stopped running).
  bool close(int seconds);
  // A sending session whose thread has done its work: its id is free for a
  // new transfer. Not one the server holds by FTXINF (until FTXDEL).
  bool hasEnded() const noexcept;
  // FTXINF of a session that has ended: kept for the server as one that
  // FTXINF opened would be.
  void holdForInformation() noexcept;
  // Frees the connection's buffers and queues, closes and deletes it.
  void closeConnection();
  // The packet as a frame over the data connection: sealed with its
  // security context, then written at once (`immediate`) or queued for the
  // selector loop. A message that fails its conversion is logged, not sent;
  // a write that fails takes the connection down (63073). The frame's block
  // is freed, wiped, on every way that does not queue it.
  void send(jx7::LogicalPacket& packet, bool immediate);
  // Receiver name = the partner, sender name = this agent, both modules the
  // transfer module's.
  void addressToPartner(jx7::LogicalPacket& packet) const;
  // The session thread's socket buffers ([TCP/IP] SendBufferSize and
  // RecvBufferSize, at least 32768) and the connection's own buffers.
  void setupTcpIpBuffers();
  void setTransferDirectories(bool enable);
  void scheduleStatistics();
  // 'S' while there is no statistic, else its letter.
  char getState();

  // The session thread: logs the session's user on (the [USERID] check,
  // then the logon with the clear password, wiped afterwards) and resolves
  // a relative source under the user's home directory. JXException with the
  // refusal's number (2001042, 2000096; 63032 for a user the account
  // databases do not know, 63031 for a refused logon).
  void logonUser();
  // The clear password of this side (empty without a login).
  void getPassword(jx7::SecretText& out) const;
  // Ends a refused session: FTXSENDQ to the server (sending) or FTXRECVQ to
  // the partner (receiving) with the number and the text.
  void refuse(std::int32_t number, const tstring& text);
  // The data connection went down under the session thread.
  void connectionLost();

  // StoreSession.
  std::int32_t ftId() const override { return id_; }
  std::int32_t headerA() const override { return headerA_; }
  std::int32_t headerB() const override { return headerB_; }
  const tstring& sourceSpec() const override { return sourceSpec_; }
  char restartMode() const override;
  bool transfersText() const override;
  bool transfersDirectories() const override { return subdirInEffect.load(); }
  bool reportSuppressed() const override;
  bool isMarkedForDelete() const override { return markedForDelete.load(); }
  bool isFinished() const override { return finished.load(); }
  bool isRunnableActive() const override { return runnable_ != nullptr && runnable_->isRunning(); }
  std::int32_t lastReportId() const override { return lastReportId_.load(); }
  bool markFailureLogged() override { return !failureLogged_.exchange(true); }
  void setState(char state, std::int32_t number, const char* inserts) override;
  StatusStore& statusStore() override { return store_; }
  Timer& moduleTimer() override;

  // The FTXSNDRCV record of the request (invalid for FTXINF), every read
  // bounds-checked against the message as received.
  msg::View record() const;
  // A one-character field (0 when absent).
  char requestChar(msg::Field field) const;
  const std::vector<std::uint8_t>& request() const noexcept { return request_; }
  // The session thread's restart mode after it looked for the old store
  // ('1' without one becomes '2'); FTXRECV carries it on.
  void setRestartMode(char mode);

  void setLastReportId(std::int32_t id) noexcept { lastReportId_.store(id); }
  SessionRunnable* runnable() const noexcept { return runnable_.get(); }
  sys::Thread& thread() noexcept { return thread_; }
  jx7::ClientConnection* connection() const noexcept { return connection_.get(); }
  // The partner's name; "*NONAME" once the data connection is gone.
  tstring partnerName() const;
  TransferContext& module() const noexcept { return module_; }
  const std::vector<std::uint8_t>& savedRequest() const noexcept { return savedRequest_; }
  void setSavedRequest(std::span<const std::uint8_t> message);
  const tstring& destSpec() const noexcept { return destSpec_; }
  const tstring& mask() const noexcept { return mask_; }
  // The source directory (the store's path for a session of FTXINF); a
  // relative one is resolved by logonUser.
  const std::string& path() const noexcept { return path_; }
  const tstring& attributes() const noexcept { return attributes_; }
  const tstring& login() const noexcept { return login_; }
  CodeKind codeKind() const noexcept { return codeKind_; }
  const unsigned char* translationTable() const noexcept { return translationTable_; }
  bool impersonates() const noexcept { return impersonate_; }
  jx7::OtherUser* user() const noexcept { return user_.get(); }

  char eyecatcher[4] = {'%', 'F', 'T', 'X'};
  bool receiving = false;
  std::atomic<bool> markedForDelete{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> success{true};
  std::atomic<bool> supportContinue{true};
  std::atomic<bool> subdirInEffect{false};
  bool linkTakenOver = false;
  // The core's link the data connection was taken from (set on the loop
  // before the thread starts): what came over it belongs to this session.
  jx7::LinkId link;
  bool endLogged = false;
  std::atomic<std::int32_t> cancelMessage{0};
  jx7::MessageContext route{};  // the request's route, for replies
  // The thread's file context (ft::SenderContext or ft::ReceiverContext),
  // made and used by the session thread; released by end().
  std::unique_ptr<SessionContext> fileContext;

 private:
  void openCommon(std::span<const std::uint8_t> message);
  void readSideAttributes(int side);
  void readCodePage(bool sending);
  void loadUser();
  // Writes a field of the record into the session's copy and into `message`
  // (the request as received, same layout).
  void setRequestInt(msg::Field field, std::int64_t value, std::size_t width,
                     std::span<std::uint8_t> message);
  void cancelStatistics();
  // The statistic task and the store (removed in state 'F'); again: nothing.
  void releaseStore();

  TransferContext& module_;
  std::int32_t id_ = 0;
  // The stores this session may open: housekeeping leaves them alone.
  StoreClaims claims_;
  std::int32_t headerA_ = 0;
  std::int32_t headerB_ = 0;
  std::atomic<std::int32_t> lastReportId_{0};
  std::atomic<bool> failureLogged_{false};
  std::vector<std::uint8_t> request_;  // header, FTXSNDRCV and its variable parts
  std::vector<std::uint8_t> savedRequest_;
  StatusStore store_;
  std::unique_ptr<SessionRunnable> runnable_;
  std::unique_ptr<jx7::ClientConnection> connection_;
  // The thread closed the connection (the object stays for the loop).
  std::atomic<bool> connectionGone_{false};
  std::unique_ptr<StatisticTask> statisticTask_;
  std::unique_ptr<jx7::OtherUser> user_;
  sys::Thread thread_;
  bool impersonate_ = true;
  bool pathRelative_ = false;
  // Opened for FTXINF, or asked for by it after its end: the server holds
  // the transfer's information, and its id stays taken until FTXDEL.
  bool heldForInformation_ = false;
  CodeKind codeKind_ = kCodeTable;
  tstring mask_;
  tstring sourceSpec_;
  tstring destSpec_;
  tstring attributes_;
  tstring login_;
  tstring passwordText_;  // this side's password, still enciphered
  std::string path_;
  unsigned char translationTable_[256] = {};
};

// The value of a side section ("1=" sending, "2=" receiving) of a request's
// rest text: the character after "n=" quotes it up to its next occurrence;
// empty without the section, its closing quote or a value.
tstring extractSideAttributes(std::string_view rest, int side);
// The rest text asks for reverse mode: its first '*' begins "*REVERSE".
bool isReverse(std::string_view rest);

}  // namespace ft
