// What the report module's fuzz targets share: `check` ends the run on a
// broken invariant, and `fuzzWorkFile` is one file of the process (in
// /dev/shm when it can be written), removed at exit, that each input is
// written into.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace repfuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

inline std::string& workFileName() {
  static std::string name;
  return name;
}

inline void removeWorkFile() { ::unlink(workFileName().c_str()); }

inline const std::string& fuzzWorkFile() {
  std::string& name = workFileName();
  if (name.empty()) {
    std::string pattern =
        ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/jx7-rep-XXXXXX" : "/tmp/jx7-rep-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    check(fd >= 0);
    ::close(fd);
    name = pattern;
    std::atexit(removeWorkFile);
  }
  return name;
}

}  // namespace repfuzz
