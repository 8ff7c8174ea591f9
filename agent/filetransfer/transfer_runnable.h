// ft::TransferRunnable, the event loop of a session thread: the base of the
// sender and the receiver (and of the stand-ins that play them in tests).
// It holds a selector over the session's data connection, lets the
// connection's driver read and write when the socket is ready, takes the
// next whole frame, checks it, unseals its body with the connection's
// security context and parses it into a packet, and gives the connection up
// when nothing moved on it for `ft_con_timeout` seconds.
//
// How it fits ft::SessionRunnable (transfer_session.h): a TransferRunnable
// is a SessionRunnable. The derived class writes work(): register the
// connection, then loop over checkEvent() until isStopped(), the connection
// is down (connectionUp() false) or its own end. The stop request is
// SessionRunnable::stop() (any thread), the stop test isStopped(). The
// orderly end is SessionRunnable::run()'s, after work() returns: the session
// ends (its user's impersonation with it), then releaseConnection(), which
// here is removeConnection(): the connection closed and the selector with it.
//
// Threads: everything but the constructor and stop() runs on the session
// thread, which alone touches the selector, the connection's buffers and
// queues and the disconnect clock. The constructor runs where the session
// starts (the loop thread) and reads the settings it needs there.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "agent/base/selector.h"
#include "agent/filetransfer/transfer_session.h"

struct TcpMsgHandle;

namespace jx7 {
class Connection;
class LogicalPacket;
}  // namespace jx7

namespace ft {

class SessionContext;

class TransferRunnable : public SessionRunnable {
 public:
  // Reads, on the calling (loop) thread: `ft_con_timeout` of the server's
  // logon answer, the agent's frame checker and the driver's frame limit
  // ([TCP/IP] maxMsgSize).
  explicit TransferRunnable(TransferSession& session);
  ~TransferRunnable() override;

  // Puts the connection under a new selector of this thread (for reading)
  // and makes its socket non-blocking; frames already queued stay queued;
  // input and output buffers without room get [TCP/IP] RecvBufferSize and
  // SendBufferSize (32768 when absent or 0). JXException 2000142 when the
  // selector cannot be made or the socket registered (nothing registered).
  void registerConnection(jx7::Connection& connection);
  // Waits at most `milliseconds` for the socket to turn readable (or
  // writable, while frames wait to be sent) and lets the driver read and
  // write; a read or write that moved bytes restarts the disconnect clock.
  void checkTcpEvent(int milliseconds);
  // One turn of the loop: checkTcpEvent, the disconnect clock, the sending
  // side's restart-point clock, then the oldest whole frame: checked,
  // unsealed and parsed into `packet` (its receiver name the partner's).
  // True when a message was placed there; its content is a view into this
  // runnable's buffer, valid until the next checkEvent. Frames received
  // before the connection went down are still handed out, one per call,
  // without waiting. False otherwise:
  // nothing came, the message was dropped (one the message table cannot
  // parse: logged and dumped as "Invalid message", the connection stays),
  // or the connection was given up (63025 after the time-out; 1002200 and
  // the checker's number for a frame that fails its check; 2000143 for a
  // body that cannot be unsealed or unseals longer than its protection
  // header announced). A sending session then turns 'E' with that number;
  // a receiving one is finished and unsuccessful.
  bool checkEvent(jx7::LogicalPacket& packet, int milliseconds);
  // Closes the session's data connection (taken off the selector first) and
  // the selector, and sets the stop request. Called once work() has
  // returned; harmless twice.
  void removeConnection();

  // The registered connection is there and bound ('F').
  bool connectionUp() const noexcept;
  jx7::Connection* connection() const noexcept { return connection_; }

  // Settings read by the constructor; tests set their own before the thread
  // starts. A time-out of 0 or less gives the connection up at every check
  // after the one that starts the clock.
  void setConnectionTimeout(std::int64_t seconds) noexcept { timeoutSeconds_ = seconds; }
  std::int64_t connectionTimeout() const noexcept { return timeoutSeconds_; }
  void setFrameChecker(TcpMsgHandle* checker) noexcept { checker_ = checker; }
  // The largest frame, and so the largest unsealed message, accepted (0: no limit).
  void setFrameLimit(std::uint32_t bytes) noexcept { frameLimit_ = bytes; }

 protected:
  // The sending side's file context, whose restart-point clock every turn
  // of the loop advances; null (the default) for none.
  virtual SessionContext* fileContext() { return nullptr; }
  // SessionRunnable: the end of run() releases the connection here.
  void releaseConnection() override { removeConnection(); }

 private:
  // Gives the connection up: off the selector, then closed.
  void closeConnection();
  // The failure of a session: 'E' with the number and inserts (sending), or
  // finished and unsuccessful (receiving).
  void failSession(std::int32_t number, const char* inserts);
  // The disconnect clock at `nowMillis` (monotonic); true when it expired
  // (logged, the session failed, the connection closed).
  bool checkDisconnectTimer(std::int64_t nowMillis);
  // Unseals the frame's body into decoded_ (header in front, its length
  // field set); the plain length. GSSException on failure.
  std::size_t unwrapFrame(const std::uint8_t* frame, std::size_t length);

  jx7::Connection* connection_ = nullptr;
  std::unique_ptr<sys::Selector> selector_;
  sys::SelectionKey key_;
  TcpMsgHandle* checker_ = nullptr;
  std::uint32_t frameLimit_ = 0;
  std::int64_t timeoutSeconds_ = 0;
  // Monotonic milliseconds of the last read or write that moved bytes;
  // the clock starts at the first check.
  std::int64_t lastActivity_ = 0;
  bool clockStarted_ = false;
  // The last decoded message (header and plain body): the packet's view.
  std::vector<std::uint8_t> decoded_;
  std::size_t decodedLength_ = 0;
};

}  // namespace ft
