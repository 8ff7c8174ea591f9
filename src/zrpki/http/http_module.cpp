#include "src/zrpki/http/http_module.h"

#include "src/zrpki/base/base_module.h"

namespace {

// Starts and stops run under the library lock (or the OCSP module's start).
int g_starts = 0;

}  // namespace

extern "C" {

int zrpki_libhttp_init(int version) {
  if (g_starts > 0) {
    ++g_starts;
    return 0;
  }
  // A failed first start leaves the count at 0, so that the next start
  // tries again instead of answering 0 for a module that never started.
  if (zrpki_libbase_init(version) != 0) return -1;
  g_starts = 1;
  return 0;
}

void zrpki_libhttp_cleanup(int version) {
  if (g_starts <= 0) {
    g_starts = 0;
    return;
  }
  if (--g_starts == 0) zrpki_libbase_cleanup(version);
}

}  // extern "C"
