// Message digests and HMACs over OpenSSL's EVP digests and EVP_MAC, in the
// init / update / final / release pattern, the digest-type map, and the
// HMAC key object. The zrpkiex_digest_ and zrpkiex_hmac_ functions of the
// interface are declared in mvpki_interface.h.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

#include "mvpki_interface.h"

extern "C" {

// An open digest: finished is set by a final (also a failed one).
struct Zrpki_DigestState {
  EVP_MD_CTX* ctx;
  int32_t finished;
};

struct Zrpki_HmacState {
  EVP_MAC_CTX* ctx;
  int32_t finished;
};

// Digest types 1 to 6 (SHA-1, MD5, MD4, SHA-256, SHA-384, SHA-512): 0 with
// the digest, or -1 with null; in FIPS mode MD5 and MD4 are refused without
// an entry, any other type with "invalid digest type: %d\n" (0x3000f).
int zrpki_digest_get_evp_md(int version, int type, const EVP_MD** md);

// A new open state of `md` (any description, also one whose operations run
// elsewhere): 0, or -1 with "Failed to initialize digest" (code 10, under
// `module`) when the description's init fails.
int zrpki_digest_state_start(int version, const EVP_MD* md, const char* module,
                             Zrpki_DigestState** state);

// The digest of an object's DER encoding; `encode` hands out the encoding in
// a new buffer (library memory) and returns its length, or a negative value.
// The digest length, or -1 (a digest buffer this call made is freed).
int zrpki_digest_der(int version, void* object, int type,
                     int (*encode)(int version, void* object, unsigned char** der),
                     unsigned char** digest);

// HMAC keys (type 40): from bytes, or `bits` / 8 random bytes. 0 with a key
// holding one reference, or -1 with null.
int zrpki_hmac_key_create(int version, const unsigned char* bytes, int length, Zrpki_Key** key);
int zrpki_hmac_key_generate(int version, int bits, Zrpki_Key** key);

}  // extern "C"
