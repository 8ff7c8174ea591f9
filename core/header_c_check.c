/* Compiles the public header as C: it must stay usable from C callers. */
#include "jxcore.h"

int jxcore_header_c_check(void) { return (int)sizeof(VersionRecord); }
