// What a program needs of jxcore's logs and traces beyond the exports: the
// log's open with the reason of a failure, and the SIGHUP after a rotation
// (the name followed anew, the handle kept). Not exported; the service
// manager links jxcore's objects.
#pragma once

#include <cstdint>
#include <string>

#include "core/zufile_io.h"

namespace jxcore {

// ZULOGG_Open, and why it failed (0 returned; `why` in words) when given.
int32_t openLog(const char* name, int32_t trace, int32_t library, std::string* why);

// SIGHUP: the log's or trace's name followed anew (followName). A log that
// writes to the console or nowhere, and a trace without an open file, stay
// as they are (kSame).
NameFollowed followLogName(int32_t log, std::string* why);
NameFollowed followTraceName(int32_t trace, std::string* why);

}  // namespace jxcore
