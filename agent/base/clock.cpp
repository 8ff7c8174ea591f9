#include "agent/base/clock.h"

#include <ctime>

namespace sys {
namespace {

class SystemClock : public Clock {
 public:
  std::int64_t now() const override { return static_cast<std::int64_t>(std::time(nullptr)); }
};

}  // namespace

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace sys
