// What the libmvpki fuzz targets share: the built crypto companion
// (ZRPKI_CRYPTO_SO, set by the build) loaded once per process, as a client
// of the library loads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mvpki_interface.h"

namespace zrpkifuzz {

inline constexpr int kVersion = MVPKI_API_VERSION;

// Loads the companion on the first call; aborts when it cannot.
inline void loadCryptoCompanion() {
  static const bool loaded = [] {
    std::string dir = ZRPKI_CRYPTO_SO;
    dir.erase(dir.rfind('/') + 1);
    if (mvopenssl_crypto_load_functions(kVersion, dir.c_str()) != 0) std::abort();
    return true;
  }();
  (void)loaded;
}

// A writer's output must be there exactly when it reports a length; it is
// freed.
inline void checkOutput(int length, void* output) {
  if ((length > 0) != (output != nullptr)) std::abort();
  zrpki_mem_free(kVersion, output);
}

// The first byte chooses the DER reader (even) or the PEM reader (odd); the
// rest is the input. What is read goes to `use` and is released; the error
// stack is emptied.
template <typename Object>
void readDerOrPem(const uint8_t* data, size_t size,
                  int (*der)(int, const unsigned char*, int, Object**),
                  int (*pem)(int, const char*, int, Object**), void (*use)(Object*),
                  void (*release)(int, Object*)) {
  loadCryptoCompanion();
  if (size < 1) return;
  const auto* input = data + 1;
  const int length = static_cast<int>(size - 1);
  Object* object = nullptr;
  const int read = data[0] % 2 == 0
                       ? der(kVersion, input, length, &object)
                       : pem(kVersion, reinterpret_cast<const char*>(input), length, &object);
  if (read == 0) use(object);
  release(kVersion, object);
  zrpkiex_error_clear(kVersion);
}

}  // namespace zrpkifuzz
