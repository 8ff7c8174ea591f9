// The security policy (`Zrpki_Security`, module "zrpki_ssock"): how a
// secure socket talks TLS (protocol selector, cipher list, option bits, own
// identity, peer authentication, trust policy). The first registration of
// a socket builds the policy's TLS context, which every socket of the
// policy shares; from then on the policy is read-only. The
// zrpkiex_security_ functions are declared in mvpki_interface.h.
#pragma once

#include <openssl/ssl.h>

#include "mvpki_interface.h"

namespace zrpki {
inline constexpr char kModSsock[] = "zrpki_ssock";
}  // namespace zrpki

extern "C" {

// The default cipher list of a new policy.
extern const char zrpki_security_default_ciphers[];

// The policy's TLS context with one more reference for the caller, built
// on the first call with the registration's mode bits (plus partial
// writes, moving write buffers and automatic retries). 0 with the context,
// or -1 with "creating OpenSSL SSL_CTX" (code 10) and the policy unchanged.
int zrpki_security_get_context(int version, Zrpki_Security* policy, long mode, SSL_CTX** context);

}  // extern "C"
