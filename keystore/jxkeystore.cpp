// The exports of libjxkeystore.so over the agent's key store file functions.
#include "keystore/jxkeystore.h"

#include <cstring>

#include "agent/protocol/key_store_file.h"

namespace {

constexpr std::int32_t kVersion = 90;
constexpr char kVersionText[] = "Vaultlink.dll v 0.9 JX7 default implementation";

}  // namespace

int32_t KSVersion(int32_t* version, char* text, uint32_t size) {
  if (version == nullptr || text == nullptr || size < sizeof kVersionText) {
    return keystore::kKsWrongParameter;
  }
  *version = kVersion;
  std::memcpy(text, kVersionText, sizeof kVersionText);
  // The rest of the buffer up to its last byte is cleared, as a bounded copy would.
  if (size > sizeof kVersionText + 1) {
    std::memset(text + sizeof kVersionText, 0, size - 1 - sizeof kVersionText);
  }
  return 0;
}

int32_t KSinit(void* context, const char* path) { return keystore::KSinit(context, path, nullptr); }

int32_t KSexit(void* context) { return context == nullptr ? keystore::kKsWrongParameter : 0; }

int32_t getEncKey(const char* section, const void* unused, int32_t index, unsigned char* key,
                  int32_t* length, const int32_t* version) {
  return keystore::getEncKey(section, unused, index, key, length, version);
}

// Keys over 256 bytes are refused (5011) as the agent refuses them: stored
// cut, a later read would return another key.
int32_t setEncKey(const char* section, int32_t index, const unsigned char* key, int32_t length,
                  int32_t version) {
  return keystore::setEncKey(section, index, key, length, version);
}

int32_t delEncKey(void) { return -1; }

// The same function as delEncKey.
extern "C" __attribute__((visibility("default"), alias("delEncKey"))) int32_t updEncKey(void);
