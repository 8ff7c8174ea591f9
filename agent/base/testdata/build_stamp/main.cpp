// Prints the build's time and identity as the programs show them: seconds,
// date and time, then the version text.
#include <cstdio>

#include "agent/base/version.h"

int main() {
  std::printf("%lld %s %s\n%s\n", jx7::buildEpoch(), jx7::buildDate().c_str(),
              jx7::buildTime().c_str(), jx7::versionWithBuild("1.0").c_str());
  return 0;
}
