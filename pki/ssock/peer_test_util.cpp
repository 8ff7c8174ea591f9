#include "pki/ssock/peer_test_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace ssocktest {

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

std::string sha1Fingerprint(const std::string& certPath) {
  OpensslPeer x509({"x509", "-noout", "-fingerprint", "-sha1", "-in", certPath});
  EXPECT_EQ(x509.finish(), 0) << certPath;
  const std::string& text = x509.readUntil("\n");
  std::string hex;
  for (size_t at = text.find('=') + 1; at != 0 && at < text.size(); ++at) {
    if (text[at] != ':' && text[at] != '\n') hex += text[at];
  }
  return hex;
}

}  // namespace ssocktest
