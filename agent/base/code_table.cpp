#include "agent/base/code_table.h"

#include <cstring>

#include "agent/base/jx_exception.h"

namespace jx7 {

void decodeTable(unsigned char* map, const unsigned char* table, std::size_t size, bool invert) {
  std::memset(map, 0, 256);
  if (size != kCodeTableSize) {
    tstring inserts;
    inserts.appendInsert(static_cast<long long>(size));
    throw JXException(2000147, inserts);
  }
  const unsigned char* flags = table + 256;
  unsigned char fallback = ' ';
  for (int i = 0; i < 256; ++i) {
    if ((flags[i] & 2) != 0) {
      fallback = invert ? static_cast<unsigned char>(i) : table[i];
      break;
    }
  }
  std::memset(map, fallback, 256);
  for (int j = 0; j < 256; ++j) {
    if ((flags[j] & 1) == 0) continue;
    if (invert) {
      map[table[j]] = static_cast<unsigned char>(j);
    } else {
      map[j] = table[j];
    }
  }
}

}  // namespace jx7
