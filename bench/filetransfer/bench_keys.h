// The key source of the security layer for the transfer benchmarks: one
// name key for every machine, so that two programs of a benchmark establish
// a context with each other without a key store.
#pragma once

#include <cstring>

#include "agent/protocol/gss.h"

namespace ftbench {

// Returns false when the security layer refuses the table.
inline bool installKeys() {
  gss_callbacks table;
  table.machineKey = [](const char*, OM_uint32, unsigned char* key, std::size_t* length) {
    for (std::size_t i = 0; i < kGssKeySize; ++i) key[i] = static_cast<unsigned char>(1 + i);
    *length = kGssKeySize;
    return 0;
  };
  table.getNewSessionKey = [](unsigned char* key, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) key[i] = static_cast<unsigned char>(0x5a ^ (i * 29));
    return 0;
  };
  table.checkPiHash = [](const char*, const unsigned char*, std::size_t) { return 0; };
  table.pluginName = [](const char*, unsigned char* out, std::size_t length, const gss_name_rec*) {
    std::strncpy(reinterpret_cast<char*>(out), "jxkeystore", length);
    return 0;
  };
  table.piHash = [](const char*, const unsigned char*, unsigned char*, std::size_t) { return 0; };
  const unsigned char version[4] = {1, 0, 0, 0};
  return gss_setCallbacks(&table, version) == 0;
}

}  // namespace ftbench
