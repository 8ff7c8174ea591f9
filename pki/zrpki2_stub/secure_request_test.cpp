// One secure request the service manager's way: the built libmvpki.so found
// through MVPKIHOME in a temporary installation, its companions bound by the
// loader, and every call made through the interface table (this program
// links the forwarders, never the library), serving `openssl s_client`
// with a client certificate under a trusted root.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "mvpki_layout.h"
#include "pki/ssock/peer_test_util.h"
#include "pki/zrpki2_stub/pki_loader.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kRoadVersion = MVPKI_API_VERSION;
const Zrpki_Time kRoadTimeout{10, 0};

// The built libraries under a temporary home that MVPKIHOME names, and the
// identities: a server, and a client under a root the server trusts.
class RoadInstallation {
 public:
  RoadInstallation() {
    const std::string lib = dir_.file("home/" MVPKI_PLATFORM_DIR "/" MVPKI_LIB_SUBDIR);
    std::filesystem::create_directories(lib);
    const std::pair<const char*, const char*> built[] = {
        {MVPKI_LIB_FILE, ROAD_MVPKI_SO},
        {MVPKI_THREAD_LIB_FILE, ROAD_THREAD_SO},
        {MVOPENSSL_CRYPTO_LIB_FILE, ROAD_CRYPTO_SO},
        {MVOPENSSL_SSL_LIB_FILE, ROAD_SSL_SO},
    };
    for (const auto& [name, target] : built) std::filesystem::create_symlink(target, lib + name);
    ::setenv(MVPKI_HOME_ENV, dir_.file("home").c_str(), 1);

    const std::string key = "req -newkey rsa:2048 -nodes -days 2 ";
    ok_ = openssl(key + "-x509 -subj /CN=server -keyout " + file("server.key") + " -out " +
                  file("server.pem")) &&
          openssl(key + "-x509 -subj /CN=root -addext basicConstraints=critical,CA:TRUE -keyout " +
                  file("root.key") + " -out " + file("root.pem")) &&
          openssl(key + "-subj /CN=client -keyout " + file("client.key") + " -out " +
                  file("client.csr")) &&
          openssl("x509 -req -days 2 -set_serial 7 -in " + file("client.csr") + " -CA " +
                  file("root.pem") + " -CAkey " + file("root.key") + " -out " + file("client.pem"));
  }
  ~RoadInstallation() { ::unsetenv(MVPKI_HOME_ENV); }
  RoadInstallation(const RoadInstallation&) = delete;
  RoadInstallation& operator=(const RoadInstallation&) = delete;

  bool ok() const { return ok_; }
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  static bool openssl(const std::string& arguments) {
    return std::system(("openssl " + arguments + " 2>/dev/null").c_str()) == 0;
  }

  jxtest::TempDir dir_;
  bool ok_ = false;
};

// The newest message of the calling thread's error stack, for failures.
std::string newestError() {
  const char* message = zrpkiex_error_msg(kRoadVersion);
  return message != nullptr ? message : "";
}

// The server's policy: selector 5, peer authentication 2, the identity and
// the trusted database read from PEM files.
Zrpki_Security* serverPolicy(const RoadInstallation& installation) {
  Zrpki_Security* policy = nullptr;
  EXPECT_EQ(zrpkiex_create_security(kRoadVersion, &policy), 0);
  int selector = 0;
  EXPECT_EQ(zrpkiex_security_get_protocol(kRoadVersion, policy, &selector), 0);
  EXPECT_EQ(selector, 5);  // the FIPS mode's default
  EXPECT_EQ(zrpkiex_security_set_protocol(kRoadVersion, policy, 5), 0);
  EXPECT_EQ(zrpkiex_security_set_peer_auth(kRoadVersion, policy, 2), 0);

  Zrpki_Cert* cert = nullptr;
  Zrpki_Key* key = nullptr;
  EXPECT_EQ(zrpkiex_pem_file_to_cert(kRoadVersion, installation.file("server.pem").c_str(), &cert),
            0);
  EXPECT_EQ(
      zrpkiex_pem_file_to_key(kRoadVersion, installation.file("server.key").c_str(), nullptr, &key),
      0);
  EXPECT_EQ(zrpkiex_security_set_ident_cert(kRoadVersion, policy, cert), 0);
  EXPECT_EQ(zrpkiex_security_set_ident_key(kRoadVersion, policy, key), 0);
  zrpkiex_cert_release(kRoadVersion, cert);
  zrpkiex_key_release(kRoadVersion, key);

  Zrpki_CertDB* trusted = nullptr;
  Zrpki_Trust* trust = nullptr;
  EXPECT_EQ(
      zrpkiex_pem_file_to_certdb(kRoadVersion, installation.file("root.pem").c_str(), &trusted), 0);
  EXPECT_EQ(zrpkiex_create_trust(kRoadVersion, &trust), 0);
  EXPECT_EQ(zrpkiex_trust_set_trusted_db(kRoadVersion, trust, trusted), 0);
  EXPECT_EQ(zrpkiex_security_set_trust_pol(kRoadVersion, policy, trust), 0);
  zrpkiex_certdb_release(kRoadVersion, trusted);
  zrpkiex_trust_release(kRoadVersion, trust);
  return policy;
}

