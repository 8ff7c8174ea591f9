#include "agent/core/agent_clock.h"

#include <time.h>

#include "agent/base/system_info.h"

namespace jx7 {

std::int64_t monotonicMillis() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::int64_t wallMillis1601() { return sys::currentTimeMillis(); }

}  // namespace jx7
