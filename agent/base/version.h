// The version of the agent's programs as their logs, crash logs and version
// texts show it.
#pragma once

namespace jx7 {

inline constexpr char kVersion[] = "12.2.0+build.1034";
inline constexpr char kBuildDate[] = "2018-06-13";
inline constexpr char kBuildTime[] = "20:56:23";

}  // namespace jx7
