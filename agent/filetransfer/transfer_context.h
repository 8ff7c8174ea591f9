// ft::TransferContext, the agent module "JXFTXEX" through which the server
// drives agent-to-agent transfers: it takes the FTX requests (FTXSEND,
// FTXRECV, FTXREPG, FTXCANC, FTXDEL, FTXINF, FTXSENDQ), keeps the list of
// transfer sessions, starts their threads, reaps finished sessions on its
// timer and stops, joins and discards them at shutdown.
//
// Two objects of the class exist: the registered module (identity and timer
// period) and the process-wide engine, getInstance(), which holds the state;
// every operation of the registered object works on the engine. The shell
// reads and sets the engine too.
//
// Threads: everything runs on the loop thread except takePendingSendQuitInfo
// (also a receiver thread's), the runnable factory and the timer, which the
// session threads' stores use under the timer's own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "agent/base/critical_section.h"
#include "agent/base/thread.h"
#include "agent/base/timer.h"
#include "agent/core/module.h"
#include "agent/filetransfer/transfer_driver.h"
#include "agent/filetransfer/transfer_session.h"

namespace ft {

// What the engine asks of the partner links: opening a link for a session
// (execFtxConnect) and taking the delivering link over (detachFtxConnection).
// The agent's are AgentPartnerLinks (partner_links.h); tests install their
// own.
class PartnerLinks {
 public:
  virtual ~PartnerLinks() = default;
  // True while a link is being made (or the session started); false when the
  // request was answered through ftxReplyOnConnect. JXException (2000143).
  virtual bool connect(TransferSession& session, int reverseMark) = 0;
  // Binds the link that delivered the request being dispatched to the
  // session's connection; false when there is none to take.
  virtual bool detach(TransferSession& session, const tstring& linkName) = 0;
};

// A session thread that ends by an escaped exception: logged (2000139).
class DefaultThreadHandler : public sys::Thread::UncaughtExceptionHandler {
 public:
  void uncaughtException(const sys::Thread& thread, RuntimeException& exception) override;
};

class TransferContext : public jx7::Module {
 public:
  // The seconds the module's close waits for the session threads together.
  static constexpr int kCloseWaitSeconds = 10;

  TransferContext();
  ~TransferContext() override;

  // The engine; created with its settings on the first call.
  static TransferContext& getInstance();
  // The engine when it exists (the shell), else null.
  static TransferContext* existingInstance() noexcept;
  // Deletes the engine (after its close); tests.
  static void releaseInstance();

  // The module operations (on the engine).
  bool open() override;
  int process(jx7::MessageContext& context, jx7::MessageBuffer input,
              jx7::MessageBuffer output) override;
  void onConnect() override;
  void onTimer(std::int64_t now) override;
  void close(int reason) override;
  bool isBusy() override;
  TaskIterator* newTaskIterator() override;

  // The engine's operations.
  int ftxExec(jx7::MessageContext& context, jx7::MessageBuffer input, jx7::MessageBuffer output);
  // Reaps the sessions that are finished (receiving) or marked for delete.
  void reapSessions();
  // A session thread has ended its session (any thread): the loop reaps at
  // once instead of at the next timer call, so that a transfer's end is
  // logged when it happens.
  void sessionEnded();
  void ftxClose();
  // Answers the server's FTXSEND of the transfer with a QUITT and discards
  // its session.
  void ftxReplyOnConnect(std::int32_t id, std::int32_t number, const tstring& inserts);
  // The live (not marked) session of the id, or null.
  TransferSession* findSession(std::int32_t id) const;
  // The listed session of the id not marked for delete, or null.
  TransferSession* findSessionElement(std::int32_t id) const { return findSession(id); }
  // A reverse-mode FTXSEND handed to the partner: its FTXSENDQ is forwarded
  // to the server once, and only as it comes back over the link the request
  // left by (bindPendingSendQuitInfo, once that link is up).
  void putPendingSendQuitInfo(std::int32_t id, std::int32_t agentSessionId);
  void bindPendingSendQuitInfo(std::int32_t id, jx7::LinkId link);
  // Any thread: the agent session id kept for the transfer when `from` is
  // the link its request left by (taken then, else left).
  std::optional<std::int32_t> takePendingSendQuitInfo(std::int32_t id, jx7::LinkId from);
  // Discards a failed session: a listed one is unlisted and freed once its
  // thread has ended (now, or by the timer); an unlisted one is freed now.
  void deleteDeadSession(TransferSession* session);

