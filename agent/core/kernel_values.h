// Values the kernel module puts into its messages or applies from them: the
// host's time zone at a moment (EXSTART2) and the trace options a TRCSET
// asks for.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace jx7 {

struct TimeZoneAt {
  int biasMinutes;  // UTC minus local time, in minutes: west of UTC is positive
  bool daylight;    // daylight saving time was in force
};

// The local time zone at `when` (localtime_r, so TZ holds).
TimeZoneAt timeZoneAt(std::time_t when);

// A memory trace is never given less than this.
constexpr long long kMinMemoryTraceBytes = 32LL << 20;

// The trace size in bytes for a size in MiB from the server, computed in 64
// bits: a negative size counts as 0, a memory trace gets at least
// kMinMemoryTraceBytes.
long long traceSizeBytes(std::int64_t megabytes, bool memoryTrace);

// The trace trigger: a non-empty text gets a '*' in front and at the end
// unless it has one there already.
std::string traceTrigger(std::string_view text);

}  // namespace jx7
