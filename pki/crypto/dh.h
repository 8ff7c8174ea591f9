// Diffie-Hellman states whose own key pair lives elsewhere: a state can
// carry an OpenSSL DH object with a method of its own (a PKCS#11 token's),
// which then makes the public value and the secrets while the state keeps
// the group's parameters as usual.
#pragma once

#include <openssl/types.h>

#include "mvpki_interface.h"

extern "C" {

// A new state that owns `dh` (freed by zrpkiex_dh_final, through its
// method's finish): 0, or -1 with the DH object left to the caller.
int zrpki_dh_state_with_method(int version, DH* dh, Zrpki_DHState** state);

}  // extern "C"
