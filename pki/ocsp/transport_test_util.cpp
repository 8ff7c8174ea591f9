#include "pki/ocsp/transport_test_util.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "pki/ocsp/ocsp.h"
#include "pki/ocsp/revocation_test_util.h"
#include "pki/zrpki_test_util.h"
#include "tests/support/test_port.h"

namespace transporttest {

using revocationtest::fixtureDir;
using ssocktest::kVersion;
using ssocktest::OpensslPeer;

namespace {

// The number after `word` on the first line of `seen` that has it, or 0.
int numberAfter(const std::string& seen, const std::string& word) {
  const size_t at = seen.find(word);
  if (at == std::string::npos || seen.find('\n', at) == std::string::npos) return 0;
  return std::atoi(seen.c_str() + at + word.size());
}

}  // namespace

Responder::Responder(const std::string& signer, int requests, const std::string& requestOut) {
  const std::string dir = fixtureDir();
  std::vector<std::string> args = {"ocsp",
                                   "-port",
                                   "0",
                                   "-index",
                                   dir + "index.txt",
                                   "-CA",
                                   dir + "ca.pem",
                                   "-rsigner",
                                   dir + signer + ".pem",
                                   "-rkey",
                                   dir + signer + ".key",
                                   "-ndays",
                                   "1",
                                   "-nrequest",
                                   std::to_string(requests)};
  if (!requestOut.empty()) {
    args.push_back("-reqout");
    args.push_back(requestOut);
  }
  peer_ = std::make_unique<OpensslPeer>(args);
  port_ = ssocktest::acceptedPort(*peer_);
  EXPECT_GT(port_, 0) << "openssl ocsp did not start";
}

ScriptedPeer::ScriptedPeer() { start({ZRPKI_HTTP_PEER, "cases", dir_.path()}); }

ScriptedPeer::ScriptedPeer(const std::string& cert, const std::string& key, int upstream) {
  start({ZRPKI_HTTP_PEER, "relay", cert, key, std::to_string(upstream)});
}

void ScriptedPeer::start(const std::vector<std::string>& args) {
  peer_ = std::make_unique<OpensslPeer>(args, true, "/usr/bin/python3");
  port_ = numberAfter(peer_->readUntil("PORT "), "PORT ");
  EXPECT_GT(port_, 0) << "the scripted peer did not start";
}

void ScriptedPeer::addCase(const std::string& name, const std::string& bytes) const {
  jxtest::writeFile(dir_.file(name), bytes);
}

Tinyproxy::Tinyproxy() {
  for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
    const int port = jxtest::reservePort();
    // No ConnectPort line: CONNECT may reach any port of the test's peers.
    jxtest::writeFile(dir_.file("tinyproxy.conf"),
                      "Port " + std::to_string(port) +
                          "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                          "LogLevel Info\n");
    peer_ = std::make_unique<OpensslPeer>(
        std::vector<std::string>{"-d", "-c", dir_.file("tinyproxy.conf")}, true, "tinyproxy");
    if (peer_->readUntil("Accepting connections").find("Accepting connections") !=
        std::string::npos)
      port_ = port;
  }
  EXPECT_GT(port_, 0) << "tinyproxy did not start";
}

std::string closedUrl() {
  return "http://127.0.0.1:" + std::to_string(jxtest::reservePort()) + "/";
}

std::string ocspAnswer(const std::string& der) {
  return "HTTP/1.0 200 OK\r\nContent-Type: application/ocsp-response\r\nContent-Length: " +
         std::to_string(der.size()) + "\r\n\r\n" + der;
}

Zrpki_OcspRequest* requestFor(const std::string& leaf, bool nonce) {
  Zrpki_Cert* cert = revocationtest::certNamed(leaf);
  Zrpki_CertDB* db = revocationtest::dbNamed({"ca"});
  Zrpki_OcspRequest* request = nullptr;
  EXPECT_EQ(zrpkiex_create_ocsp_request(kVersion, nullptr, nullptr, nullptr, &request), 0);
  EXPECT_EQ(zrpkiex_ocsp_add_cert_request(kVersion, request, cert, db, nullptr, 0), 0);
  if (nonce) {
    EXPECT_EQ(zrpkiex_ocsp_set_nonce_request(kVersion, request, nullptr, 0), 0);
  }
  zrpkiex_certdb_release(kVersion, db);
  zrpkiex_cert_release(kVersion, cert);
  return request;
}

int certStatusOf(Zrpki_OcspResponse* response, const std::string& leaf) {
  Zrpki_Cert* cert = revocationtest::certNamed(leaf);
  Zrpki_CertDB* db = revocationtest::dbNamed({"ca"});
  Zrpki_OcspResult* result = nullptr;
  int status = -1;
  if (zrpkiex_ocsp_examine_response(kVersion, response, cert, db, &result) == 0)
    status = result->status;
  zrpkiex_ocsp_result_release(kVersion, result);
  zrpkiex_certdb_release(kVersion, db);
  zrpkiex_cert_release(kVersion, cert);
  return status;
}

std::string newestMessage() {
  const std::vector<std::string> entries = zrpkitest::errorEntries();
  if (entries.empty()) return "";
  return entries.back().substr(entries.back().rfind('|') + 1);
}

}  // namespace transporttest
