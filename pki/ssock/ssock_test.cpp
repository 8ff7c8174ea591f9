// Secure sockets on loopback: the library as server to `openssl s_client`
// and as client to `openssl s_server` (TLS 1.2 and 1.3, peer
// authentication), detached I/O carried by the test, prefetched bytes, and
// the table's and I/O functions' edge cases against a raw OpenSSL peer on a
// socket pair.
#include "pki/ssock/ssock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "pki/socket/socket.h"
#include "pki/ssock/ssock_test_util.h"
#include "pki/time_values.h"
#include "pki/verify/verify.h"
#include "tests/support/temp_dir.h"

namespace {

using ssocktest::Identities;
using ssocktest::kVersion;
using ssocktest::OpensslPeer;
namespace code = zrpki::ssock;

const Zrpki_Time kTenSeconds{10, 0};

// The secure-socket module started over the ssl companion.
class SsockModule {
 public:
  SsockModule() { EXPECT_EQ(zrpki_libssock_init(kVersion, 0, nullptr), 0); }
  ~SsockModule() { zrpki_libssock_cleanup(kVersion); }

 private:
  ssocktest::SslModule ssl_;
};

Zrpki_Trust* trustIn(const std::vector<std::string>& names) {
  std::vector<std::string> ders;
  for (const std::string& name : names) ders.push_back(Identities::get().der(name));
  Zrpki_Trust* trust = nullptr;
  EXPECT_EQ(zrpkiex_create_trust(kVersion, &trust), 0);
  Zrpki_CertDB* db = certdbtest::dbOf(ders);
  EXPECT_EQ(zrpkiex_trust_set_trusted_db(kVersion, trust, db), 0);
  zrpkiex_certdb_release(kVersion, db);
  return trust;
}

// A policy with an identity (or none), protocol selector, peer
// authentication and trusted certificates (or none).
Zrpki_Security* policyOf(const char* identity, int selector, int peerAuth,
                         const std::vector<std::string>& trusted = {}) {
  Zrpki_Security* policy = ssocktest::newPolicy();
  if (identity != nullptr) ssocktest::giveIdentity(policy, identity);
  EXPECT_EQ(zrpkiex_security_set_protocol(kVersion, policy, selector), 0);
  EXPECT_EQ(zrpkiex_security_set_peer_auth(kVersion, policy, peerAuth), 0);
  if (!trusted.empty()) {
    Zrpki_Trust* trust = trustIn(trusted);
    EXPECT_EQ(zrpkiex_security_set_trust_pol(kVersion, policy, trust), 0);
    zrpkiex_trust_release(kVersion, trust);
  }
  return policy;
}

std::string derOf(Zrpki_Cert* cert) {
  X509* x509 = nullptr;
  if (zrpki_cert_get_x509(kVersion, cert, &x509) != 0) return "";
  unsigned char* bytes = nullptr;
  const int length = i2d_X509(x509, &bytes);
  std::string der(reinterpret_cast<char*>(bytes), length > 0 ? length : 0);
  OPENSSL_free(bytes);
  X509_free(x509);
  return der;
}

// The peer's certificate as DER, or the failing code.
std::string peerCertOf(uint64_t sock) {
  Zrpki_Cert* cert = nullptr;
  if (zrpkiex_ssock_get_peer_cert(kVersion, sock, &cert) != 0) {
    return "code " + std::to_string(certdbtest::newestCode());
  }
  std::string der = derOf(cert);
  zrpkiex_cert_release(kVersion, cert);
  return der;
}

std::string readText(uint64_t sock, size_t size) {
  std::string text(size, '\0');
  const int64_t got = zrpkiex_ssock_read_abs(kVersion, sock, text.data(), size, nullptr);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return text;
}

bool writeText(uint64_t sock, const std::string& text) {
  return zrpkiex_ssock_write_abs(kVersion, sock, text.data(), text.size(), nullptr) ==
         static_cast<int64_t>(text.size());
}

std::vector<std::string> clientArgs(int port, const std::string& protocol,
                                    const char* identity = nullptr) {
  std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                   "-quiet", protocol};
  if (identity != nullptr) {
    const Identities& ids = Identities::get();
    args.insert(args.end(), {"-cert", ids.path(identity), "-key", ids.path(identity, "key")});
  }
  return args;
}

