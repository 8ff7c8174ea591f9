// Lookup in the message table and the names of element types.
#include "shared-c/msgtab.h"

#include <cstring>

const MsgTabEntry* msgtabFind(const MsgTable& table, std::string_view name) {
  if (std::size_t nul = name.find('\0'); nul != std::string_view::npos) name = name.substr(0, nul);
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  char key[64];
  if (name.empty() || name.size() >= sizeof key) return nullptr;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    key[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  key[name.size()] = '\0';
  // FT_SEND2 and FT-RECV2 are FT_SEND by another name.
  if (std::strcmp(key, "FT_SEND2") == 0 || std::strcmp(key, "FT-RECV2") == 0) {
    std::strcpy(key, "FT_SEND");
  }
  std::size_t lo = 0, hi = table.count;
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    int cmp = std::strcmp(table.rows[mid].name, key);
    if (cmp == 0) return &table.rows[mid];
    if (cmp < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return nullptr;
}

const char* msgTypeName(int type) {
  switch (type) {
    case kMsgSignedInteger:
      return "Signed Integer";
    case kMsgUnsignedInteger:
      return "Unsigned Integer";
    case kMsgStringPadded:
      return "String Padded";
    case kMsgStringSized:
      return "String Sized";
    case kMsgAsciiString:
      return "Ascii String";
    case kMsgBinary:
      return "Binary";
    case kMsgBinarySized:
      return "Binary Sized";
    case kMsgStruct:
      return "Struct";
    case kMsgConst:
      return "Const";
    case kMsgUnion:
      return "Union";
    case kMsgZonedDecimal:
      return "Zoned Decimal";
    case kMsgFiller:
      return "Filler";
    case kMsgArray:
      return "Array";
    default:
      return "Unknown";
  }
}
