// Secure socket benchmark: full TLS handshakes per second of the library
// as client against `openssl s_server`, next to `openssl s_time -new`
// against the same server and key (TLS 1.2 and 1.3), and bulk TLS
// throughput between two library sockets over loopback TCP next to a raw
// TCP pipe. Prints both rates and the ratio library / reference.
//
// Usage: ssock_bench [--seconds S] [--megabytes M]   (defaults 3 s, 256 MB)
// Run it in a release build (-DJX_BENCH=ON).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/pki/bench_support.h"
#include "pki/crypto/crypto_module.h"
#include "pki/loaders.h"
#include "pki/socket/socket.h"
#include "pki/ssock/security.h"
#include "pki/ssock/ssock.h"

namespace {

using Clock = std::chrono::steady_clock;
using pkibench::report;
using pkibench::run;
constexpr int kVersion = MVPKI_API_VERSION;
constexpr size_t kChunk = 65536;
double gSeconds = 3.0;
size_t gMegabytes = 256;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The local port a socket is bound to.
int portOf(uint64_t sock) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(static_cast<int>(sock), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A loopback port that was free a moment ago.
int freePort() {
  const uint64_t sock = zrpkiex_socket_listen(kVersion, "127.0.0.1", 0, 1, 0);
  const int port = portOf(sock);
  close(static_cast<int>(sock));
  return port;
}

Zrpki_Security* policyOf(int selector, const std::string& dir, bool identity) {
  Zrpki_Security* policy = nullptr;
  zrpkiex_create_security(kVersion, &policy);
  zrpkiex_security_set_protocol(kVersion, policy, selector);
  zrpkiex_security_set_peer_auth(kVersion, policy, 1);
  if (identity) {
    Zrpki_Cert* cert = nullptr;
    Zrpki_Key* key = nullptr;
    zrpkiex_pem_file_to_cert(kVersion, (dir + "/server.pem").c_str(), &cert);
    zrpkiex_pem_file_to_key(kVersion, (dir + "/server.key").c_str(), nullptr, &key);
    zrpkiex_security_set_ident_cert(kVersion, policy, cert);
    zrpkiex_security_set_ident_key(kVersion, policy, key);
    zrpkiex_cert_release(kVersion, cert);
    zrpkiex_key_release(kVersion, key);
  }
  return policy;
}

// Handshakes per second of the library as client against the server.
double libraryHandshakes(int port, int selector, const std::string& dir) {
  Zrpki_Security* policy = policyOf(selector, dir, false);
  uint64_t count = 0;
  const auto start = Clock::now();
  while (since(start) < gSeconds) {
    const uint64_t sock = zrpkiex_socket_connect(kVersion, "127.0.0.1", port, 0);
    if (sock == zrpki::kNoSocket) continue;  // the server is not up yet
    zrpkiex_ssock_register(kVersion, sock, policy, 0);
    if (zrpkiex_ssock_handshake(kVersion, sock, nullptr) == 1) ++count;
    // Send close_notify without waiting for the server's (as s_time does
    // not wait either).
    const Zrpki_Time none{0, 0};
    zrpkiex_socket_set_nonblocking(kVersion, sock, 1);
    zrpkiex_ssock_shutdown(kVersion, sock, &none);
    close(static_cast<int>(sock));
  }
  const double rate = static_cast<double>(count) / since(start);
  zrpkiex_security_release(kVersion, policy);
  return rate;
}

// Connections per second of `openssl s_time -new`, over the run's wall
// time measured here (the command prints whole seconds only).
double sTimeHandshakes(int port, const char* protocol) {
  const auto start = Clock::now();
  const std::string out =
      run("openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " -new " + protocol +
          " -time " + std::to_string(static_cast<int>(gSeconds + 0.5)) + " 2>/dev/null");
  const double seconds = since(start);
  const size_t real = out.find(" real seconds");
  if (real == std::string::npos) return 0;
  const size_t line = out.rfind('\n', real) + 1;
  return std::atof(out.c_str() + line) / seconds;
}

// Megabytes per second from a writer to a reader over a loopback TCP
// connection; `send`/`receive` move one chunk on a connected descriptor.
template <typename Setup, typename Send, typename Receive>
double bulk(Setup setup, Send send, Receive receive) {
  const uint64_t listening = zrpkiex_socket_listen(kVersion, "127.0.0.1", 0, 1, 1);
  const size_t total = gMegabytes << 20;
  std::thread reader([&] {
    const int fd = accept(static_cast<int>(listening), nullptr, nullptr);
    setup(fd, true);
    std::vector<char> buffer(kChunk);
    for (size_t got = 0; got < total;) {
      const int64_t n = receive(fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(fd);
  });
  const uint64_t sock = zrpkiex_socket_connect(kVersion, "127.0.0.1", portOf(listening), 0);
  const int fd = static_cast<int>(sock);
  setup(fd, false);
  const std::vector<char> data(kChunk, 'd');
  const auto start = Clock::now();
  for (size_t put = 0; put < total;) {
    const int64_t n = send(fd, data.data(), data.size());
    if (n <= 0) break;
    put += static_cast<size_t>(n);
  }
  reader.join();
  const double rate = static_cast<double>(total) / 1e6 / since(start);
  close(fd);
  close(static_cast<int>(listening));
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) gSeconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--megabytes") == 0)
      gMegabytes = std::strtoul(argv[i + 1], nullptr, 10);
  }
  const pkibench::Installation installation(
      std::pair{MVPKI_THREAD_LIB_FILE, PKI_BENCH_THREAD_SO},
      std::pair{MVOPENSSL_CRYPTO_LIB_FILE, PKI_BENCH_CRYPTO_SO},
      std::pair{MVOPENSSL_SSL_LIB_FILE, PKI_BENCH_SSL_SO});
  const std::string& dir = installation.home();
  run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir + "/server.key -out " + dir +
      "/server.pem -subj /CN=bench -days 2 2>/dev/null");
  if (mvopenssl_crypto_load_functions(kVersion, nullptr) != 0 ||
      zrpki_libcrypto_init(kVersion, 0, nullptr) != 0 ||
      mvopenssl_ssl_load_functions(kVersion, nullptr) != 0 ||
      zrpki_libssock_init(kVersion, 0, nullptr) != 0) {
    std::fprintf(stderr, "cannot start the secure-socket module\n");
    return 1;
  }
  std::printf("%-22s %14s %14s\n", "", "library", "reference");
  for (const auto& [name, selector, option] : {std::tuple{"handshakes TLS 1.2", 4, "-tls1_2"},
                                               std::tuple{"handshakes TLS 1.3", 5, "-tls1_3"}}) {
    const int port = freePort();
    const std::string pid =
        run("openssl s_server -quiet -accept 127.0.0.1:" + std::to_string(port) + " -cert " + dir +
            "/server.pem -key " + dir + "/server.key " + option + " >/dev/null 2>&1 & echo $!");
    const double ours = libraryHandshakes(port, selector, dir);
    report(name, "hs/s", ours, sTimeHandshakes(port, option));
    run("kill " + std::to_string(std::atoi(pid.c_str())));
  }

  Zrpki_Security* server = policyOf(5, dir, true);
  Zrpki_Security* client = policyOf(5, dir, false);
  const double tls = bulk(
      [&](int fd, bool accepted) {
        zrpkiex_ssock_register(kVersion, fd, accepted ? server : client, accepted ? 1 : 0);
        zrpkiex_ssock_handshake(kVersion, fd, nullptr);
      },
      [](int fd, const char* data, size_t size) {
        return zrpkiex_ssock_write(kVersion, fd, data, size);
      },
      [](int fd, char* buffer, size_t size) {
        return zrpkiex_ssock_read(kVersion, fd, buffer, size);
      });
  const double raw = bulk([](int, bool) {},
                          [](int fd, const char* data, size_t size) {
                            return static_cast<int64_t>(::send(fd, data, size, MSG_NOSIGNAL));
                          },
                          [](int fd, char* buffer, size_t size) {
                            return static_cast<int64_t>(::recv(fd, buffer, size, 0));
                          });
  report("bulk TLS 1.3 vs TCP", "MB/s", tls, raw);
  zrpkiex_security_release(kVersion, server);
  zrpkiex_security_release(kVersion, client);
  zrpki_libssock_cleanup(kVersion);
  zrpki_libcrypto_cleanup(kVersion);
  mvopenssl_ssl_unload_functions(kVersion);
  mvopenssl_crypto_unload_functions(kVersion);
  return 0;
}
