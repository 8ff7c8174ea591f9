// Test support for the secure sockets: the ssl companion loaded beside the
// crypto module, RSA identities made by the openssl command, policies and
// a loopback listener (the openssl command peers: peer_test_util.h).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "pki/certdb/certdb_test_util.h"
#include "pki/ssock/peer_test_util.h"
#include "pki/ssock/security.h"

namespace ssocktest {

using certdbtest::kVersion;

// Loads the ssl companion beside the crypto module.
struct SslModule {
  cryptotest::CryptoModule crypto;
  SslModule();
  ~SslModule();
};

// RSA identities made by the openssl command: a self-signed server, a CA
// and clients under it (one expired), a self-signed client and CA, and a
// client under that other CA. OpenSSL 3 reports a missing issuer of a
// lone client certificate as error 20 (not 2), which the peer check words
// as "could not verify certificate(s)".
class Identities {
 public:
  static const Identities& get();
  std::string path(const std::string& name, const char* kind = "pem") const;
  std::string der(const std::string& name) const;

 private:
  Identities();
  jxtest::TempDir dir_;
};

Zrpki_Security* newPolicy();
void giveIdentity(Zrpki_Security* policy, const std::string& name);

// A loopback listener whose connections the test accepts.
class Listener {
 public:
  Listener();
  ~Listener();
  int port() const { return port_; }
  int accept() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace ssocktest
