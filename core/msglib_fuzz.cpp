// Feeds outside bytes to the message library: the first line holds the
// inserts, the rest is a message library file. Every number the file names
// is composed in every language it has, with those inserts, and the file is
// exported again.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "jxcore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 18)) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t lf = input.find('\n');
  std::string inserts = input.substr(0, lf);
  std::string file = lf == std::string::npos ? std::string() : input.substr(lf + 1);

  int fd = memfd_create("msl", MFD_CLOEXEC);
  if (fd < 0 || write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) abort();
  std::string name = "/proc/self/fd/" + std::to_string(fd);
  for (int16_t flags : {0, 2}) {
    int32_t h = ZUHELP_Open(name.c_str(), flags);
    if (h == 0) continue;
    static char out[4096];
    char info[4];
    for (size_t at = 0; at < file.size();) {
      uint32_t number = static_cast<uint32_t>(strtoul(file.c_str() + at, nullptr, 10));
      char language = file.size() > at + 8 ? file[at + 8] : 'D';
      int32_t n =
          ZUHELP_MsgLang(h, number, -1, inserts.c_str(), sizeof out, out, info, language, 0);
      if (n < 0 || n >= static_cast<int32_t>(sizeof out) || out[n] != '\0') __builtin_trap();
      ZUHELP_Msg(h, number, static_cast<int16_t>(inserts.size() & 0x7FFF), inserts.data(), 7, out,
                 nullptr);
      size_t next = file.find('\n', at);
      at = next == std::string::npos ? file.size() : next + 1;
    }
    ZUHELP_Insert(h, 12345678, 'D', 'E', inserts.c_str());
    int32_t need = 0;
    ZUHELP_ExportSize(h, &need);
    std::vector<char> all(static_cast<size_t>(need));
    uint32_t length = static_cast<uint32_t>(need);
    if (ZUHELP_Export(h, all.data(), &length) != 1 || length > static_cast<uint32_t>(need)) {
      __builtin_trap();
    }
    ZUHELP_Close(h);
  }
  close(fd);
  return 0;
}
