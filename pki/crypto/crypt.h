// Symmetric encryption and decryption with a key object in the modes of
// the crypto module, over OpenSSL's EVP ciphers: the cipher state and its
// update / final protocol with size queries. The zrpkiex_encrypt_init,
// zrpkiex_decrypt_init and zrpkiex_crypt_ functions are declared in
// mvpki_interface.h.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

#include "mvpki_interface.h"

extern "C" {

// One message's cipher context; finished is set by a final (also a failed
// one), after which only the release is allowed.
struct Zrpki_CryptState {
  EVP_CIPHER_CTX* ctx;
  int32_t finished;
};

}  // extern "C"
