// Fuzzes the reading of an authority's HTTP response header: the first
// byte sets the size of the pieces the header scanner is given (as reads
// would deliver them), the rest is the response. A header found is parsed
// as the reader parses it; its content type must lie inside the header.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pki/cmc/cmc.h"

namespace {
constexpr int kVersion = MVPKI_API_VERSION;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = data[0] % 16 + 1;
  std::vector<unsigned char> response(data + 1, data + size);
  unsigned char* start = response.data();
  unsigned char* cursor = start;
  int state = 11;
  for (size_t held = 0; held < response.size() && state != 12;) {
    held = std::min(response.size(), held + piece);
    state = zrpki_cmc_http_scan_header(kVersion, &cursor, start + held, state);
    if (cursor < start || cursor > start + held) std::abort();
  }
  if (state == 12) {
    // The cut is before the body.
    if (std::memchr(start, '\0', static_cast<size_t>(cursor - start)) == nullptr) std::abort();
    int status = 0;
    char* type = nullptr;
    long length = 0;
    auto* header = reinterpret_cast<char*>(start);
    const size_t headerLength = std::strlen(header);
    if (zrpki_cmc_http_parse_status(kVersion, header, &status, &type, &length) == 0) {
      if (status <= 0) std::abort();
      if (type != nullptr && (type < header || type > header + headerLength)) std::abort();
    }
  }
  zrpkiex_error_clear(kVersion);
  return 0;
}
