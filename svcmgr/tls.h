// The service manager's TLS layer on libmvpki (reached through the
// forwarders of src/zrpki/zrpki2_stub/). So far: the start-up with its
// [MVPKI] settings and the server's identity (read from PEM files, created
// self-signed on the first start), and the end. The transports do not use it
// yet: the run does not call StartTls.
#pragma once

#include <string>

#include "mvpki_interface.h"
#include "svcmgr/manager.h"

namespace svcmgr {

// What the start-up leaves for the connections and the end.
struct TlsState {
  bool on = false;
  std::string trustedFolder;  // [MVPKI] TRUSTED_CERT_FOLDER
  Zrpki_Cert* certificate = nullptr;
  Zrpki_Key* key = nullptr;
  Zrpki_CertDB* chain = nullptr;
};

// The default of [MVPKI] certificate and key: the ini file's path without
// the extension of its file name (a '.' in a directory does not count),
// followed by "_certificate.pem" or "_key.pem".
std::string DefaultPkiFile(const std::string& iniPath, const char* suffix);

// The start-up: loads and starts the library (22070 and TLS off when that
// fails, else 22071 and TLS on), fills [MVPKI] with the defaults when
// `certificate` is empty, creates the identity when the certificate file
// cannot be opened, and loads it. A part that cannot be loaded is logged with
// its file, as is a key file others may read; TLS stays on.
void StartTls(Manager& m, TlsState& tls);
// The end, with TLS on: the identity released, the library cleaned up and
// unloaded.
void StopTls(TlsState& tls);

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
