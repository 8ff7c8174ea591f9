#include "agent/core/kernel_values.h"

#include <algorithm>
#include <cstdint>

namespace jx7 {

TimeZoneAt timeZoneAt(std::time_t when) {
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) return {0, false};
  return {static_cast<int>(-local.tm_gmtoff / 60), local.tm_isdst > 0};
}

long long traceSizeBytes(std::int64_t megabytes, bool memoryTrace) {
  constexpr std::int64_t kMaxMegabytes = INT64_MAX >> 20;  // the product stays in range
  const long long size = std::clamp<std::int64_t>(megabytes, 0, kMaxMegabytes) << 20;
  return memoryTrace && size < kMinMemoryTraceBytes ? kMinMemoryTraceBytes : size;
}

std::string traceTrigger(std::string_view text) {
  if (text.empty()) return {};
  std::string trigger;
  trigger.reserve(text.size() + 2);
  if (text.front() != '*') trigger += '*';
  trigger += text;
  if (text.back() != '*') trigger += '*';
  return trigger;
}

}  // namespace jx7