// The thumbprint of the peer's certificate on a socket, or "" without one.
std::string peerThumbprint(uint64_t sock) {
  Zrpki_Cert* peer = nullptr;
  if (zrpkiex_ssock_get_peer_cert(kRoadVersion, sock, &peer) != 0) return "";
  char* text = nullptr;
  std::string thumbprint;
  if (zrpkiex_cert_get_thumbprint(kRoadVersion, peer, &text) == 40) thumbprint = text;
  zrpki_mem_free(kRoadVersion, text);
  zrpkiex_cert_release(kRoadVersion, peer);
  return thumbprint;
}

// Serves one request of an `openssl s_client` that shows the client
// certificate, on a connection the library's listening socket accepted.
void serveOneRequest(const RoadInstallation& installation, Zrpki_Security* policy,
                     const std::string& protocol) {
  const uint64_t listening = zrpkiex_socket_listen(kRoadVersion, "127.0.0.1", 0, 1, 1);
  ASSERT_NE(listening, ~uint64_t{0});
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ASSERT_EQ(
      getsockname(static_cast<int>(listening), reinterpret_cast<sockaddr*>(&address), &length), 0);
  ssocktest::OpensslPeer client({"s_client", "-connect",
                                 "127.0.0.1:" + std::to_string(ntohs(address.sin_port)), "-quiet",
                                 protocol, "-cert", installation.file("client.pem"), "-key",
                                 installation.file("client.key")});
  const int fd = ::accept4(static_cast<int>(listening), nullptr, nullptr, SOCK_CLOEXEC);
  ::close(static_cast<int>(listening));
  ASSERT_GE(fd, 0);
  const auto sock = static_cast<uint64_t>(fd);

  ASSERT_EQ(zrpkiex_ssock_register(kRoadVersion, sock, policy, 1), 0) << newestError();
  EXPECT_EQ(zrpkiex_ssock_handshake(kRoadVersion, sock, &kRoadTimeout), 1) << newestError();
  EXPECT_EQ(peerThumbprint(sock), ssocktest::sha1Fingerprint(installation.file("client.pem")));

  client.write("GET /status\n");
  std::string request(12, '\0');
  EXPECT_EQ(zrpkiex_ssock_read_abs(kRoadVersion, sock, request.data(), request.size(), nullptr),
            12);
  EXPECT_EQ(request, "GET /status\n");
  const std::string answer = "200 ready\n";
  EXPECT_EQ(zrpkiex_ssock_write_abs(kRoadVersion, sock, answer.data(), answer.size(), nullptr),
            static_cast<int64_t>(answer.size()));
  EXPECT_NE(client.readUntil(answer).find(answer), std::string::npos);
  EXPECT_EQ(zrpkiex_ssock_shutdown(kRoadVersion, sock, &kRoadTimeout), 0);

  ::close(fd);
  client.closeInput();
  client.finish();
}

TEST(SecureRequestRoad, ServesSClientThroughTheTable) {
  RoadInstallation installation;
  ASSERT_TRUE(installation.ok());
  // The load-first forwarder: the library from MVPKIHOME, its companions
  // bound through its loader slots, then its start in FIPS mode 1.
  ASSERT_EQ(zrpkiex_lib_init_ex(kRoadVersion, 1, nullptr), 0);
  ASSERT_TRUE(zrpki2::pkiLoaderState().loaded);
  EXPECT_EQ(zrpkiex_lib_get_fips_mode(), 1);

  Zrpki_Security* policy = serverPolicy(installation);
  for (const char* protocol : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(protocol);
    serveOneRequest(installation, policy, protocol);
  }
  zrpkiex_security_release(kRoadVersion, policy);

  // The last clean-up succeeds and gives the library back.
  EXPECT_EQ(zrpkiex_lib_cleanup(kRoadVersion), 0);
  EXPECT_EQ(zrpki2::pkiLoaderState().count, 0);
  EXPECT_FALSE(zrpki2::pkiLoaderState().loaded);
}

}  // namespace
