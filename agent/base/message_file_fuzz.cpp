// Fuzz target for the message file reader and its insert substitution. The
// input is "<inserts>\n<message file>": the file is loaded from a memory file
// in both cache modes, then every number it holds (and some it does not) is
// formatted with the inserts into a log line's room.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/base/exceptions.h"
#include "agent/base/message_file.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void formatAll(const jx7::MessageFile& file, const char* inserts, std::size_t insertsLength) {
  const long long length =
      insertsLength == static_cast<std::size_t>(-1) ? -1 : static_cast<long long>(insertsLength);
  char area[1024 + 64];
  std::memset(area, 0x5A, sizeof area);
  for (std::uint32_t number : {0u, 1u, 1234u, 2000000u, 99999999u, 0xFFFFFFFFu}) {
    const jx7::MessageFile::Message m = file.find(number);
    for (std::size_t room : {0u, 9u, 10u, 20u, 995u}) {
      const long long n = m.format({room, area}, inserts, length);
      check(n >= 0 && static_cast<std::size_t>(n) <= (room < 10 ? 0 : room));
      check(static_cast<unsigned char>(area[1024 + 63]) == 0x5A);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  const char* nl = static_cast<const char*>(std::memchr(p, '\n', size));
  const std::size_t insertsLength = nl != nullptr ? static_cast<std::size_t>(nl - p) : 0;
  const char* contents = nl != nullptr ? nl + 1 : p;
  const std::size_t contentsSize = size - static_cast<std::size_t>(contents - p);

  const int fd = ::memfd_create("msl", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, contents, contentsSize) != static_cast<ssize_t>(contentsSize)) {
    ::close(fd);
    return 0;
  }
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  for (int mode : {jx7::MessageFile::kFull, jx7::MessageFile::kPartial}) {
    jx7::MessageFile file;
    try {
      file.load(tstring(path), mode == jx7::MessageFile::kFull ? "EDF" : "FD", mode);
    } catch (sys::IOException&) {
      continue;
    }
    // Lengths of 0 and -1 read up to the NUL: the inserts get one.
    const std::string inserts(p, insertsLength);
    formatAll(file, inserts.c_str(), insertsLength);
    formatAll(file, inserts.c_str(), static_cast<std::size_t>(-1));
  }
  ::close(fd);
  return 0;
}