TEST(SecureSocket, ServesSClient) {
  SsockModule module;
  struct Case {
    const char* protocol;
    int peerAuth;
    const char* clientIdentity;
    int handshake;
    int32_t code;      // after a failed handshake
    const char* peer;  // the certificate get_peer_cert gives, or its code
  };
  const Case cases[] = {
      {"-tls1_2", 4, "client", 1, 0, "client"},
      {"-tls1_3", 4, "client", 1, 0, "client"},
      {"-tls1_2", 4, nullptr, -1, 0x11007f, nullptr},  // peer did not return a certificate
      {"-tls1_3", 4, nullptr, -1, 0x11007f, nullptr},
      {"-tls1_2", 2, nullptr, 1, 0, "code 1114122"},  // 0x11000a
      {"-tls1_3", 2, nullptr, 1, 0, "code 1114122"},
      {"-tls1_3", 1, "client", 1, 0, "code 1114122"},    // nothing asked, nothing sent
      {"-tls1_2", 4, "foreign", -1, 0x110038, nullptr},  // under another root: verify failed
      {"-tls1_3", 4, "foreign", -1, 0x110038, nullptr},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(c.protocol) + " " + std::to_string(c.peerAuth) + " " +
                              (c.clientIdentity != nullptr ? c.clientIdentity : "-");
    Zrpki_Security* policy = policyOf("server", 5, c.peerAuth, {"ca"});
    ssocktest::Listener listener;
    OpensslPeer client(clientArgs(listener.port(), c.protocol, c.clientIdentity));
    const int fd = listener.accept();
    const auto sock = static_cast<uint64_t>(fd);
    ASSERT_EQ(zrpkiex_ssock_register(kVersion, sock, policy, 1), 0) << label;
    zrpkiex_error_clear(kVersion);
    EXPECT_EQ(zrpkiex_ssock_handshake(kVersion, sock, &kTenSeconds), c.handshake) << label;
    if (c.handshake == 1) {
      client.write("from client\n");
      EXPECT_EQ(readText(sock, 12), "from client\n") << label;
      EXPECT_TRUE(writeText(sock, "from server\n"));
      EXPECT_NE(client.readUntil("from server\n").find("from server\n"), std::string::npos);
      const std::string peer = peerCertOf(sock);
      if (std::string(c.peer).rfind("code", 0) == 0) {
        EXPECT_EQ(peer, c.peer) << label;
      } else {
        EXPECT_EQ(peer, Identities::get().der(c.peer)) << label;
      }
      EXPECT_EQ(zrpkiex_ssock_shutdown(kVersion, sock, &kTenSeconds), 0) << label;
    } else {
      EXPECT_EQ(zrpkiex_ssock_error(kVersion, sock), c.code) << label;
      EXPECT_EQ(certtest::newestMessage(), "performing secure handshake");
      zrpkiex_ssock_shutdown(kVersion, sock, &kTenSeconds);
    }
    EXPECT_EQ(zrpkiex_ssock_error(kVersion, sock), code::kSysError);  // unregistered
    close(fd);
    client.closeInput();
    client.finish();
    zrpkiex_security_release(kVersion, policy);
  }
}

// `openssl s_server` reversing every line it receives, for one connection.
std::vector<std::string> serverArgs(const std::string& protocol, bool requireCert = false) {
  const Identities& ids = Identities::get();
  std::vector<std::string> args = {"s_server",
                                   "-accept",
                                   "127.0.0.1:0",
                                   "-naccept",
                                   "1",
                                   "-rev",
                                   protocol,
                                   "-cert",
                                   ids.path("server"),
                                   "-key",
                                   ids.path("server", "key")};
  if (requireCert) args.insert(args.end(), {"-Verify", "1", "-CAfile", ids.path("ca")});
  return args;
}

TEST(SecureSocket, ConnectsToSServer) {
  SsockModule module;
  struct Case {
    const char* protocol;
    bool requireCert;
    const char* identity;
    int handshake;
    int32_t code;  // the failure: of the handshake (TLS 1.2) or the first read (1.3)
  };
  const Case cases[] = {
      {"-tls1_2", false, nullptr, 1, 0},        {"-tls1_3", false, nullptr, 1, 0},
      {"-tls1_2", true, "client", 1, 0},        {"-tls1_3", true, "client", 1, 0},
      {"-tls1_2", true, nullptr, -1, 0x11009f},  // alert handshake_failure
      {"-tls1_3", true, nullptr, 1, 0x1100a1},   // certificate_required: nearest, no certificate
  };
  for (const Case& c : cases) {
    const std::string label = std::string(c.protocol) + (c.requireCert ? " cert" : "");
    OpensslPeer server(serverArgs(c.protocol, c.requireCert));
    const int port = ssocktest::acceptedPort(server);
    ASSERT_GT(port, 0);
    Zrpki_Security* policy = policyOf(c.identity, 5, 4, {"server"});
    const uint64_t sock = zrpkiex_socket_connect(kVersion, "127.0.0.1", port, 0);
    ASSERT_NE(sock, zrpki::kNoSocket);
    ASSERT_EQ(zrpkiex_ssock_register(kVersion, sock, policy, 0), 0);
    EXPECT_EQ(zrpkiex_ssock_handshake(kVersion, sock, &kTenSeconds), c.handshake) << label;
    if (c.code == 0) {
      EXPECT_EQ(peerCertOf(sock), Identities::get().der("server")) << label;
      EXPECT_TRUE(writeText(sock, "hello\n"));
      EXPECT_EQ(readText(sock, 6), "olleh\n") << label;
    } else if (c.handshake == 1) {
      char byte = 0;
      EXPECT_LE(zrpkiex_ssock_read(kVersion, sock, &byte, 1), 0) << label;
    }
    if (c.code != 0) {
      EXPECT_EQ(zrpkiex_ssock_error(kVersion, sock), c.code) << label;
    }
    zrpkiex_ssock_shutdown(kVersion, sock, &kTenSeconds);
    close(static_cast<int>(sock));
    server.finish();
    zrpkiex_security_release(kVersion, policy);
  }
}

