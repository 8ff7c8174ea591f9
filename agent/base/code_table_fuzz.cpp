// Fuzz target for the code table that the server sends: the whole input is
// the table, decoded both ways. A table of another size must be refused with
// 2000147 and leave a zeroed map; a table of 512 bytes must give the map that
// a plain reading of its value and flag halves gives.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/base/code_table.h"
#include "agent/base/jx_exception.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The map as the table describes it: the default from the first entry with
// flag 2, then each entry with flag 1, later entries over earlier ones.
void expectedMap(const std::uint8_t* table, bool invert, unsigned char* map) {
  int defaultEntry = -1;
  for (int i = 0; i < 256 && defaultEntry < 0; ++i) {
    if ((table[256 + i] & 2) != 0) defaultEntry = i;
  }
  unsigned char fallback = ' ';
  if (defaultEntry >= 0) {
    fallback = invert ? static_cast<unsigned char>(defaultEntry) : table[defaultEntry];
  }
  std::memset(map, fallback, 256);
  for (int code = 0; code < 256; ++code) {
    if ((table[256 + code] & 1) == 0) continue;
    if (invert) {
      map[table[code]] = static_cast<unsigned char>(code);
    } else {
      map[code] = table[code];
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (bool invert : {false, true}) {
    unsigned char map[256];
    std::memset(map, 0xa5, sizeof map);
    try {
      jx7::decodeTable(map, data, size, invert);
      check(size == jx7::kCodeTableSize);
    } catch (const jx7::JXException& e) {
      check(size != jx7::kCodeTableSize && e.code() == 2000147);
      check(e.text() == tstring((std::to_string(size) + "|").c_str()));
      for (unsigned char c : map) check(c == 0);
      continue;
    }
    unsigned char want[256];
    expectedMap(data, invert, want);
    check(std::memcmp(map, want, sizeof map) == 0);
  }
  return 0;
}
