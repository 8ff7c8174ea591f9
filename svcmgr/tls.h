// The service manager's TLS layer on libmvpki (reached through the
// forwarders of pki/zrpki2_stub/): the start-up with its [MVPKI]
// settings and the server's identity (read from PEM files, created
// self-signed on the first start), the security context shared by the open
// TLS connections (built for the first, with the trusted folder read then,
// torn down with the last), the steps of one connection, and the end. All of
// it runs on the manager's one thread.
#pragma once

#include <string>
#include <vector>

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
  // The context of the open connections.
  int references = 0;
  Zrpki_Security* security = nullptr;
  Zrpki_Trust* trust = nullptr;
  Zrpki_CertDB* trustedDb = nullptr;
  std::vector<Zrpki_Cert*> trusted;  // in the order the folder listed them
  // Set by the first context that loaded a trusted certificate; never
  // cleared.
  bool trustedMode = false;
};

// The default of [MVPKI] certificate and key: the ini file's path without
// the extension of its file name (a '.' in a directory does not count),
// followed by "_certificate.pem" or "_key.pem".
std::string DefaultPkiFile(const std::string& iniPath, const char* suffix);

// The start-up: loads and starts the library (22070 and TLS off when that
// fails, else 22071 and TLS on), takes the default certificate and key
// (no chain) when [MVPKI] `certificate` is empty, without writing them into
// the ini file, creates the identity when the certificate file
// cannot be opened, and loads it. A part that cannot be loaded is logged with
// its file, as is a key file others may read; TLS stays on.
void StartTls(Manager& m, TlsState& tls);
// A reference to the context; the first builds it: the trusted folder
// ([MVPKI] TRUSTED_CERT_FOLDER, else "trusted" beside the program) is read,
// every file that reads as a PEM certificate is trusted; the policy asks for
// TLS 1.2 or later and, with trusted certificates, for a client certificate
// (peer authentication 2), else for none (1).
void AcquireTlsContext(const Manager& m, TlsState& tls);
void ReleaseTlsContext(TlsState& tls);

// The connection steps, none of which waits: the socket is non-blocking
// and a step that needs the peer says which way it waits (`want`: the
// event loop's kFdRead and/or kFdWrite). TlsAccept: right after the accept;
// false when the session could not be set up (the caller closes).
// TlsHandshake: the next step of the handshake; kDone once it is finished,
// with `clientCertificate` telling whether the client presented a
// certificate the trust accepted (a failure is traced). TlsRead: at most
// `size` bytes of the request into `got`. TlsWrite: as much of the reply as
// the socket takes, its count in `put`. TlsClose: ends the session without
// waiting for the peer, closes the socket and gives the context back.
enum class TlsStep { kDone, kWait, kClosed, kFailed };
bool TlsAccept(const Manager& m, TlsState& tls, int fd);
TlsStep TlsHandshake(const Manager& m, int fd, unsigned& want, bool& clientCertificate);
TlsStep TlsRead(int fd, void* buffer, std::size_t size, std::size_t& got, unsigned& want);
TlsStep TlsWrite(int fd, const void* data, std::size_t length, std::size_t& put, unsigned& want);
void TlsClose(TlsState& tls, int fd);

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
