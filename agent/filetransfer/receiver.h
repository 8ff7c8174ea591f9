// ft::ReceiverRunnable, the thread body of a receiving agent-to-agent
// transfer: it logs the transfer's user on, answers the partner's request
// with FTXRECVQ, feeds the payload of every FTXDATA into a decompression
// stream whose write callback (ft::ReceiverContext::compressWrite) carries
// out the sender's commands (open, data, close, sync, restart point,
// directory), and sends the confirmations that the file context collected
// back in FTXQUIT messages: one after every min(`async_quit_num`,
// `async_quit_max`) FTXDATA and after each synchronisation. FTXEND is
// answered with FTXENDQ; an FTXSENDQ that the partner passes over the data
// connection goes on to the server.
//
// Threads: everything runs on the session thread; the stop request comes
// from any thread (SessionRunnable::stop).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "agent/filetransfer/transfer_runnable.h"
#include "agent/protocol/compress/compress.h"

namespace ft {

class ReceiverContext;

class ReceiverRunnable : public TransferRunnable {
 public:
  explicit ReceiverRunnable(TransferSession& session);
  ~ReceiverRunnable() override;

 protected:
  unsigned int work() override;

 private:
  // FTXDATA; false when the loop must end.
  bool dataArrived(std::span<const std::uint8_t> message);
  void endArrived(std::span<const std::uint8_t> message);
  void forwardSendQuit(const jx7::LogicalPacket& packet);
  // Packs the collected confirmations into FTXQUIT messages and sends them
  // when due (or always with `force`).
  void sendConfirmations(bool force);
  void sendFtxSendRECVQ(std::int32_t number, const std::string& text);
  // The decompression stream over the file context; false with the error.
  bool openStream(CompressError& error);
  void closeStream(bool report) noexcept;
  ReceiverContext* context() const;

  DecompressStream* stream_ = nullptr;
  std::int32_t notConfirmed_ = 0;
  std::int32_t asyncMin_ = 0;
  std::int32_t asyncMax_ = 1;
  std::int32_t asyncNum_ = 1;
  std::int32_t result_ = 0;
  char traceLevel_[2] = {'0', '\0'};
};

}  // namespace ft
