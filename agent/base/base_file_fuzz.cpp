// Fuzz target for the readers of outside files: the line reader and the ini
// reader. The first byte picks the read buffer size (2 to 65) and, with its
// high bit, the lone-CR rule; the rest is the file. The segments must give
// back the file byte for byte, each followed by the line end it consumed.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/base/file.h"
#include "agent/base/ini_file.h"
#include "agent/base/input_stream.h"
#include "agent/base/line_reader.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool isLineEnd(const char* p, std::int64_t n) {
  return n == 0 || (n == 1 && (*p == '\n' || *p == '\r')) ||
         (n == 2 && p[0] == '\r' && p[1] == '\n');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t bufferSize = 2 + (data[0] & 0x3f);
  const bool loneCr = (data[0] & 0x80) != 0;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const std::int64_t length = static_cast<std::int64_t>(size - 1);

  const int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
  check(fd >= 0);
  check(::write(fd, text, static_cast<std::size_t>(length)) == length);

  {
    LineNumberReader reader;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    reader.open(path.c_str(), bufferSize, loneCr);
    std::int64_t at = 0;
    std::int32_t complete = 0;
    for (;;) {
      const LineSegment s = reader.nextLine(nullptr);
      if (s.reader == nullptr) break;
      check(s.length >= 0 && s.consumed >= s.length && at + s.consumed <= length);
      check(std::memcmp(s.data, text + at, static_cast<std::size_t>(s.length)) == 0);
      check(isLineEnd(text + at + s.length, s.consumed - s.length));
      check(s.complete == (s.consumed > s.length));
      if (s.complete) ++complete;
      at += s.consumed;
    }
    check(at == length);
    check(reader.lineNumber() == complete);
  }

  sys::FileInputStream in;
  in.handle() = fd;
  IniFile ini;
  ini.load(in);
  for (const IniSection& section : ini.sections()) {
    check(!section.getName().empty() || !section.entries().empty());
    for (const IniEntry& entry : section.entries()) {
      check(section.contains(entry.getKey()));
      check(section.getEntry(entry.getKey()).getKey().compareIgnoreCase(entry.getKey()) == 0);
      (void)entry.getValue().toBoolean(false);
      (void)entry.getInt(0);
    }
  }
  in.handle() = sys::kInvalidHandle;
  ::close(fd);
  return 0;
}
