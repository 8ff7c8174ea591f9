// ft::SenderRunnable, the thread body of a sending agent-to-agent transfer:
// it opens (or reopens) the session's status store, logs the transfer's
// user on, asks the partner to receive (FTXRECV), builds the store from the
// source once the partner accepted (FTXRECVQ), pulls the compressed data
// stream out of the compressor (the file side is ft::SenderContext) and
// sends it in FTXDATA messages, at most `async_quit_max` unconfirmed at a
// time. The partner's FTXQUIT records go into the store (sizes, names,
// restart points, results; a confirmed source is erased with `erase` 'Y');
// files the partner asks to restart go again in a second stream, once; then
// FTXEND, and the partner's FTXENDQ ends the transfer with its final state,
// FTXSTA and FTXWRITE to the server.
//
// Threads: everything runs on the session thread except initiateCancel
// (any thread; an atomic flag the loop reads once per turn).
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "agent/base/path_walk.h"
#include "agent/filetransfer/transfer_runnable.h"
#include "agent/protocol/compress/compress.h"

namespace ft {

class SenderContext;
class StatusRecord;

class SenderRunnable : public TransferRunnable {
 public:
  explicit SenderRunnable(TransferSession& session);
  ~SenderRunnable() override;

  // Asks the loop to end the transfer with FTXEND 11424 at its next turn.
  void initiateCancel() override;

 protected:
  unsigned int work() override;
  SessionContext* fileContext() override;
  // One FTXQUIT body: the partner's confirmations into the store, a
  // confirmed source erased (tests call it alone).
  void confirmPackets(std::span<const std::uint8_t> message);

 private:
  // The start up to FTXRECV; false (with result_ set) when it failed.
  bool start();
  // One round of the main loop's message handling.
  void dispatch(const jx7::LogicalPacket& packet);
  // FTXRECVQ; false when the transfer ended (refused or failed).
  bool partnerAnswered(std::span<const std::uint8_t> message);
  // FTXENDQ: the final state, statistic, number and report.
  void ended();
  // The loop ended without FTXENDQ.
  void afterLoop();

  std::int32_t readData(bool force);
  void sendFtxRecv();
  void sendFtxSENDQ(std::int32_t code, const std::string& text, bool removeStore);
  void openStore();
  void checkForEnd();
  // Erases a confirmed record's source as the user (63036 and 'E' when that
  // fails); `onlyPresent`: a source already gone is no failure.
  void eraseSource(StatusRecord& record, bool onlyPresent);
  // Restart '1': the reopened store holds records, all confirmed.
  bool everythingConfirmed();
  void initiateEnd(bool cancel);
  // Opens the compressor over the context; false (reported) on failure.
  bool openStream();
  void closeStream() noexcept;
  // The failed start: marked for delete, 11409, the code as result.
  void failStart(std::int32_t code);
  // The final number into the log, the store and the report; FTXWRITE.
  void finalNumber(std::int32_t number, bool reschedule);
  void sendReportBlock(bool reschedule);
  void enqueueForServer(jx7::LogicalPacket* packet);
  SenderContext* context() const;
  std::string idText() const;

  std::atomic<std::int32_t> cancelRequested_{0};
  std::int32_t dataCounter_ = 0;
  bool endInitiated_ = false;
  bool cancelled_ = false;  // FTXEND went with 11424
  bool readingStarted_ = false;
  bool streamDone_ = false;  // the current stream gave its last byte
  bool leaveLoop_ = false;
  std::int32_t agentSessionId_ = -1;
  std::int32_t result_ = 0;
  std::int32_t asyncMin_ = 0;
  std::int32_t asyncMax_ = 1;
  std::int32_t asyncNum_ = 1;
  CompressStream* stream_ = nullptr;
  std::vector<std::uint8_t> dataBuffer_;
  char traceLevel_[2] = {'0', '\0'};
  // The source (a single file, a wildcard's directory) as start() walked it,
  // until the file context holds it.
  sys::WalkedEntry source_;
};

}  // namespace ft
