// The HTTP module ("zrpki_http"): its start holds the base module, which is
// all the module's connections need started.
#pragma once

#include "pki/base/counted_start.h"

extern "C" {

// Counted: the first start starts the base module (0, or -1 with the count
// unchanged), the last stop stops it; a stop without a start does nothing.
int zrpki_libhttp_init(int version);
void zrpki_libhttp_cleanup(int version);

}  // extern "C"

namespace zrpki {
// The module's start and stop in the form the staged start takes.
extern const ModuleStart kHttpModule;
}  // namespace zrpki
