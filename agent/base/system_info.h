// What the agent reports about its host: processor cores, the numbered
// system properties (platform, processor, version, product, user, current
// directory), the running program's path, the millisecond clock, and whether
// this process may look into other processes (the debug privilege).
#pragma once

#include <cstdint>
#include <string>

#include "agent/base/tstring.h"

namespace sys {

// Processor cores (not hardware threads) that are online; the count of
// online processors when the topology cannot be read. Read once, at the first
// call: the agent takes it as fixed while it runs. Never throws.
int getProcessorCount();

// 1 platform ("Linux"), 2 processor text ("x86/<cores>/64" on x86-64),
// 3 and 8 the kernel release, 4 and 5 the calling thread's user name,
// 6 the current directory, 7 the operating system's name (PRETTY_NAME of
// /etc/os-release); any other number gives "???". Failures of 4 to 6 throw
// sys::IOException.
tstring getSystemProperty(int property);

// The running program's path (/proc/self/exe, links resolved); "jxagent"
// when it cannot be read.
std::string programPath();
// Its directory: where the agent's relative settings and defaults are taken
// from, wherever it was started. "." when the path cannot be read.
std::string programDirectory();

// Milliseconds since 1601-01-01 00:00 UTC (the Windows file-time epoch) of
// the installed clock (installedClock, clock.h).
std::int64_t currentTimeMillis();

// True when this process may inspect other processes: root, or
// CAP_SYS_PTRACE in its effective capabilities.
bool enableDebugPrivilege();

}  // namespace sys
