#include "pki/ssock/ssock_test_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ssocktest {

using cryptotest::runCommand;

SslModule::SslModule() { EXPECT_EQ(mvopenssl_ssl_load_functions(kVersion, nullptr), 0); }
SslModule::~SslModule() { mvopenssl_ssl_unload_functions(kVersion); }

const Identities& Identities::get() {
  static const Identities made;
  return made;
}

std::string Identities::path(const std::string& name, const char* kind) const {
  return dir_.path() + "/" + name + "." + kind;
}

std::string Identities::der(const std::string& name) const {
  return runCommand("openssl x509 -in " + path(name) + " -outform DER");
}

Identities::Identities() {
  const std::string d = dir_.path() + "/";
  for (const char* name : {"server", "ca", "client", "old", "lone", "stranger", "foreign"}) {
    runCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d + name +
               ".key 2>/dev/null");
  }
  const auto self = [&](const std::string& name, const std::string& ext) {
    runCommand("openssl req -x509 -new -key " + d + name + ".key -subj '/CN=" + name +
               "' -days 30 -addext " + ext + " -out " + d + name + ".pem 2>/dev/null");
  };
  self("server", "basicConstraints=CA:FALSE");
  self("ca", "basicConstraints=critical,CA:TRUE");
  self("lone", "basicConstraints=critical,CA:TRUE");
  const auto issue = [&](const std::string& name, const std::string& ca, int days) {
    runCommand("openssl req -new -key " + d + name + ".key -subj '/CN=" + name +
               "' 2>/dev/null | openssl x509 -req -CA " + d + ca + ".pem -CAkey " + d + ca +
               ".key -set_serial " + std::to_string(days + 100) + " -days " + std::to_string(days) +
               " -out " + d + name + ".pem 2>/dev/null");
  };
  issue("client", "ca", 30);
  issue("old", "ca", -1);  // notAfter a day before notBefore: expired
  issue("stranger", "ca", 30);
  issue("foreign", "lone", 30);
}

Zrpki_Security* newPolicy() {
  Zrpki_Security* policy = nullptr;
  EXPECT_EQ(zrpkiex_create_security(kVersion, &policy), 0);
  return policy;
}

void giveIdentity(Zrpki_Security* policy, const std::string& name) {
  const Identities& ids = Identities::get();
  Zrpki_Cert* cert = certtest::certOf(ids.der(name));
  Zrpki_Key* key = nullptr;
  ASSERT_EQ(zrpkiex_pem_file_to_key(kVersion, ids.path(name, "key").c_str(), nullptr, &key), 0);
  EXPECT_EQ(zrpkiex_security_set_ident_cert(kVersion, policy, cert), 0);
  EXPECT_EQ(zrpkiex_security_set_ident_key(kVersion, policy, key), 0);
  zrpkiex_cert_release(kVersion, cert);
  zrpkiex_key_release(kVersion, key);
}

Listener::Listener() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(listen(fd_, 4), 0);
  socklen_t length = sizeof address;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

Listener::~Listener() { close(fd_); }

int Listener::accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

}  // namespace ssocktest
