// The service manager's TLS layer on libmvpki (reached through the
// forwarders of src/zrpki/zrpki2_stub/). So far: the server's self-signed
// identity.
#pragma once

#include <string>

namespace svcmgr {

// The API version the manager passes to every library call.
inline constexpr int kPkiVersion = 324;

// Creates an RSA 4096 key pair (exponent 65537) and a self-signed X.509 v3
// certificate for it: a 40-digit serial, the subject "CN=<host>,C=AT,O=
// Velkora Software GmbH", 365 days, an empty subjectAltName, signed with
// SHA-1; writes both as PEM (the key file is made 0600 before the key goes
// in). 0, or the failing step's negative result with its name in `step`.
int CreateSelfSignedIdentity(const std::string& certificatePath, const std::string& keyPath,
                             std::string& step);

}  // namespace svcmgr
