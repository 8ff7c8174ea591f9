#include "pki/ocsp/ocsp_module.h"

#include "pki/cert/cert.h"
#include "pki/http/http_module.h"

namespace {

int startCert(int version, int fips_mode, const char* lib_dir) {
  if (zrpki_libcert_init(version, fips_mode, lib_dir) == 0) return 0;
  ZRPKI_PUSH(version, zrpki::kModOcsp, zrpki::kOcspInit, "unable to initialise zrpki_libocsp");
  return -1;
}

const zrpki::ModuleStart kNeeds[] = {{startCert, zrpki_libcert_cleanup}, zrpki::kHttpModule};
// Started and stopped under the library lock (or the verify module's start).
zrpki::CountedStart g_ocsp{kNeeds, 2, 0};

}  // namespace

extern "C" {

int zrpki_libocsp_init(int version, int fips_mode, const char* lib_dir) {
  return g_ocsp.start(version, fips_mode, lib_dir);
}

void zrpki_libocsp_cleanup(int version) { g_ocsp.stop(version); }

}  // extern "C"

namespace zrpki {

const ModuleStart kOcspModule = {zrpki_libocsp_init, [](int version) {
                                   zrpki_libocsp_cleanup(version);
                                   return 0;
                                 }};

}  // namespace zrpki
