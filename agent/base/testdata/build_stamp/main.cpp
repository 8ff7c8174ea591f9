// Prints the build's time as the programs show it: seconds, date and time.
#include <cstdio>

#include "agent/base/version.h"

int main() {
  std::printf("%lld %s %s\n", jx7::buildEpoch(), jx7::buildDate().c_str(),
              jx7::buildTime().c_str());
  return 0;
}
