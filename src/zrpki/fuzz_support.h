// What the libmvpki fuzz targets share: the built crypto companion
// (ZRPKI_CRYPTO_SO, set by the build) loaded once per process, as a client
// of the library loads it.
#pragma once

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

}  // namespace zrpkifuzz
