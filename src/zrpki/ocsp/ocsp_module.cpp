#include "src/zrpki/ocsp/ocsp_module.h"

#include "src/zrpki/cert/cert.h"
#include "src/zrpki/http/http_module.h"

namespace {

// Starts and stops run under the library lock (or the verify module's start).
int g_starts = 0;

}  // namespace

extern "C" {

int zrpki_libocsp_init(int version, int fips_mode, const char* lib_dir) {
  if (g_starts > 0) {
    ++g_starts;
    return 0;
  }
  if (zrpki_libcert_init(version, fips_mode, lib_dir) != 0) {
    ZRPKI_PUSH(version, zrpki::kModOcsp, zrpki::kOcspInit, "unable to initialise zrpki_libocsp");
    return -1;
  }
  if (zrpki_libhttp_init(version) != 0) {
    zrpki_libcert_cleanup(version);
    return -1;
  }
  g_starts = 1;
  return 0;
}

void zrpki_libocsp_cleanup(int version) {
  if (g_starts <= 0) {
    g_starts = 0;
    return;
  }
  if (--g_starts > 0) return;
  zrpki_libhttp_cleanup(version);
  zrpki_libcert_cleanup(version);
}

}  // extern "C"
