// What the PKI benchmarks share: running the openssl command, printing a
// row with its ratio, and an installation of the built companions found
// through MVPKIHOME.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include "mvpki_layout.h"

namespace pkibench {

inline std::string run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

inline void report(const char* what, const char* unit, double ours, double theirs) {
  std::printf("%-22s %14.1f %14.1f %s   ratio %.3f\n", what, ours, theirs, unit,
              theirs > 0 ? ours / theirs : 0.0);
}

// A temporary installation holding the companions (name, built file) and
// MVPKIHOME pointing at it; removed by the destructor.
class Installation {
 public:
  template <typename... Pairs>
  explicit Installation(const Pairs&... companions) {
    char pattern[] = "/tmp/pki_bench.XXXXXX";
    home_ = ::mkdtemp(pattern);
    const std::string lib = home_ + "/" MVPKI_PLATFORM_DIR "/" MVPKI_LIB_SUBDIR;
    std::filesystem::create_directories(lib);
    (std::filesystem::create_symlink(companions.second, lib + companions.first), ...);
    ::setenv(MVPKI_HOME_ENV, home_.c_str(), 1);
  }
  ~Installation() { std::filesystem::remove_all(home_); }
  const std::string& home() const { return home_; }

 private:
  std::string home_;
};

}  // namespace pkibench
