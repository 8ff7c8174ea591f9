// Feeds outside bytes to the parsers of the record stores and record files:
// the memory form, CSV lines, text lines, fixed-column text with its column
// definitions, and line records of a file. The first byte picks the parser,
// the next two are the CSV separator and quote character (or the record
// file's flags and record length). What parses must serialise back to the
// same bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "jxcore.h"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

void memoryForm(int32_t h, const uint8_t* data, size_t size) {
  if (ZUMEMSV_MemToMsv(h, data, static_cast<uint32_t>(size)) != 0) return;
  std::vector<uint8_t> back(size + 1);
  uint32_t n = static_cast<uint32_t>(back.size());
  require(ZUMEMSV_MsvToMem(h, back.data(), &n) == 0);
  require(n == size && std::memcmp(back.data(), data, size) == 0);
}

void csv(int32_t h, char sep, char quote, const uint8_t* data, size_t size) {
  const auto* text = reinterpret_cast<const char*>(data);
  if (ZUSTRNG_Csv2Memsv(h, sep, quote, text, static_cast<int32_t>(size)) != 0) return;
  std::string back(size + 1, '\0');
  auto n = static_cast<int32_t>(back.size());
  require(ZUSTRNG_Memsv2Csv(h, sep, quote, back.data(), &n) == 0);
  // A quoted line has one form only; unquoted, the fields are the pieces.
  if (quote != sep)
    require(static_cast<size_t>(n) == size && back.compare(0, size, text, size) == 0);
}

void columns(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t lf = input.find('\n');
  if (lf == std::string::npos) return;
  std::string definitions = input.substr(0, lf);
  std::string text = input.substr(lf + 1);
  int32_t handle = 0, error = 0;
  char message[64];
  int32_t code = ZUSTRNG_Parse_Text(text.c_str(), definitions.c_str(), 1000, &handle, &error,
                                    message, sizeof message);
  require(code == error && std::strlen(message) < sizeof message);
  if (code == 0) require(ZUMEMSQ_Close(handle) == 0);
}

// Every record takes at least one byte of the file, and none is longer than
// the record length.
void recordFile(uint8_t flags, uint8_t length, const uint8_t* data, size_t size) {
  int fd = memfd_create("records", MFD_CLOEXEC);
  if (fd < 0) return;
  require(write(fd, data, size) == static_cast<ssize_t>(size));
  std::string name = "/proc/self/fd/" + std::to_string(fd);
  char text[256];
  ZUFILE_Object* file;
  require(ZUFILE_Open(name.c_str(), flags & ~ZUFILE_WRITE, &file, text) == 0);
  std::vector<char> buffer(length + 1u);
  size_t records = 0;
  int32_t count = 0;
  int32_t code;
  while ((code = ZUFILE_ReadRecord(file, buffer.data(), length, &count, text)) == 0) {
    require(count >= 0 && count <= length && ++records <= size);
  }
  require(code == -1 || code == 87);
  require(ZUFILE_Close(file, text) == 0);
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > (1u << 20)) return 0;
  const int mode = data[0] % 5;
  const char sep = data[1] != 0 ? static_cast<char>(data[1]) : ',';
  const auto quote = static_cast<char>(data[2]);
  data += 3;
  size -= 3;
  if (mode == 3) {
    columns(data, size);
    return 0;
  }
  if (mode == 4) {
    recordFile(static_cast<uint8_t>(sep), static_cast<uint8_t>(quote), data, size);
    return 0;
  }
  int32_t h = ZUMEMSV_Open(64);
  if (mode == 0) {
    memoryForm(h, data, size);
  } else if (mode == 1 && size > 0) {
    csv(h, sep, quote, data, size);
  } else if (mode == 2) {
    std::string text(reinterpret_cast<const char*>(data), size);
    require(ZUMEMSV_TextToMsv(h, text.c_str(), 0) == 0);
  }
  ZUMEMSV_Close(h);
  return 0;
}
