// Signing and verifying with RSA and DSA keys over OpenSSL's EVP sign and
// verify functions. The zrpkiex_sign_ and zrpkiex_verify_ functions are
// declared in mvpki_interface.h.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

#include "mvpki_interface.h"

extern "C" {

// The digest of the data so far, the key's EVP_PKEY (a reference of the
// state's own: the caller may release the key after init), and whether a
// final ran.
struct Zrpki_SignState {
  EVP_MD_CTX* ctx;
  EVP_PKEY* pkey;
  int32_t finished;
};
struct Zrpki_VerifyState {
  EVP_MD_CTX* ctx;
  EVP_PKEY* pkey;
  int32_t finished;
};

}  // extern "C"
