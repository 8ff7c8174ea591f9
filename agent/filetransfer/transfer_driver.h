// ft::TransferDriver, the driver of every data connection of the transfer
// engine: it writes the frames of a connection's output queue, reads what
// the socket holds and cuts it into whole frames by the 8-digit length at
// the start of every frame header, queueing each on the input queue.
//
// Threads: the session thread that serves the connection. The driver keeps
// nothing but its frame limit, set before any session thread starts.
#pragma once

#include <cstdint>

#include "agent/protocol/client_connection.h"

namespace ft {

class TransferDriver : public jx7::ConnectionDriver {
 public:
  // `frameLimit`: the largest frame a partner may announce ([TCP/IP]
  // maxMsgSize; 0: no limit).
  explicit TransferDriver(std::uint32_t frameLimit = 500000) noexcept : frameLimit_(frameLimit) {}

  // Writes queued frames until the queue is empty or the socket takes no
  // more (sys::IOPendingException); a partly written frame keeps exactly its
  // unsent tail at the head of the queue. The bytes written.
  std::int64_t connectionCanWrite(jx7::Connection& connection) override;
  // One read into the free room of the input buffer, then the whole frames
  // cut off and queued. 0 when the partner closed or reset the connection,
  // or when the input is no frame (1002200, the connection is then down).
  // sys::IOPendingException when there is nothing to read.
  std::int64_t connectionCanRead(jx7::Connection& connection) override;
  // State 'D'.
  void connectionClosed(jx7::Connection& connection) override;
  // The partner closed or reset the connection: 63073 logged, and the
  // connection's session told (a receiving session not yet finished is
  // marked for delete).
  static void connectionDisconnected(jx7::Connection& connection);

  std::uint32_t frameLimit() const noexcept { return frameLimit_; }

 private:
  // A frame error: logged, the connection down.
  void refuseInput(jx7::Connection& connection, std::uint32_t announced);

  std::uint32_t frameLimit_;
};

}  // namespace ft
