// The buffers of a link's socket as [TCP/IP] SendBufferSize and
// RecvBufferSize ask for them, and what the kernel granted of them.
#pragma once

#include "agent/base/agent_settings.h"

namespace jx7 {

// Sets the buffer of the setting `id` (SO_SNDBUF for SendBufferSize, SO_RCVBUF
// for RecvBufferSize) of the socket `fd` to `bytes` and returns what the
// kernel granted, read back from the socket: Linux grants at most its limit
// (net.core.wmem_max, net.core.rmem_max) and reports twice what it granted
// (its bookkeeping included). A value written in the ini file that the
// kernel cut is named once per process and key (2001290) with the value
// used, never at every link; a default it cut is not. Throws
// sys::IOException when the kernel refuses the option.
int setSocketBuffer(int fd, Setting id, int bytes);

}  // namespace jx7
