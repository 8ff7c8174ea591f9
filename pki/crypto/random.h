// Random numbers from OpenSSL's generator: seeding, drawing, its state file,
// and random character strings for the library's own use. The zrpkiex_random_
// functions of the interface are declared in mvpki_interface.h.
#pragma once

#include <cstddef>

#include "mvpki_interface.h"

extern "C" {

// Fills `buffer` with n - 1 random characters and a NUL and returns it:
// kind 0 printable ASCII (32 to 126), kind 1 letters, kind 2 letters and
// digits. Null with "Invalid parameter(s)" (3) for a null buffer or n = 0,
// or when the generator fails (the characters drawn so far stay, without a
// NUL).
char* zrpki_random_string(int version, char* buffer, size_t n, int kind);

}  // extern "C"
