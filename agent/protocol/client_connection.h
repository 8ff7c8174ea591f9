// jx7::Connection, the base of the file transfer's connections (a channel,
// a name for traces, the selector that watches it, a state letter, two I/O
// buffers and the link's security context), and jx7::ClientConnection, the
// connection over a TCP socket: it binds a connected socket, writes bytes
// and closes the link. The transfer code derives its connections from these
// and drives them from its own thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/base/buffer.h"
#include "agent/base/descriptor.h"
#include "agent/base/inet_address.h"
#include "agent/base/tstring.h"
#include "agent/protocol/gss_context.h"

namespace sys {
class Selector;
}

namespace jx7 {

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  virtual ~Connection() = default;

  // The peer's numeric address text.
  virtual tstring peerAddressText() const = 0;
  // State 'D', buffers emptied, security context released, channel closed.
  virtual void close() = 0;

  sys::descriptor channel;            // closed until a socket is attached
  tstring name = "*NONAME";           // used in traces
  sys::Selector* selector = nullptr;  // the channel is registered there; not owned
  char state = 'D';                   // 'D' down, 'F' bound and usable
  Buffer input{nullptr, 0};           // received bytes not yet cut into frames
  Buffer output{nullptr, 0};          // a frame being built and sealed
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
