// Lookup in option texts of the form key=value;key=value, as the file
// transfer, the file-attribute setter and the process starter read them.
#pragma once

#include "agent/base/tstring.h"

// The value after the first '=' that follows the key's first occurrence, up
// to the next ';' or the end; not trimmed. The key is found anywhere in the
// text (a plain, case-sensitive substring search). No key or no '=': empty.
tstring lookupKeyValue(const tstring& text, const tstring& key);
// The same, with `defaultValue` for an empty value.
tstring lookupKeyValue(const tstring& text, const tstring& key, const tstring& defaultValue);
