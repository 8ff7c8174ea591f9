// IBM i object names: the text "library/object" and its record form, two
// blank-padded 10-character fields (object in bytes 0-9, library in 10-19,
// no terminator), as file transfers name objects on such systems.
#pragma once

#include "agent/base/tstring.h"

namespace os400 {

inline constexpr int kLibraryObjectRecordSize = 20;

// "library/object" with the trailing blanks of both fields removed.
tstring formatLibraryObject(const char* record);
// Fills the record from "library/object", or from "object" with the library
// "*LIBL"; each part cut or blank-padded to 10 characters.
void parseLibraryObject(char* record, const tstring& text);

}  // namespace os400
