#include "agent/base/version.h"

#include <cstdio>
#include <ctime>

// Defined by the build's identity object that is linked into each program
// (cmake/build_id.cmake); a program without one leaves it at null.
extern "C" const long long jx_build_epoch __attribute__((weak));

namespace jx7 {
namespace {

std::string formatBuildTime(const char* format, bool utc = false) {
  const long long epoch = buildEpoch();
  if (epoch == 0) return "unknown";
  const std::time_t t = static_cast<std::time_t>(epoch);
  std::tm parts{};
  char text[32];
  if ((utc ? ::gmtime_r(&t, &parts) : ::localtime_r(&t, &parts)) == nullptr ||
      std::strftime(text, sizeof text, format, &parts) == 0) {
    return "unknown";
  }
  return text;
}

}  // namespace

long long buildEpoch() noexcept { return &jx_build_epoch != nullptr ? jx_build_epoch : 0; }

std::string buildDate() { return formatBuildTime("%Y-%m-%d"); }

std::string buildTime() { return formatBuildTime("%H:%M:%S"); }

std::string buildTimeUtc() { return formatBuildTime("%Y-%m-%d %H:%M:%S UTC", true); }

std::string versionWithBuild(const char* version) {
  std::string text = version;
  if (*buildIdentity() != '\0') text.append(" (").append(buildIdentity()).append(")");
  return text;
}

}  // namespace jx7
