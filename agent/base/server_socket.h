// net::ServerSocket, the agent's small listening TCP socket: create it in the
// preferred address family, bind it to an address and listen, accept one
// connection at a time. Listening sockets reuse their address, so a restarted
// program binds its port again at once.
#pragma once

#include "agent/base/inet_address.h"

namespace net {

class ServerSocket {
 public:
  // A TCP socket of the stacks' address family, IPV6_V6ONLY as they decided.
  // IOException on failure.
  ServerSocket();
  // Closes the socket unless the owner closed or took it.
  ~ServerSocket();
  ServerSocket(const ServerSocket&) = delete;
  ServerSocket& operator=(const ServerSocket&) = delete;

  // Binds to the address (a copy, normalised) and listens. IOException on failure.
  void bind(const InetAddress& address);
  // The next connection: its socket, non-blocking when the listener is. A
  // non-blocking listener with nothing pending gives -1; other failures
  // throw IOException.
  int accept();

  int getSocket() const noexcept { return socket_; }
  // The address as given to bind (normalised; port 0 stays 0: the system's
  // choice is sys::getLocalAddress of the socket).
  const InetAddress& getInetAddress() const noexcept { return localAddress_; }
  // Closes the socket (nothing when closed); IOException on failure.
  void close();

 private:
  int socket_ = -1;
  InetAddress localAddress_;
};

}  // namespace net
