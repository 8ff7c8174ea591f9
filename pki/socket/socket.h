// The plain socket module ("zrpki_socket", module number 13): a thin layer
// over POSIX sockets for the secure sockets, the transports and the service
// manager. Sockets are descriptors passed as unsigned 64-bit values (all
// bits set: none), opened close-on-exec. The calling thread's last socket
// error holds the system's canonical codes (platform/errors.h), so EAGAIN
// and EINPROGRESS read as 10035. The zrpkiex_socket_ functions are declared
// in mvpki_interface.h.
#pragma once

#include <cstdint>

#include "mvpki_interface.h"

namespace zrpki {

inline constexpr char kModSocket[] = "zrpki_socket";
inline constexpr uint64_t kNoSocket = ~uint64_t{0};
// A resolver failure of the getaddrinfo calls.
inline constexpr int kErrResolver = 0xD0002;

// Sets the calling thread's last socket error from errno (its canonical
// code) and keeps errno itself for the error texts.
void setSocketErrorFromErrno();
// The errno behind the last socket error (0 when it was set otherwise).
int lastSocketErrno();

// The descriptor of a socket value, or -1 when it is none or out of range.
int descriptorOf(uint64_t sock);

}  // namespace zrpki
