// MVClock: a stopwatch in nanosecond ticks of the monotonic clock.
#include <time.h>

#include "jxcore.h"

namespace {

constexpr double kTicksPerSecond = 1e9;

int64_t now() {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

}  // namespace

MVClock::MVClock() : accumulated_(0), start_(0), last_(0) {}

MVClock::~MVClock() = default;

MVClock& MVClock::operator=(const MVClock& other) {
  accumulated_ = other.accumulated_;
  start_ = other.start_;
  last_ = other.last_;
  return *this;
}

void MVClock::Start() {
  accumulated_ = 0;
  start_ = now();
}

// Start stays: a second Suspend without Resume counts the stretch again.
void MVClock::Suspend() {
  int64_t t = now();
  if (t >= start_) accumulated_ += t - start_;
}

void MVClock::Resume() { start_ = now(); }

double MVClock::Stop() {
  int64_t t = now();
  last_ = (t >= start_ ? t - start_ : 0) + accumulated_;
  return static_cast<double>(last_) / kTicksPerSecond;
}
