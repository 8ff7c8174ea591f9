// The OCSP module's start and stop ("zrpki_ocsp", module number 18). Its
// transport is the library's own (the HTTP module's connections), so the
// start binds no platform library: it starts the cert and HTTP modules.
#pragma once

#include <cstdint>

#include "pki/base/counted_start.h"
#include "pki/base/error_stack.h"

namespace zrpki {
inline constexpr char kModOcsp[] = "zrpki_ocsp";
inline constexpr int32_t kOcspInit = moduleCode(18, 1);  // "unable to initialise zrpki_libocsp"
// The module's start and stop in the form the staged start takes.
extern const ModuleStart kOcspModule;
}  // namespace zrpki

extern "C" {

// Counted: the first start starts the cert module (its failure pushes
// "unable to initialise zrpki_libocsp") and the HTTP module; a failed first
// start stops what it started and leaves the count at 0. The last stop
// stops the HTTP and cert modules; a stop without a start does nothing.
int zrpki_libocsp_init(int version, int fips_mode, const char* lib_dir);
void zrpki_libocsp_cleanup(int version);

}  // extern "C"
