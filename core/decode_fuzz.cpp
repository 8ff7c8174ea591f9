// Feeds outside bytes to jxcore's decoders: the run-length stream, the DES
// text and binary forms, and the date text reader (format, NUL, text).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "jxcore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  auto length = static_cast<int32_t>(size);

  // A result above the capacity is the length needed, and nothing is
  // written: a small output shows both, a large one then takes that length.
  uint8_t small[64];
  std::memset(small, 0xA5, sizeof small);
  const int32_t needed = ZUSTRNG_Decompress(data, length, small, sizeof small);
  if (needed > static_cast<int32_t>(sizeof small)) {
    for (uint8_t b : small) {
      if (b != 0xA5) __builtin_trap();
    }
  }
  static std::vector<uint8_t> out(1u << 20);
  int32_t n = ZUSTRNG_Decompress(data, length, out.data(), static_cast<int32_t>(out.size()));
  if (n != needed) __builtin_trap();

  // The text forms read up to a NUL; out holds 8 bytes per block or a copy.
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<char> plain(std::max<size_t>(text.size() / 2, 8) + text.size() + 1);
  ZUSTRNG_DeVorel2(plain.data(), text.c_str(), "fuzz key");
  ZUSTRNG_DeVorelBin2(plain.data(), data, length, "fuzz key");

  const char* format = text.c_str();
  size_t split = strlen(format);
  const char* dateText = split < text.size() ? format + split + 1 : "";
  TIMESTAMP date{};
  for (int32_t flags : {1, 2}) ZUDATZT_FormatToBinary(dateText, format, flags, &date);
  return 0;
}
