// Fuzzes setup's reading of its own file, the input being that file: the
// backward search for the payload's marker, the table before it, and the
// bzip2 extraction of each stream it names (at most four), plus one stream
// at an offset the first byte gives. Extraction writes to /dev/null, so a
// small stream that unpacks to much costs no disk.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "setup/payload.h"
#include "tests/support/fuzz_sandbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  static const std::string path = jxtest::fuzzDirectory("setup_extract_fuzz") + "/payload";
  // No log file and no console.
  static setup::Installer run = [] {
    setup::Installer made{setup::Settings{}};
    made.out = made.err = nullptr;
    return made;
  }();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  const bool written = ::write(fd, data, size) == static_cast<ssize_t>(size);
  ::close(fd);
  if (!written) return 0;

  setup::EmbeddedFileTable table;
  if (setup::ReadEmbeddedFileTable(run, path, table) == 0) {
    for (std::size_t i = 0; i < table.files.size() && i < 4; ++i) {
      setup::EmbeddedFile entry = table.files[i];
      entry.target = "/dev/null";
      setup::ExtractEmbeddedFile(run, table, entry);
    }
  }
  setup::EmbeddedFileTable direct;
  direct.exePath = path;
  setup::EmbeddedFile entry;
  entry.name = "direct";
  entry.target = "/dev/null";
  entry.offset = data[0] % size;
  setup::ExtractEmbeddedFile(run, direct, entry);
  return 0;
}
