// MVStatistic: slots that collect count, smallest, largest and sum of
// durations, kept as whole seconds and nanoseconds.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "jxcore.h"

namespace {

constexpr int64_t kNanos = 1000000000;

bool less(const _mvTime& a, const _mvTime& b) {
  return a.seconds != b.seconds ? a.seconds < b.seconds : a.nanoseconds < b.nanoseconds;
}

void add(_mvTime* sum, const _mvTime& t) {
  int64_t nanos = int64_t{sum->nanoseconds} + t.nanoseconds;
  sum->nanoseconds = static_cast<int32_t>(nanos % kNanos);
  // Wraps like the 32-bit field it is instead of overflowing.
  sum->seconds =
      static_cast<int32_t>(static_cast<uint32_t>(sum->seconds) + static_cast<uint32_t>(t.seconds) +
                           static_cast<uint32_t>(nanos / kNanos));
}

}  // namespace

MVStatistic::MVStatistic(int32_t slots) : count_(0), slots_(nullptr) {
  if (slots <= 0) return;
  slots_ = static_cast<_MVStat*>(std::calloc(static_cast<size_t>(slots), sizeof(_MVStat)));
  if (slots_ != nullptr) count_ = slots;
}

MVStatistic::~MVStatistic() { std::free(slots_); }

MVStatistic& MVStatistic::operator=(const MVStatistic& other) {
  if (this == &other) return *this;
  _MVStat* copy = nullptr;
  if (other.count_ > 0) {
    copy = static_cast<_MVStat*>(std::malloc(static_cast<size_t>(other.count_) * sizeof(_MVStat)));
    if (copy == nullptr) return *this;  // keeps its own slots
    std::memcpy(copy, other.slots_, static_cast<size_t>(other.count_) * sizeof(_MVStat));
  }
  std::free(slots_);
  slots_ = copy;
  count_ = copy != nullptr ? other.count_ : 0;
  return *this;
}

void MVStatistic::Add(int32_t slot, double seconds) {
  if (slot < 0 || slot >= count_) return;
  _MVStat& s = slots_[slot];
  _mvTime t;
  SetTime(&t, seconds);
  if (s.count == 0 || less(t, s.smallest)) s.smallest = t;
  if (s.count == 0 || less(s.largest, t)) s.largest = t;
  AddTime(&s.sum, seconds);
  ++s.count;
  s.time = static_cast<int64_t>(std::time(nullptr));
}

void MVStatistic::Get(int32_t slot, _MVStat* out, int32_t flag) {
  if (out == nullptr) return;
  if (slot >= 0 && slot < count_) {
    *out = slots_[slot];
    return;
  }
  std::memset(out, 0, sizeof *out);
  if (count_ <= 0) return;
  // The extremes start as slot 0's, even when it is empty.
  out->smallest = slots_[0].smallest;
  out->largest = slots_[0].largest;
  for (int32_t i = 0; i < count_; ++i) {
    if (flag == 1 && i == 2) continue;
    const _MVStat& s = slots_[i];
    out->count += s.count;
    add(&out->sum, s.sum);
    if (i > 0 && s.count > 0) {
      if (less(s.smallest, out->smallest)) out->smallest = s.smallest;
      if (less(out->largest, s.largest)) out->largest = s.largest;
    }
  }
}

void MVStatistic::Cleanup() {
  if (count_ > 0) std::memset(slots_, 0, static_cast<size_t>(count_) * sizeof(_MVStat));
}

void MVStatistic::SetTime(_mvTime* t, double seconds) {
  // Whole seconds toward zero (held within 32 bits), then the fraction.
  double whole = std::trunc(seconds);
  if (!(whole >= INT32_MIN)) whole = INT32_MIN;  // also NaN
  if (whole > INT32_MAX) whole = INT32_MAX;
  t->seconds = static_cast<int32_t>(whole);
  double fraction = std::isfinite(seconds) ? seconds - std::trunc(seconds) : 0.0;
  t->nanoseconds = static_cast<int32_t>(static_cast<int64_t>(fraction * kNanos) % kNanos);
}

void MVStatistic::AddTime(_mvTime* t, double seconds) {
  _mvTime delta;
  SetTime(&delta, seconds);
  add(t, delta);
}

double MVStatistic::GetTime(const _mvTime* t) {
  return t->seconds + static_cast<double>(t->nanoseconds) / kNanos;
}