// A trust anchor removed from the trusted database is no anchor for the
// next chain verification nor the next TLS handshake to an `openssl
// s_server` (whose certificate "client" the CA issued), though both
// verified through the same policy before; one added is seen as well. A
// session that does not verify its peer (peer authentication 1) connects
// and leaves nothing on the error stack.
TEST(SecureSocket, AnchorChangesReachTheNextVerification) {
  SsockModule module;
  const Identities& ids = Identities::get();
  OpensslPeer server({"s_server", "-accept", "127.0.0.1:0", "-naccept", "3", "-rev", "-tls1_3",
                      "-cert", ids.path("client"), "-key", ids.path("client", "key")});
  const int port = ssocktest::acceptedPort(server);
  ASSERT_GT(port, 0);
  Zrpki_Trust* trust = nullptr;
  ASSERT_EQ(zrpkiex_create_trust(kVersion, &trust), 0);
  Zrpki_CertDB* db = certdbtest::dbOf({ids.der("ca"), ids.der("server")});
  ASSERT_EQ(zrpkiex_trust_set_trusted_db(kVersion, trust, db), 0);
  Zrpki_Cert* ca = certtest::certOf(ids.der("ca"));
  Zrpki_Cert* selfSigned = certtest::certOf(ids.der("server"));
  Zrpki_Cert* leaf = certtest::certOf(ids.der("client"));
  const auto verifies = [&](Zrpki_Cert* cert) {
    return zrpkiex_trust_cert_verify(kVersion, trust, 0, cert, nullptr, nullptr);
  };
  // A handshake of a new session with peer authentication `peerAuth`.
  const auto connects = [&](int peerAuth) {
    Zrpki_Security* policy = policyOf(nullptr, 5, peerAuth);
    EXPECT_EQ(zrpkiex_security_set_trust_pol(kVersion, policy, trust), 0);
    const uint64_t sock = zrpkiex_socket_connect(kVersion, "127.0.0.1", port, 0);
    EXPECT_NE(sock, zrpki::kNoSocket);
    EXPECT_EQ(zrpkiex_ssock_register(kVersion, sock, policy, 0), 0);
    zrpkiex_error_clear(kVersion);
    bool done = zrpkiex_ssock_handshake(kVersion, sock, &kTenSeconds) == 1;
    // TLS 1.3 servers learn of a refused certificate after their finish.
    done = done && writeText(sock, "abc\n") && readText(sock, 4) == "cba\n";
    if (done) {
      EXPECT_EQ(zrpkiex_error_depth(kVersion), 0) << certtest::newestMessage();
    }
    zrpkiex_ssock_shutdown(kVersion, sock, &kTenSeconds);
    close(static_cast<int>(sock));
    zrpkiex_security_release(kVersion, policy);
    return done;
  };
  EXPECT_EQ(verifies(leaf), 1);
  EXPECT_EQ(verifies(selfSigned), 1);
  EXPECT_TRUE(connects(2));

  EXPECT_EQ(zrpkiex_certdb_remove(kVersion, db, ca), 1);
  EXPECT_EQ(verifies(leaf), 0);
  EXPECT_EQ(verifies(selfSigned), 1);
  EXPECT_FALSE(connects(2));
  EXPECT_NE(
      ::testing::PrintToString(zrpkitest::errorEntries()).find("|could not verify certificate(s)"),
      std::string::npos)
      << ::testing::PrintToString(zrpkitest::errorEntries());
  EXPECT_TRUE(connects(1));

  EXPECT_EQ(zrpkiex_certdb_remove(kVersion, db, selfSigned), 1);
  EXPECT_EQ(verifies(selfSigned), 0);
  ASSERT_EQ(zrpkiex_certdb_add(kVersion, db, ca), 0);
  EXPECT_EQ(verifies(leaf), 1);
  server.finish();
  zrpkiex_cert_release(kVersion, leaf);
  zrpkiex_cert_release(kVersion, selfSigned);
  zrpkiex_cert_release(kVersion, ca);
  zrpkiex_certdb_release(kVersion, db);
  zrpkiex_trust_release(kVersion, trust);
}

