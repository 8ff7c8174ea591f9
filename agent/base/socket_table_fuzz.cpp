// Fuzz target for the lines of the kernel's socket table (/proc/net/tcp and
// tcp6): each line of the input is parsed; what is taken holds two ends of
// one family, a state of one byte and a uid that names someone.
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "agent/base/socket_table.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    sys::TableSocket s;
    if (sys::parseTableLine(rest.substr(0, end), s)) {
      check(end <= sys::kMaxTableLine);
      check(s.local.family == s.remote.family);
      check(s.local.family == AF_INET || s.local.family == AF_INET6);
      check(s.state <= 0xFF && s.uid != static_cast<uid_t>(-1));
      if (s.local.family == AF_INET) {
        static const unsigned char zero[12] = {};
        check(std::memcmp(s.local.address + 4, zero, sizeof zero) == 0);
      }
    }
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return 0;
}
