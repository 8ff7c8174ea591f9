// Test support for the HTTP client, the OCSP transport and the OCSP
// validator: live peers on loopback that announce their ports on a line
// (`openssl ocsp` responders, the scripted peer of testdata/http_peer.py,
// tinyproxy instances), and OCSP requests for the revocation fixtures.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mvpki_interface.h"
#include "pki/ssock/ssock_test_util.h"
#include "tests/support/temp_dir.h"

namespace transporttest {

// An `openssl ocsp` responder over the fixtures' index, signed by
// `signer` (a fixture name), answering `requests` requests.
class Responder {
 public:
  // `requestOut`: a file where the responder writes the (last) request it
  // received, as DER.
  explicit Responder(const std::string& signer = "ca", int requests = 1,
                     const std::string& requestOut = "");
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::unique_ptr<ssocktest::OpensslPeer> peer_;
  int port_ = 0;
};

// testdata/http_peer.py: "cases" over the files of a directory of its
// own (`addCase`), or "relay" (HTTPS) to an upstream responder.
class ScriptedPeer {
 public:
  ScriptedPeer();
  ScriptedPeer(const std::string& cert, const std::string& key, int upstream);
  int port() const { return port_; }
  const jxtest::TempDir& dir() const { return dir_; }
  // Writes the bytes a request for /case/<name> is answered with.
  void addCase(const std::string& name, const std::string& bytes) const;
  // Reads the peer's output until it holds `text`; everything read so far.
  const std::string& readUntil(const std::string& text) { return peer_->readUntil(text); }

 private:
  void start(const std::vector<std::string>& args);
  jxtest::TempDir dir_;
  std::unique_ptr<ssocktest::OpensslPeer> peer_;
  int port_ = 0;
};

// A tinyproxy instance on a free loopback port that tunnels to any port.
class Tinyproxy {
 public:
  Tinyproxy();
  int port() const { return port_; }

 private:
  jxtest::TempDir dir_;
  std::unique_ptr<ssocktest::OpensslPeer> peer_;
  int port_ = 0;
};

// An http URL of a loopback port whose listener has gone (connections
// are refused).
std::string closedUrl();

// An HTTP response with an OCSP body: 200, application/ocsp-response.
std::string ocspAnswer(const std::string& der);

// A request for the fixture leaf `leaf` (issuer ca), with a nonce when
// `nonce`; the test releases it.
Zrpki_OcspRequest* requestFor(const std::string& leaf, bool nonce);

// The status of a decoded response's single answer for `leaf` (0 good,
// 1 revoked, 2 unknown), or -1.
int certStatusOf(Zrpki_OcspResponse* response, const std::string& leaf);

// The newest message of the calling thread's error stack ("" when empty).
std::string newestMessage();

}  // namespace transporttest
