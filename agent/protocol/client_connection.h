// jx7::Connection, the base of the file transfer's connections (a channel,
// a name for traces, the selector that watches it, a state letter, two I/O
// buffers, the queues of whole frames and the link's security context),
// jx7::ConnectionDriver, what a transfer thread's selector loop calls when a
// connection's socket can be read or written, and jx7::ClientConnection, the
// connection over a TCP socket: it binds a connected socket, writes bytes
// and closes the link. The transfer code drives them from its own thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/base/buffer.h"
#include "agent/base/descriptor.h"
#include "agent/base/inet_address.h"
#include "agent/base/tstring.h"
#include "agent/protocol/connection_queue.h"
#include "agent/protocol/gss_context.h"

namespace sys {
class Selector;
}

namespace jx7 {

class Connection;

// Moves bytes between a connection's socket and its queues; one driver may
// serve many connections (it keeps no state of its own).
class ConnectionDriver {
 public:
  virtual ~ConnectionDriver() = default;
  // Writes queued frames; the bytes written. sys::IOPendingException when
  // the socket takes no more now.
  virtual std::int64_t connectionCanWrite(Connection& connection) = 0;
  // Reads what the socket holds and queues the whole frames; the bytes read
  // (0 when the peer closed or reset the connection).
  virtual std::int64_t connectionCanRead(Connection& connection) = 0;
  // The connection went down.
  virtual void connectionClosed(Connection& connection) = 0;
};

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Frees the frames still queued (not the socket: closing is close()).
  virtual ~Connection();

  // Frees every queued frame of both queues (blocks from std::malloc).
  void discardFrames() noexcept;

  // The peer's numeric address text.
  virtual tstring peerAddressText() const = 0;
  // State 'D', buffers emptied, security context released, channel closed.
  virtual void close() = 0;

  ConnectionDriver* driver = nullptr;  // called by the selector loop; not owned
  std::int32_t transferId = 0;         // ah_idnr of the transfer it serves
  void* owner = nullptr;               // the transfer session that owns it
  sys::descriptor channel;             // closed until a socket is attached
  tstring name = "*NONAME";            // the partner's name, used in traces
  sys::Selector* selector = nullptr;   // the channel is registered there; not owned
  char state = 'D';                    // 'D' down, 'F' bound and usable
  Buffer input{nullptr, 0};            // received bytes not yet cut into frames
  Buffer output{nullptr, 0};           // a frame being built and sealed
  InputQueue inputQueue;               // whole received frames, oldest first (blocks owned)
  OutputQueue outputQueue;             // frames to send, oldest first (blocks owned)
  GSSContext gssContext;
};

class ClientConnection : public Connection {
 public:
  ClientConnection() noexcept;

  // Binds a connected socket: the channel leaves its selector, becomes a
  // socket descriptor for the socket's handle, and the peer address is read.
  // sys::IOException when the peer address cannot be read.
  void attachSocket(const sys::descriptor& socket);
  // One write on the channel; the bytes written. sys::IOPendingException when
  // the socket takes nothing now, sys::IOException on failure.
  std::int64_t send(const void* bytes, std::size_t length);
  // State 'D', both buffers wiped and freed, the security context released,
  // and an attached socket closed (a failure there is traced and logged).
  void close() override;
  tstring peerAddressText() const override;

  const net::InetAddress& peerAddress() const noexcept { return peer_; }

 private:
  sys::descriptor socket_;  // as given at attach time
  net::InetAddress peer_;
};

}  // namespace jx7