// A raw OpenSSL server on one end of a socket pair, in a thread: after its
// handshake it runs `then` with its session, then closes its end.
class RawPeer {
 public:
  explicit RawPeer(std::function<void(SSL*)> then) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
    const Identities& ids = Identities::get();
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(context_, ids.path("server").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(context_, ids.path("server", "key").c_str(), SSL_FILETYPE_PEM);
    // No session tickets: they arrive after the client's handshake has
    // ended, at a moment of their own, and would make a wait for input that
    // the test expects to find nothing find them instead.
    SSL_CTX_set_num_tickets(context_, 0);
    thread_ = std::thread([this, then] {
      SSL* ssl = SSL_new(context_);
      SSL_set_fd(ssl, pair_[1]);
      if (SSL_accept(ssl) == 1) then(ssl);
      SSL_free(ssl);
      ERR_clear_error();
      close(pair_[1]);  // the peer goes
    });
  }
  ~RawPeer() {
    join();
    close(pair_[0]);
    SSL_CTX_free(context_);
  }
  uint64_t ours() const { return static_cast<uint64_t>(pair_[0]); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  int pair_[2] = {-1, -1};
  SSL_CTX* context_ = nullptr;
  std::thread thread_;
};

// A client registration of the peer's socket with a finished handshake.
Zrpki_Security* shakeHands(const RawPeer& peer) {
  Zrpki_Security* policy = policyOf(nullptr, 5, 1);
  EXPECT_EQ(zrpkiex_ssock_register(kVersion, peer.ours(), policy, 0), 0);
  EXPECT_EQ(zrpkiex_ssock_handshake(kVersion, peer.ours(), &kTenSeconds), 1);
  return policy;
}

TEST(SecureSocket, CloseNotifyEndsARead) {
  SsockModule module;
  RawPeer peer([](SSL* ssl) {
    const std::string sixty(60, 'x');
    SSL_write(ssl, sixty.data(), 60);
    SSL_shutdown(ssl);
    char byte;
    SSL_read(ssl, &byte, 1);  // our close_notify
  });
  Zrpki_Security* policy = shakeHands(peer);
  EXPECT_EQ(readText(peer.ours(), 100), std::string(60, 'x'));
  EXPECT_EQ(zrpkiex_ssock_error(kVersion, peer.ours()), code::kClosed);
  char byte = 0;
  EXPECT_EQ(zrpkiex_ssock_read(kVersion, peer.ours(), &byte, 1), 0);
  EXPECT_EQ(zrpkiex_ssock_shutdown(kVersion, peer.ours(), &kTenSeconds), 0);
  peer.join();
  zrpkiex_security_release(kVersion, policy);
}

TEST(SecureSocket, WaitConditions) {
  SsockModule module;
  int release[2];
  ASSERT_EQ(pipe(release), 0);
  RawPeer peer([&](SSL*) {
    char byte;
    EXPECT_EQ(read(release[0], &byte, 1), 1);
  });
  Zrpki_Security* policy = shakeHands(peer);
  const uint64_t sock = peer.ours();
  ASSERT_EQ(zrpkiex_socket_set_nonblocking(kVersion, sock, 1), 0);
  char buffer[16];
  EXPECT_LT(zrpkiex_ssock_read(kVersion, sock, buffer, sizeof buffer), 0);
  EXPECT_EQ(zrpkiex_ssock_error(kVersion, sock), code::kWantRead);
  EXPECT_EQ(zrpkiex_ssock_want_read(kVersion, sock), 1);
  EXPECT_EQ(zrpkiex_ssock_want_write(kVersion, sock), 0);
  EXPECT_EQ(zrpkiex_ssock_should_retry(kVersion, sock), 1);
  EXPECT_EQ(zrpkiex_ssock_wait_cond(kVersion, sock), 1);
  EXPECT_EQ(zrpkiex_ssock_pending_read(kVersion, sock), 0);
  // A deadline already passed: one poll, nothing read.
  Zrpki_Time past{};
  zrpki_time_now(&past);
  past.sec -= 1;
  EXPECT_EQ(zrpkiex_ssock_read_abs(kVersion, sock, buffer, sizeof buffer, &past), 0);
  const Zrpki_Time zero{0, 0};
  EXPECT_EQ(zrpkiex_ssock_wait(kVersion, sock, &zero), 0);
  fd_set reads;
  fd_set writes;
  FD_ZERO(&reads);
  FD_ZERO(&writes);
  EXPECT_EQ(zrpkiex_ssock_fdset(kVersion, sock, &reads, &writes), 0);
  EXPECT_TRUE(FD_ISSET(static_cast<int>(sock), &reads));
  EXPECT_FALSE(FD_ISSET(static_cast<int>(sock), &writes));
  EXPECT_EQ(zrpkiex_ssock_fd_is_set(kVersion, sock, &reads, &writes), 1);
  EXPECT_EQ(zrpkiex_ssock_fd_is_set(kVersion, sock, &writes, &writes), 0);
  // The peer reads nothing: writes fill the socket until one has to wait.
  const std::string block(65536, 'b');
  int64_t put = 1;
  for (int i = 0; i < 1000 && put > 0; ++i) {
    put = zrpkiex_ssock_write(kVersion, sock, block.data(), block.size());
  }
  EXPECT_LE(put, 0);
  EXPECT_EQ(zrpkiex_ssock_error(kVersion, sock), code::kWantWrite);
  EXPECT_EQ(zrpkiex_ssock_want_write(kVersion, sock), 2);
  EXPECT_EQ(zrpkiex_ssock_want_read(kVersion, sock), 0);
  EXPECT_EQ(zrpkiex_ssock_should_retry(kVersion, sock), 1);
  EXPECT_EQ(zrpkiex_ssock_write_abs(kVersion, sock, block.data(), block.size(), &past), 0);
  ASSERT_EQ(write(release[1], "x", 1), 1);
  peer.join();
  zrpkiex_ssock_shutdown(kVersion, sock, &zero);
  close(release[0]);
  close(release[1]);
  zrpkiex_security_release(kVersion, policy);
}

TEST(SecureSocket, SilentPeerTimesOutTheHandshake) {
  SsockModule module;
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Zrpki_Security* policy = policyOf(nullptr, 5, 1);
  const auto sock = static_cast<uint64_t>(pair[0]);
  // The timeout holds on a non-blocking socket (a blocking one waits in
  // the TLS layer itself).
  ASSERT_EQ(zrpkiex_socket_set_nonblocking(kVersion, sock, 1), 0);
  ASSERT_EQ(zrpkiex_ssock_register(kVersion, sock, policy, 0), 0);
  EXPECT_EQ(peerCertOf(sock), "code 1114121");  // 0x110009: not established
  const Zrpki_Time second{1, 0};
  EXPECT_EQ(zrpkiex_ssock_handshake(kVersion, sock, &second), 0);
  EXPECT_EQ(zrpkiex_ssock_error(kVersion, sock), code::kWantRead);
  // The peer goes: the next handshake fails.
  close(pair[1]);
  EXPECT_EQ(zrpkiex_ssock_handshake(kVersion, sock, &second), -1);
  EXPECT_EQ(zrpkiex_ssock_shutdown(kVersion, sock, &second), -1);
  EXPECT_EQ(zrpkiex_ssock_error(kVersion, sock), code::kSysError);
  close(pair[0]);
  zrpkiex_security_release(kVersion, policy);
}

TEST(SecureSocket, Registrations) {
  SsockModule module;
  RawPeer peer([](SSL*) {});
  const uint64_t sock = peer.ours();
  const uint64_t high = sock | (uint64_t{1} << 32);
  Zrpki_Security* policy = policyOf(nullptr, 5, 1);
  int marker = 0;
  // Plain first, through a value that differs only above bit 31.
  ASSERT_EQ(zrpkiex_ssock_register(kVersion, high, nullptr, 0), 0);
  EXPECT_EQ(zrpkiex_ssock_has_security(kVersion, sock), 0);
  EXPECT_EQ(zrpkiex_ssock_set_appdata(kVersion, sock, &marker), 0);
  EXPECT_EQ(zrpkiex_ssock_error(kVersion, sock), code::kNone);
  EXPECT_EQ(zrpkiex_ssock_error(kVersion, sock | 0x80000000u), code::kSysError);  // another key
  EXPECT_EQ(peerCertOf(sock), "code 1114120");                                    // 0x110008
  Zrpki_Security* got = policy;
  EXPECT_EQ(zrpkiex_ssock_get_security(kVersion, sock, &got), 0);
  EXPECT_EQ(got, nullptr);
  // Upgraded by a registration with a policy; the application data stays.
  const int64_t references = *reinterpret_cast<int64_t*>(policy);
  ASSERT_EQ(zrpkiex_ssock_register_prefetch(kVersion, sock, policy, 0, "", 0), 0);
  EXPECT_EQ(zrpkiex_ssock_has_security(kVersion, high), 1);
  void* data = nullptr;
  EXPECT_EQ(zrpkiex_ssock_get_appdata(kVersion, sock, &data), 0);
  EXPECT_EQ(data, &marker);
  EXPECT_EQ(zrpkiex_ssock_get_security(kVersion, sock, &got), 0);
  EXPECT_EQ(got, policy);
  EXPECT_EQ(*reinterpret_cast<int64_t*>(policy), references + 1);
  zrpkiex_security_release(kVersion, got);
  // A second policy is refused; the first session keeps working.
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(zrpkiex_ssock_register(kVersion, sock, policy, 0), -1);
  EXPECT_EQ(certtest::newestMessage(),
            "Re-registering non NULL security policy on socket: " + std::to_string(sock));
  EXPECT_EQ(certdbtest::newestCode(), 10);
  EXPECT_EQ(zrpkiex_ssock_dio_register(kVersion, sock, policy, 0), -1);
  EXPECT_EQ(zrpkiex_ssock_handshake(kVersion, sock, &kTenSeconds), 1);
  EXPECT_EQ(zrpkiex_ssock_shutdown(kVersion, high, &kTenSeconds), -1);  // the peer just goes
  peer.join();
  EXPECT_EQ(zrpkiex_ssock_has_security(kVersion, sock), 0);
  zrpkiex_security_release(kVersion, policy);
}

TEST(SecureSocket, UnknownSocketsAndWrongModes) {
  SsockModule module;
  const uint64_t unknown = 1234567;
  struct Case {
    const char* what;
    int (*call)(int, uint64_t);
    int result;
  };
  const Case cases[] = {
      {"wait_cond", zrpkiex_ssock_wait_cond, 3},
      {"want_read", zrpkiex_ssock_want_read, 1},
      {"want_write", zrpkiex_ssock_want_write, 1},
      {"should_retry", zrpkiex_ssock_should_retry, 0},
      {"error", zrpkiex_ssock_error, code::kSysError},
      {"has_security", zrpkiex_ssock_has_security, 0},
  };
  zrpkiex_error_clear(kVersion);
  for (const Case& c : cases) EXPECT_EQ(c.call(kVersion, unknown), c.result) << c.what;
  EXPECT_EQ(certdbtest::newestCode(), -1);  // nothing pushed
  char byte = 0;
  EXPECT_EQ(zrpkiex_ssock_read(kVersion, unknown, &byte, 1), -1);
  EXPECT_EQ(certtest::newestMessage(), "socket not registered");
  EXPECT_EQ(certdbtest::newestCode(), code::kNotRegistered);
  EXPECT_EQ(zrpkiex_ssock_set_appdata(kVersion, unknown, nullptr), -1);
  EXPECT_EQ(zrpkiex_ssock_get_peer_cert(kVersion, unknown, nullptr), -1);
  EXPECT_EQ(certdbtest::newestCode(), 3);

  // Descriptor sets: an unknown socket wants both; FD_SETSIZE does not fit.
  fd_set reads;
  fd_set writes;
  FD_ZERO(&reads);
  FD_ZERO(&writes);
  EXPECT_EQ(zrpkiex_ssock_fdset(kVersion, 7, &reads, &writes), 0);
  EXPECT_TRUE(FD_ISSET(7, &reads) && FD_ISSET(7, &writes));
  EXPECT_EQ(zrpkiex_ssock_fd_is_set(kVersion, 7, nullptr, &writes), 1);
  EXPECT_EQ(zrpkiex_ssock_fdset(kVersion, FD_SETSIZE, &reads, &writes), -1);
  EXPECT_EQ(certdbtest::newestCode(), 3);
  EXPECT_EQ(zrpkiex_ssock_fd_is_set(kVersion, FD_SETSIZE, &reads, &writes), 0);

  // Detached and attached registrations refuse each other's functions.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const auto plain = static_cast<uint64_t>(pair[0]);
  const auto detached = static_cast<uint64_t>(pair[1]);
  ASSERT_EQ(zrpkiex_ssock_register(kVersion, plain, nullptr, 0), 0);
  ASSERT_EQ(zrpkiex_ssock_dio_register(kVersion, detached, nullptr, 0), 0);
  unsigned char* out = nullptr;
  int64_t count = 0;
  struct Refusal {
    std::function<int64_t()> call;
    const char* message;
  };
  const Refusal refusals[] = {
      {[&] { return zrpkiex_ssock_net_bio_read(kVersion, plain, &out); },
       "use non-detached I/O ssock functions"},
      {[&] { return zrpkiex_ssock_net_bio_write(kVersion, plain, "x", 1); },
       "use non-detached I/O ssock functions"},
      {[&] { return int64_t{zrpkiex_ssock_dio_shutdown(kVersion, plain, 0, &out, &count)}; },
       "use the non-detached I/O ssock version of this function"},
      {[&] { return zrpkiex_ssock_read_abs(kVersion, detached, &byte, 1, nullptr); },
       "SSL session uses detached I/O"},
      {[&] { return zrpkiex_ssock_write_nb(kVersion, detached, &byte, 1, nullptr); },
       "SSL session uses detached I/O"},
      {[&] { return int64_t{zrpkiex_ssock_shutdown(kVersion, detached, nullptr)}; },
       "use the detached I/O ssock version of this function"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(r.call(), -1) << r.message;
    EXPECT_EQ(certtest::newestMessage(), r.message);
    EXPECT_EQ(certdbtest::newestCode(), code::kWrongMode);
  }
  EXPECT_EQ(zrpkiex_ssock_net_bio_write(kVersion, detached, "x", 0), -1);
  EXPECT_EQ(certtest::newestMessage(), "count is 0, there's nothing to write");
  EXPECT_EQ(certdbtest::newestCode(), 3);
  EXPECT_EQ(zrpkiex_ssock_handshake(kVersion, detached, nullptr), -1);
  EXPECT_EQ(zrpkiex_ssock_handshake(kVersion, plain, nullptr), 1);  // writable
  EXPECT_EQ(zrpkiex_ssock_dio_shutdown(kVersion, detached, 0, &out, &count), 0);
  EXPECT_EQ(zrpkiex_ssock_shutdown(kVersion, plain, nullptr), 0);
  EXPECT_EQ(zrpkiex_ssock_error(kVersion, plain), code::kSysError);
  close(pair[0]);
  close(pair[1]);
}

TEST(SecureSocket, PlainIoPrefetchAndClosedPeer) {
  SsockModule module;
  // SIGPIPE at its default: a write to a closed peer fails, the process lives.
  struct sigaction previous {};
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &byDefault, &previous);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const auto sock = static_cast<uint64_t>(pair[0]);
  ASSERT_EQ(zrpkiex_ssock_register_prefetch(kVersion, sock, nullptr, 0, "abc", 3), 0);
  ASSERT_EQ(write(pair[1], "def", 3), 3);
  char buffer[8] = {};
  EXPECT_EQ(zrpkiex_ssock_read(kVersion, sock, buffer, 2), 2);
  EXPECT_EQ(zrpkiex_ssock_read(kVersion, sock, buffer + 2, 6), 1);  // the rest of the prefetch
  EXPECT_EQ(zrpkiex_ssock_avail(kVersion, sock), 3);
  EXPECT_EQ(zrpkiex_ssock_read(kVersion, sock, buffer + 3, 5), 3);
  EXPECT_EQ(std::string(buffer), "abcdef");
  EXPECT_EQ(zrpkiex_ssock_write(kVersion, sock, "xyz", 3), 3);
  EXPECT_EQ(read(pair[1], buffer, 3), 3);  // closing with unread bytes would reset
  close(pair[1]);
  EXPECT_EQ(zrpkiex_ssock_read(kVersion, sock, buffer, 1), 0);
  EXPECT_EQ(zrpkiex_ssock_error(kVersion, sock), code::kClosed);
  EXPECT_EQ(zrpkiex_ssock_write(kVersion, sock, "xyz", 3), -1);
  EXPECT_EQ(zrpkiex_ssock_error(kVersion, sock), code::kClosed);
  EXPECT_EQ(zrpkiex_ssock_shutdown(kVersion, sock, nullptr), 0);
  close(pair[0]);

  // The same through a session whose peer has gone.
  RawPeer peer([](SSL*) {});
  Zrpki_Security* policy = shakeHands(peer);
  peer.join();
  EXPECT_EQ(zrpkiex_ssock_write(kVersion, peer.ours(), "xyz", 3), -1);
  EXPECT_EQ(zrpkiex_ssock_error(kVersion, peer.ours()), code::kClosed);
  zrpkiex_ssock_shutdown(kVersion, peer.ours(), nullptr);
  zrpkiex_security_release(kVersion, policy);
  sigaction(SIGPIPE, &previous, nullptr);
}

TEST(SecureSocket, PrefetchedClientHello) {
  SsockModule module;
  for (const char* protocol : {"-tls1_2", "-tls1_3"}) {
    Zrpki_Security* policy = policyOf("server", 5, 1);
    ssocktest::Listener listener;
    OpensslPeer client(clientArgs(listener.port(), protocol));
    const int fd = listener.accept();
    // The start of the ClientHello: its record header and a few bytes more.
    unsigned char start[9];
    ASSERT_EQ(recv(fd, start, sizeof start, MSG_WAITALL), 9);
    EXPECT_EQ(start[0], 0x16);  // handshake record
    const auto sock = static_cast<uint64_t>(fd);
    ASSERT_EQ(zrpkiex_ssock_register_prefetch(kVersion, sock, policy, 1, start, 9), 0);
    EXPECT_EQ(zrpkiex_ssock_handshake(kVersion, sock, &kTenSeconds), 1) << protocol;
    client.write("after prefetch\n");
    EXPECT_EQ(readText(sock, 15), "after prefetch\n");
    EXPECT_EQ(zrpkiex_ssock_shutdown(kVersion, sock, &kTenSeconds), 0);
    close(fd);
    client.finish();
    zrpkiex_security_release(kVersion, policy);
  }
}

// Sends what the session left in the network half.
void carryOut(uint64_t detached, int connection) {
  unsigned char* bytes = nullptr;
  const int64_t count = zrpkiex_ssock_net_bio_read(kVersion, detached, &bytes);
  ASSERT_GE(count, 0);
  if (count > 0) {
    EXPECT_EQ(send(connection, bytes, static_cast<size_t>(count), MSG_NOSIGNAL), count);
  }
  zrpki_mem_free(kVersion, bytes);
}

// Hands what the connection received to the session; false at its end.
bool carryIn(uint64_t detached, int connection) {
  unsigned char buffer[16384];
  const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
  if (got <= 0) return false;
  EXPECT_EQ(zrpkiex_ssock_net_bio_write(kVersion, detached, buffer, static_cast<size_t>(got)), got);
  return true;
}

TEST(SecureSocket, DetachedClientCarriedToSServer) {
  SsockModule module;
  for (const char* protocol : {"-tls1_2", "-tls1_3"}) {
    OpensslPeer server(serverArgs(protocol));
    const int port = ssocktest::acceptedPort(server);
    ASSERT_GT(port, 0);
    const uint64_t connection = zrpkiex_socket_connect(kVersion, "127.0.0.1", port, 0);
    ASSERT_NE(connection, zrpki::kNoSocket);
    const int wire = static_cast<int>(connection);
    // The detached registration needs no socket of its own: any key does.
    const uint64_t key = 4000000;
    Zrpki_Security* policy = policyOf(nullptr, 5, 4, {"server"});
    ASSERT_EQ(zrpkiex_ssock_dio_register(kVersion, key, policy, 0), 0);
    EXPECT_EQ(zrpkiex_ssock_handshake(kVersion, key, nullptr), -1);
    EXPECT_EQ(zrpkiex_ssock_error(kVersion, key), code::kWantRead);
    unsigned char* hello = nullptr;
    const int64_t helloSize = zrpkiex_ssock_net_bio_read(kVersion, key, &hello);
    ASSERT_GT(helloSize, 5);
    EXPECT_EQ(hello[0], 0x16);
    EXPECT_EQ(hello[5], 0x01);  // ClientHello
    EXPECT_EQ(send(wire, hello, static_cast<size_t>(helloSize), 0), helloSize);
    zrpki_mem_free(kVersion, hello);
    int shaken = -1;
    while (shaken != 1 && carryIn(key, wire)) {
      shaken = zrpkiex_ssock_handshake(kVersion, key, nullptr);
      carryOut(key, wire);
    }
    ASSERT_EQ(shaken, 1) << protocol;
    EXPECT_EQ(peerCertOf(key), Identities::get().der("server"));
    EXPECT_EQ(zrpkiex_ssock_write(kVersion, key, "detached\n", 9), 9);
    carryOut(key, wire);
    std::string echoed;
    char buffer[64];
    while (echoed.find('\n') == std::string::npos && carryIn(key, wire)) {
      int64_t got;
      while ((got = zrpkiex_ssock_read(kVersion, key, buffer, sizeof buffer)) > 0) {
        echoed.append(buffer, static_cast<size_t>(got));
      }
    }
    EXPECT_EQ(echoed, "dehcated\n") << protocol;
    unsigned char* notify = nullptr;
    int64_t notifySize = 0;
    EXPECT_EQ(zrpkiex_ssock_dio_shutdown(kVersion, key, 0, &notify, &notifySize), -1);
    EXPECT_GT(notifySize, 0);  // our close_notify, for the test to send
    zrpki_mem_free(kVersion, notify);
    EXPECT_EQ(zrpkiex_ssock_error(kVersion, key), code::kSysError);  // unregistered
    close(wire);
    server.finish();
    zrpkiex_security_release(kVersion, policy);
  }
}

TEST(SecureSocket, ReasonCodes) {
  struct Case {
    int reason;
    int32_t code;
  };
  const Case cases[] = {
      {SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE, 0x11009f},
      {SSL_R_SSLV3_ALERT_BAD_CERTIFICATE, 0x110099},
      {SSL_R_CERTIFICATE_VERIFY_FAILED, 0x110038},
      {SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE, 0x11007f},
      {SSL_R_APP_DATA_IN_HANDSHAKE, 0x110014},
      {SSL_R_TLSV1_ALERT_NO_RENEGOTIATION, 0x1100b5},
      {SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED, 0x1100a1},   // nearest: no certificate
      {SSL_R_TLSV1_ALERT_INAPPROPRIATE_FALLBACK, 0x1100b6},  // nearest: protocol version
      // OpenSSL 3 gave number 101 to a reason of its own: not the listed one.
      {SSL_R_NO_SUITABLE_KEY_SHARE, 0x110007},
      {SSL_R_UNEXPECTED_EOF_WHILE_READING, 0x110007},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code::codeOfReason(ERR_PACK(ERR_LIB_SSL, 0, c.reason)), c.code) << c.reason;
  }
  // Reasons of other libraries are no SSL reasons.
  EXPECT_EQ(code::codeOfReason(ERR_PACK(ERR_LIB_X509, 0, SSL_R_APP_DATA_IN_HANDSHAKE)),
            code::kTlsFailure);
}

