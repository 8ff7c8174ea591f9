#include "src/zrpki/ssock/ssock_test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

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

OpensslPeer::OpensslPeer(const std::vector<std::string>& args, bool withErrors,
                         const char* program) {
  int in[2];
  int out[2];
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(withErrors ? out[1] : null, 2);
    execvp(program, argv.data());
    _exit(127);
  }
  close(null);
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

OpensslPeer::~OpensslPeer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    finish();
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

void OpensslPeer::write(const std::string& text) {
  ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

void OpensslPeer::closeInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

bool OpensslPeer::more() {
  char buffer[4096];
  const ssize_t got = read(out_, buffer, sizeof buffer);
  if (got <= 0) return false;
  seen_.append(buffer, static_cast<size_t>(got));
  return true;
}

const std::string& OpensslPeer::readUntil(const std::string& text) {
  while (seen_.find(text) == std::string::npos && more()) {
  }
  return seen_;
}

int OpensslPeer::finish() {
  while (more()) {
  }
  int status = -1;
  if (pid_ > 0) waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

int acceptedPort(OpensslPeer& server) {
  for (;;) {
    const std::string& seen = server.readUntil("ACCEPT");
    const size_t at = seen.find("ACCEPT");
    if (at == std::string::npos) return -1;
    const size_t end = seen.find('\n', at);
    if (end != std::string::npos) {
      return std::atoi(seen.substr(seen.rfind(':', end) + 1, end).c_str());
    }
    if (!server.more()) return -1;
  }
}

}  // namespace ssocktest
