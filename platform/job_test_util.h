// Helpers for tests that start jobs: the keeper the build made, and a cgroup
// root of the test process's own.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/job.h"
#include "tests/support/temp_dir.h"

namespace jxtest {

// Jobs start with the built keeper, or the one JX_TEST_KEEPER names (the
// checked build runs the keeper's tests again with the release keeper).
inline void useBuiltKeeper() {
  const char* chosen = std::getenv("JX_TEST_KEEPER");
  platform::setKeeperProgram(chosen != nullptr && *chosen != '\0'
                                 ? std::string(chosen)
                                 : binaryDir() + "/platform/jxkeeper");
}

// Sets up jobs for a test: its job root, the built keeper, and containment
// by the keeper alone or also by a cgroup root of the test process's own
// (`cgroupRoot`). False, with the reason, where the test cannot have one.
inline bool setUpJobs(const std::string& jobRoot, bool withCgroup, std::string& cgroupRoot,
                      std::string& whyNot) {
  platform::setJobRoot(jobRoot);
  useBuiltKeeper();
  cgroupRoot.clear();
  if (!withCgroup) {
    platform::setCgroupRoot("");
    return true;
  }
  if (geteuid() != 0) {
    whyNot = "cgroup containment needs root";
    return false;
  }
  std::string base = platform::detectCgroupRoot();
  if (base.empty()) {
    whyNot = "no writable cgroup2 hierarchy";
    return false;
  }
  cgroupRoot = base.substr(0, base.rfind('/')) + "/jx7.test-" + std::to_string(getpid());
  platform::setCgroupRoot(cgroupRoot);
  return true;
}

}  // namespace jxtest
