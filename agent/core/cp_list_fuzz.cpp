// Fuzz target of what a CP sends before its handshake: the value of a
// ServerData record (parseServerData) and the CP list text in it
// (CpList::parseCpTexts), whose entries go into [CP_LIST] once the CP has
// logged on. Checked: the record is read exactly when it has 76 bytes with
// four digits at 72; names are at most 32 characters without a NUL or a
// trailing blank; every entry is a host of 1 to 255 characters that cannot
// break an ini line, key or section, and a port from 1 to 65535; there are
// no more entries than ';'-separated parts before the first NUL.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/core/cp_list.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool iniSafe(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_' || c == ':' || c == '%';
    if (!ok) return false;
  }
  return true;
}

bool plainName(const std::string& name) {
  return name.size() <= 32 && name.find('\0') == std::string::npos &&
         (name.empty() || name.back() != ' ');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  jx7::ServerDataValue value;
  const bool read = jx7::parseServerData(data, size, &value);
  bool digits = size >= 76;
  for (std::size_t i = 72; digits && i < 76; ++i) digits = data[i] >= '0' && data[i] <= '9';
  check(read == digits);
  if (!read) return 0;
  check(plainName(value.cpName) && plainName(value.system));
  check(value.selection >= 0 && value.selection <= 9999);
  check(value.list == reinterpret_cast<const char*>(data) + 76 && value.listLength == size - 76);

  const auto entries = jx7::CpList::parseCpTexts(value.list, value.listLength);
  std::size_t parts = 1;
  for (std::size_t i = 0; i < value.listLength && value.list[i] != '\0'; ++i) {
    if (value.list[i] == ';') ++parts;
  }
  check(entries.size() <= parts);
  for (const auto& entry : entries) {
    check(iniSafe(entry.host.c_str()));
    check(entry.port >= 1 && entry.port <= 65535);
    check(!entry.primary);
  }
  return 0;
}