// The table against OpenSSL's installed header, read by a script of its own:
// the names exist, none twice, each row's number is its reason's; every
// row's reason, by the header's number, gives the row's code here.
TEST(SecureSocket, ReasonTableAgreesWithTheInstalledHeader) {
  const std::string rows = cryptotest::runCommand(
      "/usr/bin/python3 " + jxtest::sourceDir() +
      "/pki/ssock/check_reasons.py " ZRPKI_SSLERR_H " " + jxtest::sourceDir() +
      "/pki/ssock/error.cpp " + jxtest::sourceDir() + "/pki/testdata/ssl_reason_codes.txt");
  std::istringstream lines(rows);
  int count = 0;
  for (int reason = 0, number = 0; lines >> reason >> number; ++count) {
    EXPECT_EQ(code::codeOfReason(ERR_PACK(ERR_LIB_SSL, 0, reason)), 0x110000 + number) << reason;
  }
  EXPECT_GT(count, 100);
}

TEST(SecureSocket, LastStopFreesEveryEntry) {
  SsockModule module;
  ASSERT_EQ(zrpki_libssock_init(kVersion, 0, nullptr), 0);
  ASSERT_EQ(zrpkiex_ssock_register(kVersion, 11, nullptr, 0), 0);
  ASSERT_EQ(zrpkiex_ssock_dio_register(kVersion, 12, nullptr, 1), 0);
  EXPECT_EQ(zrpki_libssock_cleanup(kVersion), 0);
  EXPECT_EQ(zrpkiex_ssock_error(kVersion, 11), code::kNone);
  EXPECT_EQ(zrpki_libssock_cleanup(kVersion), 0);
  EXPECT_EQ(zrpkiex_ssock_error(kVersion, 11), code::kSysError);
  EXPECT_EQ(zrpkiex_ssock_error(kVersion, 12), code::kSysError);
  EXPECT_EQ(zrpki_libssock_cleanup(kVersion), 0);  // below zero: stays 0
  ASSERT_EQ(zrpki_libssock_init(kVersion, 0, nullptr), 0);
}

}  // namespace