  TransferDriver& driver();
  const std::vector<TransferSession*>& sessions() const noexcept { return sessions_; }

  // Settings.
  std::int32_t textBuffer = 32768;
  bool tempFile = true;
  std::atomic<bool> subdirStructures{true};
  bool omitUserHome = false;
  std::atomic<bool> suppressReport{false};
  Timer timer;
  DefaultThreadHandler threadHandler;

  // Seams: the body of a session thread (null: the sender or receiver), and
  // the partner links (null: the agent's links, AgentPartnerLinks).
  std::function<SessionRunnable*(TransferSession&)> newRunnable;
  PartnerLinks* links = nullptr;
  // Whether the link that delivered the request being dispatched may carry
  // FTXSEND and FTXRECV (null: the link table's rows, jx7::linkMayCarry).
  std::function<bool()> linkTrusted;
  // The link that delivered the message being dispatched (null: the main
  // window's current link).
  std::function<jx7::LinkId()> deliveringLink;

 private:
  void readSettings();
  PartnerLinks& partnerLinks();
  void appendSession(TransferSession* session, const jx7::MessageContext& context);
  void unlist(TransferSession* session);
  void destroy(TransferSession* session);
  // The dispatcher's requests; each returns the reply's length (0: none).
  int ftxSend(jx7::MessageContext& context, jx7::MessageBuffer input, jx7::MessageBuffer output);
  bool processFtxSend(TransferSession* session, jx7::MessageContext& context,
                      jx7::MessageBuffer input);
  void processFtxSendForward(TransferSession* session, jx7::MessageContext& context,
                             jx7::MessageBuffer input);
  int ftxRecv(jx7::MessageContext& context, jx7::MessageBuffer input, jx7::MessageBuffer output);
  int ftxReportRequest(jx7::MessageContext& context, jx7::MessageBuffer input,
                       jx7::MessageBuffer output);
  int ftxCancel(jx7::MessageBuffer input);
  int ftxDelete(jx7::MessageBuffer input);
  int ftxInformation(jx7::MessageContext& context, jx7::MessageBuffer input,
                     jx7::MessageBuffer output);
  int ftxSendQuit(jx7::MessageContext& context, jx7::MessageBuffer input,
                  jx7::MessageBuffer output);
  void scheduleDaily();

  bool requestLinkTrusted(std::string_view name) const;
  // The object whose state the module operations use: the engine for the
  // registered module, the object itself otherwise (tests).
  TransferContext& engine() { return registered_ ? getInstance() : *this; }

  bool engine_ = false;      // this object is the engine
  bool registered_ = false;  // this object is the registered module (opened)
  // The session of the FTXSEND being dispatched: its failure path frees it,
  // also after ftxReplyOnConnect has unlisted it.
  TransferSession* dispatching_ = nullptr;
  std::vector<TransferSession*> sessions_;
  std::unique_ptr<TransferDriver> driver_;
  std::unique_ptr<PartnerLinks> agentLinks_;
  struct PendingSendQuit {
    std::int32_t id;
    std::int32_t agentSessionId;
    jx7::LinkId link;  // none until the request left
  };
  std::vector<PendingSendQuit> pendingSendQuit_;
  std::mutex pendingLock_;
  // Reaps posted to the loop find the module gone when this is.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

// The module's factory for the agent's module list.
jx7::Module* newTransferModule();

// The FTXSENDQ and FTXRECVQ refusals of a request: the request's header with
// the name replaced, the number and the text; the reply's length.
int createFtxSENDQ(jx7::MessageBuffer output, jx7::MessageContext& context,
                   std::span<const std::uint8_t> request, std::int32_t number, const char* text,
                   std::size_t length);
int createFtxRECVQ(jx7::MessageBuffer output, jx7::MessageContext& context,
                   std::span<const std::uint8_t> request, std::int32_t number, const char* text,
                   std::size_t length);

}  // namespace ft
