// The TLS handshake with a timeout, the shutdowns (on the socket and
// detached) and the peer's certificate.
#include <sys/socket.h>

#include <cerrno>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/cert/cert.h"
#include "pki/socket/socket.h"
#include "pki/ssock/security.h"
#include "pki/ssock/ssock.h"
#include "pki/time_values.h"
#include "ssl_thunks.h"

namespace zrpki::ssock {

namespace {

// A silent end of the connection: the session failed without an error of
// its own and the socket layer has none either.
bool silentEnd(int version, const Zrpki_SSockEntry* entry) {
  return entry->lastCode == kSysError && zrpkiex_socket_errno(version) == 0;
}

int shutdownStep(int version, Zrpki_SSockEntry* entry) {
  mvopenssl_ERR_clear_error();
  errno = 0;
  const int rc = mvopenssl_SSL_shutdown(entry->session);
  if (rc <= 0) mapFailure(version, entry, rc, Op::kOther);
  return rc;
}

void release(int version, Zrpki_SSockEntry* entry) {
  freeEntry(version, entry);
  zrpki_mem_free(version, entry);
}

}  // namespace

}  // namespace zrpki::ssock

using namespace zrpki::ssock;  // NOLINT(google-build-using-namespace)
using zrpki::kModSsock;

extern "C" {

int zrpkiex_ssock_handshake(int version, uint64_t sock, const Zrpki_Time* timeout) {
  zrpki::Trace trace("zrpkiex_ssock_handshake", kModSsock, version, sock, timeout);
  Zrpki_SSockEntry* entry = lookUpOrPush(version, sock);
  if (entry == nullptr) return trace.ret(-1);
  if (entry->session == nullptr) {
    if (detached(entry)) return trace.ret(-1);
    const int rc = zrpkiex_socket_wait(version, sock, 2, timeout);
    if (rc > 0) return trace.ret(1);
    if (rc == 0) {
      entry->lastCode = kWantWrite;
      return trace.ret(0);
    }
    mapSystemError(version, entry);
    push(version, kWaitFailed, "waiting on socket");
    return trace.ret(-1);
  }
  Zrpki_Time deadlineValue{};
  const Zrpki_Time* deadline =
      timeout != nullptr ? zrpki_time_deadline(&deadlineValue, timeout) : nullptr;
  if (!detached(entry)) {
    const int rc = zrpkiex_socket_wait(version, sock, 2, timeout);
    if (rc == 0) {
      entry->lastCode = kWantWrite;
      return trace.ret(0);
    }
    if (rc < 0) {
      mapSystemError(version, entry);
      push(version, kWaitFailed, "waiting on socket");
      return trace.ret(-1);
    }
  }
  mvopenssl_ERR_clear_error();
  for (;;) {
    errno = 0;
    const int rc = mvopenssl_SSL_do_handshake(entry->session);
    if (rc > 0) return trace.ret(1);
    mapFailure(version, entry, rc, Op::kOther);
    if (waitCondition(entry->lastCode) == 0) {
      push(version, kHandshakeFailed, "performing secure handshake");
      return trace.ret(-1);
    }
    if (detached(entry)) return trace.ret(-1);
    const int waited = waitEntry(version, entry, deadline);
    if (waited <= 0) return trace.ret(waited);
  }
}

int zrpkiex_ssock_shutdown_abs(int version, uint64_t sock, const Zrpki_Time* deadline) {
  zrpki::Trace trace("zrpkiex_ssock_shutdown_abs", kModSsock, version, sock, deadline);
  Zrpki_SSockEntry* entry = lookUpOrPush(version, sock);
  if (entry == nullptr) return trace.ret(-1);
  if (detached(entry)) {
    push(version, kWrongMode, "use the detached I/O ssock version of this function");
    return trace.ret(-1);
  }
  removeEntry(sock);
  if (entry->session == nullptr) {
    release(version, entry);
    return trace.ret(0);
  }
  bool halfClosed = false;
  int rc = shutdownStep(version, entry);
  while (rc == 0) {
    if (waitCondition(entry->lastCode) != 0) {
      if (waitEntry(version, entry, deadline) <= 0) break;
    } else {
      if (!silentEnd(version, entry)) break;
      zrpkiex_error_clear(version);
      if (halfClosed) {
        push(version, kTlsFailure, "SSL shutdown problem");
        break;
      }
      halfClosed = true;
      shutdown(zrpki::descriptorOf(sock), SHUT_WR);
    }
    rc = shutdownStep(version, entry);
  }
  release(version, entry);
  return trace.ret(rc == 1 ? 0 : -1);
}

int zrpkiex_ssock_shutdown(int version, uint64_t sock, const Zrpki_Time* timeout) {
  zrpki::Trace trace("zrpkiex_ssock_shutdown", kModSsock, version, sock, timeout);
  Zrpki_Time deadline{};
  return trace.ret(zrpkiex_ssock_shutdown_abs(
      version, sock, timeout != nullptr ? zrpki_time_deadline(&deadline, timeout) : nullptr));
}

int zrpkiex_ssock_dio_shutdown(int version, uint64_t sock, int keep, unsigned char** buffer,
                               int64_t* count) {
  zrpki::Trace trace("zrpkiex_ssock_dio_shutdown", kModSsock, version, sock, keep, buffer, count);
  Zrpki_SSockEntry* entry = lookUpOrPush(version, sock);
  if (entry == nullptr) return trace.ret(-1);
  if (!detached(entry)) {
    push(version, kWrongMode, "use the non-detached I/O ssock version of this function");
    return trace.ret(-1);
  }
  if (entry->session == nullptr) {
    removeEntry(sock);
    release(version, entry);
    return trace.ret(0);
  }
  bool again = false;
  int rc = shutdownStep(version, entry);
  while (rc == 0) {
    if (waitCondition(entry->lastCode) == 0) {
      if (again || !silentEnd(version, entry)) break;
      zrpkiex_error_clear(version);
      entry->lastCode = kWantRead;
      again = true;
    }
    rc = shutdownStep(version, entry);
    if (rc == 0 && waitCondition(entry->lastCode) != 0) break;  // the peer's reply is needed
  }
  if (buffer != nullptr && count != nullptr) {
    *buffer = nullptr;
    *count = 0;
    if (mvopenssl_BIO_ctrl(entry->networkHalf, BIO_CTRL_PENDING, 0, nullptr) > 0) {
      const int64_t n = drainNetworkHalf(version, entry, buffer);
      if (n > 0) *count = n;
    } else {
      entry->lastCode = kWantWrite;
    }
  }
  if (rc > 0 || keep == 0) {
    removeEntry(sock);
    release(version, entry);
  }
  return trace.ret(rc > 0 ? 0 : -1);
}

int zrpkiex_ssock_get_peer_cert(int version, uint64_t sock, Zrpki_Cert** cert) {
  zrpki::Trace trace("zrpkiex_ssock_get_peer_cert", kModSsock, version, sock, cert);
  if (cert == nullptr) {
    ZRPKI_PUSH(version, kModSsock, zrpki::kErrParameter, "invalid parameter");
    return trace.ret(-1);
  }
  *cert = nullptr;
  Zrpki_SSockEntry* entry = lookUpOrPush(version, sock);
  if (entry == nullptr) return trace.ret(-1);
  if (entry->session == nullptr) {
    push(version, kNoSecurity, "Socket has no security");
    return trace.ret(-1);
  }
  if (mvopenssl_SSL_is_init_finished(entry->session) == 0) {
    push(version, kNotEstablished, "Secure session has not been established");
    return trace.ret(-1);
  }
  X509* peer = mvopenssl_SSL_get1_peer_certificate(entry->session);
  if (peer == nullptr) {
    push(version, kNoPeerCert, "Peer certificate not available");
    return trace.ret(-1);
  }
  const int rc = zrpki_cert_from_x509(version, peer, cert);
  mvopenssl_X509_free(peer);
  return trace.ret(rc == 0 ? 0 : -1);
}

}  // extern "C"
