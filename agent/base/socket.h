// TCP sockets of the agent: create, connect, options, addresses and close, and
// the socket side of sys::descriptor (socketRead, socketWrite, socketClose),
// through which io_read and io_write serve sockets. A socket is a plain
// system handle (int, -1 when none), opened close-on-exec; its owner closes it.
//
// Failures throw sys::IOException with the system's socket code (10035,
// 10054, 10061, ...) and no source. Sends never raise SIGPIPE: writing to a
// closed peer is an IOException (10054), not the end of the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/base/descriptor.h"
#include "agent/base/inet_address.h"

namespace net {

// On an IPv6 socket, when both stacks exist: IPV6_V6ONLY := the stacks' IPv6-only switch.
void applyIPv6Only(int socket);

}  // namespace net

namespace sys {

// A blocking TCP socket connected to the address (normalised first; the
// socket is of its family). The socket is closed again when the connect fails.
int openSocket(const net::InetAddress& address);
// Connects to the address (a copy, normalised). True when connected; false
// when a non-blocking connect is in progress (the socket turns writable when
// it ends; SO_ERROR then tells how).
bool connect(int socket, const net::InetAddress& address);

// getpeername / getsockname as an address (an IPv4 one normalised) with an
// empty host name.
net::InetAddress getRemoteAddress(int socket);
net::InetAddress getLocalAddress(int socket);

// SOL_SOCKET options as 32-bit integers.
int getSocketOption(int socket, int option);
void setSocketOption(int socket, int option, int value);
// Blocking or non-blocking mode (the FIONBIO switch of other systems).
void configureBlocking(int socket, bool blocking);

// Nothing for -1; closes, and the handle becomes -1 in any case.
void closeSocket(int& socket);
// Throws IOException for errno as a socket error.
[[noreturn]] void throwLastError();

// A socket descriptor over the handle: the three socket operations, a zeroed state.
descriptor socketDescriptor(int socket) noexcept;

// One receive: the bytes received (0 when the peer closed), or -1 with the
// last error set (10035 when nothing is there on a non-blocking socket).
std::int64_t socketRead(descriptor& d, void* buffer, std::size_t length, IOState* state);
// One send: the bytes sent (a non-blocking socket may take fewer), or -1.
std::int64_t socketWrite(descriptor& d, void* buffer, std::size_t length, IOState* state);
// Closes the handle: 0, or -1 with the last error set.
std::int64_t socketClose(descriptor& d, void* buffer, std::size_t length, IOState* state);

}  // namespace sys
