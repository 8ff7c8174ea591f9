// Helpers for tests that start jobs: the keeper the build made, a cgroup
// root of the test process's own, and a descriptor limit raised as the
// agent raises its own.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/descriptor_limit.h"
#include "platform/job.h"
#include "platform/posix/child_setup.h"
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

// While it lives, the test process runs as an agent given a soft limit of
// `given` descriptors that raised it to the hard limit; then the limit is as
// it was and children get the caller's again. `ok()` false (with `whyNot`)
// where the hard limit leaves no room to raise.
class RaisedDescriptorLimit {
 public:
  explicit RaisedDescriptorLimit(rlim_t given) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    if (saved_.rlim_max <= given) {
      whyNot = "the hard descriptor limit is " + std::to_string(saved_.rlim_max);
      return;
    }
    rlimit low = saved_;
    low.rlim_cur = given;
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) {
      whyNot = "the soft descriptor limit cannot be set";
      return;
    }
    raised = platform::raiseDescriptorLimit();
  }
  ~RaisedDescriptorLimit() {
    platform::child::setChildDescriptorLimit(0);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool ok() const { return whyNot.empty(); }

  platform::DescriptorLimit raised;
  std::string whyNot;

 private:
  rlimit saved_{};
};

// The soft and hard limit of open files in the text of a /proc/<pid>/limits
// ("1024 524288"); empty when it names none.
inline std::string openFilesLimitIn(const std::string& limits) {
  std::istringstream in(limits);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream words(line.substr(14));
    std::string soft, hard;
    words >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

// The same of a running process.
inline std::string openFilesLimit(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::stringstream text;
  text << in.rdbuf();
  return openFilesLimitIn(text.str());
}

}  // namespace jxtest
