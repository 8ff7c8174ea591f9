// What the report module's fuzz targets share: `check` ends the run on a
// broken invariant, and `fuzzWorkFile` is one file of the process (in its
// private /tmp, tests/support/fuzz_sandbox.h), that each input is written
// into.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/fuzz_sandbox.h"

namespace repfuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

inline const std::string& fuzzWorkFile() {
  static const std::string name = [] {
    const std::string path = jxtest::fuzzDirectory("jx7-rep") + "/input";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    check(fd >= 0);
    ::close(fd);
    return path;
  }();
  return name;
}

}  // namespace repfuzz
