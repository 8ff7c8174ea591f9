// jx7::KernelModule, the module "JXEXVAR " that speaks for the agent as a
// whole to the server's "JXVAREXR": the logon (EXSTART2, the answer
// EXSTRTQ2, a refusing QUITT), the server's requests (EXQUERY, SRVINFO,
// TRCGET, TRCSET, CHGLOG, CHGLOGQU, CONNECT), the keep-alive of the CP link
// (SRVQUERY) and of agent links (EXQUERY), the forwarding of the agent's log
// lines (WRITE), the log switch (CHGLOGR) and the goodbye (EXSTOP).
//
// KernelHooks: the work that other modules do for the kernel (resource
// data, mail). They are filled before the modules open (the kernel's entry
// in agent_modules.cpp is the place); an empty hook gives the kernel's own
// answer: BIN_DATA is logged and dropped, mail is refused as by a library
// that is not bound.
//
// Threads: the loop thread only, except onLogSwitch (any logging thread,
// with the log's lock held), which only sets a flag and posts to the loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/base/logger.h"
#include "agent/core/ex_socket.h"
#include "agent/core/module.h"

class RecordBuffer;

namespace jx7 {

struct KernelHooks {
  // A handler of a received message: the reply's length in `output` (0: none).
  using Handler = std::function<int(MessageContext&, MessageBuffer input, MessageBuffer output)>;

  // BIN_DATA (resource data for the conversation the context addresses).
  Handler binData;
  // SNDMAIL of version "02" and SNDMAIL2.
  Handler sendMail;
  // Binds the mail library when the kernel opens: true when mail can be sent
  // (EXSTART2's service then says so).
  std::function<bool()> bindMail;
  // Releases the mail library's session when the kernel closes; called only
  // when bindMail returned true.
  std::function<void()> unbindMail;
};

// The process's kernel hooks; filled before the kernel opens, read by it on
// the loop thread.
KernelHooks& kernelHooks();

// EXSTART2's service word without and with mail.
inline constexpr std::uint32_t kServiceNoMail = 28574;
inline constexpr std::uint32_t kServiceMail = 28575;
// Room of the EXSTART2 message; its variables end strictly below it.
inline constexpr std::size_t kExStart2Size = 32256;
// Offset of the variables block in EXSTART2.
inline constexpr std::size_t kExStart2VarDist = 1120;

class KernelModule : public Module, public LogSwitchObserver, public LogonStarter {
 public:
  KernelModule();
  ~KernelModule() override;

  bool open() override;
  int process(MessageContext& context, MessageBuffer input, MessageBuffer output) override;
  void onConnect() override;
  void onDisconnect() override;
  void onTimer(std::int64_t now) override;
  void close(int reason) override;
  // The log reached its switch size or age (any thread, the log's lock
  // held): a flag and a post; the loop thread runs sendChgLogR.
  void onLogSwitch() override;
  // LogonStarter: builds and queues EXSTART2.
  void startLogon() override { start(); }

  // EXSTART2 as it is sent (host layout), its variables block ending below
  // kExStart2Size. Logs what the logon logs (2000020-2000022 the first time).
  std::vector<std::uint8_t> buildExStart2();
  // Builds and queues EXSTART2 and marks the logon pending.
  void start();
  // Queues EXSTOP.
  void sendStop();
  // At most one WRITE of forwarded log lines; the log bytes sent.
  long long sendServerReport(bool force);
  void pingServer();
  void checkAgentConnections();
  bool switchLogFile();
  void sendChgLogR();

  // Runs a switch that onLogSwitch noted (the loop thread: the main
  // window's "wmKernelLogSwitch", or the next timer call).
  void runNotedSwitch();

  // State, for tests and the crash state.
  bool logonPending() const noexcept { return logonPending_; }
  bool chgLogPending() const noexcept { return chgLogPending_; }
  bool switchingLog() const noexcept { return switchingLog_.load(); }
  char startType() const noexcept { return startType_; }
  bool mailBound() const noexcept { return mailBound_; }
  std::int64_t keepAliveInterval() const noexcept { return keepAliveInterval_; }
  std::int64_t reportInterval() const noexcept { return reportInterval_; }

 private:
  int processExStrtQ2(MessageContext& context, MessageBuffer input);
  int processQuitt(MessageBuffer input);
  int processExQuery(MessageContext& context, MessageBuffer input, MessageBuffer output);
  int processSrvInfo(MessageContext& context);
  int processTrcGet(MessageContext& context, MessageBuffer input, MessageBuffer output);
  int processTrcSet(MessageContext& context, MessageBuffer input, MessageBuffer output);
  int processChgLog(MessageContext& context, MessageBuffer input, MessageBuffer output);
  int processChgLogQu(MessageBuffer input);
  int processConnect(MessageContext& context, MessageBuffer input, MessageBuffer output);
  int processBinData(MessageContext& context, MessageBuffer input, MessageBuffer output);
  int processSendMail(MessageContext& context, MessageBuffer input, MessageBuffer output);
  // Attaches a fresh forward buffer to the agent's log.
  void attachForwardBuffer();
  // Takes the forward buffer back from the log and frees it.
  void detachForwardBuffer();
  // Sends every forwarded line (sendServerReport forced, while it sends).
  void flushForwardedLines();

  std::int64_t keepAliveCheckTime_ = 0;
  std::int64_t keepAliveInterval_ = 10000;
  std::int64_t reportInterval_ = 30;
  std::int64_t lastReportTime_ = 0;
  bool mailBound_ = false;
  bool logonPending_ = false;
  bool forwardingLog_ = true;
  bool chgLogPending_ = false;
  std::atomic<bool> switchingLog_{false};
  std::atomic<bool> switchNoted_{false};
  char startType_ = 'C';
  std::unique_ptr<RecordBuffer> forwardBuffer_;
};

}  // namespace jx7
