// Files that hold secrets (private keys, the random generator's state): made
// mode 0600 under a fresh unpredictable name beside their final path and
// renamed onto it once complete, so that a reader never sees a partial file
// and a symbolic link at the final path is replaced, never followed.
#pragma once

#include <cstddef>
#include <string>

namespace zrpki {

// A new empty file beside `path` (`path` + ".XXXXXX"), mode 0600; empty
// when it cannot be made.
std::string temporaryBeside(const std::string& path);

// Writes `length` bytes into a temporary beside `path` and renames it onto
// `path`. 0; -1 when the temporary cannot be made; -2 when writing or the
// rename fails (the temporary is removed).
int writePrivateFile(const char* path, const void* data, size_t length);

}  // namespace zrpki
