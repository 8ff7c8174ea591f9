#include "agent/core/agent_clock.h"

#include "agent/base/clock.h"

namespace jx7 {

std::int64_t monotonicMillis() { return sys::installedClock().monotonicMillis(); }

std::int64_t wallMillis1601() { return sys::installedClock().millisSince1601(); }

}  // namespace jx7
