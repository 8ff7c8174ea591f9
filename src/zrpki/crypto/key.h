// The key interface (Zrpki_Key) that every key object answers: software RSA,
// DSA, symmetric and HMAC keys and the token keys. Its operations, in slot
// order after the framework's offset, release and query.
#pragma once

#include <openssl/evp.h>

#include "src/zrpki/frmwrk/object.h"

extern "C" {

struct Zrpki_Key;
struct Zrpki_KeyOps {
  intptr_t offset;
  Zrpki_ReleaseFn release;                                    // 1
  Zrpki_QueryFn query;                                        // 2
  int (*type)(int version, Zrpki_Key* key);                   // 3: key type
  int (*is_private)(int version, Zrpki_Key* key, int* flag);  // 4: 0 / -1
  int (*size)(int version, Zrpki_Key* key);                   // 5: bits / -1
  EVP_PKEY* (*evp_pkey)(int version, Zrpki_Key* key);         // 6: a new reference
  int (*cipher_init)(int version, Zrpki_Key* key, EVP_CIPHER_CTX* ctx, int mode, int encrypt,
                     const unsigned char* iv, int iv_length);             // 7
  int (*export_value)(int version, Zrpki_Key* key, unsigned char** out);  // 8: length / -1
};
struct Zrpki_Key {
  const Zrpki_KeyOps* ops;
};

}  // extern "C"
