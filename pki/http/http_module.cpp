#include "pki/http/http_module.h"

namespace {

// Started and stopped under the library lock (or the OCSP module's start).
zrpki::CountedStart g_http{&zrpki::kBaseModule, 1, 0};

}  // namespace

extern "C" {

int zrpki_libhttp_init(int version) { return g_http.start(version, 0, nullptr); }

void zrpki_libhttp_cleanup(int version) { g_http.stop(version); }

}  // extern "C"

namespace zrpki {

const ModuleStart kHttpModule = {
    [](int version, int, const char*) { return zrpki_libhttp_init(version); },
    [](int version) {
      zrpki_libhttp_cleanup(version);
      return 0;
    }};

}  // namespace zrpki
