// The clock readings of the agent core: a monotonic millisecond count for
// intervals and timers (a step of the wall clock neither fires nor starves
// them) and the wall time in milliseconds since 1601 for what the agent
// reports. Both read the process's installed clock, so tests run timers in
// virtual time.
#pragma once

#include <cstdint>

namespace jx7 {

std::int64_t monotonicMillis();
std::int64_t wallMillis1601();

}  // namespace jx7
