// The version of the agent's programs as their logs, crash logs and version
// texts show it, and the time the running program was built.
#pragma once

#include <string>

namespace jx7 {

inline constexpr char kVersion[] = "12.2.0+build.1034";

// When the running program was linked (SOURCE_DATE_EPOCH where the build set
// it), in seconds since 1970: the stamp jx_build_stamp() of cmake/jx.cmake
// puts into a program. 0 in a program without one (a test program).
long long buildEpoch() noexcept;
// That time in local time as "2026-12-20" and "14:05:09"; "unknown" without a
// stamp.
std::string buildDate();
std::string buildTime();

}  // namespace jx7
