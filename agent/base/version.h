// The version of the agent's programs as their logs, crash logs and version
// texts show it, and the time the running program was built.
#pragma once

#include <string>

// The build's identity, in the one object the build links into each of its
// programs (jx_build_stamp, cmake/jx.cmake); absent from the test programs.
extern "C" const char* const jx_build_identity __attribute__((weak));

namespace jx7 {

inline constexpr char kVersion[] = "12.2.0+build.1034";

// When the build was made (SOURCE_DATE_EPOCH where the build set it), in
// seconds since 1970: part of the identity jx_build_stamp() of cmake/jx.cmake
// puts into a program. 0 in a program without one (a test program).
long long buildEpoch() noexcept;
// That time in local time as "2026-12-20" and "14:05:09"; "unknown" without a
// stamp.
std::string buildDate();
std::string buildTime();
// That time as the build's identity names it: "2026-12-20 14:05:09 UTC";
// "unknown" without a stamp.
std::string buildTimeUtc();

// What names the build: "built 2026-12-20 14:05:09 UTC, commit 0123456789ab"
// (without the commit where the source was no git checkout), the same text in
// every program of one build; "" in a program without it.
inline const char* buildIdentity() noexcept {
  return &jx_build_identity != nullptr ? jx_build_identity : "";
}
// The version as --version shows it: "12.2.0+build.1034 (built ...)", or the
// version alone in a program without a build identity.
std::string versionWithBuild(const char* version = kVersion);

}  // namespace jx7
